// Recording names through the reader's three callbacks (only names of the
// reader's grammar are read; nothing else reaches a buffer), names built
// from events, and the module's entries outside a running store: second
// init, direct-run ids, the root path's normalisation and refusals.
#include <gtest/gtest.h>

#include <string>

#include "cbrd_bus_seed.h"
#include "cbrd_int.h"
#include "cos_file.h"
#include "cos_log_capture.h"
#include "cos_test_dir.h"

namespace {

TEST(CbrdNames, Table) {
    CosLogCapture log;
    struct Case {
        std::string name;
        // Expected returns: the duration from Cbrd_GetEventInf, and the media kind from
        // Cbrd_GetMediaType.
        uint32_t duration;   // Cbrd_GetEventInf
        uint32_t media;      // Cbrd_GetMediaType
        // The value written by Cbrd_GetMediaType, checked only when the kind is not 0.
        uint32_t value;
        // The expected name part, or nullptr where the name must be refused.
        const char *part;
    } cases[] = {
        {"12-34-5000-0-12.event", 5000, 1, UINT32_MAX, "12"},          // MP4 clip: the event id again
        {"12-34-5000-1-clip.event", 5000, 2, 1, "clip"},                // a store recording of camera 1
        {"0-34-5000-1-clip.event", 5000, 0, 0, "clip"},                 // event id 0: no media kind
        {"0-34-5000-0-0.event", 5000, 0, 0, "0"},
        {"12-34-5000-1.event", 0, 0, 0, nullptr},                       // four fields
        {"12-34-5000-1-" + std::string(300, 'a') + ".event", 0, 0, 0, nullptr},
        {"12-34-5000-1-../x.event", 0, 0, 0, nullptr},
        {"12-34-5000-1-" + std::string(25, 'n') + ".event", 0, 0, 0, nullptr},
        {"12-34-5000-1-" + std::string(24, 'n') + ".event", 5000, 2, 1, "nnnnnnnnnnnnnnnnnnnnnnnn"},
        {"12-34-5000-99999999999-x.event", 0, 0, 0, nullptr},            // camera beyond 32 bits
        {"12-34-5000-1-x.mp4", 0, 0, 0, nullptr},
        {"", 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 60));
        stru_CBRD_EVENT_INF inf{};
        EXPECT_EQ(Cbrd_GetEventInf(c.name.c_str(), &inf), c.duration);
        if (c.part != nullptr) {
            // Names starting with '0' carry event id 0; every other accepted case carries 12.
            EXPECT_EQ(inf.ullEventId, c.name[0] == '0' ? 0u : 12u);
            EXPECT_EQ(inf.ullDataPos, 34u);
            EXPECT_EQ(std::string(inf.aucName, strnlen(inf.aucName, sizeof(inf.aucName))), c.part);
        }
        // Preset to 7, so an unexpected write or a missing one shows.
        uint32_t value = 7;
        EXPECT_EQ(Cbrd_GetMediaType(c.name.c_str(), &value), c.media);
        if (c.media != 0) {
            EXPECT_EQ(value, c.value);
        }
        char path[MERD_PATH_LEN] = {};
        // Cbrd_GetMp4Inf returns 1 for every name not of media kind 1.
        if (c.media != 1) {
            EXPECT_EQ(Cbrd_GetMp4Inf(c.name.c_str(), path), 1u);
        }
    }
    EXPECT_TRUE(log.Has("Error "));
    EXPECT_TRUE(log.Has("Param Err pucEventName:"));
    // Null arguments give 0 from both readers rather than a crash.
    EXPECT_EQ(Cbrd_GetEventInf(nullptr, nullptr), 0u);
    EXPECT_EQ(Cbrd_GetMediaType("12-34-5000-0-12.event", nullptr), 0u);
}

TEST(CbrdNames, FromEvents) {
    stru_CBRD_EVENT_INF e{};
    e.ullEventId = 7;
    // The position is 19877 × 2^32 + 2 = 85371064942594, the second field of the built name.
    e.ullDataPos = uint64_t(19877) << 32 | 2;
    // Same high word, low words 500 and 2500, which gives the duration 2000 in the name.
    e.ullStartTs = uint64_t(1000) << 32 | 500;
    e.ullStopTs = uint64_t(1000) << 32 | 2500;
    e.uiCamId = 1;
    // The name part fills all 24 bytes; the builder still copies exactly 24 characters.
    memset(e.aucName, 'z', sizeof(e.aucName));  // a full name part has no terminator
    char name[CBRD_NAME_LEN];
    ASSERT_EQ(Cbrd_EventInfToName(&e, name, sizeof(name)), 0u);
    EXPECT_EQ(std::string(name), "7-85371064942594-2000-1-" + std::string(24, 'z') + ".event");
    stru_CBRD_EVENT_INF back{};
    // Parsing the built name returns the duration and the same 64-bit position.
    EXPECT_EQ(Cbrd_GetEventInf(name, &back), 2000u);
    EXPECT_EQ(back.ullDataPos, e.ullDataPos);
    // A stop before the start is a duration of 0; a short buffer is cut.
    std::swap(e.ullStartTs, e.ullStopTs);
    // Eight bytes hold seven characters and the NUL, so the name is cut to "7-85371".
    char small[8];
    ASSERT_EQ(Cbrd_EventInfToName(&e, small, sizeof(small)), 0u);
    EXPECT_STREQ(small, "7-85371");
    // A null event or a null buffer returns 2.
    EXPECT_EQ(Cbrd_EventInfToName(nullptr, name, sizeof(name)), 2u);
    EXPECT_EQ(Cbrd_EventInfToName(&e, nullptr, 8), 2u);
}

class CbrdModule : public ::testing::Test {
protected:
    // Stops the seeded store, so each entry below runs against a module that is not running.
    void SetUp() override { cbrdseed::Stop(); }
    void TearDown() override { Cbrd_Destroy(); }
    CosLogCapture log_;
    CosTestDir dir_;
};

TEST_F(CbrdModule, EntriesBeforeStart) {
    // Before Init, Start refuses with 2, while Destroy returns 0 and only logs.
    EXPECT_EQ(Cbrd_Start(), 2u);
    EXPECT_TRUE(log_.Has("inparam err ((_VOID *)(g_pstCbrdBase)) == COS_NULL"));
    EXPECT_EQ(Cbrd_Destroy(), 0u);
    EXPECT_TRUE(log_.Has("Module Not Init!"));
    ASSERT_EQ(Cbrd_Init(), 0u);
    // A second Init still returns 0 and just logs.
    EXPECT_EQ(Cbrd_Init(), 0u);
    EXPECT_TRUE(log_.Has("Module Already Init!"));
    EXPECT_EQ(Cbrd_IsStarted(), 0u);
    EXPECT_EQ(Cbrd_GetMgr(), nullptr);
    EXPECT_EQ(Cbrd_Stop(), 0u);
    EXPECT_TRUE(log_.Has("Module Not Start!"));

    // Message code 999 from the base process is unknown, so the call returns 0. Source 9 returns
    // 1, and the same code from CBRD_PID_CBMD returns 2.
    stru_COS_MSG *msg = Cos_MsgAlloc(CBRD_PID_BASE, CBRD_PID, 0, 0, 999);
    EXPECT_EQ(Cbrd_OnRecvDRunMsg(msg, nullptr), 0u);
    EXPECT_TRUE(log_.Has("[CBRD DRUN MSG] Unknow CBAU Msg 999 "));
    msg->uiSrcPid = 9;
    EXPECT_EQ(Cbrd_OnRecvDRunMsg(msg, nullptr), 1u);
    EXPECT_TRUE(log_.Has("[CBRD DRUN MSG] Unknow Src 9 "));
    msg->uiSrcPid = CBRD_PID_CBMD;
    EXPECT_EQ(Cbrd_OnRecvDRunMsg(msg, nullptr), 2u);
    Cos_MsgFree(msg);

    // A null select callback is refused with 1; a delete callback is accepted.
    EXPECT_EQ(Cbrd_AddPrvSelectFile(nullptr), 1u);
    EXPECT_TRUE(log_.Has("[MGR SET CB] Err 1"));
    EXPECT_EQ(Cbrd_AddPrvDeleteFileByName([](const char *) { return 0u; }), 0u);
    EXPECT_TRUE(log_.Has("[MGR SET CB] Del File Callback"));
    EXPECT_EQ(Cbrd_NewDelSeq(), 0u);
}

TEST_F(CbrdModule, RootPath) {
    ASSERT_EQ(Cbrd_Init(), 0u);
    const std::string dir = dir_.Sub("rec");
    ASSERT_EQ(Cos_DirMake(dir.c_str(), EN_COS_FILE_PERM_USR), 0u);
    std::string back = dir;
    for (char &c : back)
        if (c == '/') c = '\\';
    // Backslashes and a trailing separator normalise to the plain directory path.
    EXPECT_EQ(Cbrd_Prop_SetRecordPath((back + "\\").c_str()), 0u);
    EXPECT_STREQ(Cbrd_MgrGetPath(), dir.c_str());
    // A missing directory returns 1, and so does an over-long path; null returns 2. None of these
    // changes the stored path.
    EXPECT_EQ(Cbrd_Prop_SetRecordPath(dir_.Sub("missing").c_str()), 1u);
    EXPECT_TRUE(log_.Has("is Not Exist"));
    EXPECT_EQ(Cbrd_Prop_SetRecordPath(nullptr), 2u);
    EXPECT_EQ(Cbrd_Prop_SetRecordPath(("/" + std::string(300, 'p')).c_str()), 1u);
    EXPECT_STREQ(Cbrd_MgrGetPath(), dir.c_str());
    // A null path fails the check with 1.
    EXPECT_EQ(Cbrd_CheckPath(nullptr), 1u);
    EXPECT_TRUE(log_.Has("No Input Path"));
}

}  // namespace
