/*
 * Registers one service with the Avahi daemon, driven by callbacks on Avahi's own poll thread.
 * publish() builds an Impl, opens a client on the poll and then starts the thread; clientChanged
 * adds the service once the daemon is running, and groupChanged logs whether the name was taken
 * up. Where setup fails, publish() logs it and returns an object with no Impl, so the caller gets
 * a non-null pointer either way.
 */
#include "Platform/ServicePublisher.h"

#include <string>

#include "Platform/AvahiLibrary.h"
#include "Platform/Log.h"

namespace kelvra {

struct ServicePublisher::Impl {
    const AvahiLibrary* avahi = nullptr;
    std::string name, type;
    quint16 port = 0;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;  // Avahi's thread (or inside avahi_client_new)

    static void groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void* data) {
        Impl* self = static_cast<Impl*>(data);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            KLOG_INFO("share service published as \"{}\" ({}, port {})", self->name, self->type,
                      self->port);
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
            KLOG_WARN("share service \"{}\" not published: name collision or failure", self->name);
        }
    }

    // Takes the client as a parameter because Avahi can call back from inside avahi_client_new,
    // before the client field is set.
    void addService(AvahiClient* c) {
        if (!group) group = avahi->avahi_entry_group_new(c, &Impl::groupChanged, this);
        if (!group) {
            KLOG_WARN("share service: no entry group ({})",
                      avahi->avahi_strerror(avahi->avahi_client_errno(c)));
            return;
        }
        // A group that still holds the service is left alone, so a repeated running state does not
        // add it twice.
        if (!avahi->avahi_entry_group_is_empty(group)) return;
        // Any interface, IPv4 only. The null domain and host leave both to the daemon's defaults,
        // and the last null ends the empty list of TXT records.
        const int err = avahi->avahi_entry_group_add_service(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), name.c_str(),
            type.c_str(), nullptr, nullptr, port, nullptr);
        if (err < 0 || avahi->avahi_entry_group_commit(group) < 0)
            KLOG_WARN("share service not published: {}", avahi->avahi_strerror(err));
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* data) {
        Impl* self = static_cast<Impl*>(data);
        if (state == AVAHI_CLIENT_S_RUNNING) {
            self->addService(c);
        } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            // The reset empties the group but keeps it, so the next running state passes the empty
            // check in addService and registers again.
            if (self->group) self->avahi->avahi_entry_group_reset(self->group);
        } else if (state == AVAHI_CLIENT_FAILURE) {
            KLOG_WARN("share service: the Avahi daemon went away");
        }
    }

    ~Impl() {
        // Stopping the thread first means no callback can run on this object while the client is
        // freed; the poll goes last because the client uses it.
        if (poll) avahi->avahi_threaded_poll_stop(poll);
        if (client) avahi->avahi_client_free(client);  // frees the group too
        if (poll) avahi->avahi_threaded_poll_free(poll);
    }
};

ServicePublisher::ServicePublisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServicePublisher::~ServicePublisher() = default;

std::unique_ptr<ServicePublisher> ServicePublisher::publish(const QString& name,
                                                            const QString& type, quint16 port) {
    std::string why;
    const AvahiLibrary* avahi = avahiLibrary(&why);
    if (!avahi) {
        KLOG_INFO("share service not published: no Avahi client ({})", why);
        return std::unique_ptr<ServicePublisher>(new ServicePublisher(nullptr));
    }
    auto impl = std::make_unique<Impl>();
    impl->avahi = avahi;
    QString t = type;
    // "_http._tcp." becomes "_http._tcp".
    if (t.endsWith(QLatin1Char('.'))) t.chop(1);
    impl->name = name.left(63).toStdString();  // a DNS label holds at most 63 bytes
    impl->type = t.toStdString();
    impl->port = port;
    impl->poll = avahi->avahi_threaded_poll_new();
    if (!impl->poll) {
        KLOG_WARN("share service not published: no Avahi poll");
        return std::unique_ptr<ServicePublisher>(new ServicePublisher(nullptr));
    }
    int error = 0;
    // The callbacks keep this raw pointer; moving the unique_ptr later does not move the Impl
    // itself.
    impl->client =
        avahi->avahi_client_new(avahi->avahi_threaded_poll_get(impl->poll), AvahiClientFlags(0),
                                &Impl::clientChanged, impl.get(), &error);
    if (!impl->client) {
        KLOG_INFO("share service not published: no Avahi daemon ({})",
                  avahi->avahi_strerror(error));
        return std::unique_ptr<ServicePublisher>(new ServicePublisher(nullptr));
    }
    // Started only after the client field is set, so the thread's callbacks find the Impl filled
    // in.
    avahi->avahi_threaded_poll_start(impl->poll);
    return std::unique_ptr<ServicePublisher>(new ServicePublisher(std::move(impl)));
}

}  // namespace kelvra
