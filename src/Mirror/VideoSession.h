#pragma once
// The capture-session video sender, used when the processor brand is "Apple".
//
// Encodes the screen at its size (scaled into 1920 x 1080 when larger) rounded up to multiples of
// 8, at 20 frames per second, 6,710,886 bit/s unless the receiver names a rate, at most 1 MiB
// per second; only pictures that changed are encoded. Each packet goes out as two writes (header,
// then payload), tag 0. Observes "changeEncoderAttributeRelatedForM1". See VideoStreamSender.
#include "Mirror/VideoStreamSender.h"

namespace kelvra {

class VideoSession final : public VideoStreamSender {
public:
    // VideoSession::init: with the receiver. Main thread.
    // `extendDisplay`: the user chose the extended display as the cast source.
    static std::shared_ptr<VideoSession> create(DeviceRef device, bool extendDisplay = false);

    // The rectangle the size rules use.
    ScreenRect screenRect() const { return sizeRuleScreenRect(); }

private:
    explicit VideoSession(DeviceRef device);
    video::EncoderRate encoderRate() const override;
};

}  // namespace kelvra
