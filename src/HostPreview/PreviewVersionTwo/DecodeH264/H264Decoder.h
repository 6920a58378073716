#pragma once
// The decoder of the receiver's mirrored screen (host preview version 2): the payloads the mirror
// receiver library hands over become BGRA pictures for the open preview window.
//
// One decoder lives for the whole run (made at start-up, kept in KelvraGlobal). Each payload goes
// through the NAL-unit buffer (H264DecoderBuffer); the SPS and PPS are kept, and the first picture
// packet after both a new SPS and a new PPS makes a new decompression session. Every picture packet
// is decoded before decodeFrameData returns.
//
// - Only payloads from the chosen receiver's address are taken (KelvraGlobal::getChoseDevice);
//   anything else, or anything while no receiver is chosen, is dropped without effect.
// - Codec data (flag 0) disables the session at once and arms a discard: the first 5 pictures that
//   decode after it are dropped, the sixth is the first shown. Packets that fail to decode do not
//   count, and a failure costs only that packet.
// - First-frame watchdog (started by the preview window): a repeating tick every 4 s. A tick after
//   codec data arrived reports 0 and stops; otherwise ticks report 1, 2 and, at the third, -1 and
//   stop (4 s, 8 s, 12 s).
// - Pictures reach the delegate on the main queue, one queued hand-over at a time: a picture that
//   arrives while the previous one still waits replaces it (the waiting one is dropped), so a slow
//   main thread never builds a queue.
// - The receiver's abnormal end of the mirror (exitPreviewForAbnormalBySelf) reaches the delegate's
//   exitPreview on the main queue.
//
// Threads: decodeFrameData runs on the mirror-stream thread, one payload at a time; the session,
// the parameter sets and the session flag are guarded by one lock, held for a whole set-up, a whole
// decode and the whole of destroy. The delegate, the watchdog and destroy belong to the main thread;
// exitPreviewForAbnormalBySelf may be called on any thread.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "HostPreview/PreviewVersionTwo/DecodeH264/H264DecoderBuffer.h"
#include "Platform/H264Decompressor.h"

class QTimer;

namespace kelvra {

class H264DecoderDelegate {
public:
    virtual ~H264DecoderDelegate() = default;
    // One decoded picture, ready to show at once.
    virtual void h264Decoder(const std::shared_ptr<const BgraPicture>& picture) {}
    // The receiver ended the mirror session abnormally.
    virtual void exitPreview() {}
    // The first-frame watchdog: 0 (codec data came), 1, 2 (still nothing), -1 (given up).
    virtual void detectFirstFrameResult(int64_t result) {}
};

struct H264DecoderOptions {
    // The watchdog's tick. The application keeps 4 s; tests shorten it.
    int watchdogIntervalMs = 4000;
};

class H264Decoder : public H264DecoderBufferDelegate,
                    public std::enable_shared_from_this<H264Decoder> {
public:
    static constexpr int64_t kDiscardAfterCodecData = 5;

    static std::shared_ptr<H264Decoder> create(H264DecoderOptions options = {});
    ~H264Decoder() override;

    // Main thread. The decoder keeps the delegate weakly.
    void setDelegate(std::weak_ptr<H264DecoderDelegate> delegate);
    std::shared_ptr<H264DecoderDelegate> delegate() const;

    // One payload of the mirrored stream; flag 0 is codec data, anything else a coded picture.
    void decodeFrameData(const uint8_t* data, int32_t dataLen, int32_t firstFrameFlag,
                         const char* ipAddr);
    // A chunk of a continuous Annex B stream (the buffer's stream mode); started by nothing.
    void decodeData(const uint8_t* data, int32_t dataLen);
    // Empties the buffer and forgets that parameter sets arrived.
    void reset();

    // The watchdog (main thread). detectFirstFrameFunc is the tick itself.
    void startDetectFirstFrame();
    void stopDetectFirstFrame();
    void detectFirstFrameFunc();
    bool isDetectingFirstFrame() const;

    // The receiver tore the mirror down (any thread).
    void exitPreviewForAbnormalBySelf();
    // Ends the current session (main thread); the decoder stays for the next preview.
    void destroy();

    bool isReceiveFirstFrame() const { return isReceiveFirstFrame_.load(); }
    int64_t detectFirstFrameCount() const { return detectFirstFrameCount_; }
    int64_t discardCount() const { return discardCount_.load(); }
    bool isSessionInitialized() const;
    // Picture packets handed to the session since the decoder was made; a picture carries the
    // number of the packet it came from (BgraPicture::sequence).
    uint64_t picturePackets() const { return picturePackets_.load(); }

private:
    explicit H264Decoder(H264DecoderOptions options);
    void decoderBuffer(H264DecoderBuffer& buffer, const QByteArray& packet,
                       int32_t naluType) override;
    void initializeDecoder();
    std::shared_ptr<BgraPicture> decodeH264Data(const QByteArray& packet, int32_t naluType);
    void dispatchPixelBuffer(std::shared_ptr<BgraPicture> picture);
    void stopDetectFirstFrameTimer();

    const H264DecoderOptions options_;

    // Guarded by mutex_ (the decoding thread and destroy).
    mutable std::mutex mutex_;
    H264DecoderBuffer decoderBuffer_;
    QByteArray spsData_, ppsData_;
    bool isReceiveSPS_ = false, isReceivePPS_ = false;
    bool deocderSessionInitialize_ = false;
    H264Decompressor session_;

    std::atomic<bool> isReceiveFirstFrame_{false};
    std::atomic<bool> isNewFirstFrameCome_{false};
    std::atomic<int64_t> discardCount_{0};  // written on the decoding thread
    std::atomic<uint64_t> picturePackets_{0};

    // The one waiting hand-over to the main queue.
    std::mutex handOverMutex_;
    std::shared_ptr<BgraPicture> waitingPicture_;
    bool handOverQueued_ = false;

    // Main thread.
    std::weak_ptr<H264DecoderDelegate> delegate_;
    QTimer* detectFirstFrameTimer_ = nullptr;
    int64_t detectFirstFrameCount_ = 0;
};

}  // namespace kelvra
