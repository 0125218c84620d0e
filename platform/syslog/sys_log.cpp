// The system log stand-in: formatting and the one write per line (see
// sys_log.h). The sink slot is atomic; nothing else is shared.
#include "sys_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cos_thread.h"

namespace {

// Null means lines go to the standard error. Being atomic, the slot can be set while other threads
// log, without a lock.
std::atomic<PFUN_SYSLOG_SINK> g_sink{nullptr};

constexpr const char *kIdent = "camstreamer";
constexpr const char kCut[] = "...";

// write may take fewer bytes than asked, so it loops on the rest. EINTR is retried; any other
// error drops what is left.
void WriteAll(const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

void SysLog_SetSink(PFUN_SYSLOG_SINK pfunSink) { g_sink.store(pfunSink); }

void SysLog_Write(const char *pucFormat, ...) {
    if (pucFormat == nullptr) return;
    // SYSLOG_LINE_MAX bytes for the text and its terminator, plus one so the line feed fits on the
    // standard-error path.
    char line[SYSLOG_LINE_MAX + 1];  // room for the line feed
    stru_COS_SYSTIME t{};
    Cos_GetSysTime(&t);
    int head = snprintf(line, SYSLOG_LINE_MAX, "%04u-%02u-%02u %02u:%02u:%02u %s[%d]: ", t.usYear, t.usMonth,
                        t.usDay, t.usHour, t.usMinute, t.usSecond, kIdent, static_cast<int>(getpid()));
    if (head < 0) return;
    size_t len = static_cast<size_t>(head);
    va_list args;
    va_start(args, pucFormat);
    const int body = vsnprintf(line + len, SYSLOG_LINE_MAX - len, pucFormat, args);
    va_end(args);
    if (body < 0) return;
    // vsnprintf stops at SYSLOG_LINE_MAX - 1 bytes in all. Then the last three become "...", e.g.
    // a 6144-byte text yields a 2047-byte line.
    if (len + static_cast<size_t>(body) >= SYSLOG_LINE_MAX) {
        len = SYSLOG_LINE_MAX - 1;
        memcpy(line + len - (sizeof(kCut) - 1), kCut, sizeof(kCut) - 1);
    } else {
        len += static_cast<size_t>(body);
    }
    line[len] = 0;
    // Only the text after the head is scanned. Each CR or LF becomes one blank, so "\r\n" gives
    // two.
    for (size_t i = static_cast<size_t>(head); i < len; ++i) {
        if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    }
    // With a sink set, the line goes there without a line feed, and nothing reaches the standard
    // error.
    if (PFUN_SYSLOG_SINK sink = g_sink.load()) {
        sink(line);
        return;
    }
    line[len++] = '\n';
    WriteAll(line, len);
}

std::string SysLog_Shown(const std::string &text) {
    size_t n = std::min(text.size(), SYSLOG_SHOWN_MAX);
    // When cut, n backs over UTF-8 continuation bytes to a character's start: 254 'x' plus a
    // three-byte character gives n = 254, so the character is dropped.
    if (n < text.size())
        while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;  // not inside a character
    std::string out;
    out.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        // Bytes below 0x20 and DEL become \xNN in lower-case hex; all others, non-ASCII included,
        // pass unchanged.
        if (c < 0x20 || c == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        } else {
            out += static_cast<char>(c);
        }
    }
    if (n < text.size()) out += kCut;
    return out;
}
