#pragma once
// The one runtime configuration: the ports the program connects to or listens on, where the
// receiver search goes and how often, the X display the video senders capture, the clock, the
// timings tests shorten, and an observer of what the program shows. The defaults are the
// system's own values, and the shipped program keeps them: its main puts a default configuration
// in place at start-up, before anything reads it. Tests put theirs in place before the code under
// test runs (fake peers on ephemeral loopback ports, a private X server); the end-to-end tests'
// build of the executable fills it from its environment (see tests/support/testhooks_main.cpp).
//
// Threads: runtimeConfig() returns a copy and may be called from any thread; setRuntimeConfig()
// is called before the work that reads the values starts.
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "Global/AppObserver.h"

namespace kelvra {

// The receivers' control ports (TCP).
struct ControlPorts {
    quint16 mainControl = 8121;
    quint16 masterControl = 57395;
    quint16 directCast = 51060;
};

// The receiver's ports that a cast connects to.
struct CastPorts {
    quint16 rtsp = 51040;           // RTSP session (RTSPClient)
    quint16 video = 51030;          // H.264 stream (the video senders)
    quint16 remoteControl = 52020;  // reverse control (RemoteController)
};

// The receiver search: its socket, shared by every search of the process, where its datagram goes
// and how often a search repeats.
struct DiscoveryNetwork {
    QString searchBindAddress;  // empty: every IPv4 address
    quint16 searchBindPort = 48689;
    QString searchTarget = QStringLiteral("255.255.255.255");
    quint16 searchTargetPort = 48689;
    double searchIntervalSeconds = 4.0;  // a running search sends its datagram this often

    // The values in use (runtimeConfig().discovery).
    static DiscoveryNetwork current();
};

// The receiver's HTTP ports (maintenance calls, screenshot and log).
struct ReceiverHttpPorts {
    int maintenance = 18283;
    int remote = 8000;
};

// The file-share server the receiver downloads offered files from.
struct FileShareConfig {
    // Empty: the address of the interface that reaches the receiver (tests give a loopback one).
    QString bindAddress;
    quint16 port = 56000;
    bool publish = true;  // published through Avahi
    QString serviceName;  // the published name; the host's name when empty
    int maxConnections = 8;      // the receiver's connections served at one time
    int headTimeoutMs = 5000;    // a request head must arrive within this after the accept
    int stallTimeoutMs = 30000;  // an answer that sends nothing for this long is dropped
};

struct RuntimeConfig {
    ControlPorts control;
    CastPorts cast;
    DiscoveryNetwork discovery;
    ReceiverHttpPorts receiverHttp;
    // The receiver's UDP port that the version 1 preview asks for pictures of its screen.
    quint16 snapshotPort = 48689;
    FileShareConfig fileShare;
    // The X display the video senders capture; empty: the one in DISPLAY.
    std::string captureDisplay;
    // How long a received-file offer waits for the user's answer.
    int receiveFileAnswerTimeoutMs = 10000;
    // How long a download of a received file may receive nothing before it fails.
    int receiveFileStallTimeoutMs = 30000;
    // How long the screen view waits for the receiver's first picture before it says that the
    // receiver did not answer.
    int previewPictureLimitMs = 12000;
    // Seconds since 1970 ("time ago" texts); empty: the system clock.
    std::function<double()> clock;
    // What the running program shows, for a driver; none in the shipped program.
    std::shared_ptr<AppObserver> observer;
};

// The configuration in use.
RuntimeConfig runtimeConfig();
// Puts `config` in place (the default configuration at start-up; tests: their own values).
void setRuntimeConfig(RuntimeConfig config);
// The observer, when one is installed.
std::shared_ptr<AppObserver> appObserver();

}  // namespace kelvra
