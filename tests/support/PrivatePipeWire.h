#pragma once
// A private PipeWire for one test: a message bus on a socket path (reachable from another network
// namespace too), the PipeWire daemon and WirePlumber, all in a temporary runtime folder; and
// video sources on it: GStreamer's test source (a solid colour, or any of its patterns) as a node
// of its own process.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvra::test {

class PrivatePipeWire {
public:
    PrivatePipeWire() = default;
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    // True when the daemon, WirePlumber, dbus-daemon, pw-dump and gst-launch-1.0 are installed.
    static bool available();

    // Starts the bus, the daemon and WirePlumber and waits until the daemon takes clients.
    bool start(QString* error = nullptr);
    void stop();

    QString runtimeDir() const { return dir_.path(); }
    QString busAddress() const { return busAddress_; }
    // XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS of this PipeWire, over the process's.
    QProcessEnvironment environment() const;

    // A new socket connected to the daemon, as a screen-cast portal hands one out; -1 on failure.
    int connectRemote() const;
    // A new socket connected to the PipeWire daemon listening on `socketPath`; -1 on failure.
    static int connectSocket(const QString& socketPath);

    // Starts a GStreamer test source showing `rgb` (0xRRGGBB) as BGRx pictures of `width` x
    // `height` at 20 pictures a second, as the node `name`; its node id, 0 when it does not show.
    uint32_t startSolidColour(uint32_t rgb, int width, int height, const QString& name);
    // Starts a GStreamer test source with `pattern` (videotestsrc's properties, e.g.
    // {"pattern=colors", "horizontal-speed=16"}) as BGRx pictures of `width` x `height` at `fps`
    // pictures a second, as the node `name`, which keeps serving consumers that come and go (and
    // a slow one); its node id, 0 when it does not show.
    uint32_t startTestSource(const QStringList& pattern, int width, int height, int fps,
                             const QString& name);
    // The id of the node called `name`, once it exists (0 after `timeoutMs`).
    uint32_t nodeIdByName(const QString& name, int timeoutMs = 10000) const;
    // Ends the GStreamer sources.
    void stopSources();

private:
    // `sink`: pipewiresink's mode, then what follows the node's name in its stream properties.
    uint32_t startSource(const QStringList& pattern, int width, int height, int fps,
                         const QString& name, const QStringList& sink);

    QTemporaryDir dir_;
    QString busAddress_;
    std::unique_ptr<QProcess> bus_, daemon_, sessionManager_;
    std::vector<std::unique_ptr<QProcess>> sources_;
};

}  // namespace kelvra::test
