#pragma once
// The screen as a Wayland desktop hands it out: the PipeWire remote that its screen-cast portal
// opened for this program (a connected socket, owned here) and the node of the chosen monitor's
// stream, with the monitor's size as the portal reported it and as the stream's format later says.
//
// One stream is current for the process at a time: the connected session makes it current when
// the portal grants it and clears it when the cast ends; the video senders capture from the
// current stream (ScreenSource) and take their size rule's screen from it.
//
// A grant of the remote-desktop portal comes with the stream (input()): the same session takes
// the receiver's input on this stream.
//
// Thread-safe: current() and setCurrent() from any thread; the size is atomic. The input session
// is set before the stream is handed out and used on the main thread only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvra {

class RemoteDesktopSession;

class ScreenStream {
public:
    // Takes `remoteFd`.
    ScreenStream(int remoteFd, uint32_t node, int width, int height);
    ~ScreenStream();
    ScreenStream(const ScreenStream&) = delete;
    ScreenStream& operator=(const ScreenStream&) = delete;

    // A new descriptor of the remote (for checks; -1 when it cannot be duplicated).
    int duplicateRemote() const;
    // The connection made on the remote. The remote is one connection to PipeWire and can be
    // connected once only, so the consumers that follow each other (a capture restarted with new
    // encoder settings, a re-established cast) share it: the first call makes it with `make`,
    // which takes the remote's descriptor; it lives as long as this object.
    std::shared_ptr<void> connection(const std::function<std::shared_ptr<void>(int fd)>& make);
    uint32_t node() const { return node_; }

    int width() const { return width_; }
    int height() const { return height_; }
    void setSize(int width, int height);

    // The remote-desktop session granted with this stream; null when input was not granted.
    std::shared_ptr<RemoteDesktopSession> input() const { return input_; }
    void setInput(std::shared_ptr<RemoteDesktopSession> input) { input_ = std::move(input); }

    static std::shared_ptr<ScreenStream> current();
    static void setCurrent(std::shared_ptr<ScreenStream> stream);

private:
    std::mutex mutex_;
    std::shared_ptr<void> connection_;
    int fd_;
    uint32_t node_;
    std::atomic<int> width_, height_;
    std::shared_ptr<RemoteDesktopSession> input_;
};

}  // namespace kelvra
