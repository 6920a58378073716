#pragma once
// The library's base64 codec: a 64-character alphabet (the standard one by default), optional "="
// padding on output (without it the decoder also takes input without "="), and optional removal
// of white space before decoding.
//
// Decoding results: the byte count, or
//   -2  a length that leaves one character over a multiple of 4 (unpadded input)
//   -3  a length that is not a multiple of 4
//   -4  no memory
//   -5  a character outside the alphabet
//   -6  "=" in the first two places of a group, or before the last group
//   -7  a length that does not match the padding
//
// Threads: a codec is read-only after base64_init; use from any thread.

struct base64_t;

// Null when `charlist` is given but is not 64 characters, or holds CR, LF or "=".
base64_t* base64_init(const char* charlist, int use_padding, int skip_spaces);
void base64_destroy(base64_t* base64);
// The size of the encoded text of `datalen` bytes, terminator included.
int base64_encoded_length(base64_t* base64, int datalen);
// Writes the text and a terminator into `dst` (base64_encoded_length bytes); returns its length.
int base64_encode(base64_t* base64, char* dst, const unsigned char* src, int srclen);
// Decodes `srclen` characters into a new buffer *dst (free()).
int base64_decode(base64_t* base64, unsigned char** dst, const char* src, int srclen);
