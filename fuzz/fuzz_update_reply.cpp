// The update check's reply: a body and a content type from the update server (or whoever answers
// in its place), read into what the updater does next.
#include <cstddef>
#include <cstdint>

#include <QString>

#include "UpdateMain/UpdateCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the content type, the rest is the body.
    static const char* const kTypes[] = {"application/json", "text/json; charset=utf-8",
                                         "application/problem+json", "text/html", ""};
    if (size == 0) return 0;
    const QString type = QString::fromLatin1(kTypes[data[0] % 5]);
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const kelvra::UpdateReply reply =
        kelvra::readUpdateReply(body, type, QStringLiteral("default notes"));
    if (reply.kind == kelvra::UpdateReply::Kind::Offer ||
        reply.kind == kelvra::UpdateReply::Kind::InstallNow) {
        (void)reply.packageUrl.scheme();
        (void)reply.notes.size();
    }
    return 0;
}
