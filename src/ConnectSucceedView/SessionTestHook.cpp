/*
 * Lets a test drive the session through environment variables: timed presses and file paths go in,
 * and progress lines come out on standard output, with active() consulted on each call.
 */
#include "ConnectSucceedView/SessionTestHook.h"

#include <QObject>
#include <QTimer>

#include <cstdio>

namespace kelvra::sessionhook {

namespace {

void writeLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Standard output to a pipe is normally block-buffered, so without the flush a waiting reader
    // would see the line late.
    std::fflush(stdout);
}

}  // namespace

bool active() { return qEnvironmentVariable("KELVRA_TEST_SESSION") == QLatin1String("cast"); }

void sessionStarted(QObject* owner, std::function<void()> press,
                    std::function<void()> pressFileShare) {
    if (!active()) return;
    // The owner is the timer's context object: destroying it drops a pending press.
    QTimer::singleShot(1500, owner, std::move(press));
    if (pressFileShare && !fileToShare().isEmpty())
        QTimer::singleShot(4000, owner, std::move(pressFileShare));
}

QString fileToShare() {
    return active() ? qEnvironmentVariable("KELVRA_TEST_SHARE_FILE") : QString();
}

QString saveFolder() { return active() ? qEnvironmentVariable("KELVRA_TEST_SAVE_DIR") : QString(); }

void reportView(const char* view) {
    if (active()) writeLine(QByteArray("kelvra-test view ") + view);
}

void reportReconnecting(int64_t attempt) {
    if (active()) writeLine("kelvra-test reconnecting " + QByteArray::number(qint64(attempt)));
}

}  // namespace kelvra::sessionhook
