/*
 * Runs an update check from the settings to a notification or an installation. getSoftwareUpdate
 * tests the settings first, then sends the request and leaves its exchange in checks_, which owns
 * it until the finished handler calls handleReply. Each handler captures its own fromType, while
 * updateURL_ is shared and holds the package of the last reply that offered or forced one.
 * Failures found before sending are reported through failLater, those found in a reply through
 * fail directly.
 */
#include "UpdateMain/UpdateController.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTimer>

#include "Global/KelvraGlobal.h"
#include "Platform/HostSystem.h"
#include "Platform/HttpLibrary.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "UpdateMain/KRBasicUpdateDriver.h"
#include "UpdateMain/UpdateNetwork.h"
#include "UpdateMain/UpdateSettings.h"

namespace kelvra {

namespace {

constexpr int kCheckTimeoutMs = 30000;

}  // namespace

UpdateController::UpdateController(QObject* parent) : QObject(parent) {
    update::registerUpdateDefaults();
}

UpdateController::~UpdateController() = default;

UpdateCheckFields UpdateController::currentFields() {
    // Repeated here because this static method can run before any controller has been constructed.
    update::registerUpdateDefaults();
    const Settings& defaults = Settings::standard();
    const QStringList languages = preferredLanguages();
    UpdateCheckFields fields;
    fields.appKey = defaults.stringForKey(update::kAppKeyKey);
    fields.locale = languages.isEmpty() ? QString() : languages.first();
    fields.macAddress = KelvraGlobal::getMineMacAddress();
    fields.model = KelvraGlobal::machineModel();
    fields.platform = QStringLiteral("linux");
    fields.serial = defaults.stringForKey(update::kSerialKey);
    fields.signature = defaults.stringForKey(update::kSignatureKey);
    fields.versionCode = QStringLiteral(KELVRA_VERSION);
    return fields;
}

void UpdateController::getSoftwareUpdate(int fromType) {
    const QString host = Settings::standard().stringForKey(update::kServerHostKey).trimmed();
    if (host.isEmpty()) {
        // The flag lasts for the whole process, so this warning appears once, while the failure
        // below is reported on every call.
        static bool logged = false;
        if (!logged) {
            logged = true;
            KLOG_WARN("update: no update server is set (\"{}\"); no update check is sent",
                      update::kServerHostKey.toStdString());
        }
        failLater(fromType, QStringLiteral("no update server is set"),
                  QStringLiteral("Update_NotSetUp"));
        return;
    }
    const UpdateCheckFields fields = currentFields();
    if (!isValidAppKey(fields.appKey)) {
        failLater(fromType,
                  QStringLiteral("the setting \"%1\" is not a 32-character application key")
                      .arg(update::kAppKeyKey),
                  QStringLiteral("Update_NotSetUp"));
        return;
    }
    const QUrl endpoint(QStringLiteral("https://%1/app_update.php").arg(host));
    if (!endpoint.isValid() || endpoint.host().isEmpty()) {
        // No reason key is passed here, so the notification carries no object, unlike the two
        // refusals above.
        failLater(fromType,
                  QStringLiteral("the update server \"%1\" is not a host name").arg(host));
        return;
    }
    // The client is kept for later checks. A failed attempt leaves client_ null, so the next check
    // tries again.
    if (!client_) {
        QString why;
        client_ = makeHttpClient(&why);
        if (!client_) {
            failLater(fromType, why);
            return;
        }
    }
    HttpRequest request = update::makeRequest(endpoint, kCheckTimeoutMs);
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = updateCheckBody(fields);
    request.redirects = HttpRequest::Redirects::FollowSafe;
    HttpHandlers handlers = update::loggedHandlers();
    // The handler needs its exchange, but that pointer exists only once send has returned, so it
    // is read through this shared cell. The handler must run after both the cell and checks_ are
    // filled, or handleReply finds no entry and returns without posting.
    auto sent = std::make_shared<HttpExchange*>(nullptr);
    handlers.finished = [this, sent, fromType] { handleReply(*sent, fromType); };
    std::unique_ptr<HttpExchange> exchange = client_->send(request, std::move(handlers));
    *sent = exchange.get();
    // emplace takes its arguments by reference, so the key is read before the pointer is moved
    // into the map.
    checks_.emplace(exchange.get(), std::move(exchange));
}

void UpdateController::handleReply(HttpExchange* exchange, int fromType) {
    const auto it = checks_.find(exchange);
    if (it == checks_.end()) return;
    // Goes at the end of this call, which its own handler makes.
    const std::unique_ptr<HttpExchange> reply = std::move(it->second);
    checks_.erase(it);
    // Declared after `reply`, so it fires first on every way out below: the signal is emitted
    // after the posting and while the exchange still exists.
    const auto answered = qScopeGuard([this] { emit checkAnswered(); });
    if (reply->failure() != HttpExchange::Failure::None) {
        fail(fromType, reply->errorString());
        return;
    }
    const UpdateReply answer = readUpdateReply(
        reply->readAll(), QString::fromUtf8(reply->header("Content-Type").value_or(QByteArray())),
        localizedString(QStringLiteral("DefaultUpdateLog")));
    NotificationCenter& center = NotificationCenter::defaultCenter();
    switch (answer.kind) {
    case UpdateReply::Kind::Failed:
        fail(fromType, answer.failure);
        return;
    case UpdateReply::Kind::NoUpdate:
        KLOG_WARN("no need to update...");
        if (fromType == 1) center.post(QStringLiteral("noNeedUpdate"));
        return;
    case UpdateReply::Kind::InstallNow:
        // Set before the call, because UpdateSoftware takes the address from updateURL_. The
        // installation starts for either fromType.
        updateURL_ = answer.packageUrl;
        UpdateSoftware();
        KLOG_INFO("need update immediately...");
        return;
    case UpdateReply::Kind::Offer:
        updateURL_ = answer.packageUrl;
        // Any other fromType stores the address but posts nothing.
        if (fromType == 1)
            center.post(QStringLiteral("popUpdateDialog"), answer.notes);
        else if (fromType == 0)
            center.post(QStringLiteral("app_popUpdateDialog"), answer.notes);
        return;
    }
}

// Also clears bootCheck_, which no method sets back to true.
void UpdateController::fail(int fromType, const QString& why, const QString& reasonKey) {
    KLOG_ERROR("update check failed (kind {}): {}", fromType, why.toStdString());
    bootCheck_ = false;
    NotificationCenter::defaultCenter().post(QStringLiteral("update_requestFail"),
                                             reasonKey.isEmpty() ? QVariant() : reasonKey);
}

// With `this` as the timer's context, the report is dropped if the controller is destroyed first.
void UpdateController::failLater(int fromType, const QString& why, const QString& reasonKey) {
    // The caller shows its waiting tip after asking: the answer comes once it is shown.
    QTimer::singleShot(0, this,
                       [this, fromType, why, reasonKey] { fail(fromType, why, reasonKey); });
}

void UpdateController::UpdateSoftware() {
    // The place is worked out at the first installation and then kept, unless setInstallPlace has
    // supplied one.
    if (!place_) place_ = UpdateInstallPlace::forRunningApplication();
    auto* driver = new KRBasicUpdateDriver(*place_, this);
    // Connected before the download starts, so that a failure raised inside downloadUpdate is not
    // missed.
    connect(driver, &KRBasicUpdateDriver::failed, this, &UpdateController::installFailed);
    driver->downloadUpdate(updateURL_);
}

}  // namespace kelvra
