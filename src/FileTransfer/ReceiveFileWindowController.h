#pragma once
// The one receive-file window of the process. The receiver offers a file; the window asks the user
// for 10 s, then a save dialog chooses the destination and KRSessionDownloader fetches the file,
// the window showing the bytes so far and the rate. The window's delegate (the current connection)
// is told the answer and the outcome:
//
//   buttonClickEvent     0 refused (cancel, or the save dialog cancelled), 1 a destination was
//                        chosen, 2 no answer within 10 s
//   downloadStatChanged  1 the download completed, 0 it failed (a cancelled download says nothing)
//
// The outcome goes to the delegate that accepted the file, and to no one once that connection has
// ended. The offered name is only ever used through shareoffer::safeFileName.
//
// Main thread only.
#include <QString>
#include <QWidget>

#include <memory>

#include "FileTransfer/ReceiveFileWinOperator.h"
#include "Others/WeakDelegate.h"

class QFileDialog;
class QLabel;
class QProgressBar;
class QTimer;

namespace Ui {
class ReceiveFileWindowController;
}

namespace kelvra {

class FlatButton;
class KRSessionDownloader;

class ReceiveFileWindowController : public QWidget {
    Q_OBJECT
public:
    static ReceiveFileWindowController* sharedReceiveFileWindow();

    void setDelegate(ReceiveFileWinOperator* delegate) { delegate_.reset(delegate); }
    ReceiveFileWinOperator* delegate() const { return delegate_.get(); }

    // Shows the window for a new offer and restarts the answer timer.
    void showWindow();
    // The receiver's name, the offered file's name and its address; only when all three are
    // present (otherwise the window keeps its previous texts).
    void updateUI(const QString& serverName, const QString& fileName, const QString& url);
    void startShowTimer();
    void stopShowTimer();
    void showTimerOutPack();

    const QString& fileName() const { return fileName_; }
    const QString& fileUrlStr() const { return fileUrlStr_; }
    const QString& currentServerName() const { return currentServerName_; }
    bool answerTimerRunning() const;
    KRSessionDownloader* downloader() const { return downloader_.get(); }
    // The save dialog while it is open, or null.
    QFileDialog* savePanel() const;

    QLabel* receiveTipsLabel() const;
    QLabel* receiveFileNameLabel() const;
    QLabel* receiveProgressLabel() const;
    QProgressBar* receiveProgressBar() const;
    FlatButton* cancelBtn() const;
    FlatButton* saveBtn() const;

public slots:
    void cancelBtnClickAction();
    void saveBtnClickAction();

private:
    ReceiveFileWindowController();
    ~ReceiveFileWindowController() override;
    void windowDidLoad();
    void showOfferState();
    void startDownload(const QString& path);
    void showProgress(uint64_t downloaded, uint64_t lastSecond);

    Ui::ReceiveFileWindowController* ui_;
    WeakDelegate<ReceiveFileWinOperator> delegate_;
    QString fileName_, fileUrlStr_, currentServerName_;
    QTimer* showTimer_ = nullptr;
    QFileDialog* savePanel_ = nullptr;
    std::unique_ptr<KRSessionDownloader> downloader_;
    uint64_t total_ = 0;
};

}  // namespace kelvra
