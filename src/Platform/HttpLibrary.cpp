/*
 * Opens the network module once and makes each client through its single entry point. The path is
 * one static text that the setters replace, but loading reads it just once, at the first client,
 * so it must be settled before then.
 */
#include "Platform/HttpLibrary.h"

#include <QFile>
#include <QFileInfo>

#include <string>

#include "Platform/RuntimeLibrary.h"

namespace kelvra {

namespace {

constexpr char kModuleFile[] = "kelvra-http.so";

QString besideExecutable() {
    // The running executable itself (a launcher link resolved), not the folder it was started
    // from.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo(exe).absolutePath() + QLatin1Char('/') + QLatin1String(kModuleFile);
}

QString& modulePath() {
    static QString path = besideExecutable();
    return path;
}

struct HttpModule {
    // The type comes from the shared header's declaration, so pointer and entry point cannot drift
    // apart.
    decltype(&::kelvra_http_client_create) kelvra_http_client_create = nullptr;
};

const HttpModule* httpModule(std::string* why) {
    static const RuntimeTable<HttpModule> opened([](HttpModule& t) {
        RuntimeLibrary lib(QFile::encodeName(modulePath()).constData());
        KELVRA_RUNTIME_CALL(lib, t, kelvra_http_client_create);
        return lib.why();
    });
    return opened.get(why);
}

}  // namespace

QString httpModulePath() { return modulePath(); }

void setHttpModulePath(const QString& path) { modulePath() = path; }

void resolveHttpModulePath() { modulePath() = besideExecutable(); }

std::unique_ptr<HttpClient> makeHttpClient(QString* why) {
    std::string reason;
    const HttpModule* module = httpModule(&reason);
    HttpClient* client =
        module ? module->kelvra_http_client_create(kHttpInterfaceVersion) : nullptr;
    if (!client && why) {
        // With no reason given, the module did open but its entry point returned null, its answer
        // to a differing interface version.
        if (reason.empty()) reason = "it is of another build";
        *why = QStringLiteral("the network module %1 cannot be opened: %2")
                   .arg(modulePath(), QString::fromStdString(reason));
    }
    return std::unique_ptr<HttpClient>(client);
}

}  // namespace kelvra
