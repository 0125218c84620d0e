// The TLS upload server of the transport's test services
// (tls_upload_service.py) run for one test: its own CA folder, store and
// log, an optional script; stopped by closing its input.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cos_run_tool.h"

// Runs the upload service as a child process. The port is read from the first line the child
// prints, and closing the child's input is how it is told to stop.
class MecsUploadServer {
public:
    // name: the certificate's host name; script: JSON text or empty.
    MecsUploadServer(const std::string &dir, const std::string &name = "localhost", const std::string &script = "")
        : dir_(dir) {
        // argv[0] is passed to execv, so CosPython must give a path, since execv does no PATH
        // search.
        std::vector<std::string> args = {CosPython(), std::string(TRAS_SERVERS_DIR) + "/tls_upload_service.py",
                                         "--ca-dir", dir + "/ca", "--name", name, "--log", dir + "/up.jsonl",
                                         "--store", dir + "/store"};
        if (!script.empty()) {
            std::ofstream(dir + "/script.json") << script;
            args.push_back("--script");
            args.push_back(dir + "/script.json");
        }
        int in[2], out[2];
        // If a pipe cannot be made, the constructor returns with no child and a port of 0.
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        // The child reads from in[0] and writes to out[1]. _exit(127) ends it without running the
        // parent's code if execv fails.
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        // Only the first line is read. A line holding "\"port\": 40123" gives stoi("40123…") =
        // 40123. Closing f afterwards closes the read end of the child's output pipe.
        FILE *f = fdopen(out[0], "r");
        char line[512] = {};
        if (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
            const std::string l = line;
            const size_t p = l.find("\"port\": ");
            if (p != std::string::npos) port_ = std::stoi(l.substr(p + 8));
        }
        if (f != nullptr) fclose(f);
    }
    // Closes the child's input first, then sends SIGTERM and reaps the child with waitpid.
    ~MecsUploadServer() {
        if (toChild_ >= 0) close(toChild_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string ca() const { return dir_ + "/ca/ca.pem"; }
    std::string store() const { return dir_ + "/store"; }
    // The log's records (JSON lines) that hold the text.
    std::vector<std::string> Log(const std::string &has = "") const {
        std::vector<std::string> out;
        std::ifstream f(dir_ + "/up.jsonl");
        for (std::string l; std::getline(f, l);) {
            if (has.empty() || l.find(has) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    // One field of a log record, through jq.
    static std::string Field(const std::string &rec, const std::string &jq) {
        return CosRunTool("printf '%s' " + Quote(rec) + " | jq -r " + Quote(jq)).out;
    }
    // Wraps s in single quotes and turns each ' into '\'', so it's becomes 'it'\''s', which the
    // shell reads back unchanged.
    static std::string Quote(const std::string &s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int port_ = 0;
};
