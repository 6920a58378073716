#pragma once
// RC4, HMAC and AES-CBC of the mirror receiver library. Nothing in the running system uses them;
// they complete the library. HMAC and AES are OpenSSL's libcrypto, opened on first use (while it
// cannot be opened they leave their output untouched, as on any failure of theirs); RC4 is written
// here (OpenSSL 3 keeps it in its legacy provider).
//
// Threads: each state or context belongs to one thread at a time.
#include <cstdint>

struct rc4_state_t {
    unsigned char s[256];
    unsigned char i;
    unsigned char j;
};

void rc4_setup(rc4_state_t* state, const unsigned char* key, int keylen);
// Encrypts or decrypts `data` in place.
void rc4_crypt(rc4_state_t* state, unsigned char* data, int datalen);

// HMAC (RFC 2104) for keys of at most 64 bytes: MD5 writes 16 bytes, SHA-1 20 bytes.
void hmac_md5(const unsigned char* msg, int msglen, const unsigned char* key, int keylen,
              unsigned char* out);
void hmac_sha1(const unsigned char* msg, int msglen, const unsigned char* key, int keylen,
               unsigned char* out);

struct aes_ctx_t {
    int rounds = 0;     // 10 for a 128-bit key, 14 for a 256-bit key
    int key_words = 0;  // 4 or 8
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    bool decrypt = false;
};

enum { AES_MODE_128 = 0, AES_MODE_256 = 1 };

// Any other mode leaves the context unchanged.
void aes_set_key(aes_ctx_t* ctx, const unsigned char* key, const unsigned char* iv, int mode);
void aes_prepare_decrypt(aes_ctx_t* ctx);
// Whole 16-byte blocks only; a trailing part (or a length below 16) is left untouched. The last
// ciphertext block becomes the next IV.
void aes_cbc_encrypt(aes_ctx_t* ctx, unsigned char* out, const unsigned char* in, int length);
void aes_cbc_decrypt(aes_ctx_t* ctx, unsigned char* out, const unsigned char* in, int length);
