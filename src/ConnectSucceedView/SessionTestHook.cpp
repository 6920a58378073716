#include "ConnectSucceedView/SessionTestHook.h"

#include <QObject>
#include <QTimer>

#include <cstdio>

namespace kelvra::sessionhook {

namespace {

void writeLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

bool active() { return previewActive() || qEnvironmentVariable("KELVRA_TEST_SESSION") == "cast"; }

bool previewActive() { return qEnvironmentVariable("KELVRA_TEST_SESSION") == "preview"; }

void sessionStarted(QObject* owner, std::function<void()> pressCast,
                    std::function<void()> pressFileShare, std::function<void()> pressPreview) {
    if (!active()) return;
    QTimer::singleShot(1500, owner,
                       previewActive() ? std::move(pressPreview) : std::move(pressCast));
    if (pressFileShare && !fileToShare().isEmpty())
        QTimer::singleShot(4000, owner, std::move(pressFileShare));
}

void previewPainted(QObject* owner, const QRect& area, std::function<void()> close) {
    if (!previewActive()) return;
    writeLine(QStringLiteral("kelvra-test preview painted %1 %2 %3 %4")
                  .arg(area.x())
                  .arg(area.y())
                  .arg(area.width())
                  .arg(area.height())
                  .toUtf8());
    QTimer::singleShot(1000, owner, [close = std::move(close)] {
        close();
        writeLine("kelvra-test preview closed");
    });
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
