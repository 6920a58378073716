/*
 * Runs one peer's audio session: a thread receives RTP packets over UDP or TCP, orders them
 * through a raop_buffer_t and hands the result to the host's audio callbacks. The setters, called
 * from other threads, only store a value and a flag under run_mutex_. On each pass of its loop the
 * thread collects these in raop_rtp_process_events and delivers them, so session callbacks come
 * from that one thread. The order is init, start, stop, destroy; raop_rtp_stop joins the thread
 * before it closes the sockets and empties the buffer.
 */
#include "raop_rtp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "netutils.h"
#include "raop_buffer.h"

namespace {
// Marks that no flush is pending. It must differ from -1, which is a real request to empty the
// buffer, and from the sequence numbers 0 to 65535.
constexpr int kNoFlush = -42;
constexpr int kMaxPacket = 32768;
}  // namespace

// run_mutex_ guards the two state flags and the pending changes. The buffer and the control
// address are used without a lock because they belong to the audio thread while it runs.
struct raop_rtp_t {
    logger_t* logger_ = nullptr;
    raop_callbacks_t callbacks_{};
    raop_buffer_t* buffer_ = nullptr;

    std::mutex run_mutex_;
    // Together with joined_ this gives three states: idle (false, true), running (true, false) and
    // stopping (false, false). A start is accepted only when idle.
    bool running_ = false;
    bool joined_ = true;
    std::thread thread_;

    // A value of 0 means that resends cannot be asked for, so thread_udp does not wait for missing
    // packets.
    unsigned short control_rport_ = 0;
    unsigned short timing_rport_ = 0;
    int csock_ = -1, tsock_ = -1, dsock_ = -1;
    unsigned short control_lport_ = 0, timing_lport_ = 0, data_lport_ = 0;
    // The sender's control address, learned from the last control packet received. While its
    // length is 0 no resend request can be sent.
    sockaddr_storage control_saddr_{};
    socklen_t control_saddr_len_ = 0;
    unsigned short control_seqnum_ = 0;

    // Pending changes, under run_mutex_.
    float volume_ = 0.0f;
    bool volume_changed_ = false;
    int flush_ = kNoFlush;
    std::vector<unsigned char> metadata_;
    bool metadata_pending_ = false;
    std::vector<unsigned char> coverart_;
    bool coverart_pending_ = false;
    std::string dacp_id_, active_remote_;
    bool remote_pending_ = false;
    unsigned int progress_start_ = 0, progress_curr_ = 0, progress_end_ = 0;
    bool progress_changed_ = false;
};

namespace {

// Setting each descriptor to -1 makes a second call harmless and keeps a reused number from being
// closed.
void close_sockets(raop_rtp_t* r) {
    for (int* fd : {&r->csock_, &r->tsock_, &r->dsock_}) {
        if (*fd != -1) close(*fd);
        *fd = -1;
    }
}

// UDP needs three sockets (control, timing, data); TCP needs only the data socket, which listens
// for a single sender, and its other two ports stay 0. If one socket fails, all are closed and the
// old port fields are left alone.
bool init_sockets(raop_rtp_t* r, bool use_udp) {
    unsigned short cport = 0, tport = 0, dport = 0;
    if (use_udp) {
        r->csock_ = netutils_init_socket(&cport, 0, 1);
        r->tsock_ = netutils_init_socket(&tport, 0, 1);
        r->dsock_ = netutils_init_socket(&dport, 0, 1);
        if (r->csock_ == -1 || r->tsock_ == -1 || r->dsock_ == -1) {
            close_sockets(r);
            return false;
        }
    } else {
        r->dsock_ = netutils_init_socket(&dport, 0, 0);
        if (r->dsock_ == -1 || listen(r->dsock_, 1) < 0) {
            close_sockets(r);
            return false;
        }
    }
    r->control_lport_ = cport;
    r->timing_lport_ = tport;
    r->data_lport_ = dport;
    return true;
}

void resend_cb(void* opaque, unsigned short seqnum, unsigned short count) {
    raop_rtp_send_resend_request(static_cast<raop_rtp_t*>(opaque), seqnum, count);
}

// The audio thread for UDP. audio_init and audio_destroy enclose the loop, so the host's session
// object is created, used and released on this thread.
void thread_udp(raop_rtp_t* r) {
    void* cb_data = r->callbacks_.audio_init(r->callbacks_.cls, 16, 2, 44100);
    std::vector<unsigned char> packet(kMaxPacket);
    while (!raop_rtp_process_events(r, cb_data)) {
        pollfd fds[3] = {{r->csock_, POLLIN, 0}, {r->tsock_, POLLIN, 0}, {r->dsock_, POLLIN, 0}};
        // The 5 ms limit brings the loop back to raop_rtp_process_events when no packet comes, so
        // a stop or a volume change is not held up by silence.
        const int ret = poll(fds, 3, 5);
        if (ret == 0) continue;
        if (ret < 0) {
            // A signal only interrupts the wait. Any other error ends the loop, but running_ stays
            // true until raop_rtp_stop joins the thread.
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            // recvfrom reads this as the room available and overwrites it with the real length, so
            // it is set again before each call.
            r->control_saddr_len_ = sizeof r->control_saddr_;
            const ssize_t n =
                recvfrom(r->csock_, packet.data(), packet.size(), 0,
                         reinterpret_cast<sockaddr*>(&r->control_saddr_), &r->control_saddr_len_);
            if (n >= 12) {
                // Clears the top bit, which is not part of the type: 0xD6 becomes 0x56. A resent
                // packet needs 16 bytes, 4 of its own and the 12 of an RTP header.
                const int type = packet[1] & ~0x80;
                logger_log(r->logger_, LOGGER_DEBUG, "Got control packet of type 0x%02x", type);
                // A resent packet carries the original behind 4 bytes of its own.
                if (type == 0x56 && n >= 16)
                    raop_buffer_queue(r->buffer_, packet.data() + 4,
                                      static_cast<unsigned short>(n - 4), 1);
            }
        }
        // The packet is read and dropped; left in the socket, it would make poll return at once on
        // each pass.
        if (fds[1].revents) {
            (void)!recv(r->tsock_, packet.data(), packet.size(), 0);
            logger_log(r->logger_, LOGGER_INFO, "Would have timing packet in queue");
        }
        if (fds[2].revents) {
            const ssize_t n = recv(r->dsock_, packet.data(), packet.size(), 0);
            if (n >= 12) {
                const int no_resend = r->control_rport_ == 0;
                raop_buffer_queue(r->buffer_, packet.data(), static_cast<unsigned short>(n), 1);
                int audiobuflen = 0;
                // One arrival can release several packets: if 11 and 12 are held, 10 lets all
                // three out. With no_resend, a gap comes out as silence here instead of stopping
                // the loop.
                while (const void* audiobuf =
                           raop_buffer_dequeue(r->buffer_, &audiobuflen, no_resend))
                    r->callbacks_.audio_process(r->callbacks_.cls, cb_data, audiobuf, audiobuflen);
                // Asked only after the buffer has been drained, so what remains in front is a real
                // gap.
                if (!no_resend) raop_buffer_handle_resends(r->buffer_, resend_cb, r);
            }
        }
    }
    logger_log(r->logger_, LOGGER_INFO, "Exiting UDP RAOP thread");
    r->callbacks_.audio_destroy(r->callbacks_.cls, cb_data);
}

// The audio thread for TCP. It accepts one sender, collects the byte stream in packet and cuts
// frames from its front; packetlen counts the bytes not yet used.
void thread_tcp(raop_rtp_t* r) {
    void* cb_data = r->callbacks_.audio_init(r->callbacks_.cls, 16, 2, 44100);
    std::vector<unsigned char> packet(kMaxPacket);
    int stream_fd = -1;
    size_t packetlen = 0;
    while (!raop_rtp_process_events(r, cb_data)) {
        // Polls the listening socket until a sender is accepted, then only that sender's stream.
        pollfd fd = {stream_fd == -1 ? r->dsock_ : stream_fd, POLLIN, 0};
        const int ret = poll(&fd, 1, 5);
        if (ret == 0) continue;
        if (ret < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stream_fd == -1) {
            stream_fd = accept4(r->dsock_, nullptr, nullptr, SOCK_CLOEXEC);
            if (stream_fd == -1) {
                logger_log(r->logger_, LOGGER_INFO, "Error in accept %d %s", errno,
                           strerror(errno));
                break;
            }
            logger_log(r->logger_, LOGGER_INFO, "Accepting client");
            // Goes back to poll, because the new stream may have no data yet and recv would block.
            continue;
        }
        // Appends to the partial frame left from the last pass. There is always room: a frame that
        // is kept is at most 32768 bytes long and still incomplete, so a result of 0 really means
        // that the sender closed.
        const ssize_t n = recv(stream_fd, packet.data() + packetlen, packet.size() - packetlen, 0);
        if (n == 0) {
            logger_log(r->logger_, LOGGER_INFO, "TCP socket closed");
            break;
        }
        if (n < 0) {
            logger_log(r->logger_, LOGGER_INFO, "Error in recv");
            break;
        }
        packetlen += size_t(n);
        bool fail = false;
        // Frames: "$", channel 0, length (16 bits, big-endian), that many bytes.
        while (packetlen >= 4) {
            if (packet[0] != '$' || packet[1] != 0) {
                fail = true;
                break;
            }
            // The bytes 0x05 0xB4 give 1460, so the whole frame takes 1464 bytes.
            const size_t rtplen = (size_t(packet[2]) << 8) | packet[3];
            // A frame larger than the buffer could never be completed, so the connection is given
            // up.
            if (rtplen + 4 > size_t(kMaxPacket)) {
                logger_log(r->logger_, LOGGER_INFO, "Error, packet too long %d", int(rtplen));
                fail = true;
                break;
            }
            // The rest of the frame has not arrived; the bytes stay in place for the next recv.
            if (packetlen < rtplen + 4) break;
            if (rtplen >= 12)
                raop_buffer_queue(r->buffer_, packet.data() + 4,
                                  static_cast<unsigned short>(rtplen), 0);
            int audiobuflen = 0;
            // TCP keeps the order, so each queued packet is the next one due and a single dequeue
            // is enough.
            if (const void* audiobuf = raop_buffer_dequeue(r->buffer_, &audiobuflen, 1))
                r->callbacks_.audio_process(r->callbacks_.cls, cb_data, audiobuf, audiobuflen);
            // Moves the following bytes to the front; the regions can overlap, which memcpy does
            // not allow.
            memmove(packet.data(), packet.data() + rtplen + 4, packetlen - rtplen - 4);
            packetlen -= rtplen + 4;
        }
        if (fail) break;
    }
    // Only the accepted stream is closed here. The listening socket is closed by raop_rtp_stop.
    if (stream_fd != -1) close(stream_fd);
    logger_log(r->logger_, LOGGER_INFO, "Exiting TCP RAOP thread");
    r->callbacks_.audio_destroy(r->callbacks_.cls, cb_data);
}

}  // namespace

// Prepares the session without opening sockets or starting a thread. The callback record is
// copied, while the logger stays the caller's and must outlive the session.
raop_rtp_t* raop_rtp_init(logger_t* logger, raop_callbacks_t* callbacks, int buffer_type) {
    if (!logger || !callbacks) return nullptr;
    if (!callbacks->audio_init || !callbacks->audio_process || !callbacks->audio_destroy)
        return nullptr;
    auto* r = new (std::nothrow) raop_rtp_t;
    if (!r) return nullptr;
    r->logger_ = logger;
    r->callbacks_ = *callbacks;
    r->buffer_ = raop_buffer_init(buffer_type);
    if (!r->buffer_) {
        delete r;
        return nullptr;
    }
    return r;
}

// The thread must be joined before the buffer it uses is freed, and destroying a std::thread that
// is still joinable would end the process.
void raop_rtp_destroy(raop_rtp_t* r) {
    if (!r) return;
    raop_rtp_stop(r);
    raop_buffer_destroy(r->buffer_);
    delete r;
}

// Opens the sockets and starts the thread, reporting the local ports. If the session is not idle,
// the port arguments are left untouched; if the sockets fail, they become 0.
void raop_rtp_start(raop_rtp_t* r, int use_udp, unsigned short control_rport,
                    unsigned short timing_rport, unsigned short* control_lport,
                    unsigned short* timing_lport, unsigned short* data_lport) {
    if (!r || !control_lport || !timing_lport || !data_lport) return;
    std::lock_guard<std::mutex> lock(r->run_mutex_);
    if (r->running_ || !r->joined_) return;
    r->control_rport_ = control_rport;
    r->timing_rport_ = timing_rport;
    if (!init_sockets(r, use_udp)) {
        logger_log(r->logger_, LOGGER_INFO, "Initializing sockets failed");
        *control_lport = *timing_lport = *data_lport = 0;
        return;
    }
    *control_lport = r->control_lport_;
    *timing_lport = r->timing_lport_;
    *data_lport = r->data_lport_;
    // Set before the thread exists, because raop_rtp_process_events ends the thread when it finds
    // this false.
    r->running_ = true;
    r->joined_ = false;
    r->thread_ = use_udp ? std::thread(thread_udp, r) : std::thread(thread_tcp, r);
}

void raop_rtp_stop(raop_rtp_t* r) {
    if (!r) return;
    {
        // The lock is released before the join: the thread takes the same mutex in
        // raop_rtp_process_events, and holding it here would block both for good.
        std::lock_guard<std::mutex> lock(r->run_mutex_);
        if (!r->running_ || r->joined_) return;
        r->running_ = false;
    }
    if (r->thread_.joinable()) r->thread_.join();
    // Closed only after the join, since the thread polls these descriptors until it ends.
    close_sockets(r);
    raop_buffer_flush(r->buffer_, -1);
    std::lock_guard<std::mutex> lock(r->run_mutex_);
    // Set last, so a start that comes during the cleanup is refused.
    r->joined_ = true;
}

int raop_rtp_is_running(raop_rtp_t* r) {
    if (!r) return 0;
    std::lock_guard<std::mutex> lock(r->run_mutex_);
    return r->running_;
}

// Limits the volume to -144 through 0 and stores it: 3 becomes 0 and -200 becomes -144. The thread
// delivers it on its next pass, and a newer value replaces one not yet delivered.
void raop_rtp_set_volume(raop_rtp_t* r, float volume) {
    if (!r) return;
    if (volume > 0.0f) volume = 0.0f;
    if (volume < -144.0f) volume = -144.0f;
    std::lock_guard<std::mutex> lock(r->run_mutex_);
    r->volume_ = volume;
    r->volume_changed_ = true;
}

// Copies the bytes, so the caller's data may go away after the call. Only the latest block is kept
// if the thread has not collected the previous one.
void raop_rtp_set_metadata(raop_rtp_t* r, const char* data, int datalen) {
    if (!r || !data || datalen <= 0) return;
    std::lock_guard<std::mutex> lock(r->run_mutex_);
    r->metadata_.assign(data, data + datalen);
    r->metadata_pending_ = true;
}

void raop_rtp_set_coverart(raop_rtp_t* r, const char* data, int datalen) {
    if (!r || !data || datalen <= 0) return;
    std::lock_guard<std::mutex> lock(r->run_mutex_);
    r->coverart_.assign(data, data + datalen);
    r->coverart_pending_ = true;
}

void raop_rtp_remote_control_id(raop_rtp_t* r, const char* dacp_id,
                                const char* active_remote_header) {
    if (!r || !dacp_id || !active_remote_header) return;
    std::lock_guard<std::mutex> lock(r->run_mutex_);
    r->dacp_id_ = dacp_id;
    r->active_remote_ = active_remote_header;
    r->remote_pending_ = true;
}

void raop_rtp_set_progress(raop_rtp_t* r, unsigned int start, unsigned int curr, unsigned int end) {
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->run_mutex_);
    r->progress_start_ = start;
    r->progress_curr_ = curr;
    r->progress_end_ = end;
    r->progress_changed_ = true;
}

// Only records the request, because the buffer belongs to the audio thread, which does the flush
// on its next pass.
void raop_rtp_flush(raop_rtp_t* r, int next_seq) {
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->run_mutex_);
    r->flush_ = next_seq;
}

// Takes all pending changes in one step under the lock and delivers them after releasing it, so a
// slow host callback does not block the setters. Returns 1 when the thread has to end and 0
// otherwise.
int raop_rtp_process_events(raop_rtp_t* r, void* cb_data) {
    bool volume_changed, metadata_pending, coverart_pending, remote_pending, progress_changed;
    float volume;
    int flush;
    std::vector<unsigned char> metadata, coverart;
    std::string dacp_id, active_remote;
    unsigned int start, curr, end;
    {
        std::lock_guard<std::mutex> lock(r->run_mutex_);
        // On a stop, changes still pending are not delivered.
        if (!r->running_) return 1;
        volume_changed = r->volume_changed_;
        volume = r->volume_;
        r->volume_changed_ = false;
        flush = r->flush_;
        r->flush_ = kNoFlush;
        metadata_pending = r->metadata_pending_;
        // Swapping moves the bytes out without a copy and leaves the member empty for the next
        // value.
        metadata.swap(r->metadata_);
        r->metadata_pending_ = false;
        coverart_pending = r->coverart_pending_;
        coverart.swap(r->coverart_);
        r->coverart_pending_ = false;
        remote_pending = r->remote_pending_;
        dacp_id.swap(r->dacp_id_);
        active_remote.swap(r->active_remote_);
        r->remote_pending_ = false;
        progress_changed = r->progress_changed_;
        start = r->progress_start_;
        curr = r->progress_curr_;
        end = r->progress_end_;
        r->progress_changed_ = false;
    }
    const raop_callbacks_t& cb = r->callbacks_;
    if (volume_changed && cb.audio_set_volume) cb.audio_set_volume(cb.cls, cb_data, volume);
    if (flush != kNoFlush) {
        raop_buffer_flush(r->buffer_, flush);
        if (cb.audio_flush) cb.audio_flush(cb.cls, cb_data);
    }
    // The data handed out here and below lives in local variables, so the pointers are valid only
    // during the callback.
    if (metadata_pending && cb.audio_set_metadata)
        cb.audio_set_metadata(cb.cls, cb_data, metadata.data(), int(metadata.size()));
    if (coverart_pending && cb.audio_set_coverart)
        cb.audio_set_coverart(cb.cls, cb_data, coverart.data(), int(coverart.size()));
    if (remote_pending && cb.audio_remote_control_id)
        cb.audio_remote_control_id(cb.cls, dacp_id.c_str(), active_remote.c_str());
    if (progress_changed && cb.audio_set_progress)
        cb.audio_set_progress(cb.cls, cb_data, start, curr, end);
    return 0;
}

// Asks the sender for count packets starting at seqnum. Numbers go out high byte first: seqnum 300
// becomes 0x01 0x2C. The request carries a sequence number of its own, which wraps after 65535.
void raop_rtp_send_resend_request(raop_rtp_t* r, unsigned short seqnum, unsigned short count) {
    if (!r) return;
    logger_log(r->logger_, LOGGER_DEBUG, "Got resend request %d %d", seqnum, count);
    const unsigned short ourseqnum = r->control_seqnum_++;
    unsigned char packet[8] = {0x80,
                               0xD5,
                               static_cast<unsigned char>(ourseqnum >> 8),
                               static_cast<unsigned char>(ourseqnum),
                               static_cast<unsigned char>(seqnum >> 8),
                               static_cast<unsigned char>(seqnum),
                               static_cast<unsigned char>(count >> 8),
                               static_cast<unsigned char>(count)};
    // Needs an open control socket and a known sender address. A failure is only logged; if the
    // gap is still there after the next data packet, the request is made again.
    if (r->csock_ == -1 || r->control_saddr_len_ == 0 ||
        sendto(r->csock_, packet, sizeof packet, 0,
               reinterpret_cast<const sockaddr*>(&r->control_saddr_), r->control_saddr_len_) < 0)
        logger_log(r->logger_, LOGGER_WARNING, "Resend failed: %d", errno);
}
