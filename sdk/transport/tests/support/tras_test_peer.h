// Runs the tunnel test peer (tests/servers/tunnel_peer.py) for one test:
// one JSON command per line in, one JSON answer per line out, each read
// with a deadline (TrasChild). Also the plain-socket listener the tests
// accept on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "itrd_json.h"
#include "tras_child.h"

struct TrasPeerMsg {
    uint16_t type = 0;
    uint16_t len = 0;
    std::vector<uint8_t> bytes;
    uint64_t U64(size_t off) const {
        uint64_t v = 0;
        for (size_t i = 0; i < 8 && off + i < bytes.size(); ++i) v = (v << 8) | bytes[off + i];
        return v;
    }
};

// A number as the peer's JSON commands write it.
inline std::string TrasNum(uint64_t v) { return std::to_string(v); }

inline std::vector<uint8_t> TrasUnhex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class TrasTestPeer {
public:
    static constexpr int kAnswerMs = 15000;  // the slowest command (a read) waits at most a few seconds

    explicit TrasTestPeer(const std::vector<std::string> &extra = {}) : child_(Args(extra)) {}

    // Sends one command; the answer's text ("" when none came in time).
    std::string Cmd(const std::string &json) {
        std::string answer;
        if (child_.WriteLine(json)) child_.ReadLine(answer, kAnswerMs);
        return answer;
    }
    // A command whose answer must say ok.
    void Ok(const std::string &json) {
        const std::string a = Cmd(json);
        EXPECT_NE(std::string::npos, a.find("\"ok\": true")) << json << " -> " << a;
    }
    int IntField(const std::string &answer, const char *name) {
        ITRD_JSON *j = iTrd_Json_Parse(answer.c_str());
        int32_t v = 0;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, name), &v);
        iTrd_Json_Delete(j);
        return v;
    }
    // The first line of a service mode (the relay's port).
    std::string ReadLine() {
        std::string line;
        child_.ReadLine(line, kAnswerMs);
        return line;
    }
    // Returns once count messages came: the default limit is for a busy
    // machine, and stays under kAnswerMs.
    std::vector<TrasPeerMsg> Read(int count, double timeoutS = 10) {
        const std::string a = Cmd("{\"op\":\"read\",\"count\":" + std::to_string(count) +
                                  ",\"timeout\":" + std::to_string(timeoutS) + "}");
        std::vector<TrasPeerMsg> out;
        ITRD_JSON *j = iTrd_Json_Parse(a.c_str());
        ITRD_JSON *msgs = iTrd_Json_GetObjectItem(j, "msgs");
        for (uint32_t i = 0; msgs != nullptr && i < iTrd_Json_GetArraySize(msgs); ++i) {
            ITRD_JSON *m = iTrd_Json_GetArrayItem(msgs, static_cast<int32_t>(i));
            const char *hex = "";
            iTrd_Json_GetString(iTrd_Json_GetObjectItem(m, "hex"), &hex);
            TrasPeerMsg msg;
            msg.bytes = TrasUnhex(hex);
            if (msg.bytes.size() >= 4) {
                msg.type = static_cast<uint16_t>(msg.bytes[0] << 8 | msg.bytes[1]);
                msg.len = static_cast<uint16_t>(msg.bytes[2] << 8 | msg.bytes[3]);
            }
            out.push_back(std::move(msg));
        }
        iTrd_Json_Delete(j);
        return out;
    }
    std::vector<uint8_t> Drain(double quietS = 0.5) {
        const std::string a = Cmd("{\"op\":\"drain\",\"timeout\":" + std::to_string(quietS) + "}");
        ITRD_JSON *j = iTrd_Json_Parse(a.c_str());
        const char *hex = "";
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "hex"), &hex);
        std::vector<uint8_t> out = TrasUnhex(hex);
        iTrd_Json_Delete(j);
        return out;
    }

private:
    static std::vector<std::string> Args(const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"tunnel_peer.py"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    TrasChild child_;
};

// A listening TCP socket on 127.0.0.1 whose connections a test accepts
// itself, standing in for the device's listen port.
class TrasTestListener {
public:
    TrasTestListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), n) != 0 || listen(fd_, 8) != 0) return;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~TrasTestListener() {
        if (fd_ >= 0) close(fd_);
    }
    // The accepted socket (-1 after 5 s), with the peer's IPv4 address
    // (network order) and port.
    int Accept(uint32_t *addr, uint16_t *peerPort) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return -1;
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        const int s = accept(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        *addr = a.sin_addr.s_addr;
        *peerPort = ntohs(a.sin_port);
        return s;
    }
    uint16_t port = 0;

private:
    int fd_ = -1;
};
