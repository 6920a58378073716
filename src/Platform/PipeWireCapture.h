#pragma once
// The screen from a PipeWire video stream (the node a Wayland desktop's screen-cast portal
// granted): a ScreenSource.
//
// - The stream is taken as 32-bit BGRx or BGRA at whatever size the producer sends; buffers in
//   shared memory (memfd or plain memory) or DMA-BUF when the producer offers one that can be
//   mapped.
// - The stream's damage metadata tells which parts of each new picture changed; a buffer without
//   it changes the whole picture. A buffer with no data (a producer's "nothing new") changes
//   nothing.
// - A new size of the stream is handed to the ScreenStream, so the senders' size rule sees it.
// - The PipeWire connection over the granted remote is the ScreenStream's, shared by the captures
//   that follow each other on it (each makes a stream of its own on the connection).
// - unreadable(): the stream failed, ended, or gave no picture within kUnreadableAfter of its
//   start (twice kUnreadableAfter).
//
// Threads: PipeWire's own loop thread receives the buffers and copies each new picture's changed
// parts under a lock; open, hasChanged, grab and the rest run on one other thread at a time.
#include "Platform/ScreenSource.h"

#include <memory>

namespace kelvra {

class ScreenStream;

class PipeWireCapture final : public ScreenSource {
public:
    explicit PipeWireCapture(std::shared_ptr<ScreenStream> stream);
    ~PipeWireCapture() override;

    bool open() override;
    const std::string& errorString() const override;
    void setRegion(const ScreenRect&) override {}
    ScreenRect region() const override { return {}; }
    bool hasChanged() override;
    bool grab(BgraImage& out) override;
    const std::vector<ScreenRect>& changedParts() const override;
    bool unreadable() override;

    // Pictures received from the stream, and how many of them carried damage metadata.
    uint64_t picturesReceived() const;
    uint64_t picturesWithDamage() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kelvra
