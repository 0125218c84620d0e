// The logger entry of the whole program. Every function logs with its own
// name, the source line, a module text and a level.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "cos_types.h"

enum EN_COS_LOG_LEVEL : uint32_t {
    EN_COS_LOG_LVL_ERR = 1,
    EN_COS_LOG_LVL_WARN = 2,
    EN_COS_LOG_LVL_INFO = 4,
    EN_COS_LOG_LVL_DBG = 8,
    EN_COS_LOG_LVL_ERRFILTER = 17,
    EN_COS_LOG_LVL_WARNFILTER = 34,
    EN_COS_LOG_LVL_INFFILTER = 68,
};

uint32_t Cos_LogPrintf(const char *pucFunc, uint32_t uiLine, const char *pucModule, uint32_t uiLevel,
                       const char *pucFormat, ...) __attribute__((format(printf, 5, 6)));
uint32_t Cos_LogVPrintf(const char *pucFunc, uint32_t uiLine, const char *pucModule, uint32_t uiLevel,
                        const char *pucFormat, va_list args);
const char *Cos_LogGetLevelName(uint32_t uiLevel);

// Stand-in output until the run-log files exist: every formatted line goes to
// the sink (standard error when none is set). Tests capture lines through it
// via tests/support/cos_log_capture.h.
using PFUN_COS_LOG_SINK = void (*)(uint32_t uiLevel, const char *pucLine);
void Cos_LogSetSink(PFUN_COS_LOG_SINK pfunSink);

#define COS_LOG(mod, lvl, ...) Cos_LogPrintf(__FUNCTION__, __LINE__, (mod), (lvl), __VA_ARGS__)
#define COS_LOG_ERR(mod, ...) COS_LOG(mod, EN_COS_LOG_LVL_ERR, __VA_ARGS__)
#define COS_LOG_WARN(mod, ...) COS_LOG(mod, EN_COS_LOG_LVL_WARN, __VA_ARGS__)
#define COS_LOG_INFO(mod, ...) COS_LOG(mod, EN_COS_LOG_LVL_INFO, __VA_ARGS__)
#define COS_LOG_DBG(mod, ...) COS_LOG(mod, EN_COS_LOG_LVL_DBG, __VA_ARGS__)

// Rate-limited call site: writes the 1st message and then every 35th. The
// counter is per call site and atomic, so every module counts the same way.
constexpr uint32_t COS_LOG_FILTER_EVERY = 35;
inline bool Cos_LogFilterPass(std::atomic<uint32_t> &counter) {
    return counter.fetch_add(1, std::memory_order_relaxed) % COS_LOG_FILTER_EVERY == 0;
}
#define COS_LOG_FILTER(mod, lvl, ...)                                   \
    do {                                                                \
        static std::atomic<uint32_t> cosLogFilterCount_{0};             \
        if (Cos_LogFilterPass(cosLogFilterCount_)) COS_LOG(mod, lvl, __VA_ARGS__); \
    } while (0)

// Argument checks: a NULL pointer is logged "inparam err (%s) == %s" with
// the argument's expression and "COS_NULL", and the function returns ret.
#define COS_CHECK_PTR_RET(mod, p, ret)                                                    \
    do {                                                                                  \
        if ((p) == nullptr) {                                                             \
            COS_LOG_ERR(mod, "inparam err (%s) == %s", "(_VOID *)(" #p ")", "COS_NULL");  \
            return ret;                                                                   \
        }                                                                                 \
    } while (0)
#define COS_CHECK_PTR(mod, p) COS_CHECK_PTR_RET(mod, p, COS_ERR_PARAM)
#define COS_CHECK_PTR_VOID(mod, p) COS_CHECK_PTR_RET(mod, p, )
#define COS_CHECK_PTR_NULL(mod, p) COS_CHECK_PTR_RET(mod, p, nullptr)

// A failing callee: "call fun:(%s) err<%d>".
#define COS_LOG_CALLERR(mod, fun, ret) COS_LOG_ERR(mod, "call fun:(%s) err<%d>", (fun), static_cast<int>(ret))
