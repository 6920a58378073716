// The manifest of an application folder and the order of versions: what the updater and the
// relaunch tool decide by. (The folder checks run in the relaunch tool's and the updater's tests.)
#include <gtest/gtest.h>

#include "UpdateMain/Relaunch/ApplicationLayout.h"

using namespace kelvra::relaunch;

namespace {

TEST(ApplicationManifest, ReadsFilesAndVersionRefusesPathsThatLeaveTheFolder) {
    Manifest manifest;
    std::string why;
    ASSERT_TRUE(parseManifest("# comment\r\nversion 2.1.0\r\nkelvra\n\nlib/libx.so.1\n",
                              &manifest, &why))
        << why;
    EXPECT_EQ(manifest.version, "2.1.0");
    EXPECT_EQ(manifest.files, (std::vector<std::string>{"kelvra", "lib/libx.so.1"}));
    // What the text of a manifest says is read back the same.
    Manifest again;
    ASSERT_TRUE(parseManifest(manifestText(manifest), &again, &why));
    EXPECT_EQ(again.version, manifest.version);
    EXPECT_EQ(again.files, manifest.files);

    for (const char* bad : {"/usr/bin/kelvra", "../kelvra", "lib/../../x", "lib//x", "./kelvra",
                            "lib/", "lib/."}) {
        EXPECT_FALSE(parseManifest(std::string("version 1\n") + bad + "\n", &manifest, &why))
            << bad;
    }
}

TEST(ApplicationManifest, VersionOrder) {
    struct Row {
        const char* a;
        const char* b;
        std::optional<int> order;
    };
    const Row rows[] = {
        {"2.0", "1.0.0", 1},   {"1.0.0", "1.0", 0},    {"1.0.0", "1.0.1", -1},
        {"1.10", "1.9.9", 1},  {"", "1.0", {}},        {"1.0-beta", "1.0", {}},
        {"1..0", "1.0", {}},   {"1.0.", "1.0", {}},    {"9999999999", "1", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(compareVersions(row.a, row.b), row.order) << row.a;
}

}  // namespace
