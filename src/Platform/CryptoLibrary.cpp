/*
 * Loads libcrypto and fills a table with the addresses of the big number, digest, cipher and
 * signature calls the program uses. Callers go through cryptoLibrary(), which does the loading in
 * the initialiser of a function-local static: the first caller pays for it, and others arriving
 * meanwhile wait for the result.
 */
#include "Platform/CryptoLibrary.h"

#include <openssl/opensslv.h>

#include "Platform/RuntimeLibrary.h"

namespace kelvra {

// Follows the headers of the build: major version 3 gives "libcrypto.so.3". Types and library
// therefore change together when the program is built against another major version.
const char* cryptoLibraryName() {
    return "libcrypto.so." KELVRA_RUNTIME_NAME(OPENSSL_VERSION_MAJOR);
}

const CryptoLibrary* cryptoLibrary(std::string* why) {
    // A failed attempt is remembered as well, so installing the library while the program runs
    // helps only after a restart.
    static const RuntimeTable<CryptoLibrary> opened([](CryptoLibrary& t) {
        RuntimeLibrary lib(cryptoLibraryName());
        // The name given here has to be a function the library exports, and a field of the table.
        // A macro such as BN_mod has no symbol to look up, which is why BN_div stands in the list
        // below.
        KELVRA_RUNTIME_CALL(lib, t, BN_bin2bn);
        KELVRA_RUNTIME_CALL(lib, t, BN_bn2binpad);
        KELVRA_RUNTIME_CALL(lib, t, BN_set_flags);
        KELVRA_RUNTIME_CALL(lib, t, BN_free);
        KELVRA_RUNTIME_CALL(lib, t, BN_clear_free);
        KELVRA_RUNTIME_CALL(lib, t, BN_is_zero);
        KELVRA_RUNTIME_CALL(lib, t, BN_is_odd);
        KELVRA_RUNTIME_CALL(lib, t, BN_num_bits);
        KELVRA_RUNTIME_CALL(lib, t, BN_CTX_new);
        KELVRA_RUNTIME_CALL(lib, t, BN_CTX_free);
        KELVRA_RUNTIME_CALL(lib, t, BN_CTX_start);
        KELVRA_RUNTIME_CALL(lib, t, BN_CTX_get);
        KELVRA_RUNTIME_CALL(lib, t, BN_CTX_end);
        KELVRA_RUNTIME_CALL(lib, t, BN_MONT_CTX_new);
        KELVRA_RUNTIME_CALL(lib, t, BN_MONT_CTX_set);
        KELVRA_RUNTIME_CALL(lib, t, BN_MONT_CTX_free);
        KELVRA_RUNTIME_CALL(lib, t, BN_div);
        KELVRA_RUNTIME_CALL(lib, t, BN_mod_exp_mont_consttime);
        KELVRA_RUNTIME_CALL(lib, t, BN_mod_sub);
        KELVRA_RUNTIME_CALL(lib, t, BN_mod_mul);
        KELVRA_RUNTIME_CALL(lib, t, BN_mul);
        KELVRA_RUNTIME_CALL(lib, t, BN_add);
        KELVRA_RUNTIME_CALL(lib, t, SHA1);
        KELVRA_RUNTIME_CALL(lib, t, EVP_md5);
        KELVRA_RUNTIME_CALL(lib, t, EVP_sha1);
        KELVRA_RUNTIME_CALL(lib, t, EVP_Digest);
        KELVRA_RUNTIME_CALL(lib, t, HMAC);
        KELVRA_RUNTIME_CALL(lib, t, EVP_aes_128_cbc);
        KELVRA_RUNTIME_CALL(lib, t, EVP_aes_256_cbc);
        KELVRA_RUNTIME_CALL(lib, t, EVP_CIPHER_CTX_new);
        KELVRA_RUNTIME_CALL(lib, t, EVP_CIPHER_CTX_free);
        KELVRA_RUNTIME_CALL(lib, t, EVP_CIPHER_CTX_set_padding);
        KELVRA_RUNTIME_CALL(lib, t, EVP_CipherInit_ex);
        KELVRA_RUNTIME_CALL(lib, t, EVP_CipherUpdate);
        KELVRA_RUNTIME_CALL(lib, t, CRYPTO_memcmp);
        KELVRA_RUNTIME_CALL(lib, t, EVP_PKEY_new_raw_public_key);
        KELVRA_RUNTIME_CALL(lib, t, d2i_PUBKEY);
        KELVRA_RUNTIME_CALL(lib, t, EVP_PKEY_get_id);
        KELVRA_RUNTIME_CALL(lib, t, EVP_PKEY_free);
        KELVRA_RUNTIME_CALL(lib, t, EVP_MD_CTX_new);
        KELVRA_RUNTIME_CALL(lib, t, EVP_MD_CTX_free);
        KELVRA_RUNTIME_CALL(lib, t, EVP_DigestVerifyInit);
        KELVRA_RUNTIME_CALL(lib, t, EVP_DigestVerify);
        // One reason covers the whole list: if only EVP_DigestVerify were missing, a caller that
        // needs just SHA1 would get null too. Each call added here thus becomes a condition for
        // all users of the table.
        return lib.why();
    });
    return opened.get(why);
}

}  // namespace kelvra
