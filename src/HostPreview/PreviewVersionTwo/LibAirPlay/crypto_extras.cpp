/*
 * RC4 keeps its running state in the caller's struct, while AES keeps just the key and the IV
 * there and builds a fresh libcrypto cipher context for each call. Both AES directions go through
 * aes_cbc, which writes the next IV back, so a message split at 16-byte boundaries over several
 * calls comes out as if done in one. A setup call has to come first: a context with no key set
 * makes the AES calls return without output.
 */
#include "crypto_extras.h"

#include <cstring>
#include <utility>

#include "Platform/CryptoLibrary.h"

void rc4_setup(rc4_state_t* st, const unsigned char* key, int keylen) {
    for (int k = 0; k < 256; k++) st->s[k] = static_cast<unsigned char>(k);
    st->i = st->j = 0;
    // An empty key would make the modulo below divide by zero; the state then stays the identity
    // permutation.
    if (!key || keylen <= 0) return;
    unsigned char j = 0;
    for (int k = 0; k < 256; k++) {
        // j wraps at 256 and a short key repeats: with 5 bytes, step 7 uses key[2].
        j = static_cast<unsigned char>(j + st->s[k] + key[k % keylen]);
        std::swap(st->s[k], st->s[j]);
    }
}

// i and j live on in the state, so consecutive calls continue one keystream. XOR undoes itself,
// which is why one function serves both directions.
void rc4_crypt(rc4_state_t* st, unsigned char* data, int datalen) {
    for (int k = 0; k < datalen; k++) {
        st->i = static_cast<unsigned char>(st->i + 1);
        st->j = static_cast<unsigned char>(st->j + st->s[st->i]);
        std::swap(st->s[st->i], st->s[st->j]);
        // The cast wraps the index into the table: 200 + 100 = 300 becomes 44.
        data[k] ^= st->s[static_cast<unsigned char>(st->s[st->i] + st->s[st->j])];
    }
}

void hmac_md5(const unsigned char* msg, int msglen, const unsigned char* key, int keylen,
              unsigned char* out) {
    const kelvra::CryptoLibrary* c = kelvra::cryptoLibrary();
    unsigned int outlen = 0;
    if (c) c->HMAC(c->EVP_md5(), key, keylen, msg, size_t(msglen), out, &outlen);
}

void hmac_sha1(const unsigned char* msg, int msglen, const unsigned char* key, int keylen,
               unsigned char* out) {
    const kelvra::CryptoLibrary* c = kelvra::cryptoLibrary();
    unsigned int outlen = 0;
    if (c) c->HMAC(c->EVP_sha1(), key, keylen, msg, size_t(msglen), out, &outlen);
}

void aes_set_key(aes_ctx_t* ctx, const unsigned char* key, const unsigned char* iv, int mode) {
    if (!ctx || !key || !iv) return;
    if (mode != AES_MODE_128 && mode != AES_MODE_256) return;
    ctx->rounds = mode == AES_MODE_128 ? 10 : 14;
    ctx->key_words = mode == AES_MODE_128 ? 4 : 8;
    memset(ctx->key, 0, sizeof ctx->key);
    memcpy(ctx->key, key, size_t(ctx->key_words * 4));
    memcpy(ctx->iv, iv, 16);
    ctx->decrypt = false;
}

void aes_prepare_decrypt(aes_ctx_t* ctx) {
    if (ctx) ctx->decrypt = true;
}

namespace {
void aes_cbc(aes_ctx_t* ctx, unsigned char* out, const unsigned char* in, int length, int enc) {
    if (!ctx || !out || !in || ctx->key_words == 0) return;
    // Rounds down to whole blocks: 40 gives 32, and the last 8 bytes are not processed.
    const int whole = length / 16 * 16;
    if (whole <= 0) return;
    const kelvra::CryptoLibrary* f = kelvra::cryptoLibrary();
    if (!f) return;
    EVP_CIPHER_CTX* c = f->EVP_CIPHER_CTX_new();
    if (!c) return;
    const EVP_CIPHER* cipher = ctx->key_words == 4 ? f->EVP_aes_128_cbc() : f->EVP_aes_256_cbc();
    // When decrypting, this is filled before the update, because `out` may be the same buffer as
    // `in` and the plaintext would then overwrite the block.
    unsigned char next_iv[16];
    // The last ciphertext block: the input's when decrypting, the output's when encrypting.
    if (!enc) memcpy(next_iv, in + whole - 16, 16);
    int outl = 0;
    // With padding off, whole blocks in give the same number of bytes out, so no final call is
    // needed.
    if (f->EVP_CipherInit_ex(c, cipher, nullptr, ctx->key, ctx->iv, enc) == 1 &&
        f->EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
        f->EVP_CipherUpdate(c, out, &outl, in, whole) == 1) {
        if (enc) memcpy(next_iv, out + whole - 16, 16);
        // Reached on success alone; a failed call keeps the old IV.
        memcpy(ctx->iv, next_iv, 16);
    }
    f->EVP_CIPHER_CTX_free(c);
}
}  // namespace

void aes_cbc_encrypt(aes_ctx_t* ctx, unsigned char* out, const unsigned char* in, int length) {
    aes_cbc(ctx, out, in, length, 1);
}

void aes_cbc_decrypt(aes_ctx_t* ctx, unsigned char* out, const unsigned char* in, int length) {
    aes_cbc(ctx, out, in, length, 0);
}
