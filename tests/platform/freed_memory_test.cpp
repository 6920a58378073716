// Freed heap memory goes back to the system: a heap full of holes (what casts that start and fail
// one after another leave) is resident until giveFreedMemoryBack() hands its free pages back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/FreedMemory.h"

namespace kelvra {
namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(FreedMemory, HolesInTheHeapGoBack) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the C library's own heap only";
#endif
    // 64 MiB in 4 KiB blocks (below the size the library maps on its own), every 16th one kept:
    // the freed ones join into holes of 60 KiB that the heap's end cannot give back.
    constexpr size_t kBlock = 4096, kBlocks = 16384;
    std::vector<void*> blocks(kBlocks);
    for (void*& b : blocks) {
        b = std::malloc(kBlock);
        ASSERT_NE(b, nullptr);
        std::memset(b, 0x5a, kBlock);
    }
    for (size_t i = 0; i < kBlocks; ++i)
        if (i % 16 != 0) {
            std::free(blocks[i]);
            blocks[i] = nullptr;
        }
    const long held = residentKiB();
    giveFreedMemoryBack();
    const long after = residentKiB();
    for (void* b : blocks) std::free(b);
    ASSERT_GT(held, 0);
    // About 56 of the 60 MiB freed go back; half of it is plenty to tell.
    EXPECT_LT(after, held - 30 * 1024) << "resident " << held << " KiB, then " << after << " KiB";
}

}  // namespace
}  // namespace kelvra
