/*
 * Answers a mirroring sender's RTSP requests and turns them into host callbacks and calls on an
 * audio session. raop_init hands four functions to the connection server, which calls them as a
 * peer is accepted, connects, sends a request and leaves. One raop_t holds what all connections
 * share (callbacks, key, password, hardware address), while each raop_conn_t holds one peer's
 * addresses, nonce and audio session. A request first passes the password check, then goes to a
 * single branch chosen by its headers and method, and leaves as one finished response. The audio
 * session is made by ANNOUNCE or an audio SETUP, so volume, metadata and flush requests have an
 * effect only after one of these.
 */
#include "raop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Platform/CryptoLibrary.h"
#include "Platform/PlistLibrary.h"
#include "digest.h"
#include "http_request.h"
#include "http_response.h"
#include "httpd.h"
#include "netutils.h"
#include "raop_rtp.h"
#include "rsakey.h"
#include "sdp.h"
#include "stream_body.h"

namespace {
constexpr int kMaxHwaddrLen = 6;
// Counts characters without the terminator, so the array that holds the password is one byte
// longer.
constexpr int kMaxPasswordLen = 64;
// These three values are compared with the result of stream_body_type to choose what a SETUP or
// TEARDOWN body is about.
constexpr int kStreamMirror = 110;
constexpr int kStreamAudio = 96;
constexpr int kStreamAbnormalEnd = 119;

// The host context of the latest creation, for the exit callback.
std::atomic<void*> g_host_context{nullptr};
}  // namespace

// The state shared by all connections of one receiver. Each connection keeps a plain pointer to
// it, so it has to outlive them.
struct raop_t {
    raop_callbacks_t callbacks_{};
    logger_t* logger_ = nullptr;
    httpd_t* httpd_ = nullptr;
    rsakey_t* rsakey_ = nullptr;
    unsigned char hwaddr_[kMaxHwaddrLen] = {};
    int hwaddrlen_ = 0;
    // An empty string means that no password is asked for: the request handler tests only the
    // first byte.
    char password_[kMaxPasswordLen + 1] = {};
    // This is only reported to the sender in the mirror SETUP reply; no socket is opened for it
    // here.
    unsigned short mirror_data_port_ = 51030;
};

namespace {

// One peer's connection. raop_rtp_ stays null until ANNOUNCE or an audio SETUP, and the handlers
// test it before use. An address length of 0 means that the address was neither 4 nor 16 bytes
// long.
struct raop_conn_t {
    raop_t* raop_ = nullptr;
    raop_rtp_t* raop_rtp_ = nullptr;
    unsigned char local_[16] = {};
    int locallen_ = 0;
    unsigned char remote_[16] = {};
    int remotelen_ = 0;
    // Made once and kept for the life of the connection: the nonce sent in a 401 reply must be the
    // one the sender's next Authorization header is checked against.
    char nonce_[33] = {};
};

}  // namespace

// Logs both addresses and creates the connection's state. The pointer returned here comes back as
// the first argument of the request and destroy functions; it is null when memory runs out.
void* raop_conn_init(void* opaque, const unsigned char* local, int locallen,
                     const unsigned char* remote, int remotelen) {
    auto* raop = static_cast<raop_t*>(opaque);
    if (locallen == 4) {
        logger_log(raop->logger_, LOGGER_INFO, "Local: %d.%d.%d.%d", local[0], local[1], local[2],
                   local[3]);
    } else if (locallen == 16) {
        logger_log(raop->logger_, LOGGER_INFO,
                   "Local: %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                   local[0], local[1], local[2], local[3], local[4], local[5], local[6], local[7],
                   local[8], local[9], local[10], local[11], local[12], local[13], local[14],
                   local[15]);
    }
    if (remotelen == 4) {
        logger_log(raop->logger_, LOGGER_INFO, "Remote: %d.%d.%d.%d", remote[0], remote[1],
                   remote[2], remote[3]);
    } else if (remotelen == 16) {
        logger_log(
            raop->logger_, LOGGER_INFO,
            "Remote: %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
            remote[0], remote[1], remote[2], remote[3], remote[4], remote[5], remote[6], remote[7],
            remote[8], remote[9], remote[10], remote[11], remote[12], remote[13], remote[14],
            remote[15]);
    }
    auto* conn = new (std::nothrow) raop_conn_t;
    if (!conn) return nullptr;
    conn->raop_ = raop;
    // Only these two lengths are copied, which also keeps the copy inside the 16-byte arrays.
    if (locallen == 4 || locallen == 16) {
        memcpy(conn->local_, local, size_t(locallen));
        conn->locallen_ = locallen;
    }
    if (remotelen == 4 || remotelen == 16) {
        memcpy(conn->remote_, remote, size_t(remotelen));
        conn->remotelen_ = remotelen;
    }
    digest_make_nonce(conn->nonce_, sizeof conn->nonce_);
    return conn;
}

// Ending the audio session joins its thread, so this call can wait for a running audio callback to
// return. A connection that never had a session passes null, which raop_rtp_destroy accepts.
void raop_conn_destroy(void* ptr) {
    auto* conn = static_cast<raop_conn_t*>(ptr);
    if (!conn) return;
    raop_rtp_destroy(conn->raop_rtp_);
    delete conn;
}

namespace {

// Without a host callback the answer is 1, which lets the peer in. The callback gets accept_cls,
// not the cls of the audio callbacks.
int accept_peer(void* opaque, const char* ipaddr) {
    auto* raop = static_cast<raop_t*>(opaque);
    if (!raop->callbacks_.accept_peer) return 1;
    return raop->callbacks_.accept_peer(raop->callbacks_.accept_cls, ipaddr);
}

// The old session is stopped and its thread joined before the new one is made, so two audio
// threads of one connection never overlap. Volume, metadata or a flush still pending in the old
// session is lost with it. The new pointer can be null, and callers must test it.
void replace_audio_session(raop_conn_t* conn) {
    raop_rtp_destroy(conn->raop_rtp_);
    conn->raop_rtp_ = raop_rtp_init(conn->raop_->logger_, &conn->raop_->callbacks_, 2);
}

// Logs the session description, checks the key when there is one to check, and gives the
// connection a fresh audio session. The session is created but not started; an audio SETUP does
// that. With no body, or one that does not parse, the existing session stays as it is.
void handle_announce(raop_conn_t* conn, http_request_t* request, http_response_t* response) {
    raop_t* raop = conn->raop_;
    int datalen = 0;
    const char* data = http_request_get_data(request, &datalen);
    if (!data) return;
    sdp_t* sdp = sdp_init(data, datalen);
    if (!sdp) return;
    const char* rsaaeskeystr = sdp_get_rsaaeskey(sdp);
    const char* fpaeskeystr = sdp_get_fpaeskey(sdp);
    const char* aesivstr = sdp_get_aesiv(sdp);
    logger_log(raop->logger_, LOGGER_DEBUG, "connection: %s", sdp_get_connection(sdp) ?: "");
    logger_log(raop->logger_, LOGGER_DEBUG, "rtpmap: %s", sdp_get_rtpmap(sdp) ?: "");
    logger_log(raop->logger_, LOGGER_DEBUG, "fmtp: %s", sdp_get_fmtp(sdp) ?: "");
    logger_log(raop->logger_, LOGGER_DEBUG, "rsaaeskey: %s", rsaaeskeystr ?: "");
    logger_log(raop->logger_, LOGGER_DEBUG, "aesiv: %s", aesivstr ?: "");
    logger_log(raop->logger_, LOGGER_DEBUG, "fpaeskey: %s", fpaeskeystr ?: "");
    // The check is skipped only when an fpaeskey comes without an rsaaeskey. With both keys, or
    // with neither, it runs, and a missing value is logged as length -1.
    if (!(fpaeskeystr && !rsaaeskeystr)) {
        // The session key and IV; the audio path decodes nothing, so they are only checked.
        unsigned char aeskey[16];
        unsigned char aesiv[16];
        const int aeskeylen =
            rsaaeskeystr ? rsakey_decrypt(raop->rsakey_, aeskey, sizeof aeskey, rsaaeskeystr) : -1;
        const int aesivlen =
            aesivstr ? rsakey_parseiv(raop->rsakey_, aesiv, sizeof aesiv, aesivstr) : -1;
        logger_log(raop->logger_, LOGGER_DEBUG, "aeskeylen: %d", aeskeylen);
        logger_log(raop->logger_, LOGGER_DEBUG, "aesivlen: %d", aesivlen);
        // The key is wiped with explicit_bzero because a plain memset on a buffer that is not read
        // again may be optimized away.
        explicit_bzero(aeskey, sizeof aeskey);
    }
    // The strings taken from the description are last used above this point.
    sdp_destroy(sdp);
    replace_audio_session(conn);
    // The reply still goes out, but with the disconnect flag set, since a sender without a session
    // could not play audio.
    if (!conn->raop_rtp_) {
        logger_log(raop->logger_, LOGGER_ERR, "Error initializing the audio decoder");
        http_response_set_disconnect(response, 1);
    }
}

// Sets up the stream named in the request body and leaves the reply's payload in *body, which the
// caller sends. An unknown stream type gets an empty body but still the Session header.
void handle_setup(raop_conn_t* conn, http_request_t* request, http_response_t* response,
                  const char* ipaddr, std::string* body) {
    raop_t* raop = conn->raop_;
    int datalen = 0;
    const char* data = http_request_get_data(request, &datalen);
    if (!data) return;
    // Checked before the body is read, because finding the stream type needs the property list
    // library.
    if (std::string why; !kelvra::plistLibrary(&why)) {
        // No stream can be set up: the sender is told by the connection's end.
        logger_log(raop->logger_, LOGGER_ERR, "SETUP cannot be read: %s", why.c_str());
        http_response_set_disconnect(response, 1);
        return;
    }
    const int64_t type = stream_body_type(data, datalen);
    if (type == kStreamMirror) {
        // The host hears of the stream before the reply with the data port is built, so it can get
        // ready before the sender connects.
        if (raop->callbacks_.video_setup) raop->callbacks_.video_setup(ipaddr);
        *body = stream_body_video_reply(raop->mirror_data_port_);
    } else if (type == kStreamAudio) {
        // A new session is needed even if one exists, because raop_rtp_start does nothing on a
        // session that is already running.
        replace_audio_session(conn);
        if (conn->raop_rtp_) {
            unsigned short cport = 0, tport = 0, dport = 0;
            // Starts over UDP with a remote control port of 0, which makes the audio thread
            // replace lost packets with silence instead of asking for them again. The three ports
            // stay 0 if the sockets cannot be opened.
            raop_rtp_start(conn->raop_rtp_, 1, 0, 0, &cport, &tport, &dport);
            *body = stream_body_audio_reply(dport, cport);
        }
    }
    // The same id is given to each SETUP that gets this far; requests are tied to their session by
    // the connection, not by this value.
    http_response_add_header(response, "Session", "FAEACDFD");
}

// Chooses by Content-Type, compared as a whole string, and passes the value to the audio session,
// which delivers it later on its own thread. Other types are ignored, and the sender still gets a
// 200 reply.
void handle_set_parameter(raop_conn_t* conn, http_request_t* request) {
    raop_t* raop = conn->raop_;
    const char* content_type = http_request_get_header(request, "Content-Type");
    if (!content_type) return;
    int datalen = 0;
    const char* data = http_request_get_data(request, &datalen);
    if (!strcmp(content_type, "text/parameters")) {
        if (!conn->raop_rtp_) {
            logger_log(raop->logger_, LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER");
            return;
        }
        // The request data comes with a length; the copy adds the terminator that strncmp and
        // sscanf rely on.
        const std::string text = data ? std::string(data, size_t(datalen)) : std::string();
        // A copy ends at an embedded NUL, as a C text does.
        const char* datastr = text.c_str();
        // The 8 is the length of the prefix: "volume: -11.5" is read from "-11.5". Text that is no
        // number leaves the volume unchanged, and raop_rtp_set_volume limits the range.
        if (!strncmp(datastr, "volume: ", 8)) {
            float vol = 0.0f;
            if (sscanf(datastr + 8, "%f", &vol) == 1) raop_rtp_set_volume(conn->raop_rtp_, vol);
        } else if (!strncmp(datastr, "progress: ", 10)) {
            unsigned int start = 0, curr = 0, end = 0;
            // All three numbers are required: "progress: 100/200/300" is passed on, while
            // "progress: 100/200" matches two and is dropped.
            if (sscanf(datastr + 10, "%u/%u/%u", &start, &curr, &end) == 3)
                raop_rtp_set_progress(conn->raop_rtp_, start, curr, end);
        }
    } else if (!strcmp(content_type, "image/jpeg") || !strcmp(content_type, "image/png")) {
        if (!conn->raop_rtp_) {
            logger_log(raop->logger_, LOGGER_WARNING,
                       "RAOP not initialized at SET_PARAMETER coverart");
            return;
        }
        logger_log(raop->logger_, LOGGER_INFO, "Got image data of %d bytes", datalen);
        // Null data or a length of 0 needs no test here, because raop_rtp_set_coverart ignores
        // both; the metadata call below behaves the same way.
        raop_rtp_set_coverart(conn->raop_rtp_, data, datalen);
    } else if (!strcmp(content_type, "application/x-dmap-tagged")) {
        if (!conn->raop_rtp_) {
            logger_log(raop->logger_, LOGGER_WARNING,
                       "RAOP not initialized at SET_PARAMETER metadata");
            return;
        }
        logger_log(raop->logger_, LOGGER_INFO, "Got metadata of %d bytes", datalen);
        raop_rtp_set_metadata(conn->raop_rtp_, data, datalen);
    }
}

// Passes the sequence number at which audio resumes to the session. A number of -1 means none is
// known: the buffer is emptied and starts again at the next packet that arrives.
void handle_flush(raop_conn_t* conn, http_request_t* request) {
    raop_t* raop = conn->raop_;
    const char* rtpinfo = http_request_get_header(request, "RTP-Info");
    int next_seq = -1;
    if (rtpinfo) {
        logger_log(raop->logger_, LOGGER_INFO, "Flush with RTP-Info: %s", rtpinfo);
        if (!strncmp(rtpinfo, "seq=", 4)) {
            char* end = nullptr;
            const long value = strtol(rtpinfo + 4, &end, 10);
            // strtol stops at the first non-digit, so "seq=4711;rtptime=9" gives 4711. "seq=" (no
            // digits) and "seq=70000" (over 16 bits) both give -1. The range check also keeps a
            // sent value from matching the negative marker that the session uses for no flush.
            next_seq = (end != rtpinfo + 4 && value >= 0 && value <= 0xffff) ? int(value) : -1;
        }
    }
    if (conn->raop_rtp_)
        raop_rtp_flush(conn->raop_rtp_, next_seq);
    else
        logger_log(raop->logger_, LOGGER_WARNING, "RAOP not initialized at FLUSH");
}

}  // namespace

// Handles one complete request on the server's thread. A request without a method or a CSeq header
// returns early and leaves *response untouched, since a reply must repeat the CSeq.
void raop_conn_handle_request(void* ptr, http_request_t* request, http_response_t** response) {
    auto* conn = static_cast<raop_conn_t*>(ptr);
    raop_t* raop = conn->raop_;
    const char* method = http_request_get_method(request);
    const char* url = http_request_get_url(request);
    const char* cseq = http_request_get_header(request, "CSeq");
    if (!method || !cseq) return;

    char ipaddr[32] = {};
    snprintf(ipaddr, sizeof ipaddr, "%d.%d.%d.%d", conn->remote_[0], conn->remote_[1],
             conn->remote_[2], conn->remote_[3]);
    logger_log(raop->logger_, LOGGER_INFO, "(%s)Heartbeat %s-%s", cseq, url ? url : "", ipaddr);

    http_response_t* res = http_response_init("RTSP/1.0", 200, "OK");
    if (!res) return;
    // OPTIONS serves as the keep-alive and is answered without a password. Other methods must pass
    // the digest check when a password is set.
    if (!strcmp(method, "OPTIONS")) {
        if (raop->callbacks_.video_heartbeat) raop->callbacks_.video_heartbeat(ipaddr);
    } else if (raop->password_[0]) {
        const char* authorization = http_request_get_header(request, "Authorization");
        if (authorization) {
            logger_log(raop->logger_, LOGGER_DEBUG, "Our nonce: %s", conn->nonce_);
            logger_log(raop->logger_, LOGGER_DEBUG, "Authorization: %s", authorization);
        }
        // The realm is part of the digest, so "airplay" here and in the challenge below must stay
        // the same.
        if (digest_check_authorization("airplay", raop->password_, conn->nonce_, method,
                                       url ? url : "", authorization)) {
            logger_log(raop->logger_, LOGGER_DEBUG, "Authentication successful!");
        } else {
            // The prepared 200 reply is dropped for a 401 that carries the nonce. It is finished
            // and returned at once, so no handler below runs for a refused request.
            http_response_destroy(res);
            res = http_response_init("RTSP/1.0", 401, "Unauthorized");
            if (!res) return;
            const std::string challenge =
                std::string("Digest realm=\"airplay\", nonce=\"") + conn->nonce_ + "\"";
            http_response_add_header(res, "WWW-Authenticate", challenge.c_str());
            http_response_add_header(res, "CSeq", cseq);
            http_response_add_header(res, "Apple-Jack-Status", "connected; type=analog");
            http_response_finish(res, nullptr, 0);
            logger_log(raop->logger_, LOGGER_DEBUG,
                       "Authentication unsuccessful, sending Unauthorized");
            *response = res;
            return;
        }
    }
    http_response_add_header(res, "CSeq", cseq);
    http_response_add_header(res, "Apple-Jack-Status", "connected; type=analog");

    std::string body;
    const char* challenge = http_request_get_header(request, "Apple-Challenge");
    // A challenge takes precedence over the method: an OPTIONS request that carries one gets the
    // signature but no Public header, though its heartbeat has already been reported.
    if (challenge) {
        char signature[512];
        // Zeroing keeps the buffer a terminated string for the log and the header even if nothing
        // is written to it.
        memset(signature, 0, sizeof signature);
        rsakey_sign(raop->rsakey_, signature, sizeof signature, challenge, conn->local_,
                    conn->locallen_, raop->hwaddr_, raop->hwaddrlen_);
        logger_log(raop->logger_, LOGGER_DEBUG, "Got challenge: %s", challenge);
        logger_log(raop->logger_, LOGGER_DEBUG, "Got response: %s", signature);
        http_response_add_header(res, "Apple-Response", signature);
    } else if (!strcmp(method, "POST")) {
        // The reply to this URL is the request's own body, sent back unchanged.
        if (url && !strcmp(url, "/auth-setup")) {
            int datalen = 0;
            const char* data = http_request_get_data(request, &datalen);
            if (data) body.assign(data, size_t(datalen));
        }
    } else if (!strcmp(method, "OPTIONS")) {
        http_response_add_header(res, "Public",
                                 "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, "
                                 "GET_PARAMETER, SET_PARAMETER");
    } else if (!strcmp(method, "ANNOUNCE")) {
        handle_announce(conn, request, res);
    } else if (!strcmp(method, "SETUP")) {
        handle_setup(conn, request, res, ipaddr, &body);
    } else if (!strcmp(method, "SET_PARAMETER")) {
        handle_set_parameter(conn, request);
    } else if (!strcmp(method, "FLUSH")) {
        handle_flush(conn, request);
    } else if (!strcmp(method, "TEARDOWN")) {
        // The stream type only decides which host callback runs; the connection is closed with or
        // without a body. The audio session is not ended here but in raop_conn_destroy.
        int datalen = 0;
        const char* data = http_request_get_data(request, &datalen);
        if (data) {
            const int64_t type = stream_body_type(data, datalen);
            if (type == kStreamMirror) {
                if (raop->callbacks_.video_close) raop->callbacks_.video_close(ipaddr);
            } else if (type == kStreamAbnormalEnd) {
                // The context is process-wide and atomic because raop_init stores it on the host's
                // thread while this runs on the server's.
                if (raop->callbacks_.mirror_exit)
                    raop->callbacks_.mirror_exit(ipaddr, g_host_context.load());
            }
        }
        http_response_add_header(res, "Connection", "close");
        http_response_set_disconnect(res, 1);
    } else if (!strcmp(method, "RECORD")) {
        // Nothing is started here: an audio SETUP has already started the audio thread.
        http_response_add_header(res, "Audio-Latency", "3750");
    } else if (!strcmp(method, "GET_PARAMETER")) {
        // The answer is a fixed text, whatever parameter was asked for and whatever volume the
        // session holds.
        http_response_add_header(res, "Content-Type", "text/parameters");
        body = "Volume 1.000000";
    }
    http_response_finish(res, body.empty() ? nullptr : body.data(), int(body.size()));
    logger_log(raop->logger_, LOGGER_DEBUG, "Handled request %s with URL %s", method,
               url ? url : "");
    *response = res;
}

// Builds the receiver but does not listen; raop_start does that. The caller owns the result and
// releases it with raop_destroy.
raop_t* raop_init(int max_clients, raop_callbacks_t* callbacks, const char* pemkey,
                  void* host_context) {
    // Stored ahead of the argument checks, so a call that returns null replaces the context as
    // well.
    g_host_context.store(host_context);
    if (max_clients <= 0 || max_clients >= 100 || !callbacks || !pemkey) return nullptr;
    // The audio threads call these three without testing them, so a record that lacks one is
    // refused here.
    if (!callbacks->audio_init || !callbacks->audio_process || !callbacks->audio_destroy)
        return nullptr;
    if (netutils_init() < 0) return nullptr;
    auto* raop = new (std::nothrow) raop_t;
    if (!raop) return nullptr;
    raop->logger_ = logger_init();
    httpd_callbacks_t httpd_cbs{};
    // This pointer comes back as the first argument of raop_conn_init and accept_peer.
    httpd_cbs.opaque = raop;
    httpd_cbs.conn_init = raop_conn_init;
    httpd_cbs.conn_request = raop_conn_handle_request;
    httpd_cbs.conn_destroy = raop_conn_destroy;
    httpd_cbs.conn_accept = accept_peer;
    raop->httpd_ = httpd_init(raop->logger_, &httpd_cbs, max_clients);
    raop->callbacks_ = *callbacks;
    // The key's arithmetic and the digests are libcrypto's: without it there is no receiver.
    std::string unopened;
    if (kelvra::cryptoLibrary(&unopened))
        raop->rsakey_ = rsakey_init_pem(pemkey);
    else
        logger_log(raop->logger_, LOGGER_ERR, "The receiver cannot start: %s", unopened.c_str());
    // One exit covers all failures, so any of the three may be null here. The logger goes last
    // because the server was created with it.
    if (!raop->logger_ || !raop->httpd_ || !raop->rsakey_) {
        httpd_destroy(raop->httpd_);
        rsakey_destroy(raop->rsakey_);
        logger_destroy(raop->logger_);
        delete raop;
        return nullptr;
    }
    return raop;
}

raop_t* raop_init_from_keyfile(int max_clients, raop_callbacks_t* callbacks, const char* keyfile,
                               void* host_context) {
    char* pemstr = nullptr;
    if (!keyfile || utils_read_file(&pemstr, keyfile) < 0) return nullptr;
    raop_t* raop = raop_init(max_clients, callbacks, pemstr, host_context);
    // The key text is wiped before its memory is released, whether or not raop_init succeeded.
    explicit_bzero(pemstr, strlen(pemstr));
    free(pemstr);
    return raop;
}

// The server is stopped before anything is freed, because its connections use the key, the logger
// and this object.
void raop_destroy(raop_t* raop) {
    if (!raop) return;
    raop_stop(raop);
    httpd_destroy(raop->httpd_);
    rsakey_destroy(raop->rsakey_);
    logger_destroy(raop->logger_);
    delete raop;
    netutils_cleanup();
}

// Takes effect at the next mirror SETUP; a sender that already has its reply keeps the old port.
void raop_set_mirror_data_port(raop_t* raop, unsigned short port) {
    if (raop) raop->mirror_data_port_ = port;
}

int raop_is_running(raop_t* raop) { return raop ? httpd_is_running(raop->httpd_) : 0; }

void raop_set_log_level(raop_t* raop, int level) {
    if (raop) logger_set_level(raop->logger_, level);
}

void raop_set_log_callback(raop_t* raop, logger_callback_t callback, void* cls) {
    if (raop) logger_set_callback(raop->logger_, callback, cls);
}

// Stores the identity and password that later requests read, then starts the server. They are set
// first because a request can arrive as soon as the server listens.
int raop_start(raop_t* raop, unsigned short* port, const char* hwaddr, int hwaddrlen,
               const char* password) {
    if (!raop || !port) return -1;
    if (hwaddrlen < 0 || hwaddrlen > kMaxHwaddrLen || (hwaddrlen && !hwaddr)) return -1;
    // Clearing the whole array turns the password check off when password is null, and it leaves
    // the last byte zero, so a full 64-character password is still terminated after strncpy.
    memset(raop->password_, 0, sizeof raop->password_);
    if (password) {
        if (strlen(password) > size_t(kMaxPasswordLen)) return -1;
        strncpy(raop->password_, password, kMaxPasswordLen);
    }
    if (hwaddrlen) memcpy(raop->hwaddr_, hwaddr, size_t(hwaddrlen));
    raop->hwaddrlen_ = hwaddrlen;
    return httpd_start(raop->httpd_, port);
}

void raop_stop(raop_t* raop) {
    if (raop) httpd_stop(raop->httpd_);
}

void raop_reset(raop_t* raop) {
    if (raop) httpd_reset(raop->httpd_);
}
