// The logger: the one log object "QOX", its outputs (run-log files and
// callbacks) and the line format.
//
// The log object is a static record whose recursive mutex is made once and
// never destroyed, so a thread that logs while another ends the log finds
// the log gone (result 1) instead of freed memory. Outputs are allocated with
// COS_MALLOCCLR when added and freed at Cos_LogDeInit (or removal); their
// list, the line buffer and every output's file state are guarded by the log
// mutex. The union of all masks is kept in an atomic, so a level no output
// takes (DBG) returns before the lock and before any formatting.
#include "cos_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cos_file.h"
#include "cos_file_int.h"
#include "cos_list.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_str.h"
#include "cos_thread.h"

struct stru_COS_LOG_OUTPUT {
    uint32_t uiKind;  // EN_COS_LOG_OUTPUT_KIND
    // callback output
    PFUN_COS_LOGOUTPUT pfunOutput;
    // file output
    uint32_t uiFileNo;
    char *pucPattern;  // holds one "%d" for the number; other '%' are doubled
    COS_FILE hFile;
    uint32_t uiWritten;
    uint32_t uiLimit;
    uint32_t uiFileNum;
    PFUN_COS_LOGFILECB pfunFileCb;

    uint32_t uiLevelMask;
    PFUN_COS_LOGFORMAT pfunFormat;
    PFUN_COS_LOGFINISH pfunFinish;
    void (*pfunWrite)(stru_COS_LOG_OUTPUT *pstOut, const char *pucLine, uint32_t uiLen);
    char *pucBufStart;
    char *pucBufPos;
    char *pucBufEnd;  // start + size - 1
    uint32_t uiBufSize;
    uint32_t uiLastFlush;  // ms tick of the last write-out
    stru_COS_LIST_NODE stNode;
};

struct stru_COS_LOG {
    stru_COS_MUTEX stMutex;
    char aucLine[COS_LOG_LINE_SIZE];
    const char *pucName;
    stru_COS_LIST stOutputs;
};

namespace {

constexpr const char *kLogName = "QOX";
constexpr const char *kRunLogBase = "qox_run";
constexpr const char *kRunLogExt = "log";
constexpr uint32_t kRunLogBufSize = 4096;
constexpr uint32_t kMinBufSize = 1024;
constexpr uint32_t kFileLimit = 1048576;  // a run-log file is switched at 1 MiB
constexpr uint32_t kFileCount = 15;
constexpr uint32_t kFlushAfterMs = 5000;  // a line this long after the last write-out pushes the buffer out
constexpr uint32_t kFileNameLen = 1024;
// "w+b", and never through a link planted in a run-log file's place.
constexpr uint32_t kOpenEmpty = EN_COS_FILE_FLAG_CREATE_RW | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW;
constexpr int kNoFile = -1;
constexpr uint32_t kInitFailCode = 39;
constexpr char kCutMark[] = "***\n";

stru_COS_LOG g_log{};
std::once_flag g_mutexOnce;
std::once_flag g_atExitOnce;
std::atomic<uint32_t> g_init{0};
std::atomic<uint32_t> g_anyMask{0};  // union of the outputs' masks
uint32_t g_writing = 0;              // guarded by the log mutex: a line is being handed out

// The mutex exists once the log was ever started; every entry checks g_init
// before it touches it.
bool LogStarted() { return g_init.load(std::memory_order_acquire) != 0; }

template <class Fn>
void ForEachOutput(Fn fn) {
    stru_COS_LIST_ITER it{};
    for (auto *out = static_cast<stru_COS_LOG_OUTPUT *>(Cos_ListLoopHead(&g_log.stOutputs, &it)); out != nullptr;
         out = static_cast<stru_COS_LOG_OUTPUT *>(Cos_ListLoopNext(&g_log.stOutputs, &it)))
        fn(out);
}

void UpdateAnyMask() {
    uint32_t mask = 0;
    ForEachOutput([&mask](stru_COS_LOG_OUTPUT *out) { mask |= out->uiLevelMask; });
    g_anyMask.store(mask, std::memory_order_relaxed);
}

// ---- file outputs ----

bool MakeFileName(const stru_COS_LOG_OUTPUT *out, uint32_t no, char (&name)[kFileNameLen]) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(name, sizeof(name), out->pucPattern, static_cast<int>(no));
#pragma GCC diagnostic pop
    return n > 0 && static_cast<uint32_t>(n) < sizeof(name);
}

uint32_t WriteBytes(COS_FILE h, const char *bytes, uint32_t len) {
    uint32_t n = len;
    Cos_FileWrite(h, bytes, &n);
    return n;
}

// Writes the buffer's content and then the line to the file; write errors
// are not reported (the log has nowhere to report them).
void WriteOut(stru_COS_LOG_OUTPUT *out, const char *line, uint32_t len) {
    if (out->hFile == nullptr) return;
    const uint32_t held = static_cast<uint32_t>(out->pucBufPos - out->pucBufStart);
    if (held != 0) out->uiWritten += WriteBytes(out->hFile, out->pucBufStart, held);
    if (len != 0) out->uiWritten += WriteBytes(out->hFile, line, len);
    Cos_FileFlush(out->hFile);
    out->pucBufPos = out->pucBufStart;
    out->uiLastFlush = Cos_GetTickCount();
}

void FileWrite(stru_COS_LOG_OUTPUT *out, const char *line, uint32_t len);

// Writes one ERR line straight into the file output: the log is busy (its
// writing guard is set, or the output is not listed yet), so an ordinary log
// call would be dropped.
void NoteInFile(stru_COS_LOG_OUTPUT *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void NoteInFile(stru_COS_LOG_OUTPUT *out, const char *fmt, ...) {
    char line[COS_LOG_LINE_SIZE];
    va_list args;
    va_start(args, fmt);
    const uint32_t len = Cos_LogFormatLine(line, sizeof(line), __FUNCTION__, __LINE__, COS_LOGSTR,
                                           Cos_LogGetLevelName(EN_COS_LOG_LVL_ERR), fmt, args);
    va_end(args);
    FileWrite(out, line, len);
}

// Opens file `no` emptied (never through a link).
bool OpenFile(stru_COS_LOG_OUTPUT *out, uint32_t no) {
    char name[kFileNameLen];
    if (!MakeFileName(out, no, name) || Cos_FileOpen(name, kOpenEmpty, &out->hFile) != COS_OK) return false;
    out->uiFileNo = no;
    return true;
}

// Opens file `no` or, when it cannot be opened (a link in its place, no
// access), the ones after it in turn, but never `keep`: the file holding the
// newest lines is not emptied. A skipped file is noted once in the file that
// opens. False (and no file) when none opens.
bool OpenFrom(stru_COS_LOG_OUTPUT *out, uint32_t no, int keep) {
    uint32_t skipped = 0;
    uint32_t firstSkipped = no;
    for (uint32_t i = 0; i < out->uiFileNum; ++i, no = (no + 1) % out->uiFileNum) {
        if (static_cast<int>(no) == keep) continue;
        if (OpenFile(out, no)) {
            if (skipped != 0) {
                char name[kFileNameLen];
                if (MakeFileName(out, firstSkipped, name))
                    NoteInFile(out, "run log %s could not be opened (a link or no access); %u file(s) skipped", name,
                               skipped);
            }
            return true;
        }
        if (skipped++ == 0) firstSkipped = no;
    }
    out->hFile = nullptr;
    return false;
}

void SwitchIfFull(stru_COS_LOG_OUTPUT *out) {
    if (out->hFile == nullptr || out->uiWritten < out->uiLimit) return;
    Cos_FileClose(out->hFile);
    out->hFile = nullptr;
    out->uiWritten = 0;
    char name[kFileNameLen];
    if (out->pfunFileCb != nullptr && MakeFileName(out, out->uiFileNo, name)) out->pfunFileCb(name);
    OpenFrom(out, (out->uiFileNo + 1) % out->uiFileNum, static_cast<int>(out->uiFileNo));
}

void FileWrite(stru_COS_LOG_OUTPUT *out, const char *line, uint32_t len) {
    if (out->hFile == nullptr) return;
    const uint32_t now = Cos_GetTickCount();
    if (out->pucBufPos + len < out->pucBufEnd && now - out->uiLastFlush < kFlushAfterMs) {
        memcpy(out->pucBufPos, line, len);
        out->pucBufPos += len;
    } else {
        WriteOut(out, line, len);
    }
    SwitchIfFull(out);
}

void CbWrite(stru_COS_LOG_OUTPUT *out, const char *line, uint32_t len) { out->pfunOutput(line, len); }

// The newest file by modification time, as finely as the file system keeps
// it (nanoseconds; links and other non-regular files do not count). Files
// written within one tick of the file system's clock share a time: of
// those, the one whose successor in the ring does not share it ended the
// run (the lowest number when that names no single file). kNoFile when none.
int FindNewest(const stru_COS_LOG_OUTPUT *out) {
    bool exists[kFileCount] = {};
    int64_t mtime[kFileCount] = {};
    int newest = kNoFile;
    char name[kFileNameLen];
    for (uint32_t no = 0; no < out->uiFileNum; ++no) {
        if (!MakeFileName(out, no, name) || !Cios_FileModifyTimeNs(name, &mtime[no])) continue;
        exists[no] = true;
        if (newest < 0 || mtime[no] > mtime[newest]) newest = static_cast<int>(no);
    }
    if (newest < 0) return kNoFile;
    int runEnd = kNoFile;
    uint32_t ends = 0;
    for (uint32_t no = 0; no < out->uiFileNum; ++no) {
        if (!exists[no] || mtime[no] != mtime[newest]) continue;
        const uint32_t next = (no + 1) % out->uiFileNum;
        if (exists[next] && mtime[next] == mtime[newest]) continue;
        if (ends++ == 0) runEnd = static_cast<int>(no);
    }
    return ends == 1 ? runEnd : newest;
}

// "<dir>/<base>_%d.<ext>" with any '%' of the three texts doubled, so that a
// folder name cannot act as a format.
char *MakePattern(const char *dir, const char *base, const char *ext) {
    auto escaped = [](const char *s) {
        std::string r;
        for (; *s != '\0'; ++s) {
            r.push_back(*s);
            if (*s == '%') r.push_back('%');
        }
        return r;
    };
    std::string p = escaped(dir) + "/" + escaped(base) + "_%d." + escaped(ext);
    if (p.size() + 3 >= kFileNameLen) return nullptr;  // room for the number
    return Cos_StrDup(p.c_str());
}

stru_COS_LOG_OUTPUT *NewOutput(uint32_t kind, uint32_t mask, uint32_t bufSize, PFUN_COS_LOGFORMAT fmt,
                               PFUN_COS_LOGFINISH fin) {
    auto *out = static_cast<stru_COS_LOG_OUTPUT *>(COS_MALLOCCLR(sizeof(stru_COS_LOG_OUTPUT)));
    if (out == nullptr) return nullptr;
    out->uiKind = kind;
    out->uiLevelMask = mask;
    out->pfunFormat = fmt;
    out->pfunFinish = fin;
    out->uiBufSize = bufSize < kMinBufSize ? kMinBufSize : bufSize;
    Cos_list_NodeInit(&out->stNode, out);
    return out;
}

void FreeOutput(stru_COS_LOG_OUTPUT *out) {
    if (out->hFile != nullptr) {
        WriteOut(out, nullptr, 0);
        Cos_FileClose(out->hFile);
    }
    COS_FREE(out->pucPattern);
    COS_FREE(out->pucBufStart);
    COS_FREE(out);
}

// File output "Cos_LogFileOutPutCreate": 3 when the names or the buffer cannot be made.
uint32_t FileOutPutCreate(const char *dir, const char *base, const char *ext, uint32_t mask, uint32_t bufSize,
                          PFUN_COS_LOGFORMAT fmt, PFUN_COS_LOGFINISH fin, PFUN_COS_LOGFILECB fileCb,
                          stru_COS_LOG_OUTPUT **ppOut) {
    stru_COS_LOG_OUTPUT *out = NewOutput(EN_COS_LOG_OUTPUT_FILE, mask, bufSize, fmt, fin);
    if (out == nullptr) return COS_ERR_MEM;
    out->pucPattern = MakePattern(dir, base, ext);
    out->pucBufStart = static_cast<char *>(COS_MALLOC(out->uiBufSize));
    if (out->pucPattern == nullptr || out->pucBufStart == nullptr) {
        FreeOutput(out);
        return COS_ERR_MEM;
    }
    out->pucBufPos = out->pucBufStart;
    out->pucBufEnd = out->pucBufStart + out->uiBufSize - 1;
    out->uiLimit = kFileLimit;
    out->uiFileNum = kFileCount;
    out->pfunFileCb = fileCb;
    out->pfunWrite = &FileWrite;
    *ppOut = out;
    return COS_OK;
}

void WriteOutAll() {
    ForEachOutput([](stru_COS_LOG_OUTPUT *out) {
        if (out->uiKind == EN_COS_LOG_OUTPUT_FILE) WriteOut(out, nullptr, 0);
    });
}

// The application may end without the teardown: what the run logs hold in
// their buffers is written out at exit.
void WriteOutAtExit() {
    if (!LogStarted()) return;
    CosLockGuard lock(&g_log.stMutex);
    if (LogStarted()) WriteOutAll();
}

void FreeAllOutputs() {
    while (g_log.stOutputs.uiCount != 0)
        FreeOutput(static_cast<stru_COS_LOG_OUTPUT *>(Cos_list_NodeRmvHead(&g_log.stOutputs)));
    g_anyMask.store(0, std::memory_order_relaxed);
}

void AddOutput(stru_COS_LOG_OUTPUT *out) {
    Cos_List_NodeAddTail(&g_log.stOutputs, &out->stNode);
    UpdateAnyMask();
}

}  // namespace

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

namespace {
// The calendar time of the current second, kept per thread: the C library's
// local-time conversion takes a process-wide lock, which logging threads
// would otherwise queue on once per line. Keyed by the second and by the
// conversion in the platform table, so a replaced slot is seen at once.
const stru_COS_SYSTIME &LocalTimeNow() {
    struct Second {
        int64_t sec = INT64_MIN;
        uint32_t (*conv)(int64_t, stru_COS_SYSTIME *) = nullptr;
        stru_COS_SYSTIME time{};
    };
    thread_local Second t_second;
    const int64_t now = Cos_Time();
    const auto conv = Cos_GetTimeFuns().pfunLocalTime.load(std::memory_order_relaxed);
    if (now != t_second.sec || conv != t_second.conv) {
        t_second.time = stru_COS_SYSTIME{};
        Cos_TimetoSysTime(&now, &t_second.time);
        t_second.sec = now;
        t_second.conv = conv;
    }
    return t_second.time;
}
// Appends as snprintf(buf, cap, ...) would: at most cap - 1 bytes and a NUL,
// while the length counts every byte asked for, so a head longer than the
// room reads as such.
class HeadWriter {
public:
    HeadWriter(char *buf, uint32_t cap) : buf_(buf), cap_(cap) {}
    void Char(char c) { Bytes(&c, 1); }
    void Text(const char *s) {
        if (s == nullptr) s = "(null)";
        Bytes(s, strlen(s));
    }
    void Two(unsigned v) {  // "%02d"
        if (v >= 100) return Int(static_cast<int64_t>(v));
        const char d[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
        Bytes(d, 2);
    }
    void Int(int64_t v) {  // "%d"
        char d[24];
        char *end = d + sizeof(d);
        char *p = end;
        uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) *--p = '-';
        Bytes(p, static_cast<size_t>(end - p));
    }
    uint64_t Finish() {
        if (cap_ != 0) buf_[std::min<uint64_t>(len_, cap_ - 1)] = '\0';
        return len_;
    }

private:
    void Bytes(const char *s, size_t n) {
        if (len_ + 1 < cap_) memcpy(buf_ + len_, s, std::min<uint64_t>(n, cap_ - 1 - len_));
        len_ += n;
    }
    char *buf_;
    uint64_t cap_;
    uint64_t len_ = 0;
};
}  // namespace

namespace {
// One call writes one line: control bytes of a message (a peer's text may
// carry CR/LF) are written as \xNN, so nothing can start a line of its own.
// Line ends closing the message are dropped, the line gets its own. The
// message (len bytes kept of full) is rewritten in place within cap bytes;
// returns its length as if nothing were cut.
uint32_t EscapeControls(char *msg, uint32_t len, uint32_t cap, uint32_t full) {
    uint32_t end = len;
    while (len == full && end > 0 && (msg[end - 1] == '\n' || msg[end - 1] == '\r')) --end;
    const uint32_t dropped = len - end;
    uint32_t extra = 0;
    for (uint32_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(msg[i]);
        if (c < 0x20 || c == 0x7f) extra += 3;
    }
    if (extra == 0) {
        msg[end] = '\0';
        return full - dropped;
    }
    // Back to front, so the bytes still to be read are never overwritten.
    uint32_t out = end + extra;  // position after the last byte, as if room
    for (uint32_t i = end; i-- > 0;) {
        const auto c = static_cast<unsigned char>(msg[i]);
        if (c < 0x20 || c == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            for (int k = 3; k >= 0; --k)
                if (--out < cap - 1) msg[out] = esc[k];
        } else if (--out < cap - 1) {
            msg[out] = static_cast<char>(c);
        }
    }
    msg[std::min(end + extra, cap - 1)] = '\0';
    return full - dropped + extra;
}
}  // namespace

uint32_t Cos_LogFormatLine(char *pucBuf, uint32_t uiBufSize, const char *pucFunc, uint32_t uiLine,
                           const char *pucModule, const char *pucLevelName, const char *pucFormat, va_list args) {
    // The message may reach 3 bytes before the end; a line longer than the cut
    // keeps its first bytes and ends "***" and a line feed.
    const uint32_t room = uiBufSize - 3;
    const uint32_t cut = uiBufSize - (COS_LOG_LINE_SIZE - COS_LOG_LINE_CUT);
    const stru_COS_SYSTIME &t = LocalTimeNow();
    const int tid = static_cast<int>(Cos_ThreadSelf());
    // The head by hand: it is most of a line's formatting, and its fields
    // are digits and short names.
    HeadWriter w(pucBuf, room);
    w.Two(t.usMonth);
    w.Char('-');
    w.Two(t.usDay);
    w.Char(' ');
    w.Two(t.usHour);
    w.Char(':');
    w.Two(t.usMinute);
    w.Char(':');
    w.Two(t.usSecond);
    w.Char('(');
    w.Int(tid);
    w.Char(')');
    w.Char(' ');
    w.Text(pucModule);
    w.Char(' ');
    w.Text(pucLevelName);
    w.Char(':');
    if (pucFunc != nullptr) {
        w.Text(" [");
        w.Text(pucFunc);
        w.Char(':');
        w.Int(static_cast<int>(uiLine));
        w.Char(']');
    }
    int head = static_cast<int>(std::min<uint64_t>(w.Finish(), INT32_MAX));
    if (head < 0) head = 0;
    uint64_t total = static_cast<uint32_t>(head);
    if (total < room) {
        int msg = pucFormat != nullptr ? vsnprintf(pucBuf + head, room - head, pucFormat, args) : 0;
        if (msg < 0) {  // nothing sensible follows the head
            memcpy(pucBuf + head, kCutMark, sizeof(kCutMark));
            return static_cast<uint32_t>(head) + 4;
        }
        total += EscapeControls(pucBuf + head, std::min<uint32_t>(static_cast<uint32_t>(msg), room - head - 1),
                                room - head, static_cast<uint32_t>(msg));
    }
    if (total <= cut) {
        pucBuf[total] = '\n';
        pucBuf[total + 1] = '\0';
        return static_cast<uint32_t>(total) + 1;
    }
    memcpy(pucBuf + cut, kCutMark, sizeof(kCutMark));
    return cut + 4;
}

void Cos_LogConsoleCb(const char *pucLine, uint32_t uiLen) {
    if (Cos_GetDebugPrint() != 0) fwrite(pucLine, 1, uiLen, stdout);
}

namespace {
// The lock is held only to copy a formatted line, so a thread that finds it
// taken tries again a few times before it sleeps: sleeping and waking cost
// more than the copy. Released through the mutex table like any Cos mutex.
constexpr int kLogLockSpins = 64;
class LogLockGuard {
public:
    LogLockGuard() {
        for (int i = 0; i < kLogLockSpins; ++i) {
            if (pthread_mutex_trylock(&g_log.stMutex.stMutex) == 0) return;
            __builtin_ia32_pause();
        }
        Cos_MutexLock(&g_log.stMutex);
    }
    ~LogLockGuard() { Cos_MutexUnLock(&g_log.stMutex); }
    LogLockGuard(const LogLockGuard &) = delete;
    LogLockGuard &operator=(const LogLockGuard &) = delete;
};
}  // namespace

uint32_t Cos_LogVPrintf(const char *pucFunc, uint32_t uiLine, const char *pucModule, uint32_t uiLevel,
                        const char *pucFormat, va_list args) {
    if (!LogStarted()) return COS_ERR;
    if ((uiLevel & g_anyMask.load(std::memory_order_relaxed)) == 0) return COS_OK;
    // A line logged while this thread formats or hands out a line (an output
    // that logs) is dropped, as it would garble the line in hand.
    thread_local bool t_inLog = false;
    if (t_inLog) return COS_OK;
    t_inLog = true;
    const char *levelName = Cos_LogGetLevelName(uiLevel);
    // Formatted in this thread's buffer before the lock, so threads format at
    // once and the lock is held only to hand the line to the outputs. An
    // output with its own formatter or finisher gets the line formatted again
    // under the lock, from a copy of the arguments.
    thread_local char t_line[COS_LOG_LINE_SIZE];
    va_list again;
    va_copy(again, args);
    const uint32_t plainLen = Cos_LogFormatLine(t_line, COS_LOG_LINE_SIZE, pucFunc, uiLine,
                                                pucModule ? pucModule : kLogName, levelName, pucFormat, args);
    uint32_t ret = COS_OK;
    {
        LogLockGuard lock;
        if (!LogStarted()) {
            ret = COS_ERR;
        } else if (g_writing == 0) {
            g_writing = 1;
            const char *line = nullptr;
            uint32_t len = 0;
            ForEachOutput([&](stru_COS_LOG_OUTPUT *out) {
                if ((uiLevel & out->uiLevelMask) == 0) return;
                if (line == nullptr && out->pfunFormat == nullptr && out->pfunFinish == nullptr) {
                    line = t_line;
                    len = plainLen;
                } else if (line == nullptr) {
                    PFUN_COS_LOGFORMAT fmt = out->pfunFormat != nullptr ? out->pfunFormat : &Cos_LogFormatLine;
                    len = fmt(g_log.aucLine, COS_LOG_LINE_SIZE, pucFunc, uiLine, pucModule ? pucModule : g_log.pucName,
                              levelName, pucFormat, again);
                    if (out->pfunFinish != nullptr) len = out->pfunFinish(g_log.aucLine, len, COS_LOG_LINE_SIZE);
                    line = g_log.aucLine;
                }
                out->pfunWrite(out, line, len);
            });
            g_writing = 0;
        }
    }
    va_end(again);
    t_inLog = false;
    return ret;
}

uint32_t Cos_LogPrintf(const char *pucFunc, uint32_t uiLine, const char *pucModule, uint32_t uiLevel,
                       const char *pucFormat, ...) {
    va_list args;
    va_start(args, pucFormat);
    uint32_t r = Cos_LogVPrintf(pucFunc, uiLine, pucModule, uiLevel, pucFormat, args);
    va_end(args);
    return r;
}

uint32_t Cos_LogAddFileOutPut(const char *pucDir, const char *pucBaseName, const char *pucExt, uint32_t uiLevelMask,
                              uint32_t uiBufSize, PFUN_COS_LOGFORMAT pfunFormat, PFUN_COS_LOGFINISH pfunFinish,
                              PFUN_COS_LOGFILECB pfunFileCb) {
    if (!LogStarted()) return COS_ERR;
    CosLockGuard lock(&g_log.stMutex);
    if (!LogStarted()) return COS_ERR;
    const char *dir = (pucDir == nullptr || pucDir[0] == '\0') ? "." : pucDir;
    const char *ext = (pucExt == nullptr || pucExt[0] == '\0') ? kRunLogExt : pucExt;
    stru_COS_LOG_OUTPUT *out = nullptr;
    uint32_t ret = FileOutPutCreate(dir, pucBaseName ? pucBaseName : "", ext, uiLevelMask, uiBufSize, pfunFormat,
                                    pfunFinish, pfunFileCb, &out);
    if (ret != COS_OK) return ret;
    Cos_DirMake(dir, EN_COS_FILE_PERM_ALL);  // an open that then fails says it all
    const int newest = FindNewest(out);
    if (!OpenFrom(out, newest < 0 ? 0u : (static_cast<uint32_t>(newest) + 1) % out->uiFileNum, newest)) {
        FreeOutput(out);
        return COS_ERR;
    }
    AddOutput(out);
    return COS_OK;
}

uint32_t Cos_LogAddCbOutPut(uint32_t uiLevelMask, PFUN_COS_LOGFORMAT pfunFormat, PFUN_COS_LOGFINISH pfunFinish,
                            PFUN_COS_LOGOUTPUT pfunOutput) {
    if (!LogStarted() || pfunOutput == nullptr) return COS_ERR;
    CosLockGuard lock(&g_log.stMutex);
    if (!LogStarted()) return COS_ERR;
    // The callback keeps no buffer of its own; the size is recorded only.
    stru_COS_LOG_OUTPUT *out = NewOutput(EN_COS_LOG_OUTPUT_CB, uiLevelMask, kMinBufSize, pfunFormat, pfunFinish);
    if (out == nullptr) return COS_ERR;
    out->pfunOutput = pfunOutput;
    out->pfunWrite = &CbWrite;
    AddOutput(out);
    return COS_OK;
}

uint32_t Cos_LogRmvCbOutPut(PFUN_COS_LOGOUTPUT pfunOutput) {
    if (!LogStarted()) return COS_ERR;
    CosLockGuard lock(&g_log.stMutex);
    uint32_t removed = 0;
    stru_COS_LIST_ITER it{};
    for (auto *out = static_cast<stru_COS_LOG_OUTPUT *>(Cos_ListLoopHead(&g_log.stOutputs, &it)); out != nullptr;
         out = static_cast<stru_COS_LOG_OUTPUT *>(Cos_ListLoopNext(&g_log.stOutputs, &it))) {
        if (out->uiKind != EN_COS_LOG_OUTPUT_CB || out->pfunOutput != pfunOutput) continue;
        Cos_list_NodeRmv(&g_log.stOutputs, &out->stNode);
        FreeOutput(out);
        ++removed;
    }
    UpdateAnyMask();
    return removed != 0 ? COS_OK : COS_ERR;
}

uint32_t Cos_LogInit() {
    std::call_once(g_mutexOnce, [] { Cos_MutexCreate(&g_log.stMutex); });
    CosLockGuard lock(&g_log.stMutex);
    if (LogStarted()) return COS_OK;
    const char *cache = Cos_GetCachePath();
    if (cache == nullptr || cache[0] == '\0') return COS_ERR;
    const std::string dir = std::string(cache) + "/log";
    g_log.pucName = kLogName;
    g_log.stOutputs = stru_COS_LIST{};
    g_init.store(1, std::memory_order_release);
    if (Cos_LogAddFileOutPut(dir.c_str(), kRunLogBase, kRunLogExt, COS_LOG_MASK_DEFAULT, kRunLogBufSize, nullptr,
                             nullptr, nullptr) != COS_OK) {
        printf("%s:Cos_LogAddFileOutPut :%d\n", "Cos_LogInit", static_cast<int>(kInitFailCode));
        FreeAllOutputs();
        g_init.store(0, std::memory_order_release);
        return COS_ERR;
    }
    Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &Cos_LogConsoleCb);
    std::call_once(g_atExitOnce, [] { atexit(&WriteOutAtExit); });
    return COS_OK;
}

uint32_t Cos_LogDeInit() {
    if (!LogStarted()) return COS_OK;
    CosLockGuard lock(&g_log.stMutex);
    if (!LogStarted()) return COS_OK;
    FreeAllOutputs();
    g_init.store(0, std::memory_order_release);
    return COS_OK;
}

uint32_t Cos_LogIsInit() { return LogStarted() ? 1u : 0u; }

stru_COS_LOG *Cos_LogGetHandle() { return LogStarted() ? &g_log : nullptr; }

uint32_t Cos_LogFlush() {
    if (!LogStarted()) return COS_ERR;
    CosLockGuard lock(&g_log.stMutex);
    ForEachOutput([](stru_COS_LOG_OUTPUT *out) { out->uiLevelMask = 0; });
    g_anyMask.store(0, std::memory_order_relaxed);
    WriteOutAll();
    return COS_OK;
}
