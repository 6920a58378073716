#include "FileTransfer/FileShareServer.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QHostInfo>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "Platform/Log.h"
#include "Platform/ServicePublisher.h"

namespace kelvra {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;

// An open file shared by the content provider's calls and closed with the last of them.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

FileShareServer::Config FileShareServer::defaultConfig() { return runtimeConfig().fileShare; }

struct FileShareServer::Impl {
    struct Offered {
        std::string file;
        std::string mime;
    };

    Config config;
    httplib::Server server;
    std::thread thread;
    std::unique_ptr<ServicePublisher> publisher;
    int boundPort = 0;
    std::atomic<bool> listenReturned{false};

    mutable std::mutex mutex;  // peer, offers
    std::string peer;
    std::map<std::string, Offered> offers;

    bool allowed(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex);
        return !peer.empty() && req.remote_addr == peer;
    }

    std::optional<Offered> offered(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = offers.find(path);
        if (it == offers.end()) return std::nullopt;
        return it->second;
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        const std::optional<Offered> o = offered(req.path);
        if (!o) {
            KLOG_INFO("share server: {} asked for a path not offered", req.remote_addr);
            res.status = 404;
            return;
        }
        auto file = std::make_shared<OpenFile>();
        file->fd = ::open(o->file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            KLOG_WARN("share server: the offered file can no longer be read");
            res.status = 404;
            return;
        }
        const size_t size = static_cast<size_t>(st.st_size);
        KLOG_INFO("share server: sending an offered file ({} bytes) to {}", size, req.remote_addr);
        if (size == 0) {
            res.set_content(std::string(), o->mime.c_str());
            return;
        }
        res.set_content_provider(
            size, o->mime.c_str(),
            [file, size](size_t offset, size_t length, httplib::DataSink& sink) {
                char buf[kChunkBytes];
                const size_t want = std::min({length, sizeof buf, size - offset});
                const ssize_t n = ::pread(file->fd, buf, want, static_cast<off_t>(offset));
                if (n <= 0) return false;  // the file shrank or broke: the connection ends
                return sink.write(buf, static_cast<size_t>(n));
            },
            [file](bool) {});
    }
};

FileShareServer::FileShareServer(Config config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    Impl* impl = impl_.get();
    impl->server.set_pre_routing_handler(
        [impl](const httplib::Request& req, httplib::Response& res) {
            if (!impl->allowed(req)) {
                KLOG_INFO("share server: refused a request from {}", req.remote_addr);
                res.status = 403;
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.method != "GET" && req.method != "HEAD") {
                res.status = 403;
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
        impl->serve(req, res);
    });
}

FileShareServer::~FileShareServer() { stop(); }

bool FileShareServer::start(QString* error) {
    if (isRunning()) return true;
    Impl* impl = impl_.get();
    const std::string host = impl->config.bindAddress.toStdString();
    if (impl->config.port == 0) {
        impl->boundPort = impl->server.bind_to_any_port(host.c_str());
    } else {
        impl->boundPort =
            impl->server.bind_to_port(host.c_str(), impl->config.port) ? impl->config.port : -1;
    }
    if (impl->boundPort <= 0) {
        const QString why = QStringLiteral("cannot listen on %1:%2")
                                .arg(impl->config.bindAddress)
                                .arg(impl->config.port);
        if (error) *error = why;
        impl->boundPort = 0;
        return false;
    }
    impl->listenReturned = false;
    impl->thread = std::thread([impl] {
        impl->server.listen_after_bind();
        impl->listenReturned = true;
    });
    if (impl->config.publish) {
        const QString name = impl->config.serviceName.isEmpty() ? QHostInfo::localHostName()
                                                                : impl->config.serviceName;
        impl->publisher = ServicePublisher::publish(name, QStringLiteral("_http._tcp."),
                                                    static_cast<quint16>(impl->boundPort));
    }
    return true;
}

void FileShareServer::stop() {
    Impl* impl = impl_.get();
    impl->publisher.reset();
    if (impl->thread.joinable()) {
        // A stop before the listening loop has begun would be missed: wait for it to begin.
        while (!impl->server.is_running() && !impl->listenReturned)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        impl->server.stop();
        impl->thread.join();
    }
    impl->boundPort = 0;
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->offers.clear();
}

bool FileShareServer::isRunning() const { return impl_->thread.joinable(); }

quint16 FileShareServer::port() const { return static_cast<quint16>(impl_->boundPort); }

void FileShareServer::setPeer(const QString& address) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->peer = address.toStdString();
}

void FileShareServer::offer(const QString& decodedPath, const QString& file,
                            const QString& mimeType) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->offers[decodedPath.toStdString()] = {file.toStdString(), mimeType.toStdString()};
}

}  // namespace kelvra
