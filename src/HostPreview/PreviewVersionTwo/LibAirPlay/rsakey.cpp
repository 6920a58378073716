#include "rsakey.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/CryptoLibrary.h"
#include "base64.h"

using kelvra::CryptoLibrary;

namespace {
const char kPemBegin[] = "-----BEGIN RSA PRIVATE KEY-----";
const char kPemEnd[] = "-----END RSA PRIVATE KEY-----";
}  // namespace

struct rsakey_t {
    const CryptoLibrary* c_ = nullptr;  // never null
    int keylen_ = 0;
    BIGNUM* n_ = nullptr;
    BIGNUM* e_ = nullptr;
    BIGNUM* d_ = nullptr;
    bool use_crt_ = false;
    BIGNUM* p_ = nullptr;
    BIGNUM* q_ = nullptr;
    BIGNUM* dp_ = nullptr;
    BIGNUM* dq_ = nullptr;
    BIGNUM* qinv_ = nullptr;
    BN_CTX* ctx_ = nullptr;
    BN_MONT_CTX* mont_n_ = nullptr;
    BN_MONT_CTX* mont_p_ = nullptr;
    BN_MONT_CTX* mont_q_ = nullptr;
    base64_t* base64_ = nullptr;
};

struct pem_key_t {
    unsigned char* data_ = nullptr;
    int datalen_ = 0;
    int pos_ = 0;
};

namespace {
BIGNUM* import_secret(const CryptoLibrary& c, const unsigned char* bytes, int len) {
    BIGNUM* v = c.BN_bin2bn(bytes, len, nullptr);
    if (v) c.BN_set_flags(v, BN_FLG_CONSTTIME);
    return v;
}

void free_key(rsakey_t* k) {
    const CryptoLibrary& c = *k->c_;
    c.BN_free(k->n_);
    c.BN_free(k->e_);
    c.BN_clear_free(k->d_);
    c.BN_clear_free(k->p_);
    c.BN_clear_free(k->q_);
    c.BN_clear_free(k->dp_);
    c.BN_clear_free(k->dq_);
    c.BN_clear_free(k->qinv_);
    c.BN_MONT_CTX_free(k->mont_n_);
    c.BN_MONT_CTX_free(k->mont_p_);
    c.BN_MONT_CTX_free(k->mont_q_);
    c.BN_CTX_free(k->ctx_);
    base64_destroy(k->base64_);
    delete k;
}
}  // namespace

rsakey_t* rsakey_init(const unsigned char* modulus, int mod_len, const unsigned char* pub_exp,
                      int pub_len, const unsigned char* priv_exp, int priv_len,
                      const unsigned char* p, int p_len, const unsigned char* q, int q_len,
                      const unsigned char* dp, int dp_len, const unsigned char* dq, int dq_len,
                      const unsigned char* qinv, int qinv_len) {
    if (!modulus || !pub_exp || !priv_exp || mod_len <= 0 || pub_len <= 0 || priv_len <= 0)
        return nullptr;
    if (mod_len > 512) return nullptr;
    const CryptoLibrary* crypto = kelvra::cryptoLibrary();
    if (!crypto) return nullptr;
    const CryptoLibrary& c = *crypto;
    auto* k = new rsakey_t;
    k->c_ = crypto;
    k->base64_ = base64_init(nullptr, 0, 0);
    k->ctx_ = c.BN_CTX_new();
    // The key length: the modulus without its leading zero bytes.
    int skip = 0;
    while (skip < mod_len && modulus[skip] == 0) skip++;
    k->keylen_ = mod_len - skip;
    k->n_ = c.BN_bin2bn(modulus, mod_len, nullptr);
    k->e_ = c.BN_bin2bn(pub_exp, pub_len, nullptr);
    k->d_ = import_secret(c, priv_exp, priv_len);
    if (!k->base64_ || !k->ctx_ || !k->n_ || !k->e_ || !k->d_ || k->keylen_ < 12 ||
        c.BN_is_zero(k->n_) || !c.BN_is_odd(k->n_)) {
        free_key(k);
        return nullptr;
    }
    k->mont_n_ = c.BN_MONT_CTX_new();
    if (!k->mont_n_ || !c.BN_MONT_CTX_set(k->mont_n_, k->n_, k->ctx_)) {
        free_key(k);
        return nullptr;
    }
    if (p && q && dp && dq && qinv && p_len > 0 && q_len > 0 && dp_len > 0 && dq_len > 0 &&
        qinv_len > 0) {
        k->p_ = import_secret(c, p, p_len);
        k->q_ = import_secret(c, q, q_len);
        k->dp_ = import_secret(c, dp, dp_len);
        k->dq_ = import_secret(c, dq, dq_len);
        k->qinv_ = import_secret(c, qinv, qinv_len);
        k->mont_p_ = c.BN_MONT_CTX_new();
        k->mont_q_ = c.BN_MONT_CTX_new();
        if (k->p_ && k->q_ && k->dp_ && k->dq_ && k->qinv_ && k->mont_p_ && k->mont_q_ &&
            c.BN_is_odd(k->p_) && c.BN_is_odd(k->q_) &&
            c.BN_MONT_CTX_set(k->mont_p_, k->p_, k->ctx_) &&
            c.BN_MONT_CTX_set(k->mont_q_, k->q_, k->ctx_))
            k->use_crt_ = true;
    }
    return k;
}

pem_key_t* pem_key_open(const char* pemstr) {
    if (!pemstr) return nullptr;
    const char* begin = strstr(pemstr, kPemBegin);
    if (!begin) return nullptr;
    begin += strlen(kPemBegin);
    const char* end = strstr(begin, kPemEnd);
    if (!end) return nullptr;

    base64_t* base64 = base64_init(nullptr, 0, 1);
    if (!base64) return nullptr;
    unsigned char* der = nullptr;
    const int derlen = base64_decode(base64, &der, begin, int(end - begin));
    base64_destroy(base64);
    if (derlen < 0) return nullptr;
    if (derlen < 4 || der[0] != 0x30 || der[1] != 0x82 || ((der[2] << 8) | der[3]) != derlen - 4) {
        free(der);
        return nullptr;
    }
    auto* pem = new pem_key_t;
    pem->data_ = der;
    pem->datalen_ = derlen;
    pem->pos_ = 4;
    // The version: one byte of value 0.
    unsigned char* version = nullptr;
    const int versionlen = pem_key_read_integer(pem, &version);
    const bool ok = versionlen == 1 && version[0] == 0;
    free(version);
    if (!ok) {
        pem_key_close(pem);
        return nullptr;
    }
    return pem;
}

int pem_key_read_integer(pem_key_t* pem, unsigned char** data) {
    if (!pem || !data) return -1;
    const int left = pem->datalen_ - pem->pos_;
    if (left < 2) return -1;
    const unsigned char* p = pem->data_ + pem->pos_;
    if (p[0] != 0x02) return -2;
    int length = 0, header = 0;
    if (p[1] < 0x81) {
        length = p[1];
        header = 2;
    } else if (p[1] == 0x81) {
        if (left < 3) return -3;
        length = p[2];
        header = 3;
    } else if (p[1] == 0x82) {
        if (left < 4) return -3;
        length = (p[2] << 8) | p[3];
        header = 4;
    } else {
        return -3;
    }
    if (length > left - header) return -4;
    unsigned char* copy = static_cast<unsigned char*>(malloc(size_t(length) + 1));
    if (!copy) return -5;
    memcpy(copy, p + header, size_t(length));
    pem->pos_ += header + length;
    *data = copy;
    return length;
}

void pem_key_close(pem_key_t* pem) {
    if (!pem) return;
    if (pem->data_) explicit_bzero(pem->data_, size_t(pem->datalen_));
    free(pem->data_);
    delete pem;
}

rsakey_t* rsakey_init_pem(const char* pemstr) {
    pem_key_t* pem = pem_key_open(pemstr);
    if (!pem) return nullptr;
    unsigned char* parts[8] = {};
    int lengths[8] = {};
    for (int i = 0; i < 8; i++) {
        lengths[i] = pem_key_read_integer(pem, &parts[i]);
        if (lengths[i] < 0) {
            parts[i] = nullptr;
            lengths[i] = 0;
        }
    }
    pem_key_close(pem);
    rsakey_t* key = nullptr;
    if (parts[0] && parts[1] && parts[2])
        key = rsakey_init(parts[0], lengths[0], parts[1], lengths[1], parts[2], lengths[2],
                          parts[3], lengths[3], parts[4], lengths[4], parts[5], lengths[5],
                          parts[6], lengths[6], parts[7], lengths[7]);
    for (int i = 0; i < 8; i++) {
        if (parts[i]) explicit_bzero(parts[i], size_t(lengths[i]));
        free(parts[i]);
    }
    return key;
}

void rsakey_destroy(rsakey_t* rsakey) {
    if (rsakey) free_key(rsakey);
}

int rsakey_length(rsakey_t* rsakey) { return rsakey ? rsakey->keylen_ : 0; }

int rsakey_private_op(rsakey_t* k, unsigned char* output, const unsigned char* input, int use_crt) {
    if (!k || !output || !input) return -1;
    const CryptoLibrary& f = *k->c_;
    f.BN_CTX_start(k->ctx_);
    BIGNUM* c = f.BN_CTX_get(k->ctx_);
    BIGNUM* r = f.BN_CTX_get(k->ctx_);
    int result = -1;
    if (r && f.BN_bin2bn(input, k->keylen_, c)) {
        bool ok;
        // BN_mod(rem, m, d, ctx) is BN_div(nullptr, rem, m, d, ctx).
        if (use_crt && k->use_crt_) {
            // m1 = c^dP mod p, m2 = c^dQ mod q, h = qInv (m1 - m2) mod p, r = m2 + q h.
            BIGNUM* cp = f.BN_CTX_get(k->ctx_);
            BIGNUM* m1 = f.BN_CTX_get(k->ctx_);
            BIGNUM* m2 = f.BN_CTX_get(k->ctx_);
            BIGNUM* h = f.BN_CTX_get(k->ctx_);
            ok = h && f.BN_div(nullptr, cp, c, k->p_, k->ctx_) &&
                 f.BN_mod_exp_mont_consttime(m1, cp, k->dp_, k->p_, k->ctx_, k->mont_p_) &&
                 f.BN_div(nullptr, cp, c, k->q_, k->ctx_) &&
                 f.BN_mod_exp_mont_consttime(m2, cp, k->dq_, k->q_, k->ctx_, k->mont_q_) &&
                 f.BN_mod_sub(h, m1, m2, k->p_, k->ctx_) &&
                 f.BN_mod_mul(h, h, k->qinv_, k->p_, k->ctx_) && f.BN_mul(r, h, k->q_, k->ctx_) &&
                 f.BN_add(r, r, m2);
        } else {
            BIGNUM* cr = f.BN_CTX_get(k->ctx_);
            ok = cr && f.BN_div(nullptr, cr, c, k->n_, k->ctx_) &&
                 f.BN_mod_exp_mont_consttime(r, cr, k->d_, k->n_, k->ctx_, k->mont_n_);
        }
        // The result's length in bytes: (its bits + 7) / 8.
        if (ok && (f.BN_num_bits(r) + 7) / 8 <= k->keylen_ &&
            f.BN_bn2binpad(r, output, k->keylen_) >= 0)
            result = 0;
    }
    f.BN_CTX_end(k->ctx_);
    return result;
}

int rsakey_sign(rsakey_t* k, char* dst, int dstlen, const char* b64digest,
                const unsigned char* ipaddr, int ipaddrlen, const unsigned char* hwaddr,
                int hwaddrlen) {
    if (!k || !dst || !b64digest || ipaddrlen < 0 || hwaddrlen < 0) return -1;
    if (dstlen < base64_encoded_length(k->base64_, k->keylen_)) return -1;
    unsigned char* digest = nullptr;
    const int digestlen = base64_decode(k->base64_, &digest, b64digest, int(strlen(b64digest)));
    if (digestlen < 0) return -2;
    const int inputlen = digestlen + ipaddrlen + hwaddrlen;
    if (inputlen > k->keylen_ - 11) {
        free(digest);
        return -3;
    }
    const int area = inputlen < 32 ? 32 : inputlen;
    if (area > k->keylen_ - 11) {
        free(digest);
        return -3;
    }
    std::vector<unsigned char> block(size_t(k->keylen_), 0xff);
    block[0] = 0x00;
    block[1] = 0x01;
    unsigned char* data = block.data() + k->keylen_ - area;
    data[-1] = 0x00;
    memset(data, 0, size_t(area));
    memcpy(data, digest, size_t(digestlen));
    if (ipaddrlen) memcpy(data + digestlen, ipaddr, size_t(ipaddrlen));
    if (hwaddrlen) memcpy(data + digestlen + ipaddrlen, hwaddr, size_t(hwaddrlen));
    free(digest);

    std::vector<unsigned char> signature(size_t(k->keylen_));
    if (rsakey_private_op(k, signature.data(), block.data(), 1) < 0) return -1;
    base64_encode(k->base64_, dst, signature.data(), k->keylen_);
    return 0;
}

int rsakey_mgf1(unsigned char* mask, const unsigned char* seed, int seedlen, int masklen) {
    if (masklen > 500) return -1;
    if (masklen < 1) return 0;
    const CryptoLibrary* c = kelvra::cryptoLibrary();
    if (!c) return -1;
    std::vector<unsigned char> input(size_t(seedlen) + 4);
    if (seedlen) memcpy(input.data(), seed, size_t(seedlen));
    for (int counter = 0, made = 0; made < masklen; counter++, made += SHA_DIGEST_LENGTH) {
        input[size_t(seedlen)] = static_cast<unsigned char>(counter >> 24);
        input[size_t(seedlen) + 1] = static_cast<unsigned char>(counter >> 16);
        input[size_t(seedlen) + 2] = static_cast<unsigned char>(counter >> 8);
        input[size_t(seedlen) + 3] = static_cast<unsigned char>(counter);
        c->SHA1(input.data(), input.size(), mask + made);
    }
    return 0;
}

int rsakey_decrypt(rsakey_t* k, unsigned char* dst, int dstlen, const char* b64input) {
    if (!k || !dst || !b64input) return -1;
    const int keylen = k->keylen_;
    unsigned char* input = nullptr;
    const int inputlen = base64_decode(k->base64_, &input, b64input, int(strlen(b64input)));
    if (inputlen < 0 || inputlen > keylen) {
        free(input);
        return -2;
    }
    std::vector<unsigned char> block(size_t(keylen), 0);
    memcpy(block.data() + keylen - inputlen, input, size_t(inputlen));
    free(input);
    std::vector<unsigned char> em(static_cast<size_t>(keylen));
    if (keylen < 42 || rsakey_private_op(k, em.data(), block.data(), 1) < 0) return -2;

    // masked seed: bytes 1..20; masked data block: bytes 21..end.
    const int dblen = keylen - 21;
    unsigned char seedmask[20];
    std::vector<unsigned char> maskbuf(size_t((dblen + 19) / 20 * 20));
    if (rsakey_mgf1(seedmask, em.data() + 21, dblen, 20) < 0) return -3;
    for (int i = 0; i < 20; i++) em[size_t(1 + i)] ^= seedmask[i];
    if (rsakey_mgf1(maskbuf.data(), em.data() + 1, 20, dblen) < 0) return -4;
    for (int i = 0; i < dblen; i++) em[size_t(21 + i)] ^= maskbuf[size_t(i)];

    // Skip the label hash, then the zero bytes; the message follows the first non-zero byte.
    int pos = 41;
    while (pos < keylen && em[size_t(pos)] == 0) pos++;
    int msglen = 0;
    if (pos < keylen) {
        pos++;
        msglen = keylen - pos;
    }
    if (msglen > dstlen) return -5;
    if (msglen) memcpy(dst, em.data() + pos, size_t(msglen));
    explicit_bzero(em.data(), em.size());
    return msglen;
}

int rsakey_parseiv(rsakey_t* k, unsigned char* dst, int dstlen, const char* b64input) {
    if (!k || !dst || !b64input) return -1;
    unsigned char* decoded = nullptr;
    const int length = base64_decode(k->base64_, &decoded, b64input, int(strlen(b64input)));
    if (length < 0) return -1;
    if (length > dstlen) {
        free(decoded);
        return -2;
    }
    memcpy(dst, decoded, size_t(length));
    free(decoded);
    return length;
}

int rsakey_base64_decode(rsakey_t* k, unsigned char** output, const char* b64input) {
    if (!k || !output || !b64input) return -1;
    return base64_decode(k->base64_, output, b64input, int(strlen(b64input)));
}
