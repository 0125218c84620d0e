// A program of tests/servers run under python3 (or another program) for one test, with its
// standard input and output piped to the test. Every read has a deadline;
// at the end its input is closed, it is waited for a few seconds and
// killed if still running. It runs in a process group of its own, which is
// killed at the end too: services it started go with it. It is not pinned
// to the test's CPU (CosTestUnpinChild).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cos_run_tool.h"

class TrasChild {
public:
    // The script's name under tests/servers and its arguments; a program's
    // absolute path, or any path with python false, runs as it is.
    explicit TrasChild(const std::vector<std::string> &args, bool python = true) {
        int in[2], out[2];
        // Close-on-exec: a child started later must not hold this one's
        // input open, or closing it would never end this one.
        if (args.empty() || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            CosTestUnpinChild();
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<std::string> all;
            if (python && args[0][0] != '/') {
                all = {CosPython(), std::string(TRAS_SERVERS_DIR) + "/" + args[0]};
            } else {
                all = {args[0]};
            }
            all.insert(all.end(), args.begin() + 1, args.end());
            std::vector<char *> argv;
            for (auto &a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ > 0) {
            setpgid(pid_, pid_);  // also here: no kill may come before the child's own call
            group_ = pid_;
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~TrasChild() {
        Close();
        if (group_ > 0) kill(-group_, SIGKILL);  // what it started and left behind
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (out_ >= 0) close(out_);
    }
    TrasChild(const TrasChild &) = delete;
    TrasChild &operator=(const TrasChild &) = delete;

    // Ends its input and waits up to 30 s for it to exit (a loaded machine
    // and a sanitizer build stretch the teardown); true when it did.
    bool Close() {
        if (in_ >= 0) close(in_);
        in_ = -1;
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
            else usleep(50000);
        }
        return pid_ <= 0;
    }
    // Its exit code once Close saw it exit (-1 before, or when a signal ended it).
    int ExitCode() const { return pid_ <= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    pid_t Pid() const { return pid_; }
    bool WriteLine(const std::string &text) {
        if (in_ < 0) return false;
        const std::string line = text + "\n";
        return write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // One line without its end; false when none came within the wait.
    bool ReadLine(std::string &line, int waitMs) {
        line.clear();
        char c;
        while (true) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0 || read(out_, &c, 1) != 1) return false;
            if (c == '\n') return true;
            line += c;
        }
    }

private:
    pid_t pid_ = -1;
    pid_t group_ = -1;
    int status_ = -1;
    int in_ = -1;
    int out_ = -1;
};
