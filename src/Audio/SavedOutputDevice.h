#pragma once
// The default output saved when a cast starts, kept on disk while the cast runs.
//
// A cast makes the virtual device the default output and gives the saved output back when it
// ends. Should the application crash or be killed in between, the user's sound would stay on the
// virtual device for good; so the saved output is also written to a file for the length of the
// cast, and the next start gives it back when the file is still there.
#include <QString>

namespace kelvra {

// Where the saved output is kept: "kelvra/saved-sound-output" in the user's data folder.
QString savedOutputDeviceFilePath();

// At the start of a cast: keeps `deviceId` (the default output before the switch) on disk.
// An empty id keeps nothing. Returns false when the file cannot be written.
bool keepSavedOutputDevice(const QString& deviceId);

// At a clean end of the cast (after the saved output was given back): forgets the kept output.
void clearSavedOutputDevice();

// The output kept on disk; empty when none.
QString keptSavedOutputDevice();

// At start-up: when the last run left a kept output behind (it did not end cleanly) and the
// virtual device is still the default output, makes the kept output the default one again.
// The kept output is then forgotten, unless the sound server could not be asked or refused the
// switch (the next start tries again). Returns true when the default output was given back.
bool restoreSavedOutputDeviceAfterUncleanEnd();

}  // namespace kelvra
