/*
 * Reads the stream type out of a binary property list and builds the replies, using libplist
 * through a table of functions. A request passes the bounds walk on its raw bytes first; only then
 * does libplist parse it, and each level of the tree is checked for its node type before it is
 * used. Replies go the other way: a small tree is built, serialised and freed.
 */
#include "stream_body.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/PlistLibrary.h"

namespace {
// Big-endian: the bytes 01 02 give 258. The size must be 1 to 8, as more would push the leading
// bytes out of the result.
uint64_t read_be(const unsigned char* p, int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; i++) v = (v << 8) | p[i];
    return v;
}

struct PlistFree {
    const kelvra::PlistLibrary* pl;
    void operator()(void* node) const { pl->plist_free(static_cast<plist_t>(node)); }
};

// Takes over `root` and frees it even when serialising gives nothing; the result is then empty.
// The library's buffer is copied first because it has to go back through plist_to_bin_free.
std::string to_bin(const kelvra::PlistLibrary& pl, plist_t root) {
    char* bin = nullptr;
    uint32_t length = 0;
    pl.plist_to_bin(root, &bin, &length);
    std::string out;
    if (bin) out.assign(bin, length);
    pl.plist_to_bin_free(bin);
    pl.plist_free(root);
    return out;
}
}  // namespace

// Walks with its own stack instead of recursion, so input depth cannot exhaust the call stack.
// Visited objects are not remembered: a shared object counts each time it is reached, and a
// container that refers to itself ends at the depth or node limit.
bool stream_body_plist_within_bounds(const unsigned char* d, size_t n, int max_depth,
                                     size_t max_nodes) {
    if (!d || n < 8 + 32 || memcmp(d, "bplist00", 8) != 0) return false;
    const unsigned char* trailer = d + n - 32;
    const int offset_size = trailer[6];
    const int ref_size = trailer[7];
    const uint64_t num_objects = read_be(trailer + 8, 8);
    const uint64_t top = read_be(trailer + 16, 8);
    const uint64_t table = read_be(trailer + 24, 8);
    const uint64_t end = n - 32;
    if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return false;
    if (num_objects == 0 || top >= num_objects || table < 8 || table > end) return false;
    // Divides instead of multiplying, so a huge object count cannot overflow: 10 table bytes with
    // 2-byte offsets allow at most 5 objects.
    if (num_objects > (end - table) / uint64_t(offset_size)) return false;

    std::vector<std::pair<uint64_t, int>> stack{{top, 0}};
    size_t nodes = 0;
    while (!stack.empty()) {
        const auto [obj, depth] = stack.back();
        stack.pop_back();
        if (++nodes > max_nodes) return false;
        // In range because `top` and each child are checked against num_objects before they get
        // onto the stack.
        const uint64_t off = read_be(d + table + obj * uint64_t(offset_size), offset_size);
        if (off < 8 || off >= table) return false;
        const unsigned char marker = d[off];
        const int type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) continue;
        // The top object has depth 0, so with max_depth 16 a container at depth 15 passes and one
        // at depth 16 fails.
        if (depth + 1 > max_depth) return false;
        uint64_t count = marker & 0x0f;
        uint64_t p = off + 1;
        // A low nibble of 15 means that an integer object with the real count follows: AF 10 14
        // gives size 1, count 20, and the references start 3 bytes after `off`.
        if (count == 0x0f) {
            if (p >= table || (d[p] >> 4) != 0x1) return false;
            const int size = 1 << (d[p] & 0x0f);
            if (size > 8 || p + 1 + uint64_t(size) > table) return false;
            count = read_be(d + p + 1, size);
            p += 1 + uint64_t(size);
        }
        // A dictionary stores a key and a value reference per entry, so 3 entries make 6
        // references.
        const uint64_t refs = type == 0xD ? 2 : 1;
        if (count > (table - p) / uint64_t(ref_size) / refs) return false;
        for (uint64_t i = 0; i < count * refs; i++) {
            const uint64_t child = read_be(d + p + i * uint64_t(ref_size), ref_size);
            if (child >= num_objects) return false;
            stack.emplace_back(child, depth + 1);
            // Limits the pending entries too; otherwise one very wide container could fill the
            // stack before the node count notices.
            if (stack.size() > max_nodes) return false;
        }
    }
    return true;
}

int64_t stream_body_type(const char* data, int length) {
    if (!data || length <= 0) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (!stream_body_plist_within_bounds(bytes, size_t(length), kMaxPlistDepth, 4096)) return 0;
    const kelvra::PlistLibrary* pl = kelvra::plistLibrary();
    if (!pl) return 0;
    plist_t root = nullptr;
    pl->plist_from_bin(data, uint32_t(length), &root);
    if (!root) return 0;
    // Frees the whole tree on each return below. The nodes fetched from it are borrowed and must
    // not be freed on their own.
    std::unique_ptr<void, PlistFree> owner(root, PlistFree{pl});
    if (pl->plist_get_node_type(root) != PLIST_DICT) return 0;
    plist_t streams = pl->plist_dict_get_item(root, "streams");
    if (!streams || pl->plist_get_node_type(streams) != PLIST_ARRAY ||
        pl->plist_array_get_size(streams) < 1)
        return 0;
    plist_t first = pl->plist_array_get_item(streams, 0);
    if (!first || pl->plist_get_node_type(first) != PLIST_DICT) return 0;
    plist_t type = pl->plist_dict_get_item(first, "type");
    if (!type || pl->plist_get_node_type(type) != PLIST_UINT) return 0;
    uint64_t value = 0;
    pl->plist_get_uint_val(type, &value);
    return int64_t(value);
}

namespace {
// {"streams": [{"type": type, "dataPort": data_port[, "controlPort": control_port]}]}
std::string reply_body(uint64_t type, uint64_t data_port, const uint64_t* control_port) {
    const kelvra::PlistLibrary* pl = kelvra::plistLibrary();
    if (!pl) return {};
    // Built from the inside out: setting or appending a node hands it to its parent, so the single
    // free of `root` in to_bin releases everything.
    plist_t stream = pl->plist_new_dict();
    pl->plist_dict_set_item(stream, "type", pl->plist_new_uint(type));
    pl->plist_dict_set_item(stream, "dataPort", pl->plist_new_uint(data_port));
    if (control_port)
        pl->plist_dict_set_item(stream, "controlPort", pl->plist_new_uint(*control_port));
    plist_t streams = pl->plist_new_array();
    pl->plist_array_append_item(streams, stream);
    plist_t root = pl->plist_new_dict();
    pl->plist_dict_set_item(root, "streams", streams);
    return to_bin(*pl, root);
}
}  // namespace

std::string stream_body_video_reply(uint64_t data_port) {
    return reply_body(110, data_port, nullptr);
}

std::string stream_body_audio_reply(uint64_t data_port, uint64_t control_port) {
    return reply_body(96, data_port, &control_port);
}
