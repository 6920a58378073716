#pragma once
// The system's default sound output, and the outputs it can be switched between.
//
// The outputs are the sinks of the user's sound server and the default output is its default
// sink. A device id is a sink's name: sink numbers change when the server reloads its modules, so
// an id that is saved and restored later must be the name. The empty id stands for "no device".
// A device's name is also its sink name (the virtual device is the sink "VoriReruv"), so a name
// found among the outputs is its own id. Names are compared byte for byte (UTF-8).
//
// Every call asks the sound server and waits a bounded time for the answer; when no server
// answers, the call gives its failure value.
#include <QString>

namespace kelvra {

// True when an output has this name.
bool audio_device_exists(const char* name);

// The id of the first output with this name; empty (with a console message) when there is none.
QString get_audio_device_id_by_name(const char* name);

// Makes the output with this id the default output. An empty id changes nothing.
void set_output_device_id(const QString& deviceId);

// The id of the default output; empty when it cannot be read.
QString get_current_output_device_id();

// Makes the output with this name the default output; when no output has the name, the default
// output stays unchanged.
void set_output_device_by_name(const char* name);

// Sets the named output's volume, clamped to 0..1 (1 = the server's 100 %). Returns 0, or -1 when
// no name is given, -2 when no output has the name, -3 when it has no id, -4 when its volume
// cannot be read, -5 when setting fails.
int set_device_volume(const char* name, float volume);

// The named output's volume, clamped to 0..1; -1.0, -2.0, -3.0, -4.0 as for set_device_volume,
// -5.0 when reading fails.
float get_device_volume(const char* name);

// The named output's mute state (1 muted, 0 not); -1 to -4 as for set_device_volume (-4 also when
// it cannot be read).
int get_device_mute(const char* name);

// Mutes the named output when the low byte of `flag` is not zero, else unmutes it. Returns 0, or
// -1 to -4 as for set_device_volume (-4 also when it cannot be set).
int set_device_mute(const char* name, int flag);

}  // namespace kelvra
