// A payload of the mirrored H.264 stream, as the peer sends it, through the NAL-unit buffer and the
// preview decoder (libavcodec). The first byte picks codec data or a picture; the decoder keeps its
// session between inputs, as it does for a stream.
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

#include "Global/KelvraGlobal.h"
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264Decoder.h"
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264DecoderBuffer.h"

namespace {

class Sink : public kelvra::H264DecoderBufferDelegate {
public:
    void decoderBuffer(kelvra::H264DecoderBuffer&, const QByteArray& packet, int32_t) override {
        volatile char last = packet.isEmpty() ? 0 : packet.back();
        (void)last;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    static int argc = 1;
    static char name[] = "fuzz_h264_payload";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);  // the decoder hands pictures to the main queue
    static Sink sink;
    static kelvra::H264DecoderBuffer buffer;
    static std::shared_ptr<kelvra::H264Decoder> decoder = [] {
        kelvra::Device d;
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        kelvra::KelvraGlobal::setChoseDevice(kelvra::makeDevice(d));
        buffer.setDelegate(&sink);
        return kelvra::H264Decoder::create();
    }();
    const bool codecData = data[0] & 1;
    const auto* payload = data + 1;
    const auto length = int32_t(size - 1);
    if (codecData)
        buffer.pushFirstFrameData(payload, length);
    else
        buffer.pushNotFirstFrameData(payload, length);
    buffer.pushData(payload, length);
    // Pictures reach no window here: nothing processes the main queue.
    decoder->decodeFrameData(payload, length, codecData ? 0 : 1, "127.0.0.1");
    return 0;
}
