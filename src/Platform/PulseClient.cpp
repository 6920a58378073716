/*
 * Keeps one libpulse context on a threaded main loop and turns its asynchronous callbacks into
 * waits with deadlines. The constructor opens the library and starts the event thread, then
 * connect makes the context under the Lock. Callbacks on the event thread call signal, which wakes
 * waitLocked to test its condition again; finishLocked builds on this for single operations. Since
 * the context and its state are shared with the event thread, waiting and teardown both depend on
 * who holds the lock.
 */
#include "Platform/PulseClient.h"

namespace kelvra::pulse {

namespace {

pa_usec_t usecUntil(Clock::time_point deadline) {
    // A deadline already past gives 0; cast straight to the unsigned type, a negative remainder
    // would become an enormous wait. With 250 ms left the result is 250000.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<pa_usec_t>(left) : 0;
}

}  // namespace

const PulseLibrary& calls() { return *pulseLibrary(); }

Client::Client() {
    // Leaves mainloop_ null, so the destructor returns before it reaches calls(), which would
    // dereference a null table.
    if (!pulseLibrary(&libraryError_)) return;
    mainloop_ = calls().pa_threaded_mainloop_new();
    if (mainloop_ && calls().pa_threaded_mainloop_start(mainloop_) == 0) running_ = true;
}

Client::~Client() {
    if (!mainloop_) return;
    if (running_) {
        {
            // The inner scope releases the lock before the loop is stopped: stopping joins the
            // event thread, which needs that lock to finish.
            Lock lock(*this);
            if (context_) {
                // Cleared first, so that disconnecting does not call back into a Client being
                // destroyed.
                calls().pa_context_set_state_callback(context_, nullptr, nullptr);
                calls().pa_context_disconnect(context_);
                calls().pa_context_unref(context_);
                context_ = nullptr;
            }
        }
        calls().pa_threaded_mainloop_stop(mainloop_);
    } else if (context_) {
        calls().pa_context_unref(context_);
    }
    calls().pa_threaded_mainloop_free(mainloop_);
}

Client::Lock::Lock(const Client& client) : mainloop_(client.mainloop_) {
    calls().pa_threaded_mainloop_lock(mainloop_);
}
Client::Lock::~Lock() { calls().pa_threaded_mainloop_unlock(mainloop_); }

bool Client::connect(const char* clientName, Clock::time_point deadline, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (!libraryError_.empty()) return fail("the sound library cannot be opened: " + libraryError_);
    if (!running_) return fail("the sound client's event thread did not start");
    Lock lock(*this);
    // A context is never replaced: a repeated call succeeds while connected, but after a failed
    // attempt a new Client is needed.
    if (context_) return connected() || fail("already used");
    context_ = calls().pa_context_new(calls().pa_threaded_mainloop_get_api(mainloop_), clientName);
    if (!context_) return fail("the sound client could not be made");
    calls().pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<Client*>(self)->signal(); }, this);
    // No autospawn: where no sound server runs, the caller goes on without sound.
    if (calls().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail("no sound server: " + lastError());
    if (!waitLocked([this] { return calls().pa_context_get_state(context_) == PA_CONTEXT_READY; },
                    deadline)) {
        // A context still in a good state means that the deadline ended the wait, not the server.
        const pa_context_state_t state = calls().pa_context_get_state(context_);
        return fail(PA_CONTEXT_IS_GOOD(state)
                        ? std::string("the sound server did not answer in time")
                        : "no sound server: " + lastError());
    }
    return true;
}

bool Client::connected() const {
    return context_ && calls().pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void Client::signal() { calls().pa_threaded_mainloop_signal(mainloop_, 0); }

bool Client::waitLocked(const std::function<bool()>& done, Clock::time_point deadline) {
    if (done()) return true;
    if (!context_) return false;
    struct Timer {
        Client* client;
        bool expired = false;
    } timer{this};
    // The deadline is on another clock than libpulse's, so only the time remaining is carried over
    // and added to pa_rtclock_now.
    pa_time_event* event = calls().pa_context_rttime_new(
        context_, calls().pa_rtclock_now() + usecUntil(deadline),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* t = static_cast<Timer*>(data);
            t->expired = true;
            t->client->signal();
        },
        &timer);
    // Without the timer nothing would bound the sleep, so the condition is just tested once more.
    if (!event) return done();
    // A signal may come from any callback, so each waking tests all three conditions again.
    while (!done() && !timer.expired && PA_CONTEXT_IS_GOOD(calls().pa_context_get_state(context_)))
        calls().pa_threaded_mainloop_wait(mainloop_);
    // The event points at `timer` on this stack and must be gone before the function returns.
    calls().pa_threaded_mainloop_get_api(mainloop_)->time_free(event);
    return done();
}

bool Client::finishLocked(pa_operation* operation, Clock::time_point deadline) {
    if (!operation) return false;
    calls().pa_operation_set_state_callback(
        operation, [](pa_operation*, void* self) { static_cast<Client*>(self)->signal(); }, this);
    const bool finished = waitLocked(
        [operation] { return calls().pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
        deadline);
    if (calls().pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        calls().pa_operation_cancel(operation);
    calls().pa_operation_set_state_callback(operation, nullptr, nullptr);
    // Cancelled operations also leave the RUNNING state, so only DONE counts. The state is read
    // before the unref, which may free the operation.
    const bool completed =
        finished && calls().pa_operation_get_state(operation) == PA_OPERATION_DONE;
    calls().pa_operation_unref(operation);
    return completed;
}

std::string Client::lastError() const {
    if (!context_) return "no connection";
    return calls().pa_strerror(calls().pa_context_errno(context_));
}

}  // namespace kelvra::pulse
