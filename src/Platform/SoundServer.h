#pragma once
// The user's sound server (PulseAudio, or PipeWire's PulseAudio service): its outputs ("sinks",
// identified by their names, which stay the same when the server reloads its modules) and the
// default output. Each call connects, does its one operation and waits for the answer for at most
// `timeoutMs`, so a dead or stalled server never hangs the caller; a server that cannot be reached
// gives the failure value of the call.
#include <optional>
#include <string>
#include <vector>

namespace kelvra::sound {

inline constexpr int kDefaultTimeoutMs = 2000;

// The names of every output, in the server's order; nothing when the server cannot be asked.
std::optional<std::vector<std::string>> sinkNames(int timeoutMs = kDefaultTimeoutMs);

// The names of every input ("sources", the outputs' monitors among them), in the server's order;
// nothing when the server cannot be asked.
std::optional<std::vector<std::string>> sourceNames(int timeoutMs = kDefaultTimeoutMs);

// The server's own name ("pulseaudio", or "PulseAudio (on PipeWire ...)"); nothing when it cannot
// be asked.
std::optional<std::string> serverName(int timeoutMs = kDefaultTimeoutMs);

// Loads a module into the running server (as "pactl load-module NAME ARGUMENTS"). False when the
// server refused or did not answer.
bool loadModule(const std::string& name, const std::string& arguments,
                int timeoutMs = kDefaultTimeoutMs);

// The name of the default output; nothing when the server cannot be asked or has no output.
std::optional<std::string> defaultSinkName(int timeoutMs = kDefaultTimeoutMs);

// Makes the named output the default one. False when the server refused or did not answer.
bool setDefaultSink(const std::string& name, int timeoutMs = kDefaultTimeoutMs);

enum class SinkQuery { Ok, NoServer, NoSuchSink, Failed };

struct SinkVolume {
    SinkQuery status = SinkQuery::NoServer;
    double volume = 0;  // loudest channel, 1.0 = the server's normal (100 %) volume; may exceed 1.0
    bool muted = false;
};

// The volume and mute state of the named output.
SinkVolume sinkVolume(const std::string& name, int timeoutMs = kDefaultTimeoutMs);

// Sets the named output's volume (1.0 = 100 %, kept at 0 or more), keeping the balance between
// its channels.
SinkQuery setSinkVolume(const std::string& name, double volume, int timeoutMs = kDefaultTimeoutMs);

// Mutes or unmutes the named output.
SinkQuery setSinkMute(const std::string& name, bool muted, int timeoutMs = kDefaultTimeoutMs);

}  // namespace kelvra::sound
