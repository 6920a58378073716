#pragma once
// The permission tests and the links into the system settings. On Linux nothing is granted per
// application: under X11 screen capture and input injection simply work, so the tests pass; in a
// Wayland session they cannot work for the whole desktop (see Platform/DisplaySession.h), so the
// tests fail and the permission windows tell the user to use an X11 session. There is no
// settings pane that grants these, so the links open nothing but the keyboard settings.
//
// Main thread only.
namespace kelvra {

class PermissionUtils {
public:
    PermissionUtils() = delete;

    // The desktop's keyboard settings (the on-screen keyboard).
    static void openKeyBoardSetting();
    // No settings pane grants these on Linux: logged only.
    static void openInputMonitoring();
    static void openScreenRecording();
    static void openSecurityGeneral();

    // Input events reach the whole desktop (XTest under X11).
    static bool isHidPermissionGranted();
    // The whole screen can be captured (X11).
    static bool canRecordScreen();
    static bool isScreenRecordingGranted();
};

}  // namespace kelvra
