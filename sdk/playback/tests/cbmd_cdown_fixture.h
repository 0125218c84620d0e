// The cloud download hub over the real OS layer on a fresh work and cache
// folder, with the messages it posts to the object interface collected, and
// the wall clock of the OS layer's time table under the test's hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "cbmd.h"
#include "cbmd_cdown.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_sys.h"
#include "cos_test_dir.h"
#include "tras_test_store.h"

struct CDownMsg {
    uint32_t id = 0;
    uint64_t reqId = 0;
    uint32_t result = UINT32_MAX;
    uint64_t size = UINT64_MAX;
    uint32_t status = UINT32_MAX;  // request status (lists)
    uint32_t count = 0;
    std::vector<std::string> eids;  // event ids of a list message, in order
    std::string eid;                // a thumbnail's event id
    std::string bytes;              // a thumbnail's picture (its buffer freed here)
    bool hasBuf = false;            // the thumbnail message carried a buffer
};

class CDownMsgLog {
public:
    static CDownMsgLog &Get() {
        static CDownMsgLog log;
        return log;
    }
    static uint32_t OnMsg(stru_COS_MSG *m) {
        CDownMsg c;
        c.id = m->uiSrcPid == CBMD_PID ? m->uiMsgId : 1000;
        Cos_MsgGetXXLSize(m, EN_CBMD_SAMSG_KEY_REQID, &c.reqId);
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_CACHEDELRESULT, &c.result);
        uint32_t del = 0;
        if (Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_CLOUDDELRESULT, &del) == 0) c.result = del;
        Cos_MsgGetXXLSize(m, EN_CBMD_SAMSG_KEY_CACHESIZE, &c.size);
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_REQSTATUS, &c.status);
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_COUNT, &c.count);
        if (c.id == EN_CBMD_SAMSG_LISTGROUP) {
            void *h = nullptr;
            if (Cos_MsgGetHandle(m, EN_CBMD_SAMSG_KEY_LIST, &h) == 0 && h != nullptr) {
                auto *d = static_cast<stru_CBMD_LIST_GROUP_DAY *>(h);
                for (uint32_t i = 0; i < c.count; ++i) {
                    c.eids.emplace_back(d[i].aucDayText);  // the day texts, day 0 today
                    free(d[i].pucRecords);
                }
                free(h);
            }
        }
        if (c.id == EN_CBMD_SAMSG_FILEICON) {
            // The receiver owns the picture buffer.
            void *h = nullptr;
            uint32_t len = 0;
            const char *eid = nullptr;
            if (Cos_MsgGetStr(m, EN_CBMD_SAMSG_KEY_EVENTID, &eid) == 0 && eid != nullptr) c.eid = eid;
            Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_ICONLEN, &len);
            if (Cos_MsgGetHandle(m, EN_CBMD_SAMSG_KEY_ICONBUF, &h) == 0 && h != nullptr) {
                c.hasBuf = true;
                c.bytes.assign(static_cast<const char *>(h), len);
                free(h);
            }
        }
        if (c.id == EN_CBMD_SAMSG_FILELIST) {
            // The receiver owns the record array.
            void *h = nullptr;
            if (Cos_MsgGetHandle(m, EN_CBMD_SAMSG_KEY_LIST, &h) == 0 && h != nullptr) {
                const auto *r = static_cast<const stru_CBMD_CLOUD_FILEINFO_REC *>(h);
                for (uint32_t i = 0; i < c.count; ++i) c.eids.emplace_back(r[i].aucEid);
                free(h);
            }
        }
        std::lock_guard<std::mutex> lock(Get().mu_);
        Get().msgs_.push_back(c);
        Get().cv_.notify_all();
        return 0;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        msgs_.clear();
    }
    // The message for a request id, waited for up to 10 s (or ms).
    bool Wait(uint64_t reqId, CDownMsg *out, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const CDownMsg &m : msgs_) {
                if (m.reqId == reqId) {
                    *out = m;
                    return true;
                }
            }
            return false;
        });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return msgs_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<CDownMsg> msgs_;
};

// Every test file of a program adds one (the files of a folder share
// programs): the first to set up makes the OS layer and registers the
// tasks, the last to tear down (the first, in reverse order) ends them.
class CDownOsEnv : public ::testing::Environment {
public:
    void SetUp() override {
        if (Users()++ > 0) return;
        ASSERT_EQ(0u, Cos_SysInit(dir_.Sub("work").c_str(), dir_.Sub("cache").c_str()));
        ASSERT_EQ(0u, Cos_PidRegister(CBMD_PID, "PID_CBMD", nullptr, nullptr));
        ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &CDownMsgLog::OnMsg));
    }
    void TearDown() override {
        if (--Users() > 0) return;
        Cos_PidUnRegister(COS_PID_SA);
        Cos_PidUnRegister(CBMD_PID);
        TrasTestStore_Stop();
        Cos_SysDeInit();
    }

private:
    static int &Users() {
        static int users = 0;
        return users;
    }
    CosTestDir dir_;
};

inline std::atomic<int64_t> g_cdownNow{0};
inline int64_t CDownTestTime() { return g_cdownNow.load(); }

inline std::string CDownCache() { return Cos_GetCachePath(); }

// Output of a shell command (trailing newline dropped).
inline std::string CDownSh(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
