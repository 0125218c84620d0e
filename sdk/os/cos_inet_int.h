// Shared by the socket files of the OS layer (cos_inet.cpp, cos_inet_sys.cpp)
// only: the limit on failure lines that repeat in a loop.
//
// A call site that can fail in a loop (accept, receive, send, select, open)
// keeps one CosRepeatLimit of its own (a function-local static, made by
// COS_INET_REPEAT_LOG or COS_INET_REPEAT_SITE). Its state is guarded by its
// own mutex, which is never held while logging. A site writes the first
// failure of a run, the first failure after the error number changes, and
// then at most one line a second for the same error, carrying the count of
// the failures it did not write; changes of the error number are capped at
// a few lines a second too. So a fault in a loop writes a few lines a second
// at most, and the count says how hard it hit.
#pragma once

#include <cstdint>
#include <mutex>

#include "cos_log.h"
#include "cos_thread.h"

constexpr uint32_t COS_INET_REPEAT_MS = 1000;      // one line a second for a failure that repeats
constexpr uint32_t COS_INET_REPEAT_MAX_LINES = 3;  // lines per second a site writes, changes included

class CosRepeatLimit {
public:
    // True when this failure is to be logged; *skipped then holds the
    // failures of this site not logged since its last line.
    bool Pass(int32_t err, uint32_t *skipped) {
        const uint32_t now = Cos_GetTickCount();
        std::lock_guard<std::mutex> lock(mu_);
        if (now - windowStart_ >= COS_INET_REPEAT_MS) {
            windowStart_ = now;
            windowLines_ = 0;
        }
        const bool due = !logged_ || err != last_ || now - lastLine_ >= COS_INET_REPEAT_MS;
        if (!due || windowLines_ >= COS_INET_REPEAT_MAX_LINES) {
            ++skipped_;
            return false;
        }
        *skipped = skipped_;
        skipped_ = 0;
        last_ = err;
        lastLine_ = now;
        logged_ = true;
        ++windowLines_;
        return true;
    }

private:
    std::mutex mu_;
    bool logged_ = false;
    int32_t last_ = 0;
    uint32_t skipped_ = 0;
    uint32_t lastLine_ = 0;
    uint32_t windowStart_ = 0;
    uint32_t windowLines_ = 0;
};

// The limit of the call site where it is written (one per expansion).
#define COS_INET_REPEAT_SITE() ([]() -> CosRepeatLimit & { static CosRepeatLimit cosSite_; return cosSite_; }())

// Logs an ERR line of module "cos" through the site's limit; the count of
// lines left out is appended when there were any.
#define COS_INET_REPEAT_LOG_AT(site, func, line, err, fmt, ...)                                                   \
    do {                                                                                                        \
        uint32_t cosSkipped_ = 0;                                                                               \
        if ((site).Pass(static_cast<int32_t>(err), &cosSkipped_)) {                                             \
            if (cosSkipped_ == 0)                                                                               \
                Cos_LogPrintf((func), (line), COS_LOGSTR, EN_COS_LOG_LVL_ERR, fmt __VA_OPT__(, ) __VA_ARGS__);  \
            else                                                                                                \
                Cos_LogPrintf((func), (line), COS_LOGSTR, EN_COS_LOG_LVL_ERR, fmt " (%u more not logged)"       \
                              __VA_OPT__(, ) __VA_ARGS__, cosSkipped_);                                        \
        }                                                                                                       \
    } while (0)
#define COS_INET_REPEAT_LOG(err, fmt, ...) \
    COS_INET_REPEAT_LOG_AT(COS_INET_REPEAT_SITE(), __FUNCTION__, __LINE__, err, fmt __VA_OPT__(, ) __VA_ARGS__)
