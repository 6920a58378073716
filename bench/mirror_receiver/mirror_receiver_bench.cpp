// bench_mirror_receiver [seconds] [mbit]: a peer process streams 30 frames a second behind the
// 128-byte header to the library's stream server on loopback, sized like a 1080p H.264 stream at
// the given bit rate (default 40 Mbit/s, a key frame four times the average every 60 frames). The
// frame callback only counts and takes the time.
//
// Prints: the machine's load before and after, frames delivered, the rate received, the CPU time of
// this process (the library's two server threads; the main thread sleeps) per second of stream as
// a percentage of one core, and the time from the last byte of each packet (sent alone after the
// rest) to its callback: p50, p99 beside the 1 ms it may take, and the maximum. The machine's share
// in that time is shown by the receiving thread's run-queue wait (the time it was ready but had no
// processor, from /proc/thread-self/schedstat, read in the callback): its total, the frames whose
// intake it delayed by more than 100 us, and the p99 of the other frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/airtune.h"
#include "support/TestRsaKey.h"

namespace {

constexpr int kFps = 30;
constexpr int kMaxFrames = 30 * 600;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Shared between the peer process and the receiving one.
struct Shared {
    int64_t lastByteNs[kMaxFrames];  // written by the peer just before the last byte goes out
    int64_t sentNs[kMaxFrames];      // written by the peer when that send has returned
    int64_t callbackNs[kMaxFrames];  // written by the frame callback
    int64_t runDelayNs[kMaxFrames];  // the receiving thread's run-queue wait, at its callback
};

Shared* g_shared = nullptr;
int g_schedstat = -1;  // the receiving thread's schedstat, opened by its first callback

// The run-queue wait of the calling thread so far (the second field of its schedstat), or -1.
int64_t runDelayNs() {
    if (g_schedstat < 0) g_schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    char text[128];
    const ssize_t n = g_schedstat < 0 ? -1 : pread(g_schedstat, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    long long onCpu = 0, waited = 0;
    return sscanf(text, "%lld %lld", &onCpu, &waited) == 2 ? waited : -1;
}

std::string loadAverage() {
    char text[128] = {};
    FILE* f = fopen("/proc/loadavg", "r");
    if (f) {
        if (!fgets(text, sizeof text, f)) text[0] = '\0';
        fclose(f);
    }
    std::string load(text);
    while (!load.empty() && load.back() == '\n') load.pop_back();
    return load;
}
std::atomic<int> g_frames{0};
std::atomic<int64_t> g_bytes{0};

void onFrame(const uint8_t* payload, int32_t length, int kind, void*, const char*) {
    const int64_t t = nowNs();
    if (kind != 1 || length < 9) return;
    uint32_t index = 0;
    memcpy(&index, payload + 5, 4);
    if (index < uint32_t(kMaxFrames)) {
        g_shared->callbackNs[index] = t;
        g_shared->runDelayNs[index] = runDelayNs();
    }
    g_frames.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(length, std::memory_order_relaxed);
}

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

void peer(uint16_t port, int frames, double mbit) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) _exit(1);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const size_t average = size_t(mbit * 1e6 / 8 / kFps);
    // Over 60 frames: one key frame of 4 averages, 59 of (60 - 4) / 59 averages.
    const size_t keySize = average * 4, otherSize = average * 56 / 59;
    std::string packet;
    auto header = [&](uint32_t length, uint16_t type) {
        packet.assign(128, '\0');
        memcpy(&packet[0], &length, 4);
        memcpy(&packet[4], &type, 2);
    };
    const std::string sps("\x00\x00\x00\x01\x67\x64\x00\x28\xac\x00\x00\x00\x01\x68\xee\x3c", 16);
    header(uint32_t(sps.size()), 256);
    packet += sps;
    sendAll(fd, packet.data(), packet.size());
    const int64_t start = nowNs();
    for (int i = 0; i < frames; i++) {
        const size_t size = i % 60 == 0 ? keySize : otherSize;
        header(uint32_t(size), 257);
        std::string payload(size, char(0x5a));
        memcpy(&payload[0], "\x00\x00\x00\x01\x65", 5);
        const uint32_t index = uint32_t(i);
        memcpy(&payload[5], &index, 4);
        packet += payload;
        if (!sendAll(fd, packet.data(), packet.size() - 1)) _exit(2);
        g_shared->lastByteNs[i] = nowNs();
        if (!sendAll(fd, packet.data() + packet.size() - 1, 1)) _exit(2);
        g_shared->sentNs[i] = nowNs();
        const int64_t due = start + int64_t(i + 1) * 1000000000 / kFps;
        while (nowNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(fd);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const double mbit = argc > 2 ? atof(argv[2]) : 40.0;
    const int frames = std::min(kMaxFrames, seconds * kFps);
    g_shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (g_shared == MAP_FAILED) return 1;

    const std::string pem = kelvra::test::TestRsaKey::shared().privatePem;
    AirtuneConfig config;
    config.pem_key = pem.c_str();
    config.rtsp_port = 0;
    config.stream_port = 0;
    AirtuneContext* ctx = airtune_init(&g_frames, onFrame, nullptr, &config);
    airtune_start(ctx);
    const uint16_t port = airtune_stream_port(ctx);
    if (!port) return 1;

    const std::string loadBefore = loadAverage();
    const double cpuBefore = cpuSeconds();
    const int64_t wallBefore = nowNs();
    const pid_t child = fork();
    if (child == 0) peer(port, frames, mbit);
    int status = 0;
    waitpid(child, &status, 0);
    const int64_t wallNs = nowNs() - wallBefore;
    const double cpu = cpuSeconds() - cpuBefore;
    const std::string loadAfter = loadAverage();
    airtune_stop(ctx);
    airtune_destroy(ctx);

    // From just before the last byte is sent, and (on loopback the byte has arrived once the send
    // returns) from the send's return, which leaves out the peer being held before its send. A
    // frame's run-queue wait is what the receiving thread waited for a processor since the previous
    // frame's callback: it sleeps between frames, so that is the wait while taking this frame in.
    std::vector<double> latencyUs, afterSendUs, unheldUs;
    int64_t previousDelay = -1, totalDelayNs = 0;
    int held = 0;
    for (int i = 0; i < frames; i++) {
        if (!g_shared->callbackNs[i] || !g_shared->lastByteNs[i]) continue;
        const double latency = double(g_shared->callbackNs[i] - g_shared->lastByteNs[i]) / 1e3;
        latencyUs.push_back(latency);
        afterSendUs.push_back(
            std::max(0.0, double(g_shared->callbackNs[i] - g_shared->sentNs[i]) / 1e3));
        const int64_t delay = g_shared->runDelayNs[i];
        if (delay < 0 || previousDelay < 0) {
            previousDelay = delay;
            continue;
        }
        const int64_t waited = delay - previousDelay;
        previousDelay = delay;
        totalDelayNs += waited;
        if (waited > 100000)
            held++;
        else
            unheldUs.push_back(latency);
    }
    std::sort(latencyUs.begin(), latencyUs.end());
    std::sort(afterSendUs.begin(), afterSendUs.end());
    std::sort(unheldUs.begin(), unheldUs.end());
    auto pct = [](const std::vector<double>& v, double p) {
        return v.empty() ? 0.0 : v[size_t(p * double(v.size() - 1))];
    };
    const double streamSeconds = double(frames) / kFps;
    printf("\nmirror receiver bench: %d frames asked, %d delivered, peer status %d\n", frames,
           g_frames.load(), WEXITSTATUS(status));
    printf("  load before: %s\n  load after:  %s\n", loadBefore.c_str(), loadAfter.c_str());
    printf("  received %.1f Mbit/s over %.1f s of stream (%.1f s wall)\n",
           double(g_bytes.load()) * 8 / 1e6 / streamSeconds, streamSeconds, double(wallNs) / 1e9);
    printf("  CPU of the library's threads: %.3f s = %.2f %% of one core\n", cpu,
           100.0 * cpu / streamSeconds);
    printf("  last byte to callback: p50 %.0f us, p99 %.2f ms (target <= 1 ms), max %.0f us\n",
           pct(latencyUs, 0.5), pct(latencyUs, 0.99) / 1e3,
           latencyUs.empty() ? 0.0 : latencyUs.back());
    printf("  its send's return to callback: p50 %.0f us, p99 %.0f us, max %.0f us\n",
           pct(afterSendUs, 0.5), pct(afterSendUs, 0.99),
           afterSendUs.empty() ? 0.0 : afterSendUs.back());
    printf("  receiving thread waiting for a processor: %.1f ms in all; %d frames held over 100 us,"
           " the other %zu: p99 %.2f ms, max %.0f us\n",
           double(totalDelayNs) / 1e6, held, unheldUs.size(), pct(unheldUs, 0.99) / 1e3,
           unheldUs.empty() ? 0.0 : unheldUs.back());
    return 0;
}
