#pragma once
// A connection to the sound server (libpulse) with its own event thread, for the sound modules of
// the platform layer only: it includes libpulse's headers, so nothing outside src/Platform/*.cpp
// includes it.
//
// Every wait has a deadline, so a sound server that stopped answering never hangs the caller.
//
// libpulse is opened by the first Client (PulseLibrary.h); a Client that could not open it never
// connects, and says why. Every libpulse call goes through calls().
#include <chrono>
#include <functional>
#include <string>

#include "Platform/PulseLibrary.h"

namespace kelvra::pulse {

// The libpulse calls, for code that runs while a Client is connected (or inside its destruction):
// a Client connects only once the library is open, so the table is there for every such call.
const PulseLibrary& calls();

using Clock = std::chrono::steady_clock;

class Client {
public:
    Client();
    ~Client();  // disconnects and ends the event thread
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the user's sound server (PULSE_SERVER, else the usual places), never starting
    // one. Returns false, with a reason in `error`, when none answers before `deadline`.
    bool connect(const char* clientName, Clock::time_point deadline, std::string* error);

    pa_context* context() const { return context_; }
    bool connected() const;

    // Holds the event thread's lock for its lifetime. Every libpulse call on the context or its
    // streams is made with the lock held.
    class Lock {
    public:
        explicit Lock(const Client& client);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
    };

    // With the lock held: sleeps until `done()` holds, the context fails or `deadline` passes.
    // Callbacks that change what `done` looks at must call signal(). Returns done().
    bool waitLocked(const std::function<bool()>& done, Clock::time_point deadline);
    // Wakes waitLocked (from a libpulse callback, which runs with the lock held).
    void signal();

    // With the lock held: waits for `operation` (then unreferenced) until it completes or the
    // deadline passes; a late operation is cancelled, so its callback never runs afterwards.
    // Returns true when it completed.
    bool finishLocked(pa_operation* operation, Clock::time_point deadline);

    // The text of the context's last error.
    std::string lastError() const;

private:
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false;
    std::string libraryError_;  // why libpulse could not be opened
};

}  // namespace kelvra::pulse
