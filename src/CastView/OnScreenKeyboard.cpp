/*
 * Runs an external on-screen keyboard as a child process and opens the desktop's keyboard
 * settings. The toggle keeps the child in gKeyboard, which the running check and the stop function
 * share. Starting and stopping block the caller while they wait on the process. Settings programs
 * are launched detached and leave no state here.
 */
#include "CastView/OnScreenKeyboard.h"

#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include "Platform/Log.h"

namespace kelvra {

namespace {

QPointer<QProcess> gKeyboard;  // the keyboard started here, while it runs

}  // namespace

QString onScreenKeyboardProgram() {
    for (const char* name : {"onboard", "florence"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty()) return path;
    }
    return QString();
}

// Both tests are needed: the QProcess object outlives its process, so a set pointer may belong to
// a keyboard that has exited.
bool onScreenKeyboardRunning() { return gKeyboard && gKeyboard->state() != QProcess::NotRunning; }

void stopOnScreenKeyboard() {
    if (!gKeyboard) return;
    QProcess* p = gKeyboard;
    gKeyboard = nullptr;
    p->terminate();
    // Up to 2 s to close by itself, then a forced kill with 1 s more, so the caller waits about 3
    // s at worst.
    if (!p->waitForFinished(2000)) p->kill();
    p->waitForFinished(1000);
    delete p;
}

OnScreenKeyboardToggle toggleOnScreenKeyboard() {
    if (onScreenKeyboardRunning()) {
        KLOG_INFO("on-screen keyboard closed");
        stopOnScreenKeyboard();
        return OnScreenKeyboardToggle::Stopped;
    }
    if (gKeyboard) stopOnScreenKeyboard();  // ended by itself: forget it
    const QString program = onScreenKeyboardProgram();
    if (program.isEmpty()) return OnScreenKeyboardToggle::NotInstalled;
    auto* p = new QProcess();
    p->setProgram(program);
    // Errors go to this program's stderr and normal output is discarded, so no unread output piles
    // up in the QProcess.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->start();
    if (!p->waitForStarted(3000)) {
        KLOG_INFO("on-screen keyboard {} did not start: {}", program.toStdString(),
                  p->errorString().toStdString());
        delete p;
        return OnScreenKeyboardToggle::Failed;
    }
    KLOG_INFO("on-screen keyboard {} started", program.toStdString());
    // Set only after a successful start, so a failed one leaves gKeyboard null.
    gKeyboard = p;
    return OnScreenKeyboardToggle::Started;
}

void openKeyboardSettings() {
    // The desktops' keyboard settings, by the program that shows them.
    static const struct {
        const char* program;
        const char* argument;
    } kSettings[] = {{"gnome-control-center", "keyboard"},
                     {"systemsettings", "kcm_keyboard"},
                     {"xfce4-keyboard-settings", nullptr},
                     {"mate-keyboard-properties", nullptr}};
    for (const auto& s : kSettings) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(s.program));
        if (path.isEmpty()) continue;
        const QStringList args =
            s.argument ? QStringList{QString::fromLatin1(s.argument)} : QStringList{};
        // A program that is installed but fails to launch does not end the search; the next entry
        // is tried.
        if (QProcess::startDetached(path, args)) {
            KLOG_INFO("keyboard settings opened with {}", s.program);
            return;
        }
    }
    KLOG_INFO("no keyboard settings program found; nothing opened");
}

}  // namespace kelvra
