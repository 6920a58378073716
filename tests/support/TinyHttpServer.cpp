#include "support/TinyHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::test {

TinyHttpServer::TinyHttpServer(QByteArray body, const char* address, quint16 port)
    : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

TinyHttpServer::~TinyHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
}

void TinyHttpServer::setBehaviour(Behaviour b) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = b;
}

void TinyHttpServer::setBody(QByteArray body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
}

void TinyHttpServer::release() { released_ = true; }

std::vector<QByteArray> TinyHttpServer::ranges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
}

void TinyHttpServer::run() {
    while (!stop_) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        QByteArray head;
        char buf[4096];
        while (!head.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, n);
        }
        answer(c, head);
        ::close(c);
    }
}

void TinyHttpServer::answer(int c, const QByteArray& head) {
    Behaviour b;
    QByteArray body;
    qsizetype from = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        b = behaviour_;
        body = body_;
        const qsizetype at = head.indexOf("Range: bytes=");
        const QByteArray range =
            at < 0 ? QByteArray() : head.mid(at + 13, head.indexOf('-', at) - at - 13);
        ranges_.push_back(range);
        if (b.honourRange && !range.isEmpty()) from = range.toLongLong();
    }
    auto sendAll = [c](const QByteArray& bytes) {
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n =
                ::send(c, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    };
    if (b.status == 0 && b.generate >= 0) {
        QByteArray out = "HTTP/1.1 200 OK\r\n";
        if (b.announce >= 0) out += "Content-Length: " + QByteArray::number(b.announce) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (!sendAll(out)) return;
        QByteArray block(1024 * 1024, '\0');
        for (qsizetype i = 0; i < block.size(); ++i) block[i] = char(i * 13 + (i >> 9));
        for (qint64 left = b.generate; left > 0 && !stop_;) {
            const QByteArray part = left < block.size() ? block.left(left) : block;
            if (!sendAll(part)) return;  // the client gave up
            left -= part.size();
        }
        return;
    }
    QByteArray out, rest;
    if (b.status != 0) {
        out = "HTTP/1.1 " + QByteArray::number(b.status) +
              " Nope\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot here!";
    } else {
        const QByteArray part = body.mid(from);
        out = (b.honourRange && head.contains("Range:") ? "HTTP/1.1 206 Partial\r\n"
                                                        : "HTTP/1.1 200 OK\r\n");
        if (b.honourRange && head.contains("Range:"))
            out += "Content-Range: bytes " + QByteArray::number(from) + "-" +
                   QByteArray::number(body.size() - 1) + "/" + QByteArray::number(body.size()) +
                   "\r\n";
        out += "Content-Length: " +
               QByteArray::number(b.announce >= 0 ? b.announce : qint64(part.size())) +
               "\r\nConnection: close\r\n\r\n";
        if (b.cutAfter < 0) {
            out += part;
        } else {
            out += part.left(b.cutAfter);
            if (b.holdAfterCut) rest = part.mid(b.cutAfter);
        }
    }
    if (!sendAll(out) || !b.holdAfterCut) return;
    // Held: until released, the client gives up (closes) or the server stops.
    while (!released_ && !stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char byte;
            if (::recv(c, &byte, 1, MSG_DONTWAIT) <= 0) return;
        }
    }
    if (released_) sendAll(rest);
}

}  // namespace kelvra::test
