// The full-screen watcher on a private X server: test windows whose class and state the test sets
// the way a window manager and a program would, and the root's active-window hint pointing at them.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Global/KelvraGlobal.h"
#include "Kelvra/FullScreenMonitor.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

// A second client of the display that plays the window manager and the programs.
class FakeDesktop {
public:
    explicit FakeDesktop(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
    ~FakeDesktop() { xcb_disconnect(conn_); }
    bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }

    xcb_window_t window(const char* instance, const char* windowClass) {
        const xcb_window_t w = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 320, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        std::string value = std::string(instance) + '\0' + windowClass + '\0';
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            value.size(), value.data());
        xcb_map_window(conn_, w);
        xcb_flush(conn_);
        return w;
    }
    void setFullscreen(xcb_window_t w, bool on) {
        const xcb_atom_t state = atom("_NET_WM_STATE");
        std::vector<xcb_atom_t> atoms{atom("_NET_WM_STATE_ABOVE")};
        if (on) atoms.push_back(atom("_NET_WM_STATE_FULLSCREEN"));
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, atoms.size(),
                            atoms.data());
        xcb_flush(conn_);
    }
    void activate(xcb_window_t w) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &w);
        xcb_flush(conn_);
    }
    void switchDesktop(uint32_t n) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CURRENT_DESKTOP"),
                            XCB_ATOM_CARDINAL, 32, 1, &n);
        xcb_flush(conn_);
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name),
                                        nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
};

TEST(FullScreenMonitor, RecognisesPresentationPrograms) {
    EXPECT_TRUE(FullScreenMonitor::isPresentationProgram("libreoffice-impress"));
    EXPECT_TRUE(FullScreenMonitor::isPresentationProgram("Wpp"));
    EXPECT_FALSE(FullScreenMonitor::isPresentationProgram("libreoffice-writer"));
    EXPECT_FALSE(FullScreenMonitor::isPresentationProgram("firefox"));
    EXPECT_FALSE(FullScreenMonitor::isPresentationProgram(""));
}

TEST(FullScreenMonitor, FollowsTheActiveWindowsFullScreenState) {
    test::PrivateXvfb xvfb;
    ASSERT_TRUE(xvfb.start(1280, 720)) << xvfb.errorString();
    FakeDesktop desktop(xvfb.display());
    ASSERT_TRUE(desktop.ok());
    const xcb_window_t impress = desktop.window("libreoffice", "libreoffice-impress");
    const xcb_window_t browser = desktop.window("Navigator", "firefox");

    KelvraGlobal::setIsPPTSlideShow(false);
    FullScreenMonitor monitor;
    ASSERT_TRUE(monitor.monitorFullScreen(xvfb.display()));
    auto flagBecomes = [](bool v) {
        return test::pumpUntil([v] { return KelvraGlobal::getIsPPTSlideShow() == v; }, 10000);
    };

    // The slide show starts: the presentation program's window goes full screen and is active.
    desktop.activate(impress);
    desktop.setFullscreen(impress, true);
    EXPECT_TRUE(flagBecomes(true));
    // It leaves full screen.
    desktop.setFullscreen(impress, false);
    EXPECT_TRUE(flagBecomes(false));
    desktop.setFullscreen(impress, true);
    EXPECT_TRUE(flagBecomes(true));
    // Another program's full-screen window comes to the front: no slide show.
    desktop.setFullscreen(browser, true);
    desktop.activate(browser);
    EXPECT_TRUE(flagBecomes(false));
    desktop.activate(impress);
    EXPECT_TRUE(flagBecomes(true));
    // A desktop switch only logs its verdict; no active window at all ends the slide show.
    desktop.switchDesktop(1);
    desktop.activate(XCB_WINDOW_NONE);
    EXPECT_TRUE(flagBecomes(false));
}

}  // namespace
}  // namespace kelvra
