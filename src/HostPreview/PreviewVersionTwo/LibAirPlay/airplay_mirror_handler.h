#pragma once
// The mirror-stream deframer: cuts the bytes of TCP 51030 back into packets, each a 128-byte
// header followed by its payload, and hands codec data and coded frames to the frame callback.
//
// Header fields read (little-endian), the rest is ignored:
//
//    0               4       6                                                          128
//   +---------------+-------+------------------------------ ... -------------------------+
//   | payload length| type  |  (time fields, zero)                                        |
//   | u32           | u16   |                                                             |
//   +---------------+-------+------------------------------ ... -------------------------+
//
// type 256: codec data (SPS and PPS), delivered with kind 0 when shorter than 1024 bytes;
// type 257: a coded frame, kind 1; any other type is consumed without a callback. A header with
// length 0 is skipped once a byte follows it. A chunk that does not fit behind the buffered bytes
// is taken in parts as room is made, never dropped.
//
// A length that cannot fit the 2 MiB buffer (more than 2 MiB less 128) means the stream has lost
// its framing: nothing after such a header can be trusted to start a packet. The deframer empties
// its buffer and refuses every further byte of that sender (process_data gives -1) until it is
// reset or another sender's bytes arrive; the stream server closes the connection.
//
// Threads: one deframer is fed by one thread (the stream server's); the callback runs there.
#include <cstdint>

// The payload is valid only during the call. kind: 1 a coded frame, 0 codec data.
typedef void (*MirrorFrameCallback)(const uint8_t* payload, int32_t length, int kind, void* context,
                                    const char* ipaddr);

struct airplay_mirror_handler_t;

// Allocates its two 2 MiB buffers once; null without memory.
airplay_mirror_handler_t* airplay_mirror_handler_init(void* context, MirrorFrameCallback callback);
void airplay_mirror_handler_destroy(airplay_mirror_handler_t* handler);
// Empties the receive buffer and forgets the peer's address.
void airplay_mirror_handler_reset(airplay_mirror_handler_t* handler);
// Takes one received chunk from the peer `ipaddr` (IPv4 text). 0 when the stream goes on; -1 when
// it has lost its framing (the chunk, or an earlier one, held a header whose length cannot fit):
// the connection should be closed.
int airplay_mirror_handler_process_data(airplay_mirror_handler_t* handler, const char* ipaddr,
                                        const unsigned char* data, int length);
// The count of bytes buffered (tests).
int airplay_mirror_handler_buffered(airplay_mirror_handler_t* handler);
