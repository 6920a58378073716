/*
 * Passes frames and abnormal ends of the mirror straight to a shared H264Decoder, which the sink
 * keeps alive and which must not be null when either arrives.
 */
#include "HostPreview/PreviewVersionTwo/MirrorFrameSink.h"

#include "HostPreview/PreviewVersionTwo/DecodeH264/H264Decoder.h"

namespace kelvra {

MirrorFrameSink::MirrorFrameSink(std::shared_ptr<H264Decoder> decoder)
    : decoder_(std::move(decoder)) {}

void MirrorFrameSink::mirrorFrame(const uint8_t* payload, int32_t length, int kind,
                                  const char* ipaddr) {
    decoder_->decodeFrameData(payload, length, kind, ipaddr);
}

void MirrorFrameSink::mirrorExit(const char*) { decoder_->exitPreviewForAbnormalBySelf(); }

}  // namespace kelvra
