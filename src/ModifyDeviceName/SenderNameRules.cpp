/*
 * Holds the stateless text rules and login-name lookup behind the name dialog.
 */
#include "ModifyDeviceName/SenderNameRules.h"

#include <pwd.h>
#include <unistd.h>

namespace kelvra::sender_name {

QString cutToMaximum(const QString& text) {
    if (text.size() <= kMaximumLength) return text;
    int length = kMaximumLength;
    // Twelve letters and an emoji make 14 units; index 12 is a high surrogate, so 12 remain.
    if (text.at(length - 1).isHighSurrogate()) --length;
    return text.left(length);
}

QString nameToSave(const QString& text) { return text.trimmed(); }

QString loginName() {
    // The password database comes first; USER serves only when it yields no name.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

}  // namespace kelvra::sender_name
