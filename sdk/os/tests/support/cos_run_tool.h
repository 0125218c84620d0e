// Runs a local command-line tool for a test and hands back its standard
// output and exit status. Arguments are built by the tests themselves from
// hex strings and temporary paths, never from outside input.
//
// Media made by ffmpeg from its own synthetic sources (lavfi) is the same
// bytes every time; many tests make the same clips, and each ffmpeg start
// costs a fifth of a second of CPU before it encodes a frame. So such a
// command is run once for all test processes of a run: its file is kept in
// a store ($COS_TEST_CACHE, else /tmp/cos-test-cache-<uid>) under a digest
// of the command and of the ffmpeg program, made under a lock by the first
// caller and copied to the asked path by every caller.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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
inline CosToolResult CosRunToolUncached(const std::string &cmd, CosToolOpts opts) {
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

// The output file of an ffmpeg command whose every input is a lavfi source,
// that runs no other command and writes one absolute path (its last word):
// empty when the command is anything else.
inline std::string CosLavfiOutput(const std::string &cmd) {
    if (cmd.rfind("ffmpeg ", 0) != 0) return "";
    std::string line = cmd;
    const std::string merged = " 2>&1";
    if (line.size() > merged.size() && line.compare(line.size() - merged.size(), merged.size(), merged) == 0)
        line.resize(line.size() - merged.size());
    if (line.find_first_of("|;&<>$`\\'\"*?") != std::string::npos) return "";
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    size_t inputs = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "-i") continue;
        if (i < 2 || words[i - 2] != "-f" || words[i - 1] != "lavfi") return "";
        ++inputs;
    }
    size_t paths = 0;
    for (const std::string &w : words) paths += w[0] == '/' ? 1 : 0;
    const std::string &out = words.back();
    if (inputs == 0 || paths != 1 || out[0] != '/') return "";
    return out;
}

inline uint64_t CosFnv1a(const std::string &text, uint64_t h = 1469598103934665603ULL) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    return h;
}

inline CosToolResult CosRunTool(const std::string &cmd, CosToolOpts opts = {}) {
    const std::string out = CosLavfiOutput(cmd);
    if (out.empty()) return CosRunToolUncached(cmd, opts);
    namespace fs = std::filesystem;
    const char *env = getenv("COS_TEST_CACHE");
    const fs::path store = env != nullptr && env[0] != '\0' ? fs::path(env)
                                                            : fs::path("/tmp/cos-test-cache-" + std::to_string(getuid()));
    // The ffmpeg program's size and time stand for its version.
    std::string tool = "ffmpeg";
    struct stat st {};
    for (const char *dir : {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"}) {
        if (stat(dir, &st) == 0) {
            tool = std::string(dir) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime);
            break;
        }
    }
    const std::string name = fs::path(out).filename().string();
    std::string key = cmd;
    key.replace(key.rfind(out), out.size(), "{out}");
    char hex[17];
    snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(CosFnv1a(tool + "\n" + key)));
    const fs::path entry = store / hex;
    const fs::path file = entry / name;
    std::error_code ec;
    fs::create_directories(entry, ec);
    if (ec) return CosRunToolUncached(cmd, opts);
    const int lock = open((entry / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return CosRunToolUncached(cmd, opts);
    CosToolResult r{0, ""};
    flock(lock, LOCK_EX);
    if (!fs::exists(file)) {
        // Made beside the entry and renamed in, so a killed ffmpeg leaves no
        // file that looks whole.
        const fs::path part = entry / ("part-" + std::to_string(getpid()));
        fs::remove_all(part, ec);
        fs::create_directories(part, ec);
        std::string made = cmd;
        made.replace(made.rfind(out), out.size(), (part / name).string());
        r = CosRunToolUncached(made, opts);
        if (r.status == 0) fs::rename(part / name, file, ec);
        fs::remove_all(part, ec);
    }
    flock(lock, LOCK_UN);
    close(lock);
    if (r.status != 0) return r;
    fs::copy_file(file, out, fs::copy_options::overwrite_existing, ec);
    if (ec) return CosRunToolUncached(cmd, opts);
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
