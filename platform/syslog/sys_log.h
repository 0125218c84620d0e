// The application's system log: its diagnostic lines (not the SDK's run
// log). Each entry is one line on the standard error, "<local time>
// camstreamer[<pid>]: <text>", so that the run command shows it and tests
// read it from the process's standard error.
//
// Contract: any thread may log; a line is formatted into a local buffer and
// handed to the output in one write, so lines from different threads never
// interleave. Line feeds inside a text become blanks (one entry, one line);
// a text longer than the buffer is cut and ends in "...". Secrets are never
// passed in clear: callers write SYSLOG_SECRET in their place.
// A test may redirect the lines to a sink of its own (SysLog_SetSink); the
// sink is called on the logging thread and must not log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What a secret is written as.
inline constexpr const char *SYSLOG_SECRET = "***";

// Longest line, time and process head included.
constexpr uint32_t SYSLOG_LINE_MAX = 2048;

void SysLog_Write(const char *pucFormat, ...) __attribute__((format(printf, 1, 2)));

// Receives each finished line (no line feed). NULL sends lines back to the
// standard error.
using PFUN_SYSLOG_SINK = void (*)(const char *pucLine);
void SysLog_SetSink(PFUN_SYSLOG_SINK pfunSink);

// Most bytes of one outside text (a viewer's request, a server's name) that
// a line shows.
constexpr size_t SYSLOG_SHOWN_MAX = 256;

// What a line shows of an outside text: at most its first SYSLOG_SHOWN_MAX
// bytes (never half a character), control bytes as \xNN as the SDK's run
// log writes them, "..." when cut. So a peer can neither flood the log nor
// drive the terminal that shows it.
std::string SysLog_Shown(const std::string &text);
