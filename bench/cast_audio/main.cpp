// The cast's sound path end to end, against a private PulseAudio: a playback stream writes marked
// clicks into the null sink "VoriReruv" while an AudioSession records its monitor and sends RTP
// datagrams to a receiver on 127.0.0.1.
//
// Latency: from the moment the sound server reports a click's first sample played (the playback
// stream's interpolated timing) to the arrival, on loopback, of the first datagram whose decoded
// sound holds the click (arrival on loopback stands for leaving; the two are microseconds apart).
// It includes the recording fragments, the 480-sample steps, the encoder's 240-sample delay and the
// hop to the main queue. Target: p50 at most 40 ms.
//
// CPU: with loud sound playing, the CPU time of the threads that carry the session (the main thread,
// which sends; "com.kelvra.audio", which encodes and frames; the recording's sound-client thread),
// per second of sound, and the whole process's for reference.
//
// Usage: bench_cast_audio [clicks] (default 120, one every 250 ms)
#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Audio/AudioSession.h"
#include "Audio/VirtualAudioDevice.h"
#include "Platform/Log.h"
#include "support/AacEldOracle.h"
#include "support/PrivatePulseAudio.h"

using namespace kelvra;

namespace {

constexpr int kRate = 44100;
constexpr int kClickPeriodFrames = kRate / 4;  // 250 ms
constexpr int kClickFrames = 132;              // 3 ms
constexpr int kLoadSeconds = 10;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs the Qt event loop until `done` holds or `ms` pass.
bool runUntil(const std::function<bool()>& done, int ms) {
    const int64_t end = nowNs() + int64_t(ms) * 1000000;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || nowNs() >= end) loop.quit();
    });
    check.start(5);
    if (!done()) loop.exec();
    return done();
}

// Runs the Qt event loop for `ms`, waking for nothing of its own.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Datagrams arriving on 127.0.0.1, with their arrival time.
class Receiver {
public:
    Receiver() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "bench-receiver");
            char buf[65536];
            while (!stop_) {
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 12) continue;
                const int64_t at = nowNs();
                std::lock_guard<std::mutex> lock(mutex_);
                units_.push_back({at, std::vector<uint8_t>(buf + 12, buf + n)});
            }
        });
    }
    ~Receiver() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    struct Unit {
        int64_t arrivedNs;
        std::vector<uint8_t> payload;
    };
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return units_.size();
    }
    std::vector<Unit> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return units_;
    }
    quint16 port = 0;

private:
    int fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Unit> units_;
    std::thread thread_;
};

// A low-latency playback stream into the sink: silence, clicks every 250 ms, or loud sound.
class Player {
public:
    enum Mode { Silence, Clicks, Loud };

    bool start(const char* sink) {
        ml_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_set_name(ml_, "bench-player");
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "bench_cast_audio player");
        pa_context_set_state_callback(
            ctx_,
            [](pa_context*, void* m) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
            },
            ml_);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        pa_threaded_mainloop_start(ml_);
        pa_threaded_mainloop_lock(ml_);
        while (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
                pa_threaded_mainloop_unlock(ml_);
                return false;
            }
            pa_threaded_mainloop_wait(ml_);
        }
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
        stream_ = pa_stream_new(ctx_, "clicks", &spec, nullptr);
        pa_stream_set_state_callback(
            stream_,
            [](pa_stream*, void* m) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(m), 0);
            },
            ml_);
        pa_stream_set_write_callback(
            stream_,
            [](pa_stream* s, size_t n, void* self) { static_cast<Player*>(self)->write(s, n); },
            this);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(10000, &spec));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(pa_usec_to_bytes(2000, &spec));
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(
            PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
        pa_stream_connect_playback(stream_, sink, &attr, flags, nullptr, nullptr);
        while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                pa_threaded_mainloop_unlock(ml_);
                return false;
            }
            pa_threaded_mainloop_wait(ml_);
        }
        pa_threaded_mainloop_unlock(ml_);
        return true;
    }

    void stop() {
        if (!ml_) return;
        pa_threaded_mainloop_lock(ml_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        pa_threaded_mainloop_unlock(ml_);
        pa_threaded_mainloop_stop(ml_);
        pa_threaded_mainloop_free(ml_);
        ml_ = nullptr;
    }
    ~Player() { stop(); }

    void setMode(Mode m) { mode_ = m; }

    // The frame index of each click written so far.
    std::vector<int64_t> clicks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return clickFrames_;
    }
    // When each click was handed to the sound server.
    std::vector<int64_t> clickWrittenNs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return clickWrittenNs_;
    }

    // The stream position being played now, in frames (the server's interpolated timing).
    int64_t playedFrames() {
        pa_usec_t usec = 0;
        pa_threaded_mainloop_lock(ml_);
        const int rc = pa_stream_get_time(stream_, &usec);
        pa_threaded_mainloop_unlock(ml_);
        return rc == 0 ? int64_t(usec) * kRate / 1000000 : -1;
    }

private:
    void write(pa_stream* s, size_t bytes) {
        const size_t frames = bytes / 4;
        std::vector<int16_t> pcm(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            const int64_t f = written_ + int64_t(i);
            double v = 0;
            switch (mode_.load()) {
            case Silence:
                break;
            case Clicks: {
                const int64_t phase = f % kClickPeriodFrames;
                if (phase == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    clickFrames_.push_back(f);
                    clickWrittenNs_.push_back(nowNs());
                    clicking_ = true;
                }
                if (clicking_ && phase < kClickFrames)
                    v = 0.8 * std::sin(2 * M_PI * 2000.0 * double(phase) / kRate);
                break;
            }
            case Loud: {
                const double t = double(f) / kRate;
                v = 0.25 * std::sin(2 * M_PI * 220 * t) + 0.15 * std::sin(2 * M_PI * 1375 * t) +
                    0.1 * std::sin(2 * M_PI * 5200 * t) + 0.1 * noise_(rng_);
                break;
            }
            }
            pcm[2 * i] = pcm[2 * i + 1] = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
        }
        written_ += int64_t(frames);
        pa_stream_write(s, pcm.data(), frames * 4, nullptr, 0, PA_SEEK_RELATIVE);
    }

    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::atomic<Mode> mode_{Silence};
    int64_t written_ = 0;  // player thread only
    bool clicking_ = false;
    std::mutex mutex_;
    std::vector<int64_t> clickFrames_;
    std::vector<int64_t> clickWrittenNs_;
    std::mt19937 rng_{7};
    std::uniform_real_distribution<double> noise_{-1.0, 1.0};
};

// CPU time (ns) of each thread of this process, by name.
std::map<std::string, int64_t> threadCpuByName() {
    std::map<std::string, int64_t> out;
    const long ticks = sysconf(_SC_CLK_TCK);
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> fields;
        size_t pos = close + 2;
        while (pos < stat.size()) {
            const size_t next = stat.find(' ', pos);
            fields.push_back(
                stat.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
            if (next == std::string::npos) break;
            pos = next + 1;
        }
        if (fields.size() < 13) continue;
        // Fields 14 and 15 of the stat line (utime, stime); the list starts at field 3.
        const int64_t t = std::stoll(fields[11]) + std::stoll(fields[12]);
        if (std::to_string(getpid()) == e->d_name) name = "main";
        out[name] += t * 1000000000 / ticks;
    }
    closedir(dir);
    return out;
}

int64_t processCpuNs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
           (int64_t(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double at = p * double(v.size() - 1);
    const size_t lo = size_t(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

}  // namespace

int main(int argc, char** argv) {
    const int clickCount = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
    QTemporaryDir
        home;  // the sound client's cookie and the saved settings stay out of the user's home
    qputenv("HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);

    if (!test::PrivatePulseAudio::available()) {
        std::printf("bench_cast_audio: PulseAudio (pulseaudio, pactl, pacat) is not installed\n");
        return 1;
    }
    test::PrivatePulseAudio pulse;
    QString error;
    if (!pulse.start(&error)) {
        std::printf("bench_cast_audio: the private sound server did not start: %s\n",
                    qPrintable(error));
        return 1;
    }
    Receiver receiver;
    Player player;
    if (!player.start(kVirtualAudioDeviceName)) {
        std::printf("bench_cast_audio: the playback stream did not start\n");
        return 1;
    }

    Device device;
    device.setMHostIp(QStringLiteral("127.0.0.1"));
    auto session = AudioSession::init(makeDevice(device), receiver.port);
    session->start();
    if (!runUntil([&] { return receiver.count() >= 50; }, 20000)) {
        std::printf("bench_cast_audio: no sound arrives\n");
        return 1;
    }

    // Clicks, with the played moment of each taken by a thread that watches the stream's timing.
    std::vector<int64_t> playedNs;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        pthread_setname_np(pthread_self(), "bench-watcher");
        size_t next = 0;
        while (watching) {
            const std::vector<int64_t> clicks = player.clicks();
            if (next < clicks.size()) {
                const int64_t played = player.playedFrames();
                if (played >= clicks[next]) {
                    playedNs.push_back(nowNs());
                    ++next;
                    continue;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    player.setMode(Player::Clicks);
    runUntil([&] { return player.clicks().size() >= size_t(clickCount) + 1; },
             (clickCount + 10) * 250 + 5000);
    player.setMode(Player::Silence);
    runFor(400);
    watching = false;
    watcher.join();
    const size_t latencyUnits = receiver.count();

    // Loud sound for the CPU figures.
    player.setMode(Player::Loud);
    runFor(1000);
    const auto threadsBefore = threadCpuByName();
    const int64_t processBefore = processCpuNs();
    const int64_t wallBefore = nowNs();
    const size_t unitsBefore = receiver.count();
    runFor(kLoadSeconds * 1000);
    const auto threadsAfter = threadCpuByName();
    const int64_t processAfter = processCpuNs();
    const int64_t wallAfter = nowNs();
    const size_t unitsAfter = receiver.count();

    session->stop();
    player.stop();

    // Find each click in the decoded sound: the first unit loud after quiet ones.
    std::vector<Receiver::Unit> units = receiver.take();
    units.resize(std::min(units.size(), latencyUnits));
    aactest::Decoder decoder;
    std::vector<int64_t> onsetNs;
    bool quiet = true;
    int decodeErrors = 0;
    for (const Receiver::Unit& u : units) {
        std::vector<float> left, right;
        if (!decoder.decode(u.payload.data(), u.payload.size(), left, right)) {
            ++decodeErrors;
            continue;
        }
        float peak = 0;
        for (float s : left) peak = std::max(peak, std::fabs(s));
        if (quiet && peak > 0.2f) onsetNs.push_back(u.arrivedNs);
        quiet = peak < 0.02f;
    }

    // Pair each played click with the first onset within its period.
    const std::vector<int64_t> writtenNs = player.clickWrittenNs();
    std::vector<double> latencyMs, fromWriteMs;
    size_t missed = 0, o = 0;
    for (size_t k = 0; k < playedNs.size(); ++k) {
        const int64_t from = playedNs[k] - 50000000;
        const int64_t to = from + int64_t(kClickPeriodFrames) * 1000000000 / kRate;
        while (o < onsetNs.size() && onsetNs[o] < from) ++o;
        if (o < onsetNs.size() && onsetNs[o] < to) {
            latencyMs.push_back(double(onsetNs[o] - playedNs[k]) / 1e6);
            if (k < writtenNs.size())
                fromWriteMs.push_back(double(onsetNs[o] - writtenNs[k]) / 1e6);
            ++o;
        } else {
            ++missed;
        }
    }

    std::printf(
        "cast audio: clicks played %zu, found in the datagrams %zu, missed %zu, decode errors %d\n",
        playedNs.size(), latencyMs.size(), missed, decodeErrors);
    if (!latencyMs.empty()) {
        std::printf(
            "latency played -> datagram (ms): p50 %.1f  p95 %.1f  min %.1f  max %.1f  (target p50 "
            "<= 40)\n",
            percentile(latencyMs, 0.5), percentile(latencyMs, 0.95),
            *std::min_element(latencyMs.begin(), latencyMs.end()),
            *std::max_element(latencyMs.begin(), latencyMs.end()));
        std::printf(
            "for reference, written to the server -> datagram (ms): p50 %.1f  p95 %.1f "
            "(adds the playback stream's own buffer)\n",
            percentile(fromWriteMs, 0.5), percentile(fromWriteMs, 0.95));
    }
    const double seconds = double(wallAfter - wallBefore) / 1e9;
    auto delta = [&](const std::string& name) {
        const auto a = threadsAfter.find(name), b = threadsBefore.find(name);
        return a == threadsAfter.end()
                   ? 0.0
                   : double(a->second - (b == threadsBefore.end() ? 0 : b->second)) / 1e6;
    };
    const double mainMs = delta("main"), audioMs = delta("com.kelvra.audi"),
                 captureMs = delta("threaded-ml");
    std::printf(
        "CPU per second of loud sound (%.1f s, %zu datagrams): session %.2f ms/s "
        "(main %.2f, com.kelvra.audio %.2f, recording client %.2f); whole process %.2f ms/s\n",
        seconds, unitsAfter - unitsBefore, (mainMs + audioMs + captureMs) / seconds,
        mainMs / seconds, audioMs / seconds, captureMs / seconds,
        double(processAfter - processBefore) / 1e6 / seconds);
    log::flush();
    return latencyMs.empty() ? 1 : 0;
}
