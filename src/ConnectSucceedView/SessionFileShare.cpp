#include "ConnectSucceedView/SessionFileShare.h"

#include <pwd.h>
#include <unistd.h>

#include <QFileInfo>

#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "ConnectSucceedView/MasterControlMessage.h"
#include "ConnectSucceedView/MasterControlChannel.h"
#include "FileTransfer/ShareOffer.h"
#include "Global/ControlCommand.h"
#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"

namespace kelvra {

namespace {

// The user whose removable volumes are mounted below /media/USER and /run/media/USER.
QString userName() {
    if (const passwd* pw = ::getpwuid(::getuid())) return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

}  // namespace

SessionFileShare::SessionFileShare(ConnectedSessionUi& ui, FileShareServer::Config config)
    : ui_(ui), config_(std::move(config)) {}

SessionFileShare::~SessionFileShare() = default;

void SessionFileShare::initHttpServer(const DeviceRef& receiver) {
    fileTypes_ = KelvraGlobal::getSupportedShareFileTypes();
    fileShareServer_ = std::make_unique<FileShareServer>(config_);
    // The peer first: the server listens on the address that reaches it.
    if (receiver) fileShareServer_->setPeer(receiver->mHostIp());
    QString error;
    if (!fileShareServer_->start(&error)) {
        KLOG_ERROR("Httpserver start error..... ({})", error.toStdString());
    }
    allMimeTypes_ = KelvraGlobal::getAllMimeType();
}

void SessionFileShare::shareFileItemsPack(const DeviceRef& receiver,
                                          std::weak_ptr<AsyncSocketDelegate> controlReader) {
    KLOG_INFO("Share items be clicked!!!");
    if (!receiver) return;
    // The offer goes on a new main control socket, which stays the main control socket; its replies
    // reach the same reader as the master-control lines, which finds nothing in them.
    KelvraGlobal::CreateSocket(receiver->mHostIp(), KelvraGlobal::controlPorts().mainControl,
                               std::move(controlReader));
    KelvraGlobal::auth();
    ui_.setIgnoreWindowMouseEvent(true);
    ui_.runFileSharePanel(fileTypes_, [this, alive = std::weak_ptr<bool>(alive_)](
                                          const QString& file) {
        if (alive.expired()) return;
        ui_.setIgnoreWindowMouseEvent(false);
        if (!file.isEmpty()) offerFile(file);
    });
}

void SessionFileShare::receiverOffersFile(const QString& receiverName, const QString& address,
                                          const QString& mime, const QString& name) {
    // The offer that is showing, once more: it changes nothing (nor its answer time).
    if (ui_.receiveFileWindowOffers(name, address)) return;
    KLOG_INFO("the receiver offers a file ({})", mime.toStdString());
    ui_.showReceiveFileWindow(receiverName, name, address);
}

void SessionFileShare::connectionEnded() { fileShareServer_.reset(); }

void SessionFileShare::offerFile(const QString& file) {
    const QFileInfo info(file);
    const QString local =
        info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    const shareoffer::OfferPath path = shareoffer::offerPathForFile(local, userName());
    const QString mime = shareoffer::mimeTypeForFile(local, allMimeTypes_);
    // The server serves the file under the offered path from now on, to the receiver only.
    if (fileShareServer_) fileShareServer_->offer(path.decoded, local, mime);
    if (const std::optional<ControlCommand> command = ControlCommand::openFile(path.wire, mime))
        fileShareCommand_ = QString::fromUtf8(command->bytes);
    KelvraGlobal::openFile(path.wire, mime);
    KCONSOLE("fileShareCommand = {}", fileShareCommand_.toStdString());
}

void SessionFileShare::buttonClickEvent(int64_t answer) {
    const QVariantMap message = MasterControlMessage::replyShareFile(ShareFileAnswer(answer));
    MasterControlChannel::send(message);
    KCONSOLE("send to server:<{}>", MasterControlMessage::line(message).trimmed().toStdString());
}

void SessionFileShare::downloadStatChanged(int64_t status) {
    const QVariantMap message = MasterControlMessage::shareFileStatus(ShareFileStatus(status));
    MasterControlChannel::send(message);
    KCONSOLE("send to server:<{}>", MasterControlMessage::line(message).trimmed().toStdString());
}

}  // namespace kelvra
