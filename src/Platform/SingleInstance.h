#pragma once
// One running copy per user: a lock file in the user's data folder decides which copy runs; that
// copy listens on a local socket beside it. A later copy asks the running one to come forward and then
// ends itself. Two copies started at once cannot both win: the lock decides.
//
// The socket (AF_UNIX, stream) is the user's alone: it lies only in a folder no other user can
// write in (beside the lock, in the data folder made 0700; when that path is too long for a socket,
// in the runtime folder; else there is none and the lock alone decides), its file is made with the
// mode 0600, and a connection from a process of another user is closed as it is accepted. What
// goes over it:
//   later copy   -> "show\n"
//   running copy -> "ok\n", brings its window forward, closes the connection
// Anything else (or a line longer than kMaxLineBytes) closes the connection without an answer.
//
// Threads: made and used on the main thread. Only the taking of the lock itself may run on a
// helper thread (beginLocking), which tryRun joins before it looks at the result.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

class QLockFile;
class QSocketNotifier;

namespace kelvra {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `name` names the lock and the socket inside `folder` (when empty: "kelvra" in the XDG data
    // folder, where the database lies, so that copies started with different runtime folders
    // still find each other).
    explicit SingleInstance(const QString& name, const QString& folder = QString());
    ~SingleInstance() override;

    // Starts taking the lock on a helper thread, so that the wait for the lock file to reach the
    // disk overlaps other start-up work (the lock file is synced on creation). Nothing but the
    // lock file is touched; tryRun takes the result. Optional: tryRun alone takes the lock itself.
    void beginLocking();
    // True when this copy holds the lock (it is the running one). The local socket then listens
    // and `onReopen` is called on the main thread whenever a later copy starts.
    bool tryRun(std::function<void()> onReopen);
    // After a false tryRun: empty when another copy holds the lock, else why the lock could not be
    // made (with its path).
    QString lockError() const { return lockError_; }
    // The system's reason alone, and the folder of the lock.
    QString lockErrorReason() const { return lockErrorReason_; }
    QString folder() const { return folder_; }
    // For a later copy: asks the running one to come forward. Waits up to `timeoutMs` for the
    // running copy to answer (it may still be starting). True when it answered.
    bool askRunningToShow(int timeoutMs = 3000);

    QString lockPath() const;
    // Empty when no folder of this user alone has room for the socket.
    QString socketPath() const;

    static constexpr int kMaxLineBytes = 64;

private:
    QString folder_;
    QString socketFolder_;
    QString name_;
    QString lockError_;
    QString lockErrorReason_;
    std::unique_ptr<QLockFile> lock_;
    std::thread locking_;  // beginLocking's helper, joined by tryRun and the destructor
    bool locked_ = false;  // written by the helper before it ends
    std::function<void()> onReopen_;

    struct Peer;
    bool listen();
    void acceptPeers();
    void readPeer(Peer* peer);
    void dropPeer(Peer* peer);
    int listenFd_ = -1;
    std::unique_ptr<QSocketNotifier> listenNotifier_;
    std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace kelvra
