/*
 * Carries a signal from its handler to ordinary code through a socket pair. The handler writes one
 * byte, the notifier on the other end wakes the event loop, and the callback runs there, free to
 * do what a signal handler may not.
 */
#include "Platform/UnixSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra {

namespace {
int g_signalPipe[2] = {-1, -1};

void onSignal(int signo) {
    const char c = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);  // async-signal-safe
}
}  // namespace

void installQuitSignalHandler(std::function<void()> onQuitSignal) {
    if (g_signalPipe[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto* notifier =
        new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [onQuitSignal = std::move(onQuitSignal)] {
                         char c;
                         if (::read(g_signalPipe[0], &c, 1) == 1 && onQuitSignal) onQuitSignal();
                     });
    // The handlers go in last, when the socket pair they write to exists. SA_RESTART lets many
    // interrupted system calls resume instead of failing with EINTR.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace kelvra
