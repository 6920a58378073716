#pragma once
// The reorder ring of the peer's audio: 32 entries indexed by RTP sequence number modulo 32, each
// with a 2048-byte audio buffer. An entry keeps the packet's RTP header fields, not its payload:
// a filled entry comes out with length 0, a missing one as 2048 bytes of silence.
//
// RTP header as read (big-endian):
//
//    0      1      2             4                  8                 12
//   +------+------+-------------+------------------+-----------------+-------- ...
//   |flags | type | sequence    | timestamp        | SSRC            | payload
//   +------+------+-------------+------------------+-----------------+-------- ...
//
// Threads: used by the RTP thread only (stop flushes it after that thread has ended).
#include <cstdint>

struct raop_buffer_t;
typedef void (*raop_resend_cb_t)(void* opaque, unsigned short seqno, unsigned short count);

raop_buffer_t* raop_buffer_init(int type);  // type 2: the no-op codec
void raop_buffer_destroy(raop_buffer_t* raop_buffer);
// 1 queued, 0 ignored (before the first held number, or a duplicate), -1 refused (shorter than 12
// or longer than 32768 bytes).
int raop_buffer_queue(raop_buffer_t* raop_buffer, const unsigned char* data, unsigned short datalen,
                      int use_seqnum);
// The next buffer and its length, or null. no_resend: do not wait for a missing packet.
const void* raop_buffer_dequeue(raop_buffer_t* raop_buffer, int* length, int no_resend);
// Asks `resend_cb` for the gap before the first held packet, when there is one.
void raop_buffer_handle_resends(raop_buffer_t* raop_buffer, raop_resend_cb_t resend_cb,
                                void* opaque);
// Clears every entry; next_seq in 0..65535 restarts the ring there, anything else empties it.
void raop_buffer_flush(raop_buffer_t* raop_buffer, int next_seq);
