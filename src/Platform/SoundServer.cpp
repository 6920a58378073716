/*
 * Runs single requests against the sound server, each over a connection of its own. A public call
 * fixes a deadline, connects a pulse::Client, takes its lock, starts a libpulse operation with a
 * callback and waits in finishLocked; the callback stores the answer in a result struct on the
 * caller's stack and signals the client. listNames, readServerInfo and changeSink hold this
 * sequence for the calls that share it. Nothing is kept between calls, so a sink can vanish
 * between a listing and a later change.
 */
#include "Platform/SoundServer.h"

#include <algorithm>
#include <cmath>

#include "Platform/Log.h"
#include "Platform/PulseClient.h"

namespace kelvra::sound {

namespace {

constexpr char kClientName[] = "kelvra";

// One deadline covers the whole call, not each step: with 2000 ms, a connect that takes 1500 ms
// leaves 500 ms for the operations. A zero or negative timeout gives a deadline that has already
// come.
pulse::Clock::time_point deadlineIn(int timeoutMs) {
    return pulse::Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
}

// Connects, or logs why not. The caller holds no lock.
bool connect(pulse::Client& client, pulse::Clock::time_point deadline) {
    std::string error;
    if (client.connect(kClientName, deadline, &error)) return true;
    KLOG_WARN("sound server: {}", error);
    return false;
}

// Handed to libpulse as the callback's data pointer, so it must outlive the wait. success starts
// as false, so an operation that ends without its callback counts as refused.
struct SuccessResult {
    pulse::Client* client;
    bool success = false;
};

void onSuccess(pa_context*, int success, void* data) {
    auto* r = static_cast<SuccessResult*>(data);
    r->success = success != 0;
    r->client->signal();
}

struct SinkInfoResult {
    pulse::Client* client;
    bool found = false;
    bool failed = false;
    pa_cvolume volume{};
    bool muted = false;
};

// For a sink that exists, libpulse calls this with eol 0 and the info, then again with a positive
// eol and no info; a negative eol reports an error. An unknown name arrives as such an error with
// PA_ERR_NOENTITY, which leaves both found and failed false, so that querySinkLocked can answer
// NoSuchSink.
void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* r = static_cast<SinkInfoResult*>(data);
    if (eol < 0) {
        if (pulse::calls().pa_context_errno(context) != PA_ERR_NOENTITY) r->failed = true;
    } else if (info && !r->found) {
        r->found = true;
        // Copied because info belongs to libpulse and is valid only during the callback.
        r->volume = info->volume;
        r->muted = info->mute != 0;
    }
    r->client->signal();
}

// With the lock held: reads one output's volume and mute state.
SinkQuery querySinkLocked(pulse::Client& client, const std::string& name,
                          pulse::Clock::time_point deadline, SinkInfoResult& result) {
    pa_operation* op = pulse::calls().pa_context_get_sink_info_by_name(
        client.context(), name.c_str(), onSinkInfo, &result);
    // An operation can run to its end and still have reported an error, so the callback's flag is
    // tested beside the wait.
    if (!client.finishLocked(op, deadline) || result.failed) {
        KLOG_WARN("sound server: reading the output \"{}\" failed: {}", name, client.lastError());
        return SinkQuery::Failed;
    }
    return result.found ? SinkQuery::Ok : SinkQuery::NoSuchSink;
}

}  // namespace

namespace {

// The names of every sink or source: `list` starts the listing (pa_context_get_sink_info_list or
// pa_context_get_source_info_list, a member of the libpulse table); `what` names the list for the
// log.
template <class Info>
std::optional<std::vector<std::string>> listNames(
    int timeoutMs, const char* what,
    pa_operation* (*PulseLibrary::*list)(pa_context*,
                                         void (*)(pa_context*, const Info*, int, void*), void*)) {
    const auto deadline = deadlineIn(timeoutMs);
    pulse::Client client;
    if (!connect(client, deadline)) return std::nullopt;
    struct Result {
        pulse::Client* client = nullptr;
        std::vector<std::string> names;
        bool failed = false;
    } result;
    result.client = &client;
    // Taken after connecting, because connect must be called without it, and declared after client
    // so that it is released before client is destroyed.
    pulse::Client::Lock lock(client);
    // list points to a member of the function table, so .* picks the function out of it. The
    // lambda captures nothing, which lets it convert to the plain function pointer libpulse takes;
    // its state travels through data.
    pa_operation* op = (pulse::calls().*list)(
        client.context(),
        [](pa_context*, const Info* info, int eol, void* data) {
            auto* r = static_cast<Result*>(data);
            if (eol < 0)
                r->failed = true;
            else if (info && info->name)
                r->names.emplace_back(info->name);
            r->client->signal();
        },
        &result);
    if (!client.finishLocked(op, deadline) || result.failed) {
        KLOG_WARN("sound server: listing the {} failed: {}", what, client.lastError());
        return std::nullopt;
    }
    // A server without entries gives an empty vector, which callers can tell from the nullopt of a
    // failure.
    return result.names;
}

}  // namespace

std::optional<std::vector<std::string>> sinkNames(int timeoutMs) {
    return listNames<pa_sink_info>(timeoutMs, "outputs",
                                   &PulseLibrary::pa_context_get_sink_info_list);
}

std::optional<std::vector<std::string>> sourceNames(int timeoutMs) {
    return listNames<pa_source_info>(timeoutMs, "inputs",
                                     &PulseLibrary::pa_context_get_source_info_list);
}

namespace {

// Reads one text of the server's information; `pick` runs on the client's thread with the lock
// held and returns what to keep (none when the field is empty or not meaningful).
std::optional<std::string> readServerInfo(
    int timeoutMs, const char* what,
    std::optional<std::string> (*pick)(const pa_server_info& info)) {
    const auto deadline = deadlineIn(timeoutMs);
    pulse::Client client;
    if (!connect(client, deadline)) return std::nullopt;
    struct Result {
        pulse::Client* client = nullptr;
        std::optional<std::string> (*pick)(const pa_server_info&) = nullptr;
        std::optional<std::string> name;
    } result;
    result.client = &client;
    result.pick = pick;
    pulse::Client::Lock lock(client);
    pa_operation* op = pulse::calls().pa_context_get_server_info(
        client.context(),
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* r = static_cast<Result*>(data);
            // A null info means the request failed; name then stays empty, the same answer as when
            // pick finds nothing to keep.
            if (info) r->name = r->pick(*info);
            r->client->signal();
        },
        &result);
    if (!client.finishLocked(op, deadline)) {
        KLOG_WARN("sound server: reading {} failed: {}", what, client.lastError());
        return std::nullopt;
    }
    return result.name;
}

}  // namespace

std::optional<std::string> serverName(int timeoutMs) {
    return readServerInfo(timeoutMs, "its name",
                          [](const pa_server_info& info) -> std::optional<std::string> {
                              if (!info.server_name) return std::nullopt;
                              return std::string(info.server_name);
                          });
}

bool loadModule(const std::string& name, const std::string& arguments, int timeoutMs) {
    const auto deadline = deadlineIn(timeoutMs);
    pulse::Client client;
    if (!connect(client, deadline)) return false;
    struct Result {
        pulse::Client* client = nullptr;
        // Starts at the value libpulse reports for a module that was not loaded, so a refusal and
        // a missing answer both end as a failure below.
        uint32_t index = PA_INVALID_INDEX;
    } result;
    result.client = &client;
    pulse::Client::Lock lock(client);
    pa_operation* op = pulse::calls().pa_context_load_module(
        client.context(), name.c_str(), arguments.c_str(),
        [](pa_context*, uint32_t index, void* data) {
            auto* r = static_cast<Result*>(data);
            r->index = index;
            r->client->signal();
        },
        &result);
    if (!client.finishLocked(op, deadline) || result.index == PA_INVALID_INDEX) {
        KLOG_WARN("sound server: loading {} {} failed: {}", name, arguments, client.lastError());
        return false;
    }
    return true;
}

std::optional<std::string> defaultSinkName(int timeoutMs) {
    return readServerInfo(timeoutMs, "the default output",
                          [](const pa_server_info& info) -> std::optional<std::string> {
                              // A server without any output reports no name (or "@DEFAULT_SINK@" in some versions).
                              if (!info.default_sink_name || !*info.default_sink_name ||
                                  std::string(info.default_sink_name) == "@DEFAULT_SINK@")
                                  return std::nullopt;
                              return std::string(info.default_sink_name);
                          });
}

bool setDefaultSink(const std::string& name, int timeoutMs) {
    const auto deadline = deadlineIn(timeoutMs);
    pulse::Client client;
    if (!connect(client, deadline)) return false;
    SuccessResult result{&client};
    pulse::Client::Lock lock(client);
    pa_operation* op = pulse::calls().pa_context_set_default_sink(client.context(), name.c_str(),
                                                                  onSuccess, &result);
    if (!client.finishLocked(op, deadline) || !result.success) {
        KLOG_WARN("sound server: making \"{}\" the default output failed: {}", name,
                  client.lastError());
        return false;
    }
    return true;
}

SinkVolume sinkVolume(const std::string& name, int timeoutMs) {
    const auto deadline = deadlineIn(timeoutMs);
    pulse::Client client;
    SinkVolume out;
    // out still holds its defaults here, so the status is NoServer.
    if (!connect(client, deadline)) return out;
    SinkInfoResult result{&client};
    pulse::Client::Lock lock(client);
    out.status = querySinkLocked(client, name, deadline, result);
    if (out.status == SinkQuery::Ok) {
        // pa_cvolume holds one value per channel, and the loudest stands for the sink: channels at
        // 32768 and 16384 give 32768 / 65536 = 0.5. The cast to double comes first, as an integer
        // division would drop the fraction.
        out.volume =
            static_cast<double>(pulse::calls().pa_cvolume_max(&result.volume)) / PA_VOLUME_NORM;
        out.muted = result.muted;
    }
    return out;
}

namespace {

// Reads the sink `name`, then runs the change `start` makes from what it read (it returns the
// operation, reporting to the given result); `what` names the change for the log.
template <class Start>
SinkQuery changeSink(const std::string& name, int timeoutMs, const std::string& what, Start start) {
    const auto deadline = deadlineIn(timeoutMs);
    pulse::Client client;
    if (!connect(client, deadline)) return SinkQuery::NoServer;
    SinkInfoResult info{&client};
    pulse::Client::Lock lock(client);
    // Reading first gives start the current channel volumes and lets a missing sink return
    // NoSuchSink instead of a general failure. Both operations run under the same lock and
    // deadline.
    const SinkQuery status = querySinkLocked(client, name, deadline, info);
    if (status != SinkQuery::Ok) return status;
    SuccessResult result{&client};
    pa_operation* op = start(client.context(), info, result);
    if (!client.finishLocked(op, deadline) || !result.success) {
        KLOG_WARN("sound server: {} \"{}\" failed: {}", what, name, client.lastError());
        return SinkQuery::Failed;
    }
    return SinkQuery::Ok;
}

}  // namespace

SinkQuery setSinkVolume(const std::string& name, double volume, int timeoutMs) {
    return changeSink(name, timeoutMs, "setting the volume of",
                      [&](pa_context* context, const SinkInfoResult& info, SuccessResult& result) {
                          // NaN, infinities and negative values become 0, so a bad value silences
                          // the output instead of making it loud.
                          const double wanted = std::isfinite(volume) && volume > 0 ? volume : 0.0;
                          // Limited while still a double, because the result must fit pa_volume_t.
                          // A volume of 1.5 gives 98304.
                          const double raw =
                              std::min(wanted * PA_VOLUME_NORM, static_cast<double>(PA_VOLUME_MAX));
                          pa_cvolume target = info.volume;
                          // Scaling moves the loudest channel to the target and the others in
                          // proportion: channels at 65536 and 32768, scaled to 32768, end at 32768
                          // and 16384. One value for all channels would lose the balance.
                          pulse::calls().pa_cvolume_scale(
                              &target, static_cast<pa_volume_t>(std::lround(raw)));
                          return pulse::calls().pa_context_set_sink_volume_by_name(
                              context, name.c_str(), &target, onSuccess, &result);
                      });
}

SinkQuery setSinkMute(const std::string& name, bool muted, int timeoutMs) {
    // The sink's state is read but not used here; changeSink still serves to report an unknown
    // name as NoSuchSink.
    return changeSink(name, timeoutMs, muted ? "muting" : "unmuting",
                      [&](pa_context* context, const SinkInfoResult&, SuccessResult& result) {
                          return pulse::calls().pa_context_set_sink_mute_by_name(
                              context, name.c_str(), muted ? 1 : 0, onSuccess, &result);
                      });
}

}  // namespace kelvra::sound
