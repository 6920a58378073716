// Master-control input (TCP 57395, and the first reply on the direct-cast socket): lines read and
// dispatched by the channel, its handlers run on the main queue.
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

#include "ConnectSucceedView/MasterControlChannel.h"
#include "Global/KelvraGlobal.h"

namespace {

// Accepts each callback without acting on it, so that an input can exercise the channel's parsing
// and dispatch with no further effects.
class Delegate : public kelvra::MasterControlChannelDelegate {
public:
    void masterControl_heartbeatReplied(int64_t, kelvra::CastState) override {}
    void masterControl_waitingRoomLeft() override {}
    void masterControl_previewForbidden() override {}
    void masterControl_clientInfo(const QString& name, int64_t) override { (void)name.size(); }
    void masterControl_disconnectClient() override {}
    void masterControl_castRequestAnswered(kelvra::CastRequestAnswer) override {}
    void masterControl_inviteCast(const QString& text) override { (void)text.size(); }
    void masterControl_cancelCastInvite() override {}
    void masterControl_reportInfo(const QString& name, int64_t) override { (void)name.size(); }
    void masterControl_requestShareFile(const QString& url, const QString& mime,
                                        const QString& name) override {
        (void)(url.size() + mime.size() + name.size());
    }
    void masterControl_reestablished() override {}
    void masterControl_giveUp() override {}
};

}  // namespace

// libFuzzer calls this once, before the first input. The application object is static because the
// event processing of every later input needs it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Delegate delegate;
    // A new channel for each input, so that a half-received line cannot run into the next input
    // and a finding can be replayed from one input alone.
    const std::shared_ptr<kelvra::MasterControlChannel> channel =
        kelvra::MasterControlChannel::create(QStringLiteral("127.0.0.1"));
    channel->setDelegate(&delegate);
    channel->readDirectCastInput(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    // Ends a last line that the input left open, so that it is read as well.
    channel->readDirectCastInput("\n");
    // Runs the handlers queued by the reads above. This has to come before the delegate is
    // cleared, or they would have nobody to report to.
    QCoreApplication::processEvents();
    channel->setDelegate(nullptr);
    return 0;
}
