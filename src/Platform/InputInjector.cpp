/*
 * Picks the backing from the session kind and returns it even when it cannot inject: a refused
 * grant or an unreachable display only leads to a warning here, so callers must ask canInject()
 * before they rely on it.
 */
#include "Platform/InputInjector.h"

#include "Platform/DisplaySession.h"
#include "Platform/Log.h"
#include "Platform/PortalInputInjector.h"
#include "Platform/ScreenStream.h"
#include "Platform/XTestInjector.h"

namespace kelvra {

std::unique_ptr<InputInjector> openInputInjector(const std::string& display) {
    if (displaySessionKind() == DisplaySessionKind::Wayland) {
        auto portal = std::make_unique<PortalInputInjector>(ScreenStream::current());
        if (!portal->canInject())
            KLOG_WARN("reverse control: the desktop granted no remote-desktop input for the cast");
        return portal;
    }
    auto xtest = std::make_unique<XTestInjector>();
    if (!xtest->open(display))
        KLOG_WARN("reverse control: no X display to inject into; records will have no effect");
    return xtest;
}

}  // namespace kelvra
