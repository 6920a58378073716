/*
 * Keeps one process-wide status, which the first getInstance() call moves from -1 to 1, logging
 * and announcing the change.
 */
#include "Permission/KRLocationServer.h"

#include <atomic>

#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"

namespace kelvra {

namespace {
std::atomic<int64_t> g_status{-1};
}  // namespace

KRLocationServer::KRLocationServer() {
    // Swaps and returns the old value in one atomic step: -1 comes back, so the change is posted.
    const int64_t old = g_status.exchange(1);
    if (old != 1) {
        KCONSOLE("Location Server Status {} -- > {}", old, 1);
        NotificationCenter::defaultCenter().postOnMain(QStringLiteral("locationAuthorizeChanged"));
    }
}

KRLocationServer* KRLocationServer::getInstance() {
    static KRLocationServer* const instance = new KRLocationServer();
    return instance;
}

int64_t KRLocationServer::getLocationServerStatus() { return g_status.load(); }

}  // namespace kelvra
