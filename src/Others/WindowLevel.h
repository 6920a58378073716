#pragma once
// Small helpers shared by the discovery windows and the views: the window level, and the one rule
// for colours. The views and windows are drawn on a fixed white background, so whatever is drawn
// on it is fixed to match: a widget given the light colours below keeps them under any desktop
// palette (a dark theme included), and its children, which inherit them, with it. Pop-up menus and
// the main window's menu bar get the same colours, so the whole application looks alike. Colours
// a layout sets on a control itself (its style sheet or its own colour properties) stay as given.
//
// Main thread only.
#include <QColor>
#include <QPalette>
#include <QWidget>

namespace kelvra {

// The floating window level (3): the window stays above the application's other windows. The
// small windows are dialogs of the main window (Others/DialogWindow.h), which the window manager
// keeps above it without holding them above other applications, so nothing is left to do here.
inline void setFloatingWindowLevel(QWidget*) {}

// The light colours: dark text on white, grey controls, every colour group set so that nothing
// falls back to the desktop's palette.
inline QPalette lightPalette() {
    QPalette p;
    const QColor text(34, 34, 34), button(239, 239, 239), disabledText(110, 110, 110);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, Qt::white);
        p.setColor(group, QPalette::WindowText, disabled ? disabledText : text);
        p.setColor(group, QPalette::Base, Qt::white);
        p.setColor(group, QPalette::AlternateBase, QColor(247, 247, 247));
        p.setColor(group, QPalette::Text, disabled ? disabledText : text);
        p.setColor(group, QPalette::PlaceholderText, QColor(112, 112, 112));
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, disabled ? disabledText : text);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::Light, Qt::white);
        p.setColor(group, QPalette::Midlight, QColor(227, 227, 227));
        p.setColor(group, QPalette::Mid, QColor(160, 160, 160));
        p.setColor(group, QPalette::Dark, QColor(120, 120, 120));
        p.setColor(group, QPalette::Shadow, QColor(70, 70, 70));
        p.setColor(group, QPalette::Highlight,
                   group == QPalette::Inactive ? QColor(190, 190, 190) : QColor(38, 110, 205));
        p.setColor(group, QPalette::HighlightedText, group == QPalette::Inactive ? text : Qt::white);
        p.setColor(group, QPalette::Link, QColor(20, 90, 190));
        p.setColor(group, QPalette::LinkVisited, QColor(110, 50, 170));
        p.setColor(group, QPalette::ToolTipBase, QColor(255, 255, 225));
        p.setColor(group, QPalette::ToolTipText, text);
    }
    return p;
}

// Gives `widget` (and the children that inherit from it) the light colours.
inline void setLightColours(QWidget* widget) { widget->setPalette(lightPalette()); }

// The white background every window and view gets at set-up, with the light colours to match.
inline void setWhiteBackground(QWidget* widget) {
    setLightColours(widget);
    widget->setAutoFillBackground(true);
}

}  // namespace kelvra
