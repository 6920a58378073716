// The controls as a window layout made in Qt Designer uses them: promoted widgets whose properties
// (standard or dynamic, as Designer writes them) reach the controls.
#include <QtTest>

#include "Others/CustomTextFieldCell.h"
#include "Others/FlatButton.h"
#include "Others/IgnoreMouseView.h"
#include "Others/QDCustomBtn.h"
#include "Others/TableRowView.h"
#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Others/TextFieldExpand/TextFieldExpand.h"
#include "Others/VerticalTextFieldCell.h"
#include "ui_ControlsForm.h"

class DesignerFormsTest : public QObject {
    Q_OBJECT

private slots:
    void promotedControlsTakeTheirProperties() {
        QWidget form;
        Ui::ControlsForm ui;
        ui.setupUi(&form);
        QCOMPARE(ui.ipOrPinEdit->identifier(), QStringLiteral("showDeviceIpOrPinEdit"));
        QCOMPARE(ui.setButton->identifier(), QStringLiteral("showViewSetButton"));
        QCOMPARE(ui.castButton->identifier(), QStringLiteral("connectButton"));
        QCOMPARE(ui.castButton->cornerRadius(), 6.0);
        QCOMPARE(ui.castButton->layerColor(kelvra::FlatButton::kBackgroundColor),
                 QColor(0, 128, 0));
        QCOMPARE(ui.reEnterButton->rectCorners(), qint64(3));
        QCOMPARE(ui.reEnterButton->radius(), 8.0);
        QCOMPARE(ui.reEnterButton->defaultTitle(), QStringLiteral("Re-enter"));
        QCOMPARE(ui.row->rowIndex(), qint64(2));
        QCOMPARE(ui.nameLabel->text(), QStringLiteral("Meeting room"));
        QCOMPARE(ui.nameEdit->viewBackgroundColor(), QColor(0, 0, 255));
        QVERIFY(qobject_cast<kelvra::IgnoreMouseView*>(ui.overlay));

        // The drawing follows: the red button rounds its top corners only.
        const QImage img = form.grab().toImage();
        QVERIFY(img.pixelColor(141, 51) != QColor(Qt::red));
        QCOMPARE(img.pixelColor(141, 84), QColor(Qt::red));
    }
};

QTEST_MAIN(DesignerFormsTest)
#include "designer_forms_test.moc"
