#pragma once
// The extended screen: a 2560 x 1600 virtual display named "irbo Virtual Display" added to the
// desktop while a cast of the extended screen runs (Platform/VirtualDisplay: a RandR monitor over
// a region to the right of the existing outputs). The video senders capture its region once it
// reports itself enabled (the server's screen-change notification showing the monitor); reverse
// control places the pointer on it.
//
// The enable flag and the display's region are process-wide: set on the main thread, read from
// the capture queue and by reverse control. Everything else: main thread.
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/ScreenCapture.h"

class QSocketNotifier;

namespace kelvra {

class VirtualDisplay;

class KRVirtualExtendDisplay {
public:
    static constexpr int kWidth = 2560;
    static constexpr int kHeight = 1600;
    static inline const char* const kName = "irbo Virtual Display";

    // KRVirtualExtendDisplay::init: clears the process-wide enable flag.
    KRVirtualExtendDisplay();
    ~KRVirtualExtendDisplay();  // destory
    KRVirtualExtendDisplay(const KRVirtualExtendDisplay&) = delete;
    KRVirtualExtendDisplay& operator=(const KRVirtualExtendDisplay&) = delete;

    // Adds the display to `display` (":N"; $DISPLAY when empty). True once created (also when it
    // already was); false when the X server cannot take it, with the reason logged.
    bool create(const std::string& display = {});
    // Removes the display. The enable flag stays as it is.
    void destory();
    // The display's id (0 unless created).
    uint32_t getKRVirtualExtendDisplayId() const;

    // YES once a display reported itself enabled after the last creation.
    static bool isEnableGetFrame();
    // The region of the display created last (empty when none is there).
    static ScreenRect currentRect();
    // Whether the extended screen can be offered on `display` now; `why` is a text for the user
    // when it cannot.
    static bool isSupported(const std::string& display, QString* why = nullptr);

private:
    void onEvents();

    bool isCreateSucceed = false;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kelvra
