// The HTTP client against the local test services: a temporary folder for
// their logs and script, the services, the client with the test's body key,
// and a replaced tick that only moves when the test says so (timeouts are
// reached without waiting them out).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_test_dir.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "tras_http.h"
#include "tras_services.h"

inline constexpr const char *kTrasTestBodyKey = "tstkey4821";
inline std::atomic<uint32_t> g_trasHttpTick{100000};
inline uint32_t TrasHttpTestTick() { return g_trasHttpTick.load(); }

// The routes the tests use; each names the server behaviour it shows.
inline constexpr const char *kTrasTestScript = R"({"routes": {
  "/echo": {"echo": true},
  "/e404": {"status": 404, "body": "not here"},
  "/cut": {"cut": true, "body": "0123456789012345678901234567890123456789"},
  "/silent": {"silent": true},
  "/bad": {"raw": "this is no http\r\n\r\n"},
  "/chunked": {"framing": "chunked", "body": "abcdefghijklmnopqrstuvwxyz0123456789", "pieces": [5, 7, 11],
               "encipher": false},
  "/close": {"framing": "close", "body": "close-delimited body text", "encipher": false},
  "/pieces": {"body": "piece by piece over several sends", "pieces": [3, 4, 9], "encipher": false},
  "/plain": {"body": {"a": 1}, "encipher": false},
  "/json": {"body": {"code": 1000, "data": {"x": "y"}}},
  "/empty": {"body": ""},
  "/rand": {"body": {"code": 1000, "data": {"text": "a reply long enough to be cut into several random pieces"}},
            "pieces": "random", "delay": 0.05}
}})";

class TrasHttpFixture : public ::testing::Test {
protected:
    // The service's script; a test suite may give its own.
    virtual std::string Script() const { return kTrasTestScript; }
    void SetUp() override {
        {
            std::ofstream f(dir_.Sub("script.json"));
            f << Script();
        }
        services_ = std::make_unique<TrasServices>(kTrasTestBodyKey, dir_.path(), dir_.Sub("script.json"));
        ASSERT_GT(services_->httpPort, 0);
        ASSERT_EQ(0u, Tras_Httpclient_SetBodyKey(kTrasTestBodyKey));
        ASSERT_EQ(0u, Tras_Httpclient_Init("QUELMO SDK", "3.3.0"));
    }
    void TearDown() override {
        Tras_Httpclient_Destroy();
        services_.reset();
    }
    uint16_t Port() const { return static_cast<uint16_t>(services_->httpPort); }
    static void Advance(uint32_t seconds) { g_trasHttpTick.fetch_add(seconds * 1000); }

    // Waits (real time, bounded) until the condition holds.
    template <class F>
    static bool WaitFor(F cond, uint32_t maxMs = 10000) {
        for (uint32_t waited = 0; waited < maxMs; waited += 10) {
            if (cond()) return true;
            Cos_Sleep(10);
        }
        return cond();
    }
    // The logged requests whose path starts with the text.
    std::vector<std::string> Logged(const std::string &path) const {
        std::vector<std::string> out;
        for (const std::string &l : services_->HttpLog()) {
            if (l.find("\"path\": \"" + path) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    // jq's view (filter) of the deciphered body of the last request to
    // exactly this path, its cipher padding removed.
    std::string BodyJq(const std::string &path, const std::string &filter) const {
        const auto logged = Logged(path + "\"");
        if (logged.empty()) return "<none>";
        std::string body = Field(logged.back(), "body");
        while (!body.empty() && body.back() == ' ') body.pop_back();
        return CosRunTool("printf '%s' '" + body + "' | jq -c '" + filter + "'").out;
    }
    static std::string Field(const std::string &line, const char *name) {
        ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
        const char *t = "";
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, name), &t);
        std::string v = t;
        iTrd_Json_Delete(j);
        return v;
    }
    static std::string FromHex(const std::string &hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    }

    CosSlot<uint32_t (*)()> tick_{Cos_GetTimeFuns().pfunTickCount, &TrasHttpTestTick};
    CosTestDir dir_;
    std::unique_ptr<TrasServices> services_;
};
