#pragma once
// A 2048-bit RSA key made at run time for tests of the mirror receiver: the private key as PKCS#1
// PEM ("RSA PRIVATE KEY", what the receiver reads) and the public key as PEM (what a peer checks
// the challenge answer with). Made once per process.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

namespace kelvra::test {

struct TestRsaKey {
    std::string privatePem;
    std::string publicPem;
    EVP_PKEY* key = nullptr;  // lives for the process

    static const TestRsaKey& shared() {
        static const TestRsaKey k = make();
        return k;
    }

private:
    static std::string drain(BIO* bio) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, size_t(n));
        BIO_free(bio);
        return out;
    }
    static TestRsaKey make() {
        TestRsaKey k;
        k.key = EVP_RSA_gen(2048);
        BIO* priv = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey_traditional(priv, k.key, nullptr, nullptr, 0, nullptr, nullptr);
        k.privatePem = drain(priv);
        BIO* pub = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(pub, k.key);
        k.publicPem = drain(pub);
        return k;
    }
};

}  // namespace kelvra::test
