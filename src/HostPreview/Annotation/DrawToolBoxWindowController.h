#pragma once
// The annotation tool box: ten colour buttons (their identifiers are the pen table's, see
// AnnotationRules), a line-size slider with a field showing the size, a pen button and a clear
// button, driving a canvas through ToolBoxDelegate. Loaded from the layout
// "DrawToolBoxWindowController". Nothing in the program opens it: a canvas keeps its default pen
// unless something shows this window and gives it the canvas.
//
// Main thread only.
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace Ui {
class DrawToolBoxWindowController;
}

namespace kelvra {

class ToolBoxDelegate;

class DrawToolBoxWindowController : public QWidget {
    Q_OBJECT
public:
    explicit DrawToolBoxWindowController(QWidget* parent = nullptr);
    ~DrawToolBoxWindowController() override;

    void setToolBoxDelegate(ToolBoxDelegate* delegate) { toolBoxDelegate_ = delegate; }
    ToolBoxDelegate* toolBoxDelegate() const { return toolBoxDelegate_; }

    QSlider* sizeSlider() const;
    QLineEdit* lineSize() const;
    QPushButton* penBtn() const;
    QPushButton* clearAnnotationBtn() const;
    QLabel* chooseColorImage() const;
    // The colour button of a pen-table identifier, or none.
    QPushButton* colorButton(const QString& identifier) const;
    // The identifier of the swatch shown as chosen.
    QString chosenColor() const { return chosenColor_; }

    void handleSizeSlide(int value);
    void handlePen();
    void handleClear();
    // A colour button: by its "identifier" property.
    void handleChooseColor(QPushButton* button);

private:
    Ui::DrawToolBoxWindowController* ui_;
    ToolBoxDelegate* toolBoxDelegate_ = nullptr;
    QString chosenColor_;
};

}  // namespace kelvra
