#pragma once
// The processor time the calling thread has used, in milliseconds: what a test judges when a
// bound must hold however busy the machine is (time waiting for a processor does not count).
// Any thread.
#include <ctime>

namespace kelvra::test {

inline double threadCpuMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

}  // namespace kelvra::test
