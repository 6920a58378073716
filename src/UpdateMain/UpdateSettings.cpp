/*
 * Registers the fallback values of the update check's two identification settings; the server and
 * key settings get none here.
 */
#include "UpdateMain/UpdateSettings.h"

#include "Platform/Settings.h"

namespace kelvra::update {

void registerUpdateDefaults() {
    Settings::standard().registerDefaults({
        {kSerialKey, QStringLiteral("105114981119997115116")},
        {kSignatureKey, QStringLiteral("oknlzgizycnneyowilpas")},
    });
}

}  // namespace kelvra::update
