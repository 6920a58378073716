/*
 * Gives tests a way to wait while Qt events keep running, temporary surroundings that are undone
 * on destruction, and a few figures read from /proc. The two scoped classes change state of the
 * whole process or system in their constructors and put it back in their destructors, so their
 * lifetime must enclose the code that relies on them.
 */
#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <sys/mount.h>

namespace kelvra::test {

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // Asks once more after the deadline, so a condition met by the last round of events still
        // counts.
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // A short sleep keeps the loop from using a full core when no events are waiting.
        QThread::usleep(200);
    }
    return true;
}

QByteArray readFileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void pumpFor(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(200);
    }
}

namespace {
void setEnv(const char* name, const QByteArray& value) {
    // qgetenv gives a null array for a variable that was not set; such a variable is removed again
    // instead of being left behind empty.
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}
}  // namespace

ScopedHome::ScopedHome()
    : oldHome_(qgetenv("HOME")),
      oldConfig_(qgetenv("XDG_CONFIG_HOME")),
      oldData_(qgetenv("XDG_DATA_HOME")),
      oldCache_(qgetenv("XDG_CACHE_HOME")),
      oldRuntime_(qgetenv("XDG_RUNTIME_DIR")) {
    const QString p = dir_.path();
    for (const char* sub : {"config", "data", "cache", "runtime"}) QDir(p).mkpath(sub);
    // The XDG rules want the runtime folder accessible to its owner alone (0700).
    QFile::setPermissions(p + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", p.toUtf8());
    qputenv("XDG_CONFIG_HOME", (p + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (p + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (p + "/cache").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (p + "/runtime").toUtf8());
}

ScopedHome::~ScopedHome() {
    setEnv("HOME", oldHome_);
    setEnv("XDG_CONFIG_HOME", oldConfig_);
    setEnv("XDG_DATA_HOME", oldData_);
    setEnv("XDG_CACHE_HOME", oldCache_);
    setEnv("XDG_RUNTIME_DIR", oldRuntime_);
}

ScopedTmpfs::ScopedTmpfs(uint64_t bytes) {
    const QByteArray options = "size=" + QByteArray::number(qulonglong(bytes)) + ",mode=0700";
    mounted_ = dir_.isValid() && ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(),
                                         "tmpfs", 0, options.constData()) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
    // A lazy unmount succeeds even with files still open, and it runs before dir_ removes the
    // folder.
    if (mounted_) ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
}

long peakRssKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    // A line such as "VmHWM:   12345 kB" loses its six-character label and the padding, then its
    // first word gives 12345.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

QByteArray loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly)) return "?";
    return f.readAll().split(' ').mid(0, 3).join(' ');
}

}  // namespace kelvra::test
