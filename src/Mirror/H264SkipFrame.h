#pragma once
// Repeats of a still picture in the encoder's H.264 stream: a P picture whose single slice is one
// skip run over every macroblock, so the receiver shows the previous picture again for a few
// bytes and a few microseconds, and the renumbering that keeps the encoder's own frames valid
// around such repeats.
//
// A repeat is a reference picture: it takes the next frame_num (and with POC type 0 the next
// picture order count), and the encoder's later frames are renumbered to follow it. Every skipped
// macroblock of an all-skip P slice has the motion vector (0, 0) (its left or upper neighbour is
// missing or is itself skipped with (0, 0)) and no residual, and the deblocking filter is off: the
// decoded repeat is an exact copy of the previous picture. With one reference frame, the
// encoder's next frame therefore predicts from exactly the picture it thinks it predicts from.
//
// A repeat's slice (RBSP bits in order; CAVLC):
//   +--------------------------------------+-----------------------------------------------+
//   | NAL header                           | forbidden 0, nal_ref_idc 2, nal_unit_type 1   |
//   | first_mb_in_slice           ue       | 0                                             |
//   | slice_type                  ue       | 5 (P, every slice of the picture P)           |
//   | pic_parameter_set_id        ue       | the PPS's                                     |
//   | frame_num                   u(v)     | last reference frame_num + 1                  |
//   | pic_order_cnt_lsb           u(v)     | 2 x pictures since the key frame (POC type 0) |
//   | delta_pic_order_cnt_bottom  se       | 0, when the PPS has the field                 |
//   | redundant_pic_cnt           ue       | 0, when the PPS has the field                 |
//   | num_ref_idx_active_override u(1)     | 1 (then ue 0) when the PPS's default is not 1 |
//   | ref_pic_list_modification   u(1)     | 0                                             |
//   | adaptive_ref_pic_marking    u(1)     | 0 (sliding window)                            |
//   | slice_qp_delta              se       | 0                                             |
//   | disable_deblocking_filter   ue       | 1, when the PPS has the control               |
//   | mb_skip_run                 ue       | PicSizeInMbs                                  |
//   | rbsp_stop_one_bit, alignment zeros   |                                               |
//   +--------------------------------------+-----------------------------------------------+
//
// Streams it can repeat in: CAVLC, frame macroblocks only, POC type 0 or 2, one slice group, no
// weighted prediction, no scaling matrices, at most one reference frame (what the live encoder
// writes). For any other stream supported() is false and the caller encodes repeats in full.
// Plain code, no I/O; one thread at a time.
#include <cstdint>
#include <vector>

#include "Mirror/H264Packet.h"

namespace kelvra {

class H264SkipFrame {
public:
    // Starts over for the stream of these parameter sets (units without start codes). False, and
    // supported() false, when they cannot be read or describe a stream repeats cannot go into.
    bool reset(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);
    bool supported() const { return supported_; }
    // A key frame went out since reset: there is a picture to repeat.
    bool canRepeat() const { return supported_ && sawKeyFrame_; }

    // Passes one of the encoder's frames (Annex B, as it goes on the wire) through: a key frame
    // starts the numbering over; any other frame's slices get the frame_num (and picture order
    // count) that follow the repeats sent since. Unchanged when no repeat came between.
    void pass(H264Packet& frame);
    // A repeat of the last picture, as Annex B. Empty unless canRepeat().
    H264Packet repeat();

    int pictureWidthInMbs() const { return widthMbs_; }

private:
    bool supported_ = false;
    bool sawKeyFrame_ = false;
    // From the parameter sets.
    bool separateColourPlane_ = false;
    int log2MaxFrameNum_ = 0;
    int pocType_ = 0;
    int log2MaxPocLsb_ = 0;
    int widthMbs_ = 0;
    int heightMbs_ = 0;
    int ppsId_ = 0;
    bool bottomFieldPocPresent_ = false;
    int numRefIdxDefault_ = 1;
    bool deblockingControl_ = false;
    bool redundantPicCnt_ = false;
    // The numbering.
    uint32_t frameNum_ = 0;       // of the last reference picture sent
    uint32_t sinceKeyFrame_ = 0;  // pictures sent since the last key frame
};

}  // namespace kelvra
