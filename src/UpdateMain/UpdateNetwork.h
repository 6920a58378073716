#pragma once
// Requests of the updater: HTTPS with the peer's certificate and host name always checked against
// the system's authorities plus those of the "UpdateCaFile" setting. Main thread.
#include <QUrl>

#include "Platform/HttpClient.h"

namespace kelvra::update {

// A request for `url` with the updater's TLS configuration and an inactivity limit of
// `idleTimeoutMs`. Redirects are left to the caller's policy.
HttpRequest makeRequest(const QUrl& url, int idleTimeoutMs);

// Handlers whose remarks of the network stack go to the log as the updater's.
HttpHandlers loggedHandlers();

}  // namespace kelvra::update
