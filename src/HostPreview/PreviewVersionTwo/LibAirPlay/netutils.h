#pragma once
// Socket set-up and address helpers of the mirror receiver library, and its small utilities.
// Plain functions without state; safe from any thread.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

int netutils_init();  // nothing to prepare: 0
void netutils_cleanup();
// Makes a socket bound to the any-address on *port (0: the system chooses; the bound port is
// written back). use_ipv6: an IPv6-only socket; use_udp: a datagram socket. The socket, or -1
// with errno kept.
int netutils_init_socket(unsigned short* port, int use_ipv6, int use_udp);
// Running out of descriptors while accepting (EMFILE: the process's limit, ENFILE: the system's).
// A listening thread keeps one descriptor in reserve, opened by netutils_open_spare (/dev/null, or
// -1). When accept failed with `err` for want of a descriptor, netutils_shed_connection frees the
// reserve, takes the waiting connection and closes it at once, and opens the reserve again, so
// that the listening socket does not stay readable and the thread keeps serving; without a reserve
// it waits 10 ms instead, so that the thread does not spin. True when `err` was such a failure.
int netutils_open_spare();
bool netutils_shed_connection(int listen_fd, int err, int* spare);
// The address bytes of `addr`: 4 for IPv4 and for an IPv4-mapped IPv6 address, 16 for IPv6, none
// (length 0) for anything else. The bytes point into `addr`.
const unsigned char* netutils_get_address(const void* addr, int* length);
// Numeric host text of `family` to address bytes; length 0 when it does not parse.
int netutils_parse_address(int family, const char* src, void* dst, int dstlen);

// Splits off the text before the next `delim` (several characters): returns the start of *stringp
// and moves *stringp past the delimiter, or to null when there is none; null for a null *stringp.
char* utils_strsep(char** stringp, const char* delim);
// Reads a whole file into a new terminated buffer (free()). The length, or -1 when the file
// cannot be opened, -2 without memory, -3 on a short read.
int utils_read_file(char** dst, const char* pemstr);
// The hardware address as upper-case hexadecimal without separators. -1 when `str` cannot hold
// twice `hwaddrlen` plus 1; else the characters written plus 1.
int utils_hwaddr_raop(char* str, int strlen, const char* hwaddr, int hwaddrlen);
// The hardware address as lower-case pairs joined by ":". -1 when `str` holds fewer than three
// characters per byte; else the characters written plus 1.
int utils_hwaddr_airplay(char* str, int strlen, const char* hwaddr, int hwaddrlen);
