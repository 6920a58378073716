#pragma once
// The settings the updater reads, and the names and values it shares with the relaunch tool's
// caller. Read on the main thread.
//
// None of the update service's settings has a usable default: until "UpdateServerHost" is set no
// check is sent, and until "UpdatePublicKey" is set no package is trusted.
#include <QString>

namespace kelvra::update {

// Host name of the update server, optionally with ":port"; reached over HTTPS only.
inline const QString kServerHostKey = QStringLiteral("UpdateServerHost");
// The 32-character application key the update service issued (ASCII letters and digits).
inline const QString kAppKeyKey = QStringLiteral("UpdateAppKey");
// A PEM file of extra certificate authorities trusted for the update server and the packages
// (besides the system's). Empty: the system's only.
inline const QString kCaFileKey = QStringLiteral("UpdateCaFile");
// The Ed25519 public key that signs packages: base64 of the 32 raw key bytes, or of the DER
// SubjectPublicKeyInfo ("openssl pkey -pubout -outform DER | base64").
inline const QString kPublicKeyKey = QStringLiteral("UpdatePublicKey");
// The two fixed identification values of the check form. They are settings whose defaults are
// the values the service expects, so that they can be changed without a new build.
inline const QString kSerialKey = QStringLiteral("UpdateSerial");
inline const QString kSignatureKey = QStringLiteral("UpdateSignature");

// The application's name: it names the temporary update folders and the relaunch tool's copy.
inline const QString kApplicationName = QStringLiteral("Kelvra");

// Registers the defaults of the two identification values (idempotent).
void registerUpdateDefaults();

}  // namespace kelvra::update
