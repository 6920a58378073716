// The version 1 preview's snapshot poll. Prints
//   - the decoding of one JPEG snapshot to BGRA (1280x720 and 1920x1080, colour bars and a busy
//     screen of text and tiles), mean, p50 and p99: the work kept off the main thread;
//   - requests and pictures handed over per second while polling a fake receiver on loopback that
//     answers with 1920x1080 snapshots in 1400-byte chunks;
//   - how long stop() blocks its caller, stopped at varied moments of the 200 ms pacing.
// Not a pass/fail test: it prints its figures.
//
//   bench_snapshot_poll [seconds]   (default 5)
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Global/RuntimeConfig.h"
#include "HostPreview/ImageLoader.h"
#include "HostPreview/SnapshotDecoder.h"
#include "Platform/H264Decompressor.h"
#include "support/ColourBars.h"
#include "support/FakeReceiver.h"
#include "support/TestUtil.h"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void printStats(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-44s mean %7.2f ms  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what,
                sum / double(v.size()), v[v.size() / 2], v[v.size() * 99 / 100], v.back());
}

QByteArray busyJpeg(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    for (int y = 0; y < h; y += 20)
        for (int x = 0; x < w; x += 40)
            p.fillRect(x, y, 40, 20, QColor((x * 7) % 256, (y * 3) % 256, (x + y) % 256));
    for (int y = 20; y < h; y += 24)
        p.drawText(10, y,
                   QStringLiteral("Quarterly figures, agenda item %1: text of a slide").arg(y));
    p.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPEG", 80);
    return jpeg;
}

struct Count : ImageLoaderDelegate {
    int pictures = 0;
    void onImageCaptured(QByteArray) override { ++pictures; }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;

    // Decoding.
    struct Sample {
        const char* name;
        QByteArray jpeg;
    };
    const Sample samples[] = {{"decode 1280x720 bars", test::snapshotJpeg(1280, 720, 0)},
                              {"decode 1920x1080 bars", test::snapshotJpeg(1920, 1080, 0)},
                              {"decode 1280x720 busy", busyJpeg(1280, 720)},
                              {"decode 1920x1080 busy", busyJpeg(1920, 1080)}};
    for (const Sample& s : samples) {
        std::vector<double> t;
        for (int i = 0; i < 60; ++i) {
            const Clock::time_point a = Clock::now();
            if (!SnapshotDecoder::decodeJpeg(s.jpeg)) return 1;
            t.push_back(ms(Clock::now() - a));
        }
        char label[96];
        std::snprintf(label, sizeof label, "%s (%lld bytes)", s.name, (long long)s.jpeg.size());
        printStats(label, t);
    }

    // Polling a fake receiver.
    test::FakeReceiverConfig config;
    config.tcp = false;
    config.answerSearch = false;
    for (int v = 0; v < 3; ++v) config.screenCaps.push_back(test::snapshotJpeg(1920, 1080, v));
    test::FakeReceiver receiver(config);
    if (!receiver.start()) return 1;
    RuntimeConfig runtime;
    runtime.snapshotPort = receiver.udpPort();
    setRuntimeConfig(runtime);
    {
        auto count = std::make_shared<Count>();
        const std::shared_ptr<ImageLoader> loader = ImageLoader::initwith("127.0.0.1");
        loader->setPreviewDelegate(count);
        loader->start();
        const Clock::time_point begin = Clock::now();
        test::pumpFor(int(seconds * 1000));
        loader->stop();
        const double took = ms(Clock::now() - begin) / 1000.0;
        std::printf("poll for %.1f s: %.2f requests a second, %.2f pictures a second handed over\n",
                    took, double(receiver.datagrams().size()) / took,
                    double(count->pictures) / took);
    }

    // Stopping.
    std::vector<double> stops;
    for (int i = 0; i < 20; ++i) {
        const std::shared_ptr<ImageLoader> loader = ImageLoader::initwith("127.0.0.1");
        loader->start();
        test::pumpFor(30 + i * 17 % 200);
        const Clock::time_point a = Clock::now();
        loader->stop();
        stops.push_back(ms(Clock::now() - a));
    }
    printStats("stop() blocks its caller", stops);
    return 0;
}
