// A receiver floods the reverse-control port of a RemoteController injecting into a private
// 1920x1080 Xvfb: absolute moves (an 8 and a 9 record each) at a steady rate for a while. Every
// move goes to a point of its own; a watcher on its own X connection asks where the pointer is as
// fast as the server answers and, each time it finds it on a new point, takes the time from the
// sending of that move over loopback (an upper bound of its arrival) to then.
//
// Prints: moves sent, moves seen at their point, latency p50/p99/max in ms, and the main thread's
// longest stall (the largest gap between turns of a 1 ms timer on the main thread, less 1 ms,
// after the first second) and how many gaps were over 16 ms; for comparison, the longest gap of the
// same timer on the idle main thread for 3 s before the flood (what the machine's load alone does).
// Usage: bench_reverse_input [seconds, default 10] [moves per second, default 2000]
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Global/Device.h"
#include "Global/settings.h"
#include "Platform/Settings.h"
#include "RemoteControl/RemoteController.h"
#include "RemoteControl/RemoteInputEvent.h"
#include "Global/RuntimeConfig.h"
#include "support/PrivateXvfb.h"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The pixel the controller puts a fraction on (as it computes it).
int pixel(int32_t fraction, int length) {
    return std::clamp(int(float(fraction) / 11000.f * float(length)), 0, length - 1);
}

int64_t key(int x, int y) { return int64_t(x) << 32 | uint32_t(y); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 2000;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);

    test::PrivateXvfb xvfb;
    if (!xvfb.start(kWidth, kHeight, 24)) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.errorString().c_str());
        return 1;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb.display()));
    // Settings of its own, where the user has allowed reverse control (the records are dropped
    // until then).
    QTemporaryDir settingsDir;
    Settings::reopenStandard(settingsDir.path() + "/kelvra.ini");
    Settings::standard().setString(QStringLiteral("true"), defaults_key::ReverseControlAllowed);

    // The receiver's reverse-control port on loopback.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    RuntimeConfig config;
    config.cast = {0, 0, ntohs(addr.sin_port)};
    setRuntimeConfig(config);

    // The machine's own stalls: the same 1 ms timer for 3 s on an idle main thread.
    double baselineStall = 0;
    {
        QEventLoop idle;
        auto last = Clock::now();
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            baselineStall = std::max(
                baselineStall, std::chrono::duration<double, std::milli>(now - last).count() - 1.0);
            last = now;
        });
        tick.start(1);
        QTimer::singleShot(3000, &idle, &QEventLoop::quit);
        idle.exec();
    }

    std::mutex mutex;
    std::unordered_map<int64_t, Clock::time_point> sentAt;  // point -> when its move was sent
    std::vector<double> latencies;
    std::atomic<bool> done{false};
    std::atomic<long> sent{0};

    std::thread sender([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        long i = 0;
        for (auto next = start; next < end; next += period, ++i) {
            std::this_thread::sleep_until(next);
            // Points in turn over the screen, each step moving both coordinates.
            const int32_t fx = int32_t(100 + (i * 7) % 10800);
            const int32_t fy = int32_t(100 + (i * 13) % 10800);
            const QByteArray bytes =
                RemoteInputEvent{8, fx, 0, 0}.encode() + RemoteInputEvent{9, fy, 0, 0}.encode();
            {
                std::lock_guard<std::mutex> lock(mutex);
                sentAt[key(pixel(fx, kWidth), pixel(fy, kHeight))] = Clock::now();
            }
            if (::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
                break;
            ++sent;
        }
        done = true;
        ::close(fd);
    });

    std::thread watcher([&] {
        xcb_connection_t* conn = xcb_connect(xvfb.display().c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        int64_t last = -1;
        while (!done) {
            xcb_query_pointer_reply_t* r =
                xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
            const auto now = Clock::now();
            if (!r) break;
            const int64_t k = key(r->root_x, r->root_y);
            std::free(r);
            if (k == last) continue;
            last = k;
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = sentAt.find(k);
            if (it == sentAt.end()) continue;
            latencies.push_back(
                std::chrono::duration<double, std::milli>(now - it->second).count());
            sentAt.erase(it);
        }
        xcb_disconnect(conn);
    });

    // The main thread: the controller, and a 1 ms timer whose gaps show how long it was held.
    Device device;
    device.setMHostIp(QStringLiteral("127.0.0.1"));
    RemoteControllerContext context;
    context.isPaused = [] { return false; };
    auto controller = RemoteController::create(makeDevice(device), context);
    controller->startController();
    double longestStall = 0;
    int stallsOver16 = 0;
    auto lastTurn = Clock::now();
    // The first second (the X connections opened at the first records) stays out of the figure.
    const auto measureFrom = lastTurn + std::chrono::seconds(1);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double stall =
            std::chrono::duration<double, std::milli>(now - lastTurn).count() - 1.0;
        if (now > measureFrom) {
            longestStall = std::max(longestStall, stall);
            stallsOver16 += stall > 16.0;
        }
        lastTurn = now;
        if (done) app.quit();
    });
    tick.start(1);
    app.exec();
    controller->stopController();
    sender.join();
    watcher.join();
    ::close(listener);

    std::printf("reverse_input: %.0f s, %d moves/s requested (two records each)\n", seconds, rate);
    std::printf("  moves sent %ld, seen at their point %zu\n", sent.load(), latencies.size());
    std::printf("  send-to-pointer latency ms: p50 %.3f  p99 %.3f  max %.3f\n",
                percentile(latencies, 50), percentile(latencies, 99),
                latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    std::printf("  idle main thread longest stall (3 s before, the machine's own): %.2f ms\n",
                baselineStall);
    std::printf(
        "  main thread longest stall: %.2f ms (after the first second), stalls over 16 ms: %d\n",
        longestStall, stallsOver16);
    return 0;
}
