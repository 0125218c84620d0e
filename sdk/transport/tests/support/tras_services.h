// Starts the local test services (tests/servers/run_local_services.py) for
// one test and stops them when it ends: their stdin is closed, then they
// are waited for (killed after a few seconds). Every read of their output
// has a deadline. Request logs are JSON lines under the given folder.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "itrd_json.h"

class TrasServices {
public:
    static constexpr int kStartMs = 15000;  // the services print their ports within this

    TrasServices(const std::string &key, const std::string &logDir, const std::string &script = "") : logDir_(logDir) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string prog = std::string(TRAS_SERVERS_DIR) + "/run_local_services.py";
            std::vector<std::string> args = {CosPython(), prog, "--key", key, "--log-dir", logDir};
            if (!script.empty()) {
                args.push_back("--script");
                args.push_back(script);
            }
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        std::string line;
        while (ReadLine(line)) {
            ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
            int32_t v = 0;
            const char *name = "";
            iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "service"), &name);
            const bool p2p = std::string(name != nullptr ? name : "") == "p2p";
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "port"), &v) == 0) (p2p ? p2pPort : httpPort) = v;
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "stall_port"), &v) == 0) stallPort = v;
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "control_port"), &v) == 0) p2pControlPort = v;
            const bool ready = iTrd_Json_GetObjectItem(j, "ready") != nullptr;
            iTrd_Json_Delete(j);
            if (ready) break;
        }
    }
    ~TrasServices() {
        if (stdin_ >= 0) close(stdin_);
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(50000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }
    TrasServices(const TrasServices &) = delete;
    TrasServices &operator=(const TrasServices &) = delete;

    // The request log of the HTTP service, one line per request.
    std::vector<std::string> HttpLog() const { return Log("http"); }
    // The P2P server's log, one decoded message (both ways) a line.
    std::vector<std::string> P2pLog() const { return Log("p2p"); }

    int httpPort = 0;
    int stallPort = 0;
    int p2pPort = 0;
    int p2pControlPort = 0;

private:
    std::vector<std::string> Log(const std::string &name) const {
        std::vector<std::string> lines;
        std::ifstream f(logDir_ + "/" + name + ".jsonl");
        std::string l;
        while (std::getline(f, l)) lines.push_back(l);
        return lines;
    }
    bool ReadLine(std::string &line) {
        line.clear();
        char c;
        while (true) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, kStartMs) <= 0) return false;
            if (read(stdout_, &c, 1) != 1) return false;
            if (c == '\n') return true;
            line += c;
        }
    }

    std::string logDir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};
