/*
 * Answers whether a TCP port is in use by matching the kernel's socket tables against the sockets
 * this process has open. The process's descriptors are read first and reduced to socket inodes,
 * then each table row with the port at either end is checked against those inodes. The IPv4 and
 * IPv6 answers are combined with a logical or.
 */
#include "Platform/PortUse.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace kelvra {

namespace {

// A file that cannot be opened gives an empty string, which later parses as a table without rows,
// so a missing tcp6 counts as no use.
std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// " socket:[123] socket:[456] " -> the inodes.
std::set<std::string> inodeSet(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.insert(word);
    return out;
}

std::string ownSocketInodes() {
    std::string out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        char target[256];
        // readlink adds no terminator, so one byte is kept back for it.
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const std::string t(target);
        // For "socket:[123]", 12 characters long, substr(8, 3) leaves "123".
        if (t.rfind("socket:[", 0) == 0 && t.back() == ']') out += t.substr(8, t.size() - 9) + " ";
    }
    closedir(dir);
    return out;
}

// "0100007F:C788" -> 0xC788.
int portOf(const std::string& endpoint) {
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return -1;
    try {
        return std::stoi(endpoint.substr(colon + 1), nullptr, 16);
    } catch (...) {
        return -1;
    }
}

}  // namespace

TcpPortUse tcpPortUseFromTable(const std::string& table, uint16_t port,
                               const std::string& ownInodes) {
    TcpPortUse use;
    const std::set<std::string> own = inodeSet(ownInodes);
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        // The queue and timer pairs are each joined by a colon without spaces, so the inode is the
        // tenth word. Shorter rows are skipped.
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
              inode))
            continue;
        // An endpoint that failed to parse is -1, which equals no port.
        if (portOf(local) != port && portOf(remote) != port) continue;
        use.used = true;
        if (own.count(inode)) use.byThisProcess = true;
    }
    return use;
}

TcpPortUse tcpPortUse(uint16_t port) {
    const std::string inodes = ownSocketInodes();
    TcpPortUse v4 = tcpPortUseFromTable(readFile("/proc/net/tcp"), port, inodes);
    TcpPortUse v6 = tcpPortUseFromTable(readFile("/proc/net/tcp6"), port, inodes);
    return {v4.used || v6.used, v4.byThisProcess || v6.byThisProcess};
}

}  // namespace kelvra
