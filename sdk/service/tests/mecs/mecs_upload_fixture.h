// The channel against the TLS upload server: the cloud API stand-in hands
// out upload URIs "https://HOST:PORT/b/fN.mp4?token=TOKENfN" of that server
// (HOST 127.0.0.1 unless the test says otherwise) and answers the other
// posts {"status":0} unless a test's hook answers; the test CA is the CA
// file setting.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cos_inetmgr.h"
#include "itrd_ssl.h"
#include "mecs_chan.h"
#include "mecs_conn.h"
#include "mecs_fixture.h"
#include "mecs_upload_server.h"

class MecsUpload : public MecsStore {
protected:
    // The channel is stopped before the server goes away, and the CA file and connect timeout are
    // reset before the inet manager and the base fixture are torn down.
    void TearDown() override {
        Mecs_Destroy();
        server_.reset();
        iTrd_Ssl_SetCaFile(nullptr);
        Mecs_ConnSetTimeOutS(0);
        Cos_InetMgrDeInit();
        MecsStore::TearDown();
    }
    // Starts the server (certificate for name, optional script) and the channel.
    void Start(const std::string &script = "", const std::string &name = "localhost",
               const std::string &host = "127.0.0.1", bool trustCa = true) {
        // A port of 0 means the server never reported its port.
        server_ = std::make_unique<MecsUploadServer>(dir_.path(), name, script);
        ASSERT_GT(server_->port(), 0);
        ASSERT_EQ(Cos_InetMgrInit(), 0u);
        // With trustCa false, no CA file is set, so certificate checks against this server fail.
        if (trustCa) iTrd_Ssl_SetCaFile(server_->ca().c_str());
        const std::string base = "https://" + host + ":" + std::to_string(server_->port());
        // hook_ is tried first. When it answers, the post succeeds only if it left *err at 0. fid_
        // numbers both fids and eids, so none repeat: the first /uri gives f1–f3, and a following
        // /eventid gives e4–e7.
        mecs_fake::SetResponder([this, base](const MecsFakePost &p, std::string *rsp, uint8_t *err) {
            if (hook_ && hook_(p, rsp, err)) return *err == 0;
            // The size check keeps compare in range, and only URLs that end exactly in "/uri"
            // match.
            if (p.url.size() >= 4 && p.url.compare(p.url.size() - 4, 4, "/uri") == 0) {
                std::string urls;
                for (int i = 0; i < 3; ++i) {
                    const std::string f = "f" + std::to_string(++fid_);
                    urls += (i ? "," : "") + std::string("{\"fid\":\"") + f + "\",\"uri\":\"" + base + "/b/" + f +
                            ".mp4?token=TOKEN" + f + "\"}";
                }
                *rsp = "{\"status\":0,\"expire\":3600,\"store_type\":1,\"urls\":[" + urls + "]}";
                return true;
            }
            if (p.url.find("/eventid") != std::string::npos) {
                std::string list;
                for (int i = 0; i < 4; ++i) {
                    const std::string e = "e" + std::to_string(++fid_);
                    list += (i ? "," : "") + std::string("{\"eid\":\"") + e + "\",\"expire\":3600,\"uri\":\"" + base +
                            "/p/" + e + ".jpg?token=TOKEN" + e + "\"}";
                }
                *rsp = "{\"status\":0,\"store_type\":2,\"eid_list\":[" + list + "]}";
                return true;
            }
            *rsp = "{\"status\":0}";
            return true;
        });
        ASSERT_EQ(Mecs_Init(), 0u);
        ASSERT_EQ(Mecs_ChanStart(), 0u);
    }
    // Checks every 20 ms, ms/20 times (1000 checks for the default), then checks once more after
    // the last sleep.
    template <typename Pred>
    static bool WaitFor(Pred pred, uint32_t ms = 20000) {
        for (uint32_t i = 0; i < ms / 20; ++i) {
            if (pred()) return true;
            Cos_Sleep(20);
        }
        return pred();
    }
    // Writes the bytes to expect.bin and hashes it with sha256sum, for comparison with the sha256
    // the server logs.
    std::string Sha256(const std::string &bytes) {
        const std::string f = dir_.Sub("expect.bin");
        FILE *fp = fopen(f.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), fp);
        fclose(fp);
        return CosRunTool("sha256sum " + f + " | cut -d' ' -f1").out;
    }
    std::unique_ptr<MecsUploadServer> server_;
    std::function<bool(const MecsFakePost &, std::string *, uint8_t *)> hook_;
    std::atomic<int> fid_{0};
};
