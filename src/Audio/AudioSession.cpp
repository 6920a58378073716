#include "Audio/AudioSession.h"

#include "Audio/VirtualAudioDevice.h"
#include "Platform/AudioCapture.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "Platform/SocketAddress.h"
#include "Platform/ThreadCheck.h"

namespace kelvra {

std::shared_ptr<SerialQueue> AudioSession::audioQueue() {
    // Lives as long as the process, like the queue of the same name the sound was designed around:
    // it is never torn down at exit, when the event loops behind it may already be gone.
    static const auto* queue =
        new std::shared_ptr<SerialQueue>(SerialQueue::create("com.kelvra.audio"));
    return *queue;
}

std::shared_ptr<AudioSession> AudioSession::init(DeviceRef device, int64_t dataPort) {
    std::shared_ptr<AudioSession> session(new AudioSession(std::move(device), dataPort));
    session->audioSocket = AsyncUdpSocket::create(session->weak_from_this(), MainQueue::shared());
    return session;
}

AudioSession::AudioSession(DeviceRef device, int64_t dataPort)
    : mDevice(std::move(device)),
      dataPort_(dataPort),
      captureSession(std::make_unique<AudioCapture>()) {}

AudioSession::~AudioSession() { stop(); }

std::optional<std::string> AudioSession::getRecordingAudioDevice() {
    return captureSourceForCaptureId(kVirtualAudioCaptureId);
}

void AudioSession::start() {
    KELVRA_ASSERT_MAIN_THREAD();
    if (started_ || stopped_) return;
    started_ = true;

    // The sound goes to the receiver's own address and a real port, or nowhere.
    const QString host = mDevice ? mDevice->mHostIp() : QString();
    quint32 address = 0;
    if (!parseIPv4(host, &address) || dataPort_ < 1 || dataPort_ > 65535) {
        KLOG_ERROR(
            "the receiver's audio destination \"{}\" port {} cannot be used; casting without sound",
            host.toStdString(), dataPort_);
        return;
    }
    host_ = host;
    port_ = static_cast<quint16>(dataPort_);

    const std::optional<std::string> device = getRecordingAudioDevice();
    if (!device) {
        KCONSOLE("ERROR:can not find KelvraAdudio device!");
        return;
    }
    fdkEncoder = std::make_unique<FdkAACEncoder>();
    fdkEncoder->setDelegate(this);
    // The handler runs on the audio queue until captureSession->stop() returns (stop() and the
    // destructor call it first), so it may use the session directly.
    const AudioCapture::Result result = captureSession->start(
        *device, audioQueue(), [this](const QByteArray& pcm) { captured(pcm); });
    if (!result) {
        KCONSOLE("ERROR:can not find KelvraAdudio device!");
        KLOG_ERROR("casting without sound: {}", result.message);
        fdkEncoder->finish();
        return;
    }
    KLOG_INFO("sound of the cast goes to {}:{}", host_.toStdString(), port_);
}

void AudioSession::stop() {
    KELVRA_ASSERT_MAIN_THREAD();
    if (stopped_) return;
    stopped_ = true;
    captureSession->stop();  // the handler does not run again once this returns
    if (fdkEncoder) {
        fdkEncoder->setDelegate(nullptr);
        fdkEncoder->finish();
    }
    if (audioSocket) {
        audioSocket->setDelegate({});
        audioSocket->close();
    }
}

void AudioSession::captured(const QByteArray& pcm) {
    if (pauseCast_.load()) return;
    fdkEncoder->encode(pcm);
}

void AudioSession::gotAACEncodedData(const QByteArray& data) {
    RTPPackAndSend(reinterpret_cast<const uint8_t*>(data.constData()),
                   static_cast<size_t>(data.size()));
}

void AudioSession::RTPPackAndSend(const uint8_t* data, size_t len) {
    const QByteArray datagram = rtpPacker.pack(data, len, monotonicUptimeMilliseconds());
    if (datagram.isEmpty()) {
        KLOG_DEBUG("an access unit of {} bytes cannot be sent; dropped", len);
        return;
    }
    MainQueue::runAsync([socket = audioSocket, datagram, host = host_, port = port_] {
        socket->sendTo(datagram, host, port, -1, 0);
    });
}

}  // namespace kelvra
