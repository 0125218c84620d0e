// Runs a local command-line tool for a test and hands back its standard
// output and exit status. Arguments are built by the tests themselves from
// hex strings and temporary paths, never from outside input.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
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
