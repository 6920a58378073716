/*
 * Sets up global state, a fake receiver and a preview window for each test, and can rerun a test
 * of this executable in a child process. The receiver has to listen before the runtime
 * configuration is written, because its port goes into it. Checks on what was sent poll the
 * receiver's record while the event loop is pumped.
 */
#include "support/PreviewWindowFixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"

namespace kelvra::test {

void PreviewWindowFixture::SetUp() {
    KelvraGlobal::resetForTesting();
    Settings::reopenStandard(home_.path() + "/kelvra.ini");
    setLocalizationLanguage("en");
    FakeReceiverConfig config;
    config.udp = false;
    receiver_ = std::make_unique<FakeReceiver>(config);
    ASSERT_TRUE(receiver_->start());
    RuntimeConfig runtime;
    runtime.control.mainControl = receiver_->tcpPort();
    setRuntimeConfig(runtime);
    // A non-zero value also makes open() wait for the start message; a test that sets 0 before
    // open() skips that wait.
    KelvraGlobal::setIsSupportHostPreviewV2(0x200000);
}

// The window goes while the receiver still exists, and the globals are reset last so that nothing
// leaks into the next test.
void PreviewWindowFixture::TearDown() {
    window_.reset();
    decoder_.reset();
    MasterControlWarnWindowController::sharedInteractionTipWindow()->close();
    receiver_.reset();
    KelvraGlobal::resetForTesting();
    setRuntimeConfig({});
}

// decoder_ is handed over as it stands, so a test that wants its own sets it first.
void PreviewWindowFixture::open(bool portrait) {
    if (portrait)
        window_.reset(new VerticalHostPreviewWindowController(decoder_));
    else
        window_.reset(new HostPreviewWindowController(decoder_));
    window_->show();
    window_->startPreview(QStringLiteral("127.0.0.1"));
    if (KelvraGlobal::getIsSupportHostPreviewV2()) {
        ASSERT_TRUE(received("TVMirrorStart\r\n0\r\n"));
    }
}

QByteArray PreviewWindowFixture::bytes() const {
    const std::vector<QByteArray> c = receiver_->connections();
    return c.empty() ? QByteArray() : c.back();
}

// Only the latest connection is searched, so text sent before a reconnect no longer counts.
bool PreviewWindowFixture::received(const QByteArray& text, int count) {
    return pumpUntil([&] { return bytes().count(text) >= count; }, kTimeoutMs);
}

void runOnPrivateDisplay(const std::string& display, const char* scale, const char* filter,
                         const char* variable, QString& folder) {
    // Static so that the folder outlives this call and the caller can read the grabs; the next
    // call replaces and deletes it.
    static std::unique_ptr<QTemporaryDir> dir;
    dir = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dir->isValid());
    folder = dir->path();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_SCALE_FACTOR", scale);
    env.insert(variable, folder);
    child.setProcessEnvironment(env);
    // One merged stream lets the assertion below print the child's whole output.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromLatin1(filter)});
    ASSERT_TRUE(child.waitForFinished(60000));
    ASSERT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
}

}  // namespace kelvra::test
