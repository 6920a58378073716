// What a download may still write on a file system: the smaller of 256 MiB and 5 % stays free.
#include "FileTransfer/DiskRoom.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace kelvra::diskroom;

namespace {
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
}  // namespace

TEST(DiskRoom, KeepsTheSmallerOf256MiBAndFivePercentFree) {
    struct Case {
        const char* what;
        // kept depends on the total size alone; room is what is available beyond it, and 0 rather
        // than a wrapped difference when less is available. The 5 % is rounded up: 1 GiB / 20 is
        // 53687091.2, so 53687092 bytes are kept. At 5 GiB, 5 % is exactly 256 MiB, and from there
        // on the cap applies.
        uint64_t total, available, kept, room;
    } cases[] = {
        {"large disk: the cap", 100 * GiB, 1 * GiB, 256 * MiB, 768 * MiB},
        {"large disk, just at the cap", 100 * GiB, 256 * MiB, 256 * MiB, 0},
        {"large disk, one byte over", 100 * GiB, 256 * MiB + 1, 256 * MiB, 1},
        {"5 % and 256 MiB meet", 5 * GiB + 0, 300 * MiB, 256 * MiB, 44 * MiB},
        {"small disk: 5 %", 1 * GiB, 50 * MiB, 53687092, 0},
        {"tiny disk, 5 % rounded up", 4 * MiB, 4 * MiB, 209716, 4 * MiB - 209716},
        {"nothing free", 4 * MiB, 0, 209716, 0},
        {"less free than kept", 100 * GiB, 10 * MiB, 256 * MiB, 0},
        {"empty file system", 0, 0, 0, 0},
        {"largest sizes do not overflow", UINT64_MAX, UINT64_MAX, 256 * MiB,
         UINT64_MAX - 256 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keptFree(c.total), c.kept);
        EXPECT_EQ(room(c.total, c.available), c.room);
    }
}
