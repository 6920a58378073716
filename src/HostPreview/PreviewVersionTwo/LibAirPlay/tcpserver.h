#pragma once
// The mirror-stream server: listens on TCP 51030 (IPv4, every address), keeps one sender at a time
// and feeds what it sends (at most 1024 bytes per receive, up to 64 receives taken by one system
// call) to the deframer, receive by receive, with the sender's IPv4 text. A new sender replaces
// the current one and resets the deframer. When an acceptance check is given, a sender it refuses
// is closed at once and the current sender keeps streaming. A stream the deframer refuses (a
// header whose length cannot fit) is closed. When no descriptor is left for a new sender, it is
// closed at once (written once until an accept succeeds) and the server keeps running.
//
// Threads: start and stop may be called from any thread (serialised by the server's lock); the
// server's own thread runs the wait loop, the deframer and therefore the frame callback. stop()
// returns once the thread has ended.
#include "airplay_mirror_handler.h"

struct tcpserver_t;

// Whether the sender with this IPv4 text may connect (1) or is closed at once (0).
typedef int (*tcpserver_accept_cb_t)(void* cls, const char* ipaddr);

tcpserver_t* tcpserver_init(unsigned short port, airplay_mirror_handler_t* handler);
void tcpserver_destroy(tcpserver_t* server);  // after stop
// Set before start.
void tcpserver_set_accept_check(tcpserver_t* server, tcpserver_accept_cb_t check, void* cls);
// Reports its outcome on standard output only.
void tcpserver_start(tcpserver_t* server);
void tcpserver_stop(tcpserver_t* server);
// The bound port (the one asked for, or the one the system chose for 0); 0 when not listening.
unsigned short tcpserver_get_port(tcpserver_t* server);
