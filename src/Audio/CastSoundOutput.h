#pragma once
// Switching the system's sound output for a cast: while a cast runs, the default output is the
// virtual audio device "VoriReruv", whose capture side the sound sender records.
#include <QString>

namespace kelvra {

// At the start of a cast: reads the current default output, saves it (KelvraGlobal's default audio
// id, and on disk for as long as the cast runs, see SavedOutputDevice.h) and makes "VoriReruv" the
// default output (unchanged when there is no such output). Returns the saved id; empty when the
// default output could not be read.
QString switchSoundOutputToCast();

// True when the sound server answers and has no output "VoriReruv": a cast then carries no sound.
// False when it has one, and when no sound server answers (there is no sound to cast then).
bool castOutputMissing();

// When the cast stops, or at quit while it runs: makes `savedId` the default output again and
// forgets the output kept on disk. When the sound server could not be asked or refused while the
// saved output still exists, the kept output stays on disk for the next start to give back.
void restoreSoundOutputAfterCast(const QString& savedId);

}  // namespace kelvra
