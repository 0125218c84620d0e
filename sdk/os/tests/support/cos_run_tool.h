// Runs a local command-line tool for a test and hands back its standard
// output and exit status. Arguments are built by the tests themselves from
// hex strings and temporary paths, never from outside input.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

struct CosToolResult {
    int status = -1;  // exit code, -1 when the tool could not run
    std::string out;
};

struct CosToolOpts {
    bool raw = false;      // output exactly as written (binary-safe); else trailing white space removed
    bool withErr = false;  // standard error merged into the output
};

// The one tool runner of the tests:
//   CosRunTool("md5sum " + path).out                        one-line answer
//   CosRunTool("ffprobe ... " + path, {.raw = true}).out     whole text
//   CosRunTool("ffmpeg ... " + path, {.withErr = true})      status and messages
inline CosToolResult CosRunTool(const std::string &cmd, CosToolOpts opts = {}) {
    CosToolResult r;
    FILE *fp = popen((opts.withErr ? cmd + " 2>&1" : cmd).c_str(), "r");
    if (fp == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) r.out.append(buf, n);
    const int st = pclose(fp);
    r.status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    if (!opts.raw) {
        while (!r.out.empty() && std::isspace(static_cast<unsigned char>(r.out.back()))) r.out.pop_back();
    }
    return r;
}

// For a helper process a test starts (a test server, a peer tool), called
// in the child between fork and exec: it runs on every CPU, not on the one
// CPU a loaded run pinned the test to, so that its start does not queue
// behind the test and the hogs beside it. COS_TEST_CHILD_CPUS ("2-4",
// "0,3") narrows the set on a shared machine. No allocation.
inline void CosTestUnpinChild() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const char *list = getenv("COS_TEST_CHILD_CPUS");
    if (list == nullptr || *list == '\0') {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
    } else {
        for (const char *p = list; *p != '\0';) {
            char *end = nullptr;
            const long from = strtol(p, &end, 10);
            long to = from;
            if (end == p) break;
            if (*end == '-') to = strtol(end + 1, &end, 10);
            for (long cpu = from; cpu <= to && cpu >= 0 && cpu < CPU_SETSIZE; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
            p = *end == ',' ? end + 1 : end;
            if (*end != ',') break;
        }
    }
    // CPUs the machine or its cpuset lacks are left out by the kernel.
    sched_setaffinity(0, sizeof(set), &set);
}

// Debian's interpreter (with python3-pycryptodome) even where another
// python3 comes first on the PATH.
inline std::string CosPython() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

inline std::string CosTestSourceDir() {
#ifdef TEST_SOURCE_DIR
    return TEST_SOURCE_DIR;
#else
    return ".";
#endif
}

inline std::string CosHex(const unsigned char *p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}
