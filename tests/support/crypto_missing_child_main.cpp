// The roads that need libcrypto, run where it cannot be opened: the test starts this program with
// the loader's path pointing at a file of libcrypto's name that is no library. Each road must fail
// the way it fails on a crypto error, without crashing. Prints one line per road, "<road>: <what
// it gave>"; the mirror receiver's logged reason goes to standard error.
#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

#include <cstdio>
#include <cstring>
#include <string>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/crypto_extras.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/digest.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/raop.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/rsakey.h"
#include "Platform/CryptoLibrary.h"
#include "UpdateMain/UpdatePackage.h"

namespace {
void* audioInit(void*, int, int, int) { return nullptr; }
void audioProcess(void*, void*, const void*, int) {}
void audioDestroy(void*, void*) {}

bool allBytes(const unsigned char* p, size_t n, unsigned char value) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}
}  // namespace

int main() {
    std::string why;
    std::printf("table: %s\n", kelvra::cryptoLibrary(&why) ? "opened" : why.c_str());

    raop_callbacks_t callbacks{};
    callbacks.audio_init = audioInit;
    callbacks.audio_process = audioProcess;
    callbacks.audio_destroy = audioDestroy;
    raop_t* raop = raop_init(10, &callbacks, "-----BEGIN RSA PRIVATE KEY-----", nullptr);
    std::printf("receiver: %s\n", raop ? "started" : "not started");
    raop_destroy(raop);

    const unsigned char modulus[16] = {0xc1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const unsigned char exponent[1] = {3};
    rsakey_t* key = rsakey_init(modulus, 16, exponent, 1, exponent, 1, nullptr, 0, nullptr, 0,
                                nullptr, 0, nullptr, 0, nullptr, 0);
    std::printf("key: %s\n", key ? "made" : "none");
    rsakey_destroy(key);
    unsigned char mask[20];
    std::printf("mask: %d\n", rsakey_mgf1(mask, modulus, 16, 20));

    char nonce[33] = "untouched";
    digest_make_nonce(nonce, sizeof nonce);
    std::printf("nonce: \"%s\"\n", nonce);
    char response[33] = "untouched";
    digest_compute_response("u", "airplay", "p", "n", "GET", "/", response);
    std::printf("response: \"%s\"\n", response);
    // The right answer for password "p" (where libcrypto opens, this header passes).
    const char header[] =
        "Digest username=\"u\", realm=\"airplay\", nonce=\"n\", uri=\"/\", "
        "response=\"68abdf137ee6e8356d9740e5224bb374\"";
    std::printf("authorization: %d\n",
                digest_check_authorization("airplay", "p", "n", "GET", "/", header));

    unsigned char out[20];
    std::memset(out, 0xaa, sizeof out);
    hmac_sha1(modulus, 16, modulus, 16, out);
    hmac_md5(modulus, 16, modulus, 16, out);
    std::printf("hmac: %s\n", allBytes(out, sizeof out, 0xaa) ? "untouched" : "written");
    aes_ctx_t aes;
    aes_set_key(&aes, modulus, modulus, AES_MODE_128);
    unsigned char block[16];
    std::memset(block, 0xaa, sizeof block);
    aes_cbc_encrypt(&aes, block, modulus, 16);
    std::printf("aes: %s\n", allBytes(block, sizeof block, 0xaa) ? "untouched" : "written");

    QTemporaryFile package;
    package.open();
    package.write("package");
    package.flush();
    QString refused;
    const bool verified = kelvra::verifyPackageSignature(
        package.fileName(), QByteArray(64, 'x'),
        QString::fromLatin1(QByteArray(32, 'k').toBase64()), &refused);
    std::printf("update: %s (%s)\n", verified ? "verified" : "refused",
                refused.toStdString().c_str());
    return 0;
}
