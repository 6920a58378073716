#include "Platform/AudioCapture.h"

#include <atomic>
#include <mutex>

#include "Platform/Log.h"
#include "Platform/PulseClient.h"

namespace kelvra {

namespace {

// What the work posted to the handler's queue shares with the capture: it may outlive it.
struct Delivery {
    AudioCapture::ChunkHandler handler;
    std::atomic<bool> active{true};
    std::mutex busy;  // held while the handler runs, so that stop() can wait for it
};

}  // namespace

struct AudioCapture::Impl {
    std::mutex control;  // serialises start() and stop()
    std::atomic<bool> running{false};
    std::unique_ptr<pulse::Client> client;
    pa_stream* stream = nullptr;  // used with the client's lock held
    QueueRef queue;
    std::shared_ptr<Delivery> delivery;
    std::string sourceName;
    bool recording = false;   // set once the stream is up; used with the client's lock held
    QByteArray pending;       // recorded bytes not yet handed out; event thread only
    uint64_t generation = 0;  // counts start() calls that got a connection; guarded by `control`

    static void onState(pa_stream* s, void* data) {
        auto* impl = static_cast<Impl*>(data);
        const pa_stream_state_t state = pulse::calls().pa_stream_get_state(s);
        if (impl->recording && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
            impl->recording = false;
            impl->running = false;
            KLOG_ERROR("sound capture from \"{}\" ended: {}", impl->sourceName,
                       impl->client->lastError());
        }
        impl->client->signal();
    }

    static void onRead(pa_stream* s, size_t, void* data) {
        auto* impl = static_cast<Impl*>(data);
        while (pulse::calls().pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            size_t size = 0;
            if (pulse::calls().pa_stream_peek(s, &bytes, &size) < 0) {
                KLOG_ERROR("sound capture: reading failed: {}", impl->client->lastError());
                return;
            }
            if (size == 0) break;  // nothing there after all (and nothing to drop)
            // A hole (no data, a size) is skipped: only recorded sound is handed out.
            if (bytes)
                impl->pending.append(static_cast<const char*>(bytes), static_cast<qsizetype>(size));
            pulse::calls().pa_stream_drop(s);
        }
        impl->handOut();
    }

    void handOut() {
        qsizetype offset = 0;
        while (pending.size() - offset >= kChunkBytes) {
            QByteArray chunk = pending.mid(offset, kChunkBytes);
            offset += kChunkBytes;
            queue->async([d = delivery, chunk = std::move(chunk)] {
                std::lock_guard<std::mutex> lock(d->busy);
                if (d->active.load()) d->handler(chunk);
            });
        }
        if (offset > 0) pending.remove(0, offset);
    }

    // Ends recording and delivery; `control` is held. The handler may still be busy with a piece
    // unless stop() waited for it.
    void teardown() {
        running = false;
        if (delivery) delivery->active = false;
        if (client) {
            {
                pulse::Client::Lock lock(*client);
                recording = false;
                if (stream) {
                    pulse::calls().pa_stream_set_read_callback(stream, nullptr, nullptr);
                    pulse::calls().pa_stream_set_state_callback(stream, nullptr, nullptr);
                    pulse::calls().pa_stream_disconnect(stream);
                    pulse::calls().pa_stream_unref(stream);
                    stream = nullptr;
                }
            }
            client.reset();  // ends the event thread
        }
        pending.clear();
        delivery.reset();
        queue.reset();
    }
};

AudioCapture::AudioCapture() : impl_(std::make_unique<Impl>()) {}

AudioCapture::~AudioCapture() { stop(); }

AudioCapture::Result AudioCapture::start(const std::string& sourceName, QueueRef queue,
                                         ChunkHandler handler, int timeoutMs) {
    std::lock_guard<std::mutex> control(impl_->control);
    if (impl_->client) return {Status::AlreadyRunning, "already recording"};
    if (!queue || !handler) return {Status::Failed, "no queue or handler"};
    const auto deadline =
        pulse::Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);

    Impl& d = *impl_;
    d.client = std::make_unique<pulse::Client>();
    std::string error;
    if (!d.client->connect("kelvra", deadline, &error)) {
        d.client.reset();
        KLOG_ERROR("sound capture: {}", error);
        return {Status::NoSoundServer, error};
    }
    ++d.generation;
    d.queue = std::move(queue);
    d.delivery = std::make_shared<Delivery>();
    d.delivery->handler = std::move(handler);
    d.sourceName = sourceName;

    Result result{Status::Started, {}};
    {
        pulse::Client::Lock lock(*d.client);
        const pa_sample_spec format{PA_SAMPLE_S16LE, kSampleRate, kChannels};
        pa_channel_map map;
        pulse::calls().pa_channel_map_init_stereo(&map);
        d.stream = pulse::calls().pa_stream_new(d.client->context(), "cast sound", &format, &map);
        if (!d.stream) {
            result = {Status::Failed,
                      "the recording stream could not be made: " + d.client->lastError()};
        } else {
            pulse::calls().pa_stream_set_state_callback(d.stream, &Impl::onState, &d);
            pulse::calls().pa_stream_set_read_callback(d.stream, &Impl::onRead, &d);
            // Small fragments: the server otherwise gathers about 2 s of sound before handing it over.
            pa_buffer_attr attr;
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.tlength = static_cast<uint32_t>(-1);
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = static_cast<uint32_t>(-1);
            attr.fragsize = static_cast<uint32_t>(
                pulse::calls().pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &format));
            // Never moved to another source (a microphone, say) when this one goes away.
            const auto flags =
                static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
            if (pulse::calls().pa_stream_connect_record(d.stream, sourceName.c_str(), &attr,
                                                        flags) < 0) {
                result = {Status::Failed, "recording could not start: " + d.client->lastError()};
            } else {
                pa_stream* stream = d.stream;
                const bool settled = d.client->waitLocked(
                    [stream] {
                        return pulse::calls().pa_stream_get_state(stream) != PA_STREAM_CREATING;
                    },
                    deadline);
                const pa_stream_state_t state = pulse::calls().pa_stream_get_state(stream);
                if (state == PA_STREAM_READY) {
                    d.recording = true;
                } else if (!settled) {
                    result = {Status::Failed, "the sound server did not answer in time"};
                } else if (pulse::calls().pa_context_errno(d.client->context()) ==
                           PA_ERR_NOENTITY) {
                    result = {Status::NoSuchSource, "no sound source named \"" + sourceName + "\""};
                } else {
                    result = {Status::Failed,
                              "recording could not start: " + d.client->lastError()};
                }
            }
        }
    }
    if (!result) {
        KLOG_ERROR("sound capture: {}", result.message);
        d.teardown();
        return result;
    }
    d.running = true;
    KLOG_INFO("sound capture from \"{}\" started", sourceName);
    return result;
}

void AudioCapture::stop() {
    std::shared_ptr<Delivery> delivery;
    QueueRef queue;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> control(impl_->control);
        if (!impl_->client) return;
        delivery = impl_->delivery;
        queue = impl_->queue;
        generation = impl_->generation;
        if (delivery) delivery->active = false;
    }
    // Wait for a piece in progress, outside `control` (the handler may be calling stop() itself),
    // unless this is the handler's own queue, where nothing else can be running.
    if (delivery && queue && !queue->isCurrent()) std::lock_guard<std::mutex> wait(delivery->busy);

    std::lock_guard<std::mutex> control(impl_->control);
    if (!impl_->client || impl_->generation != generation)
        return;  // stopped (or restarted) meanwhile
    impl_->teardown();
    KLOG_INFO("sound capture from \"{}\" stopped", impl_->sourceName);
}

bool AudioCapture::isRunning() const { return impl_->running.load(); }

}  // namespace kelvra
