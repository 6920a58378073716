/*
 * Joins the interface that asks for windows to the shared windows themselves, and keeps no state
 * of its own. Calls pass straight on to the functions in discovery_windows; the way back is the
 * connect tip's cancel button, which reaches the view through ConnectTipOperator.
 */
#pragma once
// The windows of the connection road as both discovery views show them: the shared discovery
// windows, with the view as the connect tip's ConnectTipOperator.
#include "Discovery/ProbeConnect.h"
#include "DiscoveryWindows/ConnectTipOperator.h"
#include "DiscoveryWindows/DiscoveryWindows.h"

namespace kelvra {

class DiscoveryWindowsUi : public ConnectTipOperator, public ProbeConnectUi {
public:
    void createConnectTipWindow(const QString& text, const QString& buttonTitle,
                                const QString& identifier) override {
        // The tip keeps `this` after the call, for a later click on cancel.
        discovery_windows::showConnectTip(text, buttonTitle, identifier, this);
    }
    // The namespace has to be spelled out here and in the methods below: the bare name would find
    // the member itself and recurse without end.
    void closeConnectTip() override { discovery_windows::closeConnectTip(); }
    // The flag is not used; the window is the same either way.
    void showFailWindow(const QString& identifier, bool) override {
        discovery_windows::showFailWindow(identifier);
    }
    void showTimeoutWindow() override { discovery_windows::showTimeoutWindow(); }
    void showPasswordWindow(const QString& title) override {
        discovery_windows::showPasswordWindow(title);
    }
    bool isPasswordWindowVisible() override { return discovery_windows::isPasswordWindowVisible(); }
    bool isWarnWindowVisible() override { return discovery_windows::isWarnWindowVisible(); }
    void runWarnWindowModal(const QString& text, const QString& buttonTitle,
                            const QString& identifier) override {
        discovery_windows::runWarnWindowModal(text, buttonTitle, identifier);
    }
};

}  // namespace kelvra
