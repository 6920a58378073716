#include "UpdateMain/Relaunch/ApplicationLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kelvra::relaunch {

std::string findApplicationFolder(const std::string& updateFolder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string found;
    for (const fs::directory_entry& entry : fs::directory_iterator(updateFolder, ec)) {
        if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        const fs::path executable = entry.path() / kApplicationExecutable;
        struct stat st {};
        if (lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
            continue;
        if (!found.empty()) return {};
        found = entry.path().string();
    }
    return found;
}

}  // namespace kelvra::relaunch
