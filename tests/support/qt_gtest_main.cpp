// GoogleTest main for suites that need Qt: an offscreen QApplication on the main thread, so the
// main queue, sockets and widgets work as in the application. Each test process gets a home and
// XDG folders of its own (its settings, records, logs and runtime folder), so that test processes
// run side by side never read or write each other's files, nor the user's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "Platform/HttpLibrary.h"
#include "Platform/Resources.h"
#include "Platform/SerialQueue.h"
#include "support/TestUtil.h"

namespace {

// Runs what a test left posted to the main queue: closes and releases of sockets, deferred
// deletes. Without it they wait for a loop that never runs again, and a leak check counts them.
void drainMainQueue() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// At the end, also lets the queues whose last reference went finish what they hold (a socket's
// release runs on its own queue), for a few seconds at most.
void drainAllQueues() {
    QElapsedTimer clock;
    clock.start();
    do {
        drainMainQueue();
        if (kelvra::SerialQueue::finishingCount() == 0) break;
        QThread::msleep(5);
    } while (clock.elapsed() < 5000);
    drainMainQueue();
}

class DrainAfterEachTest : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { drainMainQueue(); }
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Before the application object, which reads the runtime folder; it outlives it.
    const kelvra::test::ScopedHome home;
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    kelvra::initResources();
    kelvra::setHttpModulePath(QStringLiteral(KELVRA_HTTP_MODULE));
    ::testing::UnitTest::GetInstance()->listeners().Append(new DrainAfterEachTest);
    const int status = RUN_ALL_TESTS();
    drainAllQueues();
    return status;
}
