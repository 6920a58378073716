#include "tcpserver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "netutils.h"

namespace {
constexpr int kMaxSlots = 8;
constexpr int kReceiveSize = 1024;
// Receives taken by one system call. Each receive still takes at most kReceiveSize bytes and is
// handed to the deframer alone; batching them saves one kernel entry per kilobyte, which is what
// a frame's intake costs (a 650 KB key frame is 650 receives).
constexpr int kReceivesPerCall = 64;
constexpr int kReceivesPerPass = 256;

struct tcpserver_slot_t {
    int in_use_ = 0;
    int socket_fd_ = -1;
    char ipaddr_[32] = {};
};
}  // namespace

struct tcpserver_t {
    std::atomic<int> server_fd_{-1};
    unsigned short port_ = 0;
    unsigned short bound_port_ = 0;
    std::atomic<bool> stop_{false};
    airplay_mirror_handler_t* handler_ = nullptr;
    tcpserver_accept_cb_t accept_check_ = nullptr;
    void* accept_cls_ = nullptr;
    std::thread thread_;
    std::mutex lock_;
    tcpserver_slot_t slots_[kMaxSlots];
    int used_slots_ = 0;
    int wake_[2] = {-1, -1};      // written by stop so that the wait ends at once
    int spare_fd_ = -1;           // kept in reserve for when descriptors run out (netutils)
    bool told_shortage_ = false;  // the shortage is written once until an accept succeeds again
    // The receive buffers of the server's thread, made once: kReceivesPerCall x kReceiveSize.
    unsigned char* receive_ = nullptr;
};

namespace {

void close_slot(tcpserver_t* s, tcpserver_slot_t* slot) {
    shutdown(slot->socket_fd_, SHUT_WR);
    close(slot->socket_fd_);
    slot->socket_fd_ = -1;
    slot->in_use_ = 0;
    slot->ipaddr_[0] = '\0';
    s->used_slots_--;
}

void close_all_slots(tcpserver_t* s) {
    for (auto& slot : s->slots_) {
        if (!slot.in_use_) continue;
        printf("Removing connection for socket %d\n", slot.socket_fd_);
        close_slot(s, &slot);
    }
}

// Accepts one sender. False when the thread must end.
bool accept_connection(tcpserver_t* s) {
    sockaddr_storage remote{};
    socklen_t remote_len = sizeof remote;
    const int fd =
        accept4(s->server_fd_, reinterpret_cast<sockaddr*>(&remote), &remote_len, SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED) return true;
        if (netutils_shed_connection(s->server_fd_, err, &s->spare_fd_)) {
            // Out of descriptors: the waiting sender is turned away, the current one streams on.
            if (!s->told_shortage_)
                printf("tcpserver out of file descriptors (%s); connections are closed until some "
                       "are free\n",
                       strerror(err));
            s->told_shortage_ = true;
            return true;
        }
        printf("error happened %s  %d\n", "tcpserver_accept_connection", 77);
        return false;
    }
    s->told_shortage_ = false;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) < 0) {
        close(fd);
        printf("error happened %s  %d\n", "tcpserver_accept_connection", 90);
        return true;
    }
    int remote_length = 0;
    const unsigned char* r = netutils_get_address(&remote, &remote_length);
    char ipaddr[32] = {};
    if (r && remote_length >= 4)
        snprintf(ipaddr, sizeof ipaddr, "%d.%d.%d.%d", r[0], r[1], r[2], r[3]);
    if (s->accept_check_ && !s->accept_check_(s->accept_cls_, ipaddr)) {
        // Someone else than the sender we expect: closed at once, the current sender streams on.
        printf("Refused %s client on socket %d\n", ipaddr, fd);
        close(fd);
        return true;
    }
    // The newest sender replaces the previous one.
    close_all_slots(s);
    printf("Accepted %s client on socket %d\n", "IPv4", fd);
    for (auto& slot : s->slots_) {
        if (slot.in_use_) continue;
        slot.in_use_ = 1;
        slot.socket_fd_ = fd;
        snprintf(slot.ipaddr_, sizeof slot.ipaddr_, "%s", ipaddr);
        s->used_slots_++;
        airplay_mirror_handler_reset(s->handler_);
        printf("############################## new connection ##############################\n");
        fflush(stdout);
        return true;
    }
    printf("Max connections reached");
    close(fd);
    return true;
}

// Takes what the slot's socket holds, up to kReceivesPerPass receives of at most kReceiveSize
// bytes each, so that a large frame does not wait for one wake-up per kilobyte; each receive goes
// to the deframer in order. Closes the slot when the sender has closed or its stream is refused.
void receive_from(tcpserver_t* s, tcpserver_slot_t* slot) {
    mmsghdr messages[kReceivesPerCall];
    iovec pieces[kReceivesPerCall];
    for (int taken = 0; taken < kReceivesPerPass;) {
        for (int i = 0; i < kReceivesPerCall; i++) {
            pieces[i] = {s->receive_ + size_t(i) * kReceiveSize, size_t(kReceiveSize)};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got =
            recvmmsg(slot->socket_fd_, messages, kReceivesPerCall, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
            printf("(read %d) Connection closed for err %d\n", -1, -1111);
            close_slot(s, slot);
            return;
        }
        for (int i = 0; i < got; i++) {
            const int length = int(messages[i].msg_len);
            if (length == 0) {  // the sender closed after the bytes before
                printf("(read %d) Connection closed for err %d\n", 0, -1111);
                close_slot(s, slot);
                return;
            }
            if (airplay_mirror_handler_process_data(s->handler_, slot->ipaddr_,
                                                    static_cast<unsigned char*>(pieces[i].iov_base),
                                                    length) < 0) {
                // The stream lost its framing: nothing it sends can be read any more.
                printf("Stream of %s lost its framing; connection closed\n", slot->ipaddr_);
                close_slot(s, slot);
                return;
            }
        }
        taken += got;
        // A short receive or a short batch: the socket had no more for now.
        if (got < kReceivesPerCall || messages[got - 1].msg_len < unsigned(kReceiveSize)) return;
    }
}

void tcpserver_task(tcpserver_t* s) {
    printf("tcpserver task start(%d)\n", s->bound_port_);
    fflush(stdout);
    pollfd fds[2 + kMaxSlots];
    tcpserver_slot_t* owners[2 + kMaxSlots];
    while (!s->stop_.load()) {
        int n = 0;
        fds[n] = {s->wake_[0], POLLIN, 0};
        owners[n++] = nullptr;
        const bool listening = s->used_slots_ < kMaxSlots && s->server_fd_ != -1;
        if (listening) {
            fds[n] = {s->server_fd_, POLLIN, 0};
            owners[n++] = nullptr;
        }
        for (auto& slot : s->slots_) {
            if (!slot.in_use_) continue;
            fds[n] = {slot.socket_fd_, POLLIN, 0};
            owners[n++] = &slot;
        }
        const int ret = poll(fds, nfds_t(n), 1005);
        if (ret == 0) continue;
        if (ret < 0) {
            if (errno == EINTR) continue;
            printf("Error in select\n");
            break;
        }
        if (fds[0].revents) continue;  // stop
        if (listening && fds[1].revents) {
            if (!accept_connection(s)) break;
            continue;  // the slots changed; wait again
        }
        for (int i = 1; i < n; i++) {
            tcpserver_slot_t* slot = owners[i];
            if (!slot || !slot->in_use_ || !fds[i].revents) continue;
            receive_from(s, slot);
        }
    }
    close_all_slots(s);
    if (s->server_fd_ != -1) close(s->server_fd_);
    s->server_fd_ = -1;
    if (s->spare_fd_ >= 0) close(s->spare_fd_);
    s->spare_fd_ = -1;
    fflush(stdout);
}

}  // namespace

tcpserver_t* tcpserver_init(unsigned short port, airplay_mirror_handler_t* handler) {
    auto* s = new (std::nothrow) tcpserver_t;
    if (!s) return nullptr;
    if (pipe2(s->wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
        delete s;
        return nullptr;
    }
    s->receive_ = static_cast<unsigned char*>(malloc(size_t(kReceivesPerCall) * kReceiveSize));
    if (!s->receive_) {
        close(s->wake_[0]);
        close(s->wake_[1]);
        delete s;
        return nullptr;
    }
    s->port_ = port;
    s->handler_ = handler;
    return s;
}

void tcpserver_destroy(tcpserver_t* s) {
    if (!s) return;
    tcpserver_stop(s);
    close(s->wake_[0]);
    close(s->wake_[1]);
    free(s->receive_);
    delete s;
}

void tcpserver_set_accept_check(tcpserver_t* s, tcpserver_accept_cb_t check, void* cls) {
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->lock_);
    s->accept_check_ = check;
    s->accept_cls_ = cls;
}

void tcpserver_start(tcpserver_t* s) {
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->lock_);
    if (s->thread_.joinable()) return;
    unsigned short port = s->port_;
    const int fd = netutils_init_socket(&port, 0, 0);
    if (fd < 0) {
        printf("tcpserver start failed.(port = %d)\n", s->port_);
        fflush(stdout);
        return;
    }
    int reuse = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
        close(fd);
        printf("tcpserver reuseaddr failed.(port = %d)\n", s->port_);
        fflush(stdout);
        return;
    }
    if (listen(fd, 5) < 0) {
        close(fd);
        printf("tcpserver listen failed.(port = %d)\n", s->port_);
        fflush(stdout);
        return;
    }
    s->server_fd_ = fd;
    s->bound_port_ = port;
    printf("tcpserver start.(port = %d) success\n", port);
    fflush(stdout);
    char drain[16];
    while (read(s->wake_[0], drain, sizeof drain) > 0) {}
    s->stop_ = false;
    s->spare_fd_ = netutils_open_spare();
    s->told_shortage_ = false;
    try {
        s->thread_ = std::thread(tcpserver_task, s);
    } catch (...) {
        close(s->server_fd_);
        s->server_fd_ = -1;
        if (s->spare_fd_ >= 0) close(s->spare_fd_);
        s->spare_fd_ = -1;
    }
}

void tcpserver_stop(tcpserver_t* s) {
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->lock_);
    if (s->thread_.joinable()) {
        s->stop_ = true;
        const char wake = 1;
        (void)!write(s->wake_[1], &wake, 1);
        s->thread_.join();
        s->stop_ = false;
    }
    if (s->server_fd_ != -1) {
        close(s->server_fd_);
        s->server_fd_ = -1;
    }
    s->bound_port_ = 0;
}

unsigned short tcpserver_get_port(tcpserver_t* s) {
    if (!s) return 0;
    std::lock_guard<std::mutex> lock(s->lock_);
    return s->server_fd_ != -1 ? s->bound_port_ : 0;
}
