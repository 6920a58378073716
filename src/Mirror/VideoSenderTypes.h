#pragma once
// The values the video senders' parts pass between them and show to their owner: how the two
// senders differ (Traits), how the capture loop works (PipelineOptions), one coded frame as the
// observer sees it (SentFrame) and the counters (Statistics). See VideoStreamSender.
//
// Plain values: no behaviour; copied freely between threads.
#include <QString>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>

#include "Mirror/VideoEncodeRules.h"

namespace kelvra {

class ScreenSource;

// How the two senders differ.
struct VideoSenderTraits {
    const char* name;              // for log lines
    video::SizeRounding rounding;  // of the encode size at creation
    QString notificationName;      // the encoder-settings notification observed
    bool onePacketOneWrite;        // header and payload in one write with its own tag
    bool setsNoDelay;              // TCP_NODELAY on the video connection
    bool resendsStillScreen;       // re-encode the newest picture while nothing changes
    bool captureSessionTexts;      // the capture-session sender's log and console texts
};

struct VideoSenderStatistics {
    uint64_t grabbed = 0;               // pictures taken from the screen
    uint64_t sent = 0;                  // coded frames handed to the connection (type 257)
    uint64_t codecData = 0;             // codec-data packets handed to the connection (type 256)
    uint64_t droppedBusy = 0;           // pictures dropped because a write was queued
    uint64_t droppedPaused = 0;         // pictures dropped because the cast is paused
    uint64_t droppedLate = 0;           // ticks skipped because the loop fell a period behind
    uint64_t resent = 0;                // re-encodes of a still screen
    int encoderThreads = 0;             // the encoder's threads now (0 before the first capture)
    uint64_t encoderThreadChanges = 0;  // new encoders for another thread count
    int64_t encoderBitRate = 0;         // the encoder's average rate now, bit/s
    uint64_t encoderRateChanges = 0;    // changes of it for a receiver that reads slowly
    uint64_t stillRefreshes = 0;        // still pictures coded again at the fine quantiser
    // Pictures handed to the encode stage and not through it yet (waiting or being encoded): 0
    // once the stage has drained.
    int inEncodeStage = 0;
};

struct VideoSentFrame {
    std::chrono::steady_clock::time_point captured;  // when the picture was taken
    // When it was handed to the encode stage (grabbed and converted), and when its encode
    // started and ended.
    std::chrono::steady_clock::time_point handed, encodeStarted, encoded;
    size_t payloadBytes = 0;  // of the type-257 packet
    bool keyFrame = false;
    bool withCodecData = false;  // a type-256 packet went out just before
    bool resent = false;
    // A still picture coded again as a key frame at the fine quantiser (video::StillPictureRule).
    bool stillRefresh = false;
    int quantiser = 0;  // the encoder's for the frame (0: a skip picture)
};

// How the capture loop works, switchable so a benchmark can compare against the earlier way in
// the same run; the application keeps the defaults. Takes effect at the next capture start.
struct VideoPipelineOptions {
    // Still-screen repeats as skip pictures (else every repeat is converted and encoded).
    bool skipRepeats = true;
    // Encoder threads (one slice each). 0: from the frame size and rate and the processors, then
    // as the encode times show (EncoderThreadsRule).
    int threads = 0;
    // A new picture is converted only where XDamage (and the cursor) says it changed.
    bool changedPartsOnly = true;
    // With two processors or more: the next picture is grabbed and converted while this one
    // is encoded (else one picture goes through grab, conversion and encoding at a time, and
    // the conversion runs in two halves at once while the encoder may use two threads).
    bool overlap = true;
    // Pictures are converted by libswscale alone, as before our own conversion.
    bool libswscaleOnly = false;
    // What the receiver holds unread counts toward a busy connection (else only the bytes
    // the system has not sent yet).
    bool receiverBacklog = true;
    // The encoder's rate follows a receiver that reads slower than the configured rate
    // (else the configured rate holds).
    bool followReceiverRate = true;
    // Tests: where the encoder may use more than one thread, it changes between one and two
    // threads after every second of frames (threads 0 only).
    bool changeEncoderThreadsEachSecondForTests = false;
    // Tests: the encoder cannot be opened again for another thread count (as a failing encoder).
    bool encoderReopenFailsForTests = false;
    // Tests: the screen read from this source instead of the session's (null: the session's).
    std::function<std::unique_ptr<ScreenSource>()> screenSourceForTests;
};

}  // namespace kelvra
