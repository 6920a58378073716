#include "airtune.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "raop.h"
#include "tcpserver.h"

const unsigned char kAirtuneHardwareAddress[6] = {0x4B, 0x45, 0x4C, 0x56, 0x52, 0x41};

struct AirtuneContext {
    raop_t* raop_ = nullptr;
    tcpserver_t* server_ = nullptr;
    AirplayCallbackTable* table_ = nullptr;
    std::mutex lock_;
    void* host_context_ = nullptr;
    AirtuneAcceptCheck accept_check_ = nullptr;
    unsigned short rtsp_port_ = 51040;
    unsigned short rtsp_bound_port_ = 0;
};

namespace {

// The stubs of the callback table: each prints its name and does nothing else.
void video_setConnectionInfo(const char* ipaddr, int port) {
    printf(" %s %s %d\n", "video_setConnectionInfo", ipaddr ? ipaddr : "", port);
}
void video_setStreamType(int type) { printf(" %s %d\n", "video_setStreamType", type); }
void video_setup(const char* ipaddr) { printf(" %s %s\n", "video_setup", ipaddr ? ipaddr : ""); }
void video_close(const char* ipaddr) { printf(" %s %s\n", "video_close", ipaddr ? ipaddr : ""); }
void video_heartbeat(const char*) {}
void* audio_init(void*, int bits, int channels, int samplerate) {
    printf(" %s %d %d %d\n", "audio_init", bits, channels, samplerate);
    return nullptr;
}
void audio_process(void*, void*, const void*, int) {}
void audio_destroy(void*, void*) { printf(" %s\n", "audio_destroy"); }
void audio_flush(void*, void*) { printf(" %s\n", "audio_flush"); }
void audio_set_volume(void*, void*, float volume) {
    printf(" %s %f\n", "audio_set_volume", double(volume));
}
void audio_set_metadata(void*, void*, const void*, int buflen) {
    printf(" %s %d\n", "audio_set_metadata", buflen);
}
void audio_set_coverart(void*, void*, const void*, int buflen) {
    printf(" %s %d\n", "audio_set_coverart", buflen);
}

int accept_peer(void* cls, const char* ipaddr) {
    auto* ctx = static_cast<AirtuneContext*>(cls);
    return ctx->accept_check_ ? ctx->accept_check_(ipaddr, ctx->host_context_) : 1;
}

}  // namespace

AirplayCallbackTable* airplay_callbacks_create(void* context, MirrorFrameCallback frame_callback) {
    auto* t = new (std::nothrow) AirplayCallbackTable{};
    if (!t) return nullptr;
    t->video_setConnectionInfo = video_setConnectionInfo;
    t->video_setStreamType = video_setStreamType;
    t->video_setup = video_setup;
    t->video_close = video_close;
    t->video_heartbeat = video_heartbeat;
    t->mirror_handler = airplay_mirror_handler_init(context, frame_callback);
    t->audio_init = audio_init;
    t->audio_process = audio_process;
    t->audio_destroy = audio_destroy;
    t->audio_flush = audio_flush;
    t->audio_set_volume = audio_set_volume;
    t->audio_set_metadata = audio_set_metadata;
    t->audio_set_coverart = audio_set_coverart;
    return t;
}

void airplay_callbacks_destroy(AirplayCallbackTable* t) {
    if (!t) return;
    airplay_mirror_handler_destroy(t->mirror_handler);
    delete t;
}

void airtune_log(void* cls, int level, const char* msg) {
    (void)cls;
    printf("RAOP LOG(%d): %s\n", level, msg);
    fflush(stdout);
}

AirtuneContext* airtune_init(void* context, MirrorFrameCallback frame_callback,
                             MirrorExitCallback exit_callback, const AirtuneConfig* config) {
    const AirtuneConfig defaults;
    if (!config) config = &defaults;
    AirplayCallbackTable* table = airplay_callbacks_create(context, frame_callback);
    auto* ctx = new AirtuneContext;
    ctx->table_ = table;
    ctx->host_context_ = context;
    ctx->accept_check_ = config->accept_check;
    ctx->rtsp_port_ = config->rtsp_port;

    raop_callbacks_t cbs{};
    cbs.cls = nullptr;
    if (table) {
        cbs.video_setup = table->video_setup;
        cbs.video_close = table->video_close;
        cbs.video_heartbeat = table->video_heartbeat;
        cbs.audio_init = table->audio_init;
        cbs.audio_process = table->audio_process;
        cbs.audio_destroy = table->audio_destroy;
        cbs.audio_flush = table->audio_flush;
        cbs.audio_set_volume = table->audio_set_volume;
        cbs.audio_set_metadata = table->audio_set_metadata;
        cbs.audio_set_coverart = table->audio_set_coverart;
    }
    cbs.mirror_exit = exit_callback;
    cbs.accept_peer = accept_peer;
    cbs.accept_cls = ctx;

    ctx->server_ = tcpserver_init(config->stream_port, table ? table->mirror_handler : nullptr);
    tcpserver_set_accept_check(ctx->server_, accept_peer, ctx);
    ctx->raop_ = raop_init(48, &cbs, config->pem_key, context);
    if (ctx->raop_) {
        raop_set_mirror_data_port(ctx->raop_, config->stream_port);
        raop_set_log_level(ctx->raop_, 8);
        raop_set_log_callback(ctx->raop_, airtune_log, nullptr);
        printf("\n\n--[%d] AirTune init success.\n", config->stream_port);
    } else {
        printf("\n\n--[%d] AirTune init falied.\n", config->stream_port);
    }
    fflush(stdout);
    return ctx;
}

void airtune_start(AirtuneContext* ctx) {
    if (!ctx) return;
    std::lock_guard<std::mutex> lock(ctx->lock_);
    tcpserver_start(ctx->server_);
    // The SETUP reply names the port the stream server really listens on.
    if (ctx->raop_ && tcpserver_get_port(ctx->server_))
        raop_set_mirror_data_port(ctx->raop_, tcpserver_get_port(ctx->server_));
    unsigned short port = ctx->rtsp_port_;
    const int ret =
        ctx->raop_ ? raop_start(ctx->raop_, &port,
                                reinterpret_cast<const char*>(kAirtuneHardwareAddress), 6, nullptr)
                   : -1;
    if (ret < 0) {
        printf("--[%d] AirTune start failed.\n\n\n", ctx->rtsp_port_);
    } else {
        if (ret == 1) ctx->rtsp_bound_port_ = port;
        printf("--[%d] AirTune start success.\n\n\n", ctx->rtsp_port_);
    }
    fflush(stdout);
}

void airtune_stop(AirtuneContext* ctx) {
    if (!ctx) return;
    std::lock_guard<std::mutex> lock(ctx->lock_);
    tcpserver_stop(ctx->server_);
    if (ctx->raop_) raop_stop(ctx->raop_);
    ctx->rtsp_bound_port_ = 0;
}

void airtune_destroy(AirtuneContext* ctx) {
    if (!ctx) return;
    tcpserver_destroy(ctx->server_);
    raop_destroy(ctx->raop_);
    airplay_callbacks_destroy(ctx->table_);
    delete ctx;
}

unsigned short airtune_rtsp_port(AirtuneContext* ctx) {
    if (!ctx) return 0;
    std::lock_guard<std::mutex> lock(ctx->lock_);
    return ctx->raop_ && raop_is_running(ctx->raop_) ? ctx->rtsp_bound_port_ : 0;
}

unsigned short airtune_stream_port(AirtuneContext* ctx) {
    return ctx ? tcpserver_get_port(ctx->server_) : 0;
}
