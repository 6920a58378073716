#pragma once
// What an application folder looks like, shared by the updater and the relaunch tool (plain C++,
// no Qt, any thread).
//
// An application folder holds the executable "kelvra" and the relaunch tool "kelvra-relaunch".
// An update package unpacks to one such folder inside the temporary update folder:
//
//   <cache>/Kelvra 1/            the temporary update folder
//       Kelvra.zip               the package
//       <any name>/kelvra        the new application folder (exactly one)
#include <string>

namespace kelvra::relaunch {

inline constexpr const char* kApplicationExecutable = "kelvra";
inline constexpr const char* kRelaunchToolExecutable = "kelvra-relaunch";

// The new application folder inside `updateFolder`: its one sub-folder (a real folder, not a
// link) holding `kApplicationExecutable` as an executable regular file. Empty when there is none
// or more than one.
std::string findApplicationFolder(const std::string& updateFolder);

}  // namespace kelvra::relaunch
