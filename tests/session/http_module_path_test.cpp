// The network module's path is fixed when the program starts: once an update replaced the running
// executable (its file is gone, /proc/self/exe names a deleted file), the module beside it is still
// found. The test runs a copy of itself from a folder that holds the module, and that copy removes
// its own executable before its first client.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>

#include "Platform/HttpLibrary.h"

using namespace kelvra;

namespace {

constexpr char kChildVariable[] = "KELVRA_HTTP_MODULE_PATH_CHILD";

}  // namespace

// Runs in the copy only.
TEST(HttpModulePath, ChildFindsTheModuleAfterItsExecutableWent) {
    if (!qEnvironmentVariableIsSet(kChildVariable)) GTEST_SKIP() << "runs in the copy only";
    resolveHttpModulePath();  // as the program does at its start
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    ASSERT_FALSE(exe.isEmpty());
    ASSERT_TRUE(QFile::remove(exe));
    ASSERT_TRUE(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().isEmpty());
    EXPECT_EQ(httpModulePath(), QFileInfo(exe).absolutePath() + "/kelvra-http.so");
    QString why;
    EXPECT_NE(makeHttpClient(&why), nullptr) << why.toStdString();
}

TEST(HttpModulePath, AReplacedExecutableStillFindsTheModuleBesideIt) {
    if (qEnvironmentVariableIsSet(kChildVariable)) GTEST_SKIP() << "the copy runs its own case";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString copy = folder.filePath(QStringLiteral("kelvra"));
    ASSERT_TRUE(QFile::copy(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(), copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::link(QStringLiteral(KELVRA_HTTP_MODULE),
                            folder.filePath(QStringLiteral("kelvra-http.so"))));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(copy, {QStringLiteral("--gtest_filter=HttpModulePath.Child*")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(copy));
}
