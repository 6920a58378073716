#pragma once
// Asks the update server whether a newer build exists and says what to do through notifications
// (default centre, main thread):
//
//   "app_popUpdateDialog" (release notes)  an update is offered, fromType 0 (start-up)
//   "popUpdateDialog"     (release notes)  an update is offered, fromType 1 (About window)
//   "noNeedUpdate"                         no update exists, fromType 1
//   "update_requestFail"                   the check failed or could not be sent, either fromType;
//                                          its object is "Update_NotSetUp" when no check could be
//                                          sent because the update server or key is not set
//
// A reply whose "updateFlag" is 2 or more starts the installation at once (UpdateSoftware) and
// posts nothing. The reply format is in UpdateCheck.h. No check is sent while the update server's
// host is not set, or while the application key is not a valid one; both are failures.
//
// The network module is opened with the first check that is sent; when it cannot be, that check
// fails ("update_requestFail") and the log says why.
//
// Main thread only. Two checks may run at once (start-up and About); each keeps its fromType.
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <map>
#include <memory>
#include <optional>

#include "UpdateMain/KRBasicUpdateDriver.h"
#include "UpdateMain/UpdateCheck.h"
#include "UpdateMain/UpdateInstallPlace.h"

namespace kelvra {

class HttpClient;
class HttpExchange;

class UpdateController : public QObject {
    Q_OBJECT

public:
    explicit UpdateController(QObject* parent = nullptr);
    ~UpdateController() override;

    // Sends the check: 0 start-up, 1 About window.
    void getSoftwareUpdate(int fromType);
    // Installs the last offered package through a new driver; `installFailed` tells when that
    // stops without handing over.
    void UpdateSoftware();

    QUrl updateURL() const { return updateURL_; }
    bool bootCheck() const { return bootCheck_; }
    // Where installations of this controller go; the running application's by default.
    void setInstallPlace(const UpdateInstallPlace& place) { place_ = place; }
    // The fields of the next check, as sent.
    static UpdateCheckFields currentFields();

signals:
    // An installation stopped: the kind of failure and the package's path (see
    // KRBasicUpdateDriver).
    void installFailed(kelvra::UpdateFailure failure, const QString& packagePath);
    // A check's reply was handled: what it posts is posted (or left to a failure posted later).
    void checkAnswered();

private:
    void handleReply(HttpExchange* exchange, int fromType);
    void fail(int fromType, const QString& why, const QString& reasonKey = {});
    void failLater(int fromType, const QString& why, const QString& reasonKey = {});

    std::unique_ptr<HttpClient> client_;  // made with the first check sent
    std::map<HttpExchange*, std::unique_ptr<HttpExchange>> checks_;
    QUrl updateURL_;
    bool bootCheck_ = true;
    std::optional<UpdateInstallPlace> place_;
};

}  // namespace kelvra
