// Thumbnails, event information and file tokens over the local test
// services: the HTTP service answers the cloud queries, the TLS storage
// service (its test CA as the CA file, its port as the storage port) serves
// pictures from a folder of the test. The thumbnail steps are driven on the
// test's thread; the services' logs tell what was asked.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cbmd_cdown_fixture.h"
#include "cbmd_cdown_int.h"
#include "cos_run_tool.h"
#include "cos_thread.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "mecf_int.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_http.h"
#include "tras_services.h"

namespace cdown_meta {

inline constexpr const char *kKey = "metakey1";
inline constexpr uint64_t kPeer = 6161;

class CDownMeta : public ::testing::Test {
protected:
    // httpScript: the HTTP service's script; upScript: the storage
    // service's (JSON, "" none); name: its certificate's host name.
    void Start(const std::string &httpScript = "{}", const std::string &upScript = "",
               const std::string &name = "localhost") {
        CDownSh("rm -rf '" + CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "'");
        const std::string path = dir_.Sub("script.json");
        std::ofstream(path) << httpScript;
        CDownSh("mkdir -p '" + Serve() + "/icon'");
        std::vector<std::string> extra = {"--upload-serve", Serve(), "--upload-name", name};
        if (!upScript.empty()) {
            std::ofstream(dir_.Sub("up_script.json")) << upScript;
            extra.push_back("--upload-script");
            extra.push_back(dir_.Sub("up_script.json"));
        }
        svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), path, dir_.Sub("up"), extra);
        ASSERT_GT(svc_->httpPort, 0);
        ASSERT_GT(svc_->uploadPort, 0);
        TrasTestStore_Reset(EN_MECF_SERVICE_TYPE_VIEWER);
        ASSERT_EQ(0u, Tras_SetManualMode(1));
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_VIEWER));
        stru_TRAS_PEER *peer = nullptr;
        uint32_t created = 0;
        ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeer, &peer, &created));
        TrasTestStore_SetUser(kPeer, "dave", "pw");
        TrasTestStore_SetText(kPeer, "cloud_serv", "http://127.0.0.1:" + std::to_string(svc_->httpPort) + "/c");
        ASSERT_EQ(0u, Mecf_SupportPut(kPeer, "B_ALARMRECORD", 33, 1, 0));
        stru_MECF_SUPPORT_ITEM item{};
        item.stCloud.uiPresent = 1;
        ASSERT_EQ(0u, Mecf_SupportItemPut(kPeer, 33, item));
        ASSERT_EQ(0u, iTrd_Ssl_SetCaFile(svc_->caFile.c_str()));
        Cbmd_CDown_SetStoragePort(static_cast<uint16_t>(svc_->uploadPort));
        ASSERT_EQ(0u, Tras_Httpclient_SetBodyKey(kKey));
        ASSERT_EQ(0u, Tras_Httpclient_Init("cbmd_test", "1.0"));
        ASSERT_EQ(0u, Cbmd_CDown_FileIconInit());
        CDownMsgLog::Get().Clear();
    }
    void TearDown() override {
        Cbmd_CDown_FileIconDestory();
        Cbmd_CDown_EidInfFreeAll();
        Tras_Httpclient_Destroy();
        Tras_Destroy();
        Tras_SetManualMode(0);
        TrasTestStore_Stop();
        iTrd_Ssl_SetCaFile(nullptr);
        Cbmd_CDown_SetStoragePort(0);
        svc_.reset();
    }
    std::string Serve() { return dir_.Sub("serve"); }
    // A real JPEG of the test picture under the storage folder.
    std::string MakeJpeg(const std::string &eid) {
        CDownSh("mkdir -p '" + Serve() + "/icon'");
        const std::string p = Serve() + "/icon/" + eid + ".jpg";
        EXPECT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120 -frames:v 1 -update 1 '" + p + "'",
                                {.withErr = true})
                         .status);
        return p;
    }
    // One thumbnail request; 0 or the refusal.
    uint64_t Ask(const std::string &eid, uint32_t expect = 0) {
        uint64_t id = 0;
        EXPECT_EQ(expect, Cbmd_CDown_GetFileIconProcess(kPeer, eid.c_str(), 97, &id)) << eid;
        return id;
    }
    // Both thumbnail steps, as the block and player threads run them.
    uint32_t Pass() {
        const uint32_t b = Cbmd_CDown_FileIconBlockProcess();
        return b + Cbmd_CDown_FileIconUnBlockProcess(Cos_GetTickCount());
    }
    // Drives the steps until the request's message came (20 s at most).
    CDownMsg Drive(uint64_t id) {
        CDownMsg m;
        for (int i = 0; i < 10000; ++i) {
            Pass();
            if (CDownMsgLog::Get().Wait(id, &m, 0)) return m;
            Cos_Sleep(2);
        }
        ADD_FAILURE() << "no message for " << id;
        return m;
    }
    // Storage service log lines holding the text.
    std::vector<std::string> UpLog(const std::string &has) {
        std::vector<std::string> out;
        std::ifstream f(dir_.Sub("up") + "/upload.jsonl");
        for (std::string l; std::getline(f, l);) {
            if (l.find(has) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    size_t Queries(const std::string &route) {
        size_t n = 0;
        for (const std::string &l : svc_->HttpLog()) {
            if (l.find("\"method\"") != std::string::npos && l.find(route) != std::string::npos) ++n;
        }
        return n;
    }
    std::string IconFile(const std::string &eid) {
        return CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/icon_vb/" + eid + ".jpg";
    }
    std::string InfFile(const std::string &eid) {
        return CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/data_vb/" + eid + ".inf";
    }
    CosTestDir dir_;
    std::unique_ptr<TrasServices> svc_;
};

}  // namespace cdown_meta
