#pragma once
// One RTSP (or HTTP) request as it arrives on the RTSP server's connection, parsed incrementally:
// the request line "METHOD URL PROTOCOL/x.y", header lines up to an empty line, then a body of
// "Content-Length" bytes. Bytes may come in any pieces; parsing stops at the end of the first
// complete request, and http_request_add_data returns how many of the given bytes follow it.
//
// Accepted: a method of capital letters, "_" and "-"; a URL without blanks or control characters;
// the protocols "RTSP/d.d" and "HTTP/d.d"; lines ended by CR LF or LF; header names of token
// characters. The request line and headers together may hold at most 80 KiB, and a body at most
// kMaxRequestBody bytes: a larger "Content-Length" is an error ("HPE_BODY_TOO_LARGE") as soon as the
// head ends, before any byte of the body is taken. Anything else is a parse error with an error
// name; the request then takes no more bytes.
//
// Threads: a request belongs to one thread at a time (the RTSP server's).
#include <cstddef>

struct http_request_t;

// The largest body a peer may announce. The protocol's bodies are small (SETUP and TEARDOWN
// property lists and ANNOUNCE's SDP stay under a few kilobytes, the pairing bodies under one); the
// largest are the cover-art pictures of SET_PARAMETER, which the audio session keeps and hands on,
// and album art rarely passes a few hundred kilobytes. 1 MiB keeps those and bounds what one
// connection can make the server hold.
constexpr size_t kMaxRequestBody = 1024 * 1024;

http_request_t* http_request_init();
void http_request_destroy(http_request_t* request);

// Takes `datalen` bytes. Returns the count of bytes after the end of the request when it completes
// within them, else 0 (also when they end inside the request or exactly at its end, and on error).
int http_request_add_data(http_request_t* request, const char* data, int datalen);

int http_request_is_complete(http_request_t* request);
int http_request_has_error(http_request_t* request);
const char* http_request_get_error_name(http_request_t* request);  // null without an error
const char* http_request_get_error_description(http_request_t* request);
// Known once the request is complete; null before.
const char* http_request_get_method(http_request_t* request);
const char* http_request_get_url(http_request_t* request);  // null before the request line ends
// The value of the first header whose name matches (any case); null when absent.
const char* http_request_get_header(http_request_t* request, const char* name);
const char* http_request_get_data(http_request_t* request, int* datalen);
// The count of body bytes still to come, when the headers are in; else 0.
int http_request_wait_data_len(http_request_t* request);
void http_request_dump_headers(http_request_t* request);
