// The control sockets against a peer on 127.0.0.1: what the peer receives for every command, byte
// for byte, and how replies split, joined or left unterminated reach the delegate as lines.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <map>
#include <mutex>

#include "Global/RuntimeConfig.h"
#include "Global/ControlLineBuffer.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Settings.h"
#include "support/FakeReceiver.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpFor;
using test::pumpUntil;

namespace {

// A receiver's side of one port: accepts connections and keeps what each one sends.
class Peer {
public:
    Peer() { EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0)); }
    quint16 port() const { return server_.serverPort(); }

    // The next connection, waiting while the event loop runs.
    QTcpSocket* accept(int ms = 5000) {
        if (!pumpUntil([&] { return server_.hasPendingConnections(); }, ms)) return nullptr;
        QTcpSocket* s = server_.nextPendingConnection();
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        received(s).clear();  // an address may be reused from an earlier connection
        return s;
    }
    // Waits until `connection` has received `length` bytes in all and returns them.
    static QByteArray receive(QTcpSocket* connection, qsizetype length, int ms = 5000) {
        QByteArray& got = received(connection);
        pumpUntil(
            [&] {
                got += connection->readAll();
                return got.size() >= length;
            },
            ms);
        return got;
    }
    static QByteArray& received(QTcpSocket* connection) {
        static std::map<QTcpSocket*, QByteArray> all;
        return all[connection];
    }
    static void send(QTcpSocket* connection, const QByteArray& bytes) {
        connection->write(bytes);
        connection->flush();
    }

private:
    QTcpServer server_;
};

// A delegate that records every callback; its reads go through a line buffer on the socket's own
// delegate queue. With `rearm` it asks for the next read with the same tag, as a consumer that
// reads continuously does; without it only the reads that the commands ask for are pending.
class Recorder : public AsyncSocketDelegate {
    template <typename F>
    auto locked(F f) -> decltype(f()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }

public:
    void didConnect(AsyncSocket& socket, const QString&, quint16) override {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
    }
    void didRead(AsyncSocket& socket, const QByteArray& data, long tag) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reads_.emplace_back(data, tag);
            readThreads_.push_back(QThread::currentThread());
        }
        // One line buffer per socket: a recorder may serve sockets on different queues.
        std::unique_ptr<ControlLineBuffer>* buffer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            buffer = &buffers_[&socket];
        }
        if (!*buffer)
            *buffer = std::make_unique<ControlLineBuffer>(
                socket.delegateQueue(), [this](const QByteArray& l, long t) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    lines_.emplace_back(l, t);
                });
        (*buffer)->append(data, tag);
        if (rearm) socket.readData(-1, tag);
    }
    void didWrite(AsyncSocket&, long tag) override {
        std::lock_guard<std::mutex> lock(mutex_);
        writeTags_.push_back(tag);
    }
    void didDisconnect(AsyncSocket&, const SocketError& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        disconnects_.push_back(error.code);
    }

    bool connected() {
        return locked([&] { return connected_; });
    }
    std::vector<long> writeTags() {
        return locked([&] { return writeTags_; });
    }
    std::vector<std::pair<QByteArray, long>> lines() {
        return locked([&] { return lines_; });
    }
    std::vector<std::pair<QByteArray, long>> reads() {
        return locked([&] { return reads_; });
    }
    std::vector<QThread*> readThreads() {
        return locked([&] { return readThreads_; });
    }
    std::vector<int> disconnects() {
        return locked([&] { return disconnects_; });
    }
    size_t lineCount() { return lines().size(); }

    bool rearm = true;

private:
    std::mutex mutex_;
    bool connected_ = false;
    std::vector<std::pair<QByteArray, long>> reads_, lines_;
    std::vector<QThread*> readThreads_;
    std::vector<long> writeTags_;
    std::vector<int> disconnects_;
    std::map<const AsyncSocket*, std::unique_ptr<ControlLineBuffer>>
        buffers_;  // each used on its socket's queue only
};

using LineList = std::vector<std::pair<QByteArray, long>>;

class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::reopenStandard();  // under the scoped home
        KelvraGlobal::resetForTesting();
    }
    void TearDown() override {
        KelvraGlobal::resetForTesting();
        pumpFor(20);
        Settings::reopenStandard();
    }
    test::ScopedHome home_;
};

}  // namespace

TEST_F(ControlSocketTest, MainSocketSendsEveryCommandByteForByte) {
    Settings::standard().setString(QString::fromUtf8("Ann’s Mac"), defaults_key::MacClientName);
    Peer peer;
    auto recorder = std::make_shared<Recorder>();
    EXPECT_EQ(KelvraGlobal::auth(), CommandResult::NoSocket);  // before any socket: nothing

    std::shared_ptr<AsyncSocket> socket =
        KelvraGlobal::CreateSocket("127.0.0.1", peer.port(), recorder);
    ASSERT_TRUE(socket);
    QTcpSocket* conn = peer.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(pumpUntil([&] { return recorder->connected(); }));
    EXPECT_TRUE(KelvraGlobal::isControlSocketConnected("127.0.0.1"));
    EXPECT_FALSE(KelvraGlobal::isControlSocketConnected("127.000.000.001"));  // compared as text
    EXPECT_FALSE(KelvraGlobal::isControlSocketConnected("localhost"));

    const QByteArray authBytes = "auth\r\nsdcard " +
                                 QByteArray::number(KelvraGlobal::authNumber()) + " " +
                                 KelvraGlobal::accessWord().toUtf8() + "\r\n\r\n";
    EXPECT_EQ(KelvraGlobal::auth(), CommandResult::Sent);
    EXPECT_EQ(KelvraGlobal::checkIfPaswExist(), CommandResult::Sent);
    EXPECT_EQ(KelvraGlobal::checkPassword("pa\r\nss"), CommandResult::Refused);  // not sent
    EXPECT_EQ(KelvraGlobal::checkPassword("pa ss"), CommandResult::Sent);
    EXPECT_EQ(KelvraGlobal::sayByebye(), CommandResult::Sent);
    EXPECT_EQ(KelvraGlobal::sayHello(), CommandResult::Sent);
    // The preview's commands on a socket passed in.
    EXPECT_EQ(KelvraGlobal::startOrStopAnnotation(1, socket), CommandResult::Sent);
    EXPECT_TRUE(KelvraGlobal::getIsAnnotation());
    EXPECT_EQ(KelvraGlobal::setAnnotationColor(4, 9, socket), CommandResult::Sent);
    EXPECT_EQ(KelvraGlobal::sendMsgAction(2, 0.5f, 100.0f, socket), CommandResult::Sent);
    EXPECT_EQ(KelvraGlobal::clearAnnotation(socket), CommandResult::Sent);
    EXPECT_EQ(KelvraGlobal::inputKeyBoard(1, 2, "a\nb", socket), CommandResult::Refused);
    EXPECT_EQ(KelvraGlobal::inputKeyBoard(1, 2, QString::fromUtf8("äb"), socket),
              CommandResult::Sent);
    EXPECT_EQ(KelvraGlobal::enterKeyCode(51, socket), CommandResult::Sent);
    EXPECT_EQ(KelvraGlobal::startOrStopAnnotation(0, socket), CommandResult::Sent);

    const QByteArray want = authBytes + "GETPASSWORDCONFIG\r\nkelvra\r\n\r\n" +
                            "CHECKPASSWORD\r\npa ss\r\n\r\n" +
                            "sayByebye\r\nAnn\xe2\x80\x99s Mac\r\n\r\n" +
                            "sayHello\r\nAnn\xe2\x80\x99s Mac\r\n3\r\n\r\n" + "DRAW\r\n1\r\n\r\n" +
                            "PEN_STYLE\r\n4\r\n9\r\n\r\n" +
                            "PAINT_MSG\r\n2 0.500000 100.000000\r\n\r\n" + "CLEAR\r\ntrue\r\n\r\n" +
                            "CONTENT\r\n1\r\n2 \xc3\xa4"
                            "b\r\n\r\n" +
                            "KEYEVENT\r\n51\r\n\r\n" + "DRAW\r\n0\r\n\r\n";
    EXPECT_EQ(Peer::receive(conn, want.size()), want);
    ASSERT_TRUE(pumpUntil([&] { return recorder->writeTags().size() == 12; }));
    EXPECT_EQ(recorder->writeTags(),
              (std::vector<long>{0, 0, 0, 0, 0, 111, 222, 333, 444, 888, 999, 0}));
    EXPECT_FALSE(KelvraGlobal::getIsAnnotation());
    pumpFor(50);
    EXPECT_EQ(Peer::received(conn), want);  // the refused commands never went out

    // Without a stored sender name the goodbye is not sent.
    Settings::standard().removeObjectForKey(defaults_key::MacClientName);
    EXPECT_EQ(KelvraGlobal::sayByebye(), CommandResult::NoSocket);
    EXPECT_EQ(KelvraGlobal::sayHello(), CommandResult::NoSocket);
    pumpFor(50);
    EXPECT_EQ(Peer::received(conn), want);
}

TEST_F(ControlSocketTest, AuthValuesComeFromTheSettings) {
    Peer peer;
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(KelvraGlobal::CreateSocket("127.0.0.1", peer.port(), recorder));
    QTcpSocket* conn = peer.accept();
    ASSERT_TRUE(conn);
    Settings::standard().setInteger(54321, defaults_key::ControlAuthNumber);
    Settings::standard().setString("qwertyu", defaults_key::ControlAccessWord);
    EXPECT_EQ(KelvraGlobal::auth(), CommandResult::Sent);
    // A setting without the required form is refused rather than sent.
    Settings::standard().setString("qwe\r\nrt", defaults_key::ControlAccessWord);
    EXPECT_EQ(KelvraGlobal::auth(), CommandResult::Refused);
    const QByteArray want = "auth\r\nsdcard 54321 qwertyu\r\n\r\n";
    EXPECT_EQ(Peer::receive(conn, want.size()), want);
    pumpFor(50);
    EXPECT_EQ(Peer::received(conn), want);
}

TEST_F(ControlSocketTest, RepliesReachTheDelegateAsLines) {
    Peer peer;
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<AsyncSocket> socket =
        KelvraGlobal::CreateSocket("127.0.0.1", peer.port(), recorder);
    ASSERT_TRUE(socket);
    QTcpSocket* conn = peer.accept();
    ASSERT_TRUE(conn);

    // Split: a JSON reply in two writes is one line (whether it arrives in one read or two).
    Peer::send(conn, "{\"configed\":");
    Peer::send(conn, "\"password\"}\r\n");
    ASSERT_TRUE(pumpUntil([&] { return recorder->lineCount() == 1; }));
    // Joined: two replies in one write.
    Peer::send(conn, "success\r\n{\"name\":\"Room 4\",\"feature\":\"1000040\"}\r\n");
    ASSERT_TRUE(pumpUntil([&] { return recorder->lineCount() == 3; }));
    // Unterminated: handed over on its own once no more bytes come.
    Peer::send(conn, "falied");
    ASSERT_TRUE(pumpUntil([&] { return recorder->lineCount() == 4; }));
    EXPECT_EQ(recorder->lines(), (LineList{{"{\"configed\":\"password\"}", 0},
                                           {"success", 0},
                                           {"{\"name\":\"Room 4\",\"feature\":\"1000040\"}", 0},
                                           {"falied", 0}}));
    for (QThread* t : recorder->readThreads())
        EXPECT_EQ(t, QThread::currentThread());  // the main queue
}

TEST_F(ControlSocketTest, QueueDrivenSocketsUseTheirOwnQueuesTagsAndFraming) {
    Peer masterPeer, directPeer, disconnectPeer;
    auto master = std::make_shared<Recorder>();
    auto direct = std::make_shared<Recorder>();
    auto disconnectCast = std::make_shared<Recorder>();
    master->rearm = direct->rearm = false;
    EXPECT_EQ(KelvraGlobal::sendCommandToReceive("x\n"), CommandResult::NoSocket);
    EXPECT_EQ(KelvraGlobal::directCastSendCommandToReceive("x"), CommandResult::NoSocket);

    auto masterSocket = KelvraGlobal::createMasterConSocket("127.0.0.1", masterPeer.port(), master);
    auto directSocket =
        KelvraGlobal::createDirectCastSocket("127.0.0.1", directPeer.port(), direct);
    auto disconnectSocket = KelvraGlobal::createDisConnectCastSocket(
        "127.0.0.1", disconnectPeer.port(), disconnectCast);
    ASSERT_TRUE(masterSocket && directSocket && disconnectSocket);
    EXPECT_EQ(masterSocket->delegateQueue()->label(), "com.kelvra.KelvraPub.masterControl");
    EXPECT_EQ(directSocket->delegateQueue()->label(), "com.kelvra.KelvraPub.directCast");
    EXPECT_EQ(disconnectSocket->delegateQueue()->label(), "com.kelvra.KelvraPub.disConnectCast");
    QTcpSocket* masterConn = masterPeer.accept();
    QTcpSocket* directConn = directPeer.accept();
    QTcpSocket* disconnectConn = disconnectPeer.accept();
    ASSERT_TRUE(masterConn && directConn && disconnectConn);

    // First reads carry 110, 111 and 52030, delivered on each socket's own queue.
    Peer::send(masterConn, "{\"cmd\":\"heartbeat\"}\n");
    Peer::send(directConn, "{\"command\":768}");
    Peer::send(disconnectConn, "bye\n");
    ASSERT_TRUE(pumpUntil([&] {
        return master->lineCount() == 1 && direct->lineCount() == 1 &&
               disconnectCast->lineCount() == 1;
    }));
    EXPECT_EQ(master->lines(), (LineList{{"{\"cmd\":\"heartbeat\"}", 110}}));
    EXPECT_EQ(direct->lines(), (LineList{{"{\"command\":768}", 111}}));
    EXPECT_EQ(disconnectCast->lines(), (LineList{{"bye", 52030}}));
    EXPECT_EQ(master->readThreads().front(), masterSocket->delegateQueue()->thread());
    EXPECT_EQ(direct->readThreads().front(), directSocket->delegateQueue()->thread());
    EXPECT_NE(master->readThreads().front(), QThread::currentThread());

    // A master-control message: one line of JSON, even when a value holds a line feed.
    const QString line = KelvraGlobal::jsonStrReplacelinebreak(
        KelvraGlobal::jsonStringWithDict({{"cmd", "clientInfo"}, {"name", "Ann\nMac"}}));
    EXPECT_EQ(KelvraGlobal::sendCommandToReceive(line), CommandResult::Sent);
    const QByteArray gotLine = Peer::receive(masterConn, line.toUtf8().size());
    EXPECT_EQ(gotLine, line.toUtf8());
    EXPECT_EQ(gotLine.indexOf('\n'), gotLine.size() - 1);
    EXPECT_EQ(KelvraGlobal::dictionaryWithJsonData(gotLine).toMap().value("name").toString(),
              "Ann\nMac");

    EXPECT_EQ(KelvraGlobal::directCastSendCommandToReceive("{\"heartbeat\":1}\n"),
              CommandResult::Sent);
    EXPECT_EQ(Peer::receive(directConn, 16), "{\"heartbeat\":1}\n");
    ASSERT_TRUE(
        pumpUntil([&] { return !master->writeTags().empty() && !direct->writeTags().empty(); }));
    EXPECT_EQ(master->writeTags(), (std::vector<long>{0}));
    EXPECT_EQ(direct->writeTags(), (std::vector<long>{51060}));
    // The reads that follow the writes carry their own tags.
    Peer::send(masterConn, "{\"a\":1}\n{\"b\":2}\n");
    Peer::send(directConn, "{\"command\":769}\n");
    ASSERT_TRUE(pumpUntil([&] { return master->lineCount() == 3 && direct->lineCount() == 2; }));
    EXPECT_EQ(master->lines()[1].second, 0);
    EXPECT_EQ(master->lines()[2].second, 0);
    EXPECT_EQ(direct->lines()[1], (std::pair<QByteArray, long>{"{\"command\":769}", 51060}));
}

TEST_F(ControlSocketTest, SetSocketDelegateMovesOrDetachesEveryHandler) {
    Peer mainPeer, masterPeer;
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    auto mainSocket = KelvraGlobal::CreateSocket("127.0.0.1", mainPeer.port(), first);
    auto masterSocket = KelvraGlobal::createMasterConSocket("127.0.0.1", masterPeer.port(), first);
    QTcpSocket* mainConn = mainPeer.accept();
    QTcpSocket* masterConn = masterPeer.accept();
    ASSERT_TRUE(mainConn && masterConn);
    mainSocket->setUserData(1);
    masterSocket->setUserData(1);

    KelvraGlobal::setSocketDelegate(second);
    EXPECT_EQ(mainSocket->userData(), 0);
    EXPECT_EQ(masterSocket->userData(), 0);
    Peer::send(mainConn, "success\n");
    Peer::send(masterConn, "{}\n");
    ASSERT_TRUE(pumpUntil([&] { return second->lineCount() == 2; }));
    EXPECT_EQ(first->lineCount(), 0u);

    KelvraGlobal::setSocketDelegate({});
    Peer::send(mainConn, "failed\n");
    Peer::send(masterConn, "{}\n");
    mainConn->close();
    pumpFor(150);
    EXPECT_EQ(second->lineCount(), 2u);
    EXPECT_TRUE(second->disconnects().empty());
}

TEST_F(ControlSocketTest, ReplacingTheMainSocketDetachesAndClosesTheOldOne) {
    Peer peer;
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    ASSERT_TRUE(
        KelvraGlobal::CreateSocket("127.0.0.1", peer.port(), first));  // not held by the test
    QTcpSocket* oldConn = peer.accept();
    ASSERT_TRUE(oldConn);
    ASSERT_TRUE(pumpUntil([&] { return first->connected(); }));
    ASSERT_TRUE(KelvraGlobal::CreateSocket("127.0.0.1", peer.port(), second));
    QTcpSocket* newConn = peer.accept();
    ASSERT_TRUE(newConn);
    // Nobody holds the old socket any more: its connection closes, without telling its delegate.
    EXPECT_TRUE(pumpUntil([&] { return oldConn->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(first->disconnects().empty());
    EXPECT_EQ(KelvraGlobal::checkIfPaswExist(), CommandResult::Sent);
    const QByteArray want = "GETPASSWORDCONFIG\r\nkelvra\r\n\r\n";
    EXPECT_EQ(Peer::receive(newConn, want.size()), want);
}

TEST_F(ControlSocketTest, ConnectFailuresReachTheDelegateOrGiveNone) {
    quint16 closedPort = 0;
    {
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        closedPort = s.serverPort();
    }
    auto recorder = std::make_shared<Recorder>();
    // The connect can be started: the socket comes back and the failure arrives later.
    ASSERT_TRUE(KelvraGlobal::CreateSocket("127.0.0.1", closedPort, recorder));
    ASSERT_TRUE(pumpUntil([&] { return !recorder->disconnects().empty(); }, 5000));
    EXPECT_EQ(recorder->disconnects().front(), SocketErrorCode::ConnectionRefused);
    EXPECT_FALSE(KelvraGlobal::isControlSocketConnected("127.0.0.1"));

    // A connect that cannot even start gives none, and the commands find no socket.
    EXPECT_FALSE(KelvraGlobal::CreateSocket("receiver.local", 8121, recorder));
    EXPECT_FALSE(KelvraGlobal::CreateSocket("127.0.0.1", 70000, recorder));
    EXPECT_EQ(KelvraGlobal::checkIfPaswExist(), CommandResult::NoSocket);
    EXPECT_FALSE(KelvraGlobal::createMasterConSocket("", 57395, recorder));
    EXPECT_EQ(KelvraGlobal::sendCommandToReceive("{}\n"), CommandResult::NoSocket);
    // The annotating flag is stored even without a socket.
    KelvraGlobal::startOrStopAnnotation(1, nullptr);
    EXPECT_TRUE(KelvraGlobal::getIsAnnotation());
    EXPECT_EQ(KelvraGlobal::startOrStopAnnotation(0, nullptr), CommandResult::NoSocket);
    EXPECT_FALSE(KelvraGlobal::getIsAnnotation());
}

TEST_F(ControlSocketTest, PortsComeFromOnePlace) {
    EXPECT_EQ(KelvraGlobal::controlPorts().mainControl, 8121);
    EXPECT_EQ(KelvraGlobal::controlPorts().masterControl, 57395);
    EXPECT_EQ(KelvraGlobal::controlPorts().directCast, 51060);
    test::changeConfig([](RuntimeConfig& c) { c.control = {1111, 2222, 3333}; });
    EXPECT_EQ(KelvraGlobal::controlPorts().masterControl, 2222);
    setRuntimeConfig({});
    EXPECT_EQ(KelvraGlobal::controlPorts().mainControl, 8121);
}

// A hostile receiver on the control port. One that never reads while text is typed into it: the
// writes pile up to their bound and the connection counts as lost (error 8), nothing is held
// beyond. One that sends a line that never ends: it is dropped without being held whole, and the
// reply after it still reads as a line.
TEST_F(ControlSocketTest, AHostileReceiverOnTheControlPortCostsABoundedAmount) {
    {
        SCOPED_TRACE("never reads");
        test::FakeReceiverConfig config;
        config.udp = false;
        config.readTcp = false;
        test::FakeReceiver receiver(config);
        ASSERT_TRUE(receiver.start());
        auto recorder = std::make_shared<Recorder>();
        std::shared_ptr<AsyncSocket> socket =
            KelvraGlobal::CreateSocket("127.0.0.1", receiver.tcpPort(), recorder);
        ASSERT_TRUE(pumpUntil([&] { return recorder->connected(); }));
        const QString text(64 * 1024, QLatin1Char('t'));
        qsizetype typed = 0;
        while (recorder->disconnects().empty() && typed < 8 * AsyncSocket::kMaxQueuedWriteBytes) {
            ASSERT_EQ(KelvraGlobal::inputKeyBoard(1, text.size(), text, socket),
                      CommandResult::Sent);
            typed += text.size();
            pumpFor(1);
        }
        ASSERT_TRUE(pumpUntil([&] { return !recorder->disconnects().empty(); }));
        EXPECT_EQ(recorder->disconnects().front(), SocketErrorCode::WriteQueueFull);
        EXPECT_EQ(socket->queuedWriteCount(), 0);
        EXPECT_FALSE(KelvraGlobal::isControlSocketConnected("127.0.0.1"));
    }
    {
        SCOPED_TRACE("a line that never ends");
        test::FakeReceiverConfig config;
        config.udp = false;
        test::FakeReceiver receiver(config);
        ASSERT_TRUE(receiver.start());
        auto recorder = std::make_shared<Recorder>();
        ASSERT_TRUE(KelvraGlobal::CreateSocket("127.0.0.1", receiver.tcpPort(), recorder));
        ASSERT_TRUE(pumpUntil([&] { return receiver.connectionCount() == 1; }));
        receiver.pushRaw(QByteArray(4 * ControlLineBuffer::kMaxLineBytes, 'x'));
        receiver.pushRaw("\r\nsuccess\r\n");
        ASSERT_TRUE(pumpUntil([&] {
            for (const auto& [line, tag] : recorder->lines())
                if (line == "success") return true;
            return false;
        }));
        for (const auto& [line, tag] : recorder->lines())
            EXPECT_LE(line.size(), ControlLineBuffer::kMaxLineBytes);
    }
}
