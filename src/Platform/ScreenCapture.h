#pragma once
// Screen capture from the X display (xcb): pictures of the primary monitor, or of any region of
// the root window, as 32-bit BGRA.
//
// - Pictures come through shared memory (MIT-SHM) when the server offers it, else through plain
//   GetImage; either way the picture stays valid until the next grab, setRegion or close.
// - hasChanged() tells whether anything inside the region was drawn (XDamage) since the last
//   grab, so a sender can grab only when the screen changed and re-send the last picture
//   otherwise. While the cursor is shown, a move of the cursor over the region or a new cursor
//   shape counts as a change too (the cursor is not part of the screen's contents in X).
// - The cursor (XFixes) is drawn into each picture while setShowsCursor left it on (the default).
//
// One thread at a time; no Qt.
#include "Platform/BgraImage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvra {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const ScreenRect&) const = default;
};

// The cursor as XFixes gives it: premultiplied ARGB pixels (one 32-bit value each, row by row),
// placed with its top-left corner at (x, y) in root coordinates.
struct CursorImage {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t serial = 0;  // changes with the cursor's shape
};

class ScreenCapture {
public:
    ScreenCapture();
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Connects to the X display (`displayName`, or DISPLAY when empty) and prepares damage
    // tracking and cursor access. The region starts as the primary monitor. False with
    // errorString() set when the display cannot be used (no connection, a missing extension, a
    // pixel format other than 32-bit BGRX).
    bool open(const std::string& displayName = {});
    void close();
    bool isOpen() const;
    const std::string& errorString() const;

    // The whole root window.
    ScreenRect rootRect() const;
    // The primary monitor (RandR primary monitor or output); the whole root when there is none.
    ScreenRect primaryMonitorRect();

    // The part of the root that is captured, clipped to the root; an empty rectangle means the
    // primary monitor. A new region counts as changed.
    void setRegion(const ScreenRect& region);
    ScreenRect region() const;

    void setShowsCursor(bool shows);

    // True when the region changed since the last grab (always before the first grab).
    bool hasChanged();
    // Captures the region. `out` stays valid until the next grab, setRegion or close. When the
    // screen has shrunk under the region, this grab fails and the region is clipped to the new
    // screen for the next one.
    bool grab(BgraImage& out);
    // The parts of the last grabbed picture (picture coordinates) that may differ from the picture
    // grabbed before it: what XDamage reported drawn and the cursor's old and new places; the
    // whole picture after the first grab, a new region, or when the damage could not be read.
    const std::vector<ScreenRect>& changedParts() const;

    // The current cursor image and place; false when XFixes cannot give it.
    bool cursorImage(CursorImage& out);
    // Blends `cursor` over a picture whose top-left pixel is at (originX, originY) on the root.
    static void drawCursor(uint8_t* bgra, int width, int height, int stride,
                           const CursorImage& cursor, int originX, int originY);

    bool usesSharedMemory() const;

    // Screen changes, for a capture kept open to follow the screen's geometry: after
    // watchScreenChanges() the X server reports RandR changes of the screen, its outputs and
    // CRTCs on this connection; connectionFd() becomes readable when events come, and
    // takeScreenChanges() reads them and tells whether the geometry may have changed since the
    // last call (the root's size is updated). False from watchScreenChanges without RandR.
    bool watchScreenChanges();
    int connectionFd() const;
    bool takeScreenChanges();
    // The X connection broke (the server went away); the capture must be opened again.
    bool connectionBroken() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kelvra
