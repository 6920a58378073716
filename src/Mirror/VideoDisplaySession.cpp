/*
 * Gives the shared VideoStreamSender its fixed traits and its bit-rate rule, leaving setup to the
 * base class.
 */
#include "Mirror/VideoDisplaySession.h"

#include "Platform/Log.h"

namespace kelvra {

VideoDisplaySession::VideoDisplaySession(DeviceRef device)
    : VideoStreamSender(std::move(device), Traits{
                                               "VideoDisplaySession", video::SizeRounding::Even,
                                               QStringLiteral("changeEncoderAttributeRelated"),
                                               true,   // one write per packet, tags counting up
                                               true,   // TCP_NODELAY
                                               true,   // a still screen is re-sent
                                               false,  // the display-stream sender's log texts
                                           }) {}

std::shared_ptr<VideoDisplaySession> VideoDisplaySession::create(DeviceRef device,
                                                                 bool extendDisplay) {
    // The private constructor rules out make_shared. The object already has its shared_ptr owner
    // when setUp runs, and setUp must come before the log line, which reads the size and frame
    // rate it leaves.
    std::shared_ptr<VideoDisplaySession> session(new VideoDisplaySession(std::move(device)));
    session->setUp(extendDisplay);
    KLOG_INFO("encoder after width : {} , height: {} ,f:{}", session->screenWidth(),
              session->screenHeight(), session->fps());
    return session;
}

// The height alone picks the tier: with no receiver rate, 1080 gives 3,355,443 bit/s and 1082
// gives 6,710,886.
video::EncoderRate VideoDisplaySession::encoderRate() const {
    return video::displayStreamRate(bitrate(), int(screenHeight()));
}

}  // namespace kelvra
