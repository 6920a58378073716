#pragma once
// The receiver: the RTSP server of the mirror receiver library (TCP 51040). It answers a
// mirroring peer's requests (OPTIONS keep-alive, the "Apple-Challenge", SETUP of the mirror stream
// and of audio, parameters, TEARDOWN) and reports through the callback record it copies.
//
// Threads: init, start, stop and destroy belong to the host's thread; the server runs one thread
// that reads every connection and calls the video callbacks and the exit callback; the audio
// callbacks run on the RTP thread of a peer's audio session.
#include "logger.h"
#include "raop_callbacks.h"

struct raop_t;

// Null when max_clients is outside 1..99, a record or the key is missing, an audio callback
// (init, process, destroy) is missing, libcrypto cannot be opened (the reason is logged), or the
// key does not parse. `host_context` is kept process-wide (the latest creation wins) and handed to
// the exit callback.
raop_t* raop_init(int max_clients, raop_callbacks_t* callbacks, const char* pemkey,
                  void* host_context);
// raop_init with the PEM text read from a file.
raop_t* raop_init_from_keyfile(int max_clients, raop_callbacks_t* callbacks, const char* keyfile,
                               void* host_context);
void raop_destroy(raop_t* raop);  // stops first
// The data port the SETUP reply of the mirror stream names (51030 unless told otherwise).
void raop_set_mirror_data_port(raop_t* raop, unsigned short port);
int raop_is_running(raop_t* raop);
void raop_set_log_level(raop_t* raop, int level);
void raop_set_log_callback(raop_t* raop, logger_callback_t callback, void* cls);
// -1 when the hardware address is longer than 6 bytes or the password longer than 64 characters;
// else 1 started, 0 already running, -1 socket or bind failure, -2 listen failure. *port is
// written back (the system's choice for 0).
int raop_start(raop_t* raop, unsigned short* port, const char* hwaddr, int hwaddrlen,
               const char* password);
void raop_stop(raop_t* raop);
void raop_reset(raop_t* raop);

// The per-connection callbacks the connection server calls on its thread: a new connection with
// its local and remote address bytes (4 or 16), each complete request (a finished reply in
// *response, or none), and the end of the connection (its audio session ends with it).
struct http_request_t;
struct http_response_t;
void* raop_conn_init(void* raop, const unsigned char* local, int locallen,
                     const unsigned char* remote, int remotelen);
void raop_conn_handle_request(void* conn, http_request_t* request, http_response_t** response);
void raop_conn_destroy(void* conn);
