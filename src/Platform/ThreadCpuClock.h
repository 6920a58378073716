#pragma once
// The processor time of this process's threads: what a rule judges when the time a thread waited
// for a processor that other programs held must not count (on a busy machine the wall time of a
// piece of work grows, its processor time does not).
//
// Threads. Any thread; no state. A thread is named by its kernel id (gettid), so that threads a
// library started (whose pthread_t nobody holds) can be measured too.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvra {

// The processor time the calling thread has used, ms.
double ownThreadCpuMilliseconds();
// The processor time thread `tid` of this process has used, ms; negative when it has ended (or
// belongs to another process).
double threadCpuMilliseconds(pid_t tid);
// The kernel ids of this process's threads now, ascending.
std::vector<pid_t> processThreadIds();
// The name of thread `tid` of this process (/proc/self/task/TID/comm); empty when it has ended.
std::string threadName(pid_t tid);

}  // namespace kelvra
