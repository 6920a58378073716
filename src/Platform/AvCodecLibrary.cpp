/*
 * Loads libavcodec and then libavutil, and fills one table with the addresses of the calls the
 * program makes into them. The two name functions supply the sonames to open. avcodecLibrary()
 * keeps the table in a function-local static, so threads that arrive during the first call wait
 * until both libraries have been tried.
 */
#include "Platform/AvCodecLibrary.h"

#include "Platform/RuntimeLibrary.h"

extern "C" {
#include <libavutil/version.h>
}

namespace kelvra {

// The major version of the headers is joined in at compile time: 59 gives "libavcodec.so.59". The
// result is one string literal, valid for the whole run.
const char* avcodecLibraryName() {
    return "libavcodec.so." KELVRA_RUNTIME_NAME(LIBAVCODEC_VERSION_MAJOR);
}
const char* avutilLibraryName() {
    return "libavutil.so." KELVRA_RUNTIME_NAME(LIBAVUTIL_VERSION_MAJOR);
}

const AvCodecLibrary* avcodecLibrary(std::string* why) {
    // The outcome is kept either way: after a failure, later calls report the same reason without
    // trying again.
    static const RuntimeTable<AvCodecLibrary> opened([](AvCodecLibrary& t) {
        RuntimeLibrary codec(avcodecLibraryName());
        KELVRA_RUNTIME_CALL(codec, t, avcodec_find_decoder);
        KELVRA_RUNTIME_CALL(codec, t, avcodec_find_encoder);
        KELVRA_RUNTIME_CALL(codec, t, avcodec_alloc_context3);
        KELVRA_RUNTIME_CALL(codec, t, avcodec_open2);
        KELVRA_RUNTIME_CALL(codec, t, avcodec_free_context);
        KELVRA_RUNTIME_CALL(codec, t, avcodec_send_packet);
        KELVRA_RUNTIME_CALL(codec, t, avcodec_receive_frame);
        KELVRA_RUNTIME_CALL(codec, t, avcodec_send_frame);
        KELVRA_RUNTIME_CALL(codec, t, avcodec_receive_packet);
        KELVRA_RUNTIME_CALL(codec, t, av_packet_alloc);
        KELVRA_RUNTIME_CALL(codec, t, av_packet_free);
        KELVRA_RUNTIME_CALL(codec, t, av_packet_unref);
        KELVRA_RUNTIME_CALL(codec, t, av_new_packet);
        // Empty text means that every lookup so far succeeded. Otherwise libavutil is not tried,
        // and the reason reported is libavcodec's.
        if (!codec.why().empty()) return codec.why();
        RuntimeLibrary util(avutilLibraryName());
        KELVRA_RUNTIME_CALL(util, t, av_frame_alloc);
        KELVRA_RUNTIME_CALL(util, t, av_frame_free);
        KELVRA_RUNTIME_CALL(util, t, av_frame_unref);
        KELVRA_RUNTIME_CALL(util, t, av_frame_get_buffer);
        KELVRA_RUNTIME_CALL(util, t, av_frame_make_writable);
        KELVRA_RUNTIME_CALL(util, t, av_mallocz);
        KELVRA_RUNTIME_CALL(util, t, av_strerror);
        KELVRA_RUNTIME_CALL(util, t, av_log_set_level);
        KELVRA_RUNTIME_CALL(util, t, av_sample_fmt_is_planar);
        KELVRA_RUNTIME_CALL(util, t, av_channel_layout_default);
        return util.why();
    });
    return opened.get(why);
}

}  // namespace kelvra
