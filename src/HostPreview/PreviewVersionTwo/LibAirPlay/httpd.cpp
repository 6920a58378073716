/*
 * Serves peers from one thread that polls a wake pipe, the listening socket and the open
 * connections. A pass acts on one kind of event: a wake-up, a new peer, or data to read. The
 * connection table has no lock because, once httpd_init has sized it, that thread alone uses it;
 * other threads reach it through flags under run_mutex_ and a byte in the pipe. For a connection,
 * the pointer from conn_init is handed to conn_request for its requests and at last to
 * conn_destroy. After httpd_stop the server can be started again.
 */
#include "httpd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_request.h"
#include "http_response.h"
#include "netutils.h"

namespace {
// A slot of the connection table, reused for later peers. It is free while connected_ is 0;
// request_ is null between requests and is created when data is next read.
struct http_connection_t {
    int connected_ = 0;
    int socket_fd_ = -1;
    void* user_data_ = nullptr;
    http_request_t* request_ = nullptr;
    bool told_incomplete_ = false;  // "not complete" is logged once per request
};
}  // namespace

struct httpd_t {
    logger_t* logger_ = nullptr;
    httpd_callbacks_t callbacks_{};
    int max_connections_ = 0;
    // Equals the number of slots with connected_ set; accept_connection and remove_connection
    // change both together.
    int open_connections_ = 0;
    std::vector<http_connection_t> connections_;

    // Guards running_, joined_ and reset_, the state shared between callers and the server thread.
    std::mutex run_mutex_;
    bool running_ = false;
    // False from a successful start until stop has joined the thread. A thread that ended by
    // itself therefore still counts as running and needs a stop before the next start.
    bool joined_ = true;
    bool reset_ = false;
    std::thread thread_;
    int server_fd4_ = -1;
    int wake_[2] = {-1, -1};      // written by stop so that the wait ends at once
    int spare_fd_ = -1;           // kept in reserve for when descriptors run out (netutils)
    bool told_shortage_ = false;  // the shortage is logged once until an accept succeeds again
};

namespace {

// Frees the slot for reuse. conn_destroy runs while the socket is still open, and it also gets a
// null pointer when conn_init returned null, so it has to accept one.
void remove_connection(httpd_t* httpd, http_connection_t* c) {
    logger_log(httpd->logger_, LOGGER_INFO, "Raop httpd_remove_connection");
    if (c->request_) {
        http_request_destroy(c->request_);
        c->request_ = nullptr;
    }
    httpd->callbacks_.conn_destroy(c->user_data_);
    c->user_data_ = nullptr;
    shutdown(c->socket_fd_, SHUT_WR);
    close(c->socket_fd_);
    c->socket_fd_ = -1;
    c->connected_ = 0;
    httpd->open_connections_--;
}

// The format needs exactly one %d, for the socket number, which is logged before remove_connection
// sets it to -1.
void remove_connections(httpd_t* httpd, const char* format) {
    for (auto& c : httpd->connections_) {
        if (!c.connected_) continue;
        logger_log(httpd->logger_, LOGGER_INFO, format, c.socket_fd_);
        remove_connection(httpd, &c);
    }
}

std::string ipv4_text(const unsigned char* bytes, int length) {
    if (length < 4) return std::string();
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// Accepts one peer. False when the thread must end.
bool accept_connection(httpd_t* httpd) {
    sockaddr_storage remote_saddr{};
    socklen_t remote_len = sizeof remote_saddr;
    const int fd = accept4(httpd->server_fd4_, reinterpret_cast<sockaddr*>(&remote_saddr),
                           &remote_len, SOCK_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since the calls below may change errno.
        const int err = errno;
        // These concern one attempt only, such as a peer that left before it was accepted, so the
        // thread goes back to waiting.
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED) return true;
        if (netutils_shed_connection(httpd->server_fd4_, err, &httpd->spare_fd_)) {
            // Out of descriptors: the waiting peer is turned away and the server keeps serving.
            if (!httpd->told_shortage_)
                logger_log(httpd->logger_, LOGGER_ERR,
                           "Raop out of file descriptors (%s); connections are closed until some "
                           "are free",
                           strerror(err));
            httpd->told_shortage_ = true;
            return true;
        }
        logger_log(httpd->logger_, LOGGER_ERR, "Raop error happened %s  %d",
                   "httpd_accept_connection", 234);
        logger_log(httpd->logger_, LOGGER_ERR, "Raop Accept socket error");
        return false;
    }
    // A successful accept ends the shortage, so the next one is logged again.
    httpd->told_shortage_ = false;
    sockaddr_storage local_saddr{};
    socklen_t local_len = sizeof local_saddr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local_saddr), &local_len) < 0) {
        close(fd);
        logger_log(httpd->logger_, LOGGER_ERR, "Raop error happened %s  %d",
                   "httpd_accept_connection", 243);
        return true;
    }
    int local_length = 0, remote_length = 0;
    const unsigned char* local = netutils_get_address(&local_saddr, &local_length);
    const unsigned char* remote = netutils_get_address(&remote_saddr, &remote_length);
    const std::string remote_text = ipv4_text(remote, remote_length);
    // Asked before anything is removed, so a refused peer cannot push out the current one.
    if (httpd->callbacks_.conn_accept &&
        !httpd->callbacks_.conn_accept(httpd->callbacks_.opaque, remote_text.c_str())) {
        // Someone else than the peer we expect: closed at once, the current peer keeps its link.
        logger_log(httpd->logger_, LOGGER_WARNING, "Raop refused client %s on socket %d",
                   remote_text.c_str(), fd);
        close(fd);
        return true;
    }
    // The newest peer replaces the current one.
    remove_connections(httpd, "Raop Removing connection for socket %d");
    logger_log(httpd->logger_, LOGGER_INFO, "Raop Accepted %s client on socket %d", "IPv4", fd);
    for (auto& c : httpd->connections_) {
        if (c.connected_) continue;
        // The slot is filled before conn_init runs, so that remove_connection can undo it
        // completely, socket and count included, when conn_init returns null.
        c.connected_ = 1;
        c.socket_fd_ = fd;
        c.request_ = nullptr;
        c.told_incomplete_ = false;
        httpd->open_connections_++;
        c.user_data_ = httpd->callbacks_.conn_init(httpd->callbacks_.opaque, local, local_length,
                                                   remote, remote_length);
        if (!c.user_data_) remove_connection(httpd, &c);
        return true;
    }
    logger_log(httpd->logger_, LOGGER_INFO, "Max connections reached");
    close(fd);
    return true;
}

int rtsp_position(http_request_t* request) {
    const char* url = http_request_get_url(request);
    if (!url) return -1;
    std::string lower(url, strnlen(url, 1023));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(tolower(c)); });
    const size_t at = lower.rfind("rtsp://");
    return at == std::string::npos ? -1 : int(at);
}

// Loops because send may take only part of the data: if 600 of 1000 bytes go out, the next call
// starts at offset 600 with 400 left. MSG_NOSIGNAL turns a closed peer into an error return
// instead of a SIGPIPE that would end the process. A failure is only logged; the connection is not
// removed here.
void send_all(httpd_t* httpd, int fd, const char* data, int datalen) {
    int written = 0;
    while (written < datalen) {
        const ssize_t ret = send(fd, data + written, size_t(datalen - written), MSG_NOSIGNAL);
        if (ret < 0 && errno == EINTR) continue;
        if (ret <= 0) {
            logger_log(httpd->logger_, LOGGER_ERR, "Raop Error in sending data");
            return;
        }
        written += int(ret);
    }
}

// Reads what the connection has and answers every request that completes.
void read_connection(httpd_t* httpd, http_connection_t* c) {
    char buffer[1024];
    if (!c->request_) c->request_ = http_request_init();
    if (!c->request_) {
        remove_connection(httpd, c);
        return;
    }
    const ssize_t ret = recv(c->socket_fd_, buffer, sizeof buffer, 0);
    // Zero means that the peer closed its side, a negative value is an error; both end the
    // connection.
    if (ret <= 0) {
        logger_log(httpd->logger_, LOGGER_ERR, "Raop (read %d) Connection closed for err %d",
                   int(ret), ret < 0 ? errno : 0);
        remove_connection(httpd, c);
        return;
    }
    const char* data = buffer;
    int length = int(ret);
    // One receive can hold the end of one request and the start of the next, so the loop runs
    // until the bytes are used up. The request is created again inside it because a completed one
    // has been destroyed.
    while (length > 0) {
        if (!c->request_) c->request_ = http_request_init();
        if (!c->request_) {
            remove_connection(httpd, c);
            return;
        }
        // The return value is the count of bytes not consumed. With 1024 received and a request
        // that ends after 700, left is 324: data moves on by 700 and the next round parses those
        // 324 as a new request.
        const int left = http_request_add_data(c->request_, data, length);
        if (http_request_has_error(c->request_)) {
            logger_log(httpd->logger_, LOGGER_ERR, "Raop Error in parsing: %s %d",
                       http_request_get_error_name(c->request_), rtsp_position(c->request_));
            remove_connection(httpd, c);
            return;
        }
        if (http_request_is_complete(c->request_)) {
            http_response_t* response = nullptr;
            // The request is destroyed right after the callback, so the callback must not keep it.
            // A response it stores passes to this function, which destroys it.
            httpd->callbacks_.conn_request(c->user_data_, c->request_, &response);
            http_request_destroy(c->request_);
            c->request_ = nullptr;
            c->told_incomplete_ = false;
            if (response) {
                int datalen = 0;
                const char* bytes = http_response_get_data(response, &datalen);
                // An unfinished response yields null here and nothing is sent.
                if (bytes) send_all(httpd, c->socket_fd_, bytes, datalen);
                // Read before the response is destroyed and acted on after sending, so the peer
                // gets its reply before the link closes. Received bytes behind that request are
                // dropped.
                const bool disconnect = http_response_get_disconnect(response);
                http_response_destroy(response);
                if (disconnect) {
                    logger_log(httpd->logger_, LOGGER_WARNING,
                               "Raop Disconnecting on software request");
                    remove_connection(httpd, c);
                    return;
                }
            } else {
                logger_log(httpd->logger_, LOGGER_INFO, "Raop Didn't get response");
            }
        } else if (!c->told_incomplete_) {
            // Once per request: a body arrives in many receives.
            c->told_incomplete_ = true;
            logger_log(httpd->logger_, LOGGER_INFO,
                       "Raop Request not complete, waiting for more data...");
        }
        data += length - left;
        length = left;
    }
}

void httpd_thread(httpd_t* httpd) {
    std::vector<pollfd> fds;
    std::vector<http_connection_t*> owners;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(httpd->run_mutex_);
            // Checked before reset_, so a stop wins when both are set; the clean-up below the loop
            // drops the connections anyway.
            if (!httpd->running_) break;
            if (httpd->reset_) {
                logger_log(httpd->logger_, LOGGER_INFO, "Raop http reset and clear connections");
                // Runs with run_mutex_ held, so conn_destroy must not call back into a function
                // that takes this lock.
                remove_connections(httpd, "Raop Removing connection for socket %d");
                httpd->reset_ = false;
            }
        }
        // Both lists are rebuilt on each pass and share their indexes: 0 is the wake pipe, 1 the
        // listening socket if it is included, then the connections. The pointers in owners stay
        // valid because the table is not resized after httpd_init.
        fds.clear();
        owners.clear();
        fds.push_back({httpd->wake_[0], POLLIN, 0});
        owners.push_back(nullptr);
        // At the limit the listening socket is left out, and new peers wait in the system's queue.
        // With a maximum of 2 and one connection open, a new peer is accepted and replaces it;
        // with a maximum of 1 it waits until that connection ends.
        const bool listening = httpd->open_connections_ < httpd->max_connections_;
        if (listening) {
            fds.push_back({httpd->server_fd4_, POLLIN, 0});
            owners.push_back(nullptr);
        }
        for (auto& c : httpd->connections_) {
            if (!c.connected_) continue;
            fds.push_back({c.socket_fd_, POLLIN, 0});
            owners.push_back(&c);
        }
        // The timeout is in milliseconds; when it runs out, the flags are read again even without
        // a wake-up.
        const int ret = poll(fds.data(), fds.size(), 1005);
        if (ret == 0) continue;
        if (ret < 0) {
            if (errno == EINTR) continue;
            logger_log(httpd->logger_, LOGGER_ERR, "Raop Error in select");
            break;
        }
        // Handled before the sockets, so a stop or reset is not delayed by busy peers. The pipe
        // does not block, so the drain ends once it is empty.
        if (fds[0].revents) {
            char drain[16];
            while (read(httpd->wake_[0], drain, sizeof drain) > 0) {}
            continue;  // the top of the loop reads the flags
        }
        if (listening && fds[1].revents) {
            if (!accept_connection(httpd)) break;
            // Accepting may have closed sockets that are still in fds. Data not read now is not
            // lost: poll reports it again on the next pass.
            continue;  // the table changed; wait again
        }
        for (size_t i = 1; i < fds.size(); i++) {
            http_connection_t* c = owners[i];
            // Tests for any event, not just POLLIN: on a hang-up or an error, recv returns at once
            // and read_connection removes the connection.
            if (!c || !c->connected_ || !fds[i].revents) continue;
            read_connection(httpd, c);
        }
    }
    // Reached by a stop as well as by a fatal poll or accept error. The thread closes the
    // listening socket itself, so httpd_stop only has to join.
    remove_connections(httpd, "Removing connection for socket %d");
    close(httpd->server_fd4_);
    httpd->server_fd4_ = -1;
    if (httpd->spare_fd_ >= 0) close(httpd->spare_fd_);
    httpd->spare_fd_ = -1;
    logger_log(httpd->logger_, LOGGER_ERR, "Raop HTTP thread Exiting ,Mirror can't running!");
}

}  // namespace

// The callback table is copied, but the logger pointer is kept, so the logger must outlive the
// server. conn_accept may be null; the other three callbacks are required.
httpd_t* httpd_init(logger_t* logger, httpd_callbacks_t* callbacks, int max_connections) {
    if (!logger || !callbacks || max_connections < 1 || !callbacks->conn_init ||
        !callbacks->conn_request || !callbacks->conn_destroy)
        return nullptr;
    auto* httpd = new httpd_t;
    // Non-blocking, because the drain loops read until the pipe is empty and would otherwise hang
    // there.
    if (pipe2(httpd->wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
        delete httpd;
        return nullptr;
    }
    httpd->logger_ = logger;
    httpd->callbacks_ = *callbacks;
    httpd->max_connections_ = max_connections;
    httpd->connections_.resize(size_t(max_connections));
    return httpd;
}

void httpd_destroy(httpd_t* httpd) {
    if (!httpd) return;
    httpd_stop(httpd);
    close(httpd->wake_[0]);
    close(httpd->wake_[1]);
    delete httpd;
}

int httpd_start(httpd_t* httpd, unsigned short* port) {
    if (!httpd || !port) return -1;
    std::lock_guard<std::mutex> lock(httpd->run_mutex_);
    // Starting over a thread not yet joined would assign to a joinable std::thread, which ends the
    // program.
    if (httpd->running_ || !httpd->joined_) return 0;
    httpd->server_fd4_ = netutils_init_socket(port, 0, 0);
    if (httpd->server_fd4_ == -1) {
        logger_log(httpd->logger_, LOGGER_ERR, "Raop Error initialising socket %d", errno);
        return -1;
    }
    if (listen(httpd->server_fd4_, 5) == -1) {
        logger_log(httpd->logger_, LOGGER_ERR, "Raop Error listening to IPv4 socket");
        close(httpd->server_fd4_);
        httpd->server_fd4_ = -1;
        return -2;
    }
    logger_log(httpd->logger_, LOGGER_INFO, "Raop Initialized server socket success");
    httpd->running_ = true;
    httpd->joined_ = false;
    httpd->reset_ = false;
    // Opened now, while descriptors are still available; a failure leaves -1 and does not stop the
    // start.
    httpd->spare_fd_ = netutils_open_spare();
    httpd->told_shortage_ = false;
    char drain[16];
    // A stop whose thread had already ended, or a reset while stopped, leaves its byte in the
    // pipe; it would wake the new thread for nothing.
    while (read(httpd->wake_[0], drain, sizeof drain) > 0) {}
    httpd->thread_ = std::thread(httpd_thread, httpd);
    return 1;
}

// The flag is cleared before the byte is written, so the woken thread sees it. The lock is
// released before the join because the thread needs it at the top of its loop; holding it would
// block both. It must not be called from a callback, since the thread would then join itself.
void httpd_stop(httpd_t* httpd) {
    if (!httpd) return;
    {
        std::lock_guard<std::mutex> lock(httpd->run_mutex_);
        if (!httpd->running_ || httpd->joined_) return;
        httpd->running_ = false;
    }
    const char wake = 1;
    (void)!write(httpd->wake_[1], &wake, 1);
    if (httpd->thread_.joinable()) httpd->thread_.join();
    std::lock_guard<std::mutex> lock(httpd->run_mutex_);
    httpd->joined_ = true;
}

int httpd_is_running(httpd_t* httpd) {
    if (!httpd) return 0;
    std::lock_guard<std::mutex> lock(httpd->run_mutex_);
    return httpd->running_ || !httpd->joined_;
}

// Only sets the flag and wakes the thread, so connections may still be open when this returns. A
// reset made while stopped has no effect later, because start clears the flag.
void httpd_reset(httpd_t* httpd) {
    if (!httpd) return;
    {
        std::lock_guard<std::mutex> lock(httpd->run_mutex_);
        httpd->reset_ = true;
    }
    const char wake = 1;
    (void)!write(httpd->wake_[1], &wake, 1);
}
