#pragma once
// How the video senders' encode stage codes each picture so that a still screen ends sharp on the
// receiver and then costs next to nothing.
//
// The encoder works to an average rate within a data-rate limit. The first picture of a still
// screen is often coded coarse (a key frame that spends a large share of the budget, or the last
// picture of a movement), and the rate control cannot make it fine afterwards: it counts time in
// coded frames, and a still screen's repeats are skip pictures that never reach it; the repeats it
// does code come out no finer than what the receiver has. So, once the screen has stayed still
// for kRefreshAfterMs after a coarse picture went out, the picture is coded once more as a key
// frame at the fixed quantiser kFineQuantiser by an encoder opened for that quantiser, without a
// rate limit (the "refresh": about 250 KB for a 1920 x 1080 slide, once). That encoder, the fine
// one, goes on coding what changes at the same quantiser while each change stays within one
// frame's share of the average rate (typing, a blinking cursor, a clock); a picture that costs
// more is the start of a movement, and once the screen changes again within kRefreshAfterMs of
// such a picture, the rate-controlled encoder takes over again with a key frame.
//
//   mode  picture                                         step
//   rate  new                                             Encode
//   rate  repeat, fine refresh due (*)                    Refresh  -> fine
//   rate  repeat, key frame due                           Encode (a key frame)
//   rate  repeat, one of the first kRefiningRepeats       Refine   (display-stream sender)
//   rate  repeat, later                                   Repeat, or Nothing (capture-session
//                                                         sender: still pictures are not re-sent)
//   fine  new, slow receiver or every frame a key frame,
//         or a picture over the share came less than
//         kRefreshAfterMs ago                             Encode   -> rate (a key frame)
//   fine  new                                             FineEncode
//   fine  repeat, every frame a key frame                 Encode   -> rate (a key frame)
//   fine  repeat, key frame due                           FineEncode (a key frame)
//   fine  repeat                                          Repeat, or Nothing
// (*) coded coarser than kFineQuantiser since the last refresh at least kCoarseBytes, still for
//     kRefreshAfterMs, and the encoder's rate does not follow a receiver that reads slowly (a
//     refresh would then hold the connection for long; the refining repeats stay).
// A repeat that cannot be a skip picture (a stream skip pictures cannot go into) is a Refine.
//
// A plain value type: no clock (times come in), no I/O; one thread at a time (the encode stage).
#include <cstddef>
#include <cstdint>

namespace kelvra::video {

class StillPictureRule {
public:
    // The fine quantiser, the same as the rate control's finest: x264 at this quantiser is the
    // sharpness a still slide ends at.
    static constexpr int kFineQuantiser = 20;
    // Repeats of a still picture coded by the rate-controlled encoder (it sharpens a little).
    static constexpr int kRefiningRepeats = 2;
    // How long the screen stays still after a coarse picture before the refresh.
    static constexpr uint64_t kRefreshAfterMs = 1000;
    // Bytes coded coarser than kFineQuantiser that make a refresh worth its cost.
    static constexpr uint64_t kCoarseBytes = 4096;

    enum class Step {
        Encode,      // the rate-controlled encoder (a key frame when it takes over)
        Refine,      // the rate-controlled encoder codes the repeat
        Refresh,     // the fine encoder takes over: the repeat as a key frame
        FineEncode,  // the fine encoder
        Repeat,      // a skip picture
        Nothing,     // nothing is sent
    };

    struct Picture {
        bool repeat = false;          // the picture sent last, handed again (a still screen)
        uint64_t nowMs = 0;           // a steady clock
        bool keyFrameDue = false;     // the key-frame rule forces a key frame
        bool everyFrameKey = false;   // the receiver asks for every frame as a key frame
        bool slowReceiver = false;    // the encoder's rate follows a receiver that reads slowly
        bool skipPossible = true;     // a skip picture can go into the stream
    };

    // `sendsRepeats`: the sender sends a still screen again (display-stream sender).
    // `frameShareBytes`: one frame's share of the average rate (bit rate / 8 / fps).
    StillPictureRule(bool sendsRepeats, uint64_t frameShareBytes);

    Step decide(const Picture& picture) const;
    // After the step went out: the frame's quantiser and bytes (Repeat and Nothing: 0), at nowMs.
    void sent(const Picture& picture, Step step, int quantiser, size_t bytes);
    // A step that switches encoders: the encoder to use for it is the fine one.
    static bool usesFineEncoder(Step step) { return step == Step::Refresh || step == Step::FineEncode; }

    bool fine() const { return fine_; }
    // A refresh will be due once the screen stays still: the capture-session sender hands its
    // still picture again for it.
    bool refreshPending() const { return !fine_ && coarseBytes_ >= kCoarseBytes; }

private:
    bool sendsRepeats_;
    uint64_t frameShareBytes_;
    bool fine_ = false;
    uint64_t coarseBytes_ = 0;     // coded coarser than kFineQuantiser since the last refresh
    uint64_t newPictureMs_ = 0;    // when the picture shown was first sent
    bool overShare_ = false;       // the fine encoder's last new picture cost more than the share
    uint64_t overShareMs_ = 0;
    int repeatsCoded_ = 0;         // repeats of the picture shown coded by the rate control
};

}  // namespace kelvra::video
