#pragma once
// File sharing of one connection, in both directions.
//
// Sending: the connection's share server (TCP 56000) starts with the connection and answers only
// the connection's receiver, and only for the files offered during the connection. Sharing a file
// runs the file chooser and tells the receiver with "Openfile" on a new main control socket, after
// which the server serves that file under the offered path.
// Receiving: a file the receiver offers is shown in the shared receive-file window, whose answers
// go back to the receiver as "replyShareFile" and "shareFileStatus" (the session is the window's
// ReceiveFileWinOperator and hands them here).
//
// The connected session owns one per connection, starts it with the receiver's record and ends it
// with the connection (the server then answers no one). Everything it shows goes through
// ConnectedSessionUi.
//
// Main thread only; the share server serves on its own threads (FileShareServer).
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

#include "FileTransfer/FileShareServer.h"
#include "Global/Device.h"

namespace kelvra {

class AsyncSocketDelegate;
class ConnectedSessionUi;

class SessionFileShare {
public:
    SessionFileShare(ConnectedSessionUi& ui, FileShareServer::Config config);
    ~SessionFileShare();
    SessionFileShare(const SessionFileShare&) = delete;
    SessionFileShare& operator=(const SessionFileShare&) = delete;

    // The share server of this connection, for `receiver` only, and the share lists.
    void initHttpServer(const DeviceRef& receiver);
    // The file chooser, then the offer "Openfile" on a new main control socket to `receiver`,
    // whose replies go to `controlReader`.
    void shareFileItemsPack(const DeviceRef& receiver,
                            std::weak_ptr<AsyncSocketDelegate> controlReader);
    // The receiver offers a file: the receive-file window shows it with the receiver's name.
    void receiverOffersFile(const QString& receiverName, const QString& address,
                            const QString& mime, const QString& name);
    // The end of the connection: the share server answers no one from now on.
    void connectionEnded();

    // The receive-file window's answers: {"replyShareFile": n} and {"shareFileStatus": n}.
    void buttonClickEvent(int64_t answer);
    void downloadStatChanged(int64_t status);

    FileShareServer* fileShareServer() const { return fileShareServer_.get(); }
    const QString& fileShareCommand() const { return fileShareCommand_; }

private:
    // Offers `file` to the receiver ("Openfile") and serves it from now on.
    void offerFile(const QString& file);

    ConnectedSessionUi& ui_;
    const FileShareServer::Config config_;
    QStringList fileTypes_;
    QHash<QString, QString> allMimeTypes_;
    std::unique_ptr<FileShareServer> fileShareServer_;
    QString fileShareCommand_;
    // Answers the chooser only while this object lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvra
