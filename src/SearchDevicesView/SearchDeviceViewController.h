#pragma once
// The address-or-PIN view: shown while the search has no receiver to list. A line about the
// network, a guide button, one entry for an IPv4 address or a PIN (6 digits or 8 letters) with
// suggestions from the connect-by-IP records, a connect button and the settings button. A typed
// choice runs the address-or-PIN road of ProbeConnect; on success the receiver is stored and
// "connectActionForConfirm" is posted, on which the device-list view hands off.
#include <QColor>
#include <QWidget>

#include <memory>

#include "Discovery/ProbeConnect.h"
#include "Others/TextFieldExpand/ButtonExpandOperator.h"
#include "Others/TextFieldExpand/TextFieldExpandOperator.h"
#include "DiscoveryWindows/DiscoveryWindows.h"
#include "DiscoveryWindows/DiscoveryWindowsUi.h"

class QLabel;
class QPushButton;

namespace Ui {
class SearchDeviceViewController;
}

namespace kelvra {

class AddressSuggestions;
class ButtonExpand;
class PinOrIpFormatter;
class TextFieldExpand;

class SearchDeviceViewController : public QWidget,
                                   public TextFieldExpandOperator,
                                   public ButtonExpandOperator,
                                   public DiscoveryWindowsUi {
    Q_OBJECT
public:
    explicit SearchDeviceViewController(QWidget* parent = nullptr);
    ~SearchDeviceViewController() override;

    // The grey of the network title, and its red without a network.
    static QColor netTitleGrey() {
        return QColor::fromRgbF(125.0 / 225.0, 125.0 / 255.0, 125.0 / 255.0);
    }
    static QColor netTitleRed() { return QColor(Qt::red); }

    ProbeConnect& road() { return *road_; }

    // ---- What the device-list view changes here ----------------------------------------------
    void setNetTipTitle(const QString& text, const QColor& color);
    // The caption and the network shown or hidden together.
    void setCurrentNetVisible(bool visible);
    // The caption: "SearchDevice_CurrentNetTip" followed by the Wi-Fi name.
    void refreshCurrentNetTip();
    // The entry, its line and its connect button shown or hidden together.
    void setEntryControlsVisible(bool visible);
    // The network state: the grey title and the caption with a usable network, "NoWifi" in red
    // and no caption without one (the entry controls are left as they are).
    void showNetworkState(bool usable);

    // ---- Actions ------------------------------------------------------------------------------
    void ipOrPinButtonClickAction();
    void guideButtonClickAction() {}
    void controlTextDidChange(const QString& text);
    void locationAuthorizeChanged();

    // ---- Delegate protocols -------------------------------------------------------------------
    void search_EnterKeyIsUpOperator(quint16 keyCode) override;
    void search_becomeFirstResponderOperator() override;
    void search_resignFirstResponderOperator() override;
    void search_TextFieldMouseDownOperator(const QMouseEvent& event) override;
    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override;
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void searchDev_cancelButtonClickOperator(bool byIp) override;

    // ProbeConnectUi (its windows: DiscoveryWindowsUi)
    QString entryText() override;
    void setEntryText(const QString& text) override;
    void clearIpTextField() override;
    void showEmptyInputTip() override;
    void hideEmptyInputTip() override;
    void closeSuggestions() override;
    bool isMainContent() override;
    void showTimeoutWindow() override {}  // this view shows no time-out window

    // Outlets.
    QLabel* searchDev_gif() const;
    QLabel* searchDev_netTipTitle() const;
    QLabel* searchDev_currentNetTip() const;
    QLabel* searchDev_currentNet() const;
    QPushButton* searchDev_castGuideButton() const;
    TextFieldExpand* searchDev_ipOrPinEdit() const;
    ButtonExpand* searchDev_ipOrPinButton() const;
    QWidget* searchDev_ipOrPinLine() const;
    QLabel* searchDev_InputEmptyTip() const;
    ButtonExpand* searchDev_setButton() const;

    AddressSuggestions* suggestions() const { return suggestions_; }
    const QString& tmpEditVal() const { return tmpEditVal_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Ui::SearchDeviceViewController* ui_;
    std::unique_ptr<ProbeConnect> road_;
    QString tmpEditVal_;
    bool isEditFirstResponser_ = false;
    PinOrIpFormatter* pinOrIpFormatter_ = nullptr;
    AddressSuggestions* suggestions_ = nullptr;
    discovery_windows::ClickCounter clicks_;
};

}  // namespace kelvra
