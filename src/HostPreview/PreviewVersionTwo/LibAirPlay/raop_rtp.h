#pragma once
// The peer's audio session: three UDP sockets (control, timing, data) on ports the system chooses
// (or one TCP data socket, which nothing starts), a thread that receives RTP packets into the
// reorder ring and hands what comes out to the audio callbacks, and the changes (volume, flush,
// metadata, cover art, progress) that the RTSP server leaves for that thread.
//
// Resend request, 8 bytes to the address of the last control packet:
//
//    0      1      2              4                    6                  8
//   +------+------+--------------+--------------------+------------------+
//   | 0x80 | 0xD5 | counter BE   | first missing BE   | count BE         |
//   +------+------+--------------+--------------------+------------------+
//
// Threads: start, stop, destroy and the setters run on the RTSP server's thread; the session's
// own thread receives packets and calls the audio callbacks (pending changes are taken under the
// session's lock and handed over outside it).
#include "logger.h"
#include "raop_callbacks.h"

struct raop_rtp_t;

raop_rtp_t* raop_rtp_init(logger_t* logger, raop_callbacks_t* callbacks, int buffer_type);
void raop_rtp_destroy(raop_rtp_t* raop_rtp);  // stops first
// Opens the sockets and starts the thread; the local ports are written back (0 for what is not
// opened; all 0 when the sockets cannot be made).
void raop_rtp_start(raop_rtp_t* raop_rtp, int use_udp, unsigned short control_rport,
                    unsigned short timing_rport, unsigned short* control_lport,
                    unsigned short* timing_lport, unsigned short* data_lport);
void raop_rtp_stop(raop_rtp_t* raop_rtp);
int raop_rtp_is_running(raop_rtp_t* raop_rtp);
// Clamped to -144.0 .. 0.0.
void raop_rtp_set_volume(raop_rtp_t* raop_rtp, float volume);
void raop_rtp_set_metadata(raop_rtp_t* raop_rtp, const char* data, int datalen);
void raop_rtp_set_coverart(raop_rtp_t* raop_rtp, const char* data, int datalen);
void raop_rtp_remote_control_id(raop_rtp_t* raop_rtp, const char* dacp_id,
                                const char* active_remote_header);
void raop_rtp_set_progress(raop_rtp_t* raop_rtp, unsigned int start, unsigned int curr,
                           unsigned int end);
// next_seq: the sequence number the ring restarts at, or -1 to empty it.
void raop_rtp_flush(raop_rtp_t* raop_rtp, int next_seq);
// Hands pending changes to the callbacks; 1 when the session no longer runs, else 0.
int raop_rtp_process_events(raop_rtp_t* raop_rtp, void* cb_data);
void raop_rtp_send_resend_request(raop_rtp_t* raop_rtp, unsigned short seqnum,
                                  unsigned short count);
