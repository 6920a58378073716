/*
 * Runs a throwaway pulseaudio process whose socket, home and runtime folder lie in one temporary
 * folder, and points the test process at it through PULSE_SERVER. start() lays out the folders,
 * chooses the modules, launches the server and polls it with pactl until it replies; only then
 * does it change PULSE_SERVER. pactl() and play() launch their tools under the same
 * toolEnvironment() as the server, so they reach this server rather than the user's. stop() ends
 * the players before the server, and the destructor calls it too.
 */
#include "support/PrivatePulseAudio.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <signal.h>

#include <cmath>

namespace kelvra::test {

namespace {
// Limits the wait for a first answer, apart from the 5 s allowed for launching. It is checked only
// after a failed pactl call, which may itself take 5 s, so the wait can run over.
constexpr int kStartTimeoutMs = 15000;
}

PrivatePulseAudio::~PrivatePulseAudio() { stop(); }

bool PrivatePulseAudio::available() {
    return !QStandardPaths::findExecutable("pulseaudio").isEmpty() &&
           !QStandardPaths::findExecutable("pactl").isEmpty() &&
           !QStandardPaths::findExecutable("pacat").isEmpty();
}

// Must name the same path as the socket= argument that start() gives to
// module-native-protocol-unix, or no client finds the server.
QString PrivatePulseAudio::serverAddress() const {
    return QStringLiteral("unix:") + dir_.filePath("native");
}

// 0 before start() and after stop(), when there is no process object.
qint64 PrivatePulseAudio::pid() const { return server_ ? server_->processId() : 0; }

QProcessEnvironment PrivatePulseAudio::toolEnvironment() const {
    // The server and its tools keep their state (cookie, runtime files) in the temporary folder,
    // never in the user's own, and find no session bus or display to talk to.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir_.filePath("home"));
    env.insert("XDG_CONFIG_HOME", dir_.filePath("home/.config"));
    env.insert("XDG_STATE_HOME", dir_.filePath("home/.local/state"));
    env.insert("XDG_RUNTIME_DIR", dir_.filePath("runtime"));
    // Set here explicitly because start() already needs pactl() while the test process's own
    // PULSE_SERVER is still unchanged.
    env.insert("PULSE_SERVER", serverAddress());
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    return env;
}

bool PrivatePulseAudio::start(const Options& options, QString* error) {
    // The reason is built by the caller before stop() runs, so it can still quote server_'s error
    // text or the log.
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        stop();
        return false;
    };
    if (!dir_.isValid()) return fail("no temporary folder");
    if (!available()) return fail("pulseaudio, pactl or pacat is not installed");
    QDir(dir_.path()).mkpath("home/.config");
    QDir(dir_.path()).mkpath("runtime");
    // Mode 0700, as the XDG rules ask of a runtime folder; mkpath() alone leaves the mode to the
    // umask.
    QFile::setPermissions(dir_.filePath("runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    server_ = std::make_unique<QProcess>();
    server_->setProcessEnvironment(toolEnvironment());
    server_->setWorkingDirectory(dir_.path());
    server_->setStandardOutputFile(dir_.filePath("pulseaudio.log"));
    // Append keeps this stream from truncating the file it shares with standard output. The wait
    // loop below quotes that file when the server does not answer.
    server_->setStandardErrorFile(dir_.filePath("pulseaudio.log"), QIODevice::Append);
    // --system=no keeps a server started by root a per-user one; no real-time scheduling, no exit
    // when idle, no start-up script: only the modules named here (and the scripts of the folder
    // it is given).
    QStringList arguments = {"-n",
                             "--daemonize=no",
                             "--system=no",
                             "--exit-idle-time=-1",
                             "--use-pid-file=no",
                             "--realtime=no",
                             "--high-priority=no",
                             "--log-target=stderr"};
    if (options.virtualSink)
        arguments << "-L"
                  << "module-null-sink sink_name=VoriReruv rate=44100 channels=2";
    if (options.otherSink)
        arguments << "-L"
                  << QStringLiteral("module-null-sink sink_name=%1 rate=44100 channels=2")
                         .arg(kOtherSink);
    // auth-anonymous lets clients in without the cookie, so the test process can connect although
    // its HOME differs from the server's.
    arguments << "-L"
              << "module-native-protocol-unix socket=" + dir_.filePath("native") +
                     " auth-anonymous=1";
    // -n drops the default script, so the folder is read through a one-line script of our own,
    // passed with -F.
    if (!options.includeFolder.isEmpty()) {
        QFile script(dir_.filePath("start.pa"));
        if (!script.open(QIODevice::WriteOnly) ||
            script.write(".include " + QFile::encodeName(options.includeFolder) + "\n") < 0)
            return fail("the start-up script cannot be written");
        script.close();
        arguments << "-F" << script.fileName();
    }
    server_->start("pulseaudio", arguments);
    if (!server_->waitForStarted(5000))
        return fail("pulseaudio did not start: " + server_->errorString());

    QDeadlineTimer deadline(kStartTimeoutMs);
    // Tests for null, not for empty: pactl() returns null only on failure, so even an empty reply
    // counts as an answer.
    while (pactl({"info"}).isNull()) {
        // A server that exits early ends the wait at once instead of using up the whole limit.
        if (server_->state() != QProcess::Running || deadline.hasExpired()) {
            QFile log(dir_.filePath("pulseaudio.log"));
            log.open(QIODevice::ReadOnly);
            return fail("pulseaudio does not answer: " + QString::fromUtf8(log.readAll()));
        }
        QThread::msleep(50);
    }
    // Saved before being overwritten. The flag tells an unset variable from one set to an empty
    // value, which the bytes alone would not.
    hadPulseServer_ = qEnvironmentVariableIsSet("PULSE_SERVER");
    oldPulseServer_ = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", serverAddress().toUtf8());
    return true;
}

void PrivatePulseAudio::stop() {
    // Runs even without a server. Waiting after kill() reaps each player before its QProcess is
    // destroyed.
    for (auto& player : players_) {
        player->kill();
        player->waitForFinished(5000);
    }
    players_.clear();
    // Makes a repeated stop() harmless: without a server the environment is left alone.
    if (!server_) return;
    if (hadPulseServer_)
        qputenv("PULSE_SERVER", oldPulseServer_);
    else
        qunsetenv("PULSE_SERVER");
    hadPulseServer_ = false;
    if (server_->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(server_->processId()), SIGCONT);  // in case a test stopped it
        // A process halted by SIGSTOP would keep SIGTERM pending, hence the SIGCONT first. If it
        // has not exited after 5 s, SIGKILL follows.
        server_->terminate();
        if (!server_->waitForFinished(5000)) {
            server_->kill();
            server_->waitForFinished(5000);
        }
    }
    server_.reset();
}

QString PrivatePulseAudio::pactl(const QStringList& arguments) const {
    QProcess p;
    p.setProcessEnvironment(toolEnvironment());
    p.start("pactl", arguments);
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    // A crash and a non-zero exit code both give null, so callers cannot tell them from a timeout.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    const QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return out.isNull() ? QString("") : out;  // success is never null
}

bool PrivatePulseAudio::play(const QByteArray& pcm, const QString& sink) {
    // Numbered by the players so far, play-0.raw then play-1.raw, so a new sound does not
    // overwrite a file another pacat is still reading. A failed start adds no player, and its name
    // is used again.
    const QString file = dir_.filePath(QStringLiteral("play-%1.raw").arg(players_.size()));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(pcm) != pcm.size()) return false;
    // Flushes the samples to disk before pacat opens the file as its standard input.
    out.close();
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(toolEnvironment());
    p->setStandardInputFile(file);
    p->start("pacat", {"--playback", "--raw", "--device=" + sink, "--format=s16le", "--rate=44100",
                       "--channels=2", "--latency-msec=20"});
    if (!p->waitForStarted(5000)) return false;
    players_.push_back(std::move(p));
    return true;
}

QByteArray PrivatePulseAudio::tone(double hz, double seconds, double amplitude) {
    const int frames = static_cast<int>(seconds * 44100);
    // A frame is two channels of two bytes: 0.5 s gives 22050 frames and 88200 bytes.
    QByteArray pcm(frames * 4, Qt::Uninitialized);
    auto* s = reinterpret_cast<int16_t*>(pcm.data());
    for (int i = 0; i < frames; ++i) {
        // The amplitude is a share of full scale and must not exceed 1, or the value leaves
        // int16_t's range; 0.5 peaks near 16384.
        const auto v = static_cast<int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * i / 44100.0)));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return pcm;
}

}  // namespace kelvra::test
