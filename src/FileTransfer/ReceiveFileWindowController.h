#pragma once
// The one receive-file window of the process. The receiver offers a file; the window asks the user
// for 10 s (showing the seconds left), then a save dialog (opened in the user's download folder) chooses the destination and
// KRSessionDownloader fetches the file, the window showing the bytes so far and the rate, and at
// the end the outcome with a button that closes the window. The window's delegate (the current
// connection) is told the answer and the outcome:
//
//   buttonClickEvent     0 refused (cancel, Escape, or the save dialog cancelled), 1 a destination
//                        was chosen, 2 no answer within 10 s; once for each offer
//   downloadStatChanged  1 the download completed, 0 it failed, received nothing for the stall
//                        time or stopped at the disk space kept free (the window then says the
//                        disk is nearly full and how far the file got); a cancelled download
//                        says nothing
//
// Each accepted file downloads to its end: a file accepted while another downloads does not stop
// it; the window shows the newest one, and every download reports its own outcome (and logs it).
// A download's partial file goes when the download ends, and when the application quits.
//
// The outcome goes to the delegate that accepted the file, and to no one once that connection has
// ended. The offered name is only ever used through shareoffer::safeFileName, and saved under a
// name that fits the file system (shareoffer::fitFileName).
//
// Main thread only.
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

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
    // The answer timer; while it runs the window shows the whole seconds left of it.
    void startShowTimer();
    void stopShowTimer();
    void showTimerOutPack();

    // On screen asking about the file `fileName` (as offered) at `url`.
    bool offers(const QString& fileName, const QString& url) const;
    const QString& fileName() const { return fileName_; }
    const QString& fileUrlStr() const { return fileUrlStr_; }
    const QString& currentServerName() const { return currentServerName_; }
    // The running download the window shows (the newest accepted), or null.
    KRSessionDownloader* downloader() const;
    // Downloads that have not ended yet.
    size_t runningDownloads() const { return downloads_.size(); }
    // The save dialog while it is open, or null.
    QFileDialog* savePanel() const;

    QLabel* receiveTipsLabel() const;
    QLabel* receiveFileNameLabel() const;
    QLabel* receiveProgressLabel() const;
    QProgressBar* receiveProgressBar() const;
    FlatButton* cancelBtn() const;
    FlatButton* saveBtn() const;
    FlatButton* closeBtn() const;

    // The folder the save dialog opens in: the user's download folder (made when missing), else
    // the home folder.
    static QString saveFolder();

public slots:
    void cancelBtnClickAction();
    void saveBtnClickAction();
    // Escape: refuses an offer; once a file was accepted, only closes the window.
    void escapeAction();

private:
    ReceiveFileWindowController();
    ~ReceiveFileWindowController() override;
    void windowDidLoad();
    enum class State { Offer, Downloading, Ended };
    void showOfferState();
    void showEndState(const QString& text);
    void fitHeight();
    void startDownload(const QString& path);
    void downloadEnded(uint64_t id);
    void endDownloadsForQuit();
    void showProgress(uint64_t downloaded, uint64_t lastSecond);
    void showSecondsLeft();

    Ui::ReceiveFileWindowController* ui_;
    WeakDelegate<ReceiveFileWinOperator> delegate_;
    QString fileName_, fileUrlStr_, currentServerName_;
    QTimer* showTimer_ = nullptr;
    QTimer* countdown_ = nullptr;  // refreshes the seconds left while the offer waits
    QFileDialog* savePanel_ = nullptr;
    State state_ = State::Offer;
    struct Download {
        uint64_t id;
        std::unique_ptr<KRSessionDownloader> downloader;
    };
    std::vector<Download> downloads_;  // those not ended yet, oldest first
    uint64_t lastDownloadId_ = 0;
    uint64_t shownId_ = 0;  // the download the window shows, 0 for none
    uint64_t total_ = 0;
    int layoutHeight_ = 0;
};

}  // namespace kelvra
