/*
 * Sets up the null sink that carries the cast's sound, both for later starts of the sound server
 * and for the one running now. An install picks the configuration format from the server's
 * reported name, writes the load line to the user's configuration, then has the running server
 * load the module and polls for the sink's monitor source. The file comes first: when it cannot be
 * written, the server is not asked to load anything. The installer keeps no state between calls
 * but the window callback.
 */
#include "Audio/VirtualAudioInstaller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <chrono>

#include "Audio/AudioOutputDevice.h"
#include "Audio/VirtualAudioDevice.h"
#include "Platform/Log.h"
#include "Platform/SoundServer.h"

namespace kelvra {

namespace {

constexpr char kModule[] = "module-null-sink";
const QString kModuleArguments = QStringLiteral("sink_name=%1").arg(kVirtualAudioDeviceName);
constexpr char kSystemDefaultPa[] = "/etc/pulse/default.pa";
constexpr int kPollMs = 100;
constexpr int kWaitMs = 3000;

// A line of default.pa that already loads the sink.
bool loadsTheSink(const QString& line) {
    // Only blanks may come before the command, so a disabled line such as "#load-module ..." does
    // not match. The name must end at a blank or at the line's end, so "sink_name=VoriReruv2"
    // counts as another sink.
    static const QRegularExpression re(
        QStringLiteral("^\\s*load-module\\s+%1\\b.*\\bsink_name=%2(\\s|$)")
            .arg(QRegularExpression::escape(kModule),
                 QRegularExpression::escape(kVirtualAudioDeviceName)));
    return re.match(line).hasMatch();
}

// QSaveFile writes to a temporary file and puts it in the target's place on commit, so a failure
// before that leaves the old file whole. A short write counts as a failure, and `error` may be
// null.
bool writeAtomically(const QString& path, const QByteArray& content, QString* error) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error) *error = QStringLiteral("cannot make the folder of %1").arg(path);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.commit()) {
        if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// PipeWire's PulseAudio service reports a name that contains "PipeWire" among other words, hence
// the search for a part. A server that gives no name is taken for PulseAudio.
VirtualAudioInstaller::Server runningServer() {
    const auto name = sound::serverName();
    return name && QString::fromStdString(*name).contains(QLatin1String("PipeWire"),
                                                          Qt::CaseInsensitive)
               ? VirtualAudioInstaller::Server::PipeWire
               : VirtualAudioInstaller::Server::PulseAudio;
}

QString configHome() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

}  // namespace

VirtualAudioInstaller::VirtualAudioInstaller(std::function<void()> bringWindowToFront)
    : bringWindowToFront_(std::move(bringWindowToFront)) {}

QString VirtualAudioInstaller::configurationFile(Server server, const QString& configHome) {
    return server == Server::PipeWire
               ? configHome +
                     QStringLiteral("/pipewire/pipewire-pulse.conf.d/kelvra-virtual-audio.conf")
               : configHome + QStringLiteral("/pulse/default.pa");
}

bool VirtualAudioInstaller::writeConfiguration(Server server, const QString& configHome,
                                               QString* error) {
    const QString path = configurationFile(server, configHome);
    const QString loadLine = QStringLiteral("load-module %1 %2").arg(kModule, kModuleArguments);
    if (server == Server::PipeWire) {
        // The file holds nothing but this entry and is written anew each time, so a repeated
        // install adds no second one.
        const QString content =
            QStringLiteral(
                "# Written by Kelvra: the virtual audio device that carries a cast's sound.\n"
                "pulse.cmd = [\n"
                "    { cmd = \"load-module\" args = \"%1 %2\" flags = [ ] }\n"
                "]\n")
                .arg(kModule, kModuleArguments);
        return writeAtomically(path, content.toUtf8(), error);
    }

    QByteArray content;
    if (QFileInfo::exists(path)) {
        QFile existing(path);
        if (!existing.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read %1: %2").arg(path, existing.errorString());
            return false;
        }
        content = existing.readAll();
        // The text is decoded only for this search; the bytes read are written back unchanged. A
        // line already there ends the call as a success, so repeating an install adds no second
        // load line.
        for (const QString& line : QString::fromUtf8(content).split(QLatin1Char('\n')))
            if (loadsTheSink(line)) return true;
        // Without this newline the added comment would run on from the user's last line.
        if (!content.isEmpty() && !content.endsWith('\n')) content += '\n';
    } else if (QFileInfo::exists(QString::fromLatin1(kSystemDefaultPa))) {
        // A user file takes the place of the system's; keep everything the system loads.
        content = QByteArray(".include ") + kSystemDefaultPa + "\n";
    }
    content += "# Added by Kelvra: the virtual audio device that carries a cast's sound.\n";
    content += loadLine.toUtf8() + "\n";
    return writeAtomically(path, content, error);
}

void VirtualAudioInstaller::askForInstallHalAudio() {
    if (audio_device_exists(kVirtualAudioDeviceName)) {
        if (bringWindowToFront_) bringWindowToFront_();
        return;
    }
    if (!installHALAudio()) installHALAudio();
}

bool VirtualAudioInstaller::installHALAudio() {
    QString error;
    if (!writeConfiguration(runningServer(), configHome(), &error)) {
        KCONSOLE("the virtual audio device cannot be set up: {}", error.toStdString());
        return false;
    }
    return loadHalAudio();
}

bool VirtualAudioInstaller::loadHalAudio() {
    if (!sound::loadModule(kModule, kModuleArguments.toStdString())) return false;
    // The ID passed is the very one captureSourceForCaptureId knows, so the result holds a value
    // here.
    const std::string source = *captureSourceForCaptureId(kVirtualAudioCaptureId);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto sources = sound::sourceNames();
        // A server that gives no list is treated like one whose list lacks the source: the loop
        // waits 100 ms and asks again until the deadline.
        if (sources && std::find(sources->begin(), sources->end(), source) != sources->end())
            return true;
        QThread::msleep(kPollMs);
    }
    KLOG_INFO("virtual audio device: no capture source {} after {} ms", source, kWaitMs);
    // The module is loaded by now; returning false would make askForInstallHalAudio load it a
    // second time.
    return true;
}

void VirtualAudioInstaller::askForInstallKext() {
    if (audio_device_exists(kVirtualAudioDeviceName)) {
        if (bringWindowToFront_) bringWindowToFront_();
        return;
    }
    KLOG_INFO("virtual audio device: there is no kernel extension to install on this system");
}

}  // namespace kelvra
