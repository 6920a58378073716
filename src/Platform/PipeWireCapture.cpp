#include "Platform/PipeWireCapture.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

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
    std::shared_ptr<ScreenStream> stream;
    std::string error;

    std::shared_ptr<PipeWireConnection> connection;
    pw_stream* pwStream = nullptr;
    spa_hook streamListener{};
    pw_stream_events streamEvents{};
    Clock::time_point openedAt;
    bool opened = false;

    // Written on PipeWire's thread, under the lock.
    std::mutex mutex;
    std::vector<uint8_t> latest;  // the newest picture, rows of width * 4 bytes
    int width = 0, height = 0;
    std::vector<ScreenRect> pending;  // changed since the last grab
    bool pendingAll = false;
    bool failed = false;
    bool gotPicture = false;
    uint64_t received = 0, withDamage = 0;

    // The grabbing thread's.
    std::vector<uint8_t> picture;
    int pictureWidth = 0, pictureHeight = 0;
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

    static void onProcess(void* data) { static_cast<Impl*>(data)->process(); }

    void process() {
        // Only the newest buffer counts; older ones go back at once.
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw().pw_stream_dequeue_buffer(pwStream)) {
            if (newest) pw().pw_stream_queue_buffer(pwStream, newest);
            newest = next;
        }
        if (!newest) return;
        take(newest->buffer);
        pw().pw_stream_queue_buffer(pwStream, newest);
    }

    void take(spa_buffer* buffer) {
        if (buffer->n_datas < 1) return;
        if (const auto* header = static_cast<const spa_meta_header*>(
                spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
            header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
            return;
        const spa_data& d = buffer->datas[0];
        if (!d.chunk || d.chunk->size == 0) return;  // nothing new

        const int w = stream->width(), h = stream->height();
        if (w <= 0 || h <= 0) return;
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : w * 4;
        if (stride < w * 4 || size_t(d.chunk->offset) + size_t(stride) * size_t(h) > d.maxsize)
            return;

        // A DMA-BUF that PipeWire did not map is mapped here, for reading, while it is copied.
        const uint8_t* base = static_cast<const uint8_t*>(d.data);
        void* mapped = nullptr;
        size_t mappedLength = 0;
        if (!base && d.type == SPA_DATA_DmaBuf && d.fd >= 0) {
            mappedLength = size_t(d.mapoffset) + size_t(d.maxsize);
            mapped = ::mmap(nullptr, mappedLength, PROT_READ, MAP_SHARED, int(d.fd), 0);
            if (mapped == MAP_FAILED) {
                fail("a DMA-BUF picture cannot be mapped");
                return;
            }
            dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
            ::ioctl(int(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
            base = static_cast<const uint8_t*>(mapped) + d.mapoffset;
        }
        if (!base) return;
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
        {
            std::lock_guard<std::mutex> lock(mutex);
            const bool whole = parts.empty() || w != width || h != height || !gotPicture;
            if (w != width || h != height) {
                width = w;
                height = h;
                latest.assign(size_t(w) * size_t(h) * 4, 0);
            }
            if (whole) {
                copyRect(latest.data(), w * 4, src, stride, {0, 0, w, h});
                pendingAll = true;
                pending.clear();
            } else {
                for (const ScreenRect& r : parts) copyRect(latest.data(), w * 4, src, stride, r);
                if (!pendingAll) pending.insert(pending.end(), parts.begin(), parts.end());
            }
            gotPicture = true;
            ++received;
            if (damageMeta) ++withDamage;
        }
        if (mapped) {
            dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
            ::ioctl(int(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
            ::munmap(mapped, mappedLength);
        }
    }

    void close() {
        if (!connection) return;
        pw().pw_thread_loop_lock(connection->loop);
        if (pwStream) {
            spa_hook_remove(&streamListener);
            pw().pw_stream_destroy(pwStream);
            pwStream = nullptr;
        }
        pw().pw_thread_loop_unlock(connection->loop);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (gotPicture && !failed) {
                std::lock_guard<std::mutex> keptLock(connection->keptMutex);
                connection->kept = std::move(latest);
                connection->keptWidth = width;
                connection->keptHeight = height;
            }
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
        latest = std::move(connection->kept);
        width = connection->keptWidth;
        height = connection->keptHeight;
        connection->kept.clear();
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
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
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
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!d->gotPicture) return false;
    const bool resized = d->pictureWidth != d->width || d->pictureHeight != d->height;
    d->changed.clear();
    if (resized || d->pendingAll) {
        d->picture = d->latest;
        d->pictureWidth = d->width;
        d->pictureHeight = d->height;
        d->changed.push_back({0, 0, d->width, d->height});
    } else {
        for (const ScreenRect& r : d->pending)
            copyRect(d->picture.data(), d->width * 4, d->latest.data(), d->width * 4, r);
        d->changed = d->pending;
    }
    d->pending.clear();
    d->pendingAll = false;
    out = {d->picture.data(), d->pictureWidth, d->pictureHeight, d->pictureWidth * 4};
    return true;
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

}  // namespace kelvra
