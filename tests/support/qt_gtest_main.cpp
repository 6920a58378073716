// GoogleTest main for suites that need Qt: an offscreen QApplication on the main thread, so the
// main queue, sockets and widgets work as in the application.
#include <gtest/gtest.h>

#include <QApplication>

#include "Platform/Resources.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    kelvra::initResources();
    return RUN_ALL_TESTS();
}
