// The one logger of the whole program. Every function logs with its own
// name, the source line, a module text and a level; the line is formatted
// once and handed to every output whose level mask shares a bit with the
// level: the rotating run-log files under "<cache path>/log" and the console
// (both ERR, WARN and INFO: DBG lines are written nowhere).
//
// One log object per process, from Cos_LogInit to Cos_LogDeInit; before and
// after, Cos_LogPrintf returns 1 and writes nothing. Its recursive mutex is
// held while a line is formatted into the shared 2048-byte line buffer and
// handed to every output, so lines never interleave and outputs need no lock
// of their own; adding and removing outputs take the same mutex. A line
// logged by an output while it writes a line is dropped. File outputs buffer
// 4096 bytes; they are written out when a line does not fit, by the first
// line 5000 ms or more after the last write-out, at Cos_LogDeInit and at
// process exit.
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

// Levels the run logs and the console take.
constexpr uint32_t COS_LOG_MASK_DEFAULT = EN_COS_LOG_LVL_ERR | EN_COS_LOG_LVL_WARN | EN_COS_LOG_LVL_INFO;
constexpr uint32_t COS_LOG_LINE_SIZE = 2048;  // line buffer
constexpr uint32_t COS_LOG_LINE_CUT = 2041;   // longer lines end "***" and a line feed at this byte

enum EN_COS_LOG_OUTPUT_KIND : uint32_t {
    EN_COS_LOG_OUTPUT_FILE = 1,
    EN_COS_LOG_OUTPUT_CB = 2,
};

// Formats one line into the buffer (size bytes) and returns its length, line
// feed included; the default is Cos_LogFormatLine. A NULL function name asks
// for the short head.
using PFUN_COS_LOGFORMAT = uint32_t (*)(char *pucBuf, uint32_t uiBufSize, const char *pucFunc, uint32_t uiLine,
                                        const char *pucModule, const char *pucLevelName, const char *pucFormat,
                                        va_list args);
// Finishes a formatted line in place; returns the new length.
using PFUN_COS_LOGFINISH = uint32_t (*)(char *pucLine, uint32_t uiLen, uint32_t uiBufSize);
// Receives each finished line (0-terminated; the length counts the line feed).
using PFUN_COS_LOGOUTPUT = void (*)(const char *pucLine, uint32_t uiLen);
// Told the name of each run-log file that is finished.
using PFUN_COS_LOGFILECB = void (*)(const char *pucFileName);

struct stru_COS_LOG;

uint32_t Cos_LogPrintf(const char *pucFunc, uint32_t uiLine, const char *pucModule, uint32_t uiLevel,
                       const char *pucFormat, ...) __attribute__((format(printf, 5, 6)));
uint32_t Cos_LogVPrintf(const char *pucFunc, uint32_t uiLine, const char *pucModule, uint32_t uiLevel,
                        const char *pucFormat, va_list args);
const char *Cos_LogGetLevelName(uint32_t uiLevel);

// Starts the log "QOX" with the run logs under "<cache path>/log" and the
// console output. 0 (also when already started); 1 without a cache path or
// when no run-log file can be opened.
uint32_t Cos_LogInit();
// Writes out and closes the run logs, frees every output and ends the log.
uint32_t Cos_LogDeInit();
uint32_t Cos_LogIsInit();
stru_COS_LOG *Cos_LogGetHandle();

// Adds a file output writing "<dir>/<base>_<n>.<ext>", n from 0 to 14 in
// turn, 1 MiB each, starting behind the newest existing file (by the file
// system's finest modification time). Files are opened emptied but never
// through a link in their place, and never the file holding the newest
// lines; a file that cannot be opened is skipped with one line in the next.
// 0; 1 without a log or when no file opens; 3 when the names cannot be made.
uint32_t Cos_LogAddFileOutPut(const char *pucDir, const char *pucBaseName, const char *pucExt, uint32_t uiLevelMask,
                              uint32_t uiBufSize, PFUN_COS_LOGFORMAT pfunFormat, PFUN_COS_LOGFINISH pfunFinish,
                              PFUN_COS_LOGFILECB pfunFileCb);
// Adds a callback output. 0; 1 without a log or without a callback.
uint32_t Cos_LogAddCbOutPut(uint32_t uiLevelMask, PFUN_COS_LOGFORMAT pfunFormat, PFUN_COS_LOGFINISH pfunFinish,
                            PFUN_COS_LOGOUTPUT pfunOutput);
// Removes the callback outputs of that function (tests read lines through
// one for a while). 0, or 1 when none was there.
uint32_t Cos_LogRmvCbOutPut(PFUN_COS_LOGOUTPUT pfunOutput);
// Sets every output's mask to 0 and writes out the file buffers.
uint32_t Cos_LogFlush();

// The default line format: head "%02d-%02d %02d:%02d:%02d(%d) %s %s: [%s:%d]"
// (month, day, time, thread id, module, level, function, line; without
// " [%s:%d]" when the function is NULL), then the message.
uint32_t Cos_LogFormatLine(char *pucBuf, uint32_t uiBufSize, const char *pucFunc, uint32_t uiLine,
                           const char *pucModule, const char *pucLevelName, const char *pucFormat, va_list args);
// The console output: prints the line on the standard output while the
// console-print flag is set.
void Cos_LogConsoleCb(const char *pucLine, uint32_t uiLen);

#define COS_LOG(mod, lvl, ...) Cos_LogPrintf(__FUNCTION__, __LINE__, (mod), (lvl), __VA_ARGS__)
#define COS_LOG_ERR(mod, ...) COS_LOG(mod, EN_COS_LOG_LVL_ERR, __VA_ARGS__)
#define COS_LOG_WARN(mod, ...) COS_LOG(mod, EN_COS_LOG_LVL_WARN, __VA_ARGS__)
#define COS_LOG_INFO(mod, ...) COS_LOG(mod, EN_COS_LOG_LVL_INFO, __VA_ARGS__)
#define COS_LOG_DBG(mod, ...) COS_LOG(mod, EN_COS_LOG_LVL_DBG, __VA_ARGS__)

// Rate-limited call site: writes the 1st message and then every 35th. The
// counter is per call site and atomic, so every module counts the same way.
constexpr uint32_t COS_LOG_FILTER_EVERY = 35;
inline bool Cos_LogFilterPass(std::atomic<uint32_t> &counter) {
    uint32_t c = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(c, (c + 1) % COS_LOG_FILTER_EVERY, std::memory_order_relaxed)) {
    }
    return c == 0;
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
