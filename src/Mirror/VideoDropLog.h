#pragma once
// Why the video senders dropped pictures, told at most once a second: the drops are counted by
// reason as they happen, and take() gives one line for all of them once a second has passed
// since the last line (nothing while nothing was dropped), e.g.
//   "7 pictures dropped in 1.0 s: 4 a write still queued, 3 earlier frames unsent or unread"
//
// Threads. note() and take() from any thread (the capture queue and the encode stage note, the
// capture queue takes); a mutex of its own. No clock: the caller gives the time.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kelvra::video {

class VideoDropLog {
public:
    enum class Reason {
        WriteQueued,  // a write of an earlier frame still queued on the connection
        Backlogged,   // earlier frames still unsent by the system or unread by the receiver
        Paused,       // the cast is paused
        Late,         // the capture loop fell a period behind (ticks skipped)
    };
    static constexpr int kReasons = 4;
    static constexpr double kInterval = 1.0;  // s between two lines at least

    void note(Reason reason, uint64_t count = 1);
    // The line due at `now` (s, any steady origin), counting from the last line; none when no
    // second has passed since it or nothing was dropped. The first call only starts the count.
    std::optional<std::string> take(double now);

private:
    std::mutex mutex_;
    std::array<uint64_t, kReasons> counts_{};
    double since_ = -1;  // when the count started (-1: not yet)
};

}  // namespace kelvra::video
