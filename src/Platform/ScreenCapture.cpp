/*
 * Captures a rectangle of an X11 root window as 32-bit BGRA pictures and tells which parts changed
 * between them. After open, the caller asks hasChanged, takes a picture with grab and reads
 * changedParts for that picture. X events only set flags in Impl; the damage itself is collected
 * from the server when a query or a grab needs it, and it accumulates until a grab succeeds.
 * Pixels come through a shared-memory segment where possible, otherwise through a plain image
 * request, and the cursor is drawn on top afterwards. Rectangles are kept in root coordinates and
 * shifted to the region's origin only for changedParts.
 */
#include "Platform/ScreenCapture.h"

#include "Platform/Log.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kelvra {

namespace {

// xcb hands out replies and errors allocated with malloc, so they need free, not delete.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Right and bottom edges are exclusive, so rectangles that only touch give an empty result.
// {0,0,100,100} and {90,50,20,100} meet in {90,50,10,50}.
ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
    const int x0 = std::max(a.x, b.x);
    const int y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width);
    const int y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

bool overlaps(const ScreenRect& a, const ScreenRect& b) { return !intersect(a, b).isEmpty(); }

// x and y are already the image's top left corner, the hot spot having been subtracted in
// cursorImage.
ScreenRect cursorRect(const CursorImage& c) { return {c.x, c.y, c.width, c.height}; }

}  // namespace

// Holds the connection, the server objects made on it and the change state. conn is null exactly
// while the capture is closed, and the public methods test it before talking to the server.
struct ScreenCapture::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    ScreenRect rootRect;
    ScreenRect region;
    std::string error;

    // Extensions.
    uint8_t damageEventBase = 0;
    uint8_t xfixesEventBase = 0;
    bool randr = false;
    bool randrMonitors = false;  // 1.5: monitors with a primary flag
    uint8_t randrEventBase = 0;
    bool screenChanged = false;  // a RandR notify came since takeScreenChanges
    bool shm = false;
    bool shmFd = false;  // 1.2: segments passed as file descriptors

    // Damage tracking.
    xcb_damage_damage_t damage = 0;
    // A server-side region, reused as the target each time damage is collected.
    xcb_xfixes_region_t parts = 0;
    bool damagePending = true;  // a notify arrived and its region is not collected yet
    // Stays true until a grab succeeds, so repeated queries do not lose a change.
    bool changed = true;
    // What was drawn since the last grab, in root coordinates inside the region; or everything.
    std::vector<ScreenRect> damaged;
    bool wholeDamaged = true;
    std::vector<ScreenRect> changedParts;  // of the last grab, in picture coordinates

    // Cursor.
    bool showsCursor = true;
    bool cursorShapeChanged = false;
    // -1 means that no position is known yet.
    int pointerX = -1, pointerY = -1;  // where it was at the last grab
    CursorImage cursor;                // as drawn at the last grab
    bool cursorDrawn = false;

    // Shared-memory segment.
    xcb_shm_seg_t seg = 0;
    uint8_t* shmData = nullptr;
    size_t shmSize = 0;
    bool shmIsSysV = false;

    // Pixels of the last grab without shared memory.
    std::vector<uint8_t> buffer;

    // The error text outlives closeAll, so the caller can still read it after a failed open.
    // Returns false so that open can return the call directly.
    bool fail(std::string text) {
        error = std::move(text);
        KLOG_ERROR("screen capture: {}", error);
        closeAll();
        return false;
    }

    // The segment goes first, since detaching it needs the connection. The handles are zeroed, so
    // a second call finds nothing to release. Pixels from an earlier grab are gone after this.
    void closeAll() {
        releaseSegment();
        if (conn) {
            if (damage) xcb_damage_destroy(conn, damage);
            if (parts) xcb_xfixes_destroy_region(conn, parts);
            xcb_disconnect(conn);
        }
        conn = nullptr;
        damage = 0;
        parts = 0;
        buffer.clear();
        buffer.shrink_to_fit();
    }

    void releaseSegment() {
        if (seg && conn) xcb_shm_detach(conn, seg);
        if (shmData) {
            // The two kinds of mapping need different calls to undo them; shmdt takes no size,
            // munmap does.
            if (shmIsSysV)
                shmdt(shmData);
            else
                munmap(shmData, shmSize);
        }
        // The detach request would otherwise wait in xcb's output buffer while the server keeps
        // its mapping.
        if (conn && seg) xcb_flush(conn);
        seg = 0;
        shmData = nullptr;
        shmSize = 0;
    }

    // Makes sure a segment of at least `size` bytes is attached on both sides. A larger one is
    // reused: after 1920x1080 (8294400 bytes), a 1280x720 region (3686400 bytes) needs no new one.
    // On failure no segment is left, and grab falls back to a plain image request.
    bool attachSegment(size_t size) {
        if (shmData && shmSize >= size) return true;
        releaseSegment();
        const xcb_shm_seg_t id = xcb_generate_id(conn);
        if (shmFd) {
            const int fd = memfd_create("kelvra-capture", MFD_CLOEXEC);
            // If sizing or mapping the memfd fails, the code goes on to a System V segment.
            if (fd >= 0 && ftruncate(fd, off_t(size)) == 0) {
                void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (p != MAP_FAILED) {
                    // The request takes the descriptor over and closes it once sent.
                    Reply<xcb_generic_error_t> err(
                        xcb_request_check(conn, xcb_shm_attach_fd_checked(conn, id, fd, 0)));
                    // The mapping stays valid after the descriptor is closed, so only the pointer
                    // and the size are kept.
                    if (!err) {
                        seg = id;
                        shmData = static_cast<uint8_t*>(p);
                        shmSize = size;
                        shmIsSysV = false;
                        return true;
                    }
                    munmap(p, size);
                    return false;
                }
            }
            // The descriptor was never handed to xcb on this path, so it is still ours to close.
            if (fd >= 0) ::close(fd);
        }
        const int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmid < 0) return false;
        void* p = shmat(shmid, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            // System V segments outlive the process unless marked for removal.
            shmctl(shmid, IPC_RMID, nullptr);
            return false;
        }
        // The checked request waits for the server's answer. The segment may be marked for removal
        // only after that, when the server has either attached it or refused.
        Reply<xcb_generic_error_t> err(
            xcb_request_check(conn, xcb_shm_attach_checked(conn, id, uint32_t(shmid), 0)));
        shmctl(shmid, IPC_RMID, nullptr);  // goes away once both sides detach
        if (err) {
            shmdt(p);
            return false;
        }
        seg = id;
        shmData = static_cast<uint8_t*>(p);
        shmSize = size;
        shmIsSysV = true;
        return true;
    }

    // Drains the queued events without blocking and turns them into flags. Several events of one
    // kind collapse into one flag, and no event is kept for later.
    void pollEvents() {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            const uint8_t type = ev->response_type & 0x7f;
            if (type == damageEventBase + XCB_DAMAGE_NOTIFY)
                damagePending = true;
            else if (type == xfixesEventBase + XCB_XFIXES_CURSOR_NOTIFY)
                cursorShapeChanged = true;
            else if (randr && type == randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
                const auto* e = reinterpret_cast<const xcb_randr_screen_change_notify_event_t*>(ev);
                // The region is left alone here; if it no longer fits, the next grab fails and
                // refreshRoot corrects it.
                rootRect = {0, 0, e->width, e->height};
                screenChanged = true;
            } else if (randr && type == randrEventBase + XCB_RANDR_NOTIFY) {
                screenChanged = true;
            }
            std::free(ev);
        }
    }

    // Takes the damage collected by the server, clearing it, keeps the part inside the region,
    // and notes whether there is any.
    void collectDamage() {
        damagePending = false;
        // Moves all collected damage into `parts` and empties it on the server. This step also
        // rearms the notification, which is sent only when the damage goes from empty to
        // non-empty.
        xcb_damage_subtract(conn, damage, XCB_NONE, parts);
        Reply<xcb_xfixes_fetch_region_reply_t> reply(
            xcb_xfixes_fetch_region_reply(conn, xcb_xfixes_fetch_region(conn, parts), nullptr));
        // The damage is already cleared on the server and its extent unknown, so everything counts
        // as drawn.
        if (!reply) {
            changed = true;
            wholeDamaged = true;
            return;
        }
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
        for (int i = 0; i < count; ++i) {
            // Drawing outside the region must not count as a change. With the region
            // {100,100,800,600}, a rectangle {50,650,100,100} is cut to {100,650,50,50}.
            const ScreenRect part =
                intersect(region, {rects[i].x, rects[i].y, rects[i].width, rects[i].height});
            if (part.isEmpty()) continue;
            changed = true;
            noteDamage(part);
        }
    }

    // Many small parts cost more to follow than the whole.
    static constexpr size_t kMaxParts = 64;

    // Expects a part already cut to the region. The list holds at most 64 parts; the 65th switches
    // to the whole picture, and from then on parts are ignored until takeChangedParts resets the
    // state.
    void noteDamage(const ScreenRect& part) {
        if (wholeDamaged || part.isEmpty()) return;
        if (damaged.size() >= kMaxParts)
            wholeDamaged = true;
        else
            damaged.push_back(part);
    }

    // The damage of this grab, in picture coordinates; the damage is cleared for the next one.
    void takeChangedParts() {
        changedParts.clear();
        if (wholeDamaged) {
            changedParts.push_back({0, 0, region.width, region.height});
        } else {
            for (const ScreenRect& r : damaged) {
                // Shifted to the region's origin: {100,650,50,50} in a region starting at 100,100
                // becomes {0,550,50,50}.
                const ScreenRect part = intersect(r, region);
                if (!part.isEmpty())
                    changedParts.push_back(
                        {part.x - region.x, part.y - region.y, part.width, part.height});
            }
        }
        damaged.clear();
        wholeDamaged = false;
    }

    // Reads the root's size again and keeps the region inside it.
    void refreshRoot() {
        Reply<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr));
        if (!g) return;
        rootRect = {0, 0, g->width, g->height};
        // If the root shrinks from 1920x1080 to 1280x720, a full-screen region becomes
        // {0,0,1280,720}. A region left entirely outside becomes the whole root.
        const ScreenRect r = intersect(region, rootRect);
        region = r.isEmpty() ? rootRect : r;
        changed = true;
        wholeDamaged = true;
    }

    // With the pointer at 500 and the image at 496 the offset is -4, so a pointer at 600 puts the
    // image at 596. The size is at least 1 by 1, so the result can overlap the region even before
    // a cursor image is known.
    ScreenRect cursorRectAt(int px, int py) const {
        // The last cursor image placed at a new pointer position (its hot spot kept).
        const int dx = cursor.x - pointerX;
        const int dy = cursor.y - pointerY;
        return {px + dx, py + dy, std::max(cursor.width, 1), std::max(cursor.height, 1)};
    }

    // Clears the shape flag as it reports it, so the caller has to remember a true result;
    // hasChanged stores it in `changed`. Without a new shape it costs a round trip to ask for the
    // pointer.
    bool cursorChanged() {
        if (cursorShapeChanged) {
            cursorShapeChanged = false;
            return true;
        }
        Reply<xcb_query_pointer_reply_t> p(
            xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr));
        // The pointer may be on another screen of the same display, where its coordinates mean
        // nothing here.
        if (!p || !p->same_screen) return false;
        if (p->root_x == pointerX && p->root_y == pointerY) return false;
        if (!cursorDrawn) return overlaps(region, cursorRectAt(p->root_x, p->root_y));
        // The old place counts too: a cursor leaving the region must still be wiped from the
        // picture.
        return overlaps(region, cursorRectAt(pointerX, pointerY)) ||
               overlaps(region, cursorRectAt(p->root_x, p->root_y));
    }
};

ScreenCapture::ScreenCapture() : d(std::make_unique<Impl>()) {}
ScreenCapture::~ScreenCapture() { d->closeAll(); }

// Closes any earlier connection, then checks the pixel format and the extensions before creating
// server objects. Each failure goes through fail, which tears down what exists so far and leaves
// the reason in errorString.
bool ScreenCapture::open(const std::string& displayName) {
    close();
    d->error.clear();
    int screenNumber = 0;
    // A null name makes xcb use the DISPLAY environment variable. xcb reports failure through a
    // connection in an error state, which still has to be disconnected; fail does that.
    d->conn = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!d->conn || xcb_connection_has_error(d->conn))
        return d->fail("cannot connect to the X display");

    const xcb_setup_t* setup = xcb_get_setup(d->conn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Screens form a list, so the default screen's number is reached by stepping.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return d->fail("no such X screen");
    const xcb_screen_t* screen = it.data;
    d->root = screen->root;
    d->rootRect = {0, 0, screen->width_in_pixels, screen->height_in_pixels};

    // Only little-endian 32-bit pixels with red, green, blue in bytes 2, 1, 0 are BGRA in memory.
    int bitsPerPixel = 0;
    // Depth and storage size differ: a root of depth 24 is commonly stored in 32 bits per pixel,
    // and the storage size is what counts here.
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth) bitsPerPixel = f.data->bits_per_pixel;
    const xcb_visualtype_t* visual = nullptr;
    for (auto dit = xcb_screen_allowed_depths_iterator(screen); dit.rem && !visual;
         xcb_depth_next(&dit))
        for (auto vit = xcb_depth_visuals_iterator(dit.data); vit.rem; xcb_visualtype_next(&vit))
            if (vit.data->visual_id == screen->root_visual) visual = vit.data;
    // A pixel 0x00RRGGBB stored low byte first lies in memory as BB GG RR 00. The pixels are never
    // converted, so another layout has to be refused.
    if (bitsPerPixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !visual ||
        visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
        return d->fail("the display's pixel format is not 32-bit BGRX");

    // Sends the four extension queries together, so the lookups below do not each cost a round
    // trip of their own.
    xcb_prefetch_extension_data(d->conn, &xcb_damage_id);
    xcb_prefetch_extension_data(d->conn, &xcb_xfixes_id);
    xcb_prefetch_extension_data(d->conn, &xcb_shm_id);
    xcb_prefetch_extension_data(d->conn, &xcb_randr_id);

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(d->conn, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(d->conn, &xcb_damage_id);
    if (!xfixes || !xfixes->present) return d->fail("the display has no XFIXES extension");
    if (!damage || !damage->present) return d->fail("the display has no DAMAGE extension");
    d->xfixesEventBase = xfixes->first_event;
    d->damageEventBase = damage->first_event;

    // Both extensions must be told which version the client speaks before any other request.
    Reply<xcb_xfixes_query_version_reply_t> xv(
        xcb_xfixes_query_version_reply(d->conn, xcb_xfixes_query_version(d->conn, 4, 0), nullptr));
    Reply<xcb_damage_query_version_reply_t> dv(
        xcb_damage_query_version_reply(d->conn, xcb_damage_query_version(d->conn, 1, 1), nullptr));
    // XFIXES regions, which the damage collection depends on, came with version 2.
    if (!xv || xv->major_version < 2 || !dv) return d->fail("unusable XFIXES or DAMAGE version");

    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(d->conn, &xcb_shm_id);
    if (shm && shm->present) {
        Reply<xcb_shm_query_version_reply_t> sv(
            xcb_shm_query_version_reply(d->conn, xcb_shm_query_version(d->conn), nullptr));
        // Shared memory is optional: without an answer shm stays false and grab uses plain image
        // requests.
        d->shm = sv != nullptr;
        d->shmFd =
            sv && (sv->major_version > 1 || (sv->major_version == 1 && sv->minor_version >= 2));
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(d->conn, &xcb_randr_id);
    if (randr && randr->present) {
        Reply<xcb_randr_query_version_reply_t> rv(xcb_randr_query_version_reply(
            d->conn, xcb_randr_query_version(d->conn, 1, 5), nullptr));
        // The primary output can be asked for since RandR 1.3, the monitor list since 1.5.
        // primaryMonitorRect picks its way by these two flags.
        d->randr = rv && (rv->major_version > 1 || rv->minor_version >= 3);
        d->randrMonitors = rv && (rv->major_version > 1 || rv->minor_version >= 5);
        d->randrEventBase = randr->first_event;
    }

    d->damage = xcb_generate_id(d->conn);
    // Reports once when the damage becomes non-empty, not for every drawing operation, which keeps
    // a busy screen from flooding the event queue.
    xcb_damage_create(d->conn, d->damage, d->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    d->parts = xcb_generate_id(d->conn);
    xcb_xfixes_create_region(d->conn, d->parts, 0, nullptr);
    xcb_xfixes_select_cursor_input(d->conn, d->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    xcb_flush(d->conn);
    if (xcb_connection_has_error(d->conn))
        return d->fail("the X connection broke while setting up");

    // Needs rootRect and the RandR flags, so it comes after both are set. A region chosen before
    // open is replaced here.
    d->region = primaryMonitorRect();
    // Makes the first hasChanged true and the first grab report the whole picture.
    d->changed = true;
    d->wholeDamaged = true;
    d->damaged.clear();
    d->damagePending = false;
    d->cursorDrawn = false;
    d->pointerX = d->pointerY = -1;
    return true;
}

// Asks for RandR events, which then show in takeScreenChanges. Returns false when closed, without
// RandR or on a broken connection.
bool ScreenCapture::watchScreenChanges() {
    if (!d->conn || !d->randr) return false;
    xcb_randr_select_input(d->conn, d->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    xcb_flush(d->conn);
    return xcb_connection_has_error(d->conn) == 0;
}

// For waiting in an event loop. Waiting for a reply can also pull events into xcb's own queue,
// where the descriptor no longer shows them, so an unreadable descriptor does not prove that no
// event is pending.
int ScreenCapture::connectionFd() const { return d->conn ? xcb_get_file_descriptor(d->conn) : -1; }

// Returns the flag and clears it. Damage and cursor events read on the way are kept in their own
// flags for hasChanged.
bool ScreenCapture::takeScreenChanges() {
    if (!d->conn) return false;
    d->pollEvents();
    return std::exchange(d->screenChanged, false);
}

// A capture that is not open counts as broken.
bool ScreenCapture::connectionBroken() const {
    return !d->conn || xcb_connection_has_error(d->conn) != 0;
}

void ScreenCapture::close() { d->closeAll(); }

// Stays true after the connection breaks, until close; connectionBroken tells the two apart.
bool ScreenCapture::isOpen() const { return d->conn != nullptr; }

const std::string& ScreenCapture::errorString() const { return d->error; }

ScreenRect ScreenCapture::rootRect() const { return d->rootRect; }

// Tries the RandR 1.5 monitor list, then the primary output's CRTC, and finally takes the whole
// root. A result that lies outside the root is passed over. Closed, it returns an empty rectangle.
ScreenRect ScreenCapture::primaryMonitorRect() {
    if (!d->conn) return {};
    if (d->randrMonitors) {
        Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
            d->conn, xcb_randr_get_monitors(d->conn, d->root, 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                if (!m->primary) continue;
                const ScreenRect r = intersect({m->x, m->y, m->width, m->height}, d->rootRect);
                if (!r.isEmpty()) return r;
            }
        }
    }
    if (d->randr) {
        Reply<xcb_randr_get_output_primary_reply_t> primary(xcb_randr_get_output_primary_reply(
            d->conn, xcb_randr_get_output_primary(d->conn, d->root), nullptr));
        if (primary && primary->output) {
            Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
                d->conn, xcb_randr_get_output_info(d->conn, primary->output, XCB_CURRENT_TIME),
                nullptr));
            // An output that is switched off has no CRTC and therefore no place on the screen.
            if (output && output->crtc) {
                Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
                    d->conn, xcb_randr_get_crtc_info(d->conn, output->crtc, XCB_CURRENT_TIME),
                    nullptr));
                if (crtc) {
                    const ScreenRect r =
                        intersect({crtc->x, crtc->y, crtc->width, crtc->height}, d->rootRect);
                    if (!r.isEmpty()) return r;
                }
            }
        }
    }
    return d->rootRect;
}

// An empty region selects the primary monitor, and one wholly off the screen selects the root. A
// partly visible one is cut: {1800,0,400,300} on a 1920x1080 root becomes {1800,0,120,300}. Has no
// effect while closed.
void ScreenCapture::setRegion(const ScreenRect& region) {
    if (!d->conn) return;
    const ScreenRect r = region.isEmpty() ? primaryMonitorRect() : intersect(region, d->rootRect);
    d->region = r.isEmpty() ? d->rootRect : r;
    d->changed = true;
    d->wholeDamaged = true;
}

ScreenRect ScreenCapture::region() const { return d->region; }

void ScreenCapture::setShowsCursor(bool shows) {
    // Setting the same value again must not cause a needless grab.
    if (shows != d->showsCursor) d->changed = d->wholeDamaged = true;
    d->showsCursor = shows;
}

// Belongs to the last successful grab; a failed one leaves it as it was.
const std::vector<ScreenRect>& ScreenCapture::changedParts() const { return d->changedParts; }

// False until the first grab, because the segment is attached only there.
bool ScreenCapture::usesSharedMemory() const { return d->shmData != nullptr; }

// Stays true until a grab succeeds. The checks run from cheap to costly: once a change is known,
// neither the damage nor the pointer is fetched, and damage still waiting on the server is picked
// up by grab.
bool ScreenCapture::hasChanged() {
    if (!d->conn) return false;
    d->pollEvents();
    if (d->damagePending && !d->changed) d->collectDamage();
    if (!d->changed && d->showsCursor && d->cursorChanged()) d->changed = true;
    return d->changed;
}

// Copies the region's pixels, draws the cursor and settles the damage for this picture. The pixels
// lie in the segment or in `buffer`, which the next grab overwrites and close releases. On failure
// the collected damage is kept for the next attempt.
bool ScreenCapture::grab(BgraImage& out) {
    if (!d->conn) return false;
    const ScreenRect r = d->region;
    // Take the damage first: what is drawn from here on shows as a change at the next query,
    // even when it also made it into this picture.
    d->pollEvents();
    d->collectDamage();
    d->cursorShapeChanged = false;

    // Rows are packed without padding: 1920 pixels give a stride of 7680 bytes.
    const size_t stride = size_t(r.width) * 4;
    const size_t size = stride * size_t(r.height);
    uint8_t* pixels = nullptr;
    if (d->shm && d->attachSegment(size)) {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            d->conn,
            xcb_shm_get_image(d->conn, d->root, int16_t(r.x), int16_t(r.y), uint16_t(r.width),
                              uint16_t(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, d->seg, 0),
            nullptr));
        // A refused request leaves pixels null, and the plain request below gets its turn.
        if (reply) pixels = d->shmData;
    }
    if (!pixels) {
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            d->conn,
            xcb_get_image(d->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, d->root, int16_t(r.x), int16_t(r.y),
                          uint16_t(r.width), uint16_t(r.height), ~0u),
            nullptr));
        // A short reply would make the copy below read past its end.
        if (!reply || size_t(xcb_get_image_data_length(reply.get())) < size) {
            if (xcb_connection_has_error(d->conn))
                KLOG_ERROR("screen capture: the X connection broke");
            else
                d->refreshRoot();  // the screen may have changed size under the region
            return false;
        }
        // Copied because the reply is freed at the end of this block.
        d->buffer.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + size);
        pixels = d->buffer.data();
    }

    // The cursor's place in the last picture has the screen's pixels again, unless it is there
    // again.
    if (d->cursorDrawn) d->noteDamage(intersect(d->region, cursorRect(d->cursor)));
    // Reset before the cursor is fetched, so a failure there leaves the picture marked as having
    // none.
    d->cursorDrawn = false;
    // The X server does not include the hardware pointer in the image, so it is blended in here.
    // The fetch overwrites d->cursor, which is why the old place was noted first.
    if (d->showsCursor && cursorImage(d->cursor)) {
        drawCursor(pixels, r.width, r.height, int(stride), d->cursor, r.x, r.y);
        d->cursorDrawn = true;
        d->noteDamage(intersect(d->region, cursorRect(d->cursor)));
    }
    // The pointer's place goes with the picture, so a later move shows as a change.
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(d->conn, xcb_query_pointer(d->conn, d->root), nullptr));
    if (p) {
        d->pointerX = p->root_x;
        d->pointerY = p->root_y;
    }
    // With no cursor drawn, a 1x1 placeholder at the pointer gives cursorRectAt a zero offset, so
    // it follows the bare pointer position.
    if (!d->cursorDrawn) d->cursor = CursorImage{d->pointerX, d->pointerY, 1, 1, {}, 0};

    d->changed = false;
    d->takeChangedParts();
    out = BgraImage{pixels, r.width, r.height, int(stride)};
    return true;
}

// Leaves `out` untouched on failure. The pixels are premultiplied ARGB, one per 32-bit word, as
// drawCursor expects.
bool ScreenCapture::cursorImage(CursorImage& out) {
    if (!d->conn) return false;
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(d->conn, xcb_xfixes_get_cursor_image(d->conn), nullptr));
    if (!reply) return false;
    const uint32_t* src = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    if (count < int(reply->width) * int(reply->height)) return false;
    // The server gives the hot spot's position: x 500 with xhot 4 puts the left edge at 496.
    out.x = reply->x - reply->xhot;
    out.y = reply->y - reply->yhot;
    out.width = reply->width;
    out.height = reply->height;
    out.serial = reply->cursor_serial;
    out.pixels.assign(src, src + size_t(reply->width) * size_t(reply->height));
    return true;
}

// Blends the cursor into a picture whose top left pixel lies at originX, originY of the root.
// Parts outside the picture are clipped.
void ScreenCapture::drawCursor(uint8_t* bgra, int width, int height, int stride,
                               const CursorImage& cursor, int originX, int originY) {
    const int left = cursor.x - originX;
    const int top = cursor.y - originY;
    // A 24 pixel wide cursor at x 95 with the origin at 100 has left = -5, so drawing starts at
    // its column 5, which falls on picture column 0.
    const int x0 = std::max(0, -left), y0 = std::max(0, -top);
    const int x1 = std::min(cursor.width, width - left), y1 = std::min(cursor.height, height - top);
    if (x0 >= x1 || y0 >= y1) return;
    if (cursor.pixels.size() < size_t(cursor.width) * size_t(cursor.height)) return;
    for (int cy = y0; cy < y1; ++cy) {
        const uint32_t* src = cursor.pixels.data() + size_t(cy) * size_t(cursor.width);
        // The row starts at the first column inside the picture: a cursor whose hot spot lies left
        // of the origin must not point before the row.
        uint8_t* dst = bgra + size_t(top + cy) * size_t(stride) + size_t(left + x0) * 4;
        for (int cx = x0; cx < x1; ++cx) {
            const uint32_t s = src[cx];
            const uint32_t a = s >> 24;
            if (a == 0) continue;
            uint8_t* p = dst + size_t(cx - x0) * 4;
            const uint32_t inv = 255 - a;
            // Premultiplied "over": result = source + destination * (1 - alpha).
            p[0] = uint8_t(std::min<uint32_t>(255, (s & 0xff) + (p[0] * inv + 127) / 255));
            // The added 127 rounds to nearest. With alpha 128, source 64 and destination 200: (200
            // * 127 + 127) / 255 = 100, plus 64 gives 164. The cap at 255 catches sources that are
            // not properly premultiplied, and the fourth byte is left as it is.
            p[1] = uint8_t(std::min<uint32_t>(255, ((s >> 8) & 0xff) + (p[1] * inv + 127) / 255));
            p[2] = uint8_t(std::min<uint32_t>(255, ((s >> 16) & 0xff) + (p[2] * inv + 127) / 255));
        }
    }
}

}  // namespace kelvra
