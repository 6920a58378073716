// The update dialog, the About window and the updating tip: their buttons, the refusal time, the
// About window's answers to a check, and texts that fit (the suite also runs at QT_SCALE_FACTOR=2).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QWindow>

#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Kelvra/AppDelegate.h"
#include "Kelvra/MainWindow.h"
#include "Others/FlatButton.h"
#include "Others/OtherTipWindowController.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "UpdateMain/AboutWindowController.h"
#include "UpdateMain/UpdateDetailDialog.h"
#include "UpdateMain/UpdatingTipsWindowController.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

class Posted {
public:
    explicit Posted(std::initializer_list<const char*> names) {
        for (const char* name : names)
            tokens_.push_back(NotificationCenter::defaultCenter().observe(
                name, [this](const Notification& n) { names_.push_back(n.name); }));
    }
    QStringList names_;

private:
    std::vector<NotificationCenter::Token> tokens_;
};

class UpdateWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        setLocalizationLanguage("en");
    }
    void TearDown() override { Settings::reopenStandard(); }
    QTemporaryDir home_;
};

// Every label and button shows its whole text. With KELVRA_GRAB_OUT=DIR the window is also
// written there as a PNG.
void expectTextsFit(QWidget* window) {
    window->adjustSize();
    const QString out = qEnvironmentVariable("KELVRA_GRAB_OUT");
    if (!out.isEmpty())
        window->grab().save(QDir(out).filePath(window->objectName() + QStringLiteral(".png")));
    for (FlatButton* b : window->findChildren<FlatButton*>()) {
        if (b->text().isEmpty()) continue;
        EXPECT_LE(QFontMetrics(b->font()).horizontalAdvance(b->text()), b->width())
            << b->objectName().toStdString();
    }
    for (QLabel* l : window->findChildren<QLabel*>()) {
        if (l->text().isEmpty() || l->wordWrap()) continue;
        EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()), l->width())
            << l->objectName().toStdString();
    }
}

TEST(StartupUpdateThrottle, ThreeDaysAfterARefusal) {
    const double now = 1.8e9;
    const std::vector<std::pair<double, bool>> rows = {
        {0, true},              // never refused
        {now - 259200, true},   // exactly three days ago
        {now - 259199, false},  // one second less
        {now, false},           // just refused
    };
    for (const auto& [refusedAt, allowed] : rows)
        EXPECT_EQ(AppDelegate::startupUpdateDialogAllowed(now, refusedAt), allowed) << refusedAt;
}

TEST_F(UpdateWindowsTest, DialogButtonsByKind) {
    UpdateDetailDialog dialog;
    EXPECT_EQ(dialog.updateBtn()->text(), localizedString("Update_Now"));
    EXPECT_EQ(dialog.cancelBtn()->text(), localizedString("Update_Cancel"));
    expectTextsFit(&dialog);
    struct Row {
        int fromType;
        bool update;
        QStringList posted;
        bool storesRefusal;
    };
    const std::vector<Row> rows = {
        {0, true, {"app_KelvraStartUpdate", "stopMirrorToHost"}, false},
        {1, true, {"KelvraStartUpdate", "stopMirrorToHost"}, false},
        {0, false, {}, true},
        {1, false, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.fromType) + (row.update ? " update" : " cancel"));
        Settings::standard().removeObjectForKey(defaults_key::ReqUpdateTimeRemain);
        Posted posted({"app_KelvraStartUpdate", "KelvraStartUpdate", "stopMirrorToHost"});
        dialog.showWindow(row.fromType);
        ASSERT_TRUE(dialog.isVisible());
        const double before = double(QDateTime::currentSecsSinceEpoch());
        (row.update ? dialog.updateBtn() : dialog.cancelBtn())->click();
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(posted.names_, row.posted);
        const double refused = Settings::standard().doubleForKey(defaults_key::ReqUpdateTimeRemain);
        if (row.storesRefusal)
            EXPECT_NEAR(refused, before, 5.0);
        else
            EXPECT_FALSE(Settings::standard().hasStoredValue(defaults_key::ReqUpdateTimeRemain));
    }
}

TEST_F(UpdateWindowsTest, AboutWindowAnswersEachOutcomeOfItsCheck) {
    // The window is made once per process, with the language of that moment: Brazilian Portuguese
    // sets the second line in 12-point light type.
    KelvraGlobal::setLanguage("pt-BR");
    AboutWindowController* about = AboutWindowController::showAboutWindow();
    ASSERT_TRUE(about->isVisible());
    EXPECT_EQ(about->about_secondLine()->font().pointSize(), 12);
    EXPECT_EQ(about->about_secondLine()->font().weight(), QFont::Light);
    EXPECT_NE(about->about_firstLine()->font().weight(), QFont::Light);
    EXPECT_EQ(about->about_appVersion()->text(), "v" KELVRA_VERSION);
    EXPECT_EQ(about->about_appName()->text(), "Kelvra");
    expectTextsFit(about);
    UpdatingTipsWindowController* updating =
        UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
    NotificationCenter& center = NotificationCenter::defaultCenter();

    // No update server is set: nothing is asked, and the tip says that updates are not set up.
    about->about_versionUpdateButton()->click();
    EXPECT_TRUE(updating->isVisible());
    EXPECT_TRUE(updating->isAnimating());
    ASSERT_TRUE(pumpUntil([&] { return tip->isVisible(); }, 10000));
    EXPECT_FALSE(updating->isVisible());
    EXPECT_EQ(tip->otherTipWindow_textLabel()->text(), localizedString("Update_NotSetUp"));
    EXPECT_EQ(tip->otherTipWindow_button()->identifier(), "about_update_requestFail");
    EXPECT_EQ(tip->otherTipWindow_button()->text(), localizedString("ConfirmButton"));
    tip->otherTipWindow_button()->click();
    EXPECT_FALSE(tip->isVisible());

    about->showUpdatingTipsWindow();
    center.post("update_requestFail");
    EXPECT_EQ(tip->otherTipWindow_textLabel()->text(), localizedString("Update_ConnectFail"));

    about->showUpdatingTipsWindow();
    center.post("noNeedUpdate");
    EXPECT_FALSE(updating->isVisible());
    EXPECT_EQ(tip->otherTipWindow_textLabel()->text(), localizedString("Master_Update"));
    EXPECT_EQ(tip->otherTipWindow_button()->identifier(), "about_update_noNeed");
    // "Kelvra is up to date." does not stay over a new check.
    about->about_versionUpdateButton()->click();
    EXPECT_FALSE(tip->isVisible());
    EXPECT_TRUE(updating->isVisible());
    ASSERT_TRUE(pumpUntil([&] { return tip->isVisible(); }, 10000));

    // "Update Now": the updating tip shows while the package downloads; a failed download (here
    // no package address at all) replaces it with the one-button tip that says so.
    tip->otherTipWindow_button()->click();
    center.post("KelvraStartUpdate");
    ASSERT_TRUE(pumpUntil([&] { return tip->isVisible(); }, 10000));
    EXPECT_FALSE(updating->isVisible());
    EXPECT_EQ(tip->otherTipWindow_textLabel()->text(), localizedString("Update_DownloadFail"));
    EXPECT_EQ(tip->otherTipWindow_button()->identifier(), "about_update_installFail");

    about->showUpdatingTipsWindow();
    center.post("popUpdateDialog", QStringLiteral("Faster casting"));
    EXPECT_FALSE(updating->isVisible());
    ASSERT_TRUE(about->updateDialog());
    EXPECT_TRUE(about->updateDialog()->isVisible());
    EXPECT_EQ(about->updateDialog()->fromType(), 1);
    EXPECT_EQ(about->updateDialog()->updateDetails()->toPlainText(), "Faster casting");
    about->updateDialog()->cancelBtn()->click();

    // Closing the About window closes both tips.
    about->showUpdatingTipsWindow();
    EXPECT_TRUE(tip->isVisible());
    about->close();
    EXPECT_FALSE(updating->isVisible());
    EXPECT_FALSE(tip->isVisible());
    expectTextsFit(updating);
}

// After "Update Now": the updating tip while the package downloads and is checked, then each kind
// of failure in the one-button tip, with its whole text inside the tip.
TEST_F(UpdateWindowsTest, InstallProgressAndEachFailureInTheTip) {
    UpdatingTipsWindowController* updating =
        UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
    const QString package =
        QDir::homePath() + "/.cache/com.kelvra.Kelvra/Kelvra 1/Kelvra-2.0.zip";
    struct Row {
        UpdateFailure failure;
        QString text;
    };
    const std::vector<Row> rows = {
        {UpdateFailure::Download, localizedString("Update_DownloadFail")},
        {UpdateFailure::Refused, localizedString("Update_PackageRefused")},
        {UpdateFailure::Install, localizedString("Update_InstallFail")},
        {UpdateFailure::CannotReplace,
         localizedString("Update_CannotUpdateItself")
             .arg("~/.cache/com.kelvra.Kelvra/Kelvra 1/Kelvra-2.0.zip")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        AboutWindowController::showInstallProgress();
        EXPECT_TRUE(updating->isVisible());
        EXPECT_TRUE(updating->isAnimating());
        EXPECT_EQ(updating->updatingTips_tipsLabel()->text(), localizedString("Update_Installing"));
        expectTextsFit(updating);
        EXPECT_EQ(AboutWindowController::installFailureText(row.failure, package), row.text);
        AboutWindowController::showInstallFailure(row.failure, package);
        EXPECT_FALSE(updating->isVisible());
        ASSERT_TRUE(tip->isVisible());
        EXPECT_EQ(tip->otherTipWindow_textLabel()->text(), row.text);
        EXPECT_EQ(tip->otherTipWindow_button()->identifier(), "about_update_installFail");
        QLabel* label = tip->otherTipWindow_textLabel();
        EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->width();
        EXPECT_LE(label->minimumSizeHint().width(), label->width());
        const QString out = qEnvironmentVariable("KELVRA_GRAB_OUT");
        if (!out.isEmpty())
            tip->grab().save(QDir(out).filePath(
                QStringLiteral("install_failure_%1_scale%2.png")
                    .arg(int(row.failure))
                    .arg(qEnvironmentVariable("QT_SCALE_FACTOR", "1"))));
        tip->otherTipWindow_button()->click();
        EXPECT_FALSE(tip->isVisible());
    }
}

// The About window is a dialog of the main window: it opens centred on it and transient for it,
// shows the application's icon sharp at the screen's scale, and Escape closes it.
TEST_F(UpdateWindowsTest, AboutWindowBelongsToTheMainWindow) {
    KelvraGlobal::resetForTesting();
    MainWindow window;
    KelvraGlobal::setOnlyWindow(&window);
    window.move(200, 150);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    AboutWindowController* about = AboutWindowController::showAboutWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    ASSERT_TRUE(about->windowHandle());
    EXPECT_EQ(about->windowHandle()->transientParent(), window.windowHandle());
    const QPoint offset = about->frameGeometry().center() - window.frameGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();

    // The icon: the application's own, drawn at the screen's density.
    const QPixmap icon = about->about_imageView()->pixmap();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.devicePixelRatio(), about->devicePixelRatioF());
    EXPECT_EQ(icon.width(), qRound(64 * about->devicePixelRatioF()));
    const QString out = qEnvironmentVariable("KELVRA_GRAB_OUT");
    if (!out.isEmpty()) {
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
        window.grab().save(QDir(out).filePath("main_window_scale" + scale + ".png"));
        about->grab().save(QDir(out).filePath("about_scale" + scale + ".png"));
    }

    about->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == about; }));
    QTest::keyClick(about, Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil([&] { return !about->isVisible(); }));
    KelvraGlobal::setOnlyWindow(nullptr);
}

}  // namespace
