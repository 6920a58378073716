// The RTSP client session against the fake receiver on 127.0.0.1, with recording doubles for the
// senders it starts. The connect time-out runs inside a network namespace whose SYNs are dropped.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QVariantMap>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "Global/RuntimeConfig.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Settings.h"
#include "Rtsp/CastPorts.h"
#include "Rtsp/RTSPClient.h"
#include "support/FakeMirrorReceiver.h"
#include "support/NetnsPair.h"
#include "support/TestUtil.h"

using namespace kelvra;
using kelvra::test::FakeMirrorReceiver;
using Kind = FakeMirrorReceiver::Kind;

namespace {

// ---- recording parts ----------------------------------------------------------------------------

using Log = std::shared_ptr<std::vector<std::string>>;

class RecordingVideo final : public VideoSender {
public:
    explicit RecordingVideo(Log log) : log_(std::move(log)) {}
    void startMrror() override { log_->push_back("video.startMrror"); }
    void stopMirror() override { log_->push_back("video.stopMirror"); }
    void setMonitorCallback(MirrorMonitorCallback cb) override {
        log_->push_back(cb ? "video.setMonitorCallback" : "video.setMonitorCallback:none");
    }
    void setPauseResumeMark(bool p) override {
        pause_ = p;
        log_->push_back("video.setPauseResumeMark:" + std::to_string(p));
    }
    void setPauseCast(bool p) override {
        pause_ = p;
        log_->push_back("video.setPauseCast:" + std::to_string(p));
    }
    bool pauseCast() const override { return pause_; }
    bool isBusy() const override { return false; }

private:
    Log log_;
    bool pause_ = false;
};

class RecordingSound final : public SoundSender {
public:
    explicit RecordingSound(Log log) : log_(std::move(log)) {}
    void start() override { log_->push_back("audio.start"); }
    void stop() override { log_->push_back("audio.stop"); }
    void setPauseCast(bool p) override {
        log_->push_back("audio.setPauseCast:" + std::to_string(p));
    }

private:
    Log log_;
};

class RecordingRemote final : public ReverseControl {
public:
    explicit RecordingRemote(Log log) : log_(std::move(log)) {}
    void startController() override { log_->push_back("remote.startController"); }
    void stopController() override { log_->push_back("remote.stopController"); }

private:
    Log log_;
};

class RecordingParts final : public CastPartsFactory {
public:
    Log log = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<VideoSender> makeVideoSession(const DeviceRef&) override {
        log->push_back("makeVideoSession");
        return std::make_shared<RecordingVideo>(log);
    }
    std::shared_ptr<VideoSender> makeVideoDisplaySession(const DeviceRef&) override {
        log->push_back("makeVideoDisplaySession");
        return std::make_shared<RecordingVideo>(log);
    }
    std::shared_ptr<SoundSender> makeAudioSession(const DeviceRef&, quint16 port) override {
        log->push_back("makeAudioSession:" + std::to_string(port));
        return std::make_shared<RecordingSound>(log);
    }
    std::shared_ptr<ReverseControl> makeRemoteController(const DeviceRef&) override {
        log->push_back("makeRemoteController");
        return std::make_shared<RecordingRemote>(log);
    }
    bool has(const std::string& entry) const {
        return std::find(log->begin(), log->end(), entry) != log->end();
    }
    // Entries that start with `prefix`.
    int count(const std::string& prefix) const {
        return int(std::count_if(log->begin(), log->end(),
                                 [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }
};

DeviceRef deviceAt(const QString& ip) {
    Device d;
    d.setMDevicename(QStringLiteral("Room 4"));
    d.setMHostIp(ip);
    return makeDevice(d);
}

// Short times so that heartbeat and SETUP losses show within a fraction of a second.
RTSPClient::Timing fastTiming() {
    RTSPClient::Timing t;
    t.heartbeatIntervalMs = 40;
    t.setupReplyTimeout = 0.4;
    return t;
}

QByteArray expectedHead(const QString& method, int cseq, std::optional<int> aspect,
                        std::optional<qsizetype> length) {
    QByteArray h = method.toUtf8() +
                   " rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: " + QByteArray::number(cseq) + "\r\n";
    if (aspect) h += "AspectRatio: " + QByteArray::number(*aspect) + "\r\n";
    if (length) h += "Content-Length: " + QByteArray::number(*length) + "\r\n";
    return h + "User-Agent: Kelvra (Kelvra 1.0)\r\n\r\n";
}

QString loginName() {
    const passwd* pw = getpwuid(getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// ---- fixture ------------------------------------------------------------------------------------

class RtspClientTest : public ::testing::Test {
protected:
    RtspClientTest() {
        Settings::reopenStandard();
        KelvraGlobal::resetForTesting();
        test::changeConfig([&](RuntimeConfig& c) { c.cast = fake.castPorts(); });
    }
    ~RtspClientTest() override {
        if (client) client->setMonitorCallback({});
        client.reset();
        test::pumpFor(20);  // let closes and released sockets settle before the fake goes
        setRuntimeConfig({});
        KelvraGlobal::resetForTesting();
    }

    void start(const RTSPClient::Timing& timing = fastTiming()) {
        client = RTSPClient::create(deviceAt(QStringLiteral("127.0.0.1")), parts, context, timing);
        client->setMonitorCallback([this](int32_t s) {
            statuses.push_back(s);
            if (onStatus) onStatus(s);
        });
        client->startMrror();
    }
    bool waitStreaming() {
        return test::pumpUntil([&] { return fake.countOf(Kind::Options) >= 1; });
    }
    bool waitEnded() {
        return test::pumpUntil([&] { return !client || !client->isBusy(); });
    }

    test::ScopedHome home;
    FakeMirrorReceiver fake;
    std::shared_ptr<RecordingParts> parts = std::make_shared<RecordingParts>();
    RTSPClient::Context context;  // brand "" (not Apple), the main display
    std::shared_ptr<RTSPClient> client;
    std::vector<int32_t> statuses;
    std::function<void(int32_t)> onStatus;
};

// ---- requests -----------------------------------------------------------------------------------

// The whole session: connect, SETUP video, SETUP audio, OPTIONS, SET_PARAMETER, pause, TEARDOWN.
TEST_F(RtspClientTest, RequestHeadsAndBodiesOfAWholeSession) {
    const QString name = QStringLiteral("Salle de réunion");
    Settings::standard().setString(name, defaults_key::MacClientName);
    settings::setKeepAspectValue(1);
    start();
    ASSERT_TRUE(test::pumpUntil([&] { return fake.countOf(Kind::Options) >= 2; }));
    EXPECT_EQ(statuses, std::vector<int32_t>{MIRROR_SOCKET_CONNECT_SUCCESS});

    const auto reqs = fake.requests();
    ASSERT_GE(reqs.size(), 4u);

    // Video SETUP: CSeq 1, the aspect header, a binary property-list body.
    const auto& video = reqs[0];
    EXPECT_EQ(video.kind, Kind::SetupVideo);
    EXPECT_EQ(video.head, expectedHead("SETUP", 1, 1, video.body.size()));
    EXPECT_TRUE(video.body.startsWith("bplist00"));
    const QVariantMap v = video.stream();
    EXPECT_EQ(v.size(), 4) << QStringList(v.keys()).join(',').toStdString();  // no "extend_screen"
    EXPECT_EQ(v.value("type").toLongLong(), 110);
    EXPECT_EQ(v.value("MacOSXStream").typeId(), QMetaType::Bool);
    EXPECT_TRUE(v.value("MacOSXStream").toBool());
    EXPECT_EQ(v.value("showKeyboardMenu").typeId(), QMetaType::Bool);
    EXPECT_TRUE(v.value("showKeyboardMenu").toBool());
    EXPECT_EQ(v.value("machine_name").typeId(), QMetaType::QByteArray);
    EXPECT_EQ(v.value("machine_name").toByteArray(), name.toUtf8());
    EXPECT_EQ(video.plist.toMap().value("streams").toList().size(), 1);

    // Audio SETUP: CSeq 2, no aspect header.
    const auto& audio = reqs[1];
    EXPECT_EQ(audio.kind, Kind::SetupAudio);
    EXPECT_EQ(audio.head, expectedHead("SETUP", 2, std::nullopt, audio.body.size()));
    EXPECT_EQ(audio.stream(),
              (QVariantMap{{"type", qint64(96)}, {"audioFormat", qint64(16777216)}}));

    // OPTIONS: no body, no Content-Length, CSeq counting on.
    EXPECT_EQ(reqs[2].head, expectedHead("OPTIONS", 3, std::nullopt, std::nullopt));
    EXPECT_EQ(reqs[3].head, expectedHead("OPTIONS", 4, std::nullopt, std::nullopt));
    EXPECT_TRUE(reqs[2].body.isEmpty());

    // The parts were made and started in order; sound on the data port of the reply.
    const std::vector<std::string> startOrder = {
        "makeVideoDisplaySession",
        "makeRemoteController",
        "video.startMrror",
        "video.setMonitorCallback",
        "remote.startController",
        "makeAudioSession:" + std::to_string(fake.audioPort()),
        "audio.start"};
    ASSERT_GE(parts->log->size(), startOrder.size());
    EXPECT_EQ(
        std::vector<std::string>(parts->log->begin(), parts->log->begin() + startOrder.size()),
        startOrder);
    EXPECT_EQ(fake.rtspConnectionsAccepted(), 1);

    // SET_PARAMETER carries the aspect header again, and no Content-Length.
    settings::setKeepAspectValue(0);
    client->sendScreenChange();
    ASSERT_TRUE(test::pumpUntil([&] { return fake.countOf(Kind::SetParameter) == 1; }));
    auto setParameter = fake.requestsOf(Kind::SetParameter).front();
    const int cseq = setParameter.header("CSeq").toInt();
    EXPECT_EQ(setParameter.head, expectedHead("SET_PARAMETER", cseq, 0, std::nullopt));
    // Only that one request carries it.
    ASSERT_TRUE(
        test::pumpUntil([&] { return fake.requests().back().header("CSeq").toInt() > cseq; }));
    EXPECT_TRUE(fake.requests().back().header("AspectRatio").isNull());

    // Pause goes to both senders and reads back from the video sender.
    client->setMirrorPause(true);
    EXPECT_TRUE(client->getPauseMark());
    EXPECT_TRUE(parts->has("video.setPauseResumeMark:1"));
    EXPECT_TRUE(parts->has("audio.setPauseCast:1"));

    // TEARDOWN: pause cleared, a body of type 110, the connection closed, nothing reported.
    parts->log->clear();
    client->stopMirror();
    ASSERT_TRUE(waitEnded());
    ASSERT_TRUE(test::pumpUntil([&] { return fake.rtspConnectionsEnded() == 1; }));
    const auto teardowns = fake.requestsOf(Kind::Teardown);
    ASSERT_EQ(teardowns.size(), 1u);
    EXPECT_EQ(teardowns[0].head, expectedHead("TEARDOWN", teardowns[0].header("CSeq").toInt(),
                                              std::nullopt, teardowns[0].body.size()));
    EXPECT_EQ(teardowns[0].plist,
              QVariant(QVariantMap{{"streams", QVariantList{QVariantMap{{"type", qint64(110)}}}}}));
    EXPECT_EQ(statuses, std::vector<int32_t>{MIRROR_SOCKET_CONNECT_SUCCESS});
    // Reverse control first: what the receiver holds is released before the stop returns.
    EXPECT_EQ(*parts->log,
              (std::vector<std::string>{"remote.stopController", "video.setPauseCast:0",
                                        "audio.setPauseCast:0", "video.stopMirror", "audio.stop"}));
    EXPECT_FALSE(client->getPauseMark());
}

// The processor brand picks the video sender; the extended screen adds "extend_screen" 1; without a
// stored sender name the login name goes in "machine_name".
TEST_F(RtspClientTest, AppleBrandAndExtendedScreen) {
    context.processorBrand = QStringLiteral("Apple");
    context.castSourceType = [] { return int64_t(1); };
    start();
    ASSERT_TRUE(waitStreaming());
    EXPECT_TRUE(client->isCpuBrandOfApple());
    EXPECT_TRUE(parts->has("makeVideoSession"));
    EXPECT_FALSE(parts->has("makeVideoDisplaySession"));
    const QVariantMap v = fake.requestsOf(Kind::SetupVideo).front().stream();
    EXPECT_EQ(v.value("extend_screen"), QVariant(qint64(1)));
    EXPECT_EQ(v.value("machine_name").toByteArray(), loginName().toUtf8());
}

// The video sender holds the session's monitor callback once it started: every later change
// reaches it, an empty callback included (a consumer that lets go must not be called by it).
TEST_F(RtspClientTest, TheVideoSenderFollowsEveryChangeOfTheMonitorCallback) {
    client =
        RTSPClient::create(deviceAt(QStringLiteral("127.0.0.1")), parts, context, fastTiming());
    client->setMonitorCallback({});
    client->setMonitorCallback([](int32_t) {});
    EXPECT_EQ(parts->count("video.setMonitorCallback"), 0) << "not before the video starts";
    client->startMrror();
    ASSERT_TRUE(waitStreaming());
    ASSERT_EQ(parts->count("video.setMonitorCallback"), 1);
    parts->log->clear();
    client->setMonitorCallback({});
    client->setMonitorCallback([](int32_t) {});
    client->setMonitorCallback({});
    EXPECT_EQ(*parts->log,
              (std::vector<std::string>{"video.setMonitorCallback:none", "video.setMonitorCallback",
                                        "video.setMonitorCallback:none"}));
}

// ---- status codes -------------------------------------------------------------------------------

// The receiver closes: -1 then -7, everything stops, and the consumer may drop the session from
// inside its callback.
TEST_F(RtspClientTest, ReceiverCloseReportsMinusOneThenMinusSeven) {
    start();
    ASSERT_TRUE(waitStreaming());
    std::weak_ptr<RTSPClient> weak = client;
    onStatus = [&](int32_t s) {
        if (s == MIRROR_SOCKET_CLOSE_BY_SERVEREXIT) client.reset();
    };
    parts->log->clear();
    fake.closeRtspConnections();
    ASSERT_TRUE(test::pumpUntil([&] { return statuses.size() >= 3; }));
    test::pumpFor(150);  // nothing further, no OPTIONS from a dead session
    EXPECT_EQ(statuses, (std::vector<int32_t>{0, MIRROR_SOCKET_CONNECT_FAILED,
                                              MIRROR_SOCKET_CLOSE_BY_SERVEREXIT}));
    EXPECT_EQ(*parts->log, (std::vector<std::string>{"video.stopMirror", "audio.stop",
                                                     "remote.stopController"}));
    EXPECT_TRUE(weak.expired()) << "the heartbeat no longer holds the session";
}

// A stop while the connect is still under way ends the attempt: the connect completing later
// sends nothing and starts no sender.
TEST_F(RtspClientTest, StopWhileConnectingSendsNothing) {
    start();
    client->stopMirror();  // the connect has not completed: that needs the event loop
    ASSERT_TRUE(waitEnded());
    test::pumpFor(200);  // a connect that went on would have sent its SETUP by now
    EXPECT_EQ(fake.requestCount(), 0);
    EXPECT_TRUE(statuses.empty());
    EXPECT_FALSE(parts->has("video.startMrror"));
    EXPECT_FALSE(parts->has("remote.startController"));
}

// Six OPTIONS without a reply: -8 on the next tick, then the close reports -1 (and no -7); a
// consumer that stops the cast from inside its -8 callback gets no -1.
TEST_F(RtspClientTest, UnansweredOptionsReportMinusEight) {
    for (bool stopInCallback : {false, true}) {
        SCOPED_TRACE(stopInCallback ? "stopped from the -8 callback" : "not stopped");
        FakeMirrorReceiver silent;
        test::changeConfig([&](RuntimeConfig& c) { c.cast = silent.castPorts(); });
        silent.setSilent(Kind::Options, true);
        statuses.clear();
        onStatus = [&](int32_t s) {
            if (stopInCallback && s == MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT)
                client->stopMirror();
        };
        start();
        ASSERT_TRUE(waitEnded());
        const std::vector<int32_t> expected =
            stopInCallback ? std::vector<int32_t>{0, -8}
                           : std::vector<int32_t>{0, -8, MIRROR_SOCKET_CONNECT_FAILED};
        EXPECT_EQ(statuses, expected);
        // Once the receiver has read the close, it has read every request before it.
        ASSERT_TRUE(test::pumpUntil([&] { return silent.rtspConnectionsEnded() >= 1; }));
        EXPECT_EQ(silent.countOf(Kind::Options), 6);
        client.reset();
        test::pumpFor(20);
    }
}

// A SETUP that gets no reply ends the cast like a lost heartbeat: -8, then -1.
TEST_F(RtspClientTest, UnansweredSetupReportsMinusEight) {
    for (Kind kind : {Kind::SetupVideo, Kind::SetupAudio}) {
        SCOPED_TRACE(kind == Kind::SetupVideo ? "video SETUP" : "audio SETUP");
        FakeMirrorReceiver silent;
        test::changeConfig([&](RuntimeConfig& c) { c.cast = silent.castPorts(); });
        silent.setSilent(kind, true);
        statuses.clear();
        start();
        ASSERT_TRUE(waitEnded());
        EXPECT_EQ(statuses, (std::vector<int32_t>{0, -8, MIRROR_SOCKET_CONNECT_FAILED}));
        EXPECT_EQ(silent.countOf(Kind::Options), 0);
        client.reset();
        test::pumpFor(20);
    }
}

// A refused connect is a plain failure: -1 alone, and the session has ended.
TEST_F(RtspClientTest, RefusedConnectReportsMinusOneAlone) {
    CastPorts ports = fake.castPorts();
    {
        FakeMirrorReceiver gone;  // its port is free again once it is destroyed
        ports.rtsp = gone.rtspPort();
    }
    test::changeConfig([&](RuntimeConfig& c) { c.cast = ports; });
    start();
    ASSERT_TRUE(waitEnded());
    test::pumpFor(50);
    EXPECT_EQ(statuses, std::vector<int32_t>{MIRROR_SOCKET_CONNECT_FAILED});
}

// ---- replies ------------------------------------------------------------------------------------

// The audio SETUP reply reaches the sound sender whatever pieces it arrives in, and when it shares
// a read with another reply.
TEST_F(RtspClientTest, SplitAndJoinedRepliesKeepTheDataPort) {
    struct Case {
        const char* name;
        qsizetype splitAt;  // 0: no split
    };
    const Case cases[] = {
        {"split in the status line", 5},
        {"split before Content-Length", 40},
        {"split in the body", -12},
        {"split before the last byte", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMirrorReceiver receiver;
        test::changeConfig([&](RuntimeConfig& c) { c.cast = receiver.castPorts(); });
        receiver.splitNextReply(Kind::SetupAudio, c.splitAt);
        parts = std::make_shared<RecordingParts>();
        start();
        ASSERT_TRUE(test::pumpUntil([&] { return receiver.countOf(Kind::Options) >= 2; }));
        EXPECT_TRUE(parts->has("makeAudioSession:" + std::to_string(receiver.audioPort())));
        client->stopMirror();
        ASSERT_TRUE(waitEnded());
    }

    // Two replies in one write, twice: [video SETUP, SET_PARAMETER] then [audio SETUP, SET_PARAMETER].
    FakeMirrorReceiver receiver;
    test::changeConfig([&](RuntimeConfig& c) { c.cast = receiver.castPorts(); });
    receiver.joinReplyWithNext(Kind::SetupVideo);
    receiver.joinReplyWithNext(Kind::SetupAudio);
    parts = std::make_shared<RecordingParts>();
    statuses.clear();
    start();
    ASSERT_TRUE(test::pumpUntil([&] { return receiver.countOf(Kind::SetupVideo) == 1; }));
    client->sendScreenChange();
    ASSERT_TRUE(test::pumpUntil([&] { return receiver.countOf(Kind::SetupAudio) == 1; }));
    client->sendScreenChange();
    ASSERT_TRUE(test::pumpUntil([&] { return receiver.countOf(Kind::Options) >= 3; }));
    EXPECT_TRUE(parts->has("makeAudioSession:" + std::to_string(receiver.audioPort())));
    EXPECT_EQ(parts->count("video.startMrror"), 1);
    EXPECT_EQ(statuses, std::vector<int32_t>{0});
    client->stopMirror();
    ASSERT_TRUE(waitEnded());
}

// Replies that break the framing: OPTIONS replies without the empty line after their head (each
// counts once no more bytes come, so the heartbeat is answered), and a video SETUP reply whose
// Content-Length runs past its body (it ends when no more bytes come, and the audio SETUP and
// every OPTIONS reply after it keep their own replies).
TEST_F(RtspClientTest, FlawedRepliesKeepRepliesAndRequestsPaired) {
    for (const Kind kind : {Kind::Options, Kind::SetupVideo}) {
        SCOPED_TRACE(static_cast<int>(kind));
        FakeMirrorReceiver receiver;
        test::changeConfig([&](RuntimeConfig& c) { c.cast = receiver.castPorts(); });
        receiver.setReplyFlaw(kind, kind == Kind::Options
                                        ? FakeMirrorReceiver::ReplyFlaw::NoEmptyLine
                                        : FakeMirrorReceiver::ReplyFlaw::LengthBeyondBody);
        parts = std::make_shared<RecordingParts>();
        statuses.clear();
        RTSPClient::Timing timing = fastTiming();
        timing.heartbeatIntervalMs = 100;  // six unanswered make 600 ms: more than the hold
        start(timing);
        ASSERT_TRUE(test::pumpUntil([&] { return receiver.countOf(Kind::Options) >= 12; }));
        EXPECT_TRUE(parts->has("makeAudioSession:" + std::to_string(receiver.audioPort())));
        EXPECT_EQ(statuses, std::vector<int32_t>{0});
        EXPECT_TRUE(client->isBusy());
        client->stopMirror();
        ASSERT_TRUE(waitEnded());
    }
}

// A data port outside 1..65535, or none, starts no sound; the heartbeat runs all the same.
TEST_F(RtspClientTest, UnusableAudioDataPortStartsNoSound) {
    for (std::optional<qint64> port : {std::optional<qint64>(0), std::optional<qint64>(65536),
                                       std::optional<qint64>(-1), std::optional<qint64>()}) {
        SCOPED_TRACE(port ? std::to_string(*port) : "absent");
        FakeMirrorReceiver receiver;
        test::changeConfig([&](RuntimeConfig& c) { c.cast = receiver.castPorts(); });
        receiver.setAudioReplyDataPort(port);
        parts = std::make_shared<RecordingParts>();
        statuses.clear();
        start();
        ASSERT_TRUE(test::pumpUntil([&] { return receiver.countOf(Kind::Options) >= 3; }));
        EXPECT_EQ(parts->count("makeAudioSession"), 0);
        EXPECT_EQ(statuses, std::vector<int32_t>{0});
        client->stopMirror();
        ASSERT_TRUE(waitEnded());
    }
}

// Encoder settings in OPTIONS replies: posted under the brand's name, width and height clamped to
// 16..4096, the frame rate to 1..60 (20 below 1); bad settings post nothing.
TEST_F(RtspClientTest, EncoderSettingsFromOptionsReplies) {
    using Map = std::map<QString, QString>;
    struct Case {
        const char* name;
        QByteArray json;
        std::optional<Map> expected;
    };
    const Case cases[] = {
        {"all values",
         R"({"casting_win_width":1280,"casting_win_height":720,"Framerate":30,"feature":1,"bitrate":4000000,"i-interval":2000,"idr_req":1})",
         Map{{"encoder_width", "1280"},
             {"encoder_height", "720"},
             {"encoder_fps", "30"},
             {"encoder_req_idr", "1"},
             {"encoder_bitrate", "4000000"},
             {"encoder_i_interval", "2000"}}},
        {"clamped",
         R"({"casting_win_width":100000,"casting_win_height":-7,"Framerate":240,"feature":3})",
         Map{{"encoder_width", "4096"},
             {"encoder_height", "16"},
             {"encoder_fps", "60"},
             {"encoder_req_idr", "0"},
             {"encoder_bitrate", "0"},
             {"encoder_i_interval", "0"}}},
        {"small and negative rate",
         R"({"casting_win_width":8,"casting_win_height":4097,"Framerate":-5,"feature":5})",
         Map{{"encoder_width", "16"},
             {"encoder_height", "4096"},
             {"encoder_fps", "20"},
             {"encoder_req_idr", "0"},
             {"encoder_bitrate", "0"},
             {"encoder_i_interval", "0"}}},
        {"decimal text and fractions",
         R"({"casting_win_width":"1920","casting_win_height":1080.9,"Framerate":"25","feature":"1"})",
         Map{{"encoder_width", "1920"},
             {"encoder_height", "1080"},
             {"encoder_fps", "25"},
             {"encoder_req_idr", "0"},
             {"encoder_bitrate", "0"},
             {"encoder_i_interval", "0"}}},
        {"even feature",
         R"({"casting_win_width":1280,"casting_win_height":720,"Framerate":30,"feature":2})",
         std::nullopt},
        {"zero width",
         R"({"casting_win_width":0,"casting_win_height":720,"Framerate":30,"feature":1})",
         std::nullopt},
        {"no feature", R"({"casting_win_width":1280,"casting_win_height":720,"Framerate":30})",
         std::nullopt},
        {"not JSON", "casting_win_width=1280", std::nullopt},
    };
    // Replies are handled in order: once the post of a marker body arrives, every reply before it
    // was handled. A post that is neither a marker nor the case's own is wrong.
    const QByteArray markerJson =
        R"({"casting_win_width":1000,"casting_win_height":500,"Framerate":20,"feature":1})";
    const Map marker{{"encoder_width", "1000"}, {"encoder_height", "500"},
                     {"encoder_fps", "20"},     {"encoder_req_idr", "0"},
                     {"encoder_bitrate", "0"},  {"encoder_i_interval", "0"}};
    for (const char* brand : {"unknow", "Apple"}) {
        const bool apple = QLatin1String(brand) == QLatin1String("Apple");
        const QString name =
            apple ? kChangeEncoderAttributeRelatedForM1 : kChangeEncoderAttributeRelated;
        context.processorBrand = QString::fromLatin1(brand);
        std::vector<std::pair<QString, QVariantMap>> posted;
        auto t1 = NotificationCenter::defaultCenter().observe(
            kChangeEncoderAttributeRelatedForM1,
            [&](const Notification& n) { posted.emplace_back(n.name, n.object.toMap()); });
        auto t2 = NotificationCenter::defaultCenter().observe(
            kChangeEncoderAttributeRelated,
            [&](const Notification& n) { posted.emplace_back(n.name, n.object.toMap()); });
        auto mapOf = [](const QVariantMap& m) {
            Map got;
            for (auto it = m.begin(); it != m.end(); ++it) got[it.key()] = it.value().toString();
            return got;
        };
        // Waits for a post of `expected` under the brand's name, handled after every reply before.
        auto waitForPost = [&](const Map& expected) {
            return test::pumpUntil([&] {
                return std::any_of(posted.begin(), posted.end(), [&](const auto& p) {
                    return p.first == name && mapOf(p.second) == expected;
                });
            });
        };
        FakeMirrorReceiver receiver;
        test::changeConfig([&](RuntimeConfig& c) { c.cast = receiver.castPorts(); });
        // A heartbeat slow enough that a busy machine does not end the cast, fast enough for
        // the many replies the cases need.
        RTSPClient::Timing timing = fastTiming();
        timing.heartbeatIntervalMs = 100;
        start(timing);
        ASSERT_TRUE(test::pumpUntil([&] { return receiver.countOf(Kind::Options) >= 1; }));
        receiver.setOptionsReplyBody(markerJson);
        ASSERT_TRUE(waitForPost(marker));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(brand) + ": " + c.name);
            posted.clear();
            receiver.setOptionsReplyBody(c.json);
            if (c.expected) {
                EXPECT_TRUE(waitForPost(*c.expected));
            } else {
                // Replies with the body go out, then a marker shows they were all handled.
                const int seen = receiver.countOf(Kind::Options);
                ASSERT_TRUE(
                    test::pumpUntil([&] { return receiver.countOf(Kind::Options) >= seen + 3; }));
                receiver.setOptionsReplyBody(markerJson);
                ASSERT_TRUE(waitForPost(marker));
            }
            for (const auto& [postName, values] : posted) {
                EXPECT_EQ(postName, name);
                const Map got = mapOf(values);
                if (got != marker) {
                    ASSERT_TRUE(c.expected) << "posted for settings that are not used";
                    EXPECT_EQ(got, *c.expected);
                }
                EXPECT_EQ(values.value("encoder_width").typeId(), QMetaType::QString);
            }
            // The next case starts after the marker's post: every reply with this body handled.
            receiver.setOptionsReplyBody(markerJson);
            posted.clear();
            ASSERT_TRUE(waitForPost(marker));
        }
        EXPECT_EQ(statuses, std::vector<int32_t>{0});
        client->stopMirror();
        ASSERT_TRUE(waitEnded());
        statuses.clear();
    }
}

// A reply whose Content-Length is above 4096 has no body: its settings are not used, it still
// counts as an answer, and the replies after it are read in step.
TEST_F(RtspClientTest, OverlongOptionsReplyCountsButPostsNothing) {
    int posts = 0;
    auto token = NotificationCenter::defaultCenter().observe(kChangeEncoderAttributeRelated,
                                                             [&](const Notification&) { ++posts; });
    start();
    ASSERT_TRUE(waitStreaming());
    QByteArray json =
        R"({"casting_win_width":1280,"casting_win_height":720,"Framerate":30,"feature":1})";
    fake.setOptionsReplyBody(json + QByteArray(5000 - json.size(), ' '));
    const int seen = fake.countOf(Kind::Options);
    ASSERT_TRUE(test::pumpUntil(
        [&] { return fake.countOf(Kind::Options) >= seen + 10; }));  // more than six
    EXPECT_EQ(posts, 0);
    fake.setOptionsReplyBody(json);
    ASSERT_TRUE(test::pumpUntil([&] { return posts > 0; }));
    EXPECT_EQ(statuses, std::vector<int32_t>{0});
}

// ---- connect time-out ---------------------------------------------------------------------------

// A network namespace in which 10.255.0.2 is reachable on paper but nothing answers: a veth pair
// whose far end holds no address, with a permanent neighbour entry so that no ARP failure turns
// the dropped SYNs into "no route to host".
class SilentNamespace {
public:
    SilentNamespace() : name_(QStringLiteral("kelvra-rtsp-%1").arg(getpid())) {
        run({"netns", "del", name_});  // a leftover of an earlier run
        if (!run({"netns", "add", name_})) return;
        created_ = true;
        const QStringList n = {"-n", name_};
        ok_ = run(n + QStringList{"link", "add", "ks0", "type", "veth", "peer", "name", "ks1"}) &&
              run(n + QStringList{"addr", "add", "10.255.0.1/24", "dev", "ks0"}) &&
              run(n + QStringList{"link", "set", "ks0", "up"}) &&
              run(n + QStringList{"link", "set", "ks1", "up"});
        if (!ok_) return;
        QProcess p;
        p.start("ip", n + QStringList{"-br", "link", "show", "ks1"});
        p.waitForFinished();
        const QString mac =
            QString::fromUtf8(p.readAllStandardOutput()).split(' ', Qt::SkipEmptyParts).value(2);
        ok_ = !mac.isEmpty() && run(n + QStringList{"neigh", "replace", "10.255.0.2", "lladdr", mac,
                                                    "dev", "ks0", "nud", "permanent"});
    }
    ~SilentNamespace() {
        if (created_) run({"netns", "del", name_});
    }
    bool ok() const { return ok_; }
    QString error() const { return error_; }

    // Moves the calling thread into the namespace (and back with leave()).
    bool enter() {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd =
            ::open(("/run/netns/" + name_).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        const bool entered = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        return entered;
    }
    void leave() {
        if (home_ < 0) return;
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
        home_ = -1;
    }

private:
    bool run(const QStringList& args) { return test::runIp(args, &error_, 5000); }
    QString name_, error_;
    bool created_ = false, ok_ = false;
    int home_ = -1;
};

// A connect whose SYNs are dropped ends in -6 alone; the session stays busy and stopMirror does
// nothing.
TEST_F(RtspClientTest, ConnectTimeoutReportsMinusSixAlone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: creates a network namespace in which SYNs are dropped";
    SilentNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "no network namespace here: " << ns.error().toStdString();
    setRuntimeConfig({});  // the real port; nothing listens in the namespace anyway

    RTSPClient::Timing timing = fastTiming();
    timing.connectTimeout = 0.5;
    client = RTSPClient::create(deviceAt(QStringLiteral("10.255.0.2")), parts, context, timing);
    client->setMonitorCallback([this](int32_t s) { statuses.push_back(s); });
    ASSERT_TRUE(ns.enter());
    client->startMrror();  // the socket is made here, on this thread, inside the namespace
    ns.leave();

    ASSERT_TRUE(test::pumpUntil([&] { return !statuses.empty(); }, 3000));
    test::pumpFor(300);
    EXPECT_EQ(statuses, std::vector<int32_t>{MIRROR_SOCKET_CLOSE_BY_TIMEOUT});
    EXPECT_TRUE(client->isBusy());
    client->stopMirror();
    test::pumpFor(100);
    EXPECT_EQ(statuses, std::vector<int32_t>{MIRROR_SOCKET_CLOSE_BY_TIMEOUT});
    EXPECT_TRUE(client->isBusy());
    EXPECT_FALSE(parts->has("video.startMrror"));
}

}  // namespace
