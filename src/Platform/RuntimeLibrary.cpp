/*
 * Opens a shared library with dlopen, looks up its symbols and keeps the text of the first
 * failure.
 */
#include "Platform/RuntimeLibrary.h"

#include <dlfcn.h>

namespace kelvra {

RuntimeLibrary::RuntimeLibrary(const char* fileName) : fileName_(fileName) {
    handle_ = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // Read once into a variable, because dlerror clears its message when called.
        const char* e = dlerror();
        why_ = e ? e : "cannot open " + fileName_;
    }
}

void* RuntimeLibrary::lookUp(const char* symbol) {
    if (!handle_) return nullptr;
    void* found = dlsym(handle_, symbol);
    if (!found && why_.empty()) why_ = fileName_ + " has no " + symbol;
    return found;
}

}  // namespace kelvra
