// Default sink of CaptureLog: the SDK's logger, mapped as the streamer
// object's log bridge maps application levels.
#include "capture_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "cos_log.h"

namespace {

void SdkLogSink(int level, const char *text) {
    // Levels above 2 and negative levels both map to error.
    uint32_t lvl = level == 0   ? EN_COS_LOG_LVL_DBG
                   : level == 1 ? EN_COS_LOG_LVL_INFO
                   : level == 2 ? EN_COS_LOG_LVL_WARN
                                : EN_COS_LOG_LVL_ERR;
    Cos_LogPrintf(level == 0 ? nullptr : "-[Kiv_Streamer logWithLogLevel:LogFormat:]", level == 0 ? 0 : __LINE__,
                  "PID_APP", lvl, "%s", text);
}

// Atomic, so the sink can be swapped while other threads are logging.
std::atomic<PFUN_CAPTURE_LOG> g_sink{SdkLogSink};

}  // namespace

void CaptureLog_SetSink(PFUN_CAPTURE_LOG sink) { g_sink.store(sink ? sink : SdkLogSink); }

void CaptureLog(int level, const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    // Lines longer than 1023 characters are cut off.
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    g_sink.load()(level, text);
}
