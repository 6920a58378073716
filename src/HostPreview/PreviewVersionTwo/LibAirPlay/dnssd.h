#pragma once
// Registration of the receiver on the local network through avahi: the RAOP service
// ("_raop._tcp", named "HWADDR@name") and the AirPlay service ("_airplay._tcp"), each with its TXT
// record. Nothing in the running system registers the receiver; this completes the library.
// Without an avahi daemon, or without the avahi libraries (opened on first use,
// Platform/AvahiLibrary.h), dnssd_init fails with DNSSD_ERROR_NOSERVICE.
//
// Threads: a context belongs to one thread at a time; avahi runs its own thread inside it.
#include <string>
#include <vector>

enum {
    DNSSD_ERROR_NOSERVICE = 1,  // no avahi daemon
    DNSSD_ERROR_OUTOFMEM = 2,
};

struct dnssd_t;

dnssd_t* dnssd_init(int* error);
void dnssd_destroy(dnssd_t* dnssd);
// 1 published; -1 the slot is taken; -2 the address does not fit the name (256 characters for
// RAOP, 18 for the AirPlay device id); -3 avahi refused the service.
int dnssd_register_raop(dnssd_t* dnssd, const char* name, unsigned short port, const char* hwaddr,
                        int hwaddrlen, int password);
int dnssd_register_airplay(dnssd_t* dnssd, const char* name, unsigned short port,
                           const char* hwaddr, int hwaddrlen);
void dnssd_unregister_raop(dnssd_t* dnssd);
void dnssd_unregister_airplay(dnssd_t* dnssd);

// The TXT records as "key=value" texts, in order.
std::vector<std::string> dnssd_raop_txt(int password);
std::vector<std::string> dnssd_airplay_txt(const char* deviceid);
