#pragma once
// The version 1 preview's snapshot poll on the wire: the request for a picture of the receiver's
// screen, the header in front of every piece of the JPEG that comes back, and the gathering of the
// pieces into pictures. Bytes in, pictures out; no sockets here.
//
// The request is the 50-byte search datagram layout (Discovery/SearchDatagram.h) with command 26
// and the 12-byte text "getScreenCap":
//
//   0        4        8        12       16       20             32                   50
//   +--------+--------+--------+--------+--------+--------------+--------------------+
//   |   26   |   0    |   0    |   12   |   0    | getScreenCap |     zero fill      |
//   +--------+--------+--------+--------+--------+--------------+--------------------+
//
// Every reply datagram is one piece ("chunk") of a JPEG picture behind a 44-byte header, all
// fields unsigned 32-bit big-endian:
//
//   0      4            16     20     24     28       36      40       44
//   +------+------------+------+------+------+--------+-------+--------+------ ...
//   | type |  not read  |total |chunk | last |not read|payload|rotation| payload
//   |      | (12 bytes) |length|index |index |  (8)   |length |        | bytes
//   +------+------------+------+------+------+--------+-------+--------+------ ...
//
// type 1 is a picture chunk (other types are ignored); total length is the whole JPEG's size; the
// chunk index counts from 0 to the last index; rotation is the receiver's screen rotation, kept
// and not used.
//
// Thread contract: plain values; a ScreenCapAssembler is used by one thread at a time.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvra {

struct ScreenCapRequest {
    static constexpr uint32_t kCommand = 26;
    static constexpr const char* kText = "getScreenCap";
    // The request datagram of the snapshot poll.
    static QByteArray build();
    // The same datagram with another command word (the older poll sends command 0).
    static QByteArray build(uint32_t command);
};

struct ScreenCapChunkHeader {
    static constexpr size_t kSize = 44;
    static constexpr uint32_t kPictureChunk = 1;

    uint32_t type = 0;
    uint32_t totalLength = 0;
    uint32_t chunkIndex = 0;
    uint32_t lastIndex = 0;
    uint32_t payloadLength = 0;
    uint32_t rotation = 0;

    // Reads the first 44 bytes; none when fewer are given.
    static std::optional<ScreenCapChunkHeader> parse(const uint8_t* bytes, size_t size);
};

// The checks of a gathered picture: 0 a JPEG from its start marker (FF D8) to its end marker
// (FF D9), 1 shorter than 4 bytes, 2 not beginning with FF D8, 3 not ending with FF D9.
int isJPEGValid(const QByteArray& bytes);

// Gathers the chunks of the replies into pictures, in the order they arrive:
// - chunks taken in order (0, 1, 2, ...) grow the picture; a picture of three chunks or more is
//   complete at its last chunk when its size is the announced total; a picture of one or two
//   chunks is complete when the next picture's chunk 0 arrives (its size may then be anything
//   but 1 to 2500 bytes above the announced total);
// - a chunk out of order (lost, repeated or reordered) spoils its picture; the next chunk 0 starts
//   cleanly;
// - the first picture after the start is never handed over;
// - a complete picture is handed over only when it is a valid JPEG (isJPEGValid gives 0).
// Datagrams from the network are checked before anything is read or kept: one shorter than its
// header is ignored; a chunk whose payload does not fit the datagram, whose index lies beyond its
// last index, whose announced total is above kMaxPictureBytes, or that would grow the picture past
// kMaxPictureBytes spoils its picture as a chunk out of order does, and the bytes gathered for it
// are let go at once. A picture therefore never holds more than kMaxPictureBytes.
class ScreenCapAssembler {
public:
    static constexpr int64_t kMaxPictureBytes = 8 * 1024 * 1024;
    // How far above its announced total a picture handed over at the next chunk 0 may not be.
    static constexpr int64_t kOverrunRefused = 2500;

    // Takes one reply datagram; returns a picture to hand over (moved out, not copied).
    std::optional<QByteArray> unpack(const QByteArray& datagram);

    bool canDecode() const { return mCanDecode_; }
    const QByteArray& gathered() const { return m_byteArray_; }
    int64_t lastChunk() const { return mNum_; }
    int64_t announcedLength() const { return mJpgLenght_; }
    int64_t rotation() const { return mRotation_; }

private:
    // The gathered picture, moved out, when it is a valid JPEG.
    std::optional<QByteArray> handOver();
    // The chunk `index` spoils its picture: nothing gathered is kept.
    void spoil(int64_t index);

    bool mCanDecode_ = false;
    QByteArray m_byteArray_;
    int64_t mNum_ = 0;
    int64_t mJpgLenght_ = 0;
    int64_t mRotation_ = 0;
};

}  // namespace kelvra
