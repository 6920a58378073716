/*
 * Runs an HTTPS server on a background thread and answers from a table of prepared replies. One
 * handler serves GET and POST for every path: it records the request, copies the matching reply,
 * then builds the response from that copy. The table and the record are shared between the
 * server's threads and the test, so a single mutex guards both. makeZip stands apart and produces
 * archive bytes that can serve as a reply body.
 */
#include "support/TestUpdateServer.h"

#include <QTemporaryFile>

#include <httplib.h>
#include <zip.h>

#include "support/TestPki.h"

namespace kelvra::test {

TestUpdateServer::TestUpdateServer(const TestPki& pki)
    : server_(std::make_unique<httplib::SSLServer>(pki.serverCertificate(), pki.serverKey())) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        reply.status = 404;
        reply.contentType = "text/plain";
        {
            // The lock covers the record and the lookup together; the reply is copied out, so
            // sending a large body does not block setReply or requests.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({QByteArray::fromStdString(req.method),
                                 QByteArray::fromStdString(req.path),
                                 QByteArray::fromStdString(req.get_header_value("Content-Type")),
                                 QByteArray::fromStdString(req.body)});
            const auto it = replies_.find(QByteArray::fromStdString(req.path));
            if (it != replies_.end()) reply = it->second;
        }
        res.status = reply.status;
        if (!reply.location.isEmpty()) res.set_header("Location", reply.location.toStdString());
        if (reply.cutAfter < 0) {
            res.set_content(reply.body.toStdString(), reply.contentType.toStdString());
            return;
        }
        const std::string body = reply.body.toStdString();
        const size_t cut = size_t(reply.cutAfter);
        // Announces the full size although the provider may stop early, so the client can tell
        // that the download is incomplete.
        res.set_content_provider(body.size(), reply.contentType.toStdString(),
                                 [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                     // With a 1000-byte body and a cut of 300, the first call
                                     // writes bytes 0 to 299; the next comes with offset 300 and
                                     // fails, which closes the connection 700 bytes short.
                                     if (offset >= cut) return false;  // the connection ends here
                                     sink.write(body.data() + offset,
                                                std::min(cut, body.size()) - offset);
                                     return true;
                                 });
    };
    // Connections left open by a client do not hold up the end of a test for long.
    server_->set_keep_alive_timeout(1);
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    // Binding before the thread starts means the port is known, and connections can be made, once
    // the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TestUpdateServer::~TestUpdateServer() {
    // stop() makes listen_after_bind return; without it the join would wait forever.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

QString TestUpdateServer::host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

QString TestUpdateServer::url(const QString& path) const {
    return QStringLiteral("https://%1%2").arg(host(), path);
}

void TestUpdateServer::setReply(const QString& path, const Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path.toUtf8()] = reply;
}

std::vector<TestUpdateServer::Request> TestUpdateServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int TestUpdateServer::count(const QString& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Request& r : requests_) n += r.path == path.toUtf8();
    return n;
}

QByteArray makeZip(const std::vector<ZipEntry>& entries) {
    QTemporaryFile file;
    if (!file.open()) return {};
    const QByteArray path = QFile::encodeName(file.fileName());
    // Only the unique name is needed, as minizip opens the file itself; it stays on disk until
    // `file` is destroyed.
    file.close();
    zipFile zip = zipOpen64(path.constData(), APPEND_STATUS_CREATE);
    for (const ZipEntry& e : entries) {
        zip_fileinfo info{};
        // The Unix mode sits in the upper 16 bits: 0100644 is 0x81A4, stored as 0x81A40000.
        info.external_fa = uLong(e.mode) << 16;
        const QByteArray name = e.name.toUtf8();
        // Made on Unix (3), so that the modes count.
        zipOpenNewFileInZip4_64(zip, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8, 0, 0);
        zipWriteInFileInZip(zip, e.content.constData(), unsigned(e.content.size()));
        zipCloseFileInZip(zip);
    }
    // Closing writes the central directory, so the file is read back only afterwards.
    zipClose(zip, nullptr);
    QFile done(QString::fromUtf8(path));
    done.open(QIODevice::ReadOnly);
    return done.readAll();
}

}  // namespace kelvra::test
