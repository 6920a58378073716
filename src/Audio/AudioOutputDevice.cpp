/*
 * Works on the sound server's sinks by name: it looks them up, reads and changes the default one,
 * and sets or reads volume and mute. The lookups go through findOutput, which asks the server for
 * a new list each time, so nothing is cached here. Volume and mute calls first pass checkDevice
 * and hand its negative code straight back. A sink can still vanish between that check and the
 * request that follows, so the request's own result is turned into a code as well.
 */
#include "Audio/AudioOutputDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/Log.h"
#include "Platform/SoundServer.h"

namespace kelvra {

namespace {

// The first output whose name equals `name` byte for byte; empty when none or the server cannot
// be asked.
std::string findOutput(const char* name) {
    if (!name) return {};
    const auto names = sound::sinkNames();
    // A server that gives no list ends in the same empty string as an unknown name, so checkDevice
    // answers -2 for both.
    if (!names) return {};
    for (const std::string& candidate : *names)
        if (std::strcmp(candidate.c_str(), name) == 0) return candidate;
    return {};
}

// The checks every volume and mute call starts with: 0 when the output can be used.
int checkDevice(const char* name) {
    if (!name) return -1;
    if (!audio_device_exists(name)) return -2;
    if (get_audio_device_id_by_name(name).isEmpty()) return -3;
    return 0;
}

}  // namespace

bool audio_device_exists(const char* name) { return !findOutput(name).empty(); }

QString get_audio_device_id_by_name(const char* name) {
    const std::string id = findOutput(name);
    if (id.empty()) {
        KCONSOLE("get_audio_device_id_by_name: no audio device named {}", name ? name : "(null)");
        return {};
    }
    return QString::fromStdString(id);
}

void set_output_device_id(const QString& deviceId) {
    const std::string id = deviceId.toStdString();
    KCONSOLE("set_output_device_id-------{} , property_size = {} ", id, id.size() + 1);
    if (id.empty()) {
        KLOG_WARN("no output device to make the default one");
        return;
    }
    // Failure is only logged; a caller that must know the outcome has to read the default sink
    // back.
    if (!sound::setDefaultSink(id)) KLOG_ERROR("the default output could not be set to {}", id);
}

QString get_current_output_device_id() {
    const auto name = sound::defaultSinkName();
    if (!name) {
        KLOG_ERROR("the default output could not be read");
        return {};
    }
    KCONSOLE("current output device get property no error");
    return QString::fromStdString(*name);
}

void set_output_device_by_name(const char* name) {
    const QString id = get_audio_device_id_by_name(name);
    if (id.isEmpty()) return;
    set_output_device_id(id);
}

int set_device_volume(const char* name, float volume) {
    if (const int check = checkDevice(name)) return check;
    // NaN needs its own case because its comparisons are all false and std::clamp would let it
    // through. Otherwise 1.7 becomes 1.0 and -0.2 becomes 0.0.
    const float clamped = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    switch (sound::setSinkVolume(name, clamped)) {
    case sound::SinkQuery::Ok:
        return 0;
    case sound::SinkQuery::NoSuchSink:
        return -4;
    default:
        return -5;
    }
}

float get_device_volume(const char* name) {
    if (const int check = checkDevice(name)) return static_cast<float>(check);
    const sound::SinkVolume v = sound::sinkVolume(name);
    switch (v.status) {
    case sound::SinkQuery::Ok:
        // The clamp keeps a real volume at 0 or above, so a negative result can only be a failure
        // code.
        return std::clamp(static_cast<float>(v.volume), 0.0f, 1.0f);
    case sound::SinkQuery::NoSuchSink:
        return -4.0f;
    default:
        return -5.0f;
    }
}

int get_device_mute(const char* name) {
    if (const int check = checkDevice(name)) return check;
    const sound::SinkVolume v = sound::sinkVolume(name);
    if (v.status != sound::SinkQuery::Ok) return -4;
    return v.muted ? 1 : 0;
}

int set_device_mute(const char* name, int flag) {
    if (const int check = checkDevice(name)) return check;
    // Bits above the low byte are ignored: 0x101 mutes, while 0x100 unmutes.
    const bool mute = (flag & 0xff) != 0;
    return sound::setSinkMute(name, mute) == sound::SinkQuery::Ok ? 0 : -4;
}

}  // namespace kelvra
