#pragma once
// The keep-aspect setting and the names of the user defaults the application keeps.
#include <QString>

#include <cstdint>

namespace kelvra {

namespace defaults_key {
inline const QString FirstTimeInstallPkg = QStringLiteral("FirstTimeInstallPkg");
inline const QString ClientFirstTimeInstall = QStringLiteral("ClientFirstTimeInstall");
inline const QString rsAskFirstTime = QStringLiteral("rsAskFirstTime");
inline const QString axAskFirstTime = QStringLiteral("axAskFirstTime");
inline const QString MacClientName = QStringLiteral("MacClientName");
inline const QString MacClientAutoAccept = QStringLiteral("MacClientAutoAccept");
// The user's answer to reverse control in an X11 session: "true", "false", absent when never asked
// (RemoteControl/ReverseControlConsent.h).
inline const QString ReverseControlAllowed = QStringLiteral("ReverseControlAllowed");
inline const QString kKeepScreenRatioKey = QStringLiteral("kKeepScreenRatioKey");
inline const QString ReqUpdateTimeRemain = QStringLiteral("ReqUpdateTimeRemain");
inline const QString krShowKbodTip = QStringLiteral("krShowKbodTip");
// The auth number and access word of the control channel (defaults from the build configuration).
inline const QString ControlAuthNumber = QStringLiteral("ControlAuthNumber");
inline const QString ControlAccessWord = QStringLiteral("ControlAccessWord");
// The folder of the translated line files that KelvraGlobal::createStringFileFor reads.
inline const QString StringLinesFolder = QStringLiteral("StringLinesFolder");
// The restore token of the last screen-cast grant of a Wayland desktop's portal (the user chose the
// monitor once; the desktop may cast it again without asking).
inline const QString ScreenCastRestoreToken = QStringLiteral("ScreenCastRestoreToken");
}  // namespace defaults_key

class settings {
public:
    settings() = delete;
    // At the first launch: stores 1 when the stored value is 0 or absent.
    static void initKeepAspectValue();
    static int64_t getKeepAspectValue();
    static void setKeepAspectValue(int64_t value);
};

}  // namespace kelvra
