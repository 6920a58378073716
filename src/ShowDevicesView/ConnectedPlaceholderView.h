#pragma once
// PLACEHOLDER for the connected view (ConnectSucceedViewController), which belongs to a later
// piece of work: until it exists, the hand-off of a connection puts this plain view into the main
// window. It shows the connected receiver and nothing else; it starts no session. Replace it with
// the connected view and its ConnectSucceedOperator delegate when that lands.
#include <QPointer>
#include <QWidget>

class QLabel;

namespace kelvra {

class ShowDeviceViewController;

class ConnectedPlaceholderView : public QWidget {
    Q_OBJECT
public:
    explicit ConnectedPlaceholderView(QWidget* parent = nullptr);
    // The view that ends the connection (disConnectOperator), as the connected view will have it.
    void setConnectSucceedDelegate(ShowDeviceViewController* delegate) { delegate_ = delegate; }
    ShowDeviceViewController* connectSucceedDelegate() const { return delegate_; }

private:
    QLabel* label_;
    QPointer<ShowDeviceViewController> delegate_;
};

}  // namespace kelvra
