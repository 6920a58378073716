#pragma once
// How much of a file system a received file may fill: it always leaves the smaller of 256 MiB and
// 5 % of the file system free, so that the other programs on it go on working when a download is
// longer than the disk has room for (or says no length at all).
//
//   file system size   kept free              free now    room for the file
//   100 GiB            256 MiB (the cap)      1 GiB       768 MiB
//   1 GiB              51.2 MiB (5 %)         50 MiB      0
//   4 MiB              204.8 KiB (5 %)        4 MiB       3.8 MiB
//
// Threads: none of its own; every function may be called from any thread.
#include <cstdint>

namespace kelvra::diskroom {

inline constexpr uint64_t kMostKeptFree = 256ull * 1024 * 1024;

// The bytes kept free on a file system of `totalBytes`.
uint64_t keptFree(uint64_t totalBytes);

// The bytes a download may still write where `availableBytes` of `totalBytes` are free (0: none).
uint64_t room(uint64_t totalBytes, uint64_t availableBytes);

}  // namespace kelvra::diskroom
