#include "Platform/AvCodecLibrary.h"

#include <dlfcn.h>

#include <mutex>

#define KELVRA_AV_STRING2(x) #x
#define KELVRA_AV_STRING(x) KELVRA_AV_STRING2(x)

namespace kelvra {

namespace {

struct Opened {
    AvCodecLibrary table;
    bool ok = false;
    std::string why;
};

template <typename F>
bool resolve(void* handle, const char* name, F& into, std::string& why) {
    into = reinterpret_cast<F>(dlsym(handle, name));
    if (!into && why.empty()) why = std::string(avcodecLibraryName()) + " has no " + name;
    return into != nullptr;
}

Opened open() {
    Opened o;
    // RTLD_LOCAL: nothing else sees its symbols; RTLD_NOW: a missing call shows here, not mid-cast.
    void* handle = dlopen(avcodecLibraryName(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        o.why = e ? e : "cannot open libavcodec";
        return o;
    }
    AvCodecLibrary& t = o.table;
    bool all = true;
#define KELVRA_AV_RESOLVE(f) all = resolve(handle, #f, t.f, o.why) && all
    KELVRA_AV_RESOLVE(avcodec_find_decoder);
    KELVRA_AV_RESOLVE(avcodec_find_encoder);
    KELVRA_AV_RESOLVE(avcodec_alloc_context3);
    KELVRA_AV_RESOLVE(avcodec_open2);
    KELVRA_AV_RESOLVE(avcodec_free_context);
    KELVRA_AV_RESOLVE(avcodec_send_packet);
    KELVRA_AV_RESOLVE(avcodec_receive_frame);
    KELVRA_AV_RESOLVE(avcodec_send_frame);
    KELVRA_AV_RESOLVE(avcodec_receive_packet);
    KELVRA_AV_RESOLVE(av_packet_alloc);
    KELVRA_AV_RESOLVE(av_packet_free);
    KELVRA_AV_RESOLVE(av_packet_unref);
    KELVRA_AV_RESOLVE(av_new_packet);
#undef KELVRA_AV_RESOLVE
    // The handle stays open for the life of the process: decoders made from it may live until exit.
    o.ok = all;
    return o;
}

}  // namespace

const char* avcodecLibraryName() { return "libavcodec.so." KELVRA_AV_STRING(LIBAVCODEC_VERSION_MAJOR); }

const AvCodecLibrary* avcodecLibrary(std::string* why) {
    static std::once_flag once;
    static Opened opened;
    std::call_once(once, [] { opened = open(); });
    if (!opened.ok) {
        if (why) *why = opened.why;
        return nullptr;
    }
    return &opened.table;
}

}  // namespace kelvra
