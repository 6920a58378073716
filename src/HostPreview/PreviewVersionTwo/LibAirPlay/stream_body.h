#pragma once
// The binary property-list bodies of SETUP and TEARDOWN: the stream type of the first element of
// "streams", and the SETUP replies.
//
//   request:  {"streams": [{"type": 110 | 96 | 119, ...}, ...], ...}
//   reply:    {"streams": [{"type": 110, "dataPort": 51030}]}
//             {"streams": [{"type": 96, "dataPort": D, "controlPort": C}]}
//
// Only binary property lists are read, and only when their containers nest at most
// kMaxPlistDepth deep and the walk over them stays small; anything else counts as no type.
// libplist is opened on first use (Platform/PlistLibrary.h): while it cannot be, every body counts
// as no type and no reply can be made.
// Pure functions; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kMaxPlistDepth = 16;

// Whether the binary property list is well-formed enough to hand to libplist: trailer, offset
// table and container references in range, containers nested at most `max_depth` deep, and at
// most `max_nodes` nodes reached from the top object.
bool stream_body_plist_within_bounds(const unsigned char* data, size_t length, int max_depth,
                                     size_t max_nodes);
// "type" of element 0 of "streams", or 0 when the body is absent, invalid or lacks it.
int64_t stream_body_type(const char* data, int length);
// The binary property list of a SETUP reply; empty when it cannot be made.
std::string stream_body_video_reply(uint64_t data_port);
std::string stream_body_audio_reply(uint64_t data_port, uint64_t control_port);
