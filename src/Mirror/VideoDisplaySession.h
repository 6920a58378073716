#pragma once
// The display-stream video sender, used when the processor brand is not "Apple" (the live path
// on this system).
//
// Differs from VideoSession in: the encode size rounded up to even numbers only; the rate by the
// encode height (below 1081: 3,355,443 bit/s and 1 MiB per second, else 6,710,886 bit/s and
// 2 MiB per second, unless the receiver names a rate); the newest picture encoded again on every
// tick once the screen stayed still for two frame times; each packet one write whose tag counts
// up from 1 after startMrror; TCP_NODELAY on the video connection. The cursor is drawn into the
// pictures. Observes "changeEncoderAttributeRelated". See VideoStreamSender.
#include "Mirror/VideoStreamSender.h"

namespace kelvra {

class VideoDisplaySession final : public VideoStreamSender {
public:
    // VideoDisplaySession::init: with the receiver. Main thread.
    // `extendDisplay`: the user chose the extended display as the cast source.
    static std::shared_ptr<VideoDisplaySession> create(DeviceRef device,
                                                       bool extendDisplay = false);

    // The rectangle the size rules use.
    ScreenRect getMyScreenRect() const { return sizeRuleScreenRect(); }

private:
    explicit VideoDisplaySession(DeviceRef device);
    video::EncoderRate encoderRate() const override;
};

}  // namespace kelvra
