#pragma once
// The settings the user reaches from the menu bar and from the settings button of the four main
// views (device list, address-or-PIN view, connected view, casting view), and the settings pop-up
// those buttons open. The pop-up is built afresh at each press from the settings as stored then:
//
//   "setButtonMenu"
//     About                          -> the About window (the opener the application installs)
//     Sender name...                 -> the sender-name dialog
//     Cast requests  > Auto accept      check: "MacClientAutoAccept" == "true"
//                      Need approval    check: "MacClientAutoAccept" == "false"
//     Allow reverse control             check: "ReverseControlAllowed" == "true"
//     Keep aspect ratio                 check: "kKeepScreenRatioKey" == 0
//     Logs                           -> the log folder
//
// A choice in a pop-up posts "castRequestSetChange", "reverseControlSetChange" or
// "maintainAspectRatioSetChange" so that the menu bar follows; keep-aspect in the casting view's pop-up also posts "changeAspectAtCasting",
// on which the connected session sends the new setting to the receiver.
//
// Main thread only.
#include <QString>

#include <functional>
#include <optional>

class QMenu;
class QWidget;

namespace kelvra {

class SettingsMenu {
public:
    enum class Source { DeviceList, AddressOrPin, Connected, Casting };

    SettingsMenu() = delete;

    // "setButtonMenu" as the settings are stored now; `parent` owns it.
    static QMenu* build(Source source, QWidget* parent);
    // Builds the pop-up and opens it under `button` (the same place whatever point of the button
    // was pressed). The menu deletes itself once closed; returned for callers that watch it.
    static QMenu* popUp(Source source, QWidget* button);

    // ---- The settings, shared with the menu bar ----------------------------------------------
    // "MacClientAutoAccept": true for "true", false for "false", nothing for any other value.
    static std::optional<bool> castRequestAutoAccept();
    // Stores "true" (accept without asking) or "false" (ask first).
    static void chooseCastRequest(bool autoAccept);
    // First launch: "true" when nothing is stored. Returns the value now in force, as above.
    static std::optional<bool> initCastRequest();
    // The reverse-control item is checked when the user allowed it ("ReverseControlAllowed" is
    // "true"); under X11 it is where that answer is changed (ReverseControlConsent).
    static bool reverseControlChecked();
    // Stores the opposite of the check ("true" when it was not checked, never asked included) and
    // posts "reverseControlSetChange"; returns the new check state.
    static bool toggleReverseControl();
    // The keep-aspect item is checked when "kKeepScreenRatioKey" is 0.
    static bool keepAspectChecked();
    // Stores 1 when the stored value is 0, else 0; returns the new check state.
    static bool toggleKeepAspect();

    // ---- Windows and folders -----------------------------------------------------------------
    // The sender-name dialog with the stored name in its edit box and the typing focus there.
    static void openSenderNameDialog();
    static void revealLogFolder();
    // The About window belongs to the updater; the application installs the function that shows
    // it (AppDelegate::showAboutWindow). Without one the item does nothing.
    static void setAboutWindowOpener(std::function<void()> opener);
    static void showAboutWindow();
};

}  // namespace kelvra
