/*
 * Adapts RTSPClient to the CastClient interface and builds the factories that create such casts.
 * Commands pass straight through to the client, while its two notifications, status and first
 * heartbeat reply, are merged into a single CastEvent callback. A cast made through the factory
 * gets default parts and timing; makeRTSPCastClient lets the caller choose them.
 */
#include "ConnectSucceedView/CastClient.h"

#include "ConnectSucceedView/CastPartsFactory.h"
#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Rtsp/RTSPClient.h"

namespace kelvra {

namespace {

class RTSPCastClient final : public CastClient {
public:
    explicit RTSPCastClient(std::shared_ptr<RTSPClient> client) : client_(std::move(client)) {}
    ~RTSPCastClient() override {
        // The client is shared and may outlive this adapter, so the caller's callback is taken out
        // of it here.
        client_->setMonitorCallback({});
        client_->setFirstHeartbeatReplyCallback({});
    }
    void setMonitorCallback(MonitorCallback callback) override {
        // An empty callback must not be wrapped: the lambda would look set, and calling the empty
        // function inside it would throw.
        if (!callback) {
            client_->setMonitorCallback({});
            client_->setFirstHeartbeatReplyCallback({});
            return;
        }
        // A status without a name here goes on as it came and matches no case of the session.
        client_->setMonitorCallback([callback](int32_t status) { callback(CastEvent(status)); });
        // This notification carries no status, so the event is supplied here. Both lambdas hold
        // their own copy of the callback and do not refer to the adapter.
        client_->setFirstHeartbeatReplyCallback(
            [callback] { callback(CastEvent::FirstHeartbeatReply); });
    }
    void startMrror() override { client_->startMrror(); }
    void stopMirror() override { client_->stopMirror(); }
    bool isBusy() const override { return client_->isBusy(); }
    void setMirrorPause(bool pause) override { client_->setMirrorPause(pause); }
    bool getPauseMark() const override { return client_->getPauseMark(); }
    void sendScreenChange() override { client_->sendScreenChange(); }

private:
    std::shared_ptr<RTSPClient> client_;
};

std::shared_ptr<CastClient> makeApplicationCastClient(const DeviceRef& device) {
    return makeRTSPCastClient(device, {}, RTSPClientTiming{});
}

}  // namespace

RTSPClientContext rtspClientContext() {
    // The processor brand is read once, now; the cast source is passed as a function and read
    // whenever that is called.
    return {KelvraGlobal::getMacCpuChipBrand(), [] { return KelvraGlobal::getCastSourceType(); }};
}

std::shared_ptr<CastClient> makeRTSPCastClient(const DeviceRef& device,
                                               std::shared_ptr<CastPartsFactory> parts,
                                               const RTSPClientTiming& timing) {
    // A null factory is replaced here, so RTSPClient::create receives the application's default
    // parts.
    if (!parts) parts = defaultCastPartsFactory();
    return std::make_shared<RTSPCastClient>(
        RTSPClient::create(device, std::move(parts), rtspClientContext(), timing));
}

// Returns the function itself; no client exists until it is called with a device.
CastClientFactory castClientFactory() { return makeApplicationCastClient; }

}  // namespace kelvra
