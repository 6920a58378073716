/*
 * Moves the default output to the virtual device for a cast and gives the user's own output back
 * afterwards. The id returned by the switch is what the restore expects, and a copy on disk covers
 * a run that ends before restoring.
 */
#include "Audio/CastSoundOutput.h"

#include <algorithm>

#include "Audio/AudioOutputDevice.h"
#include "Audio/SavedOutputDevice.h"
#include "Audio/VirtualAudioDevice.h"
#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Platform/SoundServer.h"

namespace kelvra {

QString switchSoundOutputToCast() {
    QString saved = get_current_output_device_id();
    if (saved == QLatin1String(kVirtualAudioDeviceName)) {
        // Still on the virtual device: when the output of a cast that did not end cleanly is still
        // kept, that one is the user's, not the virtual device.
        const QString kept = keptSavedOutputDevice();
        if (!kept.isEmpty() && kept != saved) saved = kept;
    }
    KelvraGlobal::setDefaultAudioId(saved);
    // Written before the default changes, so a crash right after the switch still leaves the
    // user's output on record.
    keepSavedOutputDevice(saved);
    set_output_device_by_name(kVirtualAudioDeviceName);
    return saved;
}

bool castOutputMissing() {
    const auto names = sound::sinkNames();
    return names &&
           std::find(names->begin(), names->end(), kVirtualAudioDeviceName) == names->end();
}

void restoreSoundOutputAfterCast(const QString& savedId) {
    if (savedId.isEmpty()) {
        clearSavedOutputDevice();
        return;
    }
    set_output_device_id(savedId);
    // Setting the default returns no result, so success is judged by reading it back.
    const auto current = sound::defaultSinkName();
    if (current && *current == savedId.toStdString()) {
        clearSavedOutputDevice();
        return;
    }
    // Without an answer in `current`, a failed lookup would not prove that the output is gone, so
    // the kept file stays.
    if (current && !audio_device_exists(savedId.toUtf8().constData())) {
        KLOG_WARN("the sound output {} is gone and cannot be given back", savedId.toStdString());
        clearSavedOutputDevice();
        return;
    }
    KLOG_ERROR("the sound output {} could not be given back; the next start tries again",
               savedId.toStdString());
}

}  // namespace kelvra
