#include "Platform/FreedMemory.h"

#include <malloc.h>

namespace kelvra {

void giveFreedMemoryBack() {
#if defined(__GLIBC__)
    // 0: keep no slack at the end of the heap; free pages inside it are released too.
    malloc_trim(0);
#endif
}

}  // namespace kelvra
