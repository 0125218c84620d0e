// The SDK harness (cbbs_tool) run as a child process against the local test
// services: its script of auth routes, the tool's command and event lines,
// and a fixture that brings both up. Shared by the harness's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cbbs_test_util.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "tras_child.h"
#include "tras_services.h"

inline constexpr const char *kKey = "cbbs-body-key";

// The auth routes of the test services: the lookup names the HTTP service,
// the device query hands out CID 4242, the route answer names the P2P
// server as the communication server, which knows that device.
inline std::string Script(const std::string &extraRoutes = "") {
    return std::string(R"({"p2p_devices": {"4242": "cp-new"}, "routes": {
  "/api/servAuthAddr.php": {"body": "serv=1&info=x.test\\r\\nserv=0&info=127.0.0.1:{port}\\r\\n", "encipher": false},
  "/auth/device/query": {"body": {"code": 1000, "data": {"init_status": 1, "os_type": 3, "region": 2,
                                   "cid": "4242", "cpassword": "cp-new"}}},
  "/auth/route/query/service": {"body": {"code": 1000, "data": {"cid": "0", "route": {"auth_region": 1,
      "request_region": 2, "urls": [{"system": 1, "host": "http://127.0.0.1:{port}"},
      {"system": 3, "host": "127.0.0.1:{port}"}, {"system": 4, "host": "127.0.0.1:{port}"},
      {"system": 5, "host": "127.0.0.1:{p2p_port}"}]}}}})") +
           extraRoutes + "}}";
}

// cbbs_tool as one process: a command and its answer line, the event lines
// printed meanwhile kept for WaitLine.
class CbbsTool {
public:
    explicit CbbsTool(const std::vector<std::string> &args) : child_(Args(args), false) {}
    std::string Cmd(const std::string &line) {
        const std::string word = line.substr(0, line.find(' '));
        child_.WriteLine(line);
        std::string out;
        while (child_.ReadLine(out, 20000)) {
            if (out.find("\"cmd\":\"" + word + "\"") != std::string::npos) return out;
            seen_.push_back(out);
        }
        return "";
    }
    // The first line printed that holds the text ("" when none came in time).
    std::string WaitLine(const std::string &text, int ms = 15000) {
        for (const std::string &l : seen_) {
            if (l.find(text) != std::string::npos) return l;
        }
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && child_.ReadLine(out, ms)) {
            seen_.push_back(out);
            if (out.find(text) != std::string::npos) return out;
        }
        return "";
    }
    // The event lines of that kind seen so far, after a command that is
    // answered only once they are printed.
    std::vector<std::string> Seen(const std::string &text) {
        std::vector<std::string> out;
        for (const std::string &l : seen_) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    void Forget() { seen_.clear(); }
    bool Close() { return child_.Close(); }
    int ExitCode() const { return child_.ExitCode(); }

private:
    static std::vector<std::string> Args(const std::vector<std::string> &args) {
        std::vector<std::string> all = {CBBS_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    TrasChild child_;
    std::vector<std::string> seen_;
};

inline std::string Str(const std::string &line, const char *key) {
    ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
    const char *v = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, key), &v);
    std::string out = v != nullptr ? v : "";
    iTrd_Json_Delete(j);
    return out;
}

inline int Int(const std::string &line, const char *key) {
    ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
    int32_t v = -1;
    iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, key), &v);
    iTrd_Json_Delete(j);
    return v;
}

inline std::string HexText(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class CbbsToolRun : public ::testing::Test {
protected:
    // The services with the script, and the tool on them.
    void Up(const std::string &extraRoutes = "", std::vector<std::string> identity = {}) {
        const std::string script = dir_.Sub("script.json");
        std::ofstream(script) << Script(extraRoutes);
        svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), script);
        ASSERT_NE(0, svc_->httpPort);
        ASSERT_NE(0, svc_->p2pPort);
        const std::string lines = dir_.Sub("services.txt");
        std::ofstream(lines) << "{\"service\": \"p2p\", \"port\": " << svc_->p2pPort << "}\n"
                             << "{\"service\": \"http\", \"port\": " << svc_->httpPort << "}\n"
                             << "{\"ready\": true}\n";
        if (identity.empty()) identity = {"--company-id", "C", "--company-key", "K", "--app-id", "A", "--symbol", "S"};
        std::vector<std::string> args = {"--work", dir_.Sub("work"), "--cache", Cache(), "--user", "u1",
                                         "--pwd", "p1", "--services", lines, "--body-key", kKey};
        args.insert(args.end(), identity.begin(), identity.end());
        tool_ = std::make_unique<CbbsTool>(args);
    }
    // Ends the tool; its run log is whole afterwards.
    void Down() {
        if (!tool_) return;
        EXPECT_TRUE(tool_->Close());
        EXPECT_EQ(0, tool_->ExitCode());  // under the sanitizers: no leak, no fault
        tool_.reset();
    }
    void TearDown() override { Down(); }
    std::string Cache() const { return dir_.Sub("cache"); }
    // Logs in and waits until the device holds its place at the P2P server.
    void Login() {
        ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
        ASSERT_NE("", tool_->WaitLine("{\"event\":\"server\",\"state\":8}"));
    }

    CosTestDir dir_;
    std::unique_ptr<TrasServices> svc_;
    std::unique_ptr<CbbsTool> tool_;
};

