#pragma once
// The encoder's rate while the receiver reads slower than the encoder writes. The drop rule
// (VideoBackpressure.h) keeps frames from piling up in the receiver, but a frame is read whole
// before it shows: at 250 KB/s a frame of 50 KB takes 200 ms to read by itself. So while the
// receiver reads slower than the configured average rate, the encoder works to what it reads,
// and its buffer (the largest a frame may be) to what it reads in kFrameBudget.
//
// Whether the receiver is what holds the connection back comes with each look as the time since
// the look before that it did so (its window full while we had data to send, or it holding more
// than it reads within the drop rule's budget). Its share of the last kSpan of looks decides:
//
//   configured ──(share >= kBehindShare over at least kBehindFor, reading < configured average)
//                ──> following
//   following: rate   = kRateShare x read rate (the receiver catches up on what it holds)
//              buffer = read rate x kFrameBudget (at least one frame at the rate)
//              share >= kBehindShare again -> the read rate measured then is the new one
//              kQuietFor with the share below kQuietShare -> the read rate taken climbs by
//                  kClimbPerStep, and again after each further kClimbEvery (the receiver may
//                  have sped up; one that has not falls behind again and is measured again)
//   following ──(kRateShare x read rate taken >= configured average, or kBackAfter of quiet)
//             ──> configured
// So a receiver that keeps up again has the configured rate back within kBackAfter of looks,
// however low the rate had fallen.
// Between the way in (reading below the average) and the way out (the rate it gets back at or
// above the average) lies 1/kRateShare, so the rule does not flip back and forth at the edge.
//
// The read rate given with each look is what the receiver read while it was behind (its
// capacity), not what it read while it kept up. Only while the receiver holds the connection
// back is that rate taken. A
// receiver that keeps up reads what arrives, at the rate the encoder writes, however slow that is
// (a still screen), and bytes on their way over a long round trip or a slow path are not held
// back by the receiver, so neither is taken for a slow reader. Looks more than kLongestGap apart
// say nothing of the time between them: it counts neither way (nothing was sent that could have
// shown the receiver falling behind).
//
// A plain value type: no clock, no I/O; its owner serialises the calls.
#include <cstdint>
#include <deque>

namespace kelvra::video {

// Bit rates in bit/s, the buffer in bits (the encoder's data-rate limit: a maximum rate and the
// buffer it fills at that rate; 0: none).
struct EncoderRateChoice {
    int64_t averageBitRate = 0;
    int64_t maxBitRate = 0;
    int64_t bufferBits = 0;
    bool followsReceiver = false;

    bool operator==(const EncoderRateChoice&) const = default;
};

class EncoderRateRule {
public:
    static constexpr double kRateShare = 0.8;
    static constexpr double kFrameBudget = 0.15;  // s: the longest one frame takes to read
    static constexpr double kSpan = 1.0;          // s of looks the share is taken over
    static constexpr double kBehindShare = 0.2;
    static constexpr double kBehindFor = 0.5;  // s of looks at least
    static constexpr double kQuietShare = 0.05;
    static constexpr double kQuietFor = 1.0;      // s
    static constexpr double kClimbEvery = 0.5;    // s
    static constexpr double kClimbPerStep = 1.5;  // factor
    static constexpr double kBackAfter = 3.5;     // s of quiet: the configured rate again
    static constexpr double kLongestGap = 0.25;   // s
    static constexpr double kLeastChange = 0.1;   // smaller changes of the rate wait

    // `configured`: what the encoder was set up with (followsReceiver false); `fps`: its frame
    // rate, 1 or more. A configuration without a data-rate limit is kept: the encoder changes its
    // rate at run time only with one.
    EncoderRateRule(const EncoderRateChoice& configured, int fps);

    // A new configuration (a restart of the encoder); what was learnt of the receiver stays.
    void setConfigured(const EncoderRateChoice& configured, int fps);

    // One look at the receiver at `at` s (steady clock): `readRate` bytes/s as measured (0: not
    // known); `heldBack`: s since the look before that the receiver held the connection back.
    // True when choice() changed.
    bool observe(double at, double readRate, double heldBack);

    const EncoderRateChoice& choice() const { return choice_; }
    const EncoderRateChoice& configured() const { return configured_; }
    int fps() const { return fps_; }
    // The read rate the choice follows, bytes/s (0 while the configured rate holds).
    double followedReadRate() const { return following_ ? readRate_ : 0; }

private:
    EncoderRateChoice forReadRate() const;
    bool update();

    EncoderRateChoice configured_;
    int fps_ = 1;
    EncoderRateChoice choice_;
    bool following_ = false;
    double readRate_ = 0;   // bytes/s: what the receiver read when last behind, climbed since
    double lastLook_ = -1;  // -1: none yet
    struct Interval {
        double end, length, heldBack;
    };
    std::deque<Interval> intervals_;     // between looks, within kSpan of the last look
    double covered_ = 0, heldBack_ = 0;  // their sums
    double quietTime_ = 0;               // s of looks not behind since the receiver last was
    int climbs_ = 0;                     // steps of kClimbPerStep taken in that time
};

}  // namespace kelvra::video
