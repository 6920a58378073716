/*
 * Computes a download's room in whole bytes: room() takes the reserve from keptFree() and
 * subtracts it from what is free.
 */
#include "FileTransfer/DiskRoom.h"

#include <algorithm>

namespace kelvra::diskroom {

uint64_t keptFree(uint64_t totalBytes) {
    // 5 %, rounded up, without overflow for any size.
    const uint64_t fivePercent = totalBytes / 20 + (totalBytes % 20 != 0 ? 1 : 0);
    // 101 bytes give 5 + 1 = 6, far below the cap.
    return std::min(kMostKeptFree, fivePercent);
}

uint64_t room(uint64_t totalBytes, uint64_t availableBytes) {
    const uint64_t kept = keptFree(totalBytes);
    // Compared first, because an unsigned difference below zero would wrap to a huge room.
    return availableBytes > kept ? availableBytes - kept : 0;
}

}  // namespace kelvra::diskroom
