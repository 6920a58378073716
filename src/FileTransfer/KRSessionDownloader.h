#pragma once
// Downloads one file the receiver offers, over HTTP, into a destination the user chose. The
// request asks "Range: bytes=N-", N being the bytes this download already holds (0 for a fresh
// one); a download that failed may be started again and goes on from where it stopped.
//
// Where the bytes go: a hidden partial file beside the destination, made new for each download
// (".NAME.XXXXXX.part", XXXXXX random); only a download that arrived whole is renamed over the
// destination, so a file already there (the user confirmed replacing it) is never extended or
// damaged. The partial file lives only as long as its download: the rename takes it at the end of
// a whole download, and destroying the downloader removes it in every other case. A chunk that
// cannot be written whole (disk full, permission) removes it at once.
//
// The whole length is the download's own: what the answer to its request says (the rules are in
// DownloadResponse.h), never what an earlier download of the same address said. It is also kept
// for other readers in the length record: a property list in the user's cache folder itself,
// named by the lowercase hex MD5 of the address's UTF-8 bytes, holding one dictionary
// {address: whole length}; written (atomically) when an answer tells the length, and removed
// when the download ends (the download's own record only: a later download of the same address
// may have written its own meanwhile).
//
// Memory: the reading waits for the writing. The network holds at most kReadBufferBytes that are
// not written yet (then the link is throttled), so a link faster than the disk costs no memory.
//
// Disk: the download never fills the destination's file system. It leaves the smaller of 256 MiB
// and 5 % of it free (DiskRoom.h): looked at before the request, when the answer tells the whole
// length (the rest must fit), and as the bytes arrive (at least every kRoomLookBytes, so that
// other programs' writes count). When the room is used up the download ends with
// Error::DiskFull, its partial file removed; a file already at the destination stays as it was.
//
// Outcomes: completion with Error::None only when every byte the answer announced arrived, was
// written and the file was renamed into place. A transfer that receives nothing for the stall time
// (30 s unless set otherwise) ends with Error::Stalled. Only "http" and "https" addresses are
// fetched; any other fails at once (Network), and so does a start while the network module
// cannot be opened (its message says why).
//
// Threads: main thread only. The transfer runs asynchronously on the main thread's event loop;
// every callback is called there: begin once the answer arrives, progress for every chunk in
// order, completion once at the end (queued, so the caller may drop the downloader in it).
// Destroying a running downloader ends its transfer without a completion.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class QTimer;

namespace kelvra {

class HttpClient;
class HttpExchange;

class KRSessionDownloader : public QObject {
    Q_OBJECT
public:
    struct Error {
        enum Code { None, Cancelled, Network, Http, Write, Stalled, DiskFull };
        Code code = None;
        QString message;
        uint64_t reached = 0;  // a failed download: the bytes its file had reached
    };
    using Begin = std::function<void(uint64_t totalLength)>;
    // (length of the last chunk, bytes received during the last full second, bytes so far)
    using Progress = std::function<void(int32_t chunk, uint64_t lastSecond, uint64_t downloaded)>;
    using Completion = std::function<void(const Error& error)>;

    static constexpr int kDefaultStallTimeoutMs = 30000;
    static constexpr qint64 kReadBufferBytes = 1024 * 1024;
    static constexpr uint64_t kRoomLookBytes = 8 * 1024 * 1024;

    // A new downloader, not yet started.
    static std::unique_ptr<KRSessionDownloader> downloadWithURLString(const QString& urlString,
                                                                      const QString& contentPath,
                                                                      Begin begin,
                                                                      Progress progress,
                                                                      Completion completion);
    KRSessionDownloader(const QString& urlString, const QString& contentPath, Begin begin,
                        Progress progress, Completion completion);
    ~KRSessionDownloader() override;

    // How long the transfer may receive nothing before it fails (before start()).
    void setStallTimeoutMs(int ms) { stallTimeoutMs_ = ms; }

    // Starts the transfer (a new request that goes on where this download's partial file ends).
    void start();
    // Ends the transfer; completion reports Cancelled.
    void cancel();
    bool isRunning() const { return reply_ != nullptr; }

    const QString& urlString() const { return urlString_; }
    const QString& contentPath() const { return contentPath_; }
    // The whole length the answer told (0 while unknown).
    uint64_t contentLength() const { return contentLength_; }
    uint64_t downloadedLength() const { return downloadedLength_; }
    // The partial file while this download holds one, else empty.
    const QString& partialPath() const { return partialPath_; }

    // The length record of an address, and where it lies.
    static QString lengthRecordPath(const QString& urlString);
    static std::optional<uint64_t> readLengthRecord(const QString& urlString);
    static bool writeLengthRecord(const QString& urlString, uint64_t length);

private:
    void onResponse();
    void onData();
    void onFinished();
    void onStalled();
    bool makePartialFile();
    // Asks the destination's file system how much may still be written (room_).
    void lookAtRoom();
    // Takes `bytes` of the room, looking again when due; false when they do not fit.
    bool takeRoom(uint64_t bytes);
    void failDiskFull();
    void dropPartialFile();
    void dropReply();
    void finish(Error error);
    void fail(Error error);

    QString urlString_, contentPath_, partialPath_;
    Begin begin_;
    Progress progress_;
    Completion completion_;
    std::unique_ptr<HttpClient> client_;  // made on first use
    std::unique_ptr<HttpExchange> reply_;
    QTimer* stallTimer_ = nullptr;
    int stallTimeoutMs_ = kDefaultStallTimeoutMs;
    std::unique_ptr<QFile> stream_;
    std::optional<uint64_t> whole_;        // the whole length, when an answer told it
    std::optional<uint64_t> recorded_;     // the length this download put in the record
    uint64_t contentLength_ = 0;
    uint64_t requestedFrom_ = 0;
    uint64_t downloadedLength_ = 0;
    double lastTimeInterval_ = 0;
    uint64_t tempOneSecondDownloadLength_ = 0;
    uint64_t oneSecondDownloadLength_ = 0;
    uint64_t room_ = 0;           // bytes that may be written before the next look at the disk
    uint64_t sinceRoomLook_ = 0;  // bytes written since that look
    bool spaceUnknownLogged_ = false;
    bool responded_ = false;
    bool ended_ = false;  // the current transfer has reported its outcome
};

}  // namespace kelvra
