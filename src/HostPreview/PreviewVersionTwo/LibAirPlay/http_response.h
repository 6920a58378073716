#pragma once
// A reply of the RTSP server, built in order: the status line, headers, then an optional body
// behind "Content-Length". The text buffer starts at 4096 bytes and doubles until an append fits.
//
//   PROTOCOL SP CODE SP REASON CR LF
//   Name: value CR LF             (each header, in the order added)
//   [Content-Length: N CR LF]     (only with a body)
//   CR LF
//   [body, N bytes]
//
// Threads: a reply belongs to one thread at a time.

struct http_response_t;

// Null when the code is outside 100..999 or a text is missing.
http_response_t* http_response_init(const char* protocol, int code, const char* message);
void http_response_destroy(http_response_t* response);
void http_response_add_header(http_response_t* response, const char* name, const char* value);
// With a body: "Content-Length" and the body; without: only the empty line. Marks it complete.
void http_response_finish(http_response_t* response, const char* data, int datalen);
void http_response_set_disconnect(http_response_t* response, int disconnect);
int http_response_get_disconnect(http_response_t* response);
// The bytes of a complete reply; null before it is finished.
const char* http_response_get_data(http_response_t* response, int* datalen);
