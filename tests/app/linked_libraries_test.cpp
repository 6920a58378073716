#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/AvahiLibrary.h"
#include "Platform/AvCodecLibrary.h"
#include "Platform/CryptoLibrary.h"
#include "Platform/PipeWireLibrary.h"
#include "Platform/PlistLibrary.h"
#include "Platform/PulseLibrary.h"
#include "Platform/SqliteLibrary.h"
#include "Platform/SwScaleLibrary.h"
#include "Platform/X264Library.h"

namespace {

// The DT_NEEDED entries of a 64-bit little-endian ELF file: the libraries the loader brings in
// before main(). Empty when the file cannot be read as one.
//   Elf64_Ehdr: e_shoff, e_shentsize, e_shnum -> the section headers
//   the SHT_DYNAMIC section: Elf64_Dyn { d_tag, d_val } ... up to DT_NULL
//   its sh_link: the string table the DT_NEEDED values are offsets into
std::vector<std::string> neededLibraries(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
    auto fits = [&](uint64_t offset, uint64_t size) {
        return offset <= file.size() && size <= file.size() - offset;
    };
    Elf64_Ehdr header{};
    if (!fits(0, sizeof header)) return {};
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return {};
    auto section = [&](size_t i) {
        Elf64_Shdr s{};
        const uint64_t at = header.e_shoff + i * sizeof(Elf64_Shdr);
        if (fits(at, sizeof s)) std::memcpy(&s, file.data() + at, sizeof s);
        return s;
    };
    std::vector<std::string> needed;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynamic = section(i);
        if (dynamic.sh_type != SHT_DYNAMIC || !fits(dynamic.sh_offset, dynamic.sh_size)) continue;
        const Elf64_Shdr strings = section(dynamic.sh_link);
        if (!fits(strings.sh_offset, strings.sh_size)) return {};
        for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            std::memcpy(&entry, file.data() + dynamic.sh_offset + at, sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
            const char* name = file.data() + strings.sh_offset + entry.d_un.d_val;
            needed.emplace_back(name, strnlen(name, strings.sh_size - entry.d_un.d_val));
        }
    }
    return needed;
}

}  // namespace

TEST(LinkedLibraries, LibrariesOfLaterRoadsAreNotLoadedAtStart) {
    // The libraries that only later roads open, and minizip, linked from its static archive.
    const char* notLoadedAtStart[] = {
        kelvra::avcodecLibraryName(),
        kelvra::avutilLibraryName(),
        kelvra::swscaleLibraryName(),
        kelvra::pulseLibraryName(),
        kelvra::x264LibraryName(),
        kelvra::pipeWireLibraryName(),
        kelvra::plistLibraryName(),
        kelvra::avahiClientLibraryName(),
        kelvra::avahiCommonLibraryName(),
        kelvra::cryptoLibraryName(),
        kelvra::sqliteLibraryName(),
        "libminizip.so.1",
        // The network stack: the network module beside the executable links it.
        "libQt6Network.so.6",
    };
    for (const char* binary : {KELVRA_BINARY, KELVRA_TESTHOOKS_BINARY}) {
        SCOPED_TRACE(binary);
        const std::vector<std::string> needed = neededLibraries(binary);
        // The reading works: the executable needs Qt and the C library.
        ASSERT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
        ASSERT_NE(std::find(needed.begin(), needed.end(), "libQt6Core.so.6"), needed.end());
        for (const char* library : notLoadedAtStart)
            EXPECT_EQ(std::find(needed.begin(), needed.end(), library), needed.end()) << library;
        // The logging library is compiled into the program (its soname carries the full version).
        for (const std::string& library : needed)
            EXPECT_NE(library.rfind("libspdlog.so", 0), 0u) << library;
    }
}

// The network module links Qt Network, and nothing of the program's above Qt Core (no second copy
// of the layers' state).
TEST(LinkedLibraries, TheNetworkModuleBringsTheNetworkStack) {
    const std::vector<std::string> needed = neededLibraries(KELVRA_HTTP_MODULE);
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libQt6Network.so.6"), needed.end());
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libQt6Core.so.6"), needed.end());
    for (const char* library : {"libQt6Gui.so.6", "libQt6Widgets.so.6", "libQt6DBus.so.6"})
        EXPECT_EQ(std::find(needed.begin(), needed.end(), library), needed.end()) << library;
}
