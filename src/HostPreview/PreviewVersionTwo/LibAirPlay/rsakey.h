#pragma once
// The receiver's RSA private key and what it does: the answer to a peer's challenge (a PKCS#1
// type-1 block signed with the private key), the EME-OAEP (SHA-1, MGF1) unwrapping of a session
// key, and the decoding of its IV. The arithmetic is OpenSSL's libcrypto, opened on first use (no
// key is made while it cannot be opened); the key is read from PEM text by the strict reader
// below.
//
// Challenge answer block, key-length bytes:
//
//   0x00 0x01 | 0xFF ... 0xFF | 0x00 | challenge | address | hardware address | zeros
//                                      '--------- max(L, 32) bytes at the end ---------'
//   L = challenge + address + hardware address bytes, at most key length - 11.
//
// PEM: "-----BEGIN RSA PRIVATE KEY-----" ... "-----END RSA PRIVATE KEY-----" around the base64
// of a DER PKCS#1 RSAPrivateKey: 0x30 0x82 LL LL, then INTEGER version (one byte, 0), then eight
// INTEGERs: modulus, public exponent, private exponent, prime 1, prime 2, exponent 1, exponent 2,
// coefficient. An INTEGER is 0x02, a length (below 0x81; 0x81 n; 0x82 n n) and its bytes.
//
// Threads: a key is used by one thread at a time (the RTSP server's).

struct rsakey_t;

rsakey_t* rsakey_init(const unsigned char* modulus, int mod_len, const unsigned char* pub_exp,
                      int pub_len, const unsigned char* priv_exp, int priv_len,
                      const unsigned char* p, int p_len, const unsigned char* q, int q_len,
                      const unsigned char* dp, int dp_len, const unsigned char* dq, int dq_len,
                      const unsigned char* qinv, int qinv_len);
rsakey_t* rsakey_init_pem(const char* pemstr);
void rsakey_destroy(rsakey_t* rsakey);

// The answer as base64 text without "=": 0, or -1 when `dst` cannot hold it, -2 when the challenge
// is not base64, -3 when challenge, address and hardware address exceed the key length less 11.
int rsakey_sign(rsakey_t* rsakey, char* dst, int dstlen, const char* b64digest,
                const unsigned char* ipaddr, int ipaddrlen, const unsigned char* hwaddr,
                int hwaddrlen);
// The unwrapped message: its length, or -1 (no buffer or no input), -2 (not base64, or longer than
// the key), -3/-4 (mask generation failed), -5 (longer than `dstlen`).
int rsakey_decrypt(rsakey_t* rsakey, unsigned char* dst, int dstlen, const char* b64input);
// The decoded bytes: their length, -1 when missing or not base64, -2 when longer than `dstlen`.
int rsakey_parseiv(rsakey_t* rsakey, unsigned char* dst, int dstlen, const char* b64input);
// Decodes with the key's codec into a new buffer (free()); the byte count or a base64 error.
int rsakey_base64_decode(rsakey_t* rsakey, unsigned char** output, const char* b64input);
// The private-key operation on `input` (key-length bytes, big-endian) into `output` (key-length
// bytes). use_crt: with the CRT parts when the key has them, else with the private exponent.
// 0, or -1 on failure.
int rsakey_private_op(rsakey_t* rsakey, unsigned char* output, const unsigned char* input,
                      int use_crt);
int rsakey_length(rsakey_t* rsakey);
// MGF1 with SHA-1: `mask` must hold `masklen` rounded up to 20. 0, or -1 when masklen > 500 or
// libcrypto cannot be opened.
int rsakey_mgf1(unsigned char* mask, const unsigned char* seed, int seedlen, int masklen);

// The strict PEM reader.
struct pem_key_t;
// A cursor after the version INTEGER, or null when the text fails any check.
pem_key_t* pem_key_open(const char* pemstr);
// The next INTEGER: its length and a new copy (free()) in *data; -1 fewer than 2 bytes left, -2
// not an INTEGER, -3 an unsupported or truncated length, -4 content truncated, -5 no memory.
int pem_key_read_integer(pem_key_t* pem, unsigned char** data);
void pem_key_close(pem_key_t* pem);
