// The main window comes back whichever way the user asks for it: a click on the tray icon, the
// tray menu's "Show", and starting the program again. The real program runs on a private desktop
// with a real window manager (openbox) and a tray host on a private session bus (the
// StatusNotifierItem protocol, as KDE-style panels speak it). Before each road the window is
// minimised as the window manager's minimise button does it, or left on another virtual desktop;
// after it the window must be shown, on the desktop the user looks at, and active.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <mutex>

#include "support/AppProcess.h"
#include "support/FakeBusService.h"
#include "support/PrivateDesktop.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

// What the test sees of the X server: the windows the window manager manages and their state.
class X {
public:
    // xcb_connect returns a connection object even when it fails, so the constructor cannot tell;
    // ok() has to be asked before any other call, and the destructor disconnects in both cases.
    explicit X(const std::string& display) { conn_ = xcb_connect(display.c_str(), nullptr); }
    ~X() { xcb_disconnect(conn_); }
    bool ok() const { return !xcb_connection_has_error(conn_); }

    // Takes the first screen of the server's setup. The setup data belongs to the connection, so
    // this needs one that passed ok().
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root; }

    // Each call is a round trip to the server. The 0 asks for the atom to be created when nobody
    // has used the name yet, so XCB_ATOM_NONE comes back only when the reply itself is missing.
    xcb_atom_t atom(const char* name) {
        auto* r =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, strlen(name), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        // Replies of xcb are allocated for the caller, who frees them; free accepts the null of a
        // failed request.
        free(r);
        return a;
    }
    // Reads a property of 32-bit values, at most 1024 of them. A missing property, one of another
    // type or a failed request all give an empty list, so callers need no separate error path.
    std::vector<uint32_t> cardinals(xcb_window_t w, const char* name, xcb_atom_t type) {
        std::vector<uint32_t> out;
        auto* r = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, w, atom(name), type, 0, 1024), nullptr);
        if (r && r->format == 32) {
            auto* v = static_cast<uint32_t*>(xcb_get_property_value(r));
            // The length is in bytes: a reply of 12 bytes holds three values.
            out.assign(v, v + xcb_get_property_value_length(r) / 4);
        }
        free(r);
        return out;
    }
    // The first value of a property, or `none` when there is none. Desktop numbers keep the
    // default, since 0 is a real desktop; the window and state queries pass 0, which is no window
    // and neither of the states the test waits for.
    uint32_t cardinal(xcb_window_t w, const char* name, xcb_atom_t type, uint32_t none = ~0u) {
        const std::vector<uint32_t> v = cardinals(w, name, type);
        return v.empty() ? none : v.front();
    }
    // Returns the raw bytes of a property of whatever type. The length is passed along because
    // WM_CLASS holds two strings, each ended by a NUL, and a plain C string would stop after the
    // first.
    QByteArray text(xcb_window_t w, const char* name) {
        auto* r = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        QByteArray out;
        if (r)
            out = QByteArray(static_cast<const char*>(xcb_get_property_value(r)),
                             xcb_get_property_value_length(r));
        free(r);
        return out;
    }

    // The application's main window: its WM_CLASS names the program; the largest such window.
    xcb_window_t mainWindow() {
        xcb_window_t best = 0;
        int bestArea = 0;
        for (uint32_t w : cardinals(root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
            if (!text(w, "WM_CLASS").toLower().contains("kelvra")) continue;
            auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
            // A window closed after the list was read has no geometry; it counts as area 0 and
            // cannot win, so the result stays 0 when no window qualifies.
            const int area = g ? g->width * g->height : 0;
            free(g);
            if (area > bestArea) best = w, bestArea = area;
        }
        return best;
    }

    // ICCCM: 1 normal, 3 iconic (minimised).
    uint32_t wmState(xcb_window_t w) { return cardinal(w, "WM_STATE", atom("WM_STATE"), 0); }
    uint32_t activeWindow() { return cardinal(root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 0); }
    uint32_t currentDesktop() {
        return cardinal(root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
    }
    uint32_t desktopOf(xcb_window_t w) { return cardinal(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL); }

    // A message to the window manager, as pagers and the windows' own buttons send them.
    void tellWindowManager(xcb_window_t w, const char* type, std::array<uint32_t, 5> data) {
        xcb_client_message_event_t m{};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = w;
        m.type = atom(type);
        for (int i = 0; i < 5; ++i) m.data.data32[i] = data[i];
        // The event goes to the root window, whichever window it is about, because the window
        // manager listens there with the substructure masks.
        xcb_send_event(conn_, 0, root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&m));
        // Requests wait in xcb's buffer, so without the flush the message could stay unsent while
        // the test waits for its effect.
        xcb_flush(conn_);
    }
    // The 3 is the iconic state, the same number wmState() reports once the window is minimised.
    void minimise(xcb_window_t w) { tellWindowManager(w, "WM_CHANGE_STATE", {3, 0, 0, 0, 0}); }
    void switchToDesktop(uint32_t d) {
        tellWindowManager(root(), "_NET_CURRENT_DESKTOP", {d, XCB_CURRENT_TIME, 0, 0, 0});
    }

private:
    xcb_connection_t* conn_;
};

// The panel's side of the tray protocol: the watcher that items register with, telling them a host
// is there.
class TrayWatcher {
public:
    explicit TrayWatcher(const QString& bus)
        : service_(
              bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
              [this](const QDBusMessage& call, QString*) -> QVariantList {
                  if (call.member() == "RegisterStatusNotifierItem") {
                      std::lock_guard<std::mutex> lock(mutex_);
                      // A later registration replaces the earlier one, so item() names the item
                      // registered last.
                      item_ = call.arguments().value(0).toString();
                      return {};
                  }
                  // A property read carries the interface name first and the property name second,
                  // hence argument 1. The answer is wrapped in QDBusVariant because the D-Bus type
                  // of a Get reply is a variant.
                  if (call.member() == "Get") {
                      const QString property = call.arguments().value(1).toString();
                      if (property == "IsStatusNotifierHostRegistered")
                          return {QVariant::fromValue(QDBusVariant(true))};
                      if (property == "ProtocolVersion")
                          return {QVariant::fromValue(QDBusVariant(0))};
                      // Any other property is answered with an empty list of strings, which fits
                      // the declared RegisteredStatusNotifierItems.
                      return {QVariant::fromValue(QDBusVariant(QStringList()))};
                  }
                  return {};
              },
              // Read through an introspected proxy by the items.
              R"(<interface name="org.kde.StatusNotifierWatcher">
                        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
                        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
                        <property name="ProtocolVersion" type="i" access="read"/>
                        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
                      </interface>)") {}
    bool registered() const { return service_.registered(); }
    QString callsSeen() const {
        QStringList out;
        for (const QDBusMessage& m : service_.calls()) out << m.interface() + "." + m.member();
        return out.join(", ");
    }
    // Empty until an item has registered; callItem() uses it as the destination of its calls, so
    // the test waits for it first.
    QString item() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return item_;
    }

private:
    // The mutex and item_ stand before service_ so that they exist before its handler can run and
    // outlive it on destruction.
    mutable std::mutex mutex_;
    QString item_;
    test::FakeBusService service_;
};

// The id of the menu item titled `label` in a dbusmenu layout (id, properties, children).
int findMenuItem(const QDBusArgument& node, const QString& label, QStringList* seen) {
    int id = 0;
    QVariantMap properties;
    QVariantList children;
    node.beginStructure();
    node >> id >> properties >> children;
    node.endStructure();
    seen->append(properties.value("label").toString());
    // The status menu's "Show" item reads "Show Kelvra" in English.
    if (properties.value("label").toString().remove('&').remove('_').startsWith(label)) return id;
    for (const QVariant& child : children) {
        // Children arrive as variants, each wrapping a structure of the same shape as the parent;
        // the wrapper has to come off before the structure can be read.
        QVariant inner = child;
        if (inner.canConvert<QDBusVariant>()) inner = inner.value<QDBusVariant>().variant();
        if (const int found = findMenuItem(inner.value<QDBusArgument>(), label, seen)) return found;
    }
    return 0;
}

// Holds one private desktop, bus and home folder for a test, shared by each program it starts. The
// watcher and the settings are in place before the first start, so that the program finds a tray
// host and a stored sender name when it comes up.
class WindowRestore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(desktop_.start(1));
        // Starting the desktop may skip the test instead of failing it, and
        // ASSERT_NO_FATAL_FAILURE does not stop for a skip.
        if (IsSkipped()) return;
        if (bus_.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon";
        watcher_ = std::make_unique<TrayWatcher>(bus_.address());
        ASSERT_TRUE(watcher_->registered());
        // A sender name is stored, so that no first-launch dialog opens over the window.
        QSettings ini(home_.path() + "/config/kelvra/kelvra.ini", QSettings::IniFormat);
        ini.setValue("MacClientName", "Desk");
        // Writes the file out now, since another process is going to read it.
        ini.sync();
        x_ = std::make_unique<X>(desktop_.display());
        ASSERT_TRUE(x_->ok());
    }
    void TearDown() override {
        // Runs after a skipped or failed SetUp too, when the list may be empty.
        for (auto& p : apps_) test::stopProcess(*p);
    }

    // Later starts get the same home, display and bus as the first. The returned reference stays
    // valid while apps_ grows, because the vector holds pointers and the processes themselves do
    // not move.
    QProcess& startApp() {
        apps_.push_back(std::make_unique<QProcess>());
        QProcess& p = *apps_.back();
        QProcessEnvironment env = test::appEnvironment(home_.path(), desktop_.display());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        env.remove("QT_QPA_PLATFORMTHEME");
        env.insert("KELVRA_TEST_SEARCH_TARGET", "127.0.0.1:9");  // the search stays on loopback
        p.setProcessEnvironment(env);
        // Puts standard error into the same stream, so that readAll() shows both in the failure
        // messages and in the check of a second start's output.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(KELVRA_TESTHOOKS_BINARY);
        EXPECT_TRUE(p.waitForStarted(5000));
        return p;
    }

    // Shown (not minimised), on the desktop the user looks at, and the active window.
    bool inFront(xcb_window_t w) {
        // Each value is a separate request, so the state can change between them; callers poll
        // until all hold together. The desktop 0xFFFFFFFF stands for a window shown on all
        // desktops, which is in front whichever one is current.
        return x_->wmState(w) == 1 && x_->activeWindow() == w &&
               (x_->desktopOf(w) == x_->currentDesktop() || x_->desktopOf(w) == 0xFFFFFFFFu);
    }
    std::string describe(xcb_window_t w) {
        return "state " + std::to_string(x_->wmState(w)) + ", active " +
               std::to_string(x_->activeWindow()) + " (window " + std::to_string(w) +
               "), desktop " + std::to_string(x_->desktopOf(w)) + " of current " +
               std::to_string(x_->currentDesktop());
    }

    // Calls the registered tray item and blocks for up to ten seconds; a failure comes back as a
    // reply of type ErrorMessage. Connections are kept by name, so repeated calls share one. The
    // C++ types of the arguments decide the D-Bus signature, which is why a caller writes 0u where
    // an unsigned value is due.
    QDBusMessage callItem(const QString& path, const QString& interface, const QString& member,
                          const QVariantList& arguments) {
        QDBusConnection bus = QDBusConnection::connectToBus(bus_.address(), "window-restore");
        QDBusMessage call =
            QDBusMessage::createMethodCall(watcher_->item(), path, interface, member);
        call.setArguments(arguments);
        return bus.call(call, QDBus::Block, 10000);
    }

    // Joins the program's log files for the failure message; the result is empty when the folder
    // has none.
    QString logText() {
        QString all;
        for (const QFileInfo& f :
             QDir(home_.path() + "/cache/com.kelvra.Kelvra").entryInfoList(QDir::Files))
            all += QString::fromUtf8(test::readFileBytes(f.filePath()));
        return all;
    }

    // Members are destroyed from the last to the first: the processes and the X connection go
    // before the bus and the desktop they use.
    test::PrivateDesktop desktop_;
    test::PrivateBus bus_;
    std::unique_ptr<TrayWatcher> watcher_;
    QTemporaryDir home_;
    std::unique_ptr<X> x_;
    std::vector<std::unique_ptr<QProcess>> apps_;
};

TEST_F(WindowRestore, EveryRoadBringsTheMinimisedWindowBackActive) {
    QProcess& app = startApp();
    xcb_window_t window = 0;
    // The predicate also stores the window it found. That id is used for the rest of the test, so
    // the program has to bring back this same window, not make a new one.
    ASSERT_TRUE(pumpUntil([&] { return (window = x_->mainWindow()) && inFront(window); }, 30000))
        << app.readAll().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return !watcher_->item().isEmpty(); }, 20000))
        << "the tray icon never registered; the watcher saw: "
        << watcher_->callsSeen().toStdString() << "\n"
        << app.readAll().toStdString();

    // One way back to the window: otherDesktop picks how the window is put away first, and `take`
    // does what the user would do.
    struct Road {
        const char* name;
        bool otherDesktop;
        std::function<void()> take;
    };
    const Road roads[] = {
        {"tray icon click", false,
         [&] {
             const QDBusMessage r =
                 callItem("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {0, 0});
             EXPECT_NE(r.type(), QDBusMessage::ErrorMessage) << r.errorMessage().toStdString();
         }},
        {"tray menu Show", false,
         [&] {
             // Asks for the whole menu: parent 0 is the root, depth -1 sets no limit, and an empty
             // list of names means all properties. The reply holds a revision number and then the
             // layout, hence the two arguments and at(1).
             const QDBusMessage layout = callItem("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                                  {0, -1, QStringList()});
             // Inside the lambda an ASSERT only leaves the lambda; the loop below still waits for
             // the window and goes on to the next road.
             ASSERT_EQ(layout.arguments().size(), 2) << layout.errorMessage().toStdString();
             QStringList seen;
             const int show =
                 findMenuItem(layout.arguments().at(1).value<QDBusArgument>(), "Show", &seen);
             ASSERT_NE(show, 0) << "no Show item in the tray menu: "
                                << seen.join('|').toStdString();
             const QDBusMessage r = callItem(
                 "/MenuBar", "com.canonical.dbusmenu", "Event",
                 {show, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
             EXPECT_NE(r.type(), QDBusMessage::ErrorMessage) << r.errorMessage().toStdString();
         }},
        {"a second start", false,
         [&] {
             QProcess& second = startApp();
             // The second process has to end by itself; waiting for that first also means its
             // output is complete when it is read.
             EXPECT_TRUE(second.waitForFinished(20000));
             EXPECT_TRUE(second.readAll().contains("was asked to show its window"));
         }},
        {"tray icon click to another desktop", true,
         [&] {
             // The reply is not looked at here; the wait for the window after the road decides.
             callItem("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {0, 0});
         }},
        {"a second start to another desktop", true,
         [&] {
             QProcess& second = startApp();
             EXPECT_TRUE(second.waitForFinished(20000));
             EXPECT_TRUE(second.readAll().contains("was asked to show its window"));
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // The user's move, made again should the window come back at once (an activation of the
        // previous road that the window manager handles only now).
        auto until = [&](const std::function<void()>& move, const std::function<bool()>& done) {
            // Up to five moves with four seconds each, so putting the window away fails after
            // about 20 seconds.
            for (int attempt = 0; attempt < 5; ++attempt) {
                move();
                if (pumpUntil(done, 4000)) return true;
            }
            return false;
        };
        if (road.otherDesktop) {
            // Worked out anew for each road: a window on desktop 0 sends the user to 1, and a
            // window on any other desktop sends the user to 0.
            const uint32_t other = x_->desktopOf(window) == 0 ? 1 : 0;
            // Waits for both the switch and the loss of the front place; otherwise the check after
            // the road could pass on the state from before it.
            ASSERT_TRUE(until([&] { x_->switchToDesktop(other); },
                              [&] { return x_->currentDesktop() == other && !inFront(window); }))
                << describe(window);
        } else {
            ASSERT_TRUE(
                until([&] { x_->minimise(window); }, [&] { return x_->wmState(window) == 3; }))
                << describe(window);
        }
        road.take();
        EXPECT_TRUE(pumpUntil([&] { return inFront(window); }, 15000)) << describe(window) << "\n"
                                                                       << logText().toStdString();
    }
    // The first process must have lived through all the roads; a second start hands over to it and
    // does not take its place.
    EXPECT_EQ(app.state(), QProcess::Running);
}

}  // namespace
