/*
 * Decodes the mirror's payloads and passes the pictures to the delegate on the main queue.
 * decodeFrameData pushes a payload into decoderBuffer_, which calls decoderBuffer back
 * synchronously with each packet; parameter sets are stored there, while other packets open a
 * session if one is due, are decoded and go to dispatchPixelBuffer. mutex_ covers that whole path,
 * handOverMutex_ just the waiting picture. The first-frame timer runs beside it and learns of
 * codec data through the atomic isReceiveFirstFrame_.
 */
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264Decoder.h"

#include <QTimer>

#include <cstring>

#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace kelvra {

std::shared_ptr<H264Decoder> H264Decoder::create(H264DecoderOptions options) {
    return std::shared_ptr<H264Decoder>(new H264Decoder(options));
}

H264Decoder::H264Decoder(H264DecoderOptions options) : options_(options) {
    decoderBuffer_.setDelegate(this);
}

// Deleting the timer also ends its connection, whose lambda holds a raw this.
H264Decoder::~H264Decoder() { delete detectFirstFrameTimer_; }

void H264Decoder::setDelegate(std::weak_ptr<H264DecoderDelegate> delegate) {
    delegate_ = std::move(delegate);
}

std::shared_ptr<H264DecoderDelegate> H264Decoder::delegate() const { return delegate_.lock(); }

bool H264Decoder::isSessionInitialized() const {
    std::lock_guard lock(mutex_);
    return deocderSessionInitialize_;
}


// ---- Payloads (decoding thread) -------------------------------------------------------------------

void H264Decoder::decodeFrameData(const uint8_t* data, int32_t dataLen, int32_t firstFrameFlag,
                                  const char* ipAddr) {
    const DeviceRef chosen = KelvraGlobal::getChoseDevice();
    if (!chosen || !ipAddr || chosen->mHostIp().isEmpty() ||
        chosen->mHostIp() != QLatin1String(ipAddr))
        return;
    if (!data || dataLen <= 0) return;
    // Held across the push, so nothing reached from decoderBuffer may lock mutex_ again:
    // std::mutex is not recursive, and isSessionInitialized, reset and destroy all lock it.
    std::lock_guard lock(mutex_);
    if (firstFrameFlag == 0) {
        isReceiveFirstFrame_ = true;
        isNewFirstFrameCome_ = true;
        discardCount_ = kDiscardAfterCodecData;
        KLOG_INFO("<--here receiver a first frame len = {}-->", dataLen);
        // Lowered before the push, so packets are skipped until initializeDecoder opens a session
        // again.
        deocderSessionInitialize_ = false;
        decoderBuffer_.pushFirstFrameData(data, dataLen);
    } else {
        decoderBuffer_.pushNotFirstFrameData(data, dataLen);
    }
}

void H264Decoder::decodeData(const uint8_t* data, int32_t dataLen) {
    std::lock_guard lock(mutex_);
    decoderBuffer_.pushData(data, dataLen);
}

void H264Decoder::reset() {
    std::lock_guard lock(mutex_);
    decoderBuffer_.clear();
    isReceiveSPS_ = isReceivePPS_ = false;
}

// Runs inside a push, with mutex_ held.
void H264Decoder::decoderBuffer(H264DecoderBuffer&, const QByteArray& packet, int32_t naluType) {
    if (naluType == 7) {
        // The first 4 bytes are the length prefix added by the buffer; the session is opened with
        // the bare parameter set.
        spsData_ = packet.mid(4);
        isReceiveSPS_ = true;
        return;
    }
    if (naluType == 8) {
        ppsData_ = packet.mid(4);
        isReceivePPS_ = true;
        return;
    }
    // Called for each packet that is not a parameter set, but returns at once unless both sets
    // have arrived since the last successful open.
    initializeDecoder();
    if (!deocderSessionInitialize_) return;
    std::shared_ptr<BgraPicture> picture = decodeH264Data(packet, naluType);
    if (!picture) return;
    // Counted after decoding, so the dropped pictures still pass through the decompressor and
    // later ones can refer to them. The count falls from 5 to 0 over five pictures and the sixth
    // is dispatched.
    if (discardCount_ >= 1) {
        --discardCount_;
        return;
    }
    dispatchPixelBuffer(std::move(picture));
}

void H264Decoder::initializeDecoder() {
    if (!isReceiveSPS_ || !isReceivePPS_) return;
    QString why;
    if (!session_.open(spsData_, ppsData_, &why)) {
        // Both arrival flags stay set after a failure, so the next picture packet tries to open
        // the session again.
        deocderSessionInitialize_ = false;
        KCONSOLE("here reset decoder session failed status={}", why.toStdString());
        return;
    }
    deocderSessionInitialize_ = true;
    // Cleared together, so a new SPS alone or a new PPS alone does not reopen the session.
    isReceiveSPS_ = isReceivePPS_ = false;
}

std::shared_ptr<BgraPicture> H264Decoder::decodeH264Data(const QByteArray& packet,
                                                         int32_t naluType) {
    if (!deocderSessionInitialize_ || !session_.isOpen()) return nullptr;
    // Type 6 carries supplemental information, not a picture, so it uses the current number
    // instead of taking a new one.
    const uint64_t sequence = naluType == 6 ? picturePackets_.load() : ++picturePackets_;
    int status = 0;
    std::shared_ptr<BgraPicture> picture = session_.decode(
        reinterpret_cast<const uint8_t*>(packet.constData()), size_t(packet.size()), &status);
    if (status < 0) KCONSOLE("H264 Decoder: decoder failed:{} naluType:{}", status, naluType);
    if (!picture) return nullptr;
    picture->sequence = sequence;
    return picture;
}

// ---- Hand-over to the main queue ------------------------------------------------------------------

void H264Decoder::dispatchPixelBuffer(std::shared_ptr<BgraPicture> picture) {
    {
        std::lock_guard lock(handOverMutex_);
        waitingPicture_ = std::move(picture);  // replaces one that still waits
        if (handOverQueued_) return;
        handOverQueued_ = true;
    }
    // A weak pointer keeps a queued call from prolonging the decoder's life.
    std::weak_ptr<H264Decoder> weak = weak_from_this();
    MainQueue::runAsync([weak] {
        const std::shared_ptr<H264Decoder> self = weak.lock();
        if (!self) return;
        std::shared_ptr<const BgraPicture> picture;
        {
            std::lock_guard lock(self->handOverMutex_);
            // Taking the picture and lowering the flag share one lock. Otherwise a picture stored
            // in between could find the flag still set and wait with no call queued for it.
            picture = std::move(self->waitingPicture_);
            self->waitingPicture_.reset();
            self->handOverQueued_ = false;
        }
        if (!picture) {
            KCONSOLE("pixel buffer to play is null~");
            return;
        }
        // Runs with handOverMutex_ released, so a slow delegate does not hold up the decoding
        // thread.
        if (const std::shared_ptr<H264DecoderDelegate> delegate = self->delegate_.lock())
            delegate->h264Decoder(picture);
    });
}

// ---- First-frame watchdog (main thread) -----------------------------------------------------------

void H264Decoder::startDetectFirstFrame() {
    // Codec data from before the start does not count; the flag must be raised again for a tick to
    // report 0.
    isReceiveFirstFrame_ = false;
    detectFirstFrameCount_ = 0;
    stopDetectFirstFrameTimer();
    detectFirstFrameTimer_ = new QTimer();
    detectFirstFrameTimer_->setInterval(options_.watchdogIntervalMs);
    QObject::connect(detectFirstFrameTimer_, &QTimer::timeout, [this] { detectFirstFrameFunc(); });
    detectFirstFrameTimer_->start();
}

void H264Decoder::stopDetectFirstFrame() {
    isReceiveFirstFrame_ = false;
    detectFirstFrameCount_ = 0;
    stopDetectFirstFrameTimer();
}

void H264Decoder::stopDetectFirstFrameTimer() {
    if (!detectFirstFrameTimer_) return;
    detectFirstFrameTimer_->stop();
    // This can run inside the timer's own timeout, through detectFirstFrameFunc, where an
    // immediate delete would destroy an object that is still emitting.
    detectFirstFrameTimer_->deleteLater();
    detectFirstFrameTimer_ = nullptr;
}

bool H264Decoder::isDetectingFirstFrame() const { return detectFirstFrameTimer_ != nullptr; }

void H264Decoder::detectFirstFrameFunc() {
    int64_t result;
    if (isReceiveFirstFrame_) {
        stopDetectFirstFrameTimer();
        result = 0;
    } else if (++detectFirstFrameCount_ < 3) {
        result = detectFirstFrameCount_;
    } else {
        stopDetectFirstFrameTimer();
        result = -1;
    }
    // The timer is already gone when 0 or -1 is reported, so the delegate can start a new watchdog
    // from this callback.
    if (const std::shared_ptr<H264DecoderDelegate> delegate = delegate_.lock())
        delegate->detectFirstFrameResult(result);
}

// ---- End of the mirror and of the session ---------------------------------------------------------

void H264Decoder::exitPreviewForAbnormalBySelf() {
    std::weak_ptr<H264Decoder> weak = weak_from_this();
    MainQueue::runAsync([weak] {
        const std::shared_ptr<H264Decoder> self = weak.lock();
        if (!self) return;
        if (const std::shared_ptr<H264DecoderDelegate> delegate = self->delegate_.lock()) {
            KLOG_INFO("here receive host preview abnormal stop!");
            delegate->exitPreview();
        }
    });
}

void H264Decoder::destroy() {
    // Waits for a push in progress, so the session is not closed in the middle of a decode.
    std::lock_guard lock(mutex_);
    if (!deocderSessionInitialize_) return;
    deocderSessionInitialize_ = false;
    session_.close();
}

}  // namespace kelvra
