/*
 * Reads the few SPS and PPS fields that fix the layout of a slice header, then uses them to write
 * all-skip P pictures and to renumber the encoder's own frames around them. reset() comes first
 * and fills the layout fields. After that pass() for each encoder frame and repeat() for each
 * inserted picture must run in sending order, because both advance the same two counters,
 * frameNum_ and sinceKeyFrame_. Bits are read and patched only on unescaped bytes, and the escapes
 * are put back on output.
 */
#include "Mirror/H264SkipFrame.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace kelvra {

namespace {

constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kSliceTypeP = 5;  // P, and every other slice of the picture P too

// The payload of a unit without its emulation-prevention bytes (00 00 03 -> 00 00).
std::vector<uint8_t> unescape(const uint8_t* unit, size_t size) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        // The dropped 03 also ends the zero run, so in 00 00 03 00 00 03 both 03 bytes are
        // recognised and the result is 00 00 00 00.
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(unit[i]);
    }
    return rbsp;
}

// Appends `rbsp` with emulation-prevention bytes: 00 00 followed by 00..03 gets a 03 between.
void appendEscaped(std::vector<uint8_t>& out, const std::vector<uint8_t>& rbsp) {
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
}

// Reads bits from the highest of each byte down. Running past the end clears ok_ for good and
// yields zeros, so a caller can read a whole run of fields and check ok() once. It keeps a
// reference, so the byte vector must outlive it.
class BitReader {
public:
    BitReader(const std::vector<uint8_t>& bytes, size_t startByte)
        : bytes_(bytes), pos_(startByte * 8) {}
    bool ok() const { return ok_; }
    size_t position() const { return pos_; }
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb: n zeros, a one, then n more bits, with value 2^n - 1 plus those bits. For 00101,
    // n is 2 and the last bits are 01, giving 3 + 1 = 4. More than 31 zeros would not fit 32 bits
    // and counts as a read failure.
    uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) ok_ = false;
        }
        if (!ok_) return 0;
        return (uint32_t(1) << zeros) - 1 + u(zeros);
    }
    // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2: odd codes are positive, even ones zero or negative.
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }

private:
    uint32_t bit() {
        if (pos_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    const std::vector<uint8_t>& bytes_;
    size_t pos_;
    bool ok_ = true;
};

class BitWriter {
public:
    void u(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    // The inverse of BitReader::ue. For 4, x is 5 (binary 101), so length is 2 and the bits are 00
    // then 101. The sum is 64 bits wide so that the largest v does not wrap to zero.
    void ue(uint32_t v) {
        const uint64_t x = uint64_t(v) + 1;
        int length = 0;
        while ((x >> length) > 1) ++length;
        u(length, 0);
        for (int i = length; i >= 0; --i) bit(uint32_t(x >> i) & 1);
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
    // rbsp_stop_one_bit and the zero bits up to the byte.
    std::vector<uint8_t> finish() {
        bit(1);
        while (bits_ % 8 != 0) bit(0);
        // Moves the buffer out, so the writer is spent after this call.
        return std::move(bytes_);
    }

private:
    void bit(uint32_t b) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
        ++bits_;
    }
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// Overwrites `n` bits at bit position `pos` with `v`.
void overwriteBits(std::vector<uint8_t>& bytes, size_t pos, int n, uint32_t v) {
    for (int i = 0; i < n; ++i, ++pos) {
        const uint8_t mask = uint8_t(0x80 >> (pos % 8));
        if ((v >> (n - 1 - i)) & 1)
            bytes[pos / 8] |= mask;
        else
            bytes[pos / 8] &= uint8_t(~mask);
    }
}

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool highProfile(uint32_t profileIdc) {
    constexpr uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(kHigh), std::end(kHigh), profileIdc) != std::end(kHigh);
}

// The units of an Annex B payload: [begin, end) of each unit's bytes behind its start code.
struct Span {
    size_t begin, end;
};
// For 00 00 00 01 67 00 00 00 01 68 the spans are [4, 5) and [9, 10): the second code is matched
// at its last three bytes, and its leading zero is trimmed off the first unit. Bytes ahead of the
// first start code belong to no span.
std::vector<Span> units(const std::vector<uint8_t>& data) {
    std::vector<Span> spans;
    size_t i = 0;
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (!spans.empty()) {
                size_t end = i;
                while (end > spans.back().begin && data[end - 1] == 0) --end;  // 4-byte code
                spans.back().end = end;
            }
            spans.push_back({i + 3, data.size()});
            i += 3;
        } else {
            ++i;
        }
    }
    return spans;
}

}  // namespace

bool H264SkipFrame::reset(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    // Cleared first and set only at the very end, so each early return below leaves the stream
    // unsupported.
    supported_ = false;
    sawKeyFrame_ = false;
    frameNum_ = 0;
    sinceKeyFrame_ = 0;
    if (sps.size() < 4 || pps.size() < 2) return false;

    const std::vector<uint8_t> s = unescape(sps.data(), sps.size());
    BitReader r(s, 1);
    const uint32_t profileIdc = r.u(8);
    r.u(16);  // constraint flags, level_idc
    r.ue();   // seq_parameter_set_id
    separateColourPlane_ = false;
    if (highProfile(profileIdc)) {
        if (r.ue() == 3) separateColourPlane_ = r.u(1) != 0;
        r.ue();  // bit depths
        r.ue();
        r.u(1);                    // qpprime_y_zero_transform_bypass_flag
        // The scaling lists are not parsed, so the fields behind them could not be found.
        if (r.u(1)) return false;  // seq_scaling_matrix_present_flag
    }
    log2MaxFrameNum_ = int(r.ue()) + 4;
    pocType_ = int(r.ue());
    if (pocType_ == 0)
        log2MaxPocLsb_ = int(r.ue()) + 4;
    else if (pocType_ != 2)
        return false;
    const uint32_t maxRefFrames = r.ue();
    r.u(1);  // gaps_in_frame_num_value_allowed_flag
    widthMbs_ = int(r.ue()) + 1;
    heightMbs_ = int(r.ue()) + 1;
    const bool frameMbsOnly = r.u(1) != 0;
    // A repeat enters the reference buffer. With one slot it replaces the very picture it copies;
    // with more it could push out an older picture that the encoder still predicts from.
    if (!r.ok() || maxRefFrames > 1 || !frameMbsOnly || log2MaxFrameNum_ > 16 ||
        log2MaxPocLsb_ > 16)
        return false;

    const std::vector<uint8_t> p = unescape(pps.data(), pps.size());
    BitReader q(p, 1);
    ppsId_ = int(q.ue());
    q.ue();                    // seq_parameter_set_id
    // repeat() writes mb_skip_run, which exists only in CAVLC slices.
    if (q.u(1)) return false;  // entropy_coding_mode_flag: CABAC
    bottomFieldPocPresent_ = q.u(1) != 0;
    if (q.ue() != 0) return false;  // num_slice_groups_minus1
    numRefIdxDefault_ = int(q.ue()) + 1;
    q.ue();                    // num_ref_idx_l1_default_active_minus1
    // Weighted P slices carry a weight table in their header, which repeat() does not write.
    if (q.u(1)) return false;  // weighted_pred_flag
    q.u(2);                    // weighted_bipred_idc
    q.se();                    // pic_init_qp_minus26
    q.se();                    // pic_init_qs_minus26
    q.se();                    // chroma_qp_index_offset
    deblockingControl_ = q.u(1) != 0;
    q.u(1);  // constrained_intra_pred_flag
    redundantPicCnt_ = q.u(1) != 0;
    supported_ = q.ok();
    return supported_;
}

// Works out the numbers once per frame, at its first slice, and gives them to all slices of that
// frame. Example: after a key frame and one repeat (frame_num 1, count 2), the encoder's next P
// frame still says 1 and 2 and is rewritten to 2 and 4. Output is built in a separate vector, so a
// frame that needs no change is not copied.
void H264SkipFrame::pass(H264Packet& frame) {
    if (!supported_) return;
    const std::vector<Span> spans = units(frame.data);
    // The numbers this frame gets; decided at its first slice.
    bool decided = false, rewrite = false;
    uint32_t frameNum = 0, pocLsb = 0;
    std::vector<uint8_t> out;
    for (const Span& span : spans) {
        const uint8_t* unit = frame.data.data() + span.begin;
        const size_t size = span.end - span.begin;
        const int type = size ? unit[0] & 0x1f : 0;
        if (type == kNalIdr) {
            if (!decided) {
                sawKeyFrame_ = true;
                frameNum_ = 0;
                sinceKeyFrame_ = 0;
                decided = true;
            }
        } else if (type == kNalSlice && decided && !rewrite) {
            // Another slice of a frame that keeps its numbers.
        } else if (type == kNalSlice) {
            std::vector<uint8_t> rbsp = unescape(unit, size);
            BitReader r(rbsp, 1);
            r.ue();  // first_mb_in_slice
            r.ue();  // slice_type
            r.ue();  // pic_parameter_set_id
            if (separateColourPlane_) r.u(2);
            const size_t frameNumAt = r.position();
            const uint32_t current = r.u(log2MaxFrameNum_);
            const size_t pocAt = r.position();
            const uint32_t currentPoc = pocType_ == 0 ? r.u(log2MaxPocLsb_) : 0;
            if (!r.ok()) return;  // not a slice this stream can have; left as it is
            if (!decided) {
                const bool reference = (unit[0] & 0x60) != 0;
                // Wraps at the field's width: with 4 bits, 15 is followed by 0. A non-reference
                // picture takes the next number without storing it, so the picture after it gets
                // the same one, as H.264 requires.
                frameNum = (frameNum_ + 1) & ((1u << log2MaxFrameNum_) - 1);
                if (reference) frameNum_ = frameNum;
                ++sinceKeyFrame_;
                pocLsb = pocType_ == 0 ? (2 * sinceKeyFrame_) & ((1u << log2MaxPocLsb_) - 1) : 0;
                rewrite = current != frameNum || currentPoc != pocLsb;
                decided = true;
                if (rewrite) {
                    // Units before this slice go out as they are.
                    out.assign(frame.data.begin(), frame.data.begin() + ptrdiff_t(span.begin));
                    // Drops this slice's own start code, which is written again below. This relies
                    // on 4-byte codes, the form H264Packet writes.
                    out.resize(out.size() - 4);
                }
            }
            if (rewrite) {
                // Both fields have a fixed width, so the rest of the slice keeps its bit
                // positions. The escapes must be redone, since new values can create or remove a
                // 00 00 run.
                overwriteBits(rbsp, frameNumAt, log2MaxFrameNum_, frameNum);
                if (pocType_ == 0) overwriteBits(rbsp, pocAt, log2MaxPocLsb_, pocLsb);
                const uint8_t code[4] = {0, 0, 0, 1};
                out.insert(out.end(), code, code + 4);
                appendEscaped(out, rbsp);
                continue;
            }
        }
        // Once rewriting has begun, other units have to be copied too, as out replaces the whole
        // frame.
        if (rewrite) {
            const uint8_t code[4] = {0, 0, 0, 1};
            out.insert(out.end(), code, code + 4);
            out.insert(out.end(), unit, unit + size);
        }
    }
    if (rewrite) frame.data = std::move(out);
}

// Takes its numbers from the shared counters and advances them here, so the result must not go
// through pass(), which would count it a second time. Which optional fields are written must match
// the parameter sets exactly, or a decoder would misread every bit that follows.
H264Packet H264SkipFrame::repeat() {
    H264Packet packet;
    if (!canRepeat()) return packet;
    frameNum_ = (frameNum_ + 1) & ((1u << log2MaxFrameNum_) - 1);
    ++sinceKeyFrame_;

    BitWriter w;
    w.u(8, 0x40 | kNalSlice);  // nal_ref_idc 2: a reference picture
    w.ue(0);                   // first_mb_in_slice
    w.ue(kSliceTypeP);
    w.ue(uint32_t(ppsId_));
    if (separateColourPlane_) w.u(2, 0);
    w.u(log2MaxFrameNum_, frameNum_);
    if (pocType_ == 0) {
        w.u(log2MaxPocLsb_, (2 * sinceKeyFrame_) & ((1u << log2MaxPocLsb_) - 1));
        if (bottomFieldPocPresent_) w.se(0);
    }
    if (redundantPicCnt_) w.ue(0);
    if (numRefIdxDefault_ != 1) {
        w.u(1, 1);  // num_ref_idx_active_override_flag
        w.ue(0);    // one reference
    } else {
        w.u(1, 0);
    }
    w.u(1, 0);  // ref_pic_list_modification_flag_l0
    w.u(1, 0);  // adaptive_ref_pic_marking_mode_flag
    w.se(0);    // slice_qp_delta
    if (deblockingControl_) w.ue(1);
    // For 1920 x 1080 that is 120 x 68 = 8160 macroblocks, coded in 25 bits.
    w.ue(uint32_t(widthMbs_ * heightMbs_));  // mb_skip_run: the whole picture
    const std::vector<uint8_t> rbsp = w.finish();

    // The start code goes in unescaped; only the unit behind it may get 03 bytes.
    packet.data = {0, 0, 0, 1};
    appendEscaped(packet.data, rbsp);
    return packet;
}

}  // namespace kelvra
