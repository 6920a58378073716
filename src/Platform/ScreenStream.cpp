/*
 * Holds the remote's descriptor until the first consumer turns it into a shared connection, and
 * keeps the process-wide current stream, which its holders can go on using after it is replaced.
 */
#include "Platform/ScreenStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace kelvra {

namespace {
std::mutex gMutex;
std::shared_ptr<ScreenStream> gCurrent;
}  // namespace

ScreenStream::ScreenStream(int remoteFd, uint32_t node, int width, int height)
    : fd_(remoteFd), node_(node), width_(width), height_(height) {}

ScreenStream::~ScreenStream() {
    connection_.reset();
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<void> ScreenStream::connection(
    const std::function<std::shared_ptr<void>(int fd)>& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection_ && fd_ >= 0) {
        const int fd = fd_;
        // Given up before the call, so the destructor does not close it too; if `make` returns
        // null, later calls return null without retrying.
        fd_ = -1;
        connection_ = make(fd);
    }
    return connection_;
}

int ScreenStream::duplicateRemote() const {
    // Gives -1 once connection() has taken the descriptor; 3 keeps the copy clear of the standard
    // streams.
    return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 3) : -1;
}

void ScreenStream::setSize(int width, int height) {
    width_ = width;
    height_ = height;
}

std::shared_ptr<ScreenStream> ScreenStream::current() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCurrent;
}

void ScreenStream::setCurrent(std::shared_ptr<ScreenStream> stream) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCurrent = std::move(stream);
}

}  // namespace kelvra
