#pragma once
// Helpers shared by the test suites.
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The runtime configuration lies in the protocol layer: its helpers below are there for the tests
// that link it (a test of the platform layer alone sees no such header).
#if __has_include("Global/RuntimeConfig.h")
#define KELVRA_TEST_RUNTIME_CONFIG 1
#include "Global/RuntimeConfig.h"
#endif

namespace kelvra::test {

#ifdef KELVRA_TEST_RUNTIME_CONFIG
// Changes the runtime configuration in use: `change` edits a copy of it, which then replaces it.
// (setRuntimeConfig({}) puts the defaults back.)
inline void changeConfig(const std::function<void(RuntimeConfig&)>& change) {
    RuntimeConfig config = runtimeConfig();
    change(config);
    setRuntimeConfig(std::move(config));
}

// Keeps the receiver search on the loopback: bound to 127.0.0.1, sent to 127.0.0.1:`targetPort`
// (a fake receiver's search port, or a closed one such as 9).
inline void searchOnLoopback(quint16 targetPort) {
    DiscoveryNetwork net;
    net.searchBindAddress = "127.0.0.1";
    net.searchBindPort = 0;
    net.searchTarget = "127.0.0.1";
    net.searchTargetPort = targetPort;
    changeConfig([&](RuntimeConfig& c) { c.discovery = net; });
}

// Keeps the file-share server that a connected session starts on the loopback, on a free port and
// unpublished: a view made for an address that is not contacted would otherwise listen on the
// system's port on the address of the host's own network.
inline void fileShareOnLoopback() {
    changeConfig([](RuntimeConfig& c) {
        c.fileShare.bindAddress = QStringLiteral("127.0.0.1");
        c.fileShare.port = 0;
        c.fileShare.publish = false;
    });
}
#endif

// Processes Qt events on the calling thread until `done` holds or `timeoutMs` passes.
// Returns the last value of `done`.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// The whole content of the file at `path`; empty when it cannot be read.
QByteArray readFileBytes(const QString& path);
// Processes events for `ms` milliseconds.
void pumpFor(int ms);

// For the benchmarks' figures: the peak resident memory of this process (VmHWM, KiB; -1 when it
// cannot be read), and the machine's load averages as /proc/loadavg gives them ("?" without it).
long peakRssKiB();
QByteArray loadAverage();

// Points HOME and the XDG folders at a fresh temporary folder for the lifetime of the object,
// so that settings, the database and the logs of a test never touch the user's own.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray oldHome_, oldConfig_, oldData_, oldCache_, oldRuntime_;
};

// A small disk: a tmpfs of `bytes` mounted on a fresh folder for the lifetime of the object.
// Mounting needs root; mounted() tells whether it worked.
class ScopedTmpfs {
public:
    explicit ScopedTmpfs(uint64_t bytes);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    QString path() const { return dir_.path(); }
    QString filePath(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
};

}  // namespace kelvra::test
