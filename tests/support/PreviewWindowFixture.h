#pragma once
// The preview window against a fake receiver's control port on loopback, as a GoogleTest fixture
// to derive from: a home of its own, English texts, the fake listening (no search), the control
// port pointed at it and a receiver with host preview version 2. open() shows a window and starts
// its preview; bytes() is what the receiver got on the last connection.
//
// runOnPrivateDisplay() runs one test of the calling executable as a child process on an X display
// at a scale factor, for grabs of a real window the way a user sees it.
//
// Main thread only.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>

#include "HostPreview/HostPreviewWindowController.h"
#include "support/FakeReceiver.h"
#include "support/TestUtil.h"

namespace kelvra::test {

class PreviewWindowFixture : public ::testing::Test {
protected:
    static constexpr int kTimeoutMs = 10000;

    void SetUp() override;
    void TearDown() override;

    // Shows the landscape (or portrait) window, with decoder_ as its decoder, and starts the preview; with version 2 waits until
    // the receiver got "TVMirrorStart". Use with ASSERT_NO_FATAL_FAILURE.
    void open(bool portrait = false);
    QByteArray bytes() const;
    // Waits until the last connection carried `text` at least `count` times.
    bool received(const QByteArray& text, int count = 1);

    ScopedHome home_;
    std::unique_ptr<FakeReceiver> receiver_;
    std::unique_ptr<HostPreviewWindowController> window_;
    std::shared_ptr<H264Decoder> decoder_;
};

// Runs `--gtest_filter=filter` of this executable on `display` (xcb) with QT_SCALE_FACTOR `scale`
// and `variable` set to a fresh folder, which is handed back in `folder` (kept until the next
// call). Use with ASSERT_NO_FATAL_FAILURE.
void runOnPrivateDisplay(const std::string& display, const char* scale, const char* filter,
                         const char* variable, QString& folder);

}  // namespace kelvra::test
