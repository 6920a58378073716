#include "Platform/FileSystemSpace.h"

#include <sys/statvfs.h>

namespace kelvra {

std::optional<FileSystemSpace> fileSystemSpace(const std::string& path) {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    // Blocks are counted in fragments of f_frsize (0 on some old systems: then f_bsize).
    const uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    return FileSystemSpace{uint64_t(s.f_blocks) * unit, uint64_t(s.f_bavail) * unit};
}

}  // namespace kelvra
