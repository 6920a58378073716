/*
 * Runs the process side of the end-to-end tests: matching a child's output while it runs, building
 * its environment and ending it. The waits block on the process itself, so no event loop is
 * needed.
 */
#include "AppProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

namespace kelvra::test {

bool LineReader::waitFor(const std::function<bool(const QByteArray&)>& match, int ms) {
    QDeadlineTimer deadline(ms);
    for (;;) {
        // Lines that don't match are passed over for good, so successive waits must follow the
        // order of the output.
        for (; seen_ < lines_.size(); ++seen_)
            if (match(lines_[seen_])) {
                ++seen_;
                return true;
            }
        // Checked only after the scan, so lines already read can still match when ms is 0.
        if (deadline.hasExpired()) return false;
        p_.waitForReadyRead(50);
        while (p_.canReadLine()) lines_.push_back(p_.readLine().trimmed());
    }
}

std::string joinedLines(const std::vector<QByteArray>& lines) {
    std::string all;
    for (const QByteArray& l : lines) all += l.toStdString() + "\n";
    return all;
}

QProcessEnvironment appEnvironment(const QString& home, const std::string& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_RUNTIME_DIR", home + "/runtime");
    QDir(home).mkpath("runtime");
    // Owner-only access is what the XDG rules demand of a runtime folder.
    QFile::setPermissions(home + "/runtime",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // no screen saver to ask, no desktop services
    return env;
}

void stopProcess(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.closeWriteChannel();
    p.terminate();
    // Blocks for up to 7 s in all: 5 after terminate, 2 after kill.
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(2000);
    }
}

}  // namespace kelvra::test
