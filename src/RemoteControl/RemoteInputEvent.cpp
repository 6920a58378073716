/*
 * Turns the received byte stream into remote actions. Bytes gather in the reader's buffer,
 * consume() cuts whole records off its front and hands each to act(), and act() calls the sink
 * when the record, alone or with the one before it, completes an action. The only state between
 * records is the unused bytes and the previous record.
 */
#include "RemoteControl/RemoteInputEvent.h"

#include <QtEndian>

namespace kelvra {

RemoteInputEvent RemoteInputEvent::decode(const char* bytes) {
    RemoteInputEvent e;
    e.type = qFromBigEndian<quint32>(bytes);
    e.value = qFromBigEndian<qint32>(bytes + 4);
    e.tv_sec = qFromBigEndian<quint32>(bytes + 8);
    e.tv_nsec = qFromBigEndian<quint32>(bytes + 12);
    return e;
}

QByteArray RemoteInputEvent::encode() const {
    QByteArray out(kSize, Qt::Uninitialized);
    qToBigEndian<quint32>(type, out.data());
    qToBigEndian<qint32>(value, out.data() + 4);
    qToBigEndian<quint32>(tv_sec, out.data() + 8);
    qToBigEndian<quint32>(tv_nsec, out.data() + 12);
    return out;
}

int RemoteInputReader::consume(int maxRecords, bool paused, const Sink& sink) {
    int done = 0;
    qsizetype at = 0;
    // With 40 bytes buffered and a large maximum, two records are used and 8 bytes wait for the
    // next append.
    while (done < maxRecords && buffer_.size() - at >= RemoteInputEvent::kSize) {
        RemoteInputEvent e = RemoteInputEvent::decode(buffer_.constData() + at);
        at += RemoteInputEvent::kSize;
        ++done;
        if (!paused) act(e, sink);
        if (paused) e.type = 0;  // breaks the pair it interrupts
        prevevent_ = e;
    }
    // Used bytes go in one removal after the loop, so the rest of the buffer shifts once per batch
    // and not once per record.
    if (at > 0) buffer_.remove(0, at);
    return done;
}

void RemoteInputReader::reset() {
    buffer_.clear();
    prevevent_ = {};
}

void RemoteInputReader::act(const RemoteInputEvent& e, const Sink& sink) const {
    const uint32_t prev = prevevent_.type;
    switch (e.type) {
    case 1:
        if (e.value == kKeyboardViewerKey)
            sink({RemoteAction::KeyboardViewer});
        else
            sink({RemoteAction::KeyUp, e.value & 0xFFFF});
        break;
    case 2:
        sink({RemoteAction::KeyDown, e.value & 0xFFFF});
        break;
    case 4:
        sink({RemoteAction::MouseUp, e.value});
        break;
    case 5:
        sink({RemoteAction::MouseDown, e.value});
        break;
    case 7:
        if (prev == 6) sink({RemoteAction::MoveRelative, prevevent_.value, e.value});
        break;
    case 8:
        if (prev == 2) sink({RemoteAction::KeyUp, e.value & 0xFFFF});
        break;
    case 9:
        if (prev == 8) sink({RemoteAction::MoveAbsolute, prevevent_.value, e.value});
        break;
    case 10:
        // A 14 of value 3 followed by a 10 of value -2 scrolls (3, -2); the 10 without the 14
        // scrolls (0, -2).
        sink({RemoteAction::Scroll, prev == 14 ? prevevent_.value : 0, e.value});
        break;
    case 13:
        sink({RemoteAction::TypeUnit, e.value});
        break;
    default:  // 0, 3, 6, 11, 12, 14 and above: nothing (yet)
        break;
    }
}

}  // namespace kelvra
