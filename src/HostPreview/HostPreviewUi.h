#pragma once
// What a preview window shows, as its headless core (HostPreviewSession) drives it: the window
// controllers implement it with their widgets, tests with a recorder.
//
// Main thread only.
#include <QString>

#include <memory>

namespace kelvra {

class BgraPicture;

class HostPreviewUi {
public:
    virtual ~HostPreviewUi() = default;
    // Closes the window by the program's own hand (not the title bar's close button).
    virtual void closePreviewWindow() = 0;
    // The tip over the display until the first picture: that the receiver's picture is awaited,
    // or, after showNoAnswerTip, that the receiver did not answer in time.
    virtual void showLoadingTip(bool shown) = 0;
    virtual bool loadingTipShown() const = 0;
    virtual void showNoAnswerTip() = 0;
    // A decoded picture for the display.
    virtual void showPicture(const std::shared_ptr<const BgraPicture>& picture) = 0;
    // The display goes (the preview stopped).
    virtual void unSetupVideoLayer() = 0;
    // The one-button notice at the floating level.
    virtual void creatWarnWindow(const QString& text, const QString& buttonTitle,
                                 const QString& identifier) = 0;
    // Annotation was switched off by the program: the Pen item shows "icon_pen", the canvas hides.
    virtual void annotationSwitchedOff() {}
    // Pen asked for annotation: the Pen item shows "icon_penSelected", the canvas shows.
    virtual void annotationSwitchedOn() {}
    // The canvas alone shows or hides (the tool box's pen and cursor switches).
    virtual void showAnnotationCanvas(bool shown) {}
};

}  // namespace kelvra
