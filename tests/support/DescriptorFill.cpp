/*
 * Uses up the process's descriptors by lowering the soft limit and opening /dev/null until that
 * fails; release() undoes both and does nothing more when called again.
 */
#include "support/DescriptorFill.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kelvra::test {

namespace {

int highestOpenDescriptor() {
    int highest = 2;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (fd > highest) highest = fd;
        }
        ::closedir(d);
    }
    return highest;
}

}  // namespace

DescriptorFill::DescriptorFill() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit lower = saved_;
    // The limit is one above the highest number allowed: with 10 as the highest open descriptor it
    // becomes 43, which permits numbers up to 42.
    lower.rlim_cur = rlim_t(highestOpenDescriptor()) + 33;
    if (lower.rlim_cur < saved_.rlim_cur) limited_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Another error also ends the loop, but does not count as full.
            full_ = errno == EMFILE;
            break;
        }
        fds_.push_back(fd);
    }
}

void DescriptorFill::release() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    limited_ = false;
    full_ = false;
}

}  // namespace kelvra::test
