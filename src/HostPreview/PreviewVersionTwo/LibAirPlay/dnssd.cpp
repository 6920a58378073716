/*
 * Publishes two services through one avahi client whose event loop runs in its own thread. Each
 * service has a slot in the context holding its entry group; a filled slot means registered, and
 * it blocks a second registration until the service is unregistered. Registering builds the name
 * and the TXT texts first, then hands them to publish, which talks to avahi under the poll lock.
 * Destroying the context also withdraws whatever is still registered.
 */
#include "dnssd.h"

#include <cstdio>
#include <new>

#include "Platform/AvahiLibrary.h"
#include "netutils.h"

namespace {
const char kRaopModel[] = "Kelvra1,1";
}

// Owns the poll, the client and both groups; av_ is borrowed and is not released here.
struct dnssd_t {
    const kelvra::AvahiLibrary* av_ = nullptr;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* raop_ = nullptr;
    AvahiEntryGroup* airplay_ = nullptr;
};

// Only the "pw" entry depends on the argument; any nonzero `password` gives "pw=true".
std::vector<std::string> dnssd_raop_txt(int password) {
    return {"txtvers=1",
            "ch=2",
            "cn=0,1,2,3",
            "et=0,3,5",
            "sv=false",
            "da=true",
            "sr=44100",
            "ss=16",
            std::string("pw=") + (password ? "true" : "false"),
            "vn=3",
            "tp=UDP",
            "md=0,1,2",
            "vs=220.68",
            std::string("am=") + kRaopModel,
            "sf=0x4"};
}

std::vector<std::string> dnssd_airplay_txt(const char* deviceid) {
    char features[16];
    snprintf(features, sizeof features, "0x%x", 7);
    return {std::string("deviceid=") + (deviceid ? deviceid : ""),
            std::string("features=") + features, "model=AppleTV3,1"};
}

namespace {
// avahi_string_list_add puts the new entry at the head, so walking backwards leaves the list in
// the vector's order.
AvahiStringList* to_strlst(const kelvra::AvahiLibrary& av, const std::vector<std::string>& txt) {
    AvahiStringList* list = nullptr;
    for (auto it = txt.rbegin(); it != txt.rend(); ++it)
        list = av.avahi_string_list_add(list, it->c_str());
    return list;
}

// Fills `*slot` and returns 1 only after both the add and the commit succeed; otherwise it frees
// the group, leaves the slot null and returns -3, so the caller may try again.
int publish(dnssd_t* d, AvahiEntryGroup** slot, const char* name, const char* type,
            unsigned short port, const std::vector<std::string>& txt) {
    // The loop thread uses the same client, so every avahi object is touched under this lock until
    // the unlock below.
    d->av_->avahi_threaded_poll_lock(d->poll_);
    AvahiEntryGroup* group = d->av_->avahi_entry_group_new(d->client_, nullptr, nullptr);
    AvahiStringList* list = to_strlst(*d->av_, txt);
    int ret = -3;
    if (group &&
        d->av_->avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                     AvahiPublishFlags(0), name, type, nullptr,
                                                     nullptr, port, list) == 0 &&
        d->av_->avahi_entry_group_commit(group) == 0) {
        *slot = group;
        ret = 1;
    } else if (group) {
        d->av_->avahi_entry_group_free(group);
    }
    d->av_->avahi_string_list_free(list);
    d->av_->avahi_threaded_poll_unlock(d->poll_);
    return ret;
}

// An empty slot is a no-op, so unregistering twice does nothing the second time.
void unpublish(dnssd_t* d, AvahiEntryGroup** slot) {
    if (!d || !*slot) return;
    d->av_->avahi_threaded_poll_lock(d->poll_);
    d->av_->avahi_entry_group_free(*slot);
    *slot = nullptr;
    d->av_->avahi_threaded_poll_unlock(d->poll_);
}
}  // namespace

dnssd_t* dnssd_init(int* error) {
    if (error) *error = 0;
    std::string why;
    const kelvra::AvahiLibrary* av = kelvra::avahiLibrary(&why);
    if (!av) {
        fprintf(stderr, "dnssd: no service registration: %s\n", why.c_str());
        if (error) *error = DNSSD_ERROR_NOSERVICE;
        return nullptr;
    }
    auto* d = new (std::nothrow) dnssd_t;
    if (!d) {
        if (error) *error = DNSSD_ERROR_OUTOFMEM;
        return nullptr;
    }
    d->av_ = av;
    d->poll_ = av->avahi_threaded_poll_new();
    if (!d->poll_) {
        delete d;
        if (error) *error = DNSSD_ERROR_OUTOFMEM;
        return nullptr;
    }
    // The client is created before the loop thread starts, so no lock is needed here. No callback
    // is passed; a failure shows up as a null client with its reason in `avahi_error`.
    int avahi_error = 0;
    d->client_ = av->avahi_client_new(av->avahi_threaded_poll_get(d->poll_), AvahiClientFlags(0),
                                      nullptr, nullptr, &avahi_error);
    if (!d->client_) {
        fprintf(stderr, "dnssd: no service registration: %s\n", av->avahi_strerror(avahi_error));
        av->avahi_threaded_poll_free(d->poll_);
        delete d;
        if (error) *error = DNSSD_ERROR_NOSERVICE;
        return nullptr;
    }
    av->avahi_threaded_poll_start(d->poll_);
    return d;
}

void dnssd_destroy(dnssd_t* d) {
    if (!d) return;
    // Stopping ends the loop thread, so the rest runs without the lock. The groups go before the
    // client, since avahi_client_free releases any groups it still has and their pointers would
    // dangle; the poll goes last because the client is built on it.
    d->av_->avahi_threaded_poll_stop(d->poll_);
    if (d->raop_) d->av_->avahi_entry_group_free(d->raop_);
    if (d->airplay_) d->av_->avahi_entry_group_free(d->airplay_);
    d->av_->avahi_client_free(d->client_);
    d->av_->avahi_threaded_poll_free(d->poll_);
    delete d;
}

int dnssd_register_raop(dnssd_t* d, const char* name, unsigned short port, const char* hwaddr,
                        int hwaddrlen, int password) {
    if (!d || !name || !hwaddr) return -1;
    if (d->raop_) return -1;
    char servname[256];
    const int ret = utils_hwaddr_raop(servname, sizeof servname, hwaddr, hwaddrlen);
    if (ret < 0) return -2;
    // The returned length is taken to include the terminator, so the "@" lands on top of it: a
    // result of 13 gives 12 used characters.
    const int used = ret - 1;
    // snprintf returns the length it wanted to write, so a value equal to the room left already
    // means truncation. With 12 used, 244 bytes remain and "@" plus the name may take at most 243.
    if (snprintf(servname + used, sizeof servname - size_t(used), "@%s", name) >=
        int(sizeof servname) - used)
        return -2;
    return publish(d, &d->raop_, servname, "_raop._tcp", port, dnssd_raop_txt(password));
}

int dnssd_register_airplay(dnssd_t* d, const char* name, unsigned short port, const char* hwaddr,
                           int hwaddrlen) {
    if (!d || !name || !hwaddr) return -1;
    if (d->airplay_) return -1;
    char deviceid[18];
    if (utils_hwaddr_airplay(deviceid, sizeof deviceid, hwaddr, hwaddrlen) < 0) return -2;
    // The service name is the plain name here; the address travels in the "deviceid" TXT entry
    // instead.
    return publish(d, &d->airplay_, name, "_airplay._tcp", port, dnssd_airplay_txt(deviceid));
}

void dnssd_unregister_raop(dnssd_t* d) {
    if (d) unpublish(d, &d->raop_);
}

void dnssd_unregister_airplay(dnssd_t* d) {
    if (d) unpublish(d, &d->airplay_);
}
