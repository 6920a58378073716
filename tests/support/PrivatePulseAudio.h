#pragma once
// A private PulseAudio sound server for one test: two null sinks ("VoriReruv", the virtual device,
// and kOtherSink, an output to switch to and from), a native-protocol socket in a temporary
// folder, and PULSE_SERVER pointing at it for the test process while the server runs.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace kelvra::test {

class PrivatePulseAudio {
public:
    static constexpr char kOtherSink[] = "KelvraTestOther";

    PrivatePulseAudio() = default;
    ~PrivatePulseAudio();  // stops the server
    PrivatePulseAudio(const PrivatePulseAudio&) = delete;
    PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

    // True when the sound server and its tools are installed.
    static bool available();

    // What the server starts with beside its socket.
    struct Options {
        bool virtualSink = true;  // the null sink "VoriReruv"
        bool otherSink = true;    // the null sink kOtherSink
        QString includeFolder;    // a folder of start-up scripts (*.pa) it reads, as default.pa.d
    };
    // Starts the server and waits until it answers. False (with the reason) when it does not.
    bool start(QString* error = nullptr) { return start(Options{}, error); }
    bool start(const Options& options, QString* error = nullptr);
    // Stops the server and puts PULSE_SERVER back as it was.
    void stop();

    QString serverAddress() const;  // "unix:DIR/native"
    qint64 pid() const;

    // Runs pactl against this server; its trimmed standard output, or a null string when it fails.
    QString pactl(const QStringList& arguments) const;

    // Starts playing raw 44100 Hz s16le stereo PCM into `sink` (pacat); the sound plays until it is
    // over or the server stops. False when the player does not start.
    bool play(const QByteArray& pcm, const QString& sink);

    // A sine tone of `hz` on both channels, as 44100 Hz s16le stereo PCM.
    static QByteArray tone(double hz, double seconds, double amplitude = 0.5);

private:
    QProcessEnvironment toolEnvironment() const;

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> server_;
    std::vector<std::unique_ptr<QProcess>> players_;
    QByteArray oldPulseServer_;
    bool hadPulseServer_ = false;
};

}  // namespace kelvra::test
