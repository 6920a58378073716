#include "Platform/DisplaySession.h"

#include <QtGlobal>

namespace kelvra {

DisplaySessionKind displaySessionKindFrom(const QString& xdgSessionType,
                                          const QString& waylandDisplay) {
    if (xdgSessionType.trimmed().compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0 ||
        !waylandDisplay.isEmpty())
        return DisplaySessionKind::Wayland;
    return DisplaySessionKind::X11;
}

DisplaySessionKind displaySessionKind() {
    return displaySessionKindFrom(qEnvironmentVariable("XDG_SESSION_TYPE"),
                                  qEnvironmentVariable("WAYLAND_DISPLAY"));
}

}  // namespace kelvra
