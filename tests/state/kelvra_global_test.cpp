/*
 * Checks the state KelvraGlobal keeps behind its static getters and setters, from plain values and
 * the chosen device to the queues and the overlay placed on the main window's content. That state
 * belongs to no object and would carry over from one test to the next, so the fixture resets it
 * before each. Steps that depend on the event loop pump it before they look at the result.
 */
#include <gtest/gtest.h>

#include <QMainWindow>

#include "Global/KelvraGlobal.h"
#include "support/TestUtil.h"

using namespace kelvra;

class KelvraGlobalTest : public ::testing::Test {
protected:
    void SetUp() override { KelvraGlobal::resetForTesting(); }
};

TEST_F(KelvraGlobalTest, StartValuesAnswerBeforeAnythingIsSet) {
    EXPECT_FALSE(KelvraGlobal::getChoseDevice());
    EXPECT_EQ(KelvraGlobal::getOnlyWindow(), nullptr);
    EXPECT_EQ(KelvraGlobal::getCastMode(), 0);
    EXPECT_FALSE(KelvraGlobal::getIsCasting());
    EXPECT_TRUE(KelvraGlobal::getIsKeepAspectRatio());
    EXPECT_TRUE(KelvraGlobal::getIsCastAutoAccept());
}

TEST_F(KelvraGlobalTest, SettingANullWindowKeepsTheStoredOne) {
    QMainWindow w;
    KelvraGlobal::setOnlyWindow(&w);
    KelvraGlobal::setOnlyWindow(nullptr);
    EXPECT_EQ(KelvraGlobal::getOnlyWindow(), &w);
}

TEST_F(KelvraGlobalTest, RenamingPublishesACopyAndLeavesHeldReceiversAlone) {
    KelvraGlobal::setChoseDeviceName("nobody");  // no chosen receiver: nothing happens
    EXPECT_FALSE(KelvraGlobal::getChoseDevice());

    Device d;
    d.setMDevicename("Room A");
    d.setMHostIp("10.1.2.3");
    d.setMServer_features(0x201);
    KelvraGlobal::setChoseDevice(makeDevice(d));
    // Stands for a caller that fetched the device before the rename: it must go on reading "Room
    // A" while a fresh getChoseDevice() gives "Room B".
    DeviceRef held = KelvraGlobal::getChoseDevice();
    KelvraGlobal::setChoseDeviceName("Room B");
    EXPECT_EQ(held->mDevicename(), "Room A");
    DeviceRef now = KelvraGlobal::getChoseDevice();
    EXPECT_EQ(now->mDevicename(), "Room B");
    EXPECT_EQ(now->mHostIp(), "10.1.2.3");
    EXPECT_EQ(now->mServer_features(), 0x201);
}

TEST_F(KelvraGlobalTest, HostPreviewVersionTwoIsBit21OfTheFeatures) {
    // Bit 21 is 0x200000. 0x100000 is bit 20 alone and must give false; 0x3FFFFF sets bits 0 to
    // 21, so it tells a bit test from a comparison with the whole value.
    const std::pair<int64_t, bool> cases[] = {
        {0x200000, true}, {0x100000, false}, {0x3FFFFF, true}, {0, false}};
    for (auto [features, expected] : cases) {
        KelvraGlobal::setIsSupportHostPreviewV2(features);
        EXPECT_EQ(KelvraGlobal::getIsSupportHostPreviewV2(), expected) << features;
    }
}

TEST_F(KelvraGlobalTest, VirtualDisplayIdWidensWithoutSignExtension) {
    // With all 32 bits set, a widening through a signed 32-bit type would come back as -1.
    KelvraGlobal::setVirtualDisplayID(0xFFFFFFFFu);
    EXPECT_EQ(KelvraGlobal::getVirtualDisplayID(), 4294967295LL);
}

TEST_F(KelvraGlobalTest, CastingOnThenOffEndsWithTheNormalImage) {
    KelvraGlobal::setIsCasting(true);
    KelvraGlobal::setIsCasting(false);
    EXPECT_FALSE(KelvraGlobal::getIsCasting());
    // The flag is checked at once, the image only after pumping, so that a late update from the
    // first call would show up as the wrong name.
    test::pumpFor(50);
    EXPECT_EQ(KelvraGlobal::statusItemImageName(), "icon_Kelvra_normal");
    KelvraGlobal::setIsCasting(true);
    EXPECT_TRUE(test::pumpUntil(
        [] { return KelvraGlobal::statusItemImageName() == "icon_Kelvra_active"; }));
}

TEST_F(KelvraGlobalTest, QueuesCarryTheirLabels) {
    KelvraGlobal::createPingQueue();
    KelvraGlobal::createRecordQueue();
    KelvraGlobal::createCaptureQueue();
    EXPECT_EQ(KelvraGlobal::getPingQueue()->label(), "com.KelvraPub.PingQueue");
    EXPECT_EQ(KelvraGlobal::getRecordQueue()->label(), "com.KelvraPub.RecordQueue");
    EXPECT_EQ(KelvraGlobal::getCaptureQueue()->label(), "com.KelvraPub.CaptureQueue");
}

TEST_F(KelvraGlobalTest, OverlayIsOneObjectPlacedOnceAndKeepsItsFirstFrame) {
    QMainWindow window;
    auto* content = new QWidget();
    window.setCentralWidget(content);
    window.resize(400, 300);
    window.show();
    test::pumpFor(20);
    KelvraGlobal::setOnlyWindow(&window);

    auto overlays = [&] {
        return content->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size();
    };
    KelvraGlobal::setIgnoreWindowMouseEvent(false);  // none placed: nothing happens
    EXPECT_EQ(overlays(), 0);
    KelvraGlobal::setIgnoreWindowMouseEvent(true);
    KelvraGlobal::setIgnoreWindowMouseEvent(true);
    EXPECT_EQ(overlays(), 1);
    QWidget* overlay = KelvraGlobal::ignoreMouseView();
    ASSERT_NE(overlay, nullptr);
    const QRect first = overlay->geometry();
    EXPECT_EQ(first.size(), content->size());

    KelvraGlobal::setIgnoreWindowMouseEvent(false);
    EXPECT_EQ(overlays(), 0);
    // The new size makes a frame recomputed from the content differ from the stored one.
    window.resize(600, 500);
    test::pumpFor(20);
    KelvraGlobal::setIgnoreWindowMouseEvent(true);
    EXPECT_EQ(KelvraGlobal::ignoreMouseView(), overlay);  // the same object comes back
    EXPECT_EQ(overlay->geometry(), first);                // with the frame of its first use
    EXPECT_EQ(overlays(), 1);
    // Takes the overlay out of the content, which is destroyed with the window and would delete
    // the overlay as its child.
    KelvraGlobal::setIgnoreWindowMouseEvent(false);
}
