/*
 * Runs a PipeWire of its own in a temporary folder, with a private session bus and WirePlumber,
 * and feeds it test pictures from GStreamer processes. Clients find it through the environment
 * built here, which points the runtime folder and the bus address at that folder. Startup goes
 * bus, daemon, session manager, each awaited before the next; sources come after that and are
 * stopped first. A source is named by its caller and then looked up in the daemon's object dump to
 * get its node id.
 */
#include "support/PrivatePipeWire.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/TestUtil.h"

namespace kelvra::test {

namespace {

// Asks the process to end, kills it after 3 seconds, and leaves the pointer null. A null pointer
// is accepted, so stop() also works after a start that got only halfway.
void end(std::unique_ptr<QProcess>& p) {
    if (!p) return;
    p->terminate();
    if (!p->waitForFinished(3000)) {
        p->kill();
        p->waitForFinished(3000);
    }
    p.reset();
}

}  // namespace

PrivatePipeWire::~PrivatePipeWire() { stop(); }

bool PrivatePipeWire::available() {
    for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon", "pw-dump", "gst-launch-1.0"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return false;
    return true;
}

// The two PIPEWIRE variables take precedence over XDG_RUNTIME_DIR and could lead clients to the
// user's own daemon, so they are removed. The bus address is set in start(), so call this after
// it.
QProcessEnvironment PrivatePipeWire::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    env.remove("PIPEWIRE_REMOTE");
    env.remove("PIPEWIRE_RUNTIME_DIR");
    return env;
}

bool PrivatePipeWire::start(QString* error) {
    // Failures in start() go through here, so that processes already running are ended before
    // false is returned.
    auto failed = [&](const QString& why) {
        if (error) *error = why;
        stop();
        return false;
    };
    if (!dir_.isValid()) return failed("no temporary folder");
    // The XDG rules want the runtime folder to be accessible to its owner alone.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    busAddress_ = "unix:path=" + dir_.path() + "/bus";
    bus_ = std::make_unique<QProcess>();
    // Without forking, the child process is the bus itself, so end() reaches it.
    bus_->start("dbus-daemon", {"--session", "--nofork", "--address=" + busAddress_});
    // A started process may not listen yet; the socket file appearing in the folder is the sign to
    // go on. The daemon below is awaited the same way.
    if (!bus_->waitForStarted(5000) ||
        !pumpUntil([&] { return QFile::exists(dir_.path() + "/bus"); }, 10000))
        return failed("dbus-daemon did not start");

    daemon_ = std::make_unique<QProcess>();
    daemon_->setProcessEnvironment(environment());
    daemon_->setStandardOutputFile(QProcess::nullDevice());
    daemon_->setStandardErrorFile(dir_.path() + "/pipewire.log");
    daemon_->start("pipewire", {});
    if (!daemon_->waitForStarted(5000) ||
        !pumpUntil([&] { return QFile::exists(dir_.path() + "/pipewire-0"); }, 10000))
        return failed("pipewire did not start");
    sessionManager_ = std::make_unique<QProcess>();
    sessionManager_->setProcessEnvironment(environment());
    sessionManager_->setStandardOutputFile(QProcess::nullDevice());
    sessionManager_->setStandardErrorFile(QProcess::nullDevice());
    sessionManager_->start("wireplumber", {});
    if (!sessionManager_->waitForStarted(5000)) return failed("wireplumber did not start");
    // WirePlumber is up once its client shows on the daemon.
    auto sessionManagerSeen = [&] {
        QProcess dump;
        dump.setProcessEnvironment(environment());
        dump.start("pw-dump", {});
        dump.waitForFinished(5000);
        return dump.readAllStandardOutput().contains("\"wireplumber\"");
    };
    // Each try runs pw-dump afresh, as a dump shows the objects of one moment only.
    if (!pumpUntil(sessionManagerSeen, 15000)) return failed("wireplumber did not join");
    return true;
}

void PrivatePipeWire::stopSources() {
    for (auto& s : sources_) end(s);
    sources_.clear();
}

// The reverse of the start order, so that clients go before the daemon and the bus they use.
void PrivatePipeWire::stop() {
    stopSources();
    end(sessionManager_);
    end(daemon_);
    end(bus_);
}

int PrivatePipeWire::connectRemote() const { return connectSocket(dir_.path() + "/pipewire-0"); }

// Returns a connected descriptor that the caller must close, or -1. Close-on-exec keeps it out of
// child processes started later.
int PrivatePipeWire::connectSocket(const QString& socketPath) {
    const QByteArray path = socketPath.toLocal8Bit();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is left over, so the path stays terminated. On Linux it
    // has to fit in 107 bytes.
    std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The colour is written as eight hex digits with full alpha: 0x00ff00 becomes 0xff00ff00. Here the
// sink's provide mode is used, at 20 pictures a second.
uint32_t PrivatePipeWire::startSolidColour(uint32_t rgb, int width, int height,
                                           const QString& name) {
    return startSource({"pattern=solid-color",
                        QString("foreground-color=0x%1").arg(0xff000000u | rgb, 8, 16, QChar('0'))},
                       width, height, 20, name, {"mode=provide"});
}

// 48000/1024 is about 47 cycles a second, while 512 frames give about 94, which leaves room for 60
// pictures a second.
uint32_t PrivatePipeWire::startTestSource(const QStringList& pattern, int width, int height,
                                          int fps, const QString& name) {
    // In the sink's provide mode the node stops serving once a consumer has gone without saying
    // so. In its default mode the graph runs at the pace of its driver, 48000/1024 times a second
    // unless a node asks for a shorter period: 512 frames, faster than the pictures come.
    return startSource(pattern, width, height, fps, name,
                       {"mode=default", ",node.latency=512/48000"});
}

// `sink` holds the sink's mode and, optionally, more stream properties. The second item is
// appended right after the name, hence its leading comma: "cam" becomes
// "node.name=cam,node.latency=512/48000". A missing item reads as an empty string.
uint32_t PrivatePipeWire::startSource(const QStringList& pattern, int width, int height, int fps,
                                      const QString& name, const QStringList& sink) {
    auto source = std::make_unique<QProcess>();
    source->setProcessEnvironment(environment());
    source->setStandardOutputFile(QProcess::nullDevice());
    source->setStandardErrorFile(QProcess::nullDevice());
    source->start(
        "gst-launch-1.0",
        QStringList{"-q", "videotestsrc", "is-live=true"} + pattern +
            QStringList{"!",
                        QString("video/x-raw,format=BGRx,width=%1,height=%2,framerate=%3/1")
                            .arg(width)
                            .arg(height)
                            .arg(fps),
                        "!", "pipewiresink", sink.value(0),
                        QString("stream-properties=props,media.class=Video/Source,"
                                "node.name=%1%2")
                            .arg(name, sink.value(1))});
    if (!source->waitForStarted(5000)) return 0;
    // Stored before the lookup, so stopSources() also ends a source whose node never showed up.
    sources_.push_back(std::move(source));
    return nodeIdByName(name);
}

// Polls the dump until a node has this name and returns its id, or 0 on timeout; PipeWire gives id
// 0 to its core, not to a node. The first match wins, so sources running together need different
// names.
uint32_t PrivatePipeWire::nodeIdByName(const QString& name, int timeoutMs) const {
    uint32_t id = 0;
    pumpUntil(
        [&] {
            QProcess dump;
            dump.setProcessEnvironment(environment());
            dump.start("pw-dump", {});
            dump.waitForFinished(5000);
            const QJsonArray objects = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
            for (const QJsonValue& v : objects) {
                const QJsonObject o = v.toObject();
                // The dump also lists clients, ports, links and other objects, which are passed
                // over.
                if (o.value("type").toString() != "PipeWire:Interface:Node") continue;
                const QJsonObject props = o.value("info").toObject().value("props").toObject();
                if (props.value("node.name").toString() == name) {
                    id = uint32_t(o.value("id").toInt());
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return id;
}

}  // namespace kelvra::test
