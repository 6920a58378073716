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
#include <memory>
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
// removes it stays mapped until its last lease ends, so a picture handed out never goes from
// under its reader. Buffers PipeWire made for the stream lie in one block of shared memory that
// PipeWire maps (their data a plain pointer into it): the block is found in the connection's
// memory pool and mapped here too, at the buffer's place in it.
struct BufferMapping {
    uint8_t* address = nullptr;  // of the mapping
    size_t length = 0;
    const uint8_t* data = nullptr;  // the buffer's first byte (address + the page offset)
    size_t size = 0;                // bytes from data on
    int dmaBuf = -1;                // own descriptor of a DMA-BUF, for its read syncs; else -1

    // Null when the buffer's memory cannot be mapped.
    static std::unique_ptr<BufferMapping> make(const spa_data& d, pw_core* core) {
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
        auto m = std::make_unique<BufferMapping>();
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
    BufferMapping() = default;
    BufferMapping(const BufferMapping&) = delete;
    BufferMapping& operator=(const BufferMapping&) = delete;
    ~BufferMapping() {
        ::munmap(address, length);
        if (dmaBuf >= 0) ::close(dmaBuf);
    }
};

// One buffer of the stream as this capture knows it, from its arrival (add_buffer) on, for as long
// as the stream has it or a lease holds it.
struct StreamBuffer {
    pw_buffer* buffer = nullptr;
    std::unique_ptr<BufferMapping> mapping;  // null: its memory cannot be mapped here
    bool removed = false;  // the stream dropped it: never queued again (PipeWire's loop locked)
};

// A stream buffer taken out of the stream while a picture in it is read: it goes back to the
// stream when the lease ends, or, when the stream removed it meanwhile, its memory mapped here
// goes with the last lease. Moves only.
//
// Ending a lease takes PipeWire's loop lock (a recursive one: PipeWire's own thread and close()
// hold it already), so a lease never ends under the capture's lock unless PipeWire's loop lock was
// taken first, the order everywhere.
class BufferLease {
public:
    BufferLease() = default;
    // `reading`: a DMA-BUF's read sync runs from now until the lease ends.
    BufferLease(pw_thread_loop* loop, pw_stream* stream, std::shared_ptr<StreamBuffer> buffer,
                bool reading)
        : loop_(loop), stream_(stream), buffer_(std::move(buffer)), reading_(reading) {
        if (reading_ && buffer_->mapping) buffer_->mapping->syncRead(true);
    }
    BufferLease(BufferLease&& other) noexcept { *this = std::move(other); }
    BufferLease& operator=(BufferLease&& other) noexcept {
        if (this != &other) {
            end();
            loop_ = other.loop_;
            stream_ = other.stream_;
            buffer_ = std::move(other.buffer_);
            reading_ = other.reading_;
            other.buffer_.reset();
        }
        return *this;
    }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;
    ~BufferLease() { end(); }

    explicit operator bool() const { return buffer_ != nullptr; }
    const StreamBuffer* buffer() const { return buffer_.get(); }
    const BufferMapping* mapping() const { return buffer_ ? buffer_->mapping.get() : nullptr; }

    // Gives the buffer back now.
    void end() {
        if (!buffer_) return;
        if (reading_ && buffer_->mapping) buffer_->mapping->syncRead(false);
        pw().pw_thread_loop_lock(loop_);
        if (!buffer_->removed && stream_) pw().pw_stream_queue_buffer(stream_, buffer_->buffer);
        pw().pw_thread_loop_unlock(loop_);
        buffer_.reset();
    }

private:
    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    std::shared_ptr<StreamBuffer> buffer_;
    bool reading_ = false;
};

// Changed parts of the picture gathered over several pictures; more than kMaxParts make the whole
// picture changed.
struct Damage {
    static constexpr size_t kMaxParts = 64;
    std::vector<ScreenRect> parts;
    bool all = false;

    bool isEmpty() const { return !all && parts.empty(); }
    void addAll() {
        all = true;
        parts.clear();
    }
    void add(const std::vector<ScreenRect>& more) {
        if (all) return;
        if (parts.size() + more.size() > kMaxParts)
            addAll();
        else
            parts.insert(parts.end(), more.begin(), more.end());
    }
    void add(const Damage& more) {
        if (more.all)
            addAll();
        else
            add(more.parts);
    }
    void clear() {
        all = false;
        parts.clear();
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
    // read (the usual way: nothing is copied), or in a frame of this capture's own (a picture
    // copied out of its buffer, or the picture kept from the capture before). The newest picture
    // may also wait in its buffer for grab() to copy it into an own frame.
    struct Picture {
        const uint8_t* data = nullptr;
        int width = 0, height = 0, stride = 0;
        BufferLease lease;        // the stream buffer it is in, if any
        int frame = -1;           // else the own frame it is in
        bool copyAtGrab = false;  // in `lease`'s buffer, to be copied into an own frame by grab()
        bool isSet() const { return data != nullptr; }
        BgraImage image() const { return {data, width, height, stride}; }
    };
    // An own frame, and where the pictures that came since it was written changed. Its pixels are
    // written by grab() while `writing` is set (outside the lock), else by PipeWire's thread under
    // the lock; never while a picture handed out is in it.
    struct Frame {
        std::vector<uint8_t> pixels;  // rows of width * 4 bytes
        int width = 0, height = 0;
        Damage missed;  // under the lock
        bool writing = false;
        Frame() { missed.addAll(); }
    };
    // Buffers the stream must have for pictures to be held while they are read. A held buffer
    // goes back when let go, and the stream hands back to the producer one buffer a cycle only:
    // with the two held here and what waits to go back, a producer that makes a picture only when
    // it has a free buffer (and cycles only when it makes one) could be left without any with
    // four, and stop. Five leave it one at all times.
    static constexpr int kBuffersToHold = 5;
    // With fewer, the newest picture waits in its buffer until grab() copies it (only what the own
    // frame lacks) and lets the buffer go: with that one and the one on its way back, three leave
    // the producer one. A stream of fewer buffers still has each picture copied as it comes, on
    // PipeWire's thread, and its buffer goes back at once.
    static constexpr int kBuffersToCopyAtGrab = 3;

    // What a buffer from the stream brings.
    struct Arrival {
        enum class Kind { Nothing, Unusable, Picture };
        Kind kind = Kind::Nothing;
        const uint8_t* src = nullptr;
        int width = 0, height = 0, stride = 0;
        Damage damage;  // against the picture before it in the stream
        bool damageMeta = false;
    };

    std::shared_ptr<ScreenStream> stream;
    std::string error;

    std::shared_ptr<PipeWireConnection> connection;
    pw_stream* pwStream = nullptr;
    spa_hook streamListener{};
    pw_stream_events streamEvents{};
    Clock::time_point openedAt;
    bool opened = false;

    // PipeWire's thread's (or the loop locked).
    std::vector<std::shared_ptr<StreamBuffer>> streamBuffers;
    // Where pictures that went back to the stream unseen changed: the next picture taken brings
    // those changes too.
    Damage unseen;

    // Shared between PipeWire's thread and the grabbing thread, under the lock.
    std::mutex mutex;
    Picture newest;   // arrived since the last grab
    Picture reading;  // handed out by the last grab
    Frame frames[2];
    int width = 0, height = 0;  // of the newest picture
    Damage pending;             // changed since the last grab
    bool failed = false;
    bool gotPicture = false;
    uint64_t received = 0, withDamage = 0, copied = 0, superseded = 0;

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
        auto buffer = std::make_shared<StreamBuffer>();
        buffer->buffer = b;
        if (b->buffer->n_datas > 0)
            buffer->mapping = BufferMapping::make(b->buffer->datas[0], self->connection->core);
        b->user_data = buffer.get();
        self->streamBuffers.push_back(std::move(buffer));
    }

    static void onRemoveBuffer(void* data, pw_buffer* b) {
        auto* self = static_cast<Impl*>(data);
        auto* gone = static_cast<StreamBuffer*>(b->user_data);
        b->user_data = nullptr;
        const auto it = std::find_if(self->streamBuffers.begin(), self->streamBuffers.end(),
                                     [&](const auto& p) { return p.get() == gone; });
        if (it == self->streamBuffers.end()) return;
        // A lease on it never queues it again, and keeps the memory mapped here.
        gone->removed = true;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            // A picture waiting for the grab in memory that was not mapped here goes with the
            // buffer: the next picture changes as a whole.
            if (self->newest.lease.buffer() == gone && !gone->mapping) {
                self->newest = {};
                self->unseen.addAll();
            }
        }
        self->streamBuffers.erase(it);
    }

    std::shared_ptr<StreamBuffer> streamBufferOf(pw_buffer* b) const {
        for (const auto& p : streamBuffers)
            if (p.get() == b->user_data) return p;
        return nullptr;
    }

    static void onProcess(void* data) { static_cast<Impl*>(data)->process(); }

    // Takes what waits in the stream. Where several pictures wait (PipeWire's thread came late),
    // the newest is taken and the older ones go back unseen, their changes added to the newest
    // one's; a buffer without data between them changes nothing, and one flagged corrupted or
    // unreadable changes the whole picture.
    void process() {
        pw_buffer* latest = nullptr;
        Arrival picture;
        uint64_t skipped = 0, skippedWithDamage = 0;
        while (pw_buffer* next = pw().pw_stream_dequeue_buffer(pwStream)) {
            Arrival arrival = inspect(next);
            if (arrival.kind != Arrival::Kind::Picture) {
                if (arrival.kind == Arrival::Kind::Unusable) unseen.add(arrival.damage);
                pw().pw_stream_queue_buffer(pwStream, next);
                continue;
            }
            if (latest) {
                unseen.add(picture.damage);
                ++skipped;
                skippedWithDamage += picture.damageMeta;
                pw().pw_stream_queue_buffer(pwStream, latest);
            }
            latest = next;
            picture = std::move(arrival);
        }
        if (skipped) {
            std::lock_guard<std::mutex> lock(mutex);
            received += skipped;
            withDamage += skippedWithDamage;
            superseded += skipped;
        }
        if (latest && !take(latest, picture)) pw().pw_stream_queue_buffer(pwStream, latest);
    }

    // What `b` brings: nothing new (no data: a producer's "nothing changed", as a cursor-only
    // update), a picture that cannot be used, or a picture and where it changed.
    Arrival inspect(pw_buffer* b) {
        Arrival a;
        spa_buffer* buffer = b->buffer;
        if (buffer->n_datas < 1) return a;
        const spa_data& d = buffer->datas[0];
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        const bool corrupted = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
        if (!corrupted && (!d.chunk || d.chunk->size == 0)) return a;  // nothing new
        // From here on the picture changed, where cannot be told unless it is read.
        a.kind = Arrival::Kind::Unusable;
        a.damage.addAll();
        if (corrupted) return a;

        const int w = stream->width(), h = stream->height();
        if (w <= 0 || h <= 0) return a;
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
        const size_t needed = size_t(d.chunk->offset) + size_t(stride) * size_t(h - 1) +
                              size_t(w) * 4;
        if (stride < w * 4 || needed > d.maxsize) return a;

        const auto* own = static_cast<const StreamBuffer*>(b->user_data);
        const BufferMapping* mapping = own ? own->mapping.get() : nullptr;
        // Read through the own mapping where there is one (it is the same memory).
        const uint8_t* base = mapping ? mapping->data : static_cast<const uint8_t*>(d.data);
        if (!base || (mapping && needed > mapping->size)) {
            if (d.type == SPA_DATA_DmaBuf) fail("a DMA-BUF picture cannot be mapped");
            return a;
        }
        a.src = base + d.chunk->offset;
        a.width = w;
        a.height = h;
        a.stride = stride;

        std::vector<ScreenRect> parts;
        if (spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage)) {
            a.damageMeta = true;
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
        // A buffer without damage metadata (or with none listed) changes the whole picture.
        if (!parts.empty()) {
            a.damage.clear();
            a.damage.add(parts);
        }
        a.kind = Arrival::Kind::Picture;
        return a;
    }

    // Takes a picture in as the newest. True when its buffer stays out of the stream (held, or
    // waiting for the grab to copy it); false when it goes back at once (copied here).
    bool take(pw_buffer* b, const Arrival& a) {
        const std::shared_ptr<StreamBuffer> own = streamBufferOf(b);
        const BufferMapping* mapping = own ? own->mapping.get() : nullptr;
        const int count = int(streamBuffers.size());
        Damage changes = std::move(unseen);
        unseen.clear();
        changes.add(a.damage);

        Picture displaced;  // arrived since the last grab and not grabbed: let go after the lock
        std::lock_guard<std::mutex> lock(mutex);
        if (a.width != width || a.height != height || !gotPicture) changes.addAll();
        width = a.width;
        height = a.height;
        for (Frame& f : frames) f.missed.add(changes);
        displaced = std::move(newest);
        newest = {};
        const int index = reading.frame == 0 ? 1 : 0;  // the own frame not being read
        bool kept = true;
        if (mapping && count >= kBuffersToHold) {
            newest = {a.src, a.width, a.height, a.stride,
                      BufferLease(connection->loop, pwStream, own, true), -1, false};
        } else if (own && (count >= kBuffersToCopyAtGrab || frames[index].writing)) {
            newest = {a.src, a.width, a.height, a.stride,
                      BufferLease(connection->loop, pwStream, own, false), -1, true};
        } else {
            Frame& f = frames[index];
            if (mapping) mapping->syncRead(true);
            write(f, a.src, a.stride, a.width, a.height, f.missed);
            if (mapping) mapping->syncRead(false);
            f.missed.clear();
            ++copied;
            newest = {f.pixels.data(), a.width, a.height, a.width * 4, {}, index, false};
            kept = false;
        }
        pending.add(changes);
        gotPicture = true;
        ++received;
        if (a.damageMeta) ++withDamage;
        return kept;
    }

    // Brings own frame `f` up to the picture at `src`, which differs from the frame's in `missed`:
    // only that is copied.
    static void write(Frame& f, const uint8_t* src, int stride, int w, int h,
                      const Damage& missed) {
        bool whole = missed.all;
        if (f.width != w || f.height != h) {
            f.pixels.assign(size_t(w) * size_t(h) * 4, 0);
            f.width = w;
            f.height = h;
            whole = true;
        }
        if (whole)
            copyRect(f.pixels.data(), w * 4, src, stride, {0, 0, w, h});
        else
            for (const ScreenRect& r : missed.parts) copyRect(f.pixels.data(), w * 4, src, stride, r);
    }

    // The picture to keep for the capture after this one: a copy of the newest. PipeWire's loop is
    // locked (a picture waiting in memory not mapped here is readable only while it is).
    void keepNewest() {
        std::lock_guard<std::mutex> lock(mutex);
        const Picture& p = newest.isSet() ? newest : reading;
        if (!gotPicture || failed || !p.isSet()) return;
        std::vector<uint8_t> kept(size_t(p.width) * size_t(p.height) * 4);
        const BufferMapping* mapping = p.copyAtGrab ? p.lease.mapping() : nullptr;
        if (mapping) mapping->syncRead(true);
        copyRect(kept.data(), p.width * 4, p.data, p.stride, {0, 0, p.width, p.height});
        if (mapping) mapping->syncRead(false);
        std::lock_guard<std::mutex> keptLock(connection->keptMutex);
        connection->kept = std::move(kept);
        connection->keptWidth = p.width;
        connection->keptHeight = p.height;
    }

    void close() {
        if (!connection) return;
        pw().pw_thread_loop_lock(connection->loop);
        keepNewest();
        {
            // The buffers held go back to the stream before it goes: the producer keeps them
            // for its other consumers.
            Picture waiting, read;
            std::lock_guard<std::mutex> lock(mutex);
            waiting = std::move(newest);
            newest = {};
            read = std::move(reading);
            reading = {};
        }
        if (pwStream) {
            spa_hook_remove(&streamListener);
            pw().pw_stream_destroy(pwStream);
            pwStream = nullptr;
        }
        streamBuffers.clear();
        pw().pw_thread_loop_unlock(connection->loop);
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
        f.missed.clear();
        connection->kept.clear();
        newest = {f.pixels.data(), width, height, width * 4, {}, 0, false};
        gotPicture = true;
        pending.addAll();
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
    return d->gotPicture && !d->pending.isEmpty();
}

bool PipeWireCapture::grab(BgraImage& out) {
    if (!d->connection) return false;
    // The picture read until now goes back to the stream once the new one is out (its lease
    // ends with this call). A picture waiting in its buffer is copied here, into the own frame
    // not being read, outside the lock: only what that frame lacks.
    Impl::Picture previous;  // read until now
    Impl::Picture next;      // waiting in its buffer to be copied
    Damage missed;           // where the frame it goes into lacks it
    int target = -1;
    // PipeWire's loop is locked first, as its own thread holds it while it takes the lock.
    pw_thread_loop* const loop = d->connection->loop;
    pw().pw_thread_loop_lock(loop);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->gotPicture) {
            pw().pw_thread_loop_unlock(loop);
            return false;
        }
        d->changed.clear();
        if (d->pending.all)
            d->changed.push_back({0, 0, d->width, d->height});
        else
            d->changed = d->pending.parts;
        d->pending.clear();
        if (d->newest.copyAtGrab) {
            next = std::move(d->newest);
            target = d->reading.frame == 0 ? 1 : 0;
            Impl::Frame& f = d->frames[target];
            f.writing = true;
            missed = std::move(f.missed);
            f.missed.clear();
        } else if (d->newest.isSet()) {
            previous = std::move(d->reading);
            d->reading = std::move(d->newest);
        }
        d->newest = {};
        out = d->reading.image();
    }
    const auto copy = [&] {
        const BufferMapping* mapping = next.lease.mapping();
        if (mapping) mapping->syncRead(true);
        Impl::write(d->frames[target], next.data, next.stride, next.width, next.height, missed);
        if (mapping) mapping->syncRead(false);
    };
    // Memory not mapped here is readable only while the loop is locked (the stream cannot remove
    // the buffer meanwhile).
    if (next.isSet() && !next.lease.mapping()) copy();
    pw().pw_thread_loop_unlock(loop);
    if (next.isSet() && next.lease.mapping()) copy();
    if (next.isSet()) {
        const Impl::Frame& f = d->frames[target];
        std::lock_guard<std::mutex> lock(d->mutex);
        d->frames[target].writing = false;
        ++d->copied;
        previous = std::move(d->reading);
        d->reading = {f.pixels.data(), f.width, f.height, f.width * 4, {}, target, false};
        out = d->reading.image();
    }
    return true;
}

const std::vector<ScreenRect>& PipeWireCapture::changedParts() const { return d->changed; }

bool PipeWireCapture::unreadable() {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->failed || (d->connection && d->connection->failed)) return true;
    return d->opened && !d->gotPicture && Clock::now() - d->openedAt >= kFirstPictureWithin;
}

void PipeWireCapture::holdStreamThread(bool hold) {
    if (!d->connection) return;
    pw_thread_loop* const loop = d->connection->loop;
    if (hold) {
        pw().pw_thread_loop_lock(loop);
        return;
    }
    // Returns once the thread has run what waited for it: a call queued behind that signals.
    struct Queued {
        pw_thread_loop* loop;
        bool ran = false;
    } queued{loop};
    pw_loop_invoke(
        pw().pw_thread_loop_get_loop(loop),
        [](spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
            auto* q = static_cast<Queued*>(data);
            q->ran = true;
            pw().pw_thread_loop_signal(q->loop, false);
            return 0;
        },
        0, nullptr, 0, false, &queued);
    while (!queued.ran) pw().pw_thread_loop_wait(loop);
    pw().pw_thread_loop_unlock(loop);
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

uint64_t PipeWireCapture::picturesSuperseded() const {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->superseded;
}

}  // namespace kelvra
