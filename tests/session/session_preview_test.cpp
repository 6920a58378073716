// The preview windows of a connection on their own: which window each rotation takes, and how a new
// rotation swaps them, against a stand-in for the views.
#include <gtest/gtest.h>

#include <map>

#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "ConnectSucceedView/SessionPreview.h"
#include "Global/KelvraGlobal.h"
#include "support/SilentSessionViews.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

class ViewsStandIn : public test::SilentSessionViews {
public:
    struct Window {
        QString address;
        bool visible = true;
    };
    std::map<bool, Window> windows;  // by portrait
    QStringList events;

    void openPreviewWindow(bool portrait, const QString& address) override {
        windows[portrait] = {address, true};
        events << QString(portrait ? "open portrait " : "open landscape ") + address;
    }
    void frontPreviewWindow(bool portrait) override {
        if (windows.count(portrait)) windows[portrait].visible = true;
        events << (portrait ? "front portrait" : "front landscape");
    }
    void closeAndDropPreviewWindow(bool portrait) override {
        if (windows.erase(portrait)) events << (portrait ? "close portrait" : "close landscape");
    }
    bool previewWindowExists(bool portrait) override { return windows.count(portrait) > 0; }
    bool previewWindowVisible(bool portrait) override {
        return windows.count(portrait) && windows[portrait].visible;
    }

};

class SessionPreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Device d;
        d.setMHostIp(QStringLiteral("192.0.2.44"));
        preview_.setReceiver(makeDevice(d));
    }
    void TearDown() override { KelvraGlobal::resetForTesting(); }

    ViewsStandIn ui_;
    SessionPreview preview_{ui_, 10};
};

}  // namespace

TEST_F(SessionPreviewTest, EachRotationOpensItsWindowForTheReceiver) {
    const struct {
        int64_t rotation;
        QString event;  // empty: no window
    } cases[] = {
        {0, "open landscape 192.0.2.44"},  {90, "open portrait 192.0.2.44"},
        {180, "open landscape 192.0.2.44"}, {270, "open portrait 192.0.2.44"},
        {45, ""},                          {-90, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotation);
        ui_.events.clear();
        KelvraGlobal::setServerRotation(c.rotation);
        preview_.startIfpOperator();
        EXPECT_EQ(ui_.events, c.event.isEmpty() ? QStringList() : QStringList{c.event});
    }
}

// While a preview is open, turning the receiver closes the other window and opens the matching
// one a moment later; a turn within the same orientation keeps the window; nothing happens while
// no preview is open.
TEST_F(SessionPreviewTest, ARotationSwapsTheWindowWhileAPreviewIsOpen) {
    KelvraGlobal::setServerRotation(0);
    preview_.serverRotationChangedOperatePack(90);  // no preview open
    EXPECT_TRUE(ui_.events.isEmpty());

    preview_.startIfpOperator();
    KelvraGlobal::setIsHostPreview(true);
    KelvraGlobal::setServerRotation(90);
    preview_.serverRotationChangedOperatePack(90);
    ASSERT_TRUE(pumpUntil([&] { return ui_.windows.count(true) > 0; }));
    EXPECT_EQ(ui_.events, (QStringList{"open landscape 192.0.2.44", "close landscape",
                                       "open portrait 192.0.2.44"}));

    ui_.events.clear();
    KelvraGlobal::setServerRotation(270);
    preview_.serverRotationChangedOperatePack(270);  // same orientation: the window stays
    ui_.windows[true].visible = false;               // hidden meanwhile: it comes to the front
    ASSERT_TRUE(pumpUntil([&] { return ui_.windows[true].visible; }));
    EXPECT_EQ(ui_.events, QStringList{"front portrait"});
}
