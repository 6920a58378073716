/*
 * Drives one window through an offer, a running download and its outcome. updateUI stores the name
 * and address, showWindow shows the offer and starts the answer timer, and the timer, the cancel
 * button or the save dialog's result gives the delegate its answer. A chosen destination leads to
 * startDownload, whose callbacks carry that download's id. Several downloads can sit in downloads_
 * at once, and only the one whose id equals shownId_ may write to the widgets. saveBtnClickAction
 * reads fileName_ and fileUrlStr_, so updateUI has to come before it.
 */
#include "FileTransfer/ReceiveFileWindowController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

#include "FileTransfer/KRSessionDownloader.h"
#include "FileTransfer/ShareOffer.h"
#include "Global/KelvraGlobal.h"
#include "Others/DialogWindow.h"
#include "Others/FlatButton.h"
#include "Others/PeerTextLabel.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "Others/WindowLevel.h"
#include "Global/RuntimeConfig.h"
#include "ui_ReceiveFileWindowController.h"

namespace kelvra {

namespace {

// How often the seconds left of an offer are looked at: the shown second changes on time.
constexpr int kCountdownTickMs = 200;

QString dataSize(uint64_t bytes) { return QLocale().formattedDataSize(qint64(bytes)); }

// What the window says of a download that failed.
QString failureText(const KRSessionDownloader::Error& error) {
    switch (error.code) {
    case KRSessionDownloader::Error::Stalled:
        // Rounded up to whole seconds: a limit of 1500 ms reads as 2, and one of 300 ms as 1
        // rather than 0.
        return localizedString(QStringLiteral("ReceiveFile_Stalled"))
            .arg((runtimeConfig().receiveFileStallTimeoutMs + 999) / 1000);
    case KRSessionDownloader::Error::DiskFull:
        return localizedString(QStringLiteral("ReceiveFile_DiskFull")).arg(dataSize(error.reached));
    default:
        return KLocalized("ReceiveFile_Failed");
    }
}

}  // namespace

// Built on the first call, which needs the QApplication to exist, as for any QWidget. It is never
// deleted, so no widget is destroyed during static destruction, after the application object has
// gone.
ReceiveFileWindowController* ReceiveFileWindowController::sharedReceiveFileWindow() {
    static ReceiveFileWindowController* const shared = new ReceiveFileWindowController();
    return shared;
}

ReceiveFileWindowController::ReceiveFileWindowController()
    : QWidget(nullptr), ui_(new Ui::ReceiveFileWindowController) {
    ui_->setupUi(this);
    // Taken straight after setupUi, before fitHeight first resizes the window: this is the floor
    // fitHeight keeps to.
    layoutHeight_ = height();
    makeDialogOfMainWindow(this, [this] { escapeAction(); });
    connect(ui_->cancelBtn, &QAbstractButton::clicked, this,
            &ReceiveFileWindowController::cancelBtnClickAction);
    connect(ui_->saveBtn, &QAbstractButton::clicked, this,
            &ReceiveFileWindowController::saveBtnClickAction);
    connect(ui_->closeBtn, &QAbstractButton::clicked, this, &QWidget::close);
    countdown_ = new QTimer(this);
    countdown_->setInterval(kCountdownTickMs);
    connect(countdown_, &QTimer::timeout, this, &ReceiveFileWindowController::showSecondsLeft);
    // The shared window is never destroyed, so its members are not either; without this signal the
    // running downloaders would not be dropped at quit.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this,
                &ReceiveFileWindowController::endDownloadsForQuit);
    // Last, because it ends in showOfferState, which needs the widgets and layoutHeight_.
    windowDidLoad();
}

ReceiveFileWindowController::~ReceiveFileWindowController() { delete ui_; }

void ReceiveFileWindowController::windowDidLoad() {
    setWhiteBackground(this);
    setWindowTitle(KLocalized("ReceiveFile_Title"));
    ui_->cancelBtn->setText(KLocalized("CancelButton"));
    ui_->saveBtn->setText(KLocalized("ReceiveFile_SaveButton"));
    ui_->closeBtn->setText(KLocalized("ConfirmButton"));
    showOfferState();
}

QLabel* ReceiveFileWindowController::receiveTipsLabel() const { return ui_->receiveTipsLabel; }
QLabel* ReceiveFileWindowController::receiveFileNameLabel() const {
    return ui_->receiveFileNameLabel;
}
QLabel* ReceiveFileWindowController::receiveProgressLabel() const {
    return ui_->receiveProgressLabel;
}
QProgressBar* ReceiveFileWindowController::receiveProgressBar() const {
    return ui_->receiveProgressBar;
}
FlatButton* ReceiveFileWindowController::cancelBtn() const { return ui_->cancelBtn; }
FlatButton* ReceiveFileWindowController::saveBtn() const { return ui_->saveBtn; }
FlatButton* ReceiveFileWindowController::closeBtn() const { return ui_->closeBtn; }
QFileDialog* ReceiveFileWindowController::savePanel() const { return savePanel_; }

void ReceiveFileWindowController::showOfferState() {
    state_ = State::Offer;
    shownId_ = 0;  // a download still running goes on unseen, and reports as it ends
    ui_->receiveProgressBar->hide();
    ui_->receiveProgressLabel->hide();
    ui_->closeBtn->hide();
    ui_->cancelBtn->show();
    ui_->saveBtn->show();
    fitHeight();
}

void ReceiveFileWindowController::fitHeight() {
    // Each state shows other rows: the window takes the height they need, never less than its
    // layout's own.
    layout()->activate();
    // Wrapped text needs more height in a narrower window, so such a layout is asked for its
    // height at the current width. activate() comes first so that rows just shown or hidden are
    // counted.
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : layout()->totalSizeHint().height();
    resize(width(), std::max(layoutHeight_, needed));
}

void ReceiveFileWindowController::showEndState(const QString& text) {
    state_ = State::Ended;
    ui_->receiveProgressBar->hide();
    ui_->cancelBtn->hide();
    ui_->saveBtn->hide();
    ui_->receiveProgressLabel->setText(text);
    ui_->receiveProgressLabel->show();
    ui_->closeBtn->show();
    fitHeight();
}

QString ReceiveFileWindowController::saveFolder() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // mkpath also succeeds when the folder already exists, so the home folder is used only when
    // there is no download location or it can't be made.
    if (!downloads.isEmpty() && QDir().mkpath(downloads)) return downloads;
    return QDir::homePath();
}

// The order matters: showSecondsLeft writes nothing unless the state is Offer, and startShowTimer
// leaves a running timer alone. Stopping the old timer first gives the new offer its full time.
void ReceiveFileWindowController::showWindow() {
    showOfferState();
    show();
    raise();
    stopShowTimer();
    startShowTimer();
    // An observer that names a save folder accepts the offer without a click, half a second after
    // the window shows; saveBtnClickAction then fills in and accepts the dialog too.
    if (const std::shared_ptr<AppObserver> observer = appObserver();
        observer && !observer->saveFolder().isEmpty())
        QTimer::singleShot(500, this, &ReceiveFileWindowController::saveBtnClickAction);
}

void ReceiveFileWindowController::updateUI(const QString& serverName, const QString& fileName,
                                           const QString& url) {
    if (serverName.isEmpty() || fileName.isEmpty() || url.isEmpty()) return;
    // The tip: the receiver's name (its first occurrence) in the accent colour, centred, 16 pt.
    // The name is the receiver's text: escaped, and cut to one line of the label.
    const QString tip = localizedString(QStringLiteral("ReceiveFile_Tips"));
    QLabel* tipLabel = ui_->receiveTipsLabel;
    showPeerRichText(tipLabel, tip.arg(serverName), [tip, serverName, tipLabel](int width,
                                                                                bool* shortened) {
        // Measured at the same 16 pt the HTML below asks for; with the label's own size the name
        // would be cut at the wrong width.
        QFont font = tipLabel->font();
        font.setPointSize(16);
        const QString name = fitPeerLine(QFontMetrics(font), serverName, width);
        *shortened = name != serverName;
        // The tip is split around its first %1 (two characters, hence at + 2) and each piece is
        // escaped on its own, so a "<" in the name shows as text while the span stays markup. A
        // tip without %1 is shown without the name.
        const qsizetype at = tip.indexOf(QLatin1String("%1"));
        const QString html =
            at < 0 ? tip.toHtmlEscaped()
                   : tip.left(at).toHtmlEscaped() +
                         QStringLiteral("<span style=\"color: rgb(225, 101, 73);\">") +
                         name.toHtmlEscaped() + QStringLiteral("</span>") +
                         tip.mid(at + 2).toHtmlEscaped();
        return QStringLiteral("<div align=\"center\" style=\"font-size: 16pt;\">") + html +
               QStringLiteral("</div>");
    });
    fileName_ = shareoffer::safeFileName(fileName);
    showPeerText(ui_->receiveFileNameLabel, fileName_, PeerTextFit::FileName);
    fileUrlStr_ = url;
    currentServerName_ = serverName;
}

// The asked name is cleaned as updateUI cleaned the stored one. An offer of "a/b.pdf" is kept as
// "b.pdf", and comparing the raw name would miss it.
bool ReceiveFileWindowController::offers(const QString& fileName, const QString& url) const {
    return isVisible() && state_ == State::Offer && fileUrlStr_ == url &&
           fileName_ == shareoffer::safeFileName(fileName);
}

void ReceiveFileWindowController::startShowTimer() {
    if (showTimer_) return;
    showTimer_ = new QTimer(this);
    showTimer_->setSingleShot(true);
    connect(showTimer_, &QTimer::timeout, this, &ReceiveFileWindowController::showTimerOutPack);
    showTimer_->start(runtimeConfig().receiveFileAnswerTimeoutMs);
    // The offer says how long it waits for the answer.
    countdown_->start();
    // The first tick comes only after a whole interval, so the text is written now. showTimer_
    // must already be running, since its remaining time is what is shown.
    showSecondsLeft();
    ui_->receiveProgressLabel->show();
    fitHeight();
}

void ReceiveFileWindowController::showSecondsLeft() {
    if (!showTimer_ || state_ != State::Offer) return;
    // Rounded up, so the count reaches 0 only when the time is over: 9801 ms shows 10, 9000 ms
    // shows 9, 1 ms shows 1. An inactive QTimer reports -1, which max turns into 0.
    const int seconds = (std::max(0, showTimer_->remainingTime()) + 999) / 1000;
    const QString text = localizedString(QStringLiteral("ReceiveFile_SecondsLeft")).arg(seconds);
    // Several ticks fall within one second; setting the label only on a change spares the needless
    // updates.
    if (ui_->receiveProgressLabel->text() != text) ui_->receiveProgressLabel->setText(text);
}

void ReceiveFileWindowController::stopShowTimer() {
    countdown_->stop();
    if (!showTimer_) return;
    showTimer_->stop();
    // Not a plain delete, because showTimerOutPack calls this from within the timer's own timeout
    // signal. The pointer is cleared at once so that startShowTimer can make a new timer.
    showTimer_->deleteLater();
    showTimer_ = nullptr;
}

void ReceiveFileWindowController::showTimerOutPack() {
    stopShowTimer();
    if (ReceiveFileWinOperator* d = delegate_.get()) d->buttonClickEvent(2);
    close();
}

void ReceiveFileWindowController::escapeAction() {
    if (state_ == State::Offer && isVisible())
        cancelBtnClickAction();
    else
        close();  // an accepted file downloads on
}

void ReceiveFileWindowController::cancelBtnClickAction() {
    stopShowTimer();
    if (ReceiveFileWinOperator* d = delegate_.get()) d->buttonClickEvent(0);
    close();
}

// Leaves the answer to the dialog: with the timer stopped, no 2 can go out while the user is
// choosing, and the finished handler sends 0 or 1.
void ReceiveFileWindowController::saveBtnClickAction() {
    stopShowTimer();
    close();
    // A save dialog still open for an earlier offer answers that offer (refused) as it goes.
    if (savePanel_) savePanel_->reject();
    // Belongs to the main window, as this one has just been closed. open() returns at once, so the
    // rest of the function runs while the dialog is showing.
    QFileDialog* panel = new QFileDialog(KelvraGlobal::getOnlyWindow());
    savePanel_ = panel;
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setWindowModality(Qt::WindowModal);
    panel->setDirectory(saveFolder());
    const QString saveName = shareoffer::fitFileName(fileName_);
    panel->selectFile(saveName);
    // Copied because updateUI may store another offer's address while the dialog is open. The
    // handler puts it back before startDownload, which reads fileUrlStr_.
    const QString url = fileUrlStr_;
    connect(panel, &QDialog::finished, this, [this, panel, url](int result) {
        // Clears the pointer only if it still means this dialog. When an earlier dialog is
        // rejected above, this runs before savePanel_ takes the new one.
        if (savePanel_ == panel) savePanel_ = nullptr;
        const QStringList chosen = panel->selectedFiles();
        if (result != QDialog::Accepted || chosen.isEmpty()) {
            if (ReceiveFileWinOperator* d = delegate_.get()) d->buttonClickEvent(0);
            return;
        }
        // Sent before the download starts, so the delegate hears the answer before any outcome.
        if (ReceiveFileWinOperator* d = delegate_.get()) d->buttonClickEvent(1);
        KLOG_INFO("savePath ={}", chosen.first().toStdString());
        fileUrlStr_ = url;
        startDownload(chosen.first());
    });
    panel->open();
    const std::shared_ptr<AppObserver> observer = appObserver();
    if (const QString folder = observer ? observer->saveFolder() : QString(); !folder.isEmpty()) {
        panel->selectFile(folder + QLatin1Char('/') + saveName);
        // QFileDialog's own accept() is protected, while QDialog's is public and virtual, so the
        // call through the base still runs the file dialog's version. With panel as context,
        // nothing fires once the dialog is gone.
        QTimer::singleShot(300, panel, [panel] { static_cast<QDialog*>(panel)->accept(); });
    }
}

void ReceiveFileWindowController::startDownload(const QString& path) {
    // The outcome belongs to the connection that accepted the file.
    WeakDelegate<ReceiveFileWinOperator> acceptedBy = delegate_;
    // Becomes null if the window is destroyed, which each callback checks before touching a
    // member.
    QPointer<ReceiveFileWindowController> self(this);
    const uint64_t id = ++lastDownloadId_;
    // Only the download the window shows moves its bar; every one logs.
    auto begin = [self, id](uint64_t total) {
        KLOG_INFO("totalSize={}", total);
        if (self && self->shownId_ == id) self->total_ = total;
    };
    auto progress = [self, id](int32_t chunk, uint64_t lastSecond, uint64_t downloaded) {
        KLOG_DEBUG("progress={},alreadyDownloadLength = {}", chunk, downloaded);
        if (self && self->shownId_ == id) self->showProgress(downloaded, lastSecond);
    };
    auto completion = [self, id, acceptedBy, path](const KRSessionDownloader::Error& error) {
        // Stays -1 for a cancelled download, which skips both the window's end text and the
        // delegate's call; the entry is still removed.
        int64_t status = -1;
        QString text;
        if (error.code == KRSessionDownloader::Error::Cancelled) {
            KLOG_INFO("cancel download by user self");
        } else if (error.code != KRSessionDownloader::Error::None) {
            KLOG_ERROR("download error:{}", error.message.toStdString());
            status = 0;
            text = failureText(error);
        } else {
            KLOG_INFO("{{download end--------------}}");
            if (!QFileInfo::exists(path)) KLOG_INFO("download did finish ,but file not exitst");
            status = 1;
            text = KLocalized("ReceiveFile_Done");
        }
        if (self && self->shownId_ == id && status >= 0) self->showEndState(text);
        if (status >= 0)
            if (ReceiveFileWinOperator* d = acceptedBy.get()) d->downloadStatChanged(status);
        // After the end state is shown, because this clears shownId_, which the check above
        // compares with id.
        if (self) self->downloadEnded(id);
    };
    downloads_.push_back({id, KRSessionDownloader::downloadWithURLString(
                                  fileUrlStr_, path, begin, progress, completion)});
    // Takes the window over from an earlier download, which runs on in downloads_. It is set
    // before start(), so that even the first callback finds its id shown.
    shownId_ = id;
    KRSessionDownloader* const started = downloads_.back().downloader.get();
    started->setStallTimeoutMs(runtimeConfig().receiveFileStallTimeoutMs);
    // Progress shows in the window again.
    state_ = State::Downloading;
    total_ = 0;
    ui_->cancelBtn->hide();
    ui_->saveBtn->hide();
    ui_->closeBtn->hide();
    // A range of 0 to 0 makes QProgressBar a busy indicator, which it stays until showProgress
    // knows a total.
    ui_->receiveProgressBar->setRange(0, 0);
    ui_->receiveProgressBar->show();
    ui_->receiveProgressLabel->setText(QString());
    ui_->receiveProgressLabel->show();
    fitHeight();
    show();
    started->start();
}

void ReceiveFileWindowController::downloadEnded(uint64_t id) {
    if (shownId_ == id) shownId_ = 0;
    // Dropping the downloader removes what is left of its partial file.
    std::erase_if(downloads_, [id](const Download& d) { return d.id == id; });
}

// Ids start at 1, so shownId_ 0 matches no entry and gives null even while unseen downloads run.
KRSessionDownloader* ReceiveFileWindowController::downloader() const {
    for (const Download& d : downloads_)
        if (d.id == shownId_) return d.downloader.get();
    return nullptr;
}

void ReceiveFileWindowController::endDownloadsForQuit() {
    for (const Download& d : downloads_)
        KLOG_INFO("the download into {} ends as the application quits",
                  d.downloader->contentPath().toStdString());
    // Cleared before the downloaders are destroyed, so a callback arriving meanwhile would leave
    // the widgets alone.
    shownId_ = 0;
    downloads_.clear();
}

void ReceiveFileWindowController::showProgress(uint64_t downloaded, uint64_t lastSecond) {
    if (total_ > 0) {
        // Per mille, so that files beyond 2 GiB fit the bar's int range.
        ui_->receiveProgressBar->setRange(0, 1000);
        // 3 GiB of 4 GiB gives 750. The cap holds the bar at 1000 if more bytes arrive than the
        // total announced.
        ui_->receiveProgressBar->setValue(
            int(std::min<uint64_t>(1000, downloaded * 1000 / total_)));
    }
    ui_->receiveProgressLabel->setText(localizedString(QStringLiteral("ReceiveFile_Progress"))
                                           .arg(dataSize(downloaded),
                                                total_ > 0 ? dataSize(total_) : QStringLiteral("?"),
                                                dataSize(lastSecond)));
}

}  // namespace kelvra
