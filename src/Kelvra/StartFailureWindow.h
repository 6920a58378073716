#pragma once
// When the application cannot start because something it needs on the disk cannot be made (the
// data folder, or the lock file in it), a window says what and where; the start-up waits until
// the user closes it, then the process ends.
//
// Threads: main thread.
#include <QString>

namespace kelvra {

// What could not be made: `what` at `where`, for the reason `why` (the system's words).
struct StartFailure {
    QString what;
    QString where;
    QString why;
};

// The failure of a lock file at `lockPath` in the data folder `folder`: the folder itself when it
// is not a folder (missing, or a plain file in its place), else the lock file.
StartFailure lockFailure(const QString& folder, const QString& lockPath, const QString& why);

// The window's text for `failure`.
QString startFailureText(const StartFailure& failure);

// Shows the window and returns once the user closed it.
class StartFailureUi {
public:
    virtual ~StartFailureUi() = default;
    virtual void showStartFailure(const QString& text) = 0;
};

// The application's window (a message box that blocks until closed; an observer of the program,
// when there is one, is told and may close it).
class StartFailureWindow final : public StartFailureUi {
public:
    void showStartFailure(const QString& text) override;
};

}  // namespace kelvra
