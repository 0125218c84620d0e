// Configuration notices to the object interface, the information records
// and the device accessors, over the real configuration store (without its
// thread) and a stand-in of module 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cbbs_sa_recorder.h"
#include "cbbs_test_util.h"
#include "meau.h"
#include "mecf.h"
#include "mecf_int.h"

namespace {

constexpr uint64_t kOwn = MECF_KEYID_OWNER;
constexpr uint32_t kSPush = 2, kSEmail = 4, kSCloud = 1;  // service bits of the store

// Puts the store into threadless mode before Mecf_Init, so it is started without its thread; only
// the identity's service type, company id and app id are passed on.
uint32_t StoreUp(const stru_CBBS_IDENTITY *id) {
    Mecf_SetThreadless(true);
    return Mecf_Init(id->uiServiceType, id->pucCompanyId, id->pucAppId, nullptr);
}
// Undoes StoreUp in reverse: the store is destroyed first, then threadless mode is switched off,
// so the flag does not stay set for later set-ups.
uint32_t StoreDown() {
    Mecf_Destroy();
    Mecf_SetThreadless(false);
    return 0;
}
// The notices are set up before the store. Teardown ranks 0 and 1 run Cbbs_NtfDestroy before
// StoreDown. The auth step is unguarded, so its failure does not end the set-up, and it has no
// teardown.
constexpr stru_CBBS_ENGINE_STEP kStoreSteps[] = {
    {"Cbbs_NtfInit", [](const stru_CBBS_IDENTITY *) { return Cbbs_NtfInit(); }, EN_CBBS_STEP_GUARDED,
     Cbbs_NtfDestroy, 0},
    {"Mecf_Init", StoreUp, EN_CBBS_STEP_GUARDED, StoreDown, 1},
    {"Cbbs_SetAuthInf",
     [](const stru_CBBS_IDENTITY *id) {
         // The app id given here is what Cbbs_GetAuthInf later reports for every key id ("A" in
         // the records test).
         return Cbbs_SetAuthInf(id->pucCompanyId, id->pucCompanyKey, id->pucAppId, id->pucSymbol);
     },
     EN_CBBS_STEP_UNGUARDED, nullptr, 0},
};

class CbbsNty : public CbbsBaseFixture {
protected:
    void SetUp() override {
        steps_ = kStoreSteps;
        // Must match the length of kStoreSteps.
        count_ = 3;
        CbbsBaseFixture::SetUp();
        // An ASSERT failure here returns from SetUp early, before the recorder exists.
        ASSERT_EQ(0u, Init());
        sa_ = std::make_unique<CbbsSaRecorder>();
        // Drains what the start itself sent, so each test's first Got holds only the lines its own
        // actions caused.
        Got();  // what the start announced (the owner's symbol)
    }
    void TearDown() override {
        sa_.reset();
        CbbsBaseFixture::TearDown();
    }
    // The lines module 3 got up to a marker sent last (messages arrive in
    // order, so whatever an action sent is there once the marker is).
    std::vector<std::string> Got() {
        // Cbbs_ProcUnBindRsp(0, 424242) reaches module 3 as message 3 with key 3 set to 424242,
        // which gives this line.
        const std::string marker = "3 3=424242";
        Cbbs_ProcUnBindRsp(0, 424242);
        std::vector<std::string> lines = sa_->WaitLine(marker);
        // Cleared so the next Got starts after this marker.
        sa_->Clear();
        const auto at = std::find(lines.begin(), lines.end(), marker);
        EXPECT_NE(lines.end(), at) << "the marker never came";
        // Drops the marker and anything after it. For example, {"1 1=2", "3 3=424242"} becomes {"1
        // 1=2"}.
        lines.erase(at, lines.end());
        return lines;
    }
    std::unique_ptr<CbbsSaRecorder> sa_;
};

// Each line reads "message key=value …", with L marking a 64-bit CID. Message 1 comes from
// Cbbs_NtySendMsg and message 2 from Cbbs_NtyCfgErr. The type is mapped into key 1, for example
// 5→2, 1→1, 100→6, 10→8 and 6→3. A case answered 1 sends nothing.
TEST_F(CbbsNty, ChangesAndErrorsBecomeMessagesOneAndTwo) {
    // Server error numbers are expected through the account module's own mapping, not as fixed
    // codes.
    const uint32_t svc1000 = Meau_ServerCodeToErrCode(1000);
    const uint32_t svc2205 = Meau_ServerCodeToErrCode(2205);
    const struct {
        bool err;
        uint64_t key;
        uint32_t type, value, errNo, ret;
        std::vector<std::string> lines;
    } cases[] = {
        {false, kOwn, 5, 0, 0, 0, {"1 1=2"}},                       // own device information: no key 0
        {false, 77, 5, 0, 0, 0, {"1 0=77L 1=2"}},                   // a peer's carries its CID
        {false, kOwn, 1, 0, 0, 0, {"1 1=1"}},                       // camera information: ability
        {false, kOwn, 100, 4, 0, 0, {"1 1=6 2=4"}},                 // business block of module 4
        {false, kOwn, 100, 0, 0, 1, {}},                            // business block without module
        {false, kOwn, 10, 3, 0, 0, {"1 1=8 4=3"}},                  // charge: key 4, no key 2
        {false, kOwn, 11, 0, 0, 1, {}},                             // outside the table
        {true, kOwn, 11, 0, 5, 0, {"2 1=11 3=3006"}},               // the error listener sends it as it is
        {true, 77, 5, 0, 8, 0, {"2 0=77L 1=2 3=3000"}},
        {true, kOwn, 0, 0, 0, 0, {"2 1=0 3=3001"}},
        {true, kOwn, 100, 7, 1000, 0, {"2 1=6 3=" + std::to_string(svc1000) + " 2=7"}},
        {true, kOwn, 6, 0, 2205, 0, {"2 1=3 3=" + std::to_string(svc2205)}},
        {true, kOwn, 100, 0, 5, 1, {}},
    };
    for (const auto &c : cases) {
        const uint32_t ret = c.err ? Cbbs_NtyCfgErr(c.key, c.type, c.value, c.errNo)
                                   : Cbbs_NtySendMsg(c.key, c.type, c.value);
        EXPECT_EQ(c.ret, ret) << c.type << " " << c.value;
        // Got runs after every case, so one case's lines can never be counted against the next.
        EXPECT_EQ(c.lines, Got()) << c.type << " " << c.value;
    }
}

TEST_F(CbbsNty, StoreChangesReachModuleThreeThroughTheListeners) {
    // The store announces a new own identity (its own device-information
    // setters announce nothing: the caller made the change).
    EXPECT_EQ(0u, Mecf_ParamSet_Cid(4242, "cp"));
    // The new CID is announced as message 1 with key 1 set to 0.
    EXPECT_EQ((std::vector<std::string>{"1 1=0"}), Got());
    // Goes the same way as the table: type 5 becomes 2 and error 5 becomes 3006.
    Mecf_EngCfgErrFun(kOwn, 5, 5);
    EXPECT_EQ((std::vector<std::string>{"2 1=2 3=3006"}), Got());
    // Torn down, the base hears neither listener any more.
    Cbbs_NtfDestroy();
    EXPECT_EQ(0u, Mecf_ParamSet_Cid(4343, "cp"));
    Mecf_EngCfgErrFun(kOwn, 5, 5);
    EXPECT_TRUE(Got().empty());
}

TEST_F(CbbsNty, RecordsHoldTheirOwnCopiesOfTheStoresTexts) {
    ASSERT_EQ(0u, Cbbs_Device_SetName("Garden"));
    ASSERT_EQ(0u, Cbbs_Device_SetAppVersion("2.1.0"));
    ASSERT_EQ(0u, Cbbs_Device_SetOsVersion("Linux 6"));
    ASSERT_EQ(0u, Cbbs_Device_SetLanguage(3));
    stru_CBBS_NTY_DEVICEINF dev{};
    ASSERT_EQ(0u, Cbbs_GetDeviceInf(kOwn, &dev));
    ASSERT_EQ(0u, Cbbs_Device_SetName("Yard"));
    // Renaming after the read leaves the record as it was, because its name points into its own
    // acDeviceName buffer.
    EXPECT_STREQ("Garden", dev.pucDeviceName);  // the record's own copy
    EXPECT_EQ(dev.acDeviceName, dev.pucDeviceName);
    EXPECT_STREQ("2.1.0", dev.pucAppVersion);
    EXPECT_STREQ("Linux 6", dev.pucOsVersion);
    EXPECT_EQ(3u, dev.uiLanguage);

    ASSERT_EQ(0u, Cbbs_Device_SetCameraCount(2));
    ASSERT_EQ(0u, Cbbs_Device_SetCamName(1, "door"));
    ASSERT_EQ(0u, Cbbs_Device_SetStreamCount(1, 2));
    ASSERT_EQ(0u, Cbbs_Device_SetDefinition(1, 5));
    ASSERT_EQ(0u, Cbbs_Device_SetTorchMode(1, 1));
    stru_CBBS_NTY_ABICAMINF cams{};
    // With a camera count of 2, only slots 0 and 1 are filled, so slot 2 keeps 99.
    cams.stInf[2].uiStreamCount = 99;  // past the count: untouched
    ASSERT_EQ(0u, Cbbs_GetAbiCamInf(kOwn, &cams));
    EXPECT_EQ(2u, cams.uiCamCount);
    EXPECT_STREQ("door", cams.stInf[1].pucCamName);
    EXPECT_EQ(2u, cams.stInf[1].uiStreamCount);
    EXPECT_EQ(5u, cams.stInf[1].uiDefinition);
    EXPECT_EQ(1u, cams.stInf[1].uiTorch);
    EXPECT_EQ(99u, cams.stInf[2].uiStreamCount);

    // Own account: user and password; a peer's leaves them as they were.
    ASSERT_EQ(0u, Mecf_ParamSet_Cid(4242, "cp"));
    ASSERT_EQ(0u, Cbbs_Device_SetUser("u1", "p1"));
    stru_CBBS_NTY_AUTHINF auth{};
    ASSERT_EQ(0u, Cbbs_GetAuthInf(kOwn, &auth));
    EXPECT_EQ(4242u, auth.llidCid);
    EXPECT_STREQ("u1", auth.pucUserName);
    EXPECT_STREQ("p1", auth.pucPassword);
    EXPECT_STREQ("A", auth.pucAppId);
    // A peer key id of the streamer type. Its preset user name checks that a peer's user field is
    // left untouched.
    ASSERT_EQ(0u, Mecf_AddKeyId(9001, EN_MECF_SERVICE_TYPE_STREAMER));
    stru_CBBS_NTY_AUTHINF peer{};
    const char *mine = "mine";
    peer.pucUserName = mine;
    ASSERT_EQ(0u, Cbbs_GetAuthInf(9001, &peer));
    EXPECT_EQ(9001u, peer.llidCid);
    EXPECT_EQ(mine, peer.pucUserName);
    EXPECT_EQ(nullptr, peer.pucPassword);
    EXPECT_STREQ("A", peer.pucAppId);  // the own app id whatever the key id
    // No CID: 1.
    ASSERT_EQ(0u, Mecf_ParamSet_RegistFlag(3));
    // Registration flag 3 leaves no CID, so the own auth record is refused with 1.
    EXPECT_EQ(1u, Cbbs_GetAuthInf(kOwn, &auth));
    // A null record gives 2, the same code the accessors return for null arguments.
    EXPECT_EQ(2u, Cbbs_GetDeviceInf(kOwn, nullptr));
}

TEST_F(CbbsNty, EachServiceIsFilledOnItsOwnAndSecretsStayOutOfTheLog) {
    // 1|2|4 = 7; the message-service bit is not set.
    ASSERT_EQ(0u, Mecf_ServiceSupportPut(kOwn, kSCloud | kSPush | kSEmail));  // no message service
    ASSERT_EQ(0u, Cbbs_Device_SetToken("tok-SECRET-1"));
    ASSERT_EQ(0u, Cbbs_Device_SetPushFlag(1));
    ASSERT_EQ(0u, Mecf_ParamSet_ServiceEmailAddr(kOwn, "a@b.test"));
    stru_CBBS_NTY_SERVICE svc{};
    // Preset so the test shows that an unsupported message service is reset to a flag of 0 and an
    // empty mobile.
    svc.stMessage.uiFlag = 7;
    EXPECT_EQ(0u, Cbbs_GetService(kOwn, &svc));
    EXPECT_EQ(1u, svc.stCloud.uiSupport);
    EXPECT_EQ(1u, svc.stPush.uiSupport);
    EXPECT_EQ(1u, svc.stPush.uiFlag);
    EXPECT_STREQ("tok-SECRET-1", svc.stPush.pucToken);
    EXPECT_STREQ("a@b.test", svc.stEmail.pucEmail);
    EXPECT_EQ(0u, svc.stMessage.uiSupport);
    EXPECT_EQ(0u, svc.stMessage.uiFlag);
    EXPECT_STREQ("", svc.stMessage.pucMobile);
    // Push alone, without support: filled as unsupported.
    ASSERT_EQ(0u, Mecf_ServiceSupportPut(kOwn, kSCloud));
    stru_CBBS_NTY_SERVICE_PUSH push{};
    EXPECT_EQ(0u, Cbbs_GetServicePush(kOwn, &push));
    EXPECT_EQ(0u, push.uiSupport);
    EXPECT_STREQ("", push.pucToken);
    uint32_t flag = 9;
    // With push unsupported, reading the flag fails but still writes 0 over the caller's 9.
    EXPECT_NE(0u, Cbbs_Device_GetPushFlag(&flag));
    EXPECT_EQ(0u, flag);  // the store's refusal leaves 0
    const auto log = RunLog();
    EXPECT_GE(CbbsLogFind(log, "PUSH:Support1 Flag:1 Token:***"), 0);
    EXPECT_GE(CbbsLogFind(log, "EMAIL:Support1 Flag:0 Mail:***"), 0);
    // Only lines tagged PID_BASE are checked. There, token and address appear masked as "***".
    for (const std::string &l : log) {
        if (l.find("PID_BASE") != std::string::npos) {
            EXPECT_EQ(std::string::npos, l.find("tok-SECRET-1")) << l;
            EXPECT_EQ(std::string::npos, l.find("a@b.test")) << l;
        }
    }
}

TEST_F(CbbsNty, DeviceAccessorsKeepTheirLimits) {
    // The calls run in listed order while the array is built. Out-of-range counts or camera
    // indexes give 1 and null pointers give 2. Cameras go up to 8, cameras 0–7 may have up to 2
    // streams, and at most 1 mic is allowed.
    const struct {
        const char *what;
        uint32_t ret;
        uint32_t want;
    } cases[] = {
        {"cameras 8", Cbbs_Device_SetCameraCount(8), 0},
        {"cameras 9", Cbbs_Device_SetCameraCount(9), 1},
        {"streams 7 2", Cbbs_Device_SetStreamCount(7, 2), 0},
        {"streams 8 1", Cbbs_Device_SetStreamCount(8, 1), 1},
        {"streams 0 3", Cbbs_Device_SetStreamCount(0, 3), 1},
        {"mics 1", Cbbs_Device_SetMicCount(1), 0},
        {"mics 2", Cbbs_Device_SetMicCount(2), 1},
        {"name cam 8", Cbbs_Device_SetCamName(8, "x"), 1},
        {"name NULL", Cbbs_Device_SetCamName(0, nullptr), 2},
        {"definition cam 8", Cbbs_Device_SetDefinition(8, 1), 1},
        {"os version NULL", Cbbs_Device_SetOsVersion(nullptr), 2},
        {"token NULL", Cbbs_Device_SetToken(nullptr), 2},
        {"cid NULL", Cbbs_Device_GetCid(nullptr), 2},
        {"torch cam 8 (the store's)", Cbbs_Device_SetTorchMode(8, 1), 2},
    };
    for (const auto &c : cases) EXPECT_EQ(c.want, c.ret) << c.what;
    const char *name = nullptr;
    EXPECT_EQ(1u, Cbbs_Device_GetCamName(8, &name));
    EXPECT_EQ(0u, Cbbs_Device_GetCamName(7, &name));
    uint64_t cid = 5;
    EXPECT_EQ(0u, Cbbs_Device_GetCid(&cid));
    // With no CID yet, the call succeeds and writes 0.
    EXPECT_EQ(0u, cid);  // no CID yet: 0, answered 0
    uint32_t version = 9;
    EXPECT_EQ(0u, Cbbs_SysSetDeviceAbility(3));
    // A null output gives 2, and a real pointer is then accepted with 0.
    EXPECT_EQ(2u, Cbbs_GetSdkVersion(kOwn, nullptr));
    EXPECT_EQ(0u, Cbbs_GetSdkVersion(kOwn, &version));
}

}  // namespace
