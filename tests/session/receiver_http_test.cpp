// The receiver's HTTP interface against local servers on 127.0.0.1: cpp-httplib for the URLs and
// replies, a QTcpServer that drops connections for the download's tries.
#include <gtest/gtest.h>

#include <httplib.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <mutex>
#include <thread>

#include "Global/RuntimeConfig.h"
#include "Discovery/HttpPort.h"
#include "Discovery/RXHttpManage.h"
#include "Global/KelvraGlobal.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

// One request as the server received it. The strings are copies, so a record stays valid after the
// handler returns.
struct Seen {
    std::string method, path, query, body, contentType;
};

// What a callback delivered. The count is kept apart from the flag so that a test can tell one
// call from a repeated one.
struct Outcome {
    bool called = false;
    int calls = 0;
    bool onMainThread = false;
    std::optional<HttpError> error;
    QVariant result;
};

// The callback holds a reference, so the Outcome must outlive any call still to come. A second
// call overwrites the error and result of the first but raises the count.
HttpCallback recordInto(Outcome& o) {
    return [&o](const std::optional<HttpError>& error, const QVariant& result) {
        o.called = true;
        ++o.calls;
        o.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        o.error = error;
        o.result = result;
    };
}

// The buffer writes straight into the byte array, so the returned bytes are a complete PNG that
// decodes back to w by h.
QByteArray pngOf(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The server listens on a thread of its own while the test thread pumps events for the callbacks.
// Requests cross between the two through the mutex-guarded list, which tests read as a copy.
class ReceiverHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handlers below capture this lambda by value, because they run long after SetUp has
        // returned. They run on the server's threads, hence the lock.
        auto record = [this](const httplib::Request& req) {
            std::lock_guard lock(mutex_);
            std::string query;
            // Flattens the parameters to text: test=true becomes "test=true;", and a request
            // without parameters gives an empty string.
            for (const auto& [k, v] : req.params) query += k + "=" + v + ";";
            seen_.push_back(
                {req.method, req.path, query, req.body,
                 req.has_header("Content-Type") ? req.get_header_value("Content-Type") : ""});
        };
        server_.Get("/open_tv_ap", [=](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(R"({"result":"ok"})", "application/json");
        });
        server_.Get("/get_wifi_list", [=](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("true", "application/json");
        });
        // The trailing slash belongs to the route: a request for /restart_tv would not match it
        // and would not be recorded.
        server_.Get("/restart_tv/", [=](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("restarting, not JSON", "text/plain");
        });
        server_.Get("/remote/screencapture",
                    [=](const httplib::Request& req, httplib::Response& res) {
                        record(req);
                        const QByteArray png = pngOf(64, 36);
                        res.set_content(png.toStdString(), "image/png");
                    });
        server_.Get("/remote/logcat", [=](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // The length is explicit because the data holds a zero byte: two lines of 11 bytes,
            // then \0 and \xff make 24. Without it the string would end after 22.
            res.set_content(std::string("log line 1\nlog line 2\n\0\xff", 24),
                            "application/octet-stream");
        });
        server_.Get("/huge", [=](const httplib::Request& req, httplib::Response& res) {
            record(req);
            // Bytes that do not compress, so the bound meets the body as it stands.
            std::string body(RXHttpManage::kMaxJsonReplyBytes + 1024, ' ');
            // The fixed start value gives the same body on each run. Unsigned arithmetic wraps
            // without harm, and the upper 16 bits modulo 26 pick a letter from a to z.
            uint32_t x = 12345;
            for (char& c : body)
                c = static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
            res.set_content(body, "application/octet-stream");
        });
        server_.Post("/post", [=](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("[1,2]", "application/json");
        });
        // One request per connection, so that stopping the server never waits for an idle one.
        server_.set_keep_alive_max_count(1);
        // Binding comes before the thread starts, so the port is already known here when the
        // configuration and the URLs need it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits until the server accepts requests, so that a test's first call cannot come too
        // early and TearDown stops a server that is really running.
        ASSERT_TRUE(test::pumpUntil([this] { return server_.is_running(); }, 10000));
        // The HttpPort calls are given an address without a port, so the configuration is what
        // leads them to this server.
        test::changeConfig([&](RuntimeConfig& c) { c.receiverHttp = {port_, port_}; });
        KelvraGlobal::setChoseDevice(nullptr);
    }
    // The order matters: stop() makes the listening call return, and only then can join() finish.
    // The thread uses server_, so it must have ended before the members are destroyed.
    void TearDown() override {
        server_.stop();
        thread_.join();
        // Puts the default configuration back, so that later tests do not aim at a port that is
        // now closed.
        setRuntimeConfig({});
        KelvraGlobal::setChoseDevice(nullptr);
    }
    // Returns a copy made under the lock, so a test can walk through it even if a handler appends
    // meanwhile.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    QString url(const char* path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<Seen> seen_;
};

TEST_F(ReceiverHttpTest, MaintenanceCallsReachTheirUrlsAndAnswerOnTheMainThread) {
    Outcome ap, wifi, restart;
    HttpPort::setTvYunBWifi("127.0.0.1", recordInto(ap));
    HttpPort::getWifiList("127.0.0.1", recordInto(wifi));
    HttpPort::reOpen("127.0.0.1", recordInto(restart));
    ASSERT_TRUE(test::pumpUntil([&] { return ap.called && wifi.called && restart.called; }, 20000));
    for (const Outcome* o : {&ap, &wifi, &restart}) {
        EXPECT_TRUE(o->onMainThread);
        EXPECT_FALSE(o->error.has_value());
    }
    EXPECT_EQ(ap.result.value<QJsonValue>().toObject().value("result").toString(), "ok");
    // A bare JSON value counts.
    ASSERT_TRUE(wifi.result.isValid());
    EXPECT_EQ(wifi.result.value<QJsonValue>(), QJsonValue(true));
    // A body that is not JSON is no result, and no error.
    EXPECT_FALSE(restart.result.isValid());

    const auto s = seen();
    ASSERT_EQ(s.size(), 3u);
    // The three requests run side by side and may arrive in any order, so they are compared as a
    // set. The size is checked first because a set would hide a duplicate. An empty query leaves
    // the trailing space in the expected text.
    std::set<std::string> requests;
    for (const Seen& r : s) requests.insert(r.method + " " + r.path + " " + r.query);
    EXPECT_EQ(requests, (std::set<std::string>{"GET /open_tv_ap ", "GET /get_wifi_list ",
                                               "GET /restart_tv/ test=true;"}));
}

TEST_F(ReceiverHttpTest, PostSendsTheBodyAsItStands) {
    Outcome post;
    // The object from create() is not kept, yet the callback must still arrive. The text has one
    // non-ASCII character, which goes out as the two UTF-8 bytes c3 af, while = and & stay
    // unescaped.
    RXHttpManage::create()->postSession(url("/post"), QStringLiteral("na\u00efve=1&x"),
                                        recordInto(post));
    ASSERT_TRUE(test::pumpUntil([&] { return post.called; }, 20000));
    EXPECT_TRUE(post.onMainThread);
    EXPECT_EQ(post.result.value<QJsonValue>().toArray().size(), 2);
    const auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].method, "POST");
    EXPECT_EQ(s[0].body, "na\xc3\xafve=1&x");
    EXPECT_EQ(s[0].contentType, "");
}

TEST_F(ReceiverHttpTest, ErrorsAndOversizedRepliesReachTheCallback) {
    Outcome huge, refused;
    RXHttpManage::create()->asnyGetSession(url("/huge"), recordInto(huge));
    // A port that nothing listens on.
    QTcpServer closed;
    // Listening briefly obtains a port number that is free; closing it again makes a connection
    // there fail.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    RXHttpManage::create()->asnyGetSession(
        QStringLiteral("http://127.0.0.1:%1/open_tv_ap").arg(closedPort), recordInto(refused));
    ASSERT_TRUE(test::pumpUntil([&] { return huge.called && refused.called; }, 30000));
    ASSERT_TRUE(huge.error.has_value());
    // A reply over the JSON bound is reported as an error with code -1. For the refused connection
    // just the presence of an error is checked.
    EXPECT_EQ(huge.error->code, -1);
    EXPECT_FALSE(huge.result.isValid());
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_FALSE(refused.result.isValid());
}

TEST_F(ReceiverHttpTest, ScreenshotAndLogOfTheChosenReceiver) {
    Outcome none1, none2;
    // Without a chosen receiver: (none, none) at once, nothing sent.
    HttpPort::getScreenImg(recordInto(none1));
    HttpPort::getServerLog(recordInto(none2));
    // Checked without pumping events first, so both callbacks must have run inside the calls
    // themselves.
    EXPECT_TRUE(none1.called && none2.called);
    EXPECT_FALSE(none1.error || none1.result.isValid() || none2.error || none2.result.isValid());

    // Without an address, reOpen sends nothing and never calls back; the log fetched after it is
    // the only request the server sees.
    Outcome restart;
    HttpPort::reOpen(QString(), recordInto(restart));

    Device d;
    d.setMHostIp("127.0.0.1");
    KelvraGlobal::setChoseDevice(makeDevice(d));
    Outcome image, log;
    HttpPort::getScreenImg(recordInto(image));
    HttpPort::getServerLog(recordInto(log));
    ASSERT_TRUE(test::pumpUntil([&] { return image.called && log.called; }, 20000));
    EXPECT_TRUE(image.onMainThread && log.onMainThread);
    // The screenshot arrives already decoded. A missing image would give a null QImage of size 0x0
    // and fail the comparison.
    const QImage got = image.result.value<QImage>();
    EXPECT_EQ(got.size(), QSize(64, 36));
    EXPECT_EQ(log.result.toByteArray(), QByteArray("log line 1\nlog line 2\n\0\xff", 24));
    const auto s = seen();
    ASSERT_EQ(s.size(), 2u);
    std::set<std::string> requests;
    for (const Seen& r : s) requests.insert(r.path + " " + r.query);
    EXPECT_EQ(requests,
              (std::set<std::string>{"/remote/screencapture ", "/remote/logcat operation=11;"}));
    // Checked last, after the events of the two later requests were pumped, so a late callback has
    // had time to show.
    EXPECT_FALSE(restart.called);
}

// Accepts connections; drops the first `drops` of them, then answers each with `body`.
class DroppingServer {
public:
    // The server works through Qt signals on the test's own thread, so it accepts and answers
    // while the test pumps events, and its counters need no lock.
    DroppingServer(int drops, QByteArray body) : drops_(drops), body_(std::move(body)) {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                ++connections_;
                // The connection is counted before the comparison: with drops_ at 2, numbers 1 and
                // 2 are dropped and number 3 is answered.
                if (connections_ <= drops_) {
                    s->abort();
                    s->deleteLater();
                    continue;
                }
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    request_ += s->readAll();
                    // A request may come in pieces; the answer waits for the blank line that ends
                    // the headers.
                    if (!request_.contains("\r\n\r\n")) return;
                    const qint64 length = announcedLength_ ? announcedLength_ : body_.size();
                    s->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                             QByteArray::number(length) + "\r\n\r\n" + body_);
                    // Closes after the written bytes have gone out, whereas abort() would discard
                    // them.
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    // Answers with a header that announces more bytes than a download may have.
    void announceLength(qint64 length) { announcedLength_ = length; }
    QString url() const {
        return QStringLiteral("http://127.0.0.1:%1/x").arg(server_.serverPort());
    }
    int connections() const { return connections_; }

private:
    QTcpServer server_;
    int drops_;
    QByteArray body_;
    int connections_ = 0;
    // Zero means that the header states the body's real size.
    qint64 announcedLength_ = 0;
    QByteArray request_;
};

TEST(ReceiverHttpDownload, FailedTriesAreRepeatedAtOnceWithinTheWindow) {
    // Two dropped tries, then the bytes.
    DroppingServer flaky(2, "payload");
    Outcome got;
    auto manage = RXHttpManage::create();
    manage->downloadLogFileWithURL(flaky.url(), recordInto(got));
    ASSERT_TRUE(test::pumpUntil([&] { return got.called; }, 20000));
    EXPECT_EQ(got.result.toByteArray(), "payload");
    // Qt itself sends a request once more on a connection dropped before any answer, so the two
    // drops take one or two of our tries.
    EXPECT_EQ(flaky.connections(), 3);
    // If Qt's own resend covers both drops, the second try succeeds; otherwise the third does.
    // Either way there are at least two.
    EXPECT_GE(manage->downloadAttempts(), 2);

    // Every try dropped: tried again and again, then (none, none) once, past the 10 s window.
    DroppingServer dead(1 << 30, {});
    Outcome timedOut;
    auto manage2 = RXHttpManage::create();
    QElapsedTimer clock;
    clock.start();
    manage2->downloadFileWithURL(dead.url(), recordInto(timedOut));
    ASSERT_TRUE(test::pumpUntil([&] { return timedOut.called; }, 60000));
    // The clock started before the download, so giving up early would show as less than the
    // window.
    EXPECT_GE(clock.elapsed(), 10000);
    EXPECT_GT(manage2->downloadAttempts(), 5);
    EXPECT_GE(dead.connections(), 5);
    EXPECT_FALSE(timedOut.error.has_value());
    EXPECT_FALSE(timedOut.result.isValid());
    EXPECT_EQ(timedOut.calls, 1);
}

TEST(ReceiverHttpDownload, OversizedDownloadEndsWithoutAnotherTry) {
    // The body is far shorter than the announced length, so the header alone must end the
    // download. Unlike an oversized JSON reply, this one gives neither error nor result.
    DroppingServer big(0, QByteArray(1000, 'x'));
    big.announceLength(RXHttpManage::kMaxDownloadBytes + 1);
    Outcome got;
    auto manage = RXHttpManage::create();
    manage->downloadLogFileWithURL(big.url(), recordInto(got));
    ASSERT_TRUE(test::pumpUntil([&] { return got.called; }, 20000));
    EXPECT_FALSE(got.error.has_value());
    EXPECT_FALSE(got.result.isValid());
    // One try and one connection show that the refusal is final and not repeated like a dropped
    // connection.
    EXPECT_EQ(manage->downloadAttempts(), 1);
    EXPECT_EQ(big.connections(), 1);
}

}  // namespace
}  // namespace kelvra
