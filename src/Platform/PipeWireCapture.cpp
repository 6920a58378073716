#include "Platform/PipeWireCapture.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <linux/dma-buf.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "Platform/Log.h"
#include "Platform/PipeWireLibrary.h"
#include "Platform/ScreenStream.h"

namespace kelvra {

namespace {

using Clock = std::chrono::steady_clock;

// A stream that gives no picture this long after it was opened counts as unreadable (a desktop
// may take a moment to start it).
constexpr auto kFirstPictureWithin = 2 * kUnreadableAfter;
// Damage rectangles a buffer may carry; more are merged into the whole picture by the producer.
constexpr int kDamageRegions = 16;

// The PipeWire calls. open() checks first that the library opened; everything else here runs
// only after that (the connection, the stream and their callbacks).
const PipeWireLibrary& pw() { return *pipeWireLibrary(); }

ScreenRect clip(const ScreenRect& r, int width, int height) {
    const int x0 = std::clamp(r.x, 0, width), y0 = std::clamp(r.y, 0, height);
    const int x1 = std::clamp(r.x + r.width, 0, width),
              y1 = std::clamp(r.y + r.height, 0, height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

void copyRect(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, const ScreenRect& r) {
    for (int y = r.y; y < r.y + r.height; ++y)
        std::memcpy(dst + size_t(y) * size_t(dstStride) + size_t(r.x) * 4,
                    src + size_t(y) * size_t(srcStride) + size_t(r.x) * 4, size_t(r.width) * 4);
}

// Where in its file the mapping that holds `address` maps it (/proc/self/maps); none when no
// mapping holds it.
std::optional<uint64_t> fileOffsetOf(const void* address) {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return std::nullopt;
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::optional<uint64_t> found;
    char line[512];
    while (!found && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        unsigned long long offset = 0;
        if (std::sscanf(line, "%lx-%lx %*s %llx", &start, &end, &offset) == 3 && at >= start &&
            at < end)
            found = uint64_t(offset) + (at - start);
    }
    std::fclose(maps);
    return found;
}

// A stream buffer's memory, mapped here for reading (shared memory or a DMA-BUF), from the buffer's
// arrival to its removal, or longer: a buffer the grabbing thread still reads when the stream
// removes it stays mapped until that thread lets it go, so a picture handed out never goes from
// under its reader. Buffers PipeWire made for the stream lie in one block of shared memory that
// PipeWire maps (their data a plain pointer into it): the block is found in the connection's
// memory pool and mapped here too, at the buffer's place in it.
struct BufferMapping {
    uint8_t* address = nullptr;  // of the mapping
    size_t length = 0;
    const uint8_t* data = nullptr;  // the buffer's first byte (address + the page offset)
    size_t size = 0;                // bytes from data on
    int dmaBuf = -1;                // own descriptor of a DMA-BUF, for its read syncs; else -1
    bool removed = false;           // the stream dropped the buffer: never queued again

    // Null when the buffer's memory cannot be mapped.
    static BufferMapping* make(const spa_data& d, pw_core* core) {
        int fd = -1;
        uint64_t offset = 0;
        if ((d.type == SPA_DATA_MemFd || d.type == SPA_DATA_DmaBuf) && d.fd >= 0) {
            fd = int(d.fd);
            offset = d.mapoffset;
        } else if (d.type == SPA_DATA_MemPtr && d.data && core) {
            const pw_memblock* block =
                pw().pw_mempool_find_ptr(pw().pw_core_get_mempool(core), d.data);
            const std::optional<uint64_t> at = block ? fileOffsetOf(d.data) : std::nullopt;
            // (A block PipeWire imported does not know its size: the file's is taken.)
            struct stat file {};
            if (!at || block->fd < 0 || ::fstat(block->fd, &file) < 0 ||
                *at + d.maxsize > uint64_t(file.st_size))
                return nullptr;
            fd = block->fd;
            offset = *at;
        }
        if (fd < 0 || d.maxsize == 0) return nullptr;
        const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
        const uint64_t start = offset / page * page;
        const size_t skip = size_t(offset - start);
        const size_t length = skip + size_t(d.maxsize);
        void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, off_t(start));
        if (address == MAP_FAILED) return nullptr;
        auto* m = new BufferMapping;
        m->address = static_cast<uint8_t*>(address);
        m->length = length;
        m->data = m->address + skip;
        m->size = d.maxsize;
        if (d.type == SPA_DATA_DmaBuf) m->dmaBuf = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return m;
    }
    void syncRead(bool start) const {
        if (dmaBuf < 0) return;
        dma_buf_sync sync{uint64_t(start ? DMA_BUF_SYNC_START : DMA_BUF_SYNC_END) |
                          DMA_BUF_SYNC_READ};
        ::ioctl(dmaBuf, DMA_BUF_IOCTL_SYNC, &sync);
    }
    ~BufferMapping() {
        ::munmap(address, length);
        if (dmaBuf >= 0) ::close(dmaBuf);
    }
};

}  // namespace

// The connection to PipeWire over a granted remote: its own loop thread, context and core. Made
// once per ScreenStream and shared by the captures that follow each other on it.
struct PipeWireConnection {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_core_events coreEvents{};
    std::atomic<bool> failed{false};
    // The newest picture of the capture that ended last, for the next one: a capture restarted
    // on a still screen has a picture at once, as it would reading the X display.
    std::mutex keptMutex;
    std::vector<uint8_t> kept;
    int keptWidth = 0, keptHeight = 0;

    static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
        if (id != PW_ID_CORE) return;
        auto* self = static_cast<PipeWireConnection*>(data);
        if (!self->failed.exchange(true))
            KLOG_ERROR("screen stream: PipeWire error {}: {}", res, message ? message : "");
    }

    // Takes `fd`. Null when PipeWire cannot be reached over it.
    static std::shared_ptr<PipeWireConnection> make(int fd) {
        static std::once_flag once;
        std::call_once(once, [] { pw().pw_init(nullptr, nullptr); });
        auto c = std::make_shared<PipeWireConnection>();
        c->loop = pw().pw_thread_loop_new("kelvra-screen", nullptr);
        c->context = c->loop
                         ? pw().pw_context_new(pw().pw_thread_loop_get_loop(c->loop), nullptr, 0)
                         : nullptr;
        if (!c->context || pw().pw_thread_loop_start(c->loop) < 0) {
            ::close(fd);
            return nullptr;
        }
        pw().pw_thread_loop_lock(c->loop);
        c->core = pw().pw_context_connect_fd(c->context, fd, nullptr, 0);
        if (c->core) {
            c->coreEvents.version = PW_VERSION_CORE_EVENTS;
            c->coreEvents.error = &onCoreError;
            pw_core_add_listener(c->core, &c->coreListener, &c->coreEvents, c.get());
        }
        pw().pw_thread_loop_unlock(c->loop);
        return c->core ? c : nullptr;
    }

    ~PipeWireConnection() {
        if (loop) pw().pw_thread_loop_lock(loop);
        if (core) {
            spa_hook_remove(&coreListener);
            pw().pw_core_disconnect(core);
        }
        if (loop) {
            pw().pw_thread_loop_unlock(loop);
            pw().pw_thread_loop_stop(loop);
        }
        if (context) pw().pw_context_destroy(context);
        if (loop) pw().pw_thread_loop_destroy(loop);
    }
};

struct PipeWireCapture::Impl {
    // A picture as grab() hands it out: in a stream buffer held back from the stream while it is
    // read (the usual way: nothing is copied), or in a frame of this capture's own (a buffer that
    // must go back at once, or the picture kept from the capture before).
    struct Picture {
        const uint8_t* data = nullptr;
        int width = 0, height = 0, stride = 0;
        pw_buffer* buffer = nullptr;        // held: queued back when the picture is let go
        BufferMapping* mapping = nullptr;   // the held buffer's memory
        int frame = -1;                     // else the own frame it is in
        bool isSet() const { return data != nullptr; }
    };
    // An own frame, and where it missed the pictures that went elsewhere since it was written.
    struct Frame {
        std::vector<uint8_t> pixels;  // rows of width * 4 bytes
        int width = 0, height = 0;
        std::vector<ScreenRect> missed;
        bool missedAll = true;
    };
    // Buffers the stream must have for pictures to be held. A held buffer goes back when let go,
    // and the stream hands back to the producer one buffer a cycle only: with the two held here
    // and what waits to go back, a producer that makes a picture only when it has a free buffer
    // (and cycles only when it makes one) could be left without any with four, and stop. Five
    // leave it one at all times; with fewer, each picture is copied out and its buffer goes back
    // at once.
    static constexpr int kBuffersToHold = 5;
    // Missed parts an own frame follows; more copy the whole picture into it.
    static constexpr size_t kMaxMissedParts = 64;

    std::shared_ptr<ScreenStream> stream;
    std::string error;

    std::shared_ptr<PipeWireConnection> connection;
    pw_stream* pwStream = nullptr;
    spa_hook streamListener{};
    pw_stream_events streamEvents{};
    Clock::time_point openedAt;
    bool opened = false;

    // Shared between PipeWire's thread and the grabbing thread, under the lock.
    std::mutex mutex;
    std::vector<BufferMapping*> mappings;  // of the stream's buffers, and of removed ones held
    int buffers = 0;                       // the stream's buffers now
    Picture newest;                        // arrived since the last grab
    Picture reading;                       // handed out by the last grab
    Frame frames[2];
    int width = 0, height = 0;             // of the newest picture
    std::vector<ScreenRect> pending;       // changed since the last grab
    bool pendingAll = false;
    bool failed = false;
    bool gotPicture = false;
    uint64_t received = 0, withDamage = 0, copied = 0;

    // The grabbing thread's.
    std::vector<ScreenRect> changed;

    void fail(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed) KLOG_ERROR("screen stream: {}", why);
        failed = true;
    }

    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error) {
        auto* self = static_cast<Impl*>(data);
        KLOG_INFO("screen stream: {} -> {}", pw().pw_stream_state_as_string(old),
                  pw().pw_stream_state_as_string(state));
        if (state == PW_STREAM_STATE_ERROR)
            self->fail(fmt::format("stream error: {}", error ? error : ""));
        else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)
            self->fail("the stream ended");
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
            mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        KLOG_INFO("screen stream: {} x {}, format {}", info.size.width, info.size.height,
                  int(info.format));
        if (info.size.width > 0 && info.size.height > 0)
            self->stream->setSize(int(info.size.width), int(info.size.height));

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[3];
        const int dataTypes =
            (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf);
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(int(sizeof(spa_meta_header)))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region)) * kDamageRegions,
                                     int(sizeof(spa_meta_region)),
                                     int(sizeof(spa_meta_region)) * kDamageRegions)));
        pw().pw_stream_update_params(self->pwStream, params, 3);
    }

    // The stream's buffers come and go on PipeWire's thread. Their memory is mapped here, once
    // per buffer (the stream maps nothing: PW_STREAM_FLAG_MAP_BUFFERS is not asked for).
    static void onAddBuffer(void* data, pw_buffer* b) {
        auto* self = static_cast<Impl*>(data);
        BufferMapping* m =
            b->buffer->n_datas > 0
                ? BufferMapping::make(b->buffer->datas[0], self->connection->core)
                : nullptr;
        b->user_data = m;
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->buffers;
        if (m) self->mappings.push_back(m);
    }

    static void onRemoveBuffer(void* data, pw_buffer* b) {
        auto* self = static_cast<Impl*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        --self->buffers;
        auto* m = static_cast<BufferMapping*>(b->user_data);
        b->user_data = nullptr;
        // A held picture keeps its memory (mapped here) and is never queued back.
        for (Picture* p : {&self->newest, &self->reading})
            if (p->buffer == b) p->buffer = nullptr;
        if (!m) return;
        m->removed = true;
        if (self->newest.mapping != m && self->reading.mapping != m) self->dropMapping(m);
    }

    // Under the lock.
    void dropMapping(BufferMapping* m) {
        mappings.erase(std::remove(mappings.begin(), mappings.end(), m), mappings.end());
        delete m;
    }

    // Lets a picture go: its buffer back to the stream (PipeWire's loop locked, the lock held),
    // or its memory unmapped when the stream removed the buffer meanwhile.
    void letGo(Picture& p) {
        if (p.mapping) {
            p.mapping->syncRead(false);
            if (p.mapping->removed) dropMapping(p.mapping);
        }
        if (p.buffer && pwStream) pw().pw_stream_queue_buffer(pwStream, p.buffer);
        p = {};
    }

    static void onProcess(void* data) { static_cast<Impl*>(data)->process(); }

    void process() {
        // Only the newest buffer counts; older ones go back at once.
        pw_buffer* latest = nullptr;
        while (pw_buffer* next = pw().pw_stream_dequeue_buffer(pwStream)) {
            if (latest) pw().pw_stream_queue_buffer(pwStream, latest);
            latest = next;
        }
        if (latest && !take(latest)) pw().pw_stream_queue_buffer(pwStream, latest);
    }

    // Takes a new buffer in as the newest picture. True when it is held (it goes back to the
    // stream when let go); false when it goes back at once (copied, or nothing new in it).
    bool take(pw_buffer* b) {
        spa_buffer* buffer = b->buffer;
        if (buffer->n_datas < 1) return false;
        if (const auto* header = static_cast<const spa_meta_header*>(
                spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
            header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
            return false;
        const spa_data& d = buffer->datas[0];
        if (!d.chunk || d.chunk->size == 0) return false;  // nothing new

        const int w = stream->width(), h = stream->height();
        if (w <= 0 || h <= 0) return false;
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
        const size_t needed = size_t(d.chunk->offset) + size_t(stride) * size_t(h - 1) +
                              size_t(w) * 4;
        if (stride < w * 4 || needed > d.maxsize) return false;

        auto* mapping = static_cast<BufferMapping*>(b->user_data);
        // Read through the own mapping where there is one (it is the same memory).
        const uint8_t* base = mapping ? mapping->data : static_cast<const uint8_t*>(d.data);
        if (!base || (mapping && needed > mapping->size)) {
            if (d.type == SPA_DATA_DmaBuf) fail("a DMA-BUF picture cannot be mapped");
            return false;
        }
        const uint8_t* src = base + d.chunk->offset;

        std::vector<ScreenRect> parts;
        bool damageMeta = false;
        if (spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage)) {
            damageMeta = true;
            spa_meta_region* region;
            spa_meta_for_each(region, meta) {
                if (!spa_meta_region_is_valid(region)) break;
                const ScreenRect r = clip({region->region.position.x, region->region.position.y,
                                           int(region->region.size.width),
                                           int(region->region.size.height)},
                                          w, h);
                if (!r.isEmpty()) parts.push_back(r);
            }
        }

        std::lock_guard<std::mutex> lock(mutex);
        const bool whole = parts.empty() || w != width || h != height || !gotPicture;
        if (whole) parts.assign(1, {0, 0, w, h});
        width = w;
        height = h;
        // Held when the stream has buffers enough to spare two; else copied out here, into the
        // own frame not being read, and the buffer goes back at once.
        const bool hold = mapping && buffers >= kBuffersToHold;
        letGo(newest);  // superseded before it was grabbed
        if (hold) {
            mapping->syncRead(true);
            newest = {src, w, h, stride, b, mapping, -1};
            for (Frame& f : frames) miss(f, parts);
        } else {
            const int index = reading.frame == 0 ? 1 : 0;
            if (mapping) mapping->syncRead(true);
            write(index, src, stride, w, h, parts);
            if (mapping) mapping->syncRead(false);
            ++copied;
            miss(frames[1 - index], parts);
            newest = {frames[index].pixels.data(), w, h, w * 4, nullptr, nullptr, index};
        }
        if (whole) {
            pendingAll = true;
            pending.clear();
        } else if (!pendingAll) {
            pending.insert(pending.end(), parts.begin(), parts.end());
        }
        gotPicture = true;
        ++received;
        if (damageMeta) ++withDamage;
        return hold;
    }

    // Under the lock: `frame` did not get a picture that changed in `parts`.
    static void miss(Frame& frame, const std::vector<ScreenRect>& parts) {
        if (frame.missedAll) return;
        if (frame.missed.size() + parts.size() > kMaxMissedParts) {
            frame.missedAll = true;
            frame.missed.clear();
        } else {
            frame.missed.insert(frame.missed.end(), parts.begin(), parts.end());
        }
    }

    // Under the lock: brings own frame `index` up to the picture at `src`, which changed in
    // `parts` since the one before it; only what the frame lacks is copied.
    void write(int index, const uint8_t* src, int stride, int w, int h,
               const std::vector<ScreenRect>& parts) {
        Frame& f = frames[index];
        if (f.width != w || f.height != h) {
            f.pixels.assign(size_t(w) * size_t(h) * 4, 0);
            f.width = w;
            f.height = h;
            f.missedAll = true;
        }
        if (f.missedAll) {
            copyRect(f.pixels.data(), w * 4, src, stride, {0, 0, w, h});
        } else {
            for (const ScreenRect& r : f.missed) copyRect(f.pixels.data(), w * 4, src, stride, r);
            for (const ScreenRect& r : parts) copyRect(f.pixels.data(), w * 4, src, stride, r);
        }
        f.missed.clear();
        f.missedAll = false;
    }

    // The picture to keep for the capture after this one: a copy of the newest (read through the
    // own mappings, or the own frames).
    void keepNewest() {
        std::lock_guard<std::mutex> lock(mutex);
        const Picture& p = newest.isSet() ? newest : reading;
        if (!gotPicture || failed || !p.isSet()) return;
        std::vector<uint8_t> kept(size_t(p.width) * size_t(p.height) * 4);
        copyRect(kept.data(), p.width * 4, p.data, p.stride, {0, 0, p.width, p.height});
        std::lock_guard<std::mutex> keptLock(connection->keptMutex);
        connection->kept = std::move(kept);
        connection->keptWidth = p.width;
        connection->keptHeight = p.height;
    }

    void close() {
        if (!connection) return;
        keepNewest();
        pw().pw_thread_loop_lock(connection->loop);
        {
            // The buffers held go back to the stream before it goes: the producer keeps them
            // for its other consumers.
            std::lock_guard<std::mutex> lock(mutex);
            letGo(newest);
            letGo(reading);
        }
        if (pwStream) {
            spa_hook_remove(&streamListener);
            pw().pw_stream_destroy(pwStream);
            pwStream = nullptr;
        }
        pw().pw_thread_loop_unlock(connection->loop);
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (BufferMapping* m : mappings) delete m;
            mappings.clear();
        }
        connection.reset();
    }

    // Starts from the picture the capture before this one left, when the stream still has its
    // size.
    void takeKeptPicture() {
        std::lock_guard<std::mutex> keptLock(connection->keptMutex);
        if (connection->kept.empty() || connection->keptWidth != stream->width() ||
            connection->keptHeight != stream->height())
            return;
        std::lock_guard<std::mutex> lock(mutex);
        Frame& f = frames[0];
        f.pixels = std::move(connection->kept);
        f.width = width = connection->keptWidth;
        f.height = height = connection->keptHeight;
        f.missedAll = false;
        connection->kept.clear();
        newest = {f.pixels.data(), width, height, width * 4, nullptr, nullptr, 0};
        gotPicture = true;
        pendingAll = true;
    }
};

PipeWireCapture::PipeWireCapture(std::shared_ptr<ScreenStream> stream)
    : d(std::make_unique<Impl>()) {
    d->stream = std::move(stream);
}

PipeWireCapture::~PipeWireCapture() { d->close(); }

bool PipeWireCapture::open() {
    d->openedAt = Clock::now();
    d->opened = true;
    std::string why;
    if (!pipeWireLibrary(&why)) {
        d->error = "PipeWire cannot be opened: " + why;
        return false;
    }
    d->connection = std::static_pointer_cast<PipeWireConnection>(d->stream->connection(
        [](int fd) -> std::shared_ptr<void> { return PipeWireConnection::make(fd); }));
    if (!d->connection || d->connection->failed) {
        d->connection.reset();
        d->error = "the screen stream's PipeWire remote cannot be reached";
        return false;
    }
    d->takeKeptPicture();
    pw_thread_loop* const loop = d->connection->loop;
    pw().pw_thread_loop_lock(loop);
    d->pwStream =
        pw().pw_stream_new(d->connection->core, "kelvra-screen",
                           pw().pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                                                  // The granted node only: never another.
                                                  PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
    if (!d->pwStream) {
        pw().pw_thread_loop_unlock(loop);
        d->error = "no PipeWire stream";
        return false;
    }
    d->streamEvents.version = PW_VERSION_STREAM_EVENTS;
    d->streamEvents.state_changed = &Impl::onStateChanged;
    d->streamEvents.param_changed = &Impl::onParamChanged;
    d->streamEvents.process = &Impl::onProcess;
    d->streamEvents.add_buffer = &Impl::onAddBuffer;
    d->streamEvents.remove_buffer = &Impl::onRemoveBuffer;
    pw().pw_stream_add_listener(d->pwStream, &d->streamListener, &d->streamEvents, d.get());

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle defSize{uint32_t(std::max(1, d->stream->width())),
                          uint32_t(std::max(1, d->stream->height()))};
    spa_rectangle minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction defRate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
    const int res = pw().pw_stream_connect(
        d->pwStream, PW_DIRECTION_INPUT, d->stream->node(),
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT), params, 1);
    pw().pw_thread_loop_unlock(loop);
    if (res < 0) {
        d->error =
            fmt::format("the screen stream (node {}) cannot be connected", d->stream->node());
        return false;
    }
    KLOG_INFO("screen stream: connecting to node {}", d->stream->node());
    return true;
}

const std::string& PipeWireCapture::errorString() const { return d->error; }

bool PipeWireCapture::hasChanged() {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->gotPicture && (d->pendingAll || !d->pending.empty());
}

bool PipeWireCapture::grab(BgraImage& out) {
    if (!d->connection) return false;
    // The picture read until now goes back to the stream here: PipeWire's loop is locked first,
    // as its own thread holds it while it takes the lock.
    pw_thread_loop* const loop = d->connection->loop;
    pw().pw_thread_loop_lock(loop);
    bool grabbed = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->gotPicture) {
            if (d->newest.isSet()) {
                d->letGo(d->reading);
                d->reading = d->newest;
                d->newest = {};
            }
            const Impl::Picture& p = d->reading;
            d->changed.clear();
            if (d->pendingAll)
                d->changed.push_back({0, 0, p.width, p.height});
            else
                d->changed = d->pending;
            d->pending.clear();
            d->pendingAll = false;
            out = {p.data, p.width, p.height, p.stride};
            grabbed = true;
        }
    }
    pw().pw_thread_loop_unlock(loop);
    return grabbed;
}

const std::vector<ScreenRect>& PipeWireCapture::changedParts() const { return d->changed; }

bool PipeWireCapture::unreadable() {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->failed || (d->connection && d->connection->failed)) return true;
    return d->opened && !d->gotPicture && Clock::now() - d->openedAt >= kFirstPictureWithin;
}

uint64_t PipeWireCapture::picturesReceived() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->received;
}

uint64_t PipeWireCapture::picturesWithDamage() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->withDamage;
}

uint64_t PipeWireCapture::picturesCopied() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->copied;
}

}  // namespace kelvra
