#pragma once
// The screen from a PipeWire video stream (the node a Wayland desktop's screen-cast portal
// granted): a ScreenSource.
//
// - The stream is taken as 32-bit BGRx or BGRA at whatever size the producer sends; buffers in
//   shared memory (memfd or plain memory) or DMA-BUF when the producer offers one that can be
//   mapped.
// - A picture is not copied on its way to the converter: grab() hands out the stream buffer itself,
//   held back from the stream until the next grab (the newest buffer that came since replaces one
//   not yet grabbed at once). The buffers are mapped here, once each (memfds and DMA-BUFs, and
//   the buffers PipeWire made in one block of shared memory), and a buffer the stream removes
//   while it is read stays mapped until it is let go. Where the stream has too few buffers to
//   spare two (fewer than five), or a buffer cannot be mapped here, each picture is copied once
//   instead, into one of two frames of the capture's own (only what that frame lacks): by grab(),
//   its buffer held until then, where the stream has three buffers or more; else as it comes, and
//   the buffer goes back at once. Each buffer held is a lease that gives it back when it ends.
// - The stream's damage metadata tells which parts of each new picture changed; a buffer without
//   it changes the whole picture. A buffer with no data (a producer's "nothing new", as a
//   cursor-only update) changes nothing; one flagged corrupted changes the whole picture, which the
//   next readable one brings. When several pictures wait at once (PipeWire's thread came late),
//   the newest is taken and the changes of those before it are added to its own.
// - A new size of the stream is handed to the ScreenStream, so the senders' size rule sees it.
// - The PipeWire connection over the granted remote is the ScreenStream's, shared by the captures
//   that follow each other on it (each makes a stream of its own on the connection); a capture
//   that ends leaves a copy of its newest picture to the next.
// - unreadable(): the stream failed, ended, or gave no picture within kUnreadableAfter of its
//   start (twice kUnreadableAfter).
//
// Threads: PipeWire's own loop thread receives the buffers under a lock (and copies them there on
// a stream of fewer than three buffers); open, hasChanged, grab and the rest run on one other
// thread at a time. grab() takes PipeWire's loop lock and the capture's only to swap pictures;
// it copies a picture outside them, and a buffer's lease takes the loop lock when it ends.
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
    bool paced() const override { return true; }
    bool unreadable() override;

    // Pictures received from the stream, and how many of them carried damage metadata.
    uint64_t picturesReceived() const;
    uint64_t picturesWithDamage() const;
    // Pictures copied out of their buffer (those not handed out in the buffer itself).
    uint64_t picturesCopied() const;
    // Pictures that went back to the stream unseen because a newer one waited with them.
    uint64_t picturesSuperseded() const;

    // For tests: keeps PipeWire's thread of this capture's connection from running (true) until
    // the same thread lets it go (false), as a late thread would: the stream's buffers meanwhile
    // wait for one process() call. Letting it go returns once the thread has taken them.
    void holdStreamThread(bool hold);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kelvra
