// libavformat, libavcodec and libavutil loaded at run time (dlopen) for the
// benchmarks that compare our readers and writers with them: the programs
// build and link without the libraries, and a baseline is skipped when
// they are missing. Included only where <libavformat/avformat.h> exists.
#pragma once

#include <dlfcn.h>

#include <type_traits>

extern "C" {
#include <libavformat/avformat.h>
}

// The calls the benchmarks use; ok when every one was found.
struct CosBenchLibav {
    decltype(&avformat_alloc_output_context2) allocOutput;
    decltype(&avformat_new_stream) newStream;
    decltype(&avio_open) ioOpen;
    decltype(&avio_closep) ioClose;
    decltype(&avformat_write_header) writeHeader;
    decltype(&av_write_frame) writeFrame;
    decltype(&av_write_trailer) writeTrailer;
    decltype(&avformat_free_context) freeContext;
    decltype(&avformat_open_input) openInput;
    decltype(&avformat_close_input) closeInput;
    decltype(&av_read_frame) readFrame;
    decltype(&av_packet_alloc) packetAlloc;
    decltype(&av_packet_free) packetFree;
    decltype(&av_packet_unref) packetUnref;
    decltype(&av_malloc) malloc;
    decltype(&av_log_set_level) logLevel;
    bool ok = false;
};

// Loaded once; log level set to errors only.
inline const CosBenchLibav &CosBenchGetLibav() {
    static CosBenchLibav l = [] {
        CosBenchLibav r{};
        void *fmt = dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW);
        void *codec = dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW);
        void *util = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW);
        if (!fmt || !codec || !util) return r;
        bool all = true;
        auto get = [&](void *lib, const char *name, auto &fn) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            all = all && fn != nullptr;
        };
        get(fmt, "avformat_alloc_output_context2", r.allocOutput);
        get(fmt, "avformat_new_stream", r.newStream);
        get(fmt, "avio_open", r.ioOpen);
        get(fmt, "avio_closep", r.ioClose);
        get(fmt, "avformat_write_header", r.writeHeader);
        get(fmt, "av_write_frame", r.writeFrame);
        get(fmt, "av_write_trailer", r.writeTrailer);
        get(fmt, "avformat_free_context", r.freeContext);
        get(fmt, "avformat_open_input", r.openInput);
        get(fmt, "avformat_close_input", r.closeInput);
        get(fmt, "av_read_frame", r.readFrame);
        get(codec, "av_packet_alloc", r.packetAlloc);
        get(codec, "av_packet_free", r.packetFree);
        get(codec, "av_packet_unref", r.packetUnref);
        get(util, "av_malloc", r.malloc);
        get(util, "av_log_set_level", r.logLevel);
        r.ok = all;
        if (all) r.logLevel(AV_LOG_ERROR);
        return r;
    }();
    return l;
}
