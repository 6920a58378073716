#pragma once
// The SDP text of a peer's ANNOUNCE, read line by line: the values of the v, o, s, c, t and m
// lines (the last of each) and of the attributes "rtpmap" and "fmtp" (the first of each) and
// "rsaaeskey", "fpaeskey", "aesiv" and "min-latency" (the last of each). A line ends at LF (a CR
// before it is removed); text after the last LF is not read. Absent values read as null.
//
// Threads: a record belongs to one thread at a time.

struct sdp_t;

sdp_t* sdp_init(const char* sdpdata, int sdpdatalen);
void sdp_destroy(sdp_t* sdp);
const char* sdp_get_version(sdp_t* sdp);
const char* sdp_get_origin(sdp_t* sdp);
const char* sdp_get_session(sdp_t* sdp);
const char* sdp_get_connection(sdp_t* sdp);
const char* sdp_get_time(sdp_t* sdp);
const char* sdp_get_media(sdp_t* sdp);
const char* sdp_get_rtpmap(sdp_t* sdp);
const char* sdp_get_fmtp(sdp_t* sdp);
const char* sdp_get_rsaaeskey(sdp_t* sdp);
const char* sdp_get_fpaeskey(sdp_t* sdp);
const char* sdp_get_aesiv(sdp_t* sdp);
const char* sdp_get_min_latency(sdp_t* sdp);
