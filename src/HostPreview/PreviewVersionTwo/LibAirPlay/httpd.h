#pragma once
// The RTSP server's connection server: one thread that waits on the listening socket and on every
// open connection, reads requests (at most 1024 bytes per receive), hands each complete request to
// the connection callbacks and sends their replies back.
//
// A new peer replaces the current one: every open connection is removed before the new one is
// kept. When an acceptance check is given, a peer it refuses is closed at once and the current
// connection stays as it is. A request the parser refuses removes its connection at once; so does
// one that announces a body larger than kMaxRequestBody (http_request.h), before any byte of that
// body is read. "Raop Request not complete, waiting for more data..." is logged once per request,
// however many receives its body takes. When no descriptor is left for a new peer, it is closed
// at once (logged once until an accept succeeds) and the server keeps running.
//
// Threads: start, stop, reset and the queries may be called from any thread; the callbacks run on
// the server's thread. stop() returns once the thread has ended.
#include "logger.h"

struct http_request_t;
struct http_response_t;

struct httpd_callbacks_t {
    void* opaque;
    // A new connection: its local and remote address bytes (4 for IPv4, 16 for IPv6).
    void* (*conn_init)(void* opaque, const unsigned char* local, int locallen,
                       const unsigned char* remote, int remotelen);
    // A complete request; stores a finished reply in *response, or leaves it null.
    void (*conn_request)(void* ptr, http_request_t* request, http_response_t** response);
    void (*conn_destroy)(void* ptr);
    // Whether the peer with this IPv4 text may connect; null accepts every peer.
    int (*conn_accept)(void* opaque, const char* remote);
};

struct httpd_t;

httpd_t* httpd_init(logger_t* logger, httpd_callbacks_t* callbacks, int max_connections);
void httpd_destroy(httpd_t* httpd);  // stops first
// 1 started, 0 already running (or not yet stopped after its thread ended), -1 socket or bind
// failure, -2 listen failure. *port: the port asked for (0: the system chooses), written back.
int httpd_start(httpd_t* httpd, unsigned short* port);
void httpd_stop(httpd_t* httpd);
// Running, or ended but not yet stopped.
int httpd_is_running(httpd_t* httpd);
// Drops every connection at the next pass of the thread.
void httpd_reset(httpd_t* httpd);
