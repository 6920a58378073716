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

bool active() { return qEnvironmentVariable("KELVRA_TEST_SESSION") == QLatin1String("cast"); }

void sessionStarted(QObject* owner, std::function<void()> press) {
    if (!active()) return;
    QTimer::singleShot(1500, owner, std::move(press));
}

void reportView(const char* view) {
    if (active()) writeLine(QByteArray("kelvra-test view ") + view);
}

void reportReconnecting(int64_t attempt) {
    if (active()) writeLine("kelvra-test reconnecting " + QByteArray::number(qint64(attempt)));
}

}  // namespace kelvra::sessionhook
