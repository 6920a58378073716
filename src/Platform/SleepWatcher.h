#pragma once
// The workspace's sleep notifications: "workspaceWillSleep" just before the system suspends and
// "workspaceDidWake" after it resumed, posted on the main thread to workspaceNotificationCenter()
// (not the default center), from the login manager's PrepareForSleep signal on the system bus.
//
// While it watches, the watcher holds a sleep delay lock of the login manager, so the observers of
// "workspaceWillSleep" run (and what they send reaches the network) before the system suspends;
// the lock is given back half a second after they have run and taken again after the wake. Without a system bus or
// login manager it logs why and posts nothing; the application goes on.
#include <QObject>
#include <QString>

#include "Platform/NotificationCenter.h"

namespace kelvra {

inline const QString kWorkspaceWillSleepNotification = QStringLiteral("workspaceWillSleep");
inline const QString kWorkspaceDidWakeNotification = QStringLiteral("workspaceDidWake");

// The workspace's own notification center.
NotificationCenter& workspaceNotificationCenter();

class SleepWatcher : public QObject {
    Q_OBJECT
public:
    // Starts the process-wide watcher on the system bus once; later calls do nothing. Main thread.
    static void ensureStarted();

    // A watcher of the bus at `busAddress` (empty: the system bus); tests give their own bus.
    explicit SleepWatcher(const QString& busAddress = QString(), QObject* parent = nullptr);
    ~SleepWatcher() override;

    bool isWatching() const { return watching_; }
    bool holdsDelayLock() const { return delayFd_ >= 0; }

private slots:
    void prepareForSleep(bool start);

private:
    void takeDelayLock();
    void releaseDelayLock();

    QString connectionName_;
    bool watching_ = false;
    int delayFd_ = -1;
};

}  // namespace kelvra
