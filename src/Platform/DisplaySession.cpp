/*
 * Derives the session kind and its display name from environment variables. The functions ending
 * in From work on their arguments alone; the other two feed them the environment, which is read
 * anew on each call.
 */
#include "Platform/DisplaySession.h"

#include <QStringList>
#include <QtGlobal>

namespace kelvra {

DisplaySessionKind displaySessionKindFrom(const QString& xdgSessionType,
                                          const QString& waylandDisplay) {
    // Either sign is enough: a named Wayland display wins even when the session type says "x11".
    if (xdgSessionType.trimmed().compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0 ||
        !waylandDisplay.isEmpty())
        return DisplaySessionKind::Wayland;
    return DisplaySessionKind::X11;
}

DisplaySessionKind displaySessionKind() {
    return displaySessionKindFrom(qEnvironmentVariable("XDG_SESSION_TYPE"),
                                  qEnvironmentVariable("WAYLAND_DISPLAY"));
}

QString displaySessionNameFrom(DisplaySessionKind kind, const QString& currentDesktop) {
    const QString base =
        kind == DisplaySessionKind::Wayland ? QStringLiteral("Wayland") : QStringLiteral("X11");
    QStringList desktops;
    for (const QString& part : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // Shown as plain text: printable, short.
        QString name = part.trimmed().left(32);
        // Filtering follows the cut to 32 characters, so a name may end up shorter, or empty and
        // then skipped.
        name.removeIf([](QChar c) { return !c.isPrint(); });
        if (!name.isEmpty() && !desktops.contains(name)) desktops.append(name);
    }
    if (desktops.isEmpty()) return base;
    // For example, "ubuntu:GNOME" under Wayland gives "Wayland (ubuntu/GNOME)".
    return QStringLiteral("%1 (%2)").arg(base, desktops.join(QLatin1Char('/')));
}

QString displaySessionName() {
    return displaySessionNameFrom(displaySessionKind(),
                                  qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
}

}  // namespace kelvra
