#include "Platform/ThreadCpuClock.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace kelvra {

namespace {

double toMilliseconds(const timespec& ts) {
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// The clock of one thread of this process, as pthread_getcpuclockid makes it from the thread's
// kernel id (the kernel's encoding of per-thread CPU clocks: the inverted id above three bits, the
// "scheduler time" kind 2 and the per-thread bit 4). The kernel reads it for threads of the caller's
// own process only.
clockid_t threadClock(pid_t tid) { return clockid_t((~clockid_t(tid)) * 8 | 2 | 4); }

}  // namespace

double ownThreadCpuMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return toMilliseconds(ts);
}

double threadCpuMilliseconds(pid_t tid) {
    timespec ts{};
    if (tid <= 0 || clock_gettime(threadClock(tid), &ts) != 0) return -1;
    return toMilliseconds(ts);
}

std::vector<pid_t> processThreadIds() {
    std::vector<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return ids;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == 0 && id > 0) ids.push_back(pid_t(id));
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string threadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace kelvra
