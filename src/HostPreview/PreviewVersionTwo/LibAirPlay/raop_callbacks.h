#pragma once
// The record of callbacks the RTSP server (the receiver) reports through; it copies the record at
// creation. Each callback's thread is named beside it.

typedef void (*MirrorExitCallback)(const char* ipaddr, void* context);

// The audio callbacks (the RTP thread of a peer's audio session).
typedef void* (*audio_init_cb)(void* cls, int bits, int channels, int samplerate);
typedef void (*audio_process_cb)(void* cls, void* session, const void* buffer, int buflen);
typedef void (*audio_destroy_cb)(void* cls, void* session);
typedef void (*audio_flush_cb)(void* cls, void* session);
typedef void (*audio_set_volume_cb)(void* cls, void* session, float volume);
typedef void (*audio_set_data_cb)(void* cls, void* session, const void* buffer, int buflen);

struct raop_callbacks_t {
    void* cls;  // handed to the audio callbacks as their first argument

    // RTSP server thread: SETUP and TEARDOWN of the mirror stream (type 110), with the peer's
    // IPv4 text.
    void (*video_setup)(const char* ipaddr);
    void (*video_close)(const char* ipaddr);
    // RTSP server thread: TEARDOWN of type 119, with the peer's IPv4 text and the host context.
    MirrorExitCallback mirror_exit;
    // RTSP server thread: every OPTIONS request.
    void (*video_heartbeat)(const char* ipaddr);

    // RTP thread of the peer's audio (init, process, destroy are required).
    audio_init_cb audio_init;
    audio_process_cb audio_process;
    audio_destroy_cb audio_destroy;
    audio_flush_cb audio_flush;
    audio_set_volume_cb audio_set_volume;
    audio_set_data_cb audio_set_metadata;
    audio_set_data_cb audio_set_coverart;
    void (*audio_remote_control_id)(void* cls, const char* dacp_id, const char* active_remote);
    void (*audio_set_progress)(void* cls, void* session, unsigned int start, unsigned int curr,
                               unsigned int end);

    // RTSP server thread: whether the peer with this IPv4 text may connect (1) or is closed at
    // once (0). Null accepts every peer. `accept_cls` is its first argument.
    int (*accept_peer)(void* accept_cls, const char* ipaddr);
    void* accept_cls;
};
