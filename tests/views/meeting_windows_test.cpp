// The invitation window and the receive-file window: their answers to the receiver, their timer,
// the offered name made safe and fitted to the file system, the save dialog in the download
// folder, and downloads from the save dialog to the finished file: a second one accepted while the
// first runs, Escape during a download, a server that stalls, and the outcome shown with a button
// that closes the window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTest>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QTemporaryDir>

#include "Global/RuntimeConfig.h"
#include "FileTransfer/FileShareServer.h"
#include "FileTransfer/KRSessionDownloader.h"
#include "FileTransfer/ReceiveFileWindowController.h"
#include "FileTransfer/ShareOffer.h"
#include "Global/KelvraGlobal.h"
#include "MasterControlRequestWindow/MasterControlRequestWindowController.h"
#include "Others/FlatButton.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "support/FakeMasterControl.h"
#include "support/TestUtil.h"
#include "support/TinyHttpServer.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

class RecordingReceiveDelegate : public ReceiveFileWinOperator {
public:
    std::vector<int64_t> answers, statuses;
    void buttonClickEvent(int64_t answer) override { answers.push_back(answer); }
    void downloadStatChanged(int64_t status) override { statuses.push_back(status); }
};

class InvitationWindowTest : public testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        ASSERT_TRUE(fake_.start());
        socket_ =
            KelvraGlobal::createMasterConSocket(QStringLiteral("127.0.0.1"), fake_.port(), {});
        ASSERT_TRUE(socket_);
        ASSERT_TRUE(pumpUntil([&] { return fake_.connectionCount() == 1; }));
        for (const char* name : {"confirmInviteCast", "cancelInviteCast"})
            tokens_.push_back(NotificationCenter::defaultCenter().observe(
                QString::fromLatin1(name),
                [this](const Notification& n) { posted_.push_back(n.name); }));
    }
    void TearDown() override { KelvraGlobal::resetForTesting(); }

    std::vector<int64_t> replies() const {
        std::vector<int64_t> out;
        for (const auto& l : fake_.linesWithKey(QStringLiteral("replyCastInvite")))
            out.push_back(l.json().value(QStringLiteral("replyCastInvite")).toInteger());
        return out;
    }

    test::FakeMasterControl fake_;
    std::shared_ptr<AsyncSocket> socket_;
    std::vector<NotificationCenter::Token> tokens_;
    std::vector<QString> posted_;
};

}  // namespace

TEST_F(InvitationWindowTest, ButtonsAnswerTheInvitationAndOnlyIt) {
    MasterControlRequestWindowController* w =
        MasterControlRequestWindowController::sharedInteractionTipWindow();
    struct Case {
        QString identifier;
        bool confirm;
        std::vector<int64_t> replies;
        std::vector<QString> posted;
    } cases[] = {
        {QStringLiteral("cast_serverInviteCast"), true, {1}, {QStringLiteral("confirmInviteCast")}},
        {QStringLiteral("cast_serverInviteCast"),
         false,
         {1, 0},
         {QStringLiteral("confirmInviteCast"), QStringLiteral("cancelInviteCast")}},
        {QStringLiteral("something_else"),
         true,
         {1, 0},
         {QStringLiteral("confirmInviteCast"), QStringLiteral("cancelInviteCast")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier.toStdString() + (c.confirm ? " confirm" : " cancel"));
        w->setRequest(QStringLiteral("Room 1 invites you to cast your screen."), c.identifier);
        w->show();
        if (c.identifier == MasterControlRequestWindowController::kInviteIdentifier) {
            EXPECT_EQ(w->masterConReq_confirmButton()->text(),
                      KLocalized("ConfirmButton_Invitate"));
            EXPECT_EQ(w->masterConReq_cancelButton()->text(), KLocalized("CancelButton_Invitate"));
        }
        (c.confirm ? w->masterConReq_confirmButton() : w->masterConReq_cancelButton())->click();
        EXPECT_FALSE(w->isVisible());
        EXPECT_TRUE(pumpUntil([&] { return replies().size() >= c.replies.size(); }));
        test::pumpFor(100);  // nothing more arrives
        EXPECT_EQ(replies(), c.replies);
        EXPECT_EQ(posted_, c.posted);
        w->resetButtonTitles();
    }
}

namespace {

class ReceiveFileWindowTest : public testing::Test {
protected:
    void SetUp() override {
        test::changeConfig([](RuntimeConfig& c) { c.receiveFileAnswerTimeoutMs = 300; });
        window_ = ReceiveFileWindowController::sharedReceiveFileWindow();
        window_->setDelegate(&delegate_);
    }
    void TearDown() override {
        window_->close();
        setRuntimeConfig({});
    }
    QFileDialog* waitForSavePanel() {
        pumpUntil([&] { return window_->savePanel() && window_->savePanel()->isVisible(); });
        return window_->savePanel();
    }
    // An offer of `url`, saved as `dest` (the name the dialog offers when empty).
    void acceptOffer(const QString& name, const QString& url, const QString& dest = {}) {
        window_->updateUI(QStringLiteral("Room 1"), name, url);
        window_->showWindow();
        window_->saveBtn()->click();
        QFileDialog* panel = waitForSavePanel();
        ASSERT_TRUE(panel);
        if (!dest.isEmpty()) panel->selectFile(dest);
        static_cast<QDialog*>(panel)->accept();
    }
    static QStringList partialFiles(const QString& dir) {
        return QDir(dir).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
    }

    test::ScopedHome home_;
    RecordingReceiveDelegate delegate_;
    ReceiveFileWindowController* window_ = nullptr;
};

}  // namespace

TEST_F(ReceiveFileWindowTest, TheOfferShowsTheReceiverAndOnlyANameAndIsAnsweredOnce) {
    window_->updateUI(QStringLiteral("Room <b>1</b>"),
                      QStringLiteral("../../.bashrc/../report.pdf"),
                      QStringLiteral("http://10.0.0.2:8080/report.pdf"));
    window_->showWindow();
    EXPECT_EQ(window_->receiveFileNameLabel()->text(), QStringLiteral("report.pdf"));
    EXPECT_EQ(window_->fileName(), QStringLiteral("report.pdf"));
    const QString tip = window_->receiveTipsLabel()->text();
    EXPECT_TRUE(
        tip.contains(QStringLiteral("rgb(225, 101, 73);\">Room &lt;b&gt;1&lt;/b&gt;</span>")))
        << tip.toStdString();
    // A missing value keeps the previous texts.
    window_->updateUI(QStringLiteral("Other"), QString(), QStringLiteral("http://x/y"));
    EXPECT_EQ(window_->currentServerName(), QStringLiteral("Room <b>1</b>"));

    // No answer: 2, and the window closes.
    ASSERT_TRUE(pumpUntil([&] { return !delegate_.answers.empty(); }, 5000));
    EXPECT_EQ(delegate_.answers, std::vector<int64_t>{2});
    EXPECT_FALSE(window_->isVisible());

    // Cancel: 0, and the timer does not fire afterwards.
    window_->showWindow();
    window_->cancelBtn()->click();
    ASSERT_TRUE(pumpUntil([&] { return delegate_.answers.size() >= 2; }));
    test::pumpFor(500);  // past the (shortened) answer time: only its absence shows it
    EXPECT_EQ(delegate_.answers, (std::vector<int64_t>{2, 0}));

    // A cancelled save dialog is a refusal too.
    window_->showWindow();
    window_->saveBtn()->click();
    QFileDialog* panel = waitForSavePanel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->selectedFiles().value(0).endsWith(QStringLiteral("/report.pdf")));
    panel->reject();
    ASSERT_TRUE(pumpUntil([&] { return delegate_.answers.size() >= 3; }));
    test::pumpFor(500);  // past the (shortened) answer time: only its absence shows it
    EXPECT_EQ(delegate_.answers, (std::vector<int64_t>{2, 0, 0}));
}

// The offer shows the whole seconds left (rounded up) until it declines itself.
TEST_F(ReceiveFileWindowTest, TheOfferCountsDownTheSecondsUntilItDeclinesItself) {
    test::changeConfig([](RuntimeConfig& c) { c.receiveFileAnswerTimeoutMs = 2500; });
    window_->updateUI(QStringLiteral("Room 1"), QStringLiteral("report.pdf"),
                      QStringLiteral("http://10.0.0.2:8080/report.pdf"));
    window_->showWindow();
    QLabel* label = window_->receiveProgressLabel();
    auto secondsLeft = [](int s) {
        return localizedString(QStringLiteral("ReceiveFile_SecondsLeft")).arg(s);
    };
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), secondsLeft(3));
    EXPECT_TRUE(pumpUntil([&] { return label->text() == secondsLeft(1); }, 10000))
        << label->text().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return !delegate_.answers.empty(); }, 10000));
    EXPECT_EQ(delegate_.answers, std::vector<int64_t>{2});
}

TEST_F(ReceiveFileWindowTest, SaveDownloadsTheFileWithProgressAndReportsTheOutcome) {
    // The receiver's side: the share server stands in for the receiver's HTTP server.
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("deck.pptx"));
    QByteArray content(1536 * 1024, '\0');
    for (qsizetype i = 0; i < content.size(); ++i) content[i] = char(i % 251);
    QFile f(source);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    FileShareServer::Config config;
    config.bindAddress = QStringLiteral("127.0.0.1");
    config.port = 0;
    config.publish = false;
    FileShareServer server(config);
    ASSERT_TRUE(server.start());
    server.setPeer(QStringLiteral("127.0.0.1"));
    const shareoffer::OfferPath offered = shareoffer::offerPathForFile(source, QString());
    server.offer(offered.decoded, source, QStringLiteral("*/*"));
    const QString url =
        QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(offered.wire);

    struct Case {
        const char* what;
        QString url;
        int64_t status;
    } cases[] = {
        {"fetched", url, 1},
        {"not offered", QStringLiteral("http://127.0.0.1:%1/nothing.bin").arg(server.port()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delegate_.answers.clear();
        delegate_.statuses.clear();
        window_->updateUI(QStringLiteral("Room 1"), QStringLiteral("deck.pptx"), c.url);
        window_->showWindow();
        window_->saveBtn()->click();
        QFileDialog* panel = waitForSavePanel();
        ASSERT_TRUE(panel);
        const QString dest = dir.filePath(QStringLiteral("saved-%1.pptx").arg(c.status));
        panel->selectFile(dest);
        static_cast<QDialog*>(panel)->accept();
        ASSERT_TRUE(pumpUntil([&] { return !delegate_.statuses.empty(); }, 20000));
        EXPECT_EQ(delegate_.answers, std::vector<int64_t>{1});
        EXPECT_EQ(delegate_.statuses, std::vector<int64_t>{c.status});
        if (c.status == 1) {
            QFile saved(dest);
            ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
            EXPECT_EQ(saved.readAll(), content);
            EXPECT_EQ(window_->receiveProgressLabel()->text(), KLocalized("ReceiveFile_Done"));
        } else {
            EXPECT_FALSE(QFile::exists(dest));
            EXPECT_EQ(window_->receiveProgressLabel()->text(), KLocalized("ReceiveFile_Failed"));
        }
        // The outcome, not a bar, with one button, which closes the window.
        EXPECT_FALSE(window_->receiveProgressBar()->isVisible());
        EXPECT_FALSE(window_->cancelBtn()->isVisible());
        EXPECT_FALSE(window_->saveBtn()->isVisible());
        ASSERT_TRUE(window_->closeBtn()->isVisible());
        EXPECT_EQ(window_->closeBtn()->text(), KLocalized("ConfirmButton"));
        window_->closeBtn()->click();
        EXPECT_FALSE(window_->isVisible());
        EXPECT_EQ(window_->runningDownloads(), 0u);
        EXPECT_EQ(partialFiles(dir.path()), QStringList());
    }
}

TEST_F(ReceiveFileWindowTest, ASecondAcceptedFileLetsTheFirstRunToItsEndAndEscapeAnswersNothing) {
    QTemporaryDir dir;
    QByteArray first(600 * 1024, '\0'), second(200 * 1024, '\0');
    for (qsizetype i = 0; i < first.size(); ++i) first[i] = char(i % 241);
    for (qsizetype i = 0; i < second.size(); ++i) second[i] = char(i % 239);
    // The first server sends 100,000 bytes, then waits until the test lets it go on.
    test::TinyHttpServer slow(first), quick(second);
    slow.setBehaviour({0, true, 100000, true});
    const QString firstPath = dir.filePath(QStringLiteral("first.bin"));
    const QString secondPath = dir.filePath(QStringLiteral("second.bin"));

    acceptOffer(QStringLiteral("first.bin"), slow.url(), firstPath);
    ASSERT_TRUE(pumpUntil([&] {
        return window_->downloader() && window_->downloader()->downloadedLength() == 100000;
    }));
    // Escape during the download closes the window and answers nothing more.
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
    QTest::keyClick(window_, Qt::Key_Escape);
    EXPECT_FALSE(window_->isVisible());
    test::pumpFor(500);  // past the (shortened) answer time: only its absence shows it
    EXPECT_EQ(delegate_.answers, std::vector<int64_t>{1});
    EXPECT_EQ(window_->runningDownloads(), 1u);

    // The second file, accepted meanwhile, arrives; the first runs on.
    acceptOffer(QStringLiteral("second.bin"), quick.url(), secondPath);
    ASSERT_TRUE(pumpUntil([&] { return delegate_.statuses.size() == 1; }, 20000));
    EXPECT_EQ(delegate_.answers, (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(window_->receiveProgressLabel()->text(), KLocalized("ReceiveFile_Done"));
    EXPECT_EQ(window_->runningDownloads(), 1u);

    // Then the first ends, whole, and reports too, while a third offer waits for its answer in the
    // window, which keeps asking (for a minute here: the shortened answer time would run out
    // while a busy machine ends the first download).
    test::changeConfig([](RuntimeConfig& c) { c.receiveFileAnswerTimeoutMs = 60000; });
    window_->updateUI(QStringLiteral("Room 1"), QStringLiteral("third.bin"), quick.url());
    window_->showWindow();
    slow.release();
    ASSERT_TRUE(pumpUntil([&] { return delegate_.statuses.size() == 2; }, 20000));
    EXPECT_EQ(delegate_.statuses, (std::vector<int64_t>{1, 1}));
    EXPECT_TRUE(window_->saveBtn()->isVisible());
    EXPECT_TRUE(window_->cancelBtn()->isVisible());
    EXPECT_FALSE(window_->closeBtn()->isVisible());
    window_->cancelBtn()->click();
    EXPECT_EQ(delegate_.answers, (std::vector<int64_t>{1, 1, 0}));
    for (const auto& [path, bytes] : {std::pair{firstPath, first}, std::pair{secondPath, second}}) {
        QFile saved(path);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(saved.readAll(), bytes) << path.toStdString();
    }
    EXPECT_EQ(window_->runningDownloads(), 0u);
    EXPECT_EQ(partialFiles(dir.path()), QStringList());
}

TEST_F(ReceiveFileWindowTest, ADownloadThatReceivesNothingFailsAndSaysSo) {
    test::changeConfig([](RuntimeConfig& c) {
        c.receiveFileAnswerTimeoutMs = 300;
        c.receiveFileStallTimeoutMs = 400;
    });
    QTemporaryDir dir;
    test::TinyHttpServer stalled(QByteArray(100000, 'x'));
    stalled.setBehaviour({0, true, 5000, true});
    acceptOffer(QStringLiteral("stalled.bin"), stalled.url(), dir.filePath("stalled.bin"));
    ASSERT_TRUE(pumpUntil([&] { return !delegate_.statuses.empty(); }, 20000));
    EXPECT_EQ(delegate_.statuses, std::vector<int64_t>{0});
    EXPECT_EQ(window_->receiveProgressLabel()->text(),
              localizedString(QStringLiteral("ReceiveFile_Stalled")).arg(1));
    EXPECT_TRUE(window_->closeBtn()->isVisible());
    EXPECT_FALSE(QFile::exists(dir.filePath("stalled.bin")));
    EXPECT_EQ(partialFiles(dir.path()), QStringList());
}

TEST_F(ReceiveFileWindowTest, ADownloadThatWouldFillTheDiskStopsAndSaysHowFarItGot) {
    constexpr uint64_t kMiB = 1024 * 1024, kDisk = 8 * kMiB;
    test::ScopedTmpfs small(kDisk);
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    // A file already on the disk, and a receiver that sends without end and without a length.
    const QString other = small.filePath(QStringLiteral("notes.txt"));
    const QString dest = small.filePath(QStringLiteral("deck.pptx"));
    QFile existing(other);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep me");
    existing.close();
    test::TinyHttpServer endless{QByteArray()};
    endless.setBehaviour({0, true, -1, false, -1, 64 * qint64(kMiB)});
    acceptOffer(QStringLiteral("deck.pptx"), endless.url(), dest);
    ASSERT_TRUE(pumpUntil([&] { return !delegate_.statuses.empty(); }, 30000));
    EXPECT_EQ(delegate_.statuses, std::vector<int64_t>{0});

    // The window says the disk is nearly full and how far the file got: up to the room the disk
    // had, the 5 % kept free and the last chunk short of it.
    const QString format = localizedString(QStringLiteral("ReceiveFile_DiskFull"));
    const qsizetype at = format.indexOf(QLatin1String("%1"));
    ASSERT_GE(at, 0);
    const QString text = window_->receiveProgressLabel()->text();
    ASSERT_TRUE(text.startsWith(format.left(at)) && text.endsWith(format.mid(at + 2)))
        << text.toStdString();
    const QString reached = text.mid(at, text.size() - format.size() + 2);
    ASSERT_TRUE(reached.endsWith(QLatin1String(" MiB"))) << reached.toStdString();
    const double mib = QLocale().toDouble(reached.chopped(4));
    EXPECT_GT(mib, 8.0 * 0.95 - 4.0);
    EXPECT_LE(mib, 8.0 * 0.95);
    EXPECT_TRUE(window_->closeBtn()->isVisible());
    EXPECT_FALSE(window_->receiveProgressBar()->isVisible());
    // Nothing of the download is left on the disk, and the file that was there is as it was.
    EXPECT_FALSE(QFile::exists(dest));
    EXPECT_EQ(test::readFileBytes(other), QByteArray("keep me"));
    EXPECT_EQ(partialFiles(small.path()), QStringList());
    EXPECT_EQ(window_->runningDownloads(), 0u);
}

TEST_F(ReceiveFileWindowTest, TheSaveDialogOpensInTheDownloadFolderWithANameThatFits) {
    // The user's download folder as the desktop names it, not there yet.
    QFile dirs(home_.path() + QStringLiteral("/config/user-dirs.dirs"));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    dirs.close();
    const QString downloads = home_.path() + QStringLiteral("/Incoming");

    const QByteArray body(3000, 'r');
    test::TinyHttpServer server(body);
    const QString longName = QString(300, QLatin1Char('q')) + QStringLiteral(".pdf");
    window_->updateUI(QStringLiteral("Room 1"), longName, server.url());
    window_->showWindow();
    window_->saveBtn()->click();
    QFileDialog* panel = waitForSavePanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(QDir(panel->directory()).absolutePath().toStdString(), downloads.toStdString());
    const QString chosen = panel->selectedFiles().value(0);
    const QString name = QFileInfo(chosen).fileName();
    EXPECT_EQ(name.toStdString(), std::string(251, 'q') + ".pdf");
    EXPECT_EQ(QFileInfo(chosen).absolutePath().toStdString(), downloads.toStdString());
    static_cast<QDialog*>(panel)->accept();
    ASSERT_TRUE(pumpUntil([&] { return !delegate_.statuses.empty(); }, 20000));
    EXPECT_EQ(delegate_.statuses, std::vector<int64_t>{1});
    QFile saved(downloads + QLatin1Char('/') + name);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), body);
}
