/*
 * Builds the common base of the updater's requests, strict TLS with the CA file named in the
 * settings, and handlers that log the network stack's remarks.
 */
#include "UpdateMain/UpdateNetwork.h"

#include "Platform/Log.h"
#include "Platform/Settings.h"
#include "UpdateMain/UpdateSettings.h"

namespace kelvra::update {

HttpRequest makeRequest(const QUrl& url, int idleTimeoutMs) {
    HttpRequest request;
    request.url = url;
    request.strictTls = true;
    // Read again for each request rather than kept.
    request.caFile = Settings::standard().stringForKey(kCaFileKey);
    request.transferTimeoutMs = idleTimeoutMs;
    return request;
}

HttpHandlers loggedHandlers() {
    HttpHandlers handlers;
    handlers.remark = [](const QString& remark) { KLOG_ERROR("update: {}", remark.toStdString()); };
    return handlers;
}

}  // namespace kelvra::update
