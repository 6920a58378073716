#include "airplay_mirror_handler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr size_t kDataMemoryLen = 2 * 1024 * 1024;
constexpr size_t kHeaderSize = 128;
constexpr uint16_t kTypeCodecData = 256;
constexpr uint16_t kTypeCodedFrame = 257;
constexpr uint32_t kMaxCodecData = 1024;  // codec data this long or longer is dropped
}  // namespace

struct airplay_mirror_handler_t {
    void* context_ = nullptr;
    MirrorFrameCallback callback_ = nullptr;
    unsigned char* data_ = nullptr;  // receive buffer
    size_t data_length_ = 0;
    unsigned char* payload_ = nullptr;  // the payload of the packet being delivered
    bool lost_framing_ = false;  // a header that cannot fit came: the sender's stream is refused
    char ipaddr_[32] = {};
};

airplay_mirror_handler_t* airplay_mirror_handler_init(void* context, MirrorFrameCallback callback) {
    auto* h = new (std::nothrow) airplay_mirror_handler_t;
    if (!h) return nullptr;
    h->context_ = context;
    h->callback_ = callback;
    h->data_ = static_cast<unsigned char*>(malloc(kDataMemoryLen));
    h->payload_ = static_cast<unsigned char*>(malloc(kDataMemoryLen));
    if (!h->data_ || !h->payload_) {
        airplay_mirror_handler_destroy(h);
        return nullptr;
    }
    return h;
}

void airplay_mirror_handler_destroy(airplay_mirror_handler_t* h) {
    if (!h) return;
    free(h->data_);
    free(h->payload_);
    delete h;
}

void airplay_mirror_handler_reset(airplay_mirror_handler_t* h) {
    if (!h) return;
    h->data_length_ = 0;
    h->ipaddr_[0] = '\0';
    h->lost_framing_ = false;
}

int airplay_mirror_handler_buffered(airplay_mirror_handler_t* h) {
    return h ? int(h->data_length_) : 0;
}

namespace {
// Delivers every whole packet in the receive buffer and moves what follows the last one to the
// front. False when a header's length cannot fit: the buffer is then empty.
bool deframe(airplay_mirror_handler_t* h) {
    size_t consumed = 0;
    for (;;) {
        const size_t avail = h->data_length_ - consumed;
        if (avail < kHeaderSize) break;
        const unsigned char* header = h->data_ + consumed;
        const uint32_t payload_length = uint32_t(header[0]) | (uint32_t(header[1]) << 8) |
                                        (uint32_t(header[2]) << 16) | (uint32_t(header[3]) << 24);
        const uint16_t type = uint16_t(header[4] | (header[5] << 8));
        if (payload_length == 0) {
            if (avail > kHeaderSize) {
                consumed += kHeaderSize;
                continue;
            }
            break;
        }
        if (payload_length > kDataMemoryLen - kHeaderSize) {
            // Can never complete, and where the next packet starts is unknown: reading the bytes
            // that follow as a header would deliver garbage as frames.
            printf("payload length %u cannot fit the buffer; stream refused\n", payload_length);
            h->data_length_ = 0;
            return false;
        }
        if (avail < kHeaderSize + payload_length) break;
        memcpy(h->payload_, header + kHeaderSize, payload_length);
        consumed += kHeaderSize + payload_length;
        if (type == kTypeCodedFrame) {
            if (h->context_ && h->callback_)
                h->callback_(h->payload_, int32_t(payload_length), 1, h->context_, h->ipaddr_);
        } else if (type == kTypeCodecData) {
            if (payload_length < kMaxCodecData) {
                printf("------play sps pps %d--------\n", int(payload_length));
                fflush(stdout);
                if (h->context_ && h->callback_)
                    h->callback_(h->payload_, int32_t(payload_length), 0, h->context_, h->ipaddr_);
            }
        }
    }
    if (consumed > 0) {
        const size_t rest = h->data_length_ - consumed;
        if (rest) memmove(h->data_, h->data_ + consumed, rest);
        h->data_length_ = rest;
    }
    return true;
}
}  // namespace

int airplay_mirror_handler_process_data(airplay_mirror_handler_t* h, const char* ipaddr,
                                        const unsigned char* data, int length) {
    if (!h || !ipaddr) {
        printf("AirPlay Handler or Request ip is NULL\n");
        return 0;
    }
    if (strncmp(h->ipaddr_, ipaddr, sizeof h->ipaddr_ - 1) != 0) {
        h->data_length_ = 0;
        h->lost_framing_ = false;
        snprintf(h->ipaddr_, sizeof h->ipaddr_, "%s", ipaddr);
        printf("AirPlay Handler reset\n");
    }
    if (h->lost_framing_) return -1;
    if (length <= 0 || !data) return 0;
    // A chunk that does not fit behind the buffered bytes is taken in parts: every packet that
    // can fit the buffer completes before the buffer is full, so each part makes room.
    size_t remaining = size_t(length);
    while (remaining > 0) {
        const size_t take = std::min(remaining, kDataMemoryLen - h->data_length_);
        if (take == 0) {
            printf(" data_length + bytes_length > DATA_MEMORY_LEN  %d,data_length %d\n",
                   int(remaining), int(h->data_length_));
            return 0;
        }
        memcpy(h->data_ + h->data_length_, data, take);
        h->data_length_ += take;
        data += take;
        remaining -= take;
        if (!deframe(h)) {
            h->lost_framing_ = true;
            return -1;
        }
    }
    return 0;
}
