#pragma once
// Records one source of the user's sound server as 44100 Hz, 16-bit signed little-endian,
// interleaved stereo PCM and hands it out in pieces of exactly 1920 bytes (480 frames) on a
// chosen queue, in recording order.
#include <QByteArray>

#include <functional>
#include <memory>
#include <string>

#include "Platform/DispatchQueue.h"

namespace kelvra {

class AudioCapture {
public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kBytesPerFrame = kChannels * 2;
    static constexpr int kChunkFrames = 480;
    static constexpr int kChunkBytes = kChunkFrames * kBytesPerFrame;  // 1920
    // How much sound the server gathers before it hands it over (its default is about 2 s).
    static constexpr int kFragmentMs = 10;
    static constexpr int kDefaultTimeoutMs = 3000;

    enum class Status { Started, AlreadyRunning, NoSoundServer, NoSuchSource, Failed };

    struct Result {
        Status status = Status::Failed;
        std::string message;  // why it did not start; empty when it did
        explicit operator bool() const { return status == Status::Started; }
    };

    // Receives one 1920-byte piece of PCM, on the queue given to start().
    using ChunkHandler = std::function<void(const QByteArray& pcm)>;

    AudioCapture();
    ~AudioCapture();  // stops
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Connects to the sound server and starts recording the source named `sourceName`, waiting at
    // most `timeoutMs` for the server. Every recorded byte reaches `handler` on `queue`, in order,
    // in 1920-byte pieces (a last partial piece is never handed out). The source is never swapped
    // for another one: when it goes away, the recording ends (and is logged).
    Result start(const std::string& sourceName, QueueRef queue, ChunkHandler handler,
                 int timeoutMs = kDefaultTimeoutMs);

    // Ends the recording and disconnects. Once it returns, the handler does not run again (a piece
    // the handler is busy with when stop() is called from another thread is finished first).
    // Callable from any thread, the handler's queue included; harmless when not running.
    void stop();

    bool isRunning() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra
