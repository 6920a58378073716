/*
 * Lets a test drive and watch the program through an environment variable and lines on standard
 * output.
 */
#include "ShowDevicesView/DiscoveryTestHook.h"

#include <QStringList>

#include <cstdio>

namespace kelvra::testhook {

namespace {
const char* kVariable = "KELVRA_TEST_TYPE_ENTRY";
bool g_typed = false;

void writeLine(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered, so without the flush a waiting test would not see the line in
    // time.
    std::fflush(stdout);
}
}  // namespace

bool active() { return qEnvironmentVariableIsSet(kVariable); }

QString takeEntryToType() {
    if (!active() || g_typed) return QString();
    // Set before returning, so later reloads of the list type nothing.
    g_typed = true;
    return qEnvironmentVariable(kVariable);
}

void reportRows(const std::vector<DeviceInformation>& rows) {
    if (!active()) return;
    QStringList parts;
    for (const DeviceInformation& r : rows) parts << r.deviceName() + "|" + r.deviceIP();
    writeLine(QStringLiteral("kelvra-test rows ") + parts.join(QLatin1Char(';')));
}

void reportConnected(const QString& name, const QString& address) {
    if (!active()) return;
    writeLine(QStringLiteral("kelvra-test connected ") + name + "|" + address);
}

}  // namespace kelvra::testhook
