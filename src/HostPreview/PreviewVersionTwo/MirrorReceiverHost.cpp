/*
 * Owns the airtune context and connects its C callbacks to this object. start() makes the context
 * through create() and sets a one-time port check, which may call restart() to replace it. The
 * library gets `this` as its callback context, and frames and exits travel from there to whichever
 * sink is set at that moment.
 */
#include "HostPreview/PreviewVersionTwo/MirrorReceiverHost.h"

#include <QFile>
#include <QTimer>

#include <unistd.h>

#include "Global/KelvraGlobal.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/airtune.h"
#include "Platform/Log.h"
#include "Platform/PortUse.h"
#include "Platform/Settings.h"

namespace kelvra {

namespace {
// Whether the receiver made last had a key: -1 none made yet, 0 without, 1 with.
std::atomic<int> g_lastMadeWithKey{-1};
}  // namespace

MirrorReceiverHost::MirrorReceiverHost(Ports ports)
    : ports_(ports), timerOwner_(std::make_unique<QObject>()) {}

// The context holds `this` for its callbacks, so it is stopped and destroyed before the members
// go.
MirrorReceiverHost::~MirrorReceiverHost() {
    if (!context_) return;
    airtune_stop(context_);
    airtune_destroy(context_);
}

std::string MirrorReceiverHost::privateKeyPem(const QString& settingValue, QString* why) {
    const QString value = settingValue.trimmed();
    if (value.isEmpty()) {
        if (why) *why = QStringLiteral("the setting %1 is empty").arg(kPrivateKeySetting);
        return {};
    }
    // Tested before the value is tried as a path, so key text never reaches QFile.
    if (value.contains(QLatin1String("-----BEGIN"))) return value.toStdString();
    QFile file(value);
    if (!file.open(QIODevice::ReadOnly)) {
        if (why)
            *why =
                QStringLiteral("the key file %1 cannot be read: %2").arg(value, file.errorString());
        return {};
    }
    // The cap keeps a setting that names some huge file from loading all of it; a PEM marker must
    // appear within these 64 KiB.
    const QByteArray text = file.read(64 * 1024);
    if (!text.contains("-----BEGIN")) {
        if (why) *why = QStringLiteral("the key file %1 holds no PEM block").arg(value);
        return {};
    }
    return text.toStdString();
}

bool MirrorReceiverHost::keyMissing() {
    const int made = g_lastMadeWithKey.load();
    // Once a receiver was made, its own state decides, even if the setting has changed since.
    if (made >= 0) return made == 0;
    return privateKeyPem(Settings::standard().stringForKey(QLatin1String(kPrivateKeySetting)))
        .empty();
}

bool MirrorReceiverHost::peerAllowed(const char* ipaddr) {
    if (!ipaddr || !*ipaddr) return false;
    // Looked up on each call, so a newly chosen device counts from the next connection on. The
    // addresses are compared as text.
    const DeviceRef chosen = KelvraGlobal::getChoseDevice();
    return chosen && !chosen->mHostIp().isEmpty() && chosen->mHostIp() == QLatin1String(ipaddr);
}

void MirrorReceiverHost::frameCallback(const uint8_t* payload, int32_t length, int kind,
                                       void* context, const char* ipaddr) {
    auto* self = static_cast<MirrorReceiverHost*>(context);
    // Loaded once, so the null test and the call see the same sink even if setSink runs in
    // between.
    if (Sink* sink = self->sink_.load()) sink->mirrorFrame(payload, length, kind, ipaddr);
}

void MirrorReceiverHost::exitCallback(const char* ipaddr, void* context) {
    KLOG_INFO("mirror exit from {}", ipaddr ? ipaddr : "");
    auto* self = static_cast<MirrorReceiverHost*>(context);
    if (!self) return;
    if (Sink* sink = self->sink_.load()) sink->mirrorExit(ipaddr);
}

int MirrorReceiverHost::acceptCallback(const char* ipaddr, void*) {
    const bool allowed = peerAllowed(ipaddr);
    if (!allowed) KLOG_WARN("mirror receiver: refused a connection from {}", ipaddr ? ipaddr : "");
    return allowed ? 1 : 0;
}

// Overwrites context_, so an existing context must be torn down first, as restart() does. The key
// setting is read anew each time.
void MirrorReceiverHost::create() {
    QString why;
    const std::string pem =
        privateKeyPem(Settings::standard().stringForKey(QLatin1String(kPrivateKeySetting)), &why);
    if (pem.empty()) KLOG_WARN("mirror receiver without a private key: {}", why.toStdString());
    g_lastMadeWithKey.store(pem.empty() ? 0 : 1);
    AirtuneConfig config;
    // Borrows from `pem`, which has to stay alive across the airtune_init call.
    config.pem_key = pem.empty() ? nullptr : pem.c_str();
    config.accept_check = acceptCallback;
    config.rtsp_port = ports_.rtsp;
    config.stream_port = ports_.stream;
    context_ = airtune_init(this, frameCallback, exitCallback, &config);
}

void MirrorReceiverHost::start() {
    create();
    airtune_start(context_);
    checked_ = false;
    restarts_ = 0;
    // timerOwner_ is the timer's context object: destroying the host cancels the check, so the
    // lambda cannot run on a dead `this`.
    QTimer::singleShot(1000, timerOwner_.get(), [this] { checkPorts(); });
}

void MirrorReceiverHost::checkPorts() {
    // restart() neither clears this flag nor sets another timer, so a port that stays closed
    // cannot cause a restart loop.
    if (checked_) return;
    checked_ = true;
    const pid_t pid = getpid();
    KLOG_INFO("current pid = {}", pid);
    bool restart_needed = false;
    // Only an unused port asks for a restart. One held by another process is just logged, and two
    // unused ports still give a single restart.
    for (uint16_t port : {ports_.stream, ports_.rtsp}) {
        const TcpPortUse use = tcpPortUse(port);
        if (!use.used) {
            KLOG_INFO("{} not listen", port);
            restart_needed = true;
        } else if (use.byThisProcess) {
            KLOG_INFO("{} is current process listened", port);
        } else {
            KLOG_INFO("{} isn't current process listened", port);
        }
    }
    if (restart_needed) {
        restarts_++;
        restart();
    }
}

void MirrorReceiverHost::restart() {
    KLOG_INFO("mirror receiver: restart");
    if (context_) {
        airtune_stop(context_);
        airtune_destroy(context_);
        context_ = nullptr;
    }
    create();
    airtune_start(context_);
}

}  // namespace kelvra
