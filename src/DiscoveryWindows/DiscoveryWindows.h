#pragma once
// The shared windows as the two discovery views show them (connect tip, re-enter window, password
// window, time-out window, notice window), and the hidden reveal of the log folder.
#include <QString>

class QMouseEvent;

namespace kelvra {

class ConnectTipOperator;

namespace discovery_windows {

// The connect tip at floating level: its text, its cancel button's title and identifier, the
// spinner started and `delegate` as its ConnectTipOperator.
void showConnectTip(const QString& text, const QString& buttonTitle, const QString& identifier,
                    ConnectTipOperator* delegate);
void closeConnectTip();
bool isConnectTipVisible();
// The re-enter window at floating level with its button's identifier.
void showFailWindow(const QString& identifier);
void showTimeoutWindow();
// The password window with its title and an emptied remembered text.
void showPasswordWindow(const QString& title);
bool isPasswordWindowVisible();
bool isWarnWindowVisible();
// The notice window at floating level, run modally once the current event is handled.
void runWarnWindowModal(const QString& text, const QString& buttonTitle, const QString& identifier);

// Counts quick successive clicks (the platform's double-click interval apart); returns the count
// of the click just made.
class ClickCounter {
public:
    int click(qint64 nowMs);

private:
    int count_ = 0;
    qint64 lastMs_ = -1;
};

// Ten or more quick clicks on a view's background show the folder of the log files.
inline constexpr int kLogFolderClicks = 10;
void revealLogFolder();

}  // namespace discovery_windows
}  // namespace kelvra
