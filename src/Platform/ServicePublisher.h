#pragma once
// Publishes one service on the local network (DNS-SD over mDNS) through the Avahi daemon, for as
// long as the object lives. Without a reachable daemon, or without the Avahi client libraries
// (opened on first use, Platform/AvahiLibrary.h), the service is simply not published: that is
// logged once and nothing else changes.
//
// Threads: make and drop it on any one thread; Avahi's own thread answers the daemon. A name
// collision is logged and the service stays unpublished.
#include <QString>

#include <memory>

namespace kelvra {

class ServicePublisher {
public:
    // `type` as DNS-SD writes it ("_http._tcp."; a trailing dot is allowed).
    static std::unique_ptr<ServicePublisher> publish(const QString& name, const QString& type,
                                                     quint16 port);
    ~ServicePublisher();
    ServicePublisher(const ServicePublisher&) = delete;
    ServicePublisher& operator=(const ServicePublisher&) = delete;

private:
    struct Impl;
    explicit ServicePublisher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra
