/*
 * Keeps the id of the user's sound output in a small file while a cast has replaced it, and gives
 * that output back at a later start if the file is still there. The file's presence is the only
 * sign of an unfinished restore, so it is removed once the matter is settled and left in place
 * when a retry could still help.
 */
#include "Audio/SavedOutputDevice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "Audio/AudioOutputDevice.h"
#include "Audio/VirtualAudioDevice.h"
#include "Platform/Log.h"
#include "Platform/SoundServer.h"

namespace kelvra {

QString savedOutputDeviceFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/kelvra/saved-sound-output");
}

bool keepSavedOutputDevice(const QString& deviceId) {
    // Nothing to keep also means removing an older file, so a later start cannot restore an
    // outdated id.
    if (deviceId.isEmpty()) {
        clearSavedOutputDevice();
        return true;
    }
    const QString path = savedOutputDeviceFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile replaces the target only on commit, so a failed write leaves the earlier content
    // whole instead of a cut-off name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(deviceId.toUtf8() + '\n') < 0 ||
        !file.commit()) {
        KLOG_ERROR("the saved sound output could not be kept in {}: {}", path.toStdString(),
                   file.errorString().toStdString());
        return false;
    }
    return true;
}

void clearSavedOutputDevice() {
    const QString path = savedOutputDeviceFilePath();
    if (QFile::exists(path) && !QFile::remove(path))
        KLOG_ERROR("the saved sound output in {} could not be removed", path.toStdString());
}

QString keptSavedOutputDevice() {
    QFile file(savedOutputDeviceFilePath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Trimming takes off the line break added when the id was written, so the result can match a
    // sink name exactly.
    return QString::fromUtf8(file.readAll()).trimmed();
}

bool restoreSavedOutputDeviceAfterUncleanEnd() {
    const QString kept = keptSavedOutputDevice();
    if (kept.isEmpty()) {
        // An empty or unreadable file holds nothing to give back, and is never taken as a name.
        if (QFileInfo::exists(savedOutputDeviceFilePath())) {
            KLOG_WARN("the kept sound output in {} is empty or unreadable and is removed",
                      savedOutputDeviceFilePath().toStdString());
            clearSavedOutputDevice();
        }
        return false;
    }
    const auto current = sound::defaultSinkName();
    // The file stays here, since without the server's answer it is unknown whether the output
    // still needs giving back.
    if (!current) {
        KLOG_WARN(
            "the last run left the sound output {} to give back, but the sound server cannot be "
            "asked",
            kept.toStdString());
        return false;
    }
    if (*current != kVirtualAudioDeviceName) {
        // The user (or the sound server) has chosen another output since: leave it.
        KLOG_INFO(
            "the last run left the sound output {} to give back; the default output is already {}",
            kept.toStdString(), *current);
    } else if (!audio_device_exists(kept.toUtf8().constData())) {
        KLOG_WARN("the last run left the sound output {} to give back, but it no longer exists",
                  kept.toStdString());
    } else {
        set_output_device_id(kept);
        // An unanswered read compares unequal too, so the file is dropped only after the server
        // confirms the change.
        if (sound::defaultSinkName() != kept.toStdString()) {
            KLOG_ERROR("the sound output {} could not be given back; the next start tries again",
                       kept.toStdString());
            return false;
        }
        KLOG_INFO("the sound output {} was given back after an unclean end", kept.toStdString());
        clearSavedOutputDevice();
        return true;
    }
    // Reached when another output is already the default or the kept one is gone; neither calls
    // for a retry, so the file goes and the result is false.
    clearSavedOutputDevice();
    return false;
}

}  // namespace kelvra
