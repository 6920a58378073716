// The end-to-end tests' build of the executable (kelvra_testhooks): the application with its
// runtime configuration filled from the environment, and an observer through which a test that
// cannot click into the window drives it. The shipped executable (src/Kelvra/main.cpp) reads none
// of these variables; scripts/run.sh never builds or starts this one.
//
//   KELVRA_TEST_SEARCH_TARGET=HOST:PORT  the search goes to HOST:PORT only, from a socket bound to
//                                        HOST on a free port
//   KELVRA_TEST_TYPE_ENTRY=TEXT          every reload of the device list writes
//                                        "kelvra-test rows NAME|ADDRESS;..."; the first time the
//                                        list shows a receiver, TEXT is typed into its entry and
//                                        connected as Return would (once per run); the hand-off
//                                        writes "kelvra-test connected NAME|ADDRESS"
//   KELVRA_TEST_CHOOSE_ROW=ADDRESS       with KELVRA_TEST_TYPE_ENTRY: the first time the device list
//                                        shows a row with ADDRESS, its connect button is pressed
//                                        (once per run)
//   KELVRA_TEST_SESSION=cast             1.5 s after a connected session starts, its Cast button is
//                                        pressed (once per session); each change between the
//                                        connected and the casting view writes
//                                        "kelvra-test view connected|casting", each attempt the
//                                        reconnecting window shows "kelvra-test reconnecting N",
//                                        the permission window "kelvra-test permission TITLE|TEXT"
//   KELVRA_TEST_SESSION=watch            as "cast", but nothing is pressed: the lines only
//   KELVRA_TEST_ANSWER_REQUEST=yes|no    with KELVRA_TEST_SESSION: each time the request window
//                                        asks, "kelvra-test request IDENTIFIER|TEXT" is written, and
//                                        0.5 s later its confirm (yes) or cancel (no) button is
//                                        pressed; any other value presses nothing
//   KELVRA_TEST_SESSION=preview          as "cast", but the "View screen" button is pressed; when the
//                                        preview window painted its first picture,
//                                        "kelvra-test preview painted X Y W H" (its area on the
//                                        screen) is written, and 1.0 s later the window is closed as
//                                        with its close button ("kelvra-test preview closed")
//   KELVRA_TEST_PREVIEW_PICTURES=N       with KELVRA_TEST_SESSION=preview: from the first picture on,
//                                        each new picture the window paints writes
//                                        "kelvra-test preview picture SEQUENCE MS" (MS: monotonic
//                                        milliseconds), and the window is closed after N pictures
//                                        instead of 1.0 s after the first
//   KELVRA_TEST_SESSION=annotate         as "preview", but instead of the close the window's Pen item
//                                        is pressed ("kelvra-test preview pen") and the window stays
//                                        open
//   KELVRA_TEST_SHARE_FILE=FILE          with KELVRA_TEST_SESSION: 4 s after a connected session
//                                        starts, its file-share button is pressed, and the file
//                                        chooser answers FILE at once
//   KELVRA_TEST_SAVE_DIR=FOLDER          with KELVRA_TEST_SESSION: a file the receiver offers is
//                                        accepted 0.5 s after the receive-file window shows, and the
//                                        save dialog chooses the offered name in FOLDER
//   KELVRA_STARTUP_PROBE (any value)     once the main window is first on screen, writes
//                                        "kelvra-startup-monotonic-ns N" (CLOCK_MONOTONIC) and quits
//                                        (with the value "idle": and keeps running); a window that
//                                        says the application cannot start writes
//                                        "kelvra-test start-failure TEXT" (its lines joined by " | ")
//                                        and is closed 0.3 s later as with its button
#include <QAction>
#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <memory>

#include "Global/RuntimeConfig.h"
#include "HostPreview/PreviewVideoView.h"
#include "Kelvra/AppDelegate.h"

namespace kelvra {
namespace {

void writeLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class EnvironmentDriver final : public AppObserver {
public:
    EnvironmentDriver()
        : typeEntry_(qEnvironmentVariableIsSet("KELVRA_TEST_TYPE_ENTRY")),
          entry_(qEnvironmentVariable("KELVRA_TEST_TYPE_ENTRY")),
          annotate_(qEnvironmentVariable("KELVRA_TEST_SESSION") == QLatin1String("annotate")),
          preview_(annotate_ ||
                   qEnvironmentVariable("KELVRA_TEST_SESSION") == QLatin1String("preview")),
          watch_(qEnvironmentVariable("KELVRA_TEST_SESSION") == QLatin1String("watch")),
          session_(preview_ || watch_ ||
                   qEnvironmentVariable("KELVRA_TEST_SESSION") == QLatin1String("cast")),
          shareFile_(session_ ? qEnvironmentVariable("KELVRA_TEST_SHARE_FILE") : QString()),
          saveFolder_(session_ ? qEnvironmentVariable("KELVRA_TEST_SAVE_DIR") : QString()),
          previewPictures_(qEnvironmentVariableIntValue("KELVRA_TEST_PREVIEW_PICTURES")),
          startupProbe_(qEnvironmentVariableIsSet("KELVRA_STARTUP_PROBE")),
          rowAddress_(qEnvironmentVariable("KELVRA_TEST_CHOOSE_ROW")) {}

    bool anything() const { return typeEntry_ || session_ || startupProbe_; }

    void deviceListShown(const std::vector<DeviceInformation>& rows) override {
        if (!typeEntry_) return;
        QStringList parts;
        for (const DeviceInformation& r : rows) parts << r.deviceName() + "|" + r.deviceIP();
        writeLine("kelvra-test rows " + parts.join(QLatin1Char(';')).toUtf8());
    }
    QString entryToType() override {
        if (!typeEntry_ || typed_) return {};
        typed_ = true;
        return entry_;
    }
    int rowToChoose(const std::vector<DeviceInformation>& rows) override {
        if (!typeEntry_ || rowAddress_.isEmpty() || rowChosen_) return -1;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].deviceIP() != rowAddress_) continue;
            rowChosen_ = true;
            writeLine("kelvra-test choose row " + rowAddress_.toUtf8());
            return int(i);
        }
        return -1;
    }
    void connected(const QString& name, const QString& address) override {
        if (typeEntry_) writeLine("kelvra-test connected " + (name + "|" + address).toUtf8());
    }
    void sessionStarted(QObject* session, std::function<void()> pressCast,
                        std::function<void()> pressFileShare,
                        std::function<void()> pressPreview) override {
        if (!session_ || watch_) return;
        QTimer::singleShot(1500, session,
                           preview_ ? std::move(pressPreview) : std::move(pressCast));
        if (pressFileShare && !shareFile_.isEmpty())
            QTimer::singleShot(4000, session, std::move(pressFileShare));
    }
    void previewPainted(QObject* window, const QRect& area, std::function<void()> close) override {
        if (!preview_) return;
        writeLine(QStringLiteral("kelvra-test preview painted %1 %2 %3 %4")
                      .arg(area.x())
                      .arg(area.y())
                      .arg(area.width())
                      .arg(area.height())
                      .toUtf8());
        if (annotate_) {
            if (auto* pen = window->findChild<QAction*>(QStringLiteral("btnTVPen"))) {
                pen->trigger();
                writeLine("kelvra-test preview pen");
            }
            return;
        }
        auto* view = window->findChild<PreviewVideoView*>();
        if (previewPictures_ > 0 && view) {
            struct Count {
                quint64 last = 0;
                int pictures = 0;
            };
            auto count = std::make_shared<Count>();
            auto connection = std::make_shared<QMetaObject::Connection>();
            const int wanted = previewPictures_;
            *connection = QObject::connect(
                view, &PreviewVideoView::picturePainted, window,
                [count, connection, wanted, close](quint64 sequence) {
                    if (sequence == count->last) return;  // a repaint of the same picture
                    count->last = sequence;
                    writeLine("kelvra-test preview picture " + QByteArray::number(sequence) + " " +
                              QByteArray::number(qint64(monotonicNanoseconds() / 1000000)));
                    if (++count->pictures < wanted) return;
                    QObject::disconnect(*connection);
                    close();
                    writeLine("kelvra-test preview closed");
                });
            return;
        }
        QTimer::singleShot(1000, window, [close = std::move(close)] {
            close();
            writeLine("kelvra-test preview closed");
        });
    }
    QString fileToShare() override { return shareFile_; }
    QString saveFolder() override { return saveFolder_; }
    void viewShown(const char* view) override {
        if (session_) writeLine(QByteArray("kelvra-test view ") + view);
    }
    void permissionWindowShown(const QString& title, const QString& text) override {
        if (session_) writeLine("kelvra-test permission " + (title + "|" + text).toUtf8());
    }
    void requestWindowShown(const QString& identifier, const QString& text,
                            std::function<void(bool)> answer) override {
        if (!session_) return;
        writeLine("kelvra-test request " + (identifier + "|" + text).toUtf8());
        const QByteArray choice = qgetenv("KELVRA_TEST_ANSWER_REQUEST");
        if (choice != "yes" && choice != "no") return;
        QTimer::singleShot(500, [answer = std::move(answer), yes = choice == "yes"] {
            answer(yes);
        });
    }
    void reconnecting(int64_t attempt) override {
        if (session_) writeLine("kelvra-test reconnecting " + QByteArray::number(qint64(attempt)));
    }
    void startFailureShown(const QString& text, std::function<void()> close) override {
        if (!startupProbe_) return;
        writeLine("kelvra-test start-failure " +
                  text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1String(" | ")).toUtf8());
        QTimer::singleShot(300, std::move(close));
    }
    void mainWindowExposed() override {
        if (!startupProbe_) return;
        writeLine("kelvra-startup-monotonic-ns " +
                  QByteArray::number(qint64(monotonicNanoseconds())));
        // As the Quit item does: no window is asked to close. "idle": the application stays.
        if (qgetenv("KELVRA_STARTUP_PROBE") != "idle") QCoreApplication::exit(0);
    }

private:
    const bool typeEntry_;
    const QString entry_;
    const bool annotate_;
    const bool preview_;
    const bool watch_;
    const bool session_;
    const QString shareFile_;
    const QString saveFolder_;
    const int previewPictures_;
    const bool startupProbe_;
    const QString rowAddress_;
    bool typed_ = false;
    bool rowChosen_ = false;
};

RuntimeConfig configFromEnvironment() {
    RuntimeConfig config;
    const QString target = qEnvironmentVariable("KELVRA_TEST_SEARCH_TARGET");
    const qsizetype colon = target.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const quint16 port = colon > 0 ? target.mid(colon + 1).toUShort(&ok) : 0;
    if (ok && port != 0) {
        config.discovery.searchTarget = target.left(colon);
        config.discovery.searchTargetPort = port;
        config.discovery.searchBindAddress = config.discovery.searchTarget;
        config.discovery.searchBindPort = 0;
    }
    auto driver = std::make_shared<EnvironmentDriver>();
    if (driver->anything()) config.observer = std::move(driver);
    return config;
}

}  // namespace
}  // namespace kelvra

int main(int argc, char** argv) {
    return kelvra::AppDelegate::applicationMain(argc, argv, kelvra::configFromEnvironment());
}
