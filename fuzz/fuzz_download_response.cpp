// The answer to a download's request, and the chunks that follow it. The input is lines:
//
//   STATUS
//   CONTENT-LENGTH     "-" for none
//   CONTENT-RANGE      "-" for none
//   REQUESTED-FROM
//   EARLIER-WHOLE      "-" for none
//   CHUNK ...          one chunk length a line
//
// Checked: a refusal gives its reason; an append joins the bytes asked for and lies inside its
// file; the bytes taken never pass the announced length.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QList>

#include "FileTransfer/DownloadResponse.h"

using namespace kelvra::downloadresponse;

namespace {

std::optional<QByteArray> header(const QByteArray& line) {
    return line == "-" ? std::nullopt : std::optional<QByteArray>(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> lines = input.split('\n');
    auto line = [&](qsizetype i) { return i < lines.size() ? lines[i] : QByteArray("-"); };

    Head head;
    head.status = line(0).toInt();
    head.contentLength = header(line(1));
    head.contentRange = header(line(2));
    const uint64_t from = parseLength(line(3)).value_or(0);
    const std::optional<uint64_t> earlier = parseLength(line(4));

    const Decision d = decide(head, from, earlier);
    switch (d.action) {
        case Action::Refuse:
            if (d.reason.isEmpty() || d.wholeLength) __builtin_trap();
            return 0;
        case Action::Restart:
            if (head.status != 200) __builtin_trap();
            break;
        case Action::Append:
            if (head.status != 206) __builtin_trap();
            if (d.wholeLength && (*d.wholeLength <= from || (earlier && *earlier != *d.wholeLength)))
                __builtin_trap();
            break;
    }
    uint64_t downloaded = d.action == Action::Append ? from : 0;
    for (qsizetype i = 5; i < lines.size(); ++i) {
        const uint64_t chunk = parseLength(lines[i]).value_or(0);
        if (!chunkFits(downloaded, chunk, d.wholeLength)) break;
        downloaded += chunk;
        if (d.wholeLength && downloaded > *d.wholeLength) __builtin_trap();
    }
    return 0;
}
