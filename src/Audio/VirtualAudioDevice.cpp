/*
 * Turns the capture ID "VoraVarera:0" into the source name "VoriReruv.monitor", and other IDs into
 * nothing.
 */
#include "Audio/VirtualAudioDevice.h"

namespace kelvra {

std::optional<std::string> captureSourceForCaptureId(std::string_view captureId) {
    if (captureId != kVirtualAudioCaptureId) return std::nullopt;
    return std::string(kVirtualAudioDeviceName) + ".monitor";
}

}  // namespace kelvra
