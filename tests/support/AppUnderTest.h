#pragma once
// The set-up every end-to-end test shares, as a GoogleTest fixture to derive from: the real
// executable (or its tests' build) on a private Xvfb, optionally with a private PulseAudio, in a
// network namespace of its own ("en0", 10.20.30.40/16) joined by a veth pair to the namespace of a
// fake receiver (10.20.1.20/16, see NetnsPair); the application gets a home of its own, the test
// process another (ScopedHome). The fake receiver and the application are read line by line
// (fakeOut_, appOut_). Other processes started in the receiver's namespace (fake mirroring peers,
// strangers) are stopped with the rest when the test ends.
//
// SetUp skips the test with a message when network namespaces (root, ip), Xvfb or, when asked
// for, PulseAudio are missing. Everything runs on the test's thread.
//
//     class RoomTest : public test::AppUnderTest {
//     protected:
//         RoomTest() : AppUnderTest({.netnsTag = "r"}) {}
//     };
//     TEST_F(RoomTest, Connects) {
//         ASSERT_NO_FATAL_FAILURE(startFake(FAKE_SESSION_RECEIVER_BINARY, {"--name", "Room"}));
//         startApp(KELVRA_TESTHOOKS_BINARY, {{"KELVRA_TEST_TYPE_ENTRY", "999723"}});
//         ASSERT_TRUE(appOut_.waitForLine("kelvra-test connected Room|10.20.1.20", 20000))
//             << appErrors();
//     }
#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ScreenCapture.h"
#include "support/AppProcess.h"
#include "support/NetnsPair.h"
#include "support/PrivatePulseAudio.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

namespace kelvra::test {

class AppUnderTest : public ::testing::Test {
protected:
    struct Needs {
        // A letter or two that keeps the namespace names of different tests apart.
        QString netnsTag;
        // False: the test makes the namespaces itself with makeNetwork() (other options).
        bool networkAtSetUp = true;
        // 10.20.1.21 as a second address of the receiver's end, for a stranger's connections.
        bool secondReceiverAddress = false;
        bool soundServer = false;
        int screenWidth = 1280;
        int screenHeight = 800;
    };

    explicit AppUnderTest(Needs needs) : needs_(std::move(needs)) {}

    void SetUp() override;
    void TearDown() override;
    // Whether SetUp went through (a derived SetUp goes on only then).
    bool isSetUp() const { return !IsSkipped() && !HasFatalFailure(); }

    // Makes the namespaces (when Needs::networkAtSetUp is false). Use with ASSERT_NO_FATAL_FAILURE.
    void makeNetwork(const NetnsPair::Options& options = {});

    // Starts `program arguments` (a fake receiver) in the receiver's namespace and waits for the
    // line it prints once it listens ("ready..."). Use with ASSERT_NO_FATAL_FAILURE.
    void startFake(const QString& program, const QStringList& arguments);
    // Writes `line` and a newline to the fake receiver's input.
    void tellFake(const QByteArray& line);

    // The application's environment: its home, the private display (appEnvironment()).
    QProcessEnvironment appEnvironment() const;
    // Starts `program` in the application's namespace with `environment`, or with
    // appEnvironment() and the given variables (the test hooks) added.
    void startApp(const QString& program, const QProcessEnvironment& environment);
    void startApp(const QString& program,
                  std::initializer_list<std::pair<const char*, QString>> variables = {});
    // The application's settings file, in its home.
    QString appSettingsFile() const;
    // Writes the shared test key into the application's home and names it in its settings as the
    // mirror receiver's private key; returns its path.
    QString installMirrorReceiverKey();

    // Starts `program arguments` in the receiver's namespace (a process the fixture stops).
    QProcess& startInReceiverNamespace(const QString& program, const QStringList& arguments);

    // Waits for the preview window's first picture (the test hooks' "kelvra-test preview painted X
    // Y W H" line) and returns its area on the screen; an empty area when none came in `timeoutMs`.
    ScreenRect waitForPreviewPainted(int timeoutMs);

    // What the application / the fake wrote on standard error so far, for failure messages.
    std::string appErrors() { return app_.readAllStandardError().toStdString(); }
    std::string fakeErrors() { return fake_.readAllStandardError().toStdString(); }

    const Needs needs_;
    ScopedHome testHome_;
    NetnsPair netns_;
    PrivateXvfb xvfb_;
    PrivatePulseAudio pulse_;
    QTemporaryDir appHome_;
    QProcess fake_, app_;
    LineReader fakeOut_{fake_}, appOut_{app_};
    std::vector<std::unique_ptr<QProcess>> others_;
};

}  // namespace kelvra::test
