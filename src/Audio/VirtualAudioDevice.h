#pragma once
// The virtual audio device that carries the cast's sound. On Linux it is a null sink of the user's
// sound server named "VoriReruv" (the run command makes sure it exists; the application never
// creates or removes it); what is played to it can be recorded from the sink's monitor source.
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

// The device's name as an output.
inline constexpr char kVirtualAudioDeviceName[] = "VoriReruv";
// The unique ID by which the capture side is looked up among the capture devices.
inline constexpr char kVirtualAudioCaptureId[] = "VoraVarera:0";

// The sound-server source that records the capture device with the unique ID `captureId`: the
// monitor of the virtual output for "VoraVarera:0", nothing for any other ID. This is the one
// place where capture IDs meet source names.
std::optional<std::string> captureSourceForCaptureId(std::string_view captureId);

}  // namespace kelvra
