/*
 * Opens bound sockets, converts addresses, and keeps an accepting thread going when descriptors
 * run out; small text and file utilities stand beside them. Results come back as lengths or
 * descriptors, with failures as negative values, 0 or null depending on the function. Memory is
 * allocated only by utils_read_file; the other pointers returned lead into the caller's own data.
 */
#include "netutils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int netutils_init() { return 0; }
void netutils_cleanup() {}

int netutils_open_spare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool netutils_shed_connection(int listen_fd, int err, int* spare) {
    if (err != EMFILE && err != ENFILE) return false;
    // The reserve may be missing after an earlier failed reopening, so it is tried again first.
    if (*spare < 0) *spare = netutils_open_spare();
    if (*spare < 0) {
        poll(nullptr, 0, 10);
        return true;
    }
    // Closed before accept4, which needs the freed number. Another thread may take that number
    // first; then accept4 fails, nobody is turned away, and the result is still true so that the
    // caller carries on.
    close(*spare);
    const int waiting = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (waiting >= 0) close(waiting);
    *spare = netutils_open_spare();
    return true;
}

int netutils_init_socket(unsigned short* port, int use_ipv6, int use_udp) {
    const int family = use_ipv6 ? AF_INET6 : AF_INET;
    const int type = use_udp ? SOCK_DGRAM : SOCK_STREAM;
    const int server_fd = socket(family, type | SOCK_CLOEXEC, use_udp ? IPPROTO_UDP : IPPROTO_TCP);
    if (server_fd < 0) return -1;

    sockaddr_storage saddr{};
    socklen_t socklen = 0;
    if (use_ipv6) {
        int v6only = 1;
        setsockopt(server_fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&saddr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_any;
        sin6->sin6_port = htons(*port);
        socklen = sizeof(sockaddr_in6);
    } else {
        // Lets a restarted server bind its port again while old connections on it are still in
        // TIME_WAIT. A failure is only reported, as bind may still succeed.
        int reuse = 1;
        if (setsockopt(server_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0)
            printf("set resume address failed...\n");
        auto* sin = reinterpret_cast<sockaddr_in*>(&saddr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        sin->sin_port = htons(*port);
        socklen = sizeof(sockaddr_in);
    }
    if (bind(server_fd, reinterpret_cast<sockaddr*>(&saddr), socklen) < 0) {
        // Saved because printf and close can change errno, which the caller reads.
        const int error = errno;
        printf("------error------here------port:%d--------server_fd:%d-------\n", *port, server_fd);
        printf("bind error reason:%s\n", strerror(error));
        close(server_fd);
        errno = error;
        return -1;
    }
    // Reset to the full size because getsockname takes the buffer's size as input. The query is
    // what turns a requested port 0 into the real one.
    socklen = sizeof saddr;
    if (getsockname(server_fd, reinterpret_cast<sockaddr*>(&saddr), &socklen) < 0) {
        const int error = errno;
        close(server_fd);
        errno = error;
        return -1;
    }
    *port = use_ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&saddr)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&saddr)->sin_port);
    return server_fd;
}

const unsigned char* netutils_get_address(const void* addr, int* length) {
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto* sa = static_cast<const sockaddr*>(addr);
    if (sa->sa_family == AF_INET) {
        *length = 4;
        return reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
        if (memcmp(bytes, mapped_prefix, 12) == 0) {
            *length = 4;
            return bytes + 12;
        }
        *length = 16;
        return bytes;
    }
    *length = 0;
    return nullptr;
}

int netutils_parse_address(int family, const char* src, void* dst, int dstlen) {
    if (!src || !dst) return 0;
    // Parsed into a local buffer large enough for IPv6, so dst stays untouched when the text is
    // invalid or dstlen is too small.
    unsigned char buffer[16];
    if (inet_pton(family, src, buffer) != 1) return 0;
    const int length = family == AF_INET ? 4 : 16;
    if (dstlen < length) return 0;
    memcpy(dst, buffer, length);
    return length;
}

// Writes a terminator over the delimiter's first character, so the text must be writable. With ":
// ", "Name: value" gives "Name" and leaves "value"; the next call returns "value" and sets
// *stringp to null, which ends the sequence. The delimiter is matched as a whole, not as a set of
// characters.
char* utils_strsep(char** stringp, const char* delim) {
    if (!stringp || !*stringp) return nullptr;
    char* original = *stringp;
    char* found = strstr(*stringp, delim);
    if (!found) {
        *stringp = nullptr;
        return original;
    }
    *found = '\0';
    *stringp = found + strlen(delim);
    return original;
}

int utils_read_file(char** dst, const char* filename) {
    FILE* stream = fopen(filename, "rb");
    if (!stream) return -1;
    fseek(stream, 0, SEEK_END);
    const long filesize = ftell(stream);
    fseek(stream, 0, SEEK_SET);
    if (filesize < 0) {
        fclose(stream);
        return -1;
    }
    // One byte more than the file, for the terminator; an empty file gives an empty string and
    // length 0. *dst is set only on success.
    char* buffer = static_cast<char*>(malloc(size_t(filesize) + 1));
    if (!buffer) {
        fclose(stream);
        return -2;
    }
    const size_t read_bytes = fread(buffer, 1, size_t(filesize), stream);
    fclose(stream);
    if (read_bytes != size_t(filesize)) {
        free(buffer);
        return -3;
    }
    buffer[filesize] = '\0';
    *dst = buffer;
    return int(filesize);
}

// Six bytes need 13 characters, 12 digits and the terminator, and 13 is returned.
int utils_hwaddr_raop(char* str, int strlen, const char* hwaddr, int hwaddrlen) {
    if (strlen < 0 || hwaddrlen < 0 || strlen < 2 * hwaddrlen + 1) return -1;
    static const char digits[] = "0123456789ABCDEF";
    int j = 0;
    for (int i = 0; i < hwaddrlen; i++) {
        // Unsigned, because a negative char shifted right would give a negative index into digits.
        const unsigned char b = static_cast<unsigned char>(hwaddr[i]);
        str[j++] = digits[b >> 4];
        str[j++] = digits[b & 0x0f];
    }
    str[j++] = '\0';
    return j;
}

int utils_hwaddr_airplay(char* str, int strlen, const char* hwaddr, int hwaddrlen) {
    // Six bytes need 18 characters: 12 digits, 5 colons and the terminator. The separate test for
    // 1 covers an empty address, which still writes a terminator.
    if (strlen < 1 || hwaddrlen < 0 || strlen < 3 * hwaddrlen) return -1;
    static const char digits[] = "0123456789abcdef";
    int j = 0;
    for (int i = 0; i < hwaddrlen; i++) {
        const unsigned char b = static_cast<unsigned char>(hwaddr[i]);
        if (i > 0) str[j++] = ':';
        str[j++] = digits[b >> 4];
        str[j++] = digits[b & 0x0f];
    }
    str[j++] = '\0';
    return j;
}
