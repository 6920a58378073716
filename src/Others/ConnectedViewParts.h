#pragma once
// Pieces the connected and the casting views share: their image buttons and the receiver's header.
class QFrame;
class QLabel;
class QObject;
class QWidget;

namespace kelvra {

class QDCustomBtn;

// The button's images when up and when pressed, by image name.
void setButtonImages(QDCustomBtn* button, const char* normal, const char* pressed);
// Sends the button's clicks to `action` of `target`; an image button, so no title is drawn.
void wireImageButton(QDCustomBtn* button, QObject* target, const char* action);

// The header of a view of a connected receiver: the grey-green panel with the receiver's name and
// address, and the full-screen control.
struct ReceiverHeader {
    QFrame* box = nullptr;
    QLabel* connectTo = nullptr;
    QLabel* deviceName = nullptr;
    QLabel* deviceIp = nullptr;
    QWidget* fullScreenButton = nullptr;
    QLabel* fullScreenLabel = nullptr;
};

// Places the header's widgets for the language, paints `view` white and the panel grey-green, and
// shows the chosen receiver: a receiver connected by address whose name is empty (or a blank)
// shows its address alone, in the name's place.
void showReceiverHeader(QWidget* view, const ReceiverHeader& header);

}  // namespace kelvra
