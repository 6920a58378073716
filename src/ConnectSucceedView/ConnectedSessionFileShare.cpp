// The connected session's file sharing: the share server of the connection, the offer of a file
// to the receiver, and the answers about a file the receiver offers.
#include <pwd.h>
#include <unistd.h>

#include <QFileInfo>
#include <QPointer>

#include "ConnectSucceedView/ConnectedSession.h"
#include "ConnectSucceedView/ConnectedSessionUi.h"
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

void ConnectedSession::initHttpServer() {
    fileTypes_ = KelvraGlobal::getSupportedShareFileTypes();
    fileShareServer_ = std::make_unique<FileShareServer>(options_.fileShare);
    // The peer first: the server listens on the address that reaches it.
    if (const DeviceRef device = KelvraGlobal::getChoseDevice())
        fileShareServer_->setPeer(device->mHostIp());
    QString error;
    if (!fileShareServer_->start(&error)) {
        KLOG_ERROR("Httpserver start error..... ({})", error.toStdString());
    }
    allMimeTypes_ = KelvraGlobal::getAllMimeType();
}

void ConnectedSession::shareFileItemsPack() {
    KLOG_INFO("Share items be clicked!!!");
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    if (!device) return;
    // The offer goes on a new main control socket, which stays the main control socket; its replies
    // reach the same reader as the master-control lines, which finds nothing in them.
    KelvraGlobal::CreateSocket(device->mHostIp(), KelvraGlobal::controlPorts().mainControl,
                               masterControl_);
    KelvraGlobal::auth();
    ui_.setIgnoreWindowMouseEvent(true);
    QPointer<ConnectedSession> self(this);
    ui_.runFileSharePanel(fileTypes_, [self](const QString& file) {
        if (!self) return;
        self->ui_.setIgnoreWindowMouseEvent(false);
        if (!file.isEmpty()) self->offerFile(file);
    });
}

void ConnectedSession::offerFile(const QString& file) {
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

void ConnectedSession::buttonClickEvent(int64_t answer) {
    const QVariantMap message = MasterControlMessage::replyShareFile(ShareFileAnswer(answer));
    MasterControlChannel::send(message);
    KCONSOLE("send to server:<{}>", MasterControlMessage::line(message).trimmed().toStdString());
}

void ConnectedSession::downloadStatChanged(int64_t status) {
    const QVariantMap message = MasterControlMessage::shareFileStatus(ShareFileStatus(status));
    MasterControlChannel::send(message);
    KCONSOLE("send to server:<{}>", MasterControlMessage::line(message).trimmed().toStdString());
}

}  // namespace kelvra
