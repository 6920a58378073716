#pragma once
// The mirror receiver's frame and exit callbacks for the preview: every payload goes to the
// preview decoder, and an abnormal end of the mirror to the decoder's open window.
//
// Threads: mirrorFrame runs on the library's stream thread and mirrorExit on its RTSP thread, as
// the receiver calls them; the decoder takes both from any of those threads (it hops to the main
// queue for anything that touches a window).
#include <cstdint>
#include <memory>

#include "HostPreview/PreviewVersionTwo/MirrorReceiverHost.h"

namespace kelvra {

class H264Decoder;

class MirrorFrameSink final : public MirrorReceiverHost::Sink {
public:
    explicit MirrorFrameSink(std::shared_ptr<H264Decoder> decoder);
    void mirrorFrame(const uint8_t* payload, int32_t length, int kind,
                     const char* ipaddr) override;
    void mirrorExit(const char* ipaddr) override;

private:
    const std::shared_ptr<H264Decoder> decoder_;
};

}  // namespace kelvra
