// Starts the local test services (tests/servers/run_local_services.py) for
// one test and stops them when it ends: their stdin is closed, then they
// are waited for (killed after a few seconds). Every read of their output
// has a deadline. Request logs are JSON lines under the given folder.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "itrd_json.h"
#include "tras_child.h"

class TrasServices {
public:
    // The services print their ports within this: minutes, as a loaded
    // two-core machine (or a CPU shared with hogs) may take that long to
    // start five Python processes.
    static constexpr int kStartMs = 180000;

    // With an upload folder the TLS upload server runs too (its test CA, its
    // stored bodies and its log "upload.jsonl" in that folder). Extra
    // arguments go to run_local_services.py as they are (--upload-serve ...).
    TrasServices(const std::string &key, const std::string &logDir, const std::string &script = "",
                 const std::string &uploadDir = "", const std::vector<std::string> &extra = {})
        : logDir_(logDir), child_(Args(key, logDir, script, uploadDir, extra)) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !child_.ReadLine(line, static_cast<int>(left))) break;
            ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
            int32_t v = 0;
            const char *name = "";
            iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "service"), &name);
            const bool p2p = std::string(name != nullptr ? name : "") == "p2p";
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "port"), &v) == 0) (p2p ? p2pPort : httpPort) = v;
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "stall_port"), &v) == 0) stallPort = v;
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "relay_port"), &v) == 0) relayPort = v;
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "control_port"), &v) == 0) p2pControlPort = v;
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "upload_port"), &v) == 0) uploadPort = v;
            const char *ca = nullptr;
            if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "ca"), &ca) == 0 && ca != nullptr) caFile = ca;
            const bool ready = iTrd_Json_GetObjectItem(j, "ready") != nullptr;
            iTrd_Json_Delete(j);
            if (ready) break;
        }
    }
    TrasServices(const TrasServices &) = delete;
    TrasServices &operator=(const TrasServices &) = delete;

    // The request log of the HTTP service, one line per request.
    std::vector<std::string> HttpLog() const { return Log("http"); }
    // The P2P server's log, one decoded message (both ways) a line.
    std::vector<std::string> P2pLog() const { return Log("p2p"); }

    // One JSON command to the P2P server's control port; its answer line.
    std::string P2pControl(const std::string &cmd) const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p2pControlPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string out;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
            const std::string line = cmd + "\n";
            if (send(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size())) {
                char c;
                while (recv(fd, &c, 1, 0) == 1 && c != '\n') out += c;
            }
        }
        close(fd);
        return out;
    }

    int httpPort = 0;
    int stallPort = 0;
    int relayPort = 0;  // the tunnel relay
    int p2pPort = 0;
    int p2pControlPort = 0;
    int uploadPort = 0;   // the TLS upload server, with an upload folder
    std::string caFile;   // its test CA

private:
    std::vector<std::string> Log(const std::string &name) const {
        std::vector<std::string> lines;
        std::ifstream f(logDir_ + "/" + name + ".jsonl");
        std::string l;
        while (std::getline(f, l)) lines.push_back(l);
        return lines;
    }

    static std::vector<std::string> Args(const std::string &key, const std::string &logDir,
                                         const std::string &script, const std::string &uploadDir,
                                         const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"run_local_services.py", "--key", key, "--log-dir", logDir};
        if (!uploadDir.empty()) {
            args.push_back("--upload-dir");
            args.push_back(uploadDir);
        }
        if (!script.empty()) {
            args.push_back("--script");
            args.push_back(script);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string logDir_;
    TrasChild child_;
};
