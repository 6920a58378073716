// Where the network module cannot be opened, each road that needs it fails at once and says why
// (the module's path and the loader's reason); nothing waits for an answer that cannot come. The
// module is opened once per process, so this program never finds it.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <optional>

#include "Discovery/RXHttpManage.h"
#include "FileTransfer/KRSessionDownloader.h"
#include "Platform/HttpLibrary.h"
#include "support/TestUtil.h"

using namespace kelvra;
using kelvra::test::pumpUntil;

TEST(HttpModuleMissing, EveryRoadFailsAtOnceAndSaysWhy) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString missing = folder.filePath("kelvra-http.so");
    setHttpModulePath(missing);
    const QString expected = "the network module " + missing + " cannot be opened: ";

    QString why;
    EXPECT_EQ(makeHttpClient(&why), nullptr);
    EXPECT_TRUE(why.startsWith(expected)) << why.toStdString();
    EXPECT_TRUE(why.contains("No such file")) << why.toStdString();

    // The file download (a transfer that has not begun).
    std::optional<KRSessionDownloader::Error> downloaded;
    auto downloader = KRSessionDownloader::downloadWithURLString(
        "http://127.0.0.1:9/file.bin", folder.filePath("file.bin"), nullptr, nullptr,
        [&](const KRSessionDownloader::Error& e) { downloaded = e; });
    downloader->start();
    ASSERT_TRUE(pumpUntil([&] { return downloaded.has_value(); }, 20000));
    EXPECT_EQ(downloaded->code, KRSessionDownloader::Error::Network);
    EXPECT_TRUE(downloaded->message.startsWith(expected)) << downloaded->message.toStdString();
    EXPECT_TRUE(downloader->partialPath().isEmpty());

    // The receiver's maintenance calls: a GET reports the reason, a download ends empty.
    auto http = RXHttpManage::create();
    std::optional<std::optional<HttpError>> asked;
    http->asnyGetSession("http://127.0.0.1:9/get_wifi_list",
                         [&](const std::optional<HttpError>& e, const QVariant&) { asked = e; });
    ASSERT_TRUE(pumpUntil([&] { return asked.has_value(); }, 20000));
    ASSERT_TRUE(asked->has_value());
    EXPECT_EQ((*asked)->code, -2);
    EXPECT_TRUE((*asked)->message.startsWith(expected)) << (*asked)->message.toStdString();
    bool fetched = false;
    QVariant result = "not called";
    http->downloadLogFileWithURL("http://127.0.0.1:9/log",
                                 [&](const std::optional<HttpError>& e, const QVariant& r) {
                                     fetched = !e.has_value();
                                     result = r;
                                 });
    ASSERT_TRUE(pumpUntil([&] { return fetched; }, 20000));
    EXPECT_FALSE(result.isValid());
}
