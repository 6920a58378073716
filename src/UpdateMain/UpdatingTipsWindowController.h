#pragma once
// The small "updating" tip with a busy indicator that the About window shows while its check
// runs, and while an installation downloads and checks its package (with a text of its own).
// One for the process, made from its layout on first use. Main thread only.
#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace Ui {
class UpdatingTipsWindowController;
}

namespace kelvra {

class UpdatingTipsWindowController : public QWidget {
    Q_OBJECT

public:
    static UpdatingTipsWindowController* sharedUpdatingTipsWindow();

    QLabel* updatingTips_tipsLabel() const { return tipsLabel_; }
    QProgressBar* updatingTips_tipsCircularIndicator() const { return indicator_; }
    void setTipText(const QString& text);
    // The indicator turns while started.
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const;

private:
    UpdatingTipsWindowController();
    ~UpdatingTipsWindowController() override;
    void windowDidLoad();

    Ui::UpdatingTipsWindowController* ui_;
    QLabel* tipsLabel_ = nullptr;
    QProgressBar* indicator_ = nullptr;
};

}  // namespace kelvra
