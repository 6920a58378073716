#pragma once
// Sets up the virtual audio device for the user: the null sink "VoriReruv" of the sound server,
// made permanent by a module line in the user's own sound-server configuration and loaded into
// the running server at once. Nothing in the running application starts it (see README, "What the
// application does not start"); `scripts/run.sh` loads the sink for a run instead.
//
// The configuration written depends on the server:
// - PulseAudio: the line "load-module module-null-sink sink_name=VoriReruv" in
//   $XDG_CONFIG_HOME/pulse/default.pa. A new file starts by including the system's default.pa,
//   which a user file otherwise replaces; an existing file keeps everything it holds and gets the
//   line only when it has none loading the sink.
// - PipeWire (its PulseAudio service): a file of its own in
//   $XDG_CONFIG_HOME/pipewire/pipewire-pulse.conf.d/ with the same module in "pulse.cmd".
// No administrator rights are needed: everything lies in the user's own folders.
//
// Thread contract: the calls block the calling thread while they ask the sound server (each ask is
// bounded) and while they wait for the capture source (at most 3 s); use one thread at a time.
#include <QString>

#include <functional>

namespace kelvra {

class VirtualAudioInstaller {
public:
    enum class Server { PulseAudio, PipeWire };

    // `bringWindowToFront` runs when the device is already there.
    explicit VirtualAudioInstaller(std::function<void()> bringWindowToFront = {});

    // When the output "VoriReruv" exists: brings the window to the front. Else installs, and
    // installs once more when the first try fails.
    void askForInstallHalAudio();
    // Writes the configuration and loads the sink; true when both went well. False without
    // touching the server when the configuration cannot be written.
    bool installHALAudio();
    // Loads the sink into the running server (false when it refuses or does not answer), then
    // looks every 100 ms, for at most 3 s, for the capture source of "VoraVarera:0"; true once it
    // is there, and also when the time runs out.
    bool loadHalAudio();
    // The kernel-extension variant of the driver: only its check exists here. When the output is
    // there, brings the window to the front; else logs that there is nothing to install.
    void askForInstallKext();

    // Writes the configuration for `server` under `configHome` (the XDG config folder). False,
    // with the reason in `error`, when it cannot be written.
    static bool writeConfiguration(Server server, const QString& configHome, QString* error);
    // The file writeConfiguration writes for `server`.
    static QString configurationFile(Server server, const QString& configHome);

private:
    std::function<void()> bringWindowToFront_;
};

}  // namespace kelvra
