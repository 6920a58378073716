/*
 * Keeps the keep-aspect number under one key of the standard settings; a 0 written by
 * setKeepAspectValue() lasts only until the next initKeepAspectValue(), which turns it into 1.
 */
#include "Global/settings.h"

#include "Platform/Settings.h"

namespace kelvra {

void settings::initKeepAspectValue() {
    if (Settings::standard().integerForKey(defaults_key::kKeepScreenRatioKey) == 0)
        Settings::standard().setInteger(1, defaults_key::kKeepScreenRatioKey);
}

int64_t settings::getKeepAspectValue() {
    return Settings::standard().integerForKey(defaults_key::kKeepScreenRatioKey);
}

void settings::setKeepAspectValue(int64_t value) {
    Settings::standard().setInteger(value, defaults_key::kKeepScreenRatioKey);
}

}  // namespace kelvra
