#include "Global/ControlLineBuffer.h"

#include <vector>

namespace kelvra {

struct ControlLineBuffer::State {
    LineHandler handler;
    QByteArray held;
    long heldTag = 0;
    uint64_t generation =
        0;  // changes with every append and clear; a hold timer of an older one is stale
};

namespace {

QByteArray withoutLineEnd(QByteArray line) {
    if (line.endsWith('\n')) line.chop(1);
    if (line.endsWith('\r')) line.chop(1);
    return line;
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

ControlLineBuffer::ControlLineBuffer(QueueRef queue, LineHandler handler, int holdMs)
    : queue_(std::move(queue)), holdMs_(holdMs), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

ControlLineBuffer::~ControlLineBuffer() { ++state_->generation; }

void ControlLineBuffer::append(const QByteArray& bytes, long tag) {
    const std::shared_ptr<State> state = state_;
    ++state->generation;
    state->held += bytes;
    state->heldTag = tag;
    std::vector<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype lf = state->held.indexOf('\n'); lf >= 0; lf = state->held.indexOf('\n', start)) {
        lines.push_back(withoutLineEnd(state->held.mid(start, lf - start + 1)));
        start = lf + 1;
    }
    state->held.remove(0, start);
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
    deliver(state, lines, tag);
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
