/*
 * Turns clicks and slider moves in the tool box into calls on toolBoxDelegate_, which receives the
 * pen size, colour, pen switch and clear request. The box itself keeps only the chosen colour's
 * name and what its widgets show. Without a delegate the widgets still change, but nothing is
 * passed on.
 */
#include "HostPreview/Annotation/DrawToolBoxWindowController.h"

#include <QPixmap>

#include "HostPreview/Annotation/AnnotationRules.h"
#include "HostPreview/Annotation/MouseDelegate.h"
#include "Platform/Resources.h"
#include "ui_DrawToolBoxWindowController.h"

namespace kelvra {

DrawToolBoxWindowController::DrawToolBoxWindowController(QWidget* parent)
    : QWidget(parent, Qt::Tool), ui_(new Ui::DrawToolBoxWindowController) {
    ui_->setupUi(this);
    ui_->lineSize->setText(QStringLiteral("3"));
    // Set before the slider is connected, so the delegate is not told of the starting size; the
    // text above is therefore set by hand and has to match kDefaultLineSize.
    ui_->sizeSlider->setValue(annotation::kDefaultLineSize);
    connect(ui_->sizeSlider, &QSlider::valueChanged, this,
            &DrawToolBoxWindowController::handleSizeSlide);
    connect(ui_->penBtn, &QPushButton::clicked, this, &DrawToolBoxWindowController::handlePen);
    connect(ui_->clearAnnotationBtn, &QPushButton::clicked, this,
            &DrawToolBoxWindowController::handleClear);
    // Colour buttons are recognised by their "identifier" property, which also names their
    // picture; buttons without one are skipped.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        const QString id = b->property("identifier").toString();
        if (id.isEmpty()) continue;
        b->setIcon(QIcon(namedImage(id)));
        connect(b, &QPushButton::clicked, this, [this, b] { handleChooseColor(b); });
    }
}

// Frees the pointer struct only; Qt deletes the child widgets.
DrawToolBoxWindowController::~DrawToolBoxWindowController() { delete ui_; }

QSlider* DrawToolBoxWindowController::sizeSlider() const { return ui_->sizeSlider; }
QLineEdit* DrawToolBoxWindowController::lineSize() const { return ui_->lineSize; }
QPushButton* DrawToolBoxWindowController::penBtn() const { return ui_->penBtn; }
QPushButton* DrawToolBoxWindowController::clearAnnotationBtn() const {
    return ui_->clearAnnotationBtn;
}
QLabel* DrawToolBoxWindowController::chooseColorImage() const { return ui_->chooseColorImage; }

QPushButton* DrawToolBoxWindowController::colorButton(const QString& identifier) const {
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b->property("identifier").toString() == identifier) return b;
    return nullptr;
}

void DrawToolBoxWindowController::handleSizeSlide(int value) {
    ui_->lineSize->setText(QString::number(value));
    if (toolBoxDelegate_) toolBoxDelegate_->setLineSize(value);
}

void DrawToolBoxWindowController::handlePen() {
    ui_->penBtn->setIcon(QIcon(namedImage(QStringLiteral("pen_selected"))));
    // Every click switches the pen on; a second click does not switch it off.
    if (toolBoxDelegate_) toolBoxDelegate_->penSwitch(true);
}

void DrawToolBoxWindowController::handleClear() {
    if (toolBoxDelegate_) toolBoxDelegate_->clearAnnotation();
}

void DrawToolBoxWindowController::handleChooseColor(QPushButton* button) {
    const QString asked = button ? button->property("identifier").toString() : QString();
    // The name shown and the ARGB value sent below come from the same table with the same
    // fallback, so they agree: a null button or an unknown identifier gives red in both.
    chosenColor_ = annotation::knownIdentifier(asked);
    ui_->chooseColorImage->setPixmap(namedImage(chosenColor_));
    if (toolBoxDelegate_) toolBoxDelegate_->setPenColor(annotation::argbForIdentifier(asked));
}

}  // namespace kelvra
