#pragma once
// The location watcher. Elsewhere the network name is revealed only to applications with location
// access; here it is read from NetworkManager without any permission, so the watcher reports
// "allowed" (1) as soon as it is made, posts "locationAuthorizeChanged" once (on the main queue),
// and the location tip never shows. Nothing changes the status afterwards, so nothing polls.
//
//   status  -1 not yet known (the watcher was never made)   0 not allowed   1 allowed
//
// Any thread may read the status; the watcher is made on the main thread.
#include <cstdint>

namespace kelvra {

class KRLocationServer {
public:
    // Makes the watcher once and returns it.
    static KRLocationServer* getInstance();
    // -1 while the watcher was never made, else its status.
    static int64_t getLocationServerStatus();

private:
    KRLocationServer();
};

}  // namespace kelvra
