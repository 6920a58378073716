#pragma once
// A shared library opened at run time, by file name, and the table of its calls.
//
// Several C libraries are needed by one later road only (the host preview's decoder, sound
// capture, the encoder, the Wayland screen); linking them would load them, and all they bring, at
// every start. Each of those gets a typed table (one `decltype(&::call)` member per call it makes)
// that is filled the first time its road asks for it: the library is opened by the soname of the
// major version the program was built against, so the headers' types and layouts always agree with
// the code that runs, and every call is looked up at once, so a missing one shows when the road
// starts, never in the middle of it.
//
// A table (see AvCodecLibrary.h for the pattern):
//   struct FooLibrary { decltype(&::foo_open) foo_open = nullptr; ... };
//   const FooLibrary* fooLibrary(std::string* why) {
//       static const RuntimeTable<FooLibrary> opened([](FooLibrary& t) {
//           RuntimeLibrary lib("libfoo.so.3");
//           KELVRA_RUNTIME_CALL(lib, t, foo_open);
//           return lib.why();
//       });
//       return opened.get(why);
//   }
//
// No Qt: the mirror receiver library uses this too.
//
// Threads: a RuntimeLibrary belongs to the code filling one table. A RuntimeTable held in a
// function's static variable is filled once, by the first caller (the language makes the others
// wait), and is read-only afterwards, so the table may be asked for from any thread.
#include <string>

namespace kelvra {

class RuntimeLibrary {
public:
    // Opens `fileName` (RTLD_NOW | RTLD_LOCAL: its symbols stay its own). The library stays open
    // for the life of the process, since what was made from it may live until exit.
    explicit RuntimeLibrary(const char* fileName);

    // Looks `symbol` up into `into`; a missing symbol, or a library that did not open, leaves it
    // null and the first such failure in why().
    template <typename F>
    void resolve(const char* symbol, F& into) {
        into = reinterpret_cast<F>(lookUp(symbol));
    }

    // Empty while the library is open and every symbol asked for was found.
    const std::string& why() const { return why_; }

private:
    void* lookUp(const char* symbol);

    std::string fileName_;
    void* handle_ = nullptr;
    std::string why_;
};

template <typename Table>
class RuntimeTable {
public:
    // `fill(table)` opens the libraries and looks the calls up; it returns why it failed, or an
    // empty text when every call was found.
    template <typename Fill>
    explicit RuntimeTable(Fill fill) : why_(fill(table_)) {}

    // The table, or null (with the reason in `why` when given) when it could not be filled.
    const Table* get(std::string* why) const {
        if (why_.empty()) return &table_;
        if (why) *why = why_;
        return nullptr;
    }

private:
    Table table_;
    std::string why_;
};

}  // namespace kelvra

// Looks the call up by its name after macro expansion (x264_encoder_open is a macro naming the
// versioned symbol; the member is declared through the same macro, so both agree).
#define KELVRA_RUNTIME_NAME_(call) #call
#define KELVRA_RUNTIME_NAME(call) KELVRA_RUNTIME_NAME_(call)
#define KELVRA_RUNTIME_CALL(library, table, call) \
    (library).resolve(KELVRA_RUNTIME_NAME(call), (table).call)
