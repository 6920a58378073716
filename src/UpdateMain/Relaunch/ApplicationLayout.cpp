/*
 * Compares what a folder holds on disk with the list in its manifest, and from that decides
 * whether the folder may be replaced or installed. readManifest loads the text, parseManifest
 * turns it into paths, and checkFolder walks the folder and records the differences. isReplaceable
 * and matchesManifest both judge that record, but only the second minds missing files. Nothing
 * here changes the disk or keeps state between calls, so an answer holds only for the moment of
 * the walk.
 */
#include "UpdateMain/Relaunch/ApplicationLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kelvra::relaunch {

namespace fs = std::filesystem;

namespace {

// 1 MiB, compared with the size on disk before the manifest is read into memory.
constexpr size_t kMaxManifestBytes = 1 << 20;

bool validPath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    size_t start = 0;
    // "a//b" gives the parts "a" and then "", which is refused. For "a/b" the last part ends at 3,
    // start becomes 4 and the loop ends.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string findApplicationFolder(const std::string& updateFolder) {
    std::error_code ec;
    std::string found;
    for (const fs::directory_entry& entry : fs::directory_iterator(updateFolder, ec)) {
        // is_directory follows links, so a link to a folder has to be ruled out separately.
        if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        const fs::path executable = entry.path() / kApplicationExecutable;
        struct stat st {};
        // lstat looks at the entry itself: a link under the executable's name does not qualify,
        // even when it leads to a program.
        if (lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
            continue;
        // A second candidate makes the choice ambiguous, so the answer is empty rather than
        // whichever came first in the directory's unspecified order.
        if (!found.empty()) return {};
        found = entry.path().string();
    }
    return found;
}

bool parseManifest(const std::string& text, Manifest* out, std::string* why) {
    *out = {};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Accepts manifests with CRLF line ends; without this each path would keep a '\r' and
        // match no file.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        // The text after the eight characters of "version " is taken unchecked, and a later
        // version line overrides an earlier one.
        if (line.rfind("version ", 0) == 0) {
            out->version = line.substr(8);
            continue;
        }
        // checkFolder joins these paths to the folder, so an absolute path or a ".." would make it
        // look outside.
        if (!validPath(line)) {
            *why = "the manifest lists the path \"" + line + "\"";
            return false;
        }
        out->files.push_back(line);
    }
    return true;
}

std::string manifestText(const Manifest& manifest) {
    std::string text =
        "# The files of this application folder. An update replaces the folder only while it\n"
        "# holds nothing but these files and this list.\n";
    if (!manifest.version.empty()) text += "version " + manifest.version + "\n";
    for (const std::string& file : manifest.files) text += file + "\n";
    return text;
}

bool readManifest(const std::string& folder, Manifest* out, std::string* why) {
    const fs::path path = fs::path(folder) / kManifestFile;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "there is no manifest " + path.string();
        return false;
    }
    if (size_t(st.st_size) > kMaxManifestBytes) {
        *why = "the manifest " + path.string() + " is too large";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a failed open. An empty file passes, since only `text` is marked as failed then, and
    // parses as a manifest without files.
    if (!in) {
        *why = "the manifest " + path.string() + " cannot be read";
        return false;
    }
    return parseManifest(text.str(), out, why);
}

FolderCheck checkFolder(const std::string& folder) {
    FolderCheck check;
    Manifest manifest;
    if (!readManifest(folder, &manifest, &check.error)) return check;
    std::set<std::string> files(manifest.files.begin(), manifest.files.end());
    // The manifest does not list itself; without this entry it would count as foreign in its own
    // folder.
    files.insert(kManifestFile);
    std::set<std::string> folders;
    // Each parent of a listed path is an expected folder: "lib/a/b.so" adds "lib" and "lib/a".
    for (const std::string& file : files)
        for (size_t slash = file.find('/'); slash != std::string::npos;
             slash = file.find('/', slash + 1))
            folders.insert(file.substr(0, slash));

    std::error_code ec;
    const fs::path root(folder);
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) {
        check.error = "the folder " + folder + " cannot be read: " + ec.message();
        return check;
    }
    // A failed increment sets `ec` and turns the iterator into the end iterator, so the loop may
    // end without reaching the break; the check after the loop catches that case.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string relative = it->path().lexically_relative(root).generic_string();
        // The status of the entry itself: a link to a folder is treated as a file and must be
        // listed by its own path.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) {
            // One entry stands for the whole unknown folder, and the walk does not go into it.
            if (!folders.count(relative)) {
                check.foreign.push_back(relative + "/");
                it.disable_recursion_pending();
            }
        } else if (!files.count(relative)) {
            check.foreign.push_back(relative);
        }
    }
    if (ec) {
        check.error = "the folder " + folder + " cannot be read: " + ec.message();
        return check;
    }
    for (const std::string& file : manifest.files) {
        // A listed link counts as present even when its target is gone, while a folder under a
        // listed file's name counts as missing.
        const fs::file_status status = fs::symlink_status(root / file, ec);
        if (!fs::exists(status) || fs::is_directory(status)) check.missing.push_back(file);
    }
    // Set only after a complete walk, so every early return above leaves the result marked
    // unreadable.
    check.readable = true;
    return check;
}

bool isReplaceable(const std::string& appFolder, std::string* why) {
    const FolderCheck check = checkFolder(appFolder);
    if (!check.readable) {
        *why = check.error;
        return false;
    }
    // Missing files are ignored here, so an installed folder that has lost some of its files can
    // still be replaced.
    if (!check.foreign.empty()) {
        *why = "the folder " + appFolder + " holds \"" + check.foreign.front() +
               "\", which its manifest does not list";
        return false;
    }
    // The folder is moved aside and back by renaming: that needs write access to it and to the
    // folder that holds it.
    const fs::path app = fs::path(appFolder).lexically_normal();
    // "/opt/kelvra/" has an empty last component, and its parent_path is "/opt/kelvra". Without
    // this step the loop below would test the folder twice and never the one that holds it.
    const fs::path target = app.has_filename() ? app : app.parent_path();
    for (const fs::path& place : {target, target.parent_path()}) {
        if (::access(place.c_str(), W_OK) != 0) {
            *why = "the folder " + place.string() + " cannot be written by this user";
            return false;
        }
    }
    return true;
}

bool matchesManifest(const std::string& folder, std::string* why) {
    const FolderCheck check = checkFolder(folder);
    if (!check.readable) {
        *why = check.error;
        return false;
    }
    if (!check.foreign.empty()) {
        *why = "the folder " + folder + " holds \"" + check.foreign.front() +
               "\", which its manifest does not list";
        return false;
    }
    if (!check.missing.empty()) {
        *why = "the folder " + folder + " lacks \"" + check.missing.front() +
               "\", which its manifest lists";
        return false;
    }
    return true;
}

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& text) -> std::optional<std::vector<unsigned long>> {
        std::vector<unsigned long> out;
        size_t start = 0;
        while (true) {
            const size_t end = std::min(text.find('.', start), text.size());
            // Refuses empty parts, as in "1..2" or "1.", and parts over nine digits; 999999999
            // still fits a 32-bit unsigned long, so stoul cannot overflow.
            if (end == start || end - start > 9) return std::nullopt;
            for (size_t i = start; i < end; ++i)
                if (text[i] < '0' || text[i] > '9') return std::nullopt;
            out.push_back(std::stoul(text.substr(start, end - start)));
            if (end == text.size()) return out;
            start = end + 1;
        }
    };
    const auto pa = parts(a), pb = parts(b);
    if (!pa || !pb) return std::nullopt;
    // For "1.2" against "1.2.1" the third round compares 0 with 1 and returns -1.
    for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
        const unsigned long x = i < pa->size() ? (*pa)[i] : 0;
        const unsigned long y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace kelvra::relaunch
