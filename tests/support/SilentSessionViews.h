/*
 * Lets session code run without any window: commands to the views do nothing, and questions about
 * them get false or an empty string. No call leaves any state behind, so the answers do not depend
 * on what was shown before. A test that needs a view to appear open must override both the call
 * that opens it and the query that reports it.
 */
#pragma once
// A stand-in for the connected session's views that shows nothing and answers "nothing open":
// tests of the session's parts derive from it and override only what they record.
//
// Main thread only, as the interface.
#include "ConnectSucceedView/ConnectedSessionUi.h"

namespace kelvra::test {

class SilentSessionViews : public ConnectedSessionUi {
public:
    void showConnectedView() override {}
    void newCastViewController() override {}
    void showCastingView() override {}
    void miniaturizeMainWindow() override {}
    void frontAndKeyMainWindow() override {}
    void setIgnoreWindowMouseEvent(bool) override {}
    void showDeviceName(const QString&) override {}
    void showPreviewOffered(bool) override {}
    void showLinkQuality(const QString&) override {}
    void showCastingFullScreenControl(bool) override {}
    void updateFullScreenControl(CastState) override {}
    void updateWaitingRoomRelateUI(bool, bool) override {}
    void creatWarnWindow(const QString&, const QString&, const QString&) override {}
    void showTip(const QString&) override {}
    // Stays false even right after creatWarnWindow(), so code that checks for an open warning goes
    // on as if none had been raised.
    bool warnWindowVisible() override { return false; }
    void closeWarnWindow() override {}
    void creatReconnectingWindow(int64_t, int64_t) override {}
    void closeReconnectingWindow() override {}
    // A null QString, which is also empty, so it matches no real identifier.
    QString warnWindowIdentifier() override { return {}; }
    void stopSettingsMenuTracking() override {}
    void creatRequestWindow(const QString&, const QString&) override {}
    QString requestWindowIdentifier() override { return {}; }
    bool requestWindowShows(const QString&, const QString&) override { return false; }
    void closeRequestWindow() override {}
    void resetRequestWindowTitles() override {}
    // The callback is dropped without being called, so nothing is chosen or cancelled; a test that
    // waits for a result must override this and call it.
    void runFileSharePanel(const QStringList&, std::function<void(const QString&)>) override {}
    bool fileSharePanelVisible() override { return false; }
    void closeFileSharePanel() override {}
    void setReceiveFileDelegate(ReceiveFileWinOperator*) override {}
    void showReceiveFileWindow(const QString&, const QString&, const QString&) override {}
    bool receiveFileWindowOffers(const QString&, const QString&) override { return false; }
};

}  // namespace kelvra::test
