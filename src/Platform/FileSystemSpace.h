#pragma once
// The size of the file system that holds a path, and the bytes an unprivileged program may still
// write on it (statvfs). Threads: a plain function; any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace kelvra {

struct FileSystemSpace {
    uint64_t totalBytes = 0;  // the file system's size
    // Free for unprivileged writers (the blocks kept for root excluded).
    uint64_t availableBytes = 0;
};

// The file system of the existing file or folder `path` (bytes as the system names it); none when
// the system cannot tell (no such path, no permission).
std::optional<FileSystemSpace> fileSystemSpace(const std::string& path);

}  // namespace kelvra
