/*
 * Builds the message for a failed start and shows it in a box that blocks until it is closed.
 */
#include "Kelvra/StartFailureWindow.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include "Global/AppObserver.h"
#include "Global/RuntimeConfig.h"
#include "Platform/Resources.h"

namespace kelvra {

StartFailure lockFailure(const QString& folder, const QString& lockPath, const QString& why) {
    if (!QFileInfo(folder).isDir())
        return {KLocalized("StartFailure_DataFolder"), folder, why};
    return {KLocalized("StartFailure_LockFile"), lockPath, why};
}

QString startFailureText(const StartFailure& failure) {
    // Only `what` goes through arg(); the path and the reason are appended, so a "%1" inside them
    // stays as it is.
    return KLocalized("StartFailure_Made").arg(failure.what) + QStringLiteral("\n") + failure.where +
           QStringLiteral("\n(") + failure.why + QStringLiteral(")\n\n") +
           KLocalized("StartFailure_Advice");
}

void StartFailureWindow::showStartFailure(const QString& text) {
    QMessageBox box(QMessageBox::Critical, KLocalized("app_name"), QString(), QMessageBox::Close);
    // The path is the file system's text: shown as it stands.
    box.setTextFormat(Qt::PlainText);
    box.setText(KLocalized("StartFailure_Title") + QStringLiteral("\n\n") + text);
    if (const std::shared_ptr<AppObserver> observer = appObserver()) {
        // The box lives on this stack frame, but the observer may keep the callback longer; the
        // guarded pointer turns null with the box, and a late call does nothing.
        QPointer<QMessageBox> open(&box);
        observer->startFailureShown(text, [open] {
            if (open) open->done(QMessageBox::Close);
        });
    }
    box.exec();
}

}  // namespace kelvra
