#pragma once
// The cast's sound sender: records the virtual audio device's capture side, encodes it to AAC-ELD and
// sends every access unit as one RTP datagram (AudioRtpHeader) to the receiver's audio data port.
//
// Threads: made, started, paused and stopped on the main thread. Recording, encoding and framing run
// on the process-wide serial queue "com.kelvra.audio"; each datagram is sent from the main queue with
// its own copy of the bytes.
#include <QByteArray>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Audio/AudioRtpHeader.h"
#include "Audio/FdkAACEncoder.h"
#include "Global/Device.h"
#include "Platform/AsyncUdpSocket.h"

namespace kelvra {

class AudioCapture;
class SerialQueue;

class AudioSession final : public FdkAACEncoderDelegate,
                           public AsyncUdpSocketDelegate,
                           public std::enable_shared_from_this<AudioSession> {
public:
    // The receiver `device` (its mHostIp is the destination) and the data port of its audio SETUP
    // reply. Makes the UDP socket, which reports to the session on the main queue.
    static std::shared_ptr<AudioSession> init(DeviceRef device, int64_t dataPort);
    ~AudioSession() override;  // stops
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // Finds the capture device and starts recording and sending. Without the device (or without a
    // sound server) "ERROR:can not find KelvraAdudio device!" goes to the console and nothing is sent
    // for the rest of the cast. Nothing is sent either when the destination is not an IPv4 address
    // with a data port in 1..65535. Only the first call does anything.
    void start();
    // Stops recording, closes the encoder and the socket. Once it returns nothing more is sent.
    void stop();

    // While paused, recorded sound is dropped, not queued: resuming never sends old sound.
    void setPauseCast(bool pause) { pauseCast_.store(pause); }
    void setPauseResumeMark(bool pause) { pauseCast_.store(pause); }
    bool pauseCast() const { return pauseCast_.load(); }

    // The sound-server source of the capture device with the unique ID "VoraVarera:0".
    static std::optional<std::string> getRecordingAudioDevice();

    // The encoder's delegate call (audio queue): sends the unit.
    void gotAACEncodedData(const QByteArray& data) override;
    // Frames one access unit and hands the datagram to the main queue for sending (audio queue).
    // A unit that is empty or longer than 2036 bytes is dropped.
    void RTPPackAndSend(const uint8_t* data, size_t len);

    // The process-wide serial queue "com.kelvra.audio", made on first use.
    static std::shared_ptr<SerialQueue> audioQueue();

    int64_t dataPort() const { return dataPort_; }
    const DeviceRef& device() const { return mDevice; }

private:
    AudioSession(DeviceRef device, int64_t dataPort);
    void captured(const QByteArray& pcm);  // audio queue

    std::atomic<bool> pauseCast_{false};
    AudioRtpPacker rtpPacker;  // holds seqno, the next sequence number (from 0); audio queue only
    DeviceRef mDevice;
    int64_t dataPort_ = 0;
    std::shared_ptr<AsyncUdpSocket> audioSocket;
    std::unique_ptr<AudioCapture> captureSession;
    std::unique_ptr<FdkAACEncoder> fdkEncoder;
    QString host_;  // the destination, checked at start
    quint16 port_ = 0;
    bool started_ = false;  // main thread only
    bool stopped_ = false;
};

}  // namespace kelvra
