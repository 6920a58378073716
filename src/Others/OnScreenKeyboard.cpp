/*
 * Runs an external on-screen keyboard as a child process and opens the desktop's keyboard
 * settings. A single pointer remembers the process started here, and toggling depends on that
 * process alone, not on keyboards started elsewhere. Starting, failing and ending are followed
 * through QProcess signals, so the event loop must be running for them to be handled.
 */
#include "Others/OnScreenKeyboard.h"

#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include "Platform/Log.h"

namespace kelvra {

namespace {

// Becomes null when the QProcess is deleted. After the program ends by itself the object remains,
// which is why the process state is tested too.
QPointer<QProcess> gKeyboard;       // the keyboard started here, while it runs
constexpr int kStopGraceMs = 2000;  // asked to end, then killed

}  // namespace

QString onScreenKeyboardProgram() {
    for (const char* name : {"onboard", "florence"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty()) return path;
    }
    return QString();
}

bool onScreenKeyboardRunning() { return gKeyboard && gKeyboard->state() != QProcess::NotRunning; }

void stopOnScreenKeyboard() {
    if (!gKeyboard) return;
    QProcess* p = gKeyboard;
    // Forgotten at once, so the next toggle can start a new keyboard while this one is still
    // ending.
    gKeyboard = nullptr;
    // Never waited for here: the main thread carries the cast's heartbeat and sound.
    p->disconnect();
    // A process that has already ended sends no further finished signal, so it is deleted here.
    if (p->state() == QProcess::NotRunning) {
        p->deleteLater();
        return;
    }
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    // The process is the timer's context: if it ends and is deleted within the grace time, the
    // kill never runs.
    QTimer::singleShot(kStopGraceMs, p, [p] { p->kill(); });
    p->terminate();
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
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QProcess::nullDevice());
    // Started without waiting: a keyboard that cannot start is reported when the system says so.
    QObject::connect(p, &QProcess::started, p, [program] {
        KLOG_INFO("on-screen keyboard {} started", program.toStdString());
    });
    QObject::connect(p, &QProcess::errorOccurred, p, [p, program](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        KLOG_INFO("on-screen keyboard {} did not start: {}", program.toStdString(),
                  p->errorString().toStdString());
        if (gKeyboard == p) gKeyboard = nullptr;
        p->deleteLater();
    });
    // Stored before start(), so that the error handler can clear it however early a failure
    // arrives. Started is returned even if the start then fails.
    gKeyboard = p;
    p->start();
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
        // A program that is found but cannot be launched does not end the search; the next one is
        // tried.
        if (QProcess::startDetached(path, args)) {
            KLOG_INFO("keyboard settings opened with {}", s.program);
            return;
        }
    }
    KLOG_INFO("no keyboard settings program found; nothing opened");
}

}  // namespace kelvra
