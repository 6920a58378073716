#include "Mirror/VideoSession.h"

#include "Platform/Log.h"

namespace kelvra {

VideoSession::VideoSession(DeviceRef device)
    : VideoStreamSender(std::move(device), Traits{
                                               "VideoSession", video::SizeRounding::MultipleOf8,
                                               QStringLiteral("changeEncoderAttributeRelatedForM1"),
                                               false,  // header and payload in two writes, tag 0
                                               false,  // no TCP_NODELAY
                                               false,  // duplicate pictures are not sent
                                               true,  // its own log texts (console lines per frame)
                                           }) {}

std::shared_ptr<VideoSession> VideoSession::create(DeviceRef device, bool extendDisplay) {
    std::shared_ptr<VideoSession> session(new VideoSession(std::move(device)));
    session->setUp(extendDisplay);
    KLOG_INFO("M1 video session encoder after width : {} , height: {} ,f:{}",
              session->screenWidth(), session->screenHeight(), session->fps());
    return session;
}

video::EncoderRate VideoSession::encoderRate() const {
    return video::captureSessionRate(bitrate());
}

}  // namespace kelvra
