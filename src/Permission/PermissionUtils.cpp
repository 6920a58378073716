/*
 * Answers all three permission tests from the kind of display session alone. Of the openers, only
 * the keyboard one leads anywhere; the rest write a log line.
 */
#include "Permission/PermissionUtils.h"

#include "Others/OnScreenKeyboard.h"
#include "Platform/DisplaySession.h"
#include "Platform/Log.h"

namespace kelvra {

namespace {
// Any kind other than X11 counts as not granted.
bool x11Session() { return displaySessionKind() == DisplaySessionKind::X11; }
}  // namespace

// Calls a free function whose name differs slightly from this member's, so this is no recursion.
void PermissionUtils::openKeyBoardSetting() { openKeyboardSettings(); }

void PermissionUtils::openInputMonitoring() {
    KLOG_INFO("input monitoring: no settings pane grants it; an X11 session allows it");
}

void PermissionUtils::openScreenRecording() {
    KLOG_INFO("screen recording: no settings pane grants it; an X11 session allows it");
}

void PermissionUtils::openSecurityGeneral() {
    KLOG_INFO("security settings: no settings pane applies here");
}

bool PermissionUtils::isHidPermissionGranted() { return x11Session(); }
bool PermissionUtils::canRecordScreen() { return x11Session(); }
bool PermissionUtils::isScreenRecordingGranted() { return x11Session(); }

}  // namespace kelvra
