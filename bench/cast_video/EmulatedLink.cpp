/*
 * Builds a two-ended network path on one machine and shapes the IP traffic that crosses it.
 * Starting creates a sender and a receiver network namespace, each holding a tun device, and then
 * a thread that carries packets between the two descriptors. Packets from the sender wait for a
 * rate limit and a bounded queue before a fixed delay, while packets from the receiver get the
 * delay alone. Code that wants its sockets on one end enters that namespace through a scope
 * object, which moves just the calling thread and puts it back when destroyed.
 */
#include "EmulatedLink.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <deque>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the command to end and counts only exit status 0 as success. The child leaves through
// _exit when exec fails, so it neither runs the parent's exit handlers nor flushes copied stdio
// buffers; its 127 then reaches the caller as a failure.
bool runCommand(const std::vector<std::string>& args, std::string* error) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::string command;
    for (const std::string& a : args) command += a + " ";
    *error = "failed: " + command;
    return false;
}

// A tun device named `name` in the calling thread's namespace; its descriptor, or -1.
int openTun(const char* name) {
    // Non-blocking, because run() reads each device until nothing is left and would otherwise hang
    // on the last read.
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte header, so each read yields a bare IP packet and its length
    // is what the rate limit counts.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Makes the first of the '|'-separated congestion controls `names` that the system allows the
// default of the calling thread's namespace (/proc/sys/net is the namespace of the thread that
// opens it); the one chosen, or empty with `error` set. A namespace other than the first may only
// choose the ones listed in net.ipv4.tcp_allowed_congestion_control. Empty `names`: the one the
// namespace has.
std::string setCongestionControl(const std::string& names, std::string* error) {
    const char* path = "/proc/sys/net/ipv4/tcp_congestion_control";
    if (names.empty()) {
        char current[64] = {};
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? read(fd, current, sizeof current - 1) : -1;
        if (fd >= 0) close(fd);
        std::string name(current, size_t(std::max<ssize_t>(n, 0)));
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }
    // With "bbr|cubic" the first pass tries characters 0 to 2, the second starts at 4 and ends at
    // the string's size, 9; from then becomes 10 and the loop ends.
    size_t from = 0;
    while (from <= names.size()) {
        const size_t bar = std::min(names.find('|', from), names.size());
        const std::string name = names.substr(from, bar - from);
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, name.data(), name.size()) == ssize_t(name.size());
        if (fd >= 0) close(fd);
        if (ok) return name;
        from = bar + 1;
    }
    *error = "cannot set a TCP congestion control of " + names;
    return {};
}

// Counts the calling thread only, so run() has to call it itself to measure the link's own cost.
double threadCpuNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

struct Packet {
    Clock::time_point due;
    std::vector<char> bytes;
};

}  // namespace

EmulatedLink::~EmulatedLink() { stop(); }

EmulatedLink::Scope::~Scope() {
    if (saved_ < 0) return;
    setns(saved_, CLONE_NEWNET);
    close(saved_);
}

// The current namespace is opened before the switch, since afterwards the same path would name the
// new one. Namespaces belong to threads, so the Scope must be destroyed on the thread that called
// this.
EmulatedLink::Scope EmulatedLink::enter(const std::string& ns) {
    const int saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target >= 0) {
        setns(target, CLONE_NEWNET);
        close(target);
    }
    return Scope(saved);
}

// A failed start leaves what it has made so far in place; the next stop(), start() or the
// destructor removes it. The process id in the names keeps concurrent processes apart.
bool EmulatedLink::start(const Shape& shape) {
    stop();
    shape_ = shape;
    const std::string id = std::to_string(getpid());
    senderNs_ = "kbench-snd-" + id;
    receiverNs_ = "kbench-rcv-" + id;
    if (!runCommand({"ip", "netns", "add", senderNs_}, &error_) ||
        !runCommand({"ip", "netns", "add", receiverNs_}, &error_))
        return false;
    {
        Scope in = enterSender();
        // A tun device belongs to the namespace it is created in, but its descriptor works from
        // anywhere, which lets a single thread serve both ends.
        tunSender_ = openTun("kb0");
        congestionControl_ = setCongestionControl(shape.congestionControl, &error_);
        if (congestionControl_.empty()) return false;
    }
    {
        Scope in = enterReceiver();
        tunReceiver_ = openTun("kb1");
        // Only acknowledgements leave the receiver's side; it gets the same all the same.
        if (!shape.congestionControl.empty() &&
            setCongestionControl(congestionControl_, &error_).empty())
            return false;
    }
    if (tunSender_ < 0 || tunReceiver_ < 0) {
        error_ = "cannot make the tun devices";
        return false;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", senderNs_, "addr", "add", "10.77.0.1", "peer", "10.77.0.2", "dev", "kb0"},
        {"ip", "-n", senderNs_, "link", "set", "kb0", "up"},
        {"ip", "-n", senderNs_, "link", "set", "lo", "up"},
        {"ip", "-n", receiverNs_, "addr", "add", "10.77.0.2", "peer", "10.77.0.1", "dev", "kb1"},
        {"ip", "-n", receiverNs_, "link", "set", "kb1", "up"},
        {"ip", "-n", receiverNs_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps)
        if (!runCommand(step, &error_)) return false;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_ = false;
    dropped_ = 0;
    cpuMs_ = 0;
    thread_ = std::thread([this] { run(); });
    return true;
}

// May be called repeatedly or before any start. The thread is joined before the descriptors close
// because run() still uses them.
void EmulatedLink::stop() {
    if (thread_.joinable()) {
        stop_ = true;
        // Wakes the poll at once; otherwise the thread could sleep for up to 100 ms before it sees
        // stop_.
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&tunSender_, &tunReceiver_, &wake_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    std::string ignored;
    if (!senderNs_.empty()) runCommand({"ip", "netns", "del", senderNs_}, &ignored);
    if (!receiverNs_.empty()) runCommand({"ip", "netns", "del", receiverNs_}, &ignored);
    senderNs_.clear();
    receiverNs_.clear();
}

void EmulatedLink::run() {
    // Half the round trip in microseconds: 40 ms gives 20000.
    const auto oneWay = std::chrono::microseconds(shape_.roundTripMs * 500);
    const double bytesPerUs = shape_.megabitsPerSecond / 8.0;  // 1 Mbit/s = 0.125 bytes per us
    const auto queueLimit = std::chrono::milliseconds(shape_.queueMs);
    std::deque<Packet> forward, back;  // each in order of its due time
    // The moment the emulated line finishes sending the last accepted packet; a value in the past
    // means the line is idle.
    Clock::time_point bucketFree = Clock::now();
    std::vector<char> buffer(65536);

    while (!stop_) {
        const auto now = Clock::now();
        // Due times never decrease within a queue, so looking at the front is enough.
        for (auto* queue : {&forward, &back}) {
            const int out = queue == &forward ? tunReceiver_ : tunSender_;
            while (!queue->empty() && queue->front().due <= now) {
                (void)!write(out, queue->front().bytes.data(), queue->front().bytes.size());
                queue->pop_front();
            }
        }
        int timeoutMs = 100;
        for (auto* queue : {&forward, &back})
            if (!queue->empty())
                timeoutMs = std::min<int>(timeoutMs,
                                          int(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  queue->front().due - now)
                                                  .count() /
                                              1000));
        pollfd fds[3] = {{tunSender_, POLLIN, 0}, {tunReceiver_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // Sub-millisecond waits spin through poll with 0; the due times stay exact.
        if (poll(fds, 3, std::max(0, timeoutMs)) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // Empties the device before polling again; the read fails once no packet waits.
            for (;;) {
                const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
                if (n <= 0) break;
                const auto arrived = Clock::now();
                Packet p{arrived + oneWay, std::vector<char>(buffer.begin(), buffer.begin() + n)};
                if (i == 0) {
                    // Toward the receiver: through the token bucket.
                    const auto start = std::max(arrived, bucketFree);
                    // The queue is bounded by waiting time, not bytes. With a limit of 50 ms, a
                    // packet that would wait 60 ms is dropped and leaves bucketFree unchanged, so
                    // it uses no capacity.
                    if (start - arrived > queueLimit) {
                        ++dropped_;
                        continue;
                    }
                    bucketFree = start + std::chrono::microseconds(
                                             static_cast<long>(double(n) / bytesPerUs + 0.5));
                    // At 20 Mbit/s (2.5 bytes per us) and a 40 ms round trip, a 1500-byte packet
                    // on an idle line takes 600 us to send and is due 20.6 ms after arrival; a
                    // second one arriving with it is due at 21.2 ms.
                    p.due = bucketFree + oneWay;
                    forward.push_back(std::move(p));
                } else {
                    back.push_back(std::move(p));
                }
            }
        }
        cpuMs_ = threadCpuNowMs();
    }
}

}  // namespace bench
