// The update package's unpacker: the entries of a zip archive, checked and written into a
// folder of their own. Whatever the archive holds, nothing may be written outside that folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QDir>
#include <QString>

#include "UpdateMain/UpdatePackage.h"

namespace {

std::filesystem::path workFolder() {
    static const std::filesystem::path folder = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/kelvra-fuzz-package-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    const fs::path work = workFolder();
    const fs::path zip = work / "package.zip";
    const fs::path destination = work / "out";
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::create_directory(destination, ec);
    {
        std::ofstream out(zip, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    QString why;
    // A small bound keeps each run fast; the bound's check is the same at any size.
    kelvra::unpackPackage(QString::fromStdString(zip.string()),
                          QString::fromStdString(destination.string()), &why, 1 << 20);
    // Nothing lies beside the package and the destination.
    for (const fs::directory_entry& entry : fs::directory_iterator(work, ec))
        if (entry.path() != zip && entry.path() != destination) std::abort();
    fs::remove_all(destination, ec);
    return 0;
}
