#pragma once
// The network module (kelvra-http.so, see HttpClient.h), opened the first time a client is made.
//
// The module lies beside the executable, in the build folder as in the installed application
// folder; the program fixes that path at its start (an update may replace the executable while
// it runs), the tests' programs, which lie elsewhere, name its path before their first client.
//
// Threads: resolveHttpModulePath, makeHttpClient and setHttpModulePath on the main thread (where
// clients live); the module is opened once, by the first call, and stays open for the life of
// the process.
#include <QString>

#include <memory>

#include "Platform/HttpClient.h"

namespace kelvra {

// A new client of the module, or null when the module cannot be opened (then `why`, when given,
// says "the network module PATH cannot be opened: REASON").
std::unique_ptr<HttpClient> makeHttpClient(QString* why = nullptr);

// Where the module is looked for: beside the executable as it was when the path was resolved (at
// the first of these calls), unless named otherwise before the first client.
QString httpModulePath();
void setHttpModulePath(const QString& path);
// Fixes the path beside the running executable now. The program calls it at its start: once an
// update or a package upgrade replaced the running executable, /proc/self/exe names a file that
// is gone, and its folder can no longer be found from it.
void resolveHttpModulePath();

}  // namespace kelvra
