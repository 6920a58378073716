#pragma once
// The application's side of the built-in mirror receiver (TCP 51040 and 51030): reads the RSA
// private key from the settings, creates and starts the receiver library at start-up, checks 1.0 s
// later that both ports are in use and, when either is not, restarts the receiver once.
//
// The receiver accepts only the receiver this computer is connected to (the address of
// KelvraGlobal's chosen device); a connection from any other address is closed at once and the
// current one keeps streaming. Without a chosen device no one is accepted.
//
// The private key: the setting "MirrorReceiverPrivateKey" holds PEM text ("-----BEGIN RSA PRIVATE
// KEY-----" ...) or the path of a PEM file. Without a usable key the RTSP server is not made, its
// port stays closed and the port check restarts once, as with any failed start.
//
// Threads: start, the port check and the restart run on the main thread. The library calls
// frames and exits on its own server threads; they go to the Sink as they come (the sink hops to
// its own thread for anything that touches a view).
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class QObject;
struct AirtuneContext;

namespace kelvra {

class MirrorReceiverHost {
public:
    // Who takes the mirrored stream (the preview's decoder). Called on the library's threads.
    class Sink {
    public:
        virtual ~Sink() = default;
        // kind: 1 a coded frame, 0 codec data. `payload` is valid only during the call.
        virtual void mirrorFrame(const uint8_t* payload, int32_t length, int kind,
                                 const char* ipaddr) = 0;
        // The sender tore the mirror down abnormally (stream type 119).
        virtual void mirrorExit(const char* ipaddr) = 0;
    };

    static constexpr const char* kPrivateKeySetting = "MirrorReceiverPrivateKey";

    struct Ports {
        uint16_t rtsp;
        uint16_t stream;
    };
    // The system's ports; tests give others.
    static constexpr Ports kSystemPorts{51040, 51030};

    explicit MirrorReceiverHost(Ports ports = kSystemPorts);
    ~MirrorReceiverHost();
    MirrorReceiverHost(const MirrorReceiverHost&) = delete;
    MirrorReceiverHost& operator=(const MirrorReceiverHost&) = delete;

    // The sink may be set or replaced at any time; null drops the stream.
    void setSink(Sink* sink) { sink_.store(sink); }

    // Creates and starts the receiver and schedules the port check 1.0 s later.
    void start();
    // Lists the users of both ports; restarts the receiver when either has none (once per start).
    void checkPorts();
    // Stop, destroy, create and start.
    void restart();

    // The PEM text the setting value stands for: the value itself when it holds a PEM block, else
    // the content of the file it names. Empty (and `*why` says why) when there is none.
    static std::string privateKeyPem(const QString& settingValue, QString* why = nullptr);
    // Whether the screen view cannot work for want of the key: the receiver last made in this
    // process had none, or, before any was made, the setting holds none. A key set while the
    // receiver runs reaches it only with the next start of the application.
    static bool keyMissing();
    // Whether a peer at `ipaddr` may connect: only the chosen receiver's address.
    static bool peerAllowed(const char* ipaddr);

    AirtuneContext* context() const { return context_; }
    // How many times the port check restarted the receiver since start (0 or 1).
    int restarts() const { return restarts_; }

private:
    void create();
    static void frameCallback(const uint8_t* payload, int32_t length, int kind, void* context,
                              const char* ipaddr);
    static void exitCallback(const char* ipaddr, void* context);
    static int acceptCallback(const char* ipaddr, void* context);

    Ports ports_;
    AirtuneContext* context_ = nullptr;
    std::atomic<Sink*> sink_{nullptr};
    bool checked_ = false;
    int restarts_ = 0;
    std::unique_ptr<QObject> timerOwner_;  // ends the pending port check with the host
};

}  // namespace kelvra
