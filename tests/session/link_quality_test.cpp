// The link-quality indicator: the colour rule, the indicator driven by a stand-in pinger that
// reports given echo times, time-outs and failures, and the real pinger on 127.0.0.1.
#include <gtest/gtest.h>

#include <QPixmap>
#include <QStringList>

#include <atomic>

#include <unistd.h>

#include "ConnectSucceedView/LinkQuality.h"
#include "Global/KelvraGlobal.h"
#include "Platform/Resources.h"
#include "Platform/MainQueue.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpFor;
using test::pumpUntil;

namespace {

// Reports what the test tells it to, until it is stopped, like a pinger does.
class StandInPinger : public Pinger {
public:
    // The delegate is held weakly: the fixture keeps its own pointer to this pinger, and that must
    // not keep the delegate alive as well.
    StandInPinger(QString host, std::weak_ptr<PingerDelegate> delegate, bool setupSucceeds)
        : host_(std::move(host)), delegate_(std::move(delegate)), setupSucceeds_(setupSucceeds) {}
    // A refused setup returns false and fills errorOut, but only if the caller passed one, so a
    // null pointer is accepted here.
    bool setup(QString* errorOut) override {
        if (!setupSucceeds_ && errorOut) *errorOut = QStringLiteral("refused");
        return setupSucceeds_;
    }
    // Counts the call and sends nothing. Reports come from reply(), timeout() and the other
    // methods below, when the test calls them.
    void startPinging() override { ++starts; }
    void stop() override { stopped = true; }
    QString host() const override { return host_; }
    SocketKind socketKind() const override { return SocketKind::None; }

    // Takes seconds, so 0.012 stands for an echo of 12 ms. The delegate is called directly on the
    // test's thread, before reply() returns.
    void reply(double seconds) {
        call([&](PingerDelegate& d) { d.pingerDidReceiveReply(*this, {1, seconds}); });
    }
    void timeout() {
        call([&](PingerDelegate& d) { d.pingerDidTimeout(*this, {2, 0}); });
    }
    void unexpected() {
        call([&](PingerDelegate& d) { d.pingerDidReceiveUnexpectedReply(*this, {3, 0}); });
    }
    void failToSend() {
        call([&](PingerDelegate& d) {
            d.pingerDidFailToSend(*this, {4, 0}, QStringLiteral("no route"));
        });
    }
    void fail() {
        call([&](PingerDelegate& d) { d.pingerDidFail(*this, QStringLiteral("broken")); });
    }

    std::atomic<int> starts{0};
    std::atomic<bool> stopped{false};

private:
    void call(const std::function<void(PingerDelegate&)>& f) {
        if (stopped) return;
        if (auto d = delegate_.lock()) f(*d);
    }
    QString host_;
    std::weak_ptr<PingerDelegate> delegate_;
    bool setupSucceeds_;
};

class LinkQualityTest : public ::testing::Test {
protected:
    // setupSucceeds is captured by value because the factory runs later, inside runWithHostName(),
    // when this function's argument no longer exists.
    void make(bool setupSucceeds = true) {
        quality_ = LinkQuality::create(
            [this](const QString& name) { images_ << name; },
            [this, setupSucceeds](const QString& host, std::weak_ptr<PingerDelegate> d) {
                // One entry per pinger made, so the length of hosts_ tells whether a second one
                // was created.
                hosts_ << host;
                // The fixture's own pointer lets a test drive and inspect the pinger even after
                // the indicator has dropped it.
                pinger_ = std::make_shared<StandInPinger>(host, d, setupSucceeds);
                return pinger_;
            });
    }
    // The images shown once the main queue has run what was handed to it (it runs in order).
    QStringList shown() {
        // The flag is queued behind the images already handed over, so once it is set they have
        // arrived. The returned list is cumulative: it holds all images since the fixture was
        // built, not just the latest.
        bool drained = false;
        MainQueue::runAsync([&drained] { drained = true; });
        EXPECT_TRUE(pumpUntil([&] { return drained; }));
        return images_;
    }
    void TearDown() override { KelvraGlobal::resetForTesting(); }

    std::shared_ptr<LinkQuality> quality_;
    std::shared_ptr<StandInPinger> pinger_;
    QStringList images_, hosts_;
};

}  // namespace

// Both yellow limits are inclusive: 0.050 s and 0.100 s are yellow, anything shorter is green and
// anything longer is red.
TEST(SignalImage, ThresholdsInMilliseconds) {
    struct Case {
        PingOutcome outcome;
        double seconds;
        QString image;
    };
    // The rows next to the limits rule out whole milliseconds: 0.0499 s rounded up to 50 would
    // turn yellow, and 0.1001 s cut down to 100 would stay yellow. For a time-out or an unexpected
    // reply the time does not count: 0.001 s is still red.
    const Case cases[] = {
        {PingOutcome::Reply, 0.0, kSignalGreen},
        {PingOutcome::Reply, 0.049, kSignalGreen},
        {PingOutcome::Reply, 0.0499, kSignalGreen},
        {PingOutcome::Reply, 0.050, kSignalYellow},
        {PingOutcome::Reply, 0.075, kSignalYellow},
        {PingOutcome::Reply, 0.100, kSignalYellow},
        {PingOutcome::Reply, 0.1001, kSignalRed},
        {PingOutcome::Reply, 0.101, kSignalRed},
        {PingOutcome::Reply, 2.5, kSignalRed},
        {PingOutcome::Timeout, 0, kSignalRed},
        {PingOutcome::UnexpectedReply, 0.001, kSignalRed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(signalImageName(c.outcome, c.seconds), c.image)
            << int(c.outcome) << " " << c.seconds;
}

// The rule above yields names only; a name with no image behind it would pass that test and fail
// here.
TEST(SignalImage, TheThreeImagesAreResources) {
    initResources();
    for (const QString& name : {kSignalRed, kSignalYellow, kSignalGreen})
        EXPECT_FALSE(namedImage(name).isNull()) << name.toStdString();
}

TEST_F(LinkQualityTest, EachOutcomeShowsItsImage) {
    make();
    quality_->runWithHostName(QStringLiteral("192.0.2.7"));
    // Nothing is pumped before these checks, so the pinger must be made and started before
    // runWithHostName() returns.
    EXPECT_EQ(hosts_, QStringList{QStringLiteral("192.0.2.7")});
    EXPECT_EQ(pinger_->starts, 1);

    pinger_->reply(0.012);
    pinger_->reply(0.080);
    pinger_->reply(0.350);
    pinger_->timeout();
    pinger_->reply(0.030);
    pinger_->unexpected();
    pinger_->failToSend();  // logged only
    // Seven reports give six images, as the failed send adds none. The 350 ms echo and the
    // time-out after it each add a red one, so equal images in a row are not merged.
    EXPECT_EQ(shown(), (QStringList{kSignalGreen, kSignalYellow, kSignalRed, kSignalRed,
                                    kSignalGreen, kSignalRed}));
}

TEST_F(LinkQualityTest, AFailedPingerIsDroppedAndTheImageKeepsItsState) {
    make();
    quality_->runWithHostName(QStringLiteral("127.0.0.1"));
    pinger_->reply(0.060);
    pinger_->fail();
    // A failure must both stop the pinger and release it; the fixture's own pointer makes the
    // stopped flag readable afterwards.
    EXPECT_TRUE(pinger_->stopped);
    EXPECT_FALSE(quality_->hasPinger());
    pinger_->reply(0.001);
    pinger_->timeout();
    EXPECT_EQ(shown(), QStringList{kSignalYellow});
    // Made once per connection: nothing makes a new one after the failure.
    quality_->stopPing();
    EXPECT_EQ(hosts_.size(), 1);
}

TEST_F(LinkQualityTest, ASetupThatFailsSendsNoEcho) {
    make(/*setupSucceeds=*/false);
    quality_->runWithHostName(QStringLiteral("127.0.0.1"));
    // The pinger was created, and only its start is held back when setup() returns false.
    EXPECT_EQ(pinger_->starts, 0);
    // The failed pinger still counts as the one for this connection, so a second call does not try
    // again with a new one.
    quality_->runWithHostName(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(hosts_.size(), 1);
    quality_->stopPing();
    EXPECT_TRUE(pinger_->stopped);
    EXPECT_FALSE(quality_->hasPinger());
    // No pinger is left at this point: stopping again must be harmless.
    quality_->stopPing();
}

// The end of the connection: an image still on its way to the main queue is not shown, and a
// runWithHostName() that runs only after the end makes no pinger.
TEST_F(LinkQualityTest, StoppingEndsTheIndicator) {
    make();
    quality_->runWithHostName(QStringLiteral("127.0.0.1"));
    // The main queue is not pumped between this echo and stopPing(), so its image is still waiting
    // when the indicator ends. Pumping here would let the image through and defeat the test.
    pinger_->reply(0.010);
    quality_->stopPing();
    EXPECT_TRUE(pinger_->stopped);
    // shown() runs the queue first, so an empty list means the image was discarded, not that it is
    // still pending.
    EXPECT_TRUE(shown().isEmpty());
    quality_->runWithHostName(QStringLiteral("127.0.0.1"));
    // The one entry is from the first call; the call after the end added none.
    EXPECT_EQ(hosts_.size(), 1);
    EXPECT_FALSE(quality_->hasPinger());
}

// The real pinger on the ping queue: an echo to the loopback address shows green.
TEST(LinkQualityLoopback, TheLoopbackLinkShowsGreen) {
    const int probe = Pinger::openSystemSocket(Pinger::SocketKind::Datagram);
    // The raw socket is tried only if the datagram one was refused, so at most one probe is open
    // and one close() is enough. The test is skipped only if both kinds are refused.
    const int rawProbe = probe < 0 ? Pinger::openSystemSocket(Pinger::SocketKind::Raw) : -1;
    if (probe < 0 && rawProbe < 0) GTEST_SKIP() << "no ICMP socket may be opened here";
    ::close(probe >= 0 ? probe : rawProbe);

    KelvraGlobal::createPingQueue();
    QStringList images;
    std::shared_ptr<LinkQuality> quality =
        LinkQuality::create([&](const QString& name) { images << name; });
    // The task holds its own shared pointer, so the indicator lives until the task has run on the
    // ping queue.
    KelvraGlobal::getPingQueue()->async(
        [quality] { quality->runWithHostName(QStringLiteral("127.0.0.1")); });
    ASSERT_TRUE(pumpUntil([&] { return !images.isEmpty(); }));
    // Green requires the first echo to return in under 50 ms.
    EXPECT_EQ(images.first(), kSignalGreen);
    quality->stopPing();
    // A second stop, this time on the queue where the pinger was started; the callback refers to
    // the local image list, so the indicator is ended before the test returns.
    KelvraGlobal::getPingQueue()->async([quality] { quality->stopPing(); });
    pumpFor(50);
}
