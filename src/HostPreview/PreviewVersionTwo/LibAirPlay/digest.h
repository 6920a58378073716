#pragma once
// HTTP Digest authentication (RFC 2617 without "qop") for a receiver that has a password, and the
// per-connection nonce.
//
//   HA1 = MD5(user ":" realm ":" password), HA2 = MD5(method ":" uri),
//   response = MD5(HA1 ":" nonce ":" HA2), each in lower-case hexadecimal.
//
// MD5 is libcrypto's, opened on first use: while it cannot be opened the nonce and the response
// are empty and every authorization fails.
//
// Pure functions; safe from any thread.

// 32 lower-case hexadecimal characters of MD5 over the current time in milliseconds (32 bits,
// little-endian), cut to size - 1 and terminated.
void digest_make_nonce(char* result, int resultlen);
// 16 bytes to 32 lower-case hexadecimal characters and a terminator (33 bytes).
void digest_hex_of_md5(const unsigned char* md5buf, char* md5hex);
// Writes the response (33 bytes with the terminator) into `response`.
void digest_compute_response(const char* username, const char* realm, const char* password,
                             const char* nonce, const char* method, const char* uri,
                             char* response);
// 1 when `authorization` (the header value) proves `password`, else 0. Anything malformed fails.
int digest_check_authorization(const char* realm, const char* password, const char* nonce,
                               const char* method, const char* uri, const char* authorization);
