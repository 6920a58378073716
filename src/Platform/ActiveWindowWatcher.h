#pragma once
// Follows the active window of the X display through the window manager's hints: the root
// window's _NET_ACTIVE_WINDOW and _NET_CURRENT_DESKTOP, and the active window's _NET_WM_STATE
// (whether it holds _NET_WM_STATE_FULLSCREEN) and WM_CLASS. Changes arrive as property events of
// the root and of the active window over the watcher's own xcb connection.
//
// Thread contract: open and use on one thread with a Qt event loop; the signals are emitted there.
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

namespace kelvra {

class ActiveWindowWatcher : public QObject {
    Q_OBJECT
public:
    struct State {
        uint32_t window = 0;  // 0: no active window
        bool fullscreen = false;
        QString instance;     // WM_CLASS, first part
        QString windowClass;  // WM_CLASS, second part
        bool operator==(const State&) const = default;
    };

    explicit ActiveWindowWatcher(QObject* parent = nullptr);
    ~ActiveWindowWatcher() override;

    // Connects to `display` (":N"), or to $DISPLAY when empty, and reads the state. False when no
    // X server answers.
    bool open(const std::string& display = {});
    State state() const { return state_; }

signals:
    // The active window, its fullscreen state or its class changed.
    void activeWindowChanged(const kelvra::ActiveWindowWatcher::State& state);
    // The current desktop (workspace) changed.
    void desktopChanged(const kelvra::ActiveWindowWatcher::State& state);

private:
    struct Impl;
    void drainEvents();
    void refresh();
    std::unique_ptr<Impl> d_;
    State state_;
};

}  // namespace kelvra
