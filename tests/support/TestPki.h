#pragma once
// Keys and certificates made at run time for tests of the updater: a certificate authority, a
// server certificate for "localhost" and 127.0.0.1 signed by it, and an Ed25519 key that signs
// packages. Nothing is read from or kept on disk except what writeCaFile writes.
#include <QByteArray>
#include <QString>

#include <memory>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kelvra::test {

class TestPki {
public:
    TestPki();
    ~TestPki();

    // The authority's certificate as PEM, written to `path`.
    bool writeCaFile(const QString& path) const;
    // The server's certificate and key (owned by this object).
    X509* serverCertificate() const;
    EVP_PKEY* serverKey() const;

    // The 64-byte Ed25519 signature of `data`.
    QByteArray sign(const QByteArray& data) const;
    // The signing key's public half as the "UpdatePublicKey" setting wants it (base64, raw 32 bytes).
    QString publicKeyBase64() const;
    // A public key that did not sign anything here.
    static QString otherPublicKeyBase64();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace kelvra::test
