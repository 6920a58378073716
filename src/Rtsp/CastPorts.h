#pragma once
// The receiver's ports that a cast connects to, kept in one place.
//
// The application always uses the defaults. The setter exists for tests only: a fake receiver
// listens on ephemeral loopback ports and hands them to the code under test here.
#include <QtGlobal>

namespace kelvra {

struct CastPorts {
    quint16 rtsp = 51040;           // RTSP session (RTSPClient)
    quint16 video = 51030;          // H.264 stream (the video senders)
    quint16 remoteControl = 52020;  // reverse control (RemoteController)
};

// The ports in use now. Safe from any thread.
CastPorts castPorts();
// Replaces the ports (tests). Callers should set them before a cast starts.
void setCastPortsForTesting(const CastPorts& ports);
// Back to the defaults (tests).
void resetCastPortsForTesting();

}  // namespace kelvra
