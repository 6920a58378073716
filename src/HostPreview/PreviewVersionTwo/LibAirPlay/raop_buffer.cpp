/*
 * Puts audio packets back in order by their 16-bit sequence number. raop_buffer_queue files a
 * packet under its number modulo 32, raop_buffer_dequeue takes the one at first_seqnum_ and moves
 * that number on, and raop_buffer_handle_resends reports what is missing in front. first_seqnum_
 * and last_seqnum_ bound the range in use and count only while is_empty_ is 0. Nothing is locked,
 * so calls on one buffer must not overlap.
 */
#include "raop_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr int kBufferLength = 32;
constexpr int kAudioBufferSize = 2048;

struct raop_buffer_entry_t {
    int filled_ = 0;
    unsigned char flags_ = 0;
    unsigned char type_ = 0;
    unsigned short seqnum_ = 0;
    unsigned int timestamp_ = 0;
    unsigned int ssrc_ = 0;
    int audio_buffer_size_ = 0;
    int audio_buffer_len_ = 0;
    unsigned char* audio_buffer_ = nullptr;
};

// The null codec of type 2: no handle, nothing decoded.
void* raop_null_codec_create() { return nullptr; }
void raop_null_codec_destroy(void*) {}

// The signed 16-bit difference keeps the order across the wrap: 2 against 65534 gives 4, so 2 is
// the later number.
short seqnum_cmp(unsigned short s1, unsigned short s2) { return short(s1 - s2); }
}  // namespace

struct raop_buffer_t {
    void* codec_ = nullptr;
    unsigned char* buffer_block_ = nullptr;  // 64 KiB: 32 audio buffers
    int is_empty_ = 1;
    unsigned short first_seqnum_ = 0;
    unsigned short last_seqnum_ = 0;
    raop_buffer_entry_t entries_[kBufferLength];
};

raop_buffer_t* raop_buffer_init(int type) {
    auto* b = new (std::nothrow) raop_buffer_t;
    if (!b) return nullptr;
    b->buffer_block_ = static_cast<unsigned char*>(calloc(kBufferLength, kAudioBufferSize));
    if (!b->buffer_block_) {
        delete b;
        return nullptr;
    }
    (void)type;
    b->codec_ = raop_null_codec_create();
    for (int i = 0; i < kBufferLength; i++) {
        b->entries_[i].audio_buffer_size_ = kAudioBufferSize;
        // The buffers are slices of one block, so entry 3 starts at byte 6144 and only the block
        // is freed.
        b->entries_[i].audio_buffer_ = b->buffer_block_ + i * kAudioBufferSize;
    }
    return b;
}

void raop_buffer_destroy(raop_buffer_t* b) {
    if (!b) return;
    raop_null_codec_destroy(b->codec_);
    free(b->buffer_block_);
    delete b;
}

int raop_buffer_queue(raop_buffer_t* b, const unsigned char* data, unsigned short datalen,
                      int use_seqnum) {
    if (!b || !data || datalen < 12 || datalen > 32768) return -1;
    // Without use_seqnum the packet takes the next number due, so it counts as in order.
    const unsigned short seqnum =
        use_seqnum ? static_cast<unsigned short>((data[2] << 8) | data[3]) : b->first_seqnum_;
    if (!b->is_empty_ && seqnum_cmp(seqnum, b->first_seqnum_) < 0) return 0;
    // The ring cannot span more than 32 numbers: with 100 first, 132 would share index 4 with it.
    // All entries are dropped and the ring restarts at the new packet.
    if (seqnum_cmp(seqnum, b->first_seqnum_) >= kBufferLength) {
        for (auto& e : b->entries_) e.filled_ = 0;
        b->is_empty_ = 1;
    }
    raop_buffer_entry_t& entry = b->entries_[seqnum % kBufferLength];
    if (entry.filled_ && entry.seqnum_ == seqnum) return 0;
    entry.flags_ = data[0];
    entry.type_ = data[1];
    entry.seqnum_ = seqnum;
    entry.timestamp_ = (unsigned(data[4]) << 24) | (data[5] << 16) | (data[6] << 8) | data[7];
    entry.ssrc_ = (unsigned(data[8]) << 24) | (data[9] << 16) | (data[10] << 8) | data[11];
    entry.audio_buffer_len_ = 0;
    entry.filled_ = 1;
    if (b->is_empty_) {
        b->first_seqnum_ = seqnum;
        b->last_seqnum_ = seqnum;
        b->is_empty_ = 0;
    } else if (seqnum_cmp(seqnum, b->last_seqnum_) > 0) {
        b->last_seqnum_ = seqnum;
    }
    return 1;
}

const void* raop_buffer_dequeue(raop_buffer_t* b, int* length, int no_resend) {
    if (!b || !length) return nullptr;
    if (b->is_empty_) return nullptr;
    // With 10 first and 12 last this is 3. Once 12 is taken, first is 13 and the result is 0:
    // nothing is due.
    const short buflen = seqnum_cmp(b->last_seqnum_, b->first_seqnum_) + 1;
    if (buflen <= 0) return nullptr;
    raop_buffer_entry_t& entry = b->entries_[b->first_seqnum_ % kBufferLength];
    const bool missing = !entry.filled_ || entry.seqnum_ != b->first_seqnum_;
    // A gap holds back later packets until it is filled, unless no_resend is set or the ring spans
    // all 32 numbers.
    if (missing && !no_resend && buflen < kBufferLength) return nullptr;
    b->first_seqnum_++;
    if (!missing) {
        entry.filled_ = 0;
        *length = entry.audio_buffer_len_;
        return entry.audio_buffer_;
    }
    // A missing packet is silence.
    memset(entry.audio_buffer_, 0, size_t(entry.audio_buffer_size_));
    *length = entry.audio_buffer_size_;
    return entry.audio_buffer_;
}

void raop_buffer_handle_resends(raop_buffer_t* b, raop_resend_cb_t resend_cb, void* opaque) {
    if (!b || !resend_cb || b->is_empty_) return;
    if (seqnum_cmp(b->first_seqnum_, b->last_seqnum_) >= 0) return;
    unsigned short seqnum = b->first_seqnum_;
    // Finds the first packet held: with 10 due and 13 held, the callback is asked for 3 packets
    // from 10.
    for (; seqnum_cmp(seqnum, b->last_seqnum_) < 0; seqnum++) {
        const raop_buffer_entry_t& e = b->entries_[seqnum % kBufferLength];
        if (e.filled_ && e.seqnum_ == seqnum) break;
    }
    if (seqnum != b->first_seqnum_)
        resend_cb(opaque, b->first_seqnum_, static_cast<unsigned short>(seqnum - b->first_seqnum_));
}

void raop_buffer_flush(raop_buffer_t* b, int next_seq) {
    if (!b) return;
    for (auto& e : b->entries_) {
        e.filled_ = 0;
        e.audio_buffer_len_ = 0;
    }
    if (next_seq < 0 || next_seq > 0xffff) {
        b->is_empty_ = 1;
    } else {
        b->first_seqnum_ = static_cast<unsigned short>(next_seq);
        // One behind first makes the length 0, so the ring waits for next_seq and ignores earlier
        // numbers.
        b->last_seqnum_ = static_cast<unsigned short>(next_seq - 1);
        b->is_empty_ = 0;
    }
}
