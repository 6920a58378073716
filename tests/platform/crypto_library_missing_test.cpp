// Where libcrypto cannot be opened, every road that needs it (the mirror receiver, its key and
// digests, the update's signature check) fails with its reason instead of crashing. The roads run
// in a child program (support/crypto_missing_child_main.cpp) whose loader path puts a file of
// libcrypto's name that is no library first.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "Platform/CryptoLibrary.h"

namespace {

TEST(CryptoLibraryMissing, EveryRoadFailsWithItsReasonAndNothingCrashes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fake = dir.filePath(QString::fromLatin1(kelvra::cryptoLibraryName()));
    {
        QFile file(fake);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a library\n");
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), dir.path());
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(CRYPTO_MISSING_CHILD_BINARY), {});
    ASSERT_TRUE(child.waitForStarted(30000));
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);

    const std::string reason = fake.toStdString();
    const std::string out = child.readAllStandardOutput().toStdString();
    const std::string expected[] = {
        "table: " + reason,
        "receiver: not started\n",
        "key: none\n",
        "mask: -1\n",
        "nonce: \"\"\n",
        "response: \"\"\n",
        "authorization: 0\n",
        "hmac: untouched\n",
        "aes: untouched\n",
        "update: refused (the signature cannot be checked: " + reason,
    };
    for (const std::string& line : expected)
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    // The receiver logs why it does not start.
    const std::string err = child.readAllStandardError().toStdString();
    EXPECT_NE(err.find("The receiver cannot start: " + reason), std::string::npos) << err;
}

}  // namespace
