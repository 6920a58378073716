#pragma once
// libcrypto (OpenSSL), opened on first use.
//
// Only later roads need it: the mirror receiver (its RSA key, the digest authentication, the
// HMAC and AES helpers) and the update's signature check. Linking it would load it at every
// start; its calls go through this table instead (see RuntimeLibrary.h). The library is opened by
// the soname of the OpenSSL major version the program was built against (libcrypto.so.3), whose
// types the headers describe. Qt's TLS backend opens the same library by itself when it needs it;
// the loader then hands both the one copy.
//
// Several OpenSSL names are macros over other calls; the table holds the real functions and the
// callers write the expansion:
//   BN_mod(rem, m, d, ctx)  -> BN_div(nullptr, rem, m, d, ctx)
//   BN_num_bytes(a)         -> (BN_num_bits(a) + 7) / 8
//   EVP_PKEY_id(key)        -> EVP_PKEY_get_id(key)
//
// No Qt: the mirror receiver library uses this too. Include it only from .cpp files.
//
// Threads: cryptoLibrary() may be called from any thread; the first call opens the library (once)
// and every later call returns the same table, or null when it could not be opened.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <string>

namespace kelvra {

struct CryptoLibrary {
    // Big numbers: the mirror receiver's RSA private key operation.
    decltype(&::BN_bin2bn) BN_bin2bn = nullptr;
    decltype(&::BN_bn2binpad) BN_bn2binpad = nullptr;
    decltype(&::BN_set_flags) BN_set_flags = nullptr;
    decltype(&::BN_free) BN_free = nullptr;
    decltype(&::BN_clear_free) BN_clear_free = nullptr;
    decltype(&::BN_is_zero) BN_is_zero = nullptr;
    decltype(&::BN_is_odd) BN_is_odd = nullptr;
    decltype(&::BN_num_bits) BN_num_bits = nullptr;
    decltype(&::BN_CTX_new) BN_CTX_new = nullptr;
    decltype(&::BN_CTX_free) BN_CTX_free = nullptr;
    decltype(&::BN_CTX_start) BN_CTX_start = nullptr;
    decltype(&::BN_CTX_get) BN_CTX_get = nullptr;
    decltype(&::BN_CTX_end) BN_CTX_end = nullptr;
    decltype(&::BN_MONT_CTX_new) BN_MONT_CTX_new = nullptr;
    decltype(&::BN_MONT_CTX_set) BN_MONT_CTX_set = nullptr;
    decltype(&::BN_MONT_CTX_free) BN_MONT_CTX_free = nullptr;
    decltype(&::BN_div) BN_div = nullptr;
    decltype(&::BN_mod_exp_mont_consttime) BN_mod_exp_mont_consttime = nullptr;
    decltype(&::BN_mod_sub) BN_mod_sub = nullptr;
    decltype(&::BN_mod_mul) BN_mod_mul = nullptr;
    decltype(&::BN_mul) BN_mul = nullptr;
    decltype(&::BN_add) BN_add = nullptr;
    // Digests, HMAC, AES-CBC, comparison in constant time.
    decltype(&::SHA1) SHA1 = nullptr;
    decltype(&::EVP_md5) EVP_md5 = nullptr;
    decltype(&::EVP_sha1) EVP_sha1 = nullptr;
    decltype(&::EVP_Digest) EVP_Digest = nullptr;
    decltype(&::HMAC) HMAC = nullptr;
    decltype(&::EVP_aes_128_cbc) EVP_aes_128_cbc = nullptr;
    decltype(&::EVP_aes_256_cbc) EVP_aes_256_cbc = nullptr;
    decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
    decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
    decltype(&::EVP_CIPHER_CTX_set_padding) EVP_CIPHER_CTX_set_padding = nullptr;
    decltype(&::EVP_CipherInit_ex) EVP_CipherInit_ex = nullptr;
    decltype(&::EVP_CipherUpdate) EVP_CipherUpdate = nullptr;
    decltype(&::CRYPTO_memcmp) CRYPTO_memcmp = nullptr;
    // Public keys and signatures: the update package's Ed25519 signature.
    decltype(&::EVP_PKEY_new_raw_public_key) EVP_PKEY_new_raw_public_key = nullptr;
    decltype(&::d2i_PUBKEY) d2i_PUBKEY = nullptr;
    decltype(&::EVP_PKEY_get_id) EVP_PKEY_get_id = nullptr;
    decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
    decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit = nullptr;
    decltype(&::EVP_DigestVerify) EVP_DigestVerify = nullptr;
};

// The table, the library opened at the first call; null when it cannot be opened or lacks a call
// (`why`, when given, then says what failed).
const CryptoLibrary* cryptoLibrary(std::string* why = nullptr);

// The file name the library is opened by ("libcrypto.so.3").
const char* cryptoLibraryName();

}  // namespace kelvra
