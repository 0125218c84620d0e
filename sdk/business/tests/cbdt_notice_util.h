// Detection's notices against the local test services: the own device with
// a CID, the services' HTTP port as push (message) server, push and e-mail
// services on, a notice address, and one viewer with a push token, app id
// and push flag.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "cbdt_test_util.h"
#include "cos_run_tool.h"
#include "itrd_json.h"
#include "tras_http.h"
#include "tras_services.h"
#include "tras_test_store.h"

inline constexpr const char *kCbdtBodyKey = "tstkey4821";
inline constexpr const char *kCbdtToken = "tok-SECRET-9";
inline constexpr const char *kCbdtMail = "owner@mail.example";
constexpr uint64_t kCbdtViewer = 777;
constexpr uint64_t kCbdtCid = 4242;

class CbdtNoticeFixture : public CbdtFixture {
protected:
    virtual std::string Script() const { return R"({"routes": {}})"; }
    void SetUp() override {
        CbdtFixture::SetUp();
        {
            std::ofstream f(logs_.Sub("script.json"));
            f << Script();
        }
        services_ = std::make_unique<TrasServices>(kCbdtBodyKey, logs_.path(), logs_.Sub("script.json"));
        ASSERT_GT(services_->httpPort, 0);
        ASSERT_EQ(0u, Tras_Httpclient_SetBodyKey(kCbdtBodyKey));
        ASSERT_EQ(0u, Tras_Httpclient_Init("QUELMO SDK", "3.3.0"));
        TrasTestStore_SetCid(kCbdtCid, "");
        TrasTestStore_SetPushAddr(MECF_KEYID_OWNER, "http://127.0.0.1:" + std::to_string(services_->httpPort));
        ASSERT_EQ(0u, Mecf_ServiceSupportPut(MECF_KEYID_OWNER, 2 | 4));
        Mecf_ParamSet_ServicePushFlag(MECF_KEYID_OWNER, 1);
        Mecf_ParamSet_ServiceEmailFlag(MECF_KEYID_OWNER, 1);
        Mecf_ParamSet_ServiceEmailAddr(MECF_KEYID_OWNER, kCbdtMail);
        Mecf_ParamSet_Language(MECF_KEYID_OWNER, 2);
        ASSERT_EQ(0u, Mecf_ParamSet_AppId("APP"));
        Mecf_AddKeyId(kCbdtViewer, 1);
        {  // a viewer's app id comes with its certificate
            Mecf_Lock();
            stru_MECF_KEYID_INF *v = Mecf_MemKeyIdGet(kCbdtViewer);
            ASSERT_NE(nullptr, v);
            std::snprintf(v->stCertificate.app_id, sizeof(v->stCertificate.app_id), "%s", "VIEWERAPP");
            Mecf_UnLock();
        }
        ASSERT_EQ(0u, Mecf_ServiceSupportPut(kCbdtViewer, 2));
        Mecf_ParamSet_ServicePushToken(kCbdtViewer, kCbdtToken);
        Mecf_ParamSet_ServicePushFlag(kCbdtViewer, 1);
        Names("Hall", "Front");
    }
    void TearDown() override {
        Tras_Httpclient_Destroy();
        services_.reset();
        CbdtFixture::TearDown();
    }
    static void Names(const char *dev, const char *cam) {
        Mecf_ParamSet_DevName(MECF_KEYID_OWNER, dev);
        Mecf_ParamSet_CamName(MECF_KEYID_OWNER, 0, cam);
    }
    std::vector<std::string> Logged(const std::string &path) const {
        std::vector<std::string> out;
        for (const std::string &l : services_->HttpLog()) {
            if (l.find("\"path\": \"" + path + "\"") != std::string::npos) out.push_back(l);
        }
        return out;
    }
    // The deciphered body of the nth request to the path, padding removed.
    std::string Body(const std::string &path, size_t n = 0) const {
        const auto logged = Logged(path);
        if (logged.size() <= n) return "";
        ITRD_JSON *j = iTrd_Json_Parse(logged[n].c_str());
        const char *t = "";
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "body"), &t);
        std::string body = t != nullptr ? t : "";
        iTrd_Json_Delete(j);
        while (!body.empty() && body.back() == ' ') body.pop_back();
        return body;
    }
    // jq's output of a filter over a text (status != 0 gives "<jq failed>").
    static std::string Jq(const std::string &text, const std::string &filter) {
        const std::string cmd = "jq -e -r -c '" + filter + "' <<'EOT'\n" + text + "\nEOT\n";
        const CosToolResult r = CosRunTool(cmd);
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return r.status == 0 ? out : "<jq failed>";
    }

    CosTestDir logs_;
    std::unique_ptr<TrasServices> services_;
};
