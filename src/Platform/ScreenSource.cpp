#include "Platform/ScreenSource.h"

#include <cstring>

#include "Platform/DisplaySession.h"
#include "Platform/Log.h"
#include "Platform/PipeWireCapture.h"
#include "Platform/ScreenStream.h"

namespace kelvra {

bool isAllBlack(const BgraImage& image) {
    if (!image.isValid()) return false;
    for (int y = 0; y < image.height; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(image.pixel(0, y));
        uint32_t any = 0;
        for (int x = 0; x < image.width; ++x) any |= row[x];
        if (any & 0x00ffffffu) return false;  // B, G, R of little-endian BGRA
    }
    return true;
}

void BlackScreenWatch::looked(Clock::time_point now) {
    if (started_) return;
    started_ = true;
    firstLook_ = now;
}

void BlackScreenWatch::pictureSeen(bool allBlack) {
    if (!allBlack) sawPicture_ = true;
}

bool BlackScreenWatch::unreadable(Clock::time_point now) const {
    return started_ && !sawPicture_ && now - firstLook_ >= kUnreadableAfter;
}

namespace {

// The X display. In a Wayland session that is Xwayland, which shows no window of the desktop:
// the cursor (Xwayland's own) is left out there, and a screen that stays black, or cannot be
// grabbed at all, counts as unreadable.
class X11ScreenSource final : public ScreenSource {
public:
    X11ScreenSource(std::string display, bool watchForBlack)
        : display_(std::move(display)), watchForBlack_(watchForBlack) {}

    bool open() override {
        if (!capture_.open(display_)) return false;
        if (watchForBlack_) {
            capture_.setShowsCursor(false);
            KLOG_WARN("screen capture: a Wayland session without a screen-cast stream; trying "
                      "the X display {}, which shows only X11 windows",
                      display_.empty() ? "(DISPLAY)" : display_);
        }
        return true;
    }
    const std::string& errorString() const override { return capture_.errorString(); }
    void setRegion(const ScreenRect& region) override { capture_.setRegion(region); }
    ScreenRect region() const override { return capture_.region(); }
    bool hasChanged() override {
        if (watchForBlack_) watch_.looked(BlackScreenWatch::Clock::now());
        return capture_.hasChanged();
    }
    bool grab(BgraImage& out) override {
        if (!capture_.grab(out)) return false;
        if (!watchForBlack_ || watch_.sawPicture()) return true;
        // Until the display has shown a picture, black is not handed out: it would be cast.
        const bool black = isAllBlack(out);
        watch_.pictureSeen(black);
        return !black;
    }
    const std::vector<ScreenRect>& changedParts() const override {
        return capture_.changedParts();
    }
    bool unreadable() override {
        return watchForBlack_ && watch_.unreadable(BlackScreenWatch::Clock::now());
    }

private:
    const std::string display_;
    const bool watchForBlack_;
    ScreenCapture capture_;
    BlackScreenWatch watch_;
};

}  // namespace

std::unique_ptr<ScreenSource> makeScreenSource(const std::string& display) {
    if (displaySessionKind() == DisplaySessionKind::Wayland) {
        if (std::shared_ptr<ScreenStream> stream = ScreenStream::current())
            return std::make_unique<PipeWireCapture>(std::move(stream));
        return std::make_unique<X11ScreenSource>(display, true);
    }
    return std::make_unique<X11ScreenSource>(display, false);
}

}  // namespace kelvra
