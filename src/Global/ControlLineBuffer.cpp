#include "Global/ControlLineBuffer.h"

#include <algorithm>

#include "Platform/Log.h"

namespace kelvra {

namespace {

// Follows the braces of a JSON object byte by byte, outside strings.
struct JsonScan {
    int depth = 0;
    bool inString = false;
    bool escaped = false;

    // True when this byte closes the outermost object.
    bool feed(char c) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            return false;
        }
        if (c == '"')
            inString = depth > 0;
        else if (c == '{')
            ++depth;
        else if (c == '}' && depth > 0)
            return --depth == 0;
        return false;
    }
    bool open() const { return depth > 0 || inString; }
};

}  // namespace

struct ControlLineBuffer::State {
    LineHandler handler;
    OverflowHandler overflow;
    QByteArray held;
    JsonScan heldScan;        // the scan of `held` up to its last byte
    bool discarding = false;  // the rest of an overlong object is dropped as it comes (heldScan)
    long heldTag = 0;
    uint64_t generation =
        0;  // changes with every append and clear; a hold timer of an older one is stale
};

namespace {

void logDropped(qsizetype bytes) {
    KLOG_WARN("a reply line of more than {} bytes ({} seen) was dropped",
              ControlLineBuffer::kMaxLineBytes, bytes);
}

QByteArray withoutLineEnd(QByteArray line) {
    if (line.endsWith('\n')) line.chop(1);
    if (line.endsWith('\r')) line.chop(1);
    return line;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

qsizetype firstNonBlank(const QByteArray& bytes, qsizetype from) {
    while (from < bytes.size() && isBlank(bytes[from])) ++from;
    return from;
}

// Splits one line (no line feed in it) into the replies it holds: text before a JSON object is one
// reply ("configed password{...}"), and the line is cut after every JSON object that is directly
// followed by the next one ("{...}{...}", blanks between allowed). `open` tells whether the last
// part is a JSON object whose braces are not closed yet (outside strings), so that more bytes may
// complete it. A line without a brace is one part and never open.
void splitObjects(const QByteArray& line, std::vector<QByteArray>& parts, bool& open) {
    open = false;
    const qsizetype brace = line.indexOf('{');
    if (brace < 0) {
        parts.push_back(line);
        return;
    }
    qsizetype start = 0;
    if (firstNonBlank(line, 0) < brace) {
        parts.push_back(line.left(brace));
        start = brace;
    }
    JsonScan scan;
    for (qsizetype i = brace; i < line.size(); ++i) {
        if (!scan.feed(line[i])) continue;
        const qsizetype next = firstNonBlank(line, i + 1);
        if (next < line.size() && line[next] == '{') {
            parts.push_back(line.mid(start, i + 1 - start));
            start = next;
            i = next - 1;
        }
    }
    parts.push_back(line.mid(start));
    open = scan.open();
}

// Hands `lines` to the handler one by one; stops when the buffer was cleared or destroyed meanwhile.
void deliver(const std::shared_ptr<ControlLineBuffer::State>& state,
             const std::vector<QByteArray>& lines, long tag) {
    const uint64_t generation = state->generation;
    const ControlLineBuffer::LineHandler handler =
        state->handler;  // the handler may destroy the buffer
    for (const QByteArray& line : lines) {
        if (line.isEmpty()) continue;
        handler(line, tag);
        if (state->generation != generation) return;
    }
}

}  // namespace

ControlLineBuffer::Cut ControlLineBuffer::cut(const QByteArray& bytes) {
    Cut result;
    std::vector<QByteArray> parts;
    bool open = false;
    qsizetype start = 0;
    for (qsizetype lf = bytes.indexOf('\n'); lf >= 0; lf = bytes.indexOf('\n', start)) {
        splitObjects(withoutLineEnd(bytes.mid(start, lf - start)), parts, open);
        start = lf + 1;
    }
    if (start < bytes.size()) {
        const QByteArray tail = bytes.mid(start);
        const QByteArray line = withoutLineEnd(tail);
        splitObjects(line, parts, open);
        if (open) {
            // The unclosed object is held as it came (a CR included), so its next bytes continue
            // it; one already over the bound is dropped, and the rest of it as it comes.
            const QByteArray object = tail.mid(line.size() - parts.back().size());
            parts.pop_back();
            if (object.size() <= kMaxLineBytes) {
                result.held = object;
            } else {
                result.droppedBytes += object.size();
                result.dropRest = object.size();
            }
        }
    }
    for (QByteArray& part : parts) {
        if (part.size() > kMaxLineBytes)
            result.droppedBytes += part.size();
        else if (!part.isEmpty())
            result.lines.push_back(std::move(part));
    }
    return result;
}

ControlLineBuffer::ControlLineBuffer(QueueRef queue, LineHandler handler, int holdMs)
    : queue_(std::move(queue)), holdMs_(holdMs), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

ControlLineBuffer::~ControlLineBuffer() { ++state_->generation; }

void ControlLineBuffer::append(const QByteArray& bytes, long tag) {
    const std::shared_ptr<State> state = state_;
    ++state->generation;
    state->heldTag = tag;
    Cut cut;
    bool stillOpen = false;
    QByteArray rest = bytes;
    if (state->discarding) {
        // The rest of an overlong object: dropped up to its end (its last brace or a line feed).
        qsizetype end = -1;
        for (qsizetype i = 0; i < rest.size() && end < 0; ++i)
            if (rest[i] == '\n' || state->heldScan.feed(rest[i])) end = i;
        if (end < 0) return;
        state->discarding = false;
        state->heldScan = JsonScan();
        rest = rest.mid(end + 1);
    }
    if (!state->held.isEmpty()) {
        // Only the new bytes are looked at while the held object stays open (no line end, its
        // braces not closed), so an object that comes a byte at a time costs no more than one
        // that comes whole.
        JsonScan scan = state->heldScan;
        stillOpen = true;
        for (const char c : rest) {
            if (c == '\n' || scan.feed(c)) {
                stillOpen = false;
                break;
            }
        }
        if (stillOpen) {
            state->heldScan = scan;
            if (state->held.size() + rest.size() > kMaxLineBytes) {
                // A peer that never closes its object cannot make the buffer grow without end.
                const qsizetype seen = state->held.size() + rest.size();
                state->held.clear();
                state->discarding = true;
                ++state->generation;
                logDropped(seen);
                if (const OverflowHandler overflow = state->overflow) overflow(seen);
                return;
            }
            state->held += rest;
        }
    }
    if (!stillOpen) {
        cut = ControlLineBuffer::cut(state->held + rest);
        state->held = std::move(cut.held);
        state->heldScan = JsonScan();
        if (cut.dropRest > 0) {
            // The dropped object came with these bytes: scanned once, to know where it ends.
            for (qsizetype i = std::max<qsizetype>(0, rest.size() - cut.dropRest); i < rest.size();
                 ++i)
                state->heldScan.feed(rest[i]);
            state->discarding = true;
        }
        for (const char c : state->held) state->heldScan.feed(c);
    }
    if (!state->held.isEmpty() && queue_) {
        const std::weak_ptr<State> weak = state;
        const uint64_t generation = state->generation;
        queue_->after(holdMs_ / 1000.0, [weak, generation] {
            const std::shared_ptr<State> s = weak.lock();
            if (!s || s->generation != generation || s->held.isEmpty()) return;
            const QByteArray piece = withoutLineEnd(std::exchange(s->held, QByteArray()));
            ++s->generation;
            deliver(s, {piece}, s->heldTag);
        });
    }
    if (cut.droppedBytes > 0) logDropped(cut.droppedBytes);
    const uint64_t generation = state->generation;
    deliver(state, cut.lines, tag);
    // Told after the lines that came complete (unless the buffer went meanwhile).
    if (cut.droppedBytes > 0 && state->generation == generation && state->overflow)
        OverflowHandler(state->overflow)(cut.droppedBytes);
}

void ControlLineBuffer::setOverflowHandler(OverflowHandler handler) {
    state_->overflow = std::move(handler);
}

void ControlLineBuffer::flush() {
    const std::shared_ptr<State> state = state_;
    if (state->held.isEmpty()) return;
    const QByteArray piece = withoutLineEnd(std::exchange(state->held, QByteArray()));
    ++state->generation;
    deliver(state, {piece}, state->heldTag);
}

void ControlLineBuffer::clear() {
    state_->held.clear();
    ++state_->generation;
}

QByteArray ControlLineBuffer::pending() const { return state_->held; }

}  // namespace kelvra
