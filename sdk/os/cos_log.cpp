// Stand-in logger: formats each line with the run-log head and hands it to
// a replaceable sink (standard error by default). The rotating run-log files
// replace this body; the entry points stay.
#include "cos_log.h"

#include <cstdio>

#include "cos_thread.h"

namespace {
std::atomic<PFUN_COS_LOG_SINK> g_sink{nullptr};
constexpr size_t kLineMax = 2048;
}  // namespace

void Cos_LogSetSink(PFUN_COS_LOG_SINK pfunSink) { g_sink.store(pfunSink); }

const char *Cos_LogGetLevelName(uint32_t uiLevel) {
    switch (uiLevel) {
    case EN_COS_LOG_LVL_ERR: return "ERR";
    case EN_COS_LOG_LVL_WARN: return "WARN";
    case EN_COS_LOG_LVL_INFO: return "INFO";
    case EN_COS_LOG_LVL_DBG: return "DBG";
    case EN_COS_LOG_LVL_ERRFILTER: return "ERRFILTER";
    case EN_COS_LOG_LVL_WARNFILTER: return "WARNFILTER";
    case EN_COS_LOG_LVL_INFFILTER: return "INFFILTER";
    default: return "UNKOWN";
    }
}

uint32_t Cos_LogVPrintf(const char *pucFunc, uint32_t uiLine, const char *pucModule, uint32_t uiLevel,
                        const char *pucFormat, va_list args) {
    char line[kLineMax];
    stru_COS_SYSTIME t{};
    Cos_GetSysTime(&t);
    int n = snprintf(line, sizeof(line), "%02d-%02d %02d:%02d:%02d(%d) %s %s: [%s:%d]", t.usMonth, t.usDay, t.usHour,
                     t.usMinute, t.usSecond, static_cast<int>(Cos_ThreadSelf()), pucModule ? pucModule : "QOX",
                     Cos_LogGetLevelName(uiLevel), pucFunc ? pucFunc : "", static_cast<int>(uiLine));
    if (n < 0) return COS_ERR;
    if (static_cast<size_t>(n) < sizeof(line)) vsnprintf(line + n, sizeof(line) - n, pucFormat, args);
    if (PFUN_COS_LOG_SINK sink = g_sink.load()) sink(uiLevel, line);
    else if ((uiLevel & 7) != 0) fprintf(stderr, "%s\n", line);
    return COS_OK;
}

uint32_t Cos_LogPrintf(const char *pucFunc, uint32_t uiLine, const char *pucModule, uint32_t uiLevel,
                       const char *pucFormat, ...) {
    va_list args;
    va_start(args, pucFormat);
    uint32_t r = Cos_LogVPrintf(pucFunc, uiLine, pucModule, uiLevel, pucFormat, args);
    va_end(args);
    return r;
}
