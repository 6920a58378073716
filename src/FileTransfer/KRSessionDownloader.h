#pragma once
// Downloads one file the receiver offers, over HTTP, into a destination the user chose, resuming
// an interrupted download of the same address with "Range: bytes=N-".
//
// Where the bytes go: a hidden partial file beside the destination, named by the MD5 of the
// address and the destination's name (".MD5.NAME.part"); only a download that arrived whole is
// renamed over the destination, so a file already there (the user confirmed replacing it) is
// never extended or damaged. A later download of the same address into the same destination
// resumes from the partial file's length, but only while the length record of the address exists
// and the partial file is not longer than the length it records.
//
// The length record: a property list in the user's cache folder itself, named by the lowercase
// hex MD5 of the address's UTF-8 bytes, holding one dictionary {address: whole length}. It is
// written (atomically) once per address, when the first response tells the length, and never
// deleted.
//
// Outcomes: completion with Error::None only when every byte arrived, was written and the file
// was renamed into place. A network failure or the server going away keeps the partial file for a
// resume; a chunk that cannot be written whole (disk full, permission) removes it, since it is
// of no use on a full disk; an HTTP answer other than 200 or 206 writes nothing.
//
// Only "http" and "https" addresses are fetched; any other fails at once (Network).
//
// Threads: main thread only. The transfer runs asynchronously on the main thread's event loop;
// every callback is called there: begin once the response arrives, progress for every chunk in
// order, completion once at the end (queued, so the caller may drop the downloader in it).
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace kelvra {

class KRSessionDownloader : public QObject {
    Q_OBJECT
public:
    struct Error {
        enum Code { None, Cancelled, Network, Http, Write };
        Code code = None;
        QString message;
    };
    using Begin = std::function<void(uint64_t totalLength)>;
    // (length of the last chunk, bytes received during the last full second, bytes so far)
    using Progress = std::function<void(int32_t chunk, uint64_t lastSecond, uint64_t downloaded)>;
    using Completion = std::function<void(const Error& error)>;

    // A new downloader, not yet started.
    static std::unique_ptr<KRSessionDownloader> downloadWithURLString(const QString& urlString,
                                                                      const QString& contentPath,
                                                                      Begin begin,
                                                                      Progress progress,
                                                                      Completion completion);
    KRSessionDownloader(const QString& urlString, const QString& contentPath, Begin begin,
                        Progress progress, Completion completion);
    ~KRSessionDownloader() override;

    // Starts the transfer (a new request that resumes where the partial file ends).
    void start();
    // Ends the transfer; completion reports Cancelled and the partial file stays.
    void cancel();
    bool isRunning() const { return reply_ != nullptr; }

    const QString& urlString() const { return urlString_; }
    const QString& contentPath() const { return contentPath_; }
    uint64_t contentLength() const { return contentLength_; }
    uint64_t downloadedLength() const { return downloadedLength_; }

    // The length record of an address, and where it lies.
    static QString lengthRecordPath(const QString& urlString);
    static std::optional<uint64_t> readLengthRecord(const QString& urlString);
    static bool writeLengthRecord(const QString& urlString, uint64_t length);
    // The partial file of a download of `urlString` into `contentPath`.
    static QString partialPath(const QString& urlString, const QString& contentPath);

private:
    void onResponse();
    void onData();
    void onFinished();
    void finish(Error error);
    void failWrite(const QString& why);

    QString urlString_, contentPath_, partialPath_;
    Begin begin_;
    Progress progress_;
    Completion completion_;
    QNetworkAccessManager* manager_ = nullptr;  // made on first use
    QNetworkReply* reply_ = nullptr;
    std::unique_ptr<QFile> stream_;
    uint64_t contentLength_ = 0;
    uint64_t requestedFrom_ = 0;
    uint64_t downloadedLength_ = 0;
    double lastTimeInterval_ = 0;
    uint64_t tempOneSecondDownloadLength_ = 0;
    uint64_t oneSecondDownloadLength_ = 0;
    bool responded_ = false;
    bool failed_ = false;
    bool cancelled_ = false;
    int httpStatus_ = 0;
};

}  // namespace kelvra
