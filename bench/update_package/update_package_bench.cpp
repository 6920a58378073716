// The update of a large package (default 300 MB of incompressible bytes) from a local HTTPS
// update server through the download, the signature check and the unpacking to the hand-over to
// a stand-in relaunch tool. Prints the time from the end of the download to the hand-over and the
// longest time the main thread did not run its event loop (a 5 ms timer's largest gap) over the
// whole update, and over the part after the download (the signature check and the unpacking).
// Not a pass/fail test: it prints its figures.
//
//   bench_update_package [megabytes]   (default 300)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "Platform/HttpLibrary.h"
#include "Platform/Settings.h"
#include "UpdateMain/KRBasicUpdateDriver.h"
#include "UpdateMain/UpdateSettings.h"
#include "support/TestPki.h"
#include "support/TestUpdateServer.h"
#include "support/TestUtil.h"

using namespace kelvra;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    setHttpModulePath(QStringLiteral(KELVRA_HTTP_MODULE));
    const qint64 megabytes = argc > 1 ? std::atoll(argv[1]) : 300;
    QTemporaryDir home;
    Settings::reopenStandard(home.path() + "/kelvra.ini");
    test::TestPki pki;
    test::TestUpdateServer server(pki);
    pki.writeCaFile(home.path() + "/ca.pem");
    Settings::standard().setString(home.path() + "/ca.pem", update::kCaFileKey);
    Settings::standard().setString(pki.publicKeyBase64(), update::kPublicKeyKey);

    QByteArray big(megabytes << 20, Qt::Uninitialized);
    std::mt19937_64 random(7);
    for (qsizetype i = 0; i + 8 <= big.size(); i += 8) {
        const quint64 v = random();
        memcpy(big.data() + i, &v, 8);
    }
    const QByteArray zip = test::makeZip({
        {"Kelvra/", {}, 040755},
        {"Kelvra/kelvra", "#!/bin/sh\n", 0100755},
        {"Kelvra/data.bin", big, 0100644},
        {"Kelvra/kelvra.manifest", "version 99.0\nkelvra\ndata.bin\n", 0100644},
    });
    big.clear();
    server.setReply("/Kelvra.zip", {200, zip});
    server.setReply("/Kelvra.zip.sig", {200, pki.sign(zip)});

    UpdateInstallPlace place;
    place.cacheFolder = home.path() + "/cache";
    place.applicationFolder = home.path() + "/app";
    QDir().mkpath(place.cacheFolder);
    QDir().mkpath(place.applicationFolder);
    QFile manifest(place.applicationFolder + "/kelvra.manifest");
    manifest.open(QIODevice::WriteOnly);
    manifest.write("version 1.0.0\n");
    manifest.close();
    place.relaunchToolSource = home.path() + "/tool";
    QFile tool(place.relaunchToolSource);
    tool.open(QIODevice::WriteOnly);
    tool.write("#!/bin/sh\n");
    tool.close();
    place.processId = 999999999;
    place.maxPackageBytes = qint64(2) << 30;
    place.maxUnpackedBytes = qint64(2) << 30;

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0, longestAt = 0, downloaded = -1, done = -1;
    qint64 longestAfterDownload = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (now - last > 200 && qEnvironmentVariableIsSet("KELVRA_BENCH_STALLS"))
            std::printf("stall of %lld ms ending at %lld ms\n", static_cast<long long>(now - last),
                        static_cast<long long>(now));
        if (now - last > longest) {
            longest = now - last;
            longestAt = now;
        }
        if (downloaded >= 0) longestAfterDownload = std::max(longestAfterDownload, now - last);
        last = now;
        if (downloaded < 0 && server.count("/Kelvra.zip.sig") > 0) downloaded = now;
    });
    tick.start();
    auto* driver = new KRBasicUpdateDriver(place);
    bool ok = false;
    QObject::connect(driver, &KRBasicUpdateDriver::handedOver, [&] {
        ok = true;
        done = clock.elapsed();
    });
    QObject::connect(driver, &KRBasicUpdateDriver::stopped, [&](const QString& why) {
        std::printf("update stopped: %s\n", why.toUtf8().constData());
        done = clock.elapsed();
    });
    driver->downloadUpdate(QUrl(server.url("/Kelvra.zip")));
    test::pumpUntil([&] { return done >= 0; }, 600000);
    std::printf("package %.1f MB: %s\n", zip.size() / 1048576.0, ok ? "handed over" : "not handed over");
    std::printf("signature download to hand-over: %lld ms\n", static_cast<long long>(done - downloaded));
    std::printf("whole update: %lld ms\n", static_cast<long long>(done));
    std::printf("longest main-thread stall: %lld ms (ending at %lld ms)\n",
                static_cast<long long>(longest), static_cast<long long>(longestAt));
    std::printf("longest main-thread stall from the signature's download to the hand-over: %lld ms\n",
                static_cast<long long>(longestAfterDownload));
    Settings::reopenStandard();
    return ok ? 0 : 1;
}
