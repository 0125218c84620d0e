// A program run for one test through /bin/sh, in a process group of its own,
// its standard output and error read by the test (merged). Every read has
// a deadline. At the end every process of its tree is killed, also those
// that left its group or session (run.sh starts the application and the
// services with setsid) and those whose parent died: each carries the
// run's mark in its environment, and the end stops, then kills, every
// process that does. A test that ends early leaves nothing running.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cos_run_tool.h"

// A UDP port free right now (the LAN search port of a test's profile, so
// that runs beside other tests do not meet on the default one).
inline int AppFreeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// The "services" members of a test profile that keep the program on this
// machine: its own LAN search port, no gateway discovery (a multicast on
// the host's network), LAN search answers on loopback only.
inline std::string AppLocalServices() {
    return "\"lan_listen_port\": " + std::to_string(AppFreeUdpPort()) +
           ", \"upnp\": false, \"lan_broadcast\": \"127.0.0.1\"";
}

// The processes whose environment holds the entry (NAME=VALUE).
inline std::set<pid_t> AppMarkedProcesses(const std::string &entry) {
    std::set<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    const std::string needle = std::string(1, '\0') + entry + std::string(1, '\0');
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid == getpid()) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        const std::string env = std::string(1, '\0') + std::string(std::istreambuf_iterator<char>(f), {});
        if (env.find(needle) != std::string::npos) found.insert(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// Stops every process that carries the entry until no new one turns up (a
// stopped process starts nothing more), then kills them all.
inline void AppKillMarked(const std::string &entry) {
    std::set<pid_t> stopped;
    for (int round = 0; round < 50; ++round) {
        bool fresh = false;
        for (pid_t p : AppMarkedProcesses(entry)) {
            if (!stopped.insert(p).second) continue;
            kill(p, SIGSTOP);
            fresh = true;
        }
        if (!fresh) break;
    }
    for (pid_t p : stopped) kill(p, SIGKILL);
}

class AppProc {
public:
    explicit AppProc(const std::string &command) {
        static std::atomic<int> runs{0};
        mark_ = "APP_PROC_RUN=" + std::to_string(getpid()) + "." + std::to_string(runs.fetch_add(1));
        // Everything the child needs is made here: between fork and exec
        // nothing may allocate (another thread may hold the allocator).
        const std::string line = "exec " + command;  // the signals reach the program itself
        const char *argv[] = {"sh", "-c", line.c_str(), nullptr};
        std::vector<char *> envp;
        for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
        envp.push_back(mark_.data());
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            // The test's end (a crash included) stops it: run.sh then stops
            // what it started.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            CosTestUnpinChild();
            dup2(out[1], 1);
            dup2(out[1], 2);
            const int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, 0);
            // A test runner may ignore SIGINT for its children: the program
            // gets the default dispositions a terminal would give it.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            execve("/bin/sh", const_cast<char *const *>(argv), envp.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~AppProc() {
        if (pid_ > 0) AppKillMarked(mark_);
        if (pid_ > 0 && !exited_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    AppProc(const AppProc &) = delete;
    AppProc &operator=(const AppProc &) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) { kill(pid_, sig); }
    // Everything read so far.
    const std::string &output() const { return text_; }
    // True once the text was printed, within the limit.
    bool waitFor(const std::string &text, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (text_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return text_.find(text) != std::string::npos;
        }
        return true;
    }
    // The exit status (128 + signal for a signal), -1 when it did not end in time.
    int wait(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!exited_) {
            int st = 0;
            const pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            readSome(50);
        }
        while (readSome(200)) {
        }
        return status_;
    }

private:
    bool readSome(int ms) {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0) return false;
        text_.append(buf, static_cast<size_t>(n));
        return true;
    }

    std::string mark_;  // the environment entry of its tree
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string text_;
};

// The CID run.sh prints once it streams, waited for up to ms; empty when the
// run never gets there.
inline std::string AppStreamingCid(AppProc &run, int ms) {
    if (!run.waitFor("run: streaming as CID ", ms)) return "";
    std::smatch m;
    const std::string out = run.output();
    return std::regex_search(out, m, std::regex("run: streaming as CID ([0-9]+)")) ? m[1].str() : "";
}
