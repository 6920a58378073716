/*
 * Walks a widget tree once and fills in missing accessible names from texts the controls already
 * carry.
 */
#include "Others/AccessibleNames.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QWidget>

#include "Others/QDCustomBtn.h"

namespace kelvra {

void nameControlsForScreenReaders(QWidget* root) {
    if (!root) return;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        // This also keeps names given by an earlier call, so calling again does not replace them.
        if (!w->accessibleName().isEmpty()) continue;
        QString name;
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            // A button with visible text leaves `name` empty and so is not touched below.
            if (button->text().trimmed().isEmpty()) name = button->toolTip();
        } else if (auto* drawn = qobject_cast<QDCustomBtn*>(w)) {
            name = drawn->defaultTitle().trimmed().isEmpty() ? drawn->toolTip()
                                                             : drawn->defaultTitle();
        } else if (auto* field = qobject_cast<QLineEdit*>(w)) {
            name = field->placeholderText();
        }
        if (!name.isEmpty()) w->setAccessibleName(name);
    }
}

}  // namespace kelvra
