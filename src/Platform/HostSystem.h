#pragma once
// Facts about this machine read from the system.
#include <QString>

namespace kelvra {

// The processor's brand text ("model name" of /proc/cpuinfo), empty when unknown.
QString processorBrandString();

// The user's preferred languages, first preferred first (for example "en-US").
QStringList preferredLanguages();

}  // namespace kelvra
