/*
 * Builds a small chain of trust in memory with OpenSSL: a self-signed authority, a server
 * certificate signed with the authority's key, and an unrelated Ed25519 key for signatures. The
 * constructor makes them in that order, because the server certificate takes its issuer name and
 * signing key from the authority. The other methods read these objects, which stay owned here
 * until the destructor frees them. Signatures and the published key come from the same Ed25519
 * pair, so one verifies against the other.
 */
#include "support/TestPki.h"

#include <QFile>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kelvra::test {

namespace {

// The context carries just the generation settings and is freed here; the key goes to the caller,
// who releases it with EVP_PKEY_free.
EVP_PKEY* newKey(int type) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY_keygen_init(ctx);
    // An EC key needs its curve named between init and keygen; Ed25519 has fixed parameters.
    if (type == EVP_PKEY_EC) EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                     long serial) {
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour back tolerates small clock differences; the end is one day ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the certificate names itself, which makes it self-signed.
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (!issuer) {
        addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

QString rawPublicKeyBase64(EVP_PKEY* key) {
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &size);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(raw), int(size)).toBase64());
}

}  // namespace

struct TestPki::Impl {
    EVP_PKEY* caKey = nullptr;
    X509* caCert = nullptr;
    EVP_PKEY* serverKey = nullptr;
    X509* serverCert = nullptr;
    EVP_PKEY* signingKey = nullptr;
};

TestPki::TestPki() : d_(std::make_unique<Impl>()) {
    d_->caKey = newKey(EVP_PKEY_EC);
    d_->caCert = newCertificate(d_->caKey, "Kelvra Test Authority", nullptr, nullptr, 1);
    d_->serverKey = newKey(EVP_PKEY_EC);
    d_->serverCert = newCertificate(d_->serverKey, "localhost", d_->caCert, d_->caKey, 2);
    d_->signingKey = newKey(EVP_PKEY_ED25519);
}

TestPki::~TestPki() {
    X509_free(d_->serverCert);
    X509_free(d_->caCert);
    EVP_PKEY_free(d_->serverKey);
    EVP_PKEY_free(d_->caKey);
    EVP_PKEY_free(d_->signingKey);
}

bool TestPki::writeCaFile(const QString& path) const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, d_->caCert);
    // The pointer leads into the BIO's own buffer, so the BIO is freed only after the write.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QFile file(path);
    const bool ok = file.open(QIODevice::WriteOnly) && file.write(data, size) == size;
    BIO_free(bio);
    return ok;
}

X509* TestPki::serverCertificate() const { return d_->serverCert; }
EVP_PKEY* TestPki::serverKey() const { return d_->serverKey; }

QByteArray TestPki::sign(const QByteArray& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t size = sizeof signature;
    // No digest is named: Ed25519 does its own hashing and signs the whole message in one call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, d_->signingKey);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(data.constData()),
                   size_t(data.size()));
    EVP_MD_CTX_free(ctx);
    return QByteArray(reinterpret_cast<const char*>(signature), int(size));
}

QString TestPki::publicKeyBase64() const { return rawPublicKeyBase64(d_->signingKey); }

QString TestPki::otherPublicKeyBase64() {
    EVP_PKEY* other = newKey(EVP_PKEY_ED25519);
    const QString text = rawPublicKeyBase64(other);
    EVP_PKEY_free(other);
    return text;
}

}  // namespace kelvra::test
