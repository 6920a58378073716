/*
 * Launches Xvfb as a direct child and learns its display number through a pipe. start() forks,
 * hands the write end to the server as descriptor 3 and reads until a whole line has come, which
 * also shows that the server is ready. stop() ends and reaps the child, and serves start() both
 * for clearing an earlier server and for cleaning up after a failed one.
 */
#include "support/PrivateXvfb.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kelvra::test {

namespace {

// Waits up to `ms` for the child to exit; true when it did.
bool waitForExit(pid_t pid, int ms) {
    // Checks at least once, even for 0 ms. ECHILD counts as exited, since there is then no child
    // left to wait for.
    for (int waited = 0; waited <= ms; waited += 10) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

PrivateXvfb::~PrivateXvfb() { stop(); }

bool PrivateXvfb::start(int width, int height, int depth, const std::vector<std::string>& extra) {
    stop();
    error_.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    // Built before fork(), because allocating in the child of a threaded process can deadlock. The
    // pointers borrow from screen and extra, which must stay unchanged until the exec.
    std::vector<const char*> argv = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                     screen.c_str(), "-nolisten",  "tcp", "-noreset"};
    for (const std::string& a : extra) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        error_ = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Child: only calls that are safe after fork in a threaded process.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would come; a changed
        // parent id reveals that case.
        if (getppid() != parent) _exit(127);
        dup2(fds[1], 3);  // the display number is written here once the server is ready
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp("Xvfb", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    ::close(fds[1]);
    pid_ = pid;

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
        // The parent has closed its write end, so a child that exits early shows up as a hang-up
        // and a read of 0, ending the wait before the 20 s are over.
        if (p.revents & (POLLIN | POLLHUP)) {
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, size_t(n));
            // The number may arrive in pieces; the newline marks its end. "99\n" becomes the
            // display ":99".
            if (number.find('\n') != std::string::npos) break;
        }
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) {
        error_ = "Xvfb did not start (is it installed?)";
        stop();
        return false;
    }
    display_ = ":" + number;
    return true;
}

void PrivateXvfb::stop() {
    // Also keeps -1 from reaching kill(), where it would mean every process the caller may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!waitForExit(pid_, 5000)) {
        kill(pid_, SIGKILL);
        waitForExit(pid_, 5000);
    }
    pid_ = -1;
    display_.clear();
}

}  // namespace kelvra::test
