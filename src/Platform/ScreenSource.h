#pragma once
// The screen as the video senders see it, whatever the session: pictures of the cast monitor as
// 32-bit BGRA, whether anything changed since the last picture, and where.
//
// Two sources stand behind it, chosen by the session (makeScreenSource):
// - an X11 session: the X display (ScreenCapture: MIT-SHM or GetImage, XDamage, the cursor
//   drawn in);
// - a Wayland session whose screen-cast portal granted a stream (ScreenStream::current): the
//   PipeWire stream of the chosen monitor (PipeWireCapture: the cursor embedded by the desktop,
//   the stream's damage metadata in place of XDamage).
// A Wayland session without a granted stream also gets the X display, which there is Xwayland:
// it shows no window of the desktop (the grab returns black, or fails, and no damage ever comes).
// That source watches for this and reports unreadable() rather than let a black picture be cast.
//
// One thread at a time (the senders' capture queue); no Qt.
#include "Platform/BgraImage.h"
#include "Platform/ScreenCapture.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelvra {

class ScreenSource {
public:
    virtual ~ScreenSource() = default;

    // Starts the source. False with errorString() set when it cannot be used.
    virtual bool open() = 0;
    virtual const std::string& errorString() const = 0;

    // The part of the screen captured (the extended screen's region under X11); an empty
    // rectangle means the whole cast monitor. Sources that cast one monitor only ignore it.
    virtual void setRegion(const ScreenRect& region) = 0;
    virtual ScreenRect region() const = 0;

    // True when the picture changed since the last grab (always before the first grab).
    virtual bool hasChanged() = 0;
    // The newest picture; valid until the next grab or until the source goes.
    virtual bool grab(BgraImage& out) = 0;
    // Where the last grabbed picture may differ from the one before it (picture coordinates).
    virtual const std::vector<ScreenRect>& changedParts() const = 0;

    // True when new pictures come whole at the source's own pace (a stream), not when the screen
    // is looked at: a look that found nothing new may find a picture a moment later.
    virtual bool paced() const { return false; }

    // The source cannot read the screen (the stream ended or failed, or the desktop shows this
    // program no picture): a cast from it would show nothing, or black.
    virtual bool unreadable() = 0;
};

// How long a source may show nothing but black (or nothing at all) from its first look before it
// counts as unreadable.
inline constexpr std::chrono::milliseconds kUnreadableAfter{2500};

// True when every pixel of `image` is black (alpha ignored).
bool isAllBlack(const BgraImage& image);

// The X11 watch behind unreadable(): fed with what each look at the screen gave, it answers
// whether the screen has shown nothing but black (or no picture) for kUnreadableAfter since the
// first look. A picture that is not all black ends the watch for good.
class BlackScreenWatch {
public:
    using Clock = std::chrono::steady_clock;
    void looked(Clock::time_point now);
    void pictureSeen(bool allBlack);
    bool unreadable(Clock::time_point now) const;
    bool sawPicture() const { return sawPicture_; }

private:
    bool started_ = false;
    bool sawPicture_ = false;
    Clock::time_point firstLook_;
};

// The source for this session (see above). `display`: the X display (empty: DISPLAY).
std::unique_ptr<ScreenSource> makeScreenSource(const std::string& display);

}  // namespace kelvra
