/*
 * Publishes a PipeWire video source whose frames are sent on demand by the test. start() connects
 * and waits for a node id; from then on paint, put and sendNothingNew change the stored picture
 * under a mutex and call trigger(), which sends one buffer and waits for its graph cycle.
 * PipeWire's callbacks run on the thread loop's own thread and negotiate format, buffers and
 * metadata. Two locks are in play: the loop lock for PipeWire objects and the cycle count, and the
 * mutex for picture, damage and the empty flag.
 */
#include "support/TestVideoProducer.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "support/TestUtil.h"

namespace kelvra::test {

struct TestVideoProducer::Impl {
    int fd;
    int width, height;
    bool damageMetadata;
    int buffers = 4;
    bool memfdBuffers = false;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_stream_events events{};
    // Atomic because the loop's thread writes it in onState while the test's thread polls it in
    // start(); `running` is shared the same way.
    std::atomic<uint32_t> node{SPA_ID_INVALID};
    std::atomic<bool> running{false};
    std::atomic<int> sent{0};
    int triggersDone = 0;  // graph cycles this stream drove that ended (PipeWire's loop locked)

    // Guards picture, empty and damage. When both locks are needed, the loop lock is taken first,
    // as in trigger() and send().
    std::mutex mutex;
    std::vector<uint8_t> picture;  // BGRx
    bool empty = false;
    std::vector<ScreenRect> damage;

    static void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Impl*>(data);
        self->running = state == PW_STREAM_STATE_STREAMING;
        // States are ordered, so this covers paused and streaming; the stream has its node id by
        // then, and start() waits for it.
        if (state >= PW_STREAM_STATE_PAUSED) self->node = pw_stream_get_node_id(self->stream);
    }

    // Once the format is agreed, answers with the buffer layout and the metadata this stream
    // wants. A null param means the format was cleared, and needs no answer.
    static void onParam(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[3];
        const int stride = self->width * 4;
        // One tightly packed block per buffer: at 1280 x 720 the stride is 5120 bytes and the size
        // 3686400. Memfd is the one memory type offered.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_Int(self->buffers), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self->height), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(int(sizeof(spa_meta_header)))));
        int n = 2;
        // Damage is optional, so the parameter count grows from 2 to 3 only when asked for. The
        // metadata has room for 16 regions by preference and for one at least.
        if (self->damageMetadata)
            params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
                SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region)) * 16,
                                         int(sizeof(spa_meta_region)),
                                         int(sizeof(spa_meta_region)) * 16)));
        pw_stream_update_params(self->stream, params, uint32_t(n));
    }

    // With memfdBuffers, each buffer in a memfd of its own, mapped for writing.
    static void onAddBuffer(void* data, pw_buffer* b) {
        auto* self = static_cast<Impl*>(data);
        spa_data& d = b->buffer->datas[0];
        // Here d.type is still a mask of the types the negotiation allows, hence the bit test;
        // below it is set to the one type chosen.
        if (!self->memfdBuffers || !(d.type & (1u << SPA_DATA_MemFd))) return;
        const size_t size = size_t(self->width) * size_t(self->height) * 4;
        const int fd = ::memfd_create("kelvra-test-producer", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, off_t(size)) < 0) {
            // ftruncate may fail after the memfd was made, so the descriptor is closed if there is
            // one.
            if (fd >= 0) ::close(fd);
            return;
        }
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            ::close(fd);
            return;
        }
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = fd;
        d.mapoffset = 0;
        // onRemoveBuffer passes this value to munmap, so it must stay the mapped length.
        d.maxsize = uint32_t(size);
        d.data = mapped;
    }
    static void onRemoveBuffer(void* data, pw_buffer* b) {
        auto* self = static_cast<Impl*>(data);
        spa_data& d = b->buffer->datas[0];
        // By now d.type holds a single type instead of a mask, so it is compared for equality.
        // Buffers that onAddBuffer did not back with a memfd are left alone.
        if (!self->memfdBuffers || d.type != SPA_DATA_MemFd || d.fd < 0) return;
        if (d.data) ::munmap(d.data, d.maxsize);
        ::close(int(d.fd));
        // Clearing both fields keeps a stale descriptor or address from being used or released
        // again.
        d.fd = -1;
        d.data = nullptr;
    }

    // Fills a free buffer with the picture (or no data) and its damage, queues it and drives a
    // graph cycle that hands it to the consumer, and returns once that cycle ended. Buffers queued
    // back to back lose pictures (PipeWire 0.3.65 moves one queued buffer to the consumer a cycle,
    // and a cycle asked for while one runs does not move the next): so each goes in a cycle of its
    // own, and one that did not leave the queue in its cycle is driven again. PipeWire's loop is
    // locked.
    void send() {
        pw_buffer* b = pw_stream_dequeue_buffer(stream);
        if (!b) return;  // none free: the consumer still holds them all
        {
            // The mutex is held for the copy alone, not during the waits below, which can be long.
            std::lock_guard<std::mutex> lock(mutex);
            fill(b);
        }
        pw_stream_queue_buffer(stream, b);
        // Counts buffers queued, whether or not the consumer has taken them; a call that found no
        // free buffer is not counted.
        ++sent;
        // The limits keep a stalled graph from hanging the test: at most 10 cycles, each with up
        // to 5 waits of a second, so about 50 seconds at worst.
        for (int cycles = 0; cycles < 10; ++cycles) {
            // The count cannot change between this line and the wait, because onTriggerDone runs
            // on the loop's thread and the loop lock is held here. The timed wait gives up that
            // lock while it sleeps, which lets the callback in.
            const int target = triggersDone + 1;
            pw_stream_trigger_process(stream);
            // A wakeup alone proves nothing, since a wait also ends on its timeout, so the count
            // is checked again each time.
            for (int waits = 0; waits < 5 && triggersDone < target; ++waits)
                pw_thread_loop_timed_wait(loop, 1);
            // An empty queue means the picture has left for the consumer; otherwise another cycle
            // is driven.
            if (queuedBuffers() == 0) break;
        }
    }

    static void onTriggerDone(void* data) {
        auto* self = static_cast<Impl*>(data);
        ++self->triggersDone;
        // Wakes the wait in send(); false means that the loop does not pause for the waiter to
        // acknowledge it.
        pw_thread_loop_signal(self->loop, false);
    }

    uint32_t queuedBuffers() {
        pw_time time{};
        // A failed query reads as an empty queue, which ends the retries in send().
        if (pw_stream_get_time_n(stream, &time, sizeof time) < 0) return 0;
        return time.queued_buffers;
    }

    // Under the lock.
    void fill(pw_buffer* b) {
        spa_buffer* buf = b->buffer;
        spa_data& d = buf->datas[0];
        const int stride = width * 4;
        d.chunk->offset = 0;
        d.chunk->stride = stride;
        // A chunk of size 0 tells the consumer that the buffer brings no picture; a buffer without
        // mapped memory is sent the same way.
        if (empty || !d.data) {
            d.chunk->size = 0;
        } else {
            std::memcpy(d.data, picture.data(), picture.size());
            d.chunk->size = uint32_t(picture.size());
        }
        // The metadata is there only if it was negotiated, so without it the damage is silently
        // left out.
        if (spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage)) {
            auto* r = static_cast<spa_meta_region*>(meta->data);
            const size_t count = meta->size / sizeof(spa_meta_region);
            // More parts than the metadata holds: the whole picture.
            const bool whole = damage.size() > count;
            // With room for 16 regions, 3 parts fill r[0] to r[2] and r[3] becomes the end mark.
            // 16 parts fill the list, leaving no room for a mark, and 20 parts turn into one
            // region of the full size.
            size_t n = 0;
            if (whole)
                r[n++].region = SPA_REGION(0, 0, uint32_t(width), uint32_t(height));
            else
                for (const ScreenRect& p : damage)
                    r[n++].region =
                        SPA_REGION(p.x, p.y, uint32_t(p.width), uint32_t(p.height));
            if (n < count) r[n].region = SPA_REGION(0, 0, 0, 0);  // the end of the list
        }
    }

    // Callers must have released the mutex first: send() locks it again on the same thread, and a
    // std::mutex is not recursive.
    void trigger() {
        pw_thread_loop_lock(loop);
        send();
        pw_thread_loop_unlock(loop);
    }
};

TestVideoProducer::TestVideoProducer(int remoteFd, int width, int height, bool damageMetadata,
                                     int buffers, bool memfdBuffers)
    : d(std::make_unique<Impl>()) {
    d->fd = remoteFd;
    d->width = width;
    d->height = height;
    d->damageMetadata = damageMetadata;
    d->buffers = buffers;
    d->memfdBuffers = memfdBuffers;
    // Four bytes a pixel, all zero, so parts never painted stay black.
    d->picture.assign(size_t(width) * size_t(height) * 4, 0);
}

// Stream and core go under the loop lock, the stream first because it was made on the core. The
// lock is released before the stop, which joins the loop's thread, and the context is destroyed
// once that thread no longer runs. Without a loop start() was never called, so the descriptor
// still belongs to this object.
TestVideoProducer::~TestVideoProducer() {
    if (d->loop) {
        pw_thread_loop_lock(d->loop);
        if (d->stream) pw_stream_destroy(d->stream);
        if (d->core) pw_core_disconnect(d->core);
        pw_thread_loop_unlock(d->loop);
        pw_thread_loop_stop(d->loop);
        if (d->context) pw_context_destroy(d->context);
        pw_thread_loop_destroy(d->loop);
    } else if (d->fd >= 0) {
        ::close(d->fd);
    }
}

bool TestVideoProducer::start(QString* error) {
    pw_init(nullptr, nullptr);
    d->loop = pw_thread_loop_new("test-producer", nullptr);
    d->context = pw_context_new(pw_thread_loop_get_loop(d->loop), nullptr, 0);
    pw_thread_loop_start(d->loop);
    // The loop's thread is already running, so the PipeWire calls from here to the unlock need its
    // lock.
    pw_thread_loop_lock(d->loop);
    d->core = pw_context_connect_fd(d->context, d->fd, nullptr, 0);
    // PipeWire owns the descriptor from the connect call on, even when it fails; -1 marks it as
    // given away.
    d->fd = -1;
    if (!d->core) {
        pw_thread_loop_unlock(d->loop);
        if (error) *error = "cannot connect to the daemon";
        return false;
    }
    d->stream = pw_stream_new(d->core, "kelvra-test-producer",
                              pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source",
                                                PW_KEY_MEDIA_TYPE, "Video", nullptr));
    d->events.version = PW_VERSION_STREAM_EVENTS;
    d->events.state_changed = &Impl::onState;
    d->events.param_changed = &Impl::onParam;
    d->events.add_buffer = &Impl::onAddBuffer;
    d->events.remove_buffer = &Impl::onRemoveBuffer;
    d->events.trigger_done = &Impl::onTriggerDone;
    // The Impl pointer comes back as `data` in the callbacks; the listener and the events table
    // live in Impl because PipeWire keeps using both.
    pw_stream_add_listener(d->stream, &d->listener, &d->events, d.get());
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size{uint32_t(d->width), uint32_t(d->height)};
    // A rate of 0/1 stands for a variable frame rate, which suits frames sent on demand.
    spa_fraction rate{0, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
        SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    // As a driver the stream starts graph cycles itself, which send() relies on. With memfdBuffers
    // the allocation flag leaves the memory to onAddBuffer.
    const int res = pw_stream_connect(
        d->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                        (d->memfdBuffers ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0)),
        params, 1);
    // Must come before the wait below: the callbacks need the loop to move on and deliver the node
    // id.
    pw_thread_loop_unlock(d->loop);
    if (res < 0) {
        if (error) *error = "the stream does not connect";
        return false;
    }
    if (!pumpUntil([&] { return d->node != SPA_ID_INVALID; }, 10000)) {
        if (error) *error = "the stream got no node";
        return false;
    }
    return true;
}

uint32_t TestVideoProducer::nodeId() const { return d->node; }
bool TestVideoProducer::streaming() const { return d->running; }
int TestVideoProducer::sent() const { return d->sent; }

// The rectangle must lie inside the picture, as nothing is clipped. It becomes the whole damage of
// the frame, replacing that of the one before.
void TestVideoProducer::paint(const ScreenRect& rect, uint32_t rgb) {
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        for (int y = rect.y; y < rect.y + rect.height; ++y)
            for (int x = rect.x; x < rect.x + rect.width; ++x) {
                // In a picture 100 pixels wide, x = 3 and y = 2 give (200 + 3) * 4 = byte 812.
                uint8_t* p = d->picture.data() + (size_t(y) * size_t(d->width) + size_t(x)) * 4;
                // Lowest byte first gives the BGRx order: 0x112233 is stored as 33 22 11 ff.
                p[0] = uint8_t(rgb);
                p[1] = uint8_t(rgb >> 8);
                p[2] = uint8_t(rgb >> 16);
                p[3] = 0xff;
            }
        d->damage = {rect};
        d->empty = false;
    }
    d->trigger();
}

// `bgrx` is addressed with the same coordinates as the stored picture, so it points at the top
// left of a full picture, not of a part. Its stride is in bytes and may include padding. Pixels
// outside `parts` keep their old values.
void TestVideoProducer::put(const uint8_t* bgrx, int stride, const std::vector<ScreenRect>& parts) {
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        for (const ScreenRect& r : parts)
            for (int y = r.y; y < r.y + r.height; ++y)
                std::memcpy(d->picture.data() + (size_t(y) * size_t(d->width) + size_t(r.x)) * 4,
                            bgrx + size_t(y) * size_t(stride) + size_t(r.x) * 4,
                            size_t(r.width) * 4);
        d->damage = parts;
        d->empty = false;
    }
    // Called after the block above has released the mutex, which send() takes again.
    d->trigger();
}

void TestVideoProducer::sendNothingNew() {
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // The stored picture stays as it is; the flag holds until the next paint or put clears it.
        d->empty = true;
    }
    d->trigger();
}

}  // namespace kelvra::test
