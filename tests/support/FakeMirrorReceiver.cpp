/*
 * Plays the receiving end of a mirror session: one background thread accepts RTSP, video and
 * reverse-control connections, takes audio datagrams, answers RTSP requests and records what it
 * got. In run() a request passes from readRtsp() through parseRtsp() and answer() to queueReply(),
 * and flush() sends the queued pieces when they are due; video bytes go through readVideo() into
 * packet records. Test threads change behaviour and copy records under mutex_, which the loop
 * releases while it polls. The helpers called from run() take no lock themselves and rely on run()
 * holding it.
 */
#include "support/FakeMirrorReceiver.h"

#include <QVariantList>
#include <QVariantMap>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <stdexcept>

namespace kelvra::test {

namespace {

using Clock = std::chrono::steady_clock;

// Tells which listener a connection came from. It is separate from Kind, which sorts the requests
// on an RTSP connection.
enum ConnKind { kRtsp = 0, kVideo = 1, kRemote = 2 };
constexpr qsizetype kVideoHeaderSize = 128;
// A length field above this is taken as a sign that the bytes are not packets, so the reader does
// not go on buffering for a payload of up to 4 GiB.
constexpr quint32 kMaxVideoPayload = 64u * 1024 * 1024;

quint16 localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// `port` works both ways: 0 asks for an ephemeral port, and the number in use is written back. The
// socket is non-blocking because the loops in run() read and accept until nothing is left. Any
// failure throws.
int bindLoopback(int type, quint16* port, int receiveBuffer = 0, bool anyAddress = false) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    // Lets a fixed port be bound again while connections of an earlier run still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listening socket before any connect, because accepted connections inherit their
    // receive buffer size from it.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    sa.sin_port = htons(*port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("bind failed");
    if (type == SOCK_STREAM && ::listen(fd, 16) != 0) throw std::runtime_error("listen failed");
    *port = localPort(fd);
    return fd;
}

// Reads through unsigned char, as a plain char of 0x80 or more could be sign-extended and spoil
// the higher bytes. 2C 01 00 00 gives 300.
quint32 le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
}
quint16 le16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint16(u[0] | u[1] << 8);
}

// Copies a node and everything below it into Qt values, so the result outlives the tree. A null
// node or a type without a case gives an invalid QVariant.
QVariant fromPlist(plist_t node) {
    if (!node) return {};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return QVariant(v != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Stored as signed, so a value above the qint64 maximum comes out negative.
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return QVariant(v);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        // fromUtf8 makes its own copy, so the string that libplist allocated can be freed right
        // after.
        QString out = QString::fromUtf8(s);
        std::free(s);
        return out;
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        QByteArray out(d, static_cast<qsizetype>(len));
        std::free(d);
        return out;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            list.append(fromPlist(plist_array_get_item(node, i)));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // The iteration ends with a null key. Each key is an allocated copy to free, while the
            // value still belongs to the dictionary.
            if (!key) break;
            map.insert(QString::fromUtf8(key), fromPlist(value));
            std::free(key);
        }
        std::free(it);
        return map;
    }
    default:
        return {};
    }
}

// Decodes a binary property list; an invalid QVariant when the bytes are not one.
QVariant decodeBinaryPlist(const QByteArray& bytes) {
    // Bodies that do not start with the binary property-list mark, an empty one included, are not
    // handed to the parser. Such a request simply has an invalid plist.
    if (!bytes.startsWith("bplist00")) return {};
    plist_t root = nullptr;
    plist_from_bin(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    // root stays null when parsing fails, and fromPlist() turns that into an invalid QVariant.
    QVariant out = fromPlist(root);
    if (root) plist_free(root);
    return out;
}

// {"streams": [{"type": type, "dataPort": port, ...}]} as a binary property list.
QByteArray setupReplyBody(qint64 type, std::optional<qint64> dataPort,
                          std::optional<qint64> controlPort) {
    // An empty optional leaves its key out of the reply, whereas a 0 is written as a 0. Freeing
    // root at the end also frees the nodes placed inside it.
    plist_t root = plist_new_dict();
    plist_t streams = plist_new_array();
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "type", plist_new_uint(static_cast<uint64_t>(type)));
    if (dataPort)
        plist_dict_set_item(stream, "dataPort", plist_new_uint(static_cast<uint64_t>(*dataPort)));
    if (controlPort)
        plist_dict_set_item(stream, "controlPort",
                            plist_new_uint(static_cast<uint64_t>(*controlPort)));
    plist_array_append_item(streams, stream);
    plist_dict_set_item(root, "streams", streams);
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    QByteArray out(bin, static_cast<qsizetype>(len));
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

// The first matching header decides. A missing header or a value that is not a number gives 0,
// which parseRtsp() treats as a request without a body.
qint64 contentLength(const QList<QPair<QString, QString>>& headers) {
    for (const auto& [name, value] : headers)
        if (name.compare(QLatin1String("Content-Length"), Qt::CaseInsensitive) == 0)
            return value.trimmed().toLongLong();
    return 0;
}

}  // namespace

// One piece of output that must not be sent before `due`. With closeAfter set, flush() ends our
// side of the connection once the piece has gone out whole.
struct FakeMirrorReceiver::Outgoing {
    Clock::time_point due;
    QByteArray bytes;
    bool closeAfter = false;
};

// One accepted connection, used only with mutex_ held once it is in conns_.
struct FakeMirrorReceiver::Conn {
    int fd = -1;
    int kind = kRtsp;
    // Received bytes that do not yet make up a whole request or video packet.
    QByteArray in;
    std::deque<Outgoing> out;
    bool closing = false;  // our side has sent its end; waiting for the peer's
    // Marks the connection for removal. It is not erased on the spot because run() is still
    // walking through conns_ when this is set.
    bool dead = false;
    Clock::time_point lastBudget = Clock::now();
    double budget = 0;  // bytes the video connection may read now (slow reading)
};

QString FakeMirrorReceiver::Request::header(const QString& name) const {
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return QString();
}

// In the order and spelling received, with repeated headers listed each time.
QStringList FakeMirrorReceiver::Request::headerNames() const {
    QStringList names;
    for (const auto& h : headers) names << h.first;
    return names;
}

// A missing or differently shaped plist falls through the conversions to an empty map, so looking
// up "type" then gives 0.
QVariantMap FakeMirrorReceiver::Request::stream() const {
    const QVariantList streams = plist.toMap().value(QStringLiteral("streams")).toList();
    return streams.isEmpty() ? QVariantMap() : streams.first().toMap();
}

// All sockets are bound before the thread starts. Once the constructor returns, the ports are
// known and a connect succeeds even if run() has not accepted yet, since the listen queue holds
// it.
FakeMirrorReceiver::FakeMirrorReceiver(const Options& options) : options_(options) {
    rtspPort_ = options.ports.rtsp;
    videoPort_ = options.ports.video;
    remotePort_ = options.ports.remoteControl;
    rtspListen_ = bindLoopback(SOCK_STREAM, &rtspPort_, 0, options.anyAddress);
    videoListen_ =
        bindLoopback(SOCK_STREAM, &videoPort_, options.videoReceiveBuffer, options.anyAddress);
    remoteListen_ = bindLoopback(SOCK_STREAM, &remotePort_, 0, options.anyAddress);
    audioFd_ = bindLoopback(SOCK_DGRAM, &audioPort_, 0, options.anyAddress);
    // Starts as the real audio port, which is known only after the bind above;
    // setAudioReplyDataPort() can later announce another or none.
    audioReplyPort_ = audioPort_;
    thread_ = std::thread([this] { run(); });
}

// The thread is joined before any descriptor is closed, so the loop cannot poll or read a closed
// one. It sees stop_ after at most the 5 ms poll and the rest of its round.
FakeMirrorReceiver::~FakeMirrorReceiver() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c->fd);
    for (int fd : {rtspListen_, videoListen_, remoteListen_, audioFd_}) ::close(fd);
}

// ---- behaviour ----------------------------------------------------------------------------------

void FakeMirrorReceiver::setSilent(Kind kind, bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests of this kind are still recorded; only the reply is left out.
    silent_[static_cast<int>(kind)] = silent;
}

void FakeMirrorReceiver::setAudioReplyDataPort(std::optional<qint64> port) {
    std::lock_guard<std::mutex> lock(mutex_);
    audioReplyPort_ = port;
}

void FakeMirrorReceiver::setOptionsReplyBody(const QByteArray& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    optionsBody_ = body;
}

void FakeMirrorReceiver::setReplyFlaw(Kind kind, ReplyFlaw flaw) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays in force for each later reply of this kind until it is set again, unlike joining and
    // splitting, which are used up by one reply.
    flaws_[static_cast<int>(kind)] = flaw;
}

void FakeMirrorReceiver::joinReplyWithNext(Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each call holds back one reply of this kind, so two calls hold back two.
    joinKinds_.push_back(kind);
}

// Only one split can be pending, and a later call replaces it. A negative `at` counts from the end
// of the reply.
void FakeMirrorReceiver::splitNextReply(Kind kind, qsizetype at, int pauseMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    splitKind_ = kind;
    splitAt_ = at;
    splitPauseMs_ = pauseMs;
}

void FakeMirrorReceiver::closeRtspConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only leaves a request; the thread carries it out in its next round.
    closeRtsp_ = true;
}

// Applies to connections accepted from now on; those already open are kept.
void FakeMirrorReceiver::setDropRtsp(bool drop) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropRtsp_ = drop;
}

void FakeMirrorReceiver::setVideoReadBytesPerSecond(qint64 bytesPerSecond) {
    std::lock_guard<std::mutex> lock(mutex_);
    // 0 or less means no limit.
    videoRate_ = bytesPerSecond;
}

// ---- records ------------------------------------------------------------------------------------

std::vector<FakeMirrorReceiver::Request> FakeMirrorReceiver::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while the thread records
    // more.
    return requests_;
}

// No lock is taken here because requests() takes it, and locking a std::mutex twice on one thread
// would deadlock. The entries are moved out of that call's copy, so the records stay whole.
std::vector<FakeMirrorReceiver::Request> FakeMirrorReceiver::requestsOf(Kind kind) const {
    std::vector<Request> out;
    for (Request& r : requests())
        if (r.kind == kind) out.push_back(std::move(r));
    return out;
}

// Only queues the bytes; run() sends them in its next round. They go to each reverse-control
// connection open now, and with none open they are dropped.
void FakeMirrorReceiver::sendRemoteControl(const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : conns_)
        if (c->kind == kRemote && !c->dead) c->out.push_back({Clock::now(), bytes});
}

int FakeMirrorReceiver::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(requests_.size());
}

int FakeMirrorReceiver::countOf(Kind kind) const {
    return static_cast<int>(requestsOf(kind).size());
}

std::vector<FakeMirrorReceiver::VideoPacket> FakeMirrorReceiver::videoPackets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

std::vector<QByteArray> FakeMirrorReceiver::audioDatagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

// ---- the thread ---------------------------------------------------------------------------------

void FakeMirrorReceiver::run() {
    while (!stop_) {
        std::vector<pollfd> fds;
        {
            // Held only while the poll list is built. Releasing it before poll() gives test
            // threads their chance to change settings or copy records.
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : {rtspListen_, videoListen_, remoteListen_, audioFd_})
                fds.push_back({fd, POLLIN, 0});
            for (auto& c : conns_) {
                // A slowed video socket is left out, because data left unread would make poll()
                // return at once each time and the loop would spin. The 5 ms time-out then paces
                // its reads.
                const bool throttled = c->kind == kVideo && videoRate_ > 0;
                if (!throttled) fds.push_back({c->fd, POLLIN, 0});
            }
        }
        ::poll(fds.data(), fds.size(), 5);

        // Held for the rest of the round. The poll results are not looked at: each socket is
        // simply tried, and a non-blocking one with nothing to give returns at once.
        std::lock_guard<std::mutex> lock(mutex_);
        acceptOn(rtspListen_, kRtsp);
        acceptOn(videoListen_, kVideo);
        acceptOn(remoteListen_, kRemote);
        // Takes every waiting datagram. One of zero length is recorded as an empty entry and does
        // not end the loop.
        for (;;) {
            char buf[65536];
            const ssize_t n = ::recv(audioFd_, buf, sizeof buf, 0);
            if (n < 0) break;
            datagrams_.emplace_back(buf, static_cast<qsizetype>(n));
        }
        if (closeRtsp_) {
            closeRtsp_ = false;
            for (auto& c : conns_)
                if (c->kind == kRtsp) closeConn(*c);
        }
        for (auto& c : conns_) {
            if (c->dead) continue;
            if (c->kind == kVideo)
                readVideo(*c);
            else
                readRtsp(
                    *c);  // the reverse-control connection is read the same way and never answered
            // Sending right after reading lets the answer to a request go out in the same round.
            if (!c->dead) flush(*c);
        }
        // Dead connections are removed in a pass of their own, after the loop above has finished
        // with conns_.
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->dead) {
                ::close((*it)->fd);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Accepts until the queue is empty. The counters rise even for RTSP connections that are then
// dropped.
void FakeMirrorReceiver::acceptOn(int listenFd, int kind) {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        (kind == kRtsp ? rtspAccepted_ : kind == kVideo ? videoAccepted_ : remoteAccepted_)++;
        // The client sees its connect succeed and the connection end straight away, which differs
        // from a refused connect.
        if (kind == kRtsp && dropRtsp_) {
            ::close(fd);
            continue;
        }
        const int one = 1;
        // Without this the second piece of a split reply could be held back until the first is
        // acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->kind = kind;
        conns_.push_back(std::move(c));
    }
}

// Reads on every kind of connection, since only a read shows that the peer has closed, but keeps
// the bytes only for an RTSP connection that is not closing.
void FakeMirrorReceiver::readRtsp(Conn& c) {
    bool ended =
        false;  // the peer's end (or a reset) was seen; what came before it is still handled
    for (;;) {
        char buf[65536];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ended = true;
            break;
        }
        if (n < 0) break;
        if (!c.closing && c.kind == kRtsp) c.in.append(buf, n);
    }
    // Runs before the connection is marked dead, so a request sent just before the peer closed is
    // still recorded.
    parseRtsp(c);
    if (ended) {
        // flush() counts a connection that fails while sending in the same way; the check on dead
        // keeps it from being counted twice.
        if (c.kind == kRtsp && !c.dead) ++rtspEnded_;
        c.dead = true;
    }
}

// Handles each complete request in the buffer in turn, so several that arrive in one read are all
// answered. An incomplete one stays in c.in for a later round.
void FakeMirrorReceiver::parseRtsp(Conn& c) {
    while (c.kind == kRtsp && !c.closing) {
        const qsizetype headEnd = c.in.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        Request r;
        r.head = c.in.left(headEnd + 4);
        const QList<QByteArray> lines = c.in.left(headEnd).split('\n');
        // value() gives an empty array for a missing part, so a short request line leaves method
        // or url empty.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        r.method = QString::fromUtf8(requestLine.value(0));
        r.url = QString::fromUtf8(requestLine.value(1));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            // Splits at the first colon only, so a value that itself contains colons stays whole.
            const qsizetype colon = line.indexOf(':');
            if (colon < 0) continue;
            r.headers.append({QString::fromUtf8(line.left(colon)),
                              QString::fromUtf8(line.mid(colon + 1).trimmed())});
        }
        const qint64 length = contentLength(r.headers);
        // Nothing has been removed yet, so the head is parsed afresh when more bytes come. With a
        // head of 90 bytes and a Content-Length of 70, this waits for 160.
        if (c.in.size() < r.head.size() + length) return;
        r.body = c.in.mid(r.head.size(), length);
        c.in.remove(0, r.head.size() + length);
        r.plist = decodeBinaryPlist(r.body);
        if (r.method == QLatin1String("SETUP")) {
            // A SETUP without a readable type gives 0 here and so ends up as Other.
            const qint64 type = r.stream().value(QStringLiteral("type")).toLongLong();
            r.kind = type == 110 ? Kind::SetupVideo : type == 96 ? Kind::SetupAudio : Kind::Other;
        } else if (r.method == QLatin1String("OPTIONS")) {
            r.kind = Kind::Options;
        } else if (r.method == QLatin1String("SET_PARAMETER")) {
            r.kind = Kind::SetParameter;
        } else if (r.method == QLatin1String("TEARDOWN")) {
            r.kind = Kind::Teardown;
        }
        // Recorded before it is answered, so a client that has its reply can count on finding the
        // request in the records.
        requests_.push_back(r);
        answer(c, r);
    }
}

// Replies shaped as the receiver writes them: status line, CSeq, Apple-Jack-Status, the method's
// headers, Content-Length only with a body, an empty line, the body.
void FakeMirrorReceiver::answer(Conn& c, const Request& r) {
    if (silent_[static_cast<int>(r.kind)]) return;
    QByteArray head = "RTSP/1.0 200 OK\r\nCSeq: " + r.header(QStringLiteral("CSeq")).toUtf8() +
                      "\r\nApple-Jack-Status: connected; type=analog\r\n";
    QByteArray body;
    switch (r.kind) {
    case Kind::SetupVideo:
        head += "Session: FAEACDFD\r\n";
        body = setupReplyBody(110, videoPort_, std::nullopt);
        break;
    case Kind::SetupAudio:
        head += "Session: FAEACDFD\r\n";
        // The announced data port may differ from the one really bound, or be left out; the
        // control port is given as 0.
        body = setupReplyBody(96, audioReplyPort_, 0);
        break;
    case Kind::Options:
        head +=
            "Public: ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
            "SET_PARAMETER\r\n";
        body = optionsBody_;
        break;
    case Kind::Teardown:
        head += "Connection: close\r\n";
        break;
    default:
        break;
    }
    const ReplyFlaw flaw = flaws_[static_cast<int>(r.kind)];
    // LengthBeyondBody announces 20 bytes more than are sent: a body of 100 goes out with
    // Content-Length 120, and a client that trusts the header waits for the rest.
    const qsizetype announced = body.size() + (flaw == ReplyFlaw::LengthBeyondBody ? 20 : 0);
    if (announced > 0) head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    queueReply(c, r.kind, flaw == ReplyFlaw::NoEmptyLine ? head + body : head + "\r\n" + body);
    // Marks the last queued piece, so a split reply is sent whole before the close. The queue can
    // be empty here when the reply was held back for joining.
    if (r.kind == Kind::Teardown && !c.out.empty()) c.out.back().closeAfter = true;
}

// Decides how a reply goes out: held back, joined to held ones, split in two or as it is. With
// Options held, its reply waits in joined_, and the next reply of a kind not held is appended, so
// both leave as a single piece. Joining comes first, so a joined reply is not split and the
// pending split remains.
void FakeMirrorReceiver::queueReply(Conn& c, Kind kind, const QByteArray& reply) {
    const auto now = Clock::now();
    const auto held = std::find(joinKinds_.begin(), joinKinds_.end(), kind);
    const bool hold = held != joinKinds_.end();
    if (hold) joinKinds_.erase(held);
    if (hold || !joined_.isEmpty()) {
        joined_ += reply;
        if (!hold) c.out.push_back({now, std::exchange(joined_, {})});
        return;
    }
    if (splitKind_ == kind) {
        splitKind_.reset();
        // For a reply of 200 bytes, -10 cuts at 190. The clamp keeps a position outside the reply
        // at one of its ends, which makes one piece empty.
        const qsizetype at = std::clamp<qsizetype>(
            splitAt_ < 0 ? reply.size() + splitAt_ : splitAt_, 0, reply.size());
        c.out.push_back({now, reply.left(at)});
        // flush() stops at the first piece not yet due, so replies queued later cannot overtake
        // this second half.
        c.out.push_back({now + std::chrono::milliseconds(splitPauseMs_), reply.mid(at)});
        return;
    }
    c.out.push_back({now, reply});
}

// Sends the due pieces in order, without blocking.
void FakeMirrorReceiver::flush(Conn& c) {
    const auto now = Clock::now();
    while (!c.out.empty() && c.out.front().due <= now) {
        Outgoing& o = c.out.front();
        while (!o.bytes.isEmpty()) {
            const ssize_t n =
                ::send(c.fd, o.bytes.constData(), size_t(o.bytes.size()), MSG_NOSIGNAL);
            if (n < 0) {
                // The send buffer is full. What is left stays at the front of the queue and goes
                // on from there in the next round.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                // The peer is gone (it may close right after its last request): that ends the
                // connection as a read of its end would.
                if (c.kind == kRtsp && !c.dead) ++rtspEnded_;
                c.dead = true;
                return;
            }
            o.bytes.remove(0, n);
        }
        // Copied first because pop_front() destroys the piece that `o` refers to.
        const bool closeAfter = o.closeAfter;
        c.out.pop_front();
        if (closeAfter) {
            closeConn(c);
            return;
        }
    }
}

// Ends our side with a FIN and keeps reading until the peer closes too, so that nothing the peer
// still sends turns the close into a reset.
void FakeMirrorReceiver::closeConn(Conn& c) {
    if (c.closing) return;
    c.closing = true;
    // Replies still waiting are dropped, as nothing can be sent after the shutdown below.
    c.out.clear();
    ::shutdown(c.fd, SHUT_WR);
}

// Reads as much as the rate allows, then cuts the buffered bytes into packets. A packet spread
// over several rounds stays in c.in until it is complete.
void FakeMirrorReceiver::readVideo(Conn& c) {
    qint64 allowance = std::numeric_limits<qint64>::max();
    if (videoRate_ > 0) {
        const auto now = Clock::now();
        const double dt = std::chrono::duration<double>(now - c.lastBudget).count();
        c.lastBudget = now;
        // The budget grows with the time passed and is capped at a twentieth of a second's worth,
        // so a pause does not allow a burst. At 100000 bytes per second, 5 ms add 500 and the cap
        // is 5000. The floor of 1 lets even very slow rates reach a whole byte.
        c.budget =
            std::min(c.budget + dt * double(videoRate_), std::max(double(videoRate_) / 20.0, 1.0));
        allowance = static_cast<qint64>(c.budget);
        if (allowance <= 0) return;
    }
    qint64 taken = 0;
    bool ended = false;  // the peer's end (or a reset) was seen
    while (taken < allowance) {
        char buf[65536];
        // Never asks for more than the allowance. The rest stays in the kernel's buffer, so TCP
        // flow control slows the sender down.
        const size_t want = size_t(std::min<qint64>(sizeof buf, allowance - taken));
        const ssize_t n = ::recv(c.fd, buf, want, 0);
        if (n == 0) {
            // Only marks the connection; packets already buffered are still recorded below.
            c.dead = true;
            ended = true;
            break;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.dead = ended = true;
            break;
        }
        taken += n;
        c.in.append(buf, n);
    }
    // Only bytes really read are charged, and the fraction cut off in the allowance is carried
    // over.
    if (videoRate_ > 0) c.budget -= double(taken);

    while (c.in.size() >= kVideoHeaderSize) {
        const char* h = c.in.constData();
        const quint32 length = le32(h);
        if (length > kMaxVideoPayload) {
            c.dead = true;  // not a packet stream: give up on this connection
            return;
        }
        // The length counts the payload alone, so a packet with length 300 is complete at 428
        // bytes.
        if (c.in.size() < kVideoHeaderSize + qsizetype(length)) break;
        VideoPacket p;
        p.header = c.in.left(kVideoHeaderSize);
        p.length = length;
        p.type = le16(h + 4);
        p.fraction = le32(h + 8);
        p.seconds = le32(h + 12);
        // Covers the header bytes not read into a field above: 6, 7 and 16 to 127.
        p.reservedZero = h[6] == 0 && h[7] == 0 &&
                         std::all_of(h + 16, h + kVideoHeaderSize, [](char b) { return b == 0; });
        p.payload = c.in.mid(kVideoHeaderSize, length);
        // The time at which the whole packet was available here, not that of its first byte.
        p.received = Clock::now();
        // h points into c.in and must not be used after this, which is why every field is taken
        // first.
        c.in.remove(0, kVideoHeaderSize + length);
        packets_.push_back(std::move(p));
    }
    // Counted once every packet before the end is recorded.
    if (ended) ++videoEnded_;
}

}  // namespace kelvra::test
