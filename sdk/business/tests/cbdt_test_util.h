// Detection's test bed: the configuration store without its thread, the
// settings stores, detection initialised (not started), a clock of the test
// (Europe/Berlin), fake plug-ins, recorders of the pre-record switches, and
// modules 3 and 4 as send hooks that turn each message from module 7 into a
// line "DST:ID key=value ..." at once, on the sending thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cbcfg_test_util.h"
#include "cbdt.h"
#include "cbdt_cfg.h"
#include "cbdt_int.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_slot.h"
#include "mecf_int.h"

// The time hook below reads this value, and the tests set it directly. It is atomic because the
// "PID_CBDT" thread may read it while the test thread writes it.
inline std::atomic<int64_t> g_cbdtNow{0};
inline int64_t CbdtTestTime() { return g_cbdtNow.load(); }

// Epoch seconds of a local time (TZ as set by the fixture).
inline int64_t CbdtLocal(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // -1 lets mktime find the offset itself, so a local time before or after the change to summer
    // time gives the right epoch second.
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

// A plug-in whose results the test sets; the handle is its record.
struct CbdtFake {
    // Each field is atomic, since the plug-in calls may come from the detection thread while the
    // test reads or sets them.
    std::atomic<uint32_t> startRet{0};
    std::atomic<uint32_t> detectRet{0};
    std::atomic<uint32_t> value{0};
    std::atomic<uint32_t> lastThreshold{0};
    std::atomic<int> starts{0}, detects{0}, stops{0};
};
// The id picks its record modulo 8, so ids 8 apart share a record.
inline CbdtFake g_cbdtFakes[8];
inline uint32_t CbdtFakeStart(uint32_t id, void **h) {
    CbdtFake &f = g_cbdtFakes[id % 8];
    f.starts++;
    // Every attempt is counted, even a failing one; on failure the handle is left unset and the
    // chosen code is returned.
    if (f.startRet.load() != 0) return f.startRet.load();
    *h = &f;
    return 0;
}
inline uint32_t CbdtFakeDetect(void *h, uint32_t, uint32_t threshold, uint32_t *status) {
    auto *f = static_cast<CbdtFake *>(h);
    f->detects++;
    f->lastThreshold = threshold;
    // The status is written only when the result is 1, so any other result leaves it as the caller
    // set it.
    if (f->detectRet.load() == 1) *status = f->value.load();
    return f->detectRet.load();
}
inline uint32_t CbdtFakeStop(void *h, uint32_t) {
    static_cast<CbdtFake *>(h)->stops++;
    return 0;
}

// What modules 3 and 4 and the pre-record switches were given.
class CbdtSink {
public:
    // One sink for the whole process, built on first use; the fixture resets it before each test.
    static CbdtSink &Get() {
        static CbdtSink s;
        return s;
    }
    void Add(const std::string &line) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    size_t Count(const std::string &prefix) {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        // Counts lines that begin with the prefix, so "3:1 " with its space does not match a line
        // of id 10.
        for (const std::string &l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }
    void SetVideo(int32_t cam, int32_t stream, uint32_t s) {
        std::lock_guard<std::mutex> lock(mu_);
        video_[{cam, stream}] = s;
    }
    uint32_t Video(int32_t cam, int32_t stream) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = video_.find({cam, stream});
        // A stream never switched reads as 0, the same as one switched off.
        return it == video_.end() ? 0 : it->second;
    }
    // Written without the mutex by the audio hook; Reset sets it back to 0.
    std::atomic<uint32_t> mic{0};
    void Reset() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
        video_.clear();
        mic = 0;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::map<std::pair<int32_t, int32_t>, uint32_t> video_;
};

// Builds "DST:ID" followed by " key=value" for each value in list order: unsigned values in
// decimal, strings as they are (null as empty) and any other kind as "?", for example "3:3 0=1 1=0
// 9=1".
inline std::string CbdtMsgLine(stru_COS_MSG *msg) {
    std::string line = std::to_string(msg->uiDstPid) + ":" + std::to_string(msg->uiMsgId);
    stru_COS_LIST_ITER it{};
    for (auto *v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopHead(&msg->stValList, &it)); v != nullptr;
         v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopNext(&msg->stValList, &it))) {
        line += " " + std::to_string(v->uiKey) + "=";
        if (v->ucType == EN_COS_MSG_VAL_UI) line += std::to_string(v->unValue.uiValue);
        else if (v->ucType == EN_COS_MSG_VAL_STR) line += v->unValue.pucStr != nullptr ? v->unValue.pucStr : "";
        else line += "?";
    }
    return line;
}
inline uint32_t CbdtSinkSend(stru_COS_MSG *msg) {
    // Only messages sent by detection are recorded, but every message is freed here and 0 is
    // returned.
    if (msg->uiSrcPid == CBDT_PID) CbdtSink::Get().Add(CbdtMsgLine(msg));
    Cos_MsgFree(msg);
    return 0;
}
inline uint32_t CbdtSinkVideo(int32_t cam, int32_t stream, uint32_t s) {
    CbdtSink::Get().SetVideo(cam, stream, s);
    return 0;
}
inline uint32_t CbdtSinkAudio(int32_t mic, uint32_t s) {
    // Only microphone 0 is recorded.
    if (mic == 0) CbdtSink::Get().mic = s;
    return 0;
}

class CbdtFixture : public CbcfgFixture {
protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        oldTz_ = tz != nullptr ? tz : "";
        hadTz_ = tz != nullptr;
        // The zone is set before the clock is computed, because CbdtLocal goes through mktime.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        g_cbdtNow = CbdtLocal(2026, 3, 30, 12, 0, 0);  // a Monday
        CbcfgFixture::SetUp();
        for (CbdtFake &f : g_cbdtFakes) {
            f.startRet = 0;
            f.detectRet = 0;
            f.value = 0;
            f.starts = 0;
            f.detects = 0;
            f.stops = 0;
        }
        CbdtSink::Get().Reset();
        Cbdt_NtyReset();
        ASSERT_EQ(0u, Cbdt_Init());
        ASSERT_EQ(0u, Mecf_ParamSet_CamCount(2));
        // Both modules get the send hook, so each message detection sends to them becomes a sink
        // line during the send itself.
        for (uint32_t pid : {CBDT_PID_SA, CBDT_PID_CBRD}) {
            Cos_PidRegister(pid, pid == CBDT_PID_SA ? "PID_SA" : "PID_CBRD", nullptr, nullptr);
            Cos_PidSetSendFun(pid, &CbdtSinkSend);
        }
    }
    void TearDown() override {
        // Manual mode is turned off before Destroy. The old TZ is restored, or removed if there
        // was none, only after the base teardown.
        Cbdt_SetManual(0);
        Cbdt_Destroy();
        Cos_PidUnRegister(CBDT_PID_SA);
        Cos_PidUnRegister(CBDT_PID_CBRD);
        CbcfgFixture::TearDown();
        if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // Support entries as a support list makes them (7 starts detection, 33 adds motion plug-ins).
    static void Support(const char *name, uint32_t module, uint64_t on) {
        ASSERT_EQ(0u, Mecf_SupportPut(MECF_KEYID_OWNER, name, module, on, 1));
    }
    static void Schedules(uint32_t cam, std::vector<stru_CBBS_SCHEDULE_INF> list) {
        stru_CBBS_SCHEDULE_INF none{};
        // 10: stored, but the block is not in the support list (not reported).
        const uint32_t ret = Cbdt_MCfg_SetSchedules(MECF_KEYID_OWNER, cam, static_cast<uint32_t>(list.size()),
                                                    list.empty() ? &none : list.data());
        ASSERT_TRUE(ret == 0 || ret == MECF_ERR_NOT_SUPPORT) << ret;
    }
    static void SetFlag(uint32_t on) {
        Cbdt_SCfg_SetSensorSetFlag(MECF_KEYID_OWNER, on);
        // Applies the flag at once, the way the running listener would.
        Cbdt_Check_SensorTime(Cbdt_GetMgr());  // what the listener does while running
    }
    static void AddFake(uint32_t cam, uint32_t type = CBDT_ALARMTYPE_MOTION) {
        // The key is made from camera and type; any add that does not return 0 fails the test.
        ASSERT_EQ(0u, Cbdt_AddCusPlug(Cbdt_PlugKey(cam, type), &CbdtFakeStart, &CbdtFakeDetect, &CbdtFakeStop));
    }
    static stru_CBDT_PLUG_VIEW View(uint32_t cam, uint32_t type = CBDT_ALARMTYPE_MOTION) {
        stru_CBDT_PLUG_VIEW v{};
        EXPECT_EQ(0u, Cbdt_GetPlugView(Cbdt_PlugKey(cam, type), &v));
        return v;
    }

    // Member initialisers run when the fixture is built, before SetUp, so the time and pre-record
    // hooks are already in place while detection is initialised.
    CosSlot<int64_t (*)()> time_{Cos_GetTimeFuns().pfunTime, &CbdtTestTime};
    CosSlot<uint32_t (*)(int32_t, int32_t, uint32_t)> video_{Cbdt_GetPreRecordFuns().pfunVideo, &CbdtSinkVideo};
    CosSlot<uint32_t (*)(int32_t, uint32_t)> audio_{Cbdt_GetPreRecordFuns().pfunAudio, &CbdtSinkAudio};
    std::string oldTz_;
    bool hadTz_ = false;
};

// Enabled on all seven days for the whole day, at level 0, which the tests expect as threshold 5.
constexpr stru_CBBS_SCHEDULE_INF kCbdtAllWeek{1, 0x7F, 0, 86400, 0};
