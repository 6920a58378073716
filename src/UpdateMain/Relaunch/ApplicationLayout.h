#pragma once
// What an application folder looks like, shared by the updater and the relaunch tool (plain C++,
// no Qt, any thread).
//
// An application folder holds the executable "kelvra", the relaunch tool "kelvra-relaunch" and
// the manifest "kelvra.manifest", which lists the application's own files and its version:
//
//   # comment lines start with '#'
//   version 1.2.0
//   kelvra
//   kelvra-relaunch
//   lib/libsomething.so.1        (paths relative to the folder, '/' between components)
//
// The manifest names every file (or link) of the folder but itself; a sub-folder is the
// application's when a listed path lies below it. An update replaces a folder only while it holds
// nothing but what its manifest lists: a folder such as ~/.local/bin, with other programs beside
// the executable, is never replaced.
//
// An update package unpacks to one such folder inside the temporary update folder:
//
//   <cache>/Kelvra 1/            the temporary update folder
//       Kelvra.zip               the package
//       <any name>/kelvra        the new application folder (exactly one)
//       <any name>/kelvra.manifest
#include <optional>
#include <string>
#include <vector>

namespace kelvra::relaunch {

inline constexpr const char* kApplicationExecutable = "kelvra";
inline constexpr const char* kRelaunchToolExecutable = "kelvra-relaunch";
inline constexpr const char* kManifestFile = "kelvra.manifest";

// The new application folder inside `updateFolder`: its one sub-folder (a real folder, not a
// link) holding `kApplicationExecutable` as an executable regular file. Empty when there is none
// or more than one.
std::string findApplicationFolder(const std::string& updateFolder);

struct Manifest {
    std::string version;             // empty when the manifest names none
    std::vector<std::string> files;  // relative paths, in the manifest's order
};

// Reads manifest text. False, with `why`, for a path that is absolute, empty, or has an empty,
// "." or ".." component.
bool parseManifest(const std::string& text, Manifest* out, std::string* why);
// The manifest text of `manifest`.
std::string manifestText(const Manifest& manifest);
// Reads `folder`/kelvra.manifest.
bool readManifest(const std::string& folder, Manifest* out, std::string* why);

// What `folder` holds against its manifest: entries that it does not list (a folder that none of
// its paths lies in counts as one entry), and listed paths that are not there.
struct FolderCheck {
    bool readable = false;  // false: the folder or its manifest could not be read (`error`)
    std::string error;
    std::vector<std::string> foreign;
    std::vector<std::string> missing;
};
FolderCheck checkFolder(const std::string& folder);

// The installed folder may be replaced: it has a manifest, holds nothing else, and this user may
// move it and the folder that holds it. `why` names the first reason otherwise.
bool isReplaceable(const std::string& appFolder, std::string* why);
// An unpacked folder is exactly what its manifest lists: nothing more, nothing missing.
bool matchesManifest(const std::string& folder, std::string* why);

// Compares dotted version numbers ("1.10.0" > "1.9"; missing parts count as 0): <0, 0 or >0.
// Empty when either text is not such a number.
std::optional<int> compareVersions(const std::string& a, const std::string& b);

}  // namespace kelvra::relaunch
