// Whole requests through the receiver's request handler: the input is parsed as one request and
// handed to a connection of a receiver that has a 2048-bit key (made at start) and a password
// only when the input's first byte is odd (so digest checks run too).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/http_request.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/http_response.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/raop.h"

namespace {
void* audioInit(void*, int, int, int) { return nullptr; }
void audioProcess(void*, void*, const void*, int) {}
void audioDestroy(void*, void*) {}

raop_t* makeReceiver(const char* password) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    const std::string pem(data, size_t(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    raop_callbacks_t cbs{};
    cbs.audio_init = audioInit;
    cbs.audio_process = audioProcess;
    cbs.audio_destroy = audioDestroy;
    raop_t* raop = raop_init(1, &cbs, pem.c_str(), nullptr);
    raop_set_log_level(raop, 0);
    // Started on a port of the system's choice, which nothing connects to: this sets the
    // password and the hardware address the handler uses.
    unsigned short port = 0;
    const char hw[6] = {1, 2, 3, 4, 5, 6};
    raop_start(raop, &port, hw, 6, password);
    return raop;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static raop_t* open = makeReceiver(nullptr);
    static raop_t* guarded = makeReceiver("secret");
    if (size < 1) return 0;
    raop_t* raop = (data[0] & 1) ? guarded : open;
    const unsigned char local[4] = {10, 0, 0, 1}, remote[4] = {10, 0, 0, 2};
    void* conn = raop_conn_init(raop, local, 4, remote, 4);
    http_request_t* request = http_request_init();
    http_request_add_data(request, reinterpret_cast<const char*>(data + 1), int(size - 1));
    if (http_request_is_complete(request)) {
        http_response_t* response = nullptr;
        raop_conn_handle_request(conn, request, &response);
        int length = 0;
        if (response) (void)http_response_get_data(response, &length);
        http_response_destroy(response);
    }
    http_request_destroy(request);
    raop_conn_destroy(conn);
    return 0;
}
