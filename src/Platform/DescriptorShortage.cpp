/*
 * Recognises the two errno values for descriptor exhaustion and logs each place once per run,
 * using a process-wide set of the places already reported.
 */
#include "Platform/DescriptorShortage.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "Platform/Log.h"

namespace kelvra {

bool noteDescriptorShortage(const char* where, int err) {
    if (err != EMFILE && err != ENFILE) return false;
    static std::mutex mutex;
    // Never deleted, so threads still running while the process exits can use it.
    static std::set<std::string>* logged = new std::set<std::string>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A repeat is still a shortage: only the log line is left out, and the answer stays true.
        if (!logged->insert(where).second) return true;
    }
    if (err == EMFILE) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        KLOG_ERROR("out of file descriptors at {}: the process's limit of {} is reached ({})",
                   where, static_cast<unsigned long long>(limit.rlim_cur), std::strerror(err));
    } else {
        KLOG_ERROR("out of file descriptors at {}: the system's limit is reached ({})", where,
                   std::strerror(err));
    }
    return true;
}

}  // namespace kelvra
