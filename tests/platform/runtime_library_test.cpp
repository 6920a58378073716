/*
 * Opens the tables of function pointers that the program fills from shared libraries at run time,
 * and checks that no pointer in them is left null. Each typed table is reduced to a name, an
 * opener and a size, so one loop can check them all. The failure paths use a small two-pointer
 * table filled from the C library or from a file that does not exist. The first test needs the
 * real libraries installed on the machine that runs it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Platform/AvahiLibrary.h"
#include "Platform/AvCodecLibrary.h"
#include "Platform/CryptoLibrary.h"
#include "Platform/PipeWireLibrary.h"
#include "Platform/PlistLibrary.h"
#include "Platform/PulseLibrary.h"
#include "Platform/RuntimeLibrary.h"
#include "Platform/SwScaleLibrary.h"
#include "Platform/X264Library.h"

using namespace kelvra;

namespace {

// One library opened on first use: its file name and its table, seen as the function pointers
// it is made of.
struct Table {
    const char* fileName;
    std::function<const void*(std::string*)> open;
    // The size of the whole table, which nullMembers needs because open gives only an untyped
    // pointer.
    size_t bytes;
};

template <typename T>
Table table(const char* fileName, const T* (*open)(std::string*)) {
    // nullMembers walks the table in pointer-sized steps, so a size that is no multiple of a
    // pointer would leave a tail unchecked.
    static_assert(sizeof(T) % sizeof(void (*)()) == 0, "a table holds function pointers only");
    return {fileName, [open](std::string* why) -> const void* { return open(why); }, sizeof(T)};
}

std::vector<Table> allTables() {
    return {
        table(avcodecLibraryName(), &avcodecLibrary),
        table(swscaleLibraryName(), &swscaleLibrary),
        table(pulseLibraryName(), &pulseLibrary),
        table(x264LibraryName(), &x264Library),
        table(pipeWireLibraryName(), &pipeWireLibrary),
        table(plistLibraryName(), &plistLibrary),
        table(avahiClientLibraryName(), &avahiLibrary),
        table(cryptoLibraryName(), &cryptoLibrary),
    };
}

// Indexes of the members left null: a call declared in the table but never looked up.
std::vector<size_t> nullMembers(const void* t, size_t bytes) {
    std::vector<size_t> nulls;
    for (size_t i = 0; i < bytes / sizeof(void (*)()); ++i) {
        void (*member)() = nullptr;
        // Copying the bytes reads a pointer without knowing the table's type. With 8-byte
        // pointers, index 2 is read from offset 16.
        std::memcpy(&member, static_cast<const char*>(t) + i * sizeof member, sizeof member);
        if (!member) nulls.push_back(i);
    }
    return nulls;
}

struct Pair {
    void (*first)() = nullptr;
    void (*second)() = nullptr;
};

}  // namespace

TEST(RuntimeLibrary, EveryTableOpensHereWithEveryCallLookedUp) {
    for (const Table& t : allTables()) {
        SCOPED_TRACE(t.fileName);
        std::string why;
        const void* opened = t.open(&why);
        ASSERT_NE(opened, nullptr) << why;
        // Comparing with an empty list makes a failure print the indexes of the null pointers,
        // counted from 0 in the order the table declares them.
        EXPECT_EQ(nullMembers(opened, t.bytes), std::vector<size_t>{});
        // Later calls hand out the same table.
        EXPECT_EQ(t.open(nullptr), opened);
    }
}

TEST(RuntimeLibrary, WhatCannotBeOpenedOrFoundGivesNoTableAndTheReason) {
    struct Case {
        const char* name;
        const char* fileName;
        const char* second;  // the symbol looked up after "free"
        const char* reasonHas;
    };
    const Case cases[] = {
        {"missing library", "libkelvra-missing.so.1", "malloc", "libkelvra-missing.so.1"},
        {"missing call", "libc.so.6", "kelvra_no_such_call",
         "libc.so.6 has no kelvra_no_such_call"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loader fills the table and returns the library's reason. In the second case "free"
        // is found and only the other symbol is missing, yet get must still give null: a
        // half-filled table is never handed out.
        const RuntimeTable<Pair> opened([&c](Pair& p) {
            RuntimeLibrary lib(c.fileName);
            lib.resolve("free", p.first);
            lib.resolve(c.second, p.second);
            return lib.why();
        });
        std::string why;
        EXPECT_EQ(opened.get(&why), nullptr);
        EXPECT_NE(why.find(c.reasonHas), std::string::npos) << why;
        // Asking again after a failure gives null again, and a caller that does not want the
        // reason may pass null.
        EXPECT_EQ(opened.get(nullptr), nullptr);
    }
    // The same look-ups where all are there give the table.
    const RuntimeTable<Pair> found([](Pair& p) {
        RuntimeLibrary lib("libc.so.6");
        lib.resolve("free", p.first);
        lib.resolve("malloc", p.second);
        return lib.why();
    });
    ASSERT_NE(found.get(nullptr), nullptr);
    EXPECT_EQ(nullMembers(found.get(nullptr), sizeof(Pair)), std::vector<size_t>{});
}
