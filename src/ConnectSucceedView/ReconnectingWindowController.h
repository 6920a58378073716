#pragma once
// The one "reconnecting" window of the process: the attempt in progress and a cancel button.
// sharedReconnectingWindow() makes it from its layout on first use. The cancel button closes the
// window and then tells the delegate, when there is one.
#include <QPointer>
#include <QWidget>

#include "Others/WeakDelegate.h"

class QLabel;

namespace Ui {
class ReconnectingWindowController;
}

namespace kelvra {

class FlatButton;

class ReconnectingWindowOperator : public WeakDelegateTarget {
public:
    ~ReconnectingWindowOperator() override = default;
    virtual void reconnecting_cancelButtonClick() {}
};

class ReconnectingWindowController : public QWidget {
    Q_OBJECT

public:
    // The one instance (main thread).
    static ReconnectingWindowController* sharedReconnectingWindow();

    QLabel* reconnecting_tipContext() const { return tipContext_; }
    FlatButton* reconnecting_cancelButton() const { return cancelButton_; }
    ReconnectingWindowOperator* reconnectingWindowDelegate() const { return delegate_.get(); }
    void setReconnectingWindowDelegate(ReconnectingWindowOperator* delegate) {
        delegate_.reset(delegate);
    }

public slots:
    void reconnecting_cancelButtonClickAction();

private:
    ReconnectingWindowController();
    ~ReconnectingWindowController() override;
    void windowDidLoad();

    Ui::ReconnectingWindowController* ui_;
    QPointer<QLabel> tipContext_;
    QPointer<FlatButton> cancelButton_;
    WeakDelegate<ReconnectingWindowOperator> delegate_;
};

}  // namespace kelvra
