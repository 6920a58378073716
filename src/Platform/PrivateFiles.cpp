/*
 * Creates the user's own folders and files and strips group and other permissions from ones that
 * already exist. makeFolder and makeFile try to create first, then treat an existing entry as
 * acceptable only after its type and owner have been checked. Both end in narrow, which reports
 * success only when no outside bits are left.
 */
#include "Platform/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace kelvra::private_files {

namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// Takes group's and others' bits away from `path` as `info` found it; true when none are left.
bool narrow(const std::string& path, const struct stat& info) {
    if ((info.st_mode & kOthersBits) == 0) return true;
    // The 07777 mask drops the file-type bits that stat adds: 0100644 becomes 0644, then 0600.
    return ::chmod(path.c_str(), info.st_mode & 07777 & ~kOthersBits) == 0;
}

}  // namespace

bool makeFolder(const std::string& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) return false;
    struct stat info {};
    // EEXIST says only that the name is taken, perhaps by a plain file, hence this look at what is
    // there.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid() || (info.st_mode & S_ISVTX)) return false;
    return narrow(folder, info);
}

bool makeFile(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // O_EXCL also reports EEXIST for a symbolic link; narrowFile then judges the link's target.
    return errno == EEXIST && narrowFile(path);
}

bool narrowFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    return narrow(path, info);
}

bool nobodyElseCanWriteIn(const std::string& folder) {
    struct stat info {};
    return !folder.empty() && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace kelvra::private_files
