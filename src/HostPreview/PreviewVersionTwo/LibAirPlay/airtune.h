#pragma once
// The mirror receiver library: lets a receiver box mirror its own screen back to this computer.
// One context owns the RTSP server (TCP 51040: session set-up, keep-alive, the challenge answer)
// and the mirror-stream server (TCP 51030: the framed H.264 stream). The host sees the stream only
// through the two callbacks it gives at creation. The library uses no Qt.
//
// Thread contract of the callbacks (the host must hop to its own thread for anything that touches
// its user interface, and must not block them for long):
//   - MirrorFrameCallback runs on the mirror-stream server's thread, once for every codec-data
//     packet (kind 0, SPS and PPS) and every coded frame (kind 1), in stream order. The payload is
//     valid only during the call. `ipaddr` is the sender's IPv4 text.
//   - MirrorExitCallback runs on the RTSP server's thread when the sender tears down stream type
//     119 (an abnormal end of the mirror).
//   - AirtuneAcceptCheck runs on either server's thread for every new connection, before it
//     replaces the current one: 1 keeps the new peer, 0 closes it at once and leaves the current
//     peer streaming. Without a check every peer is accepted and the newest one wins.
// Every callback gets the `context` given to airtune_init.
//
// Host operations (init, start, stop, destroy) are called from one thread; start and stop are
// serialised by the context's lock. Destroy only after stop.
#include <cstdint>

#include "airplay_mirror_handler.h"  // MirrorFrameCallback
#include "raop_callbacks.h"          // MirrorExitCallback

typedef int (*AirtuneAcceptCheck)(const char* ipaddr, void* context);

struct AirtuneConfig {
    // The RSA private key as PEM text ("-----BEGIN RSA PRIVATE KEY-----" ...). Without it (or
    // when it does not parse) the RTSP server is not made and its port stays closed.
    const char* pem_key = nullptr;
    AirtuneAcceptCheck accept_check = nullptr;  // null: every peer is accepted
    // The system's ports; tests give 0 (the system chooses) and read the bound ones back.
    unsigned short rtsp_port = 51040;
    unsigned short stream_port = 51030;
};

struct AirtuneContext;

// Always returns a context; whether its RTSP server exists shows in the start result and in
// airtune_rtsp_port. Writes "--[51030] AirTune init success." or "... falied." to standard output.
AirtuneContext* airtune_init(void* context, MirrorFrameCallback frame_callback,
                             MirrorExitCallback exit_callback, const AirtuneConfig* config);
// Starts the stream server, then the RTSP server. A null context does nothing.
void airtune_start(AirtuneContext* ctx);
void airtune_stop(AirtuneContext* ctx);
void airtune_destroy(AirtuneContext* ctx);
// The listening ports, 0 when not listening.
unsigned short airtune_rtsp_port(AirtuneContext* ctx);
unsigned short airtune_stream_port(AirtuneContext* ctx);
// The log callback the context installs: "RAOP LOG(%d): %s\n" on standard output.
void airtune_log(void* cls, int level, const char* msg);

// The library's fixed six-byte hardware address, mixed into the challenge answer.
extern const unsigned char kAirtuneHardwareAddress[6];

// The table of callbacks made with a context: the video and audio stubs (they only print their
// names) and the deframer that carries the mirrored picture to the frame callback.
struct AirplayCallbackTable {
    void* reserved0;
    void (*video_setConnectionInfo)(const char* ipaddr, int port);
    void (*video_setStreamType)(int type);
    void (*video_setup)(const char* ipaddr);
    void (*video_close)(const char* ipaddr);
    void (*video_heartbeat)(const char* ipaddr);
    airplay_mirror_handler_t* mirror_handler;
    void* reserved7;
    audio_init_cb audio_init;
    audio_process_cb audio_process;
    audio_destroy_cb audio_destroy;
    audio_flush_cb audio_flush;
    audio_set_volume_cb audio_set_volume;
    audio_set_data_cb audio_set_metadata;
    audio_set_data_cb audio_set_coverart;
    void* reserved15;
    void* reserved16;
};

AirplayCallbackTable* airplay_callbacks_create(void* context, MirrorFrameCallback frame_callback);
void airplay_callbacks_destroy(AirplayCallbackTable* table);
