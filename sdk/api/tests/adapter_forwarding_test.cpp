// Every adapter method against the recording stand-ins: one C call with the
// arguments in the module's order and its result passed through; the
// accept-and-ignore setters call nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "sa_streamer_adapters.h"
#include "sa_streamer_senv.h"

namespace {

using ApiFake::Arg;
// Each expected call is set to answer 7, so a case whose result is 7 shows that the adapter
// returned the C call's result rather than a value of its own; cases that make no call expect 0
// instead.
constexpr uint32_t kInjected = 7;   // a result no adapter makes up itself

// One table row: a label for SCOPED_TRACE, a thunk that runs the adapter, the recorded call texts
// expected in order, and the result expected back.
struct Case {
    const char *what;
    // Returns uint64_t so that adapters returning uint32_t and ones returning 64-bit values can
    // share one row type; the narrower results widen on return.
    std::function<uint64_t()> call;
    std::vector<std::string> calls;   // expected, in order
    uint64_t result;
};

// Each accessor returns the module's defaultModule() instance, so all cases share that state; this
// is why every case resets the fakes first.
auto &Auth() { return Sa_Streamer_AuthInfo::defaultModule(); }
auto &Cmd() { return Sa_Streamer_Cmd::defaultModule(); }
auto &Det() { return Sa_Streamer_Detect::defaultModule(); }
auto &Rec() { return Sa_Streamer_Record::defaultModule(); }
auto &Dev() { return Sa_Streamer_Device_Info::defaultModule(); }

// Distinct addresses standing in for the business core's records.
alignas(8) unsigned char g_rec[9][8];
// Overloads the name Rec: with an index, it returns one 8-byte slot of g_rec viewed as the
// requested record type. The test only needs the address, because the expected call text embeds it
// through Arg.
template <class T>
T *Rec(int i) {
    return reinterpret_cast<T *>(g_rec[i]);
}

// Shows how UINT64_MAX is printed as an argument. The schedule getters take no device id, yet
// their expected calls begin with this value, so the adapter must supply it itself.
std::string OwnDevice() { return Arg(UINT64_MAX); }

std::vector<Case> Cases() {
    // Static because the case lambdas capture nothing and so can name only objects with static
    // storage. The expected text built from &outText must be the same address the lambda passes.
    static const char *outText = nullptr;
    static const char *outText2 = nullptr;
    std::string out = Arg(static_cast<const void *>(&outText));
    std::string out2 = Arg(static_cast<const void *>(&outText2));
    // A string literal outlives Cases(); its three letters match the length 3 passed to
    // sendCustomDataWithCID. The pointer is a local, so that lambda captures it by value.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>("abc");
    std::string bytesArg = Arg(static_cast<const void *>(bytes));
    // Several rows check argument order as well as values. For example, setStreamCount(2,5) must
    // reach the C layer as (5,2), and setCamName("front",3) as (3,"front"). The cmd rows also fix
    // the order of the callback hook: it is set after Cbcd_Init and cleared before Cbcd_Destroy.
    // setDebugMode expects 0 despite making a call, because it does not pass on the C result.
    return {
        // account
        {"auth init", [] { return Auth().initModule(); }, {"Cbau_Init(0)"}, kInjected},
        {"auth destroy", [] { return Auth().destroyModule(); }, {"Cbau_Destroy()"}, kInjected},
        {"auth start", [] { return Auth().start(); }, {"Cbau_Start()"}, kInjected},
        {"auth stop", [] { return Auth().stop(); }, {"Cbau_Stop()"}, kInjected},
        {"setUserName", [] { return Auth().setUserName("u", "p"); }, {"Cbbs_Device_SetUser(\"u\",\"p\")"}, kInjected},
        {"getUserName", [] { return Auth().getUserName(&outText, &outText2); },
         {"Cbbs_Device_GetUser(" + out + "," + out2 + ")"}, kInjected},
        {"setLocalIp", [] { return Auth().setLocalIp("10.0.0.2"); }, {"Cbau_SetLocalIp(\"10.0.0.2\")"}, kInjected},
        {"setMaxSessionNum", [] { return Auth().setMaxSessionNum(3); }, {"Cbau_SetMaxSessionNum(3)"}, kInjected},
        // commands
        {"cmd init", [] { return Cmd().initModule(); },
         {"Cbcd_Init()",
          "Cbcd_SetFunOnRecvCustomData(" + Arg(reinterpret_cast<const void *>(&Cbsa_OnRecvCustomData)) + ")"},
         kInjected},
        {"cmd destroy", [] { return Cmd().destroyModule(); }, {"Cbcd_SetFunOnRecvCustomData(null)", "Cbcd_Destroy()"},
         kInjected},
        {"cmd start", [] { return Cmd().start(); }, {"Cbcd_Start()"}, kInjected},
        {"cmd stop", [] { return Cmd().stop(); }, {"Cbcd_Stop()"}, kInjected},
        {"submitLocalTime", [] { return Cmd().submitLocalTimeWithCID(11, 22, 0, -60, "2026-12-13 08:00:00"); },
         {"Cbcd_SubmitLocalTime(11,22,0,-60,\"2026-12-13 08:00:00\")"}, kInjected},
        {"sendCustomData", [bytes] { return Cmd().sendCustomDataWithCID(11, bytes, 3); },
         {"Cbcd_SendCustomData(11," + bytesArg + ",3)"}, kInjected},
        {"submitResult", [] { return Cmd().submitResultWithCID(11, 22, 110, -5); },
         {"Cbcd_SubmitResult(11,22,110,-5)"}, kInjected},
        // detection, recording
        {"detect init", [] { return Det().initModule(); }, {"Cbdt_Init()"}, kInjected},
        {"detect destroy", [] { return Det().destroyModule(); }, {"Cbdt_Destroy()"}, kInjected},
        {"detect start", [] { return Det().start(); }, {"Cbdt_Start()"}, kInjected},
        {"detect stop", [] { return Det().stop(); }, {"Cbdt_Stop()"}, kInjected},
        {"record init", [] { return Rec().initModule(); }, {"Cbrd_Init()"}, kInjected},
        {"record destroy", [] { return Rec().destroyModule(); }, {"Cbrd_Destroy()"}, kInjected},
        {"record start", [] { return Rec().start(); }, {"Cbrd_Start()"}, kInjected},
        {"record stop", [] { return Rec().stop(); }, {"Cbrd_Stop()"}, kInjected},
        // device
        {"setAppVersion", [] { return Dev().setAppVersion("1.2"); }, {"Cbbs_Device_SetAppVersion(\"1.2\")"}, kInjected},
        {"setDeviceName", [] { return Dev().setDeviceName("cam"); }, {"Cbbs_Device_SetName(\"cam\")"}, kInjected},
        {"getDeviceName", [] { return Dev().getDeviceName(&outText); }, {"Cbbs_Device_GetName(" + out + ")"}, kInjected},
        {"setOsVersion", [] { return Dev().setOsVersion("12"); }, {"Cbbs_Device_SetOsVersion(\"12\")"}, kInjected},
        {"setLanguage", [] { return Dev().setLanguage(5); }, {"Cbbs_Device_SetLanguage(5)"}, kInjected},
        {"setCameraCount", [] { return Dev().setCameraCount(1); }, {"Cbbs_Device_SetCameraCount(1)"}, kInjected},
        {"setStreamCount", [] { return Dev().setStreamCount(2, 5); }, {"Cbbs_Device_SetStreamCount(5,2)"}, kInjected},
        {"setMicCount", [] { return Dev().setMicCount(1); }, {"Cbbs_Device_SetMicCount(1)"}, kInjected},
        {"setCamName", [] { return Dev().setCamName("front", 3); }, {"Cbbs_Device_SetCamName(3,\"front\")"}, kInjected},
        {"getCamName", [] { return Dev().getCamName(&outText, 3); }, {"Cbbs_Device_GetCamName(3," + out + ")"},
         kInjected},
        {"setPTZEnable", [] { return Dev().setPTZEnable(1, 4); }, {"Cbbs_Device_SetPtzMove(4,1)"}, kInjected},
        {"setRotateFlag", [] { return Dev().setRotateFlag(1, 4); }, {"Cbbs_Device_SetRotateMode(4,1)"}, kInjected},
        {"setScreenRotationEnable", [] { return Dev().setScreenRotationEnable(0, 4); },
         {"Cbbs_Device_SetRotateMode(4,0)"}, kInjected},
        {"setDefinition", [] { return Dev().setDefinition(720, 4); }, {"Cbbs_Device_SetDefinition(4,720)"}, kInjected},
        {"setTorchEnable", [] { return Dev().setTorchEnable(1, 4); }, {"Cbbs_Device_SetTorchMode(4,1)"}, kInjected},
        {"setRecordMode", [] { return Dev().setRecordMode(2); }, {"Cbbs_Device_SetStorageMode(2)"}, kInjected},
        {"getTimeRdSchedules", [] { return Dev().getTimeRdSchedules(Rec<stru_CBRD_TIMERECORDINFO>(0), 6); },
         {"Cbrd_Cfg_GetSchedules(" + OwnDevice() + ",6," + Arg(static_cast<const void *>(g_rec[0])) + ")"}, kInjected},
        {"getAlarmRdSchedules", [] { return Dev().getAlarmRdSchedules(Rec<stru_CBDT_ALARMRECORDINFO>(1), 6); },
         {"Cbdt_MCfg_GetSchedules(" + OwnDevice() + ",6," + Arg(static_cast<const void *>(g_rec[1])) + ")"},
         kInjected},
        {"getAuthInf", [] { return Dev().getAuthInf(42, Rec<stru_CBBS_NTY_AUTHINF>(2)); },
         {"Cbbs_GetAuthInf(42," + Arg(static_cast<const void *>(g_rec[2])) + ")"}, kInjected},
        {"getAbiCamInf", [] { return Dev().getAbiCamInf(42, Rec<stru_CBBS_NTY_ABICAMINF>(3)); },
         {"Cbbs_GetAbiCamInf(42," + Arg(static_cast<const void *>(g_rec[3])) + ")"}, kInjected},
        {"getAbiMicInf", [] { return Dev().getAbiMicInf(42, Rec<stru_CBBS_NTY_ABIMICINF>(4)); },
         {"Cbbs_GetAbiMicInf(42," + Arg(static_cast<const void *>(g_rec[4])) + ")"}, kInjected},
        {"getAbiStorageInf", [] { return Dev().getAbiStorageInf(42, Rec<stru_CBBS_NTY_ABISTORAGEINF>(5)); },
         {"Cbbs_GetAbiStorageInf(42," + Arg(static_cast<const void *>(g_rec[5])) + ")"}, kInjected},
        {"getAbiWlanInf", [] { return Dev().getAbiWlanInf(42, Rec<stru_CBBS_NTY_ABIWLANINF>(6)); },
         {"Cbbs_GetAbiWlanInf(42," + Arg(static_cast<const void *>(g_rec[6])) + ")"}, kInjected},
        {"getDeviceInf", [] { return Dev().getDeviceInf(42, Rec<stru_CBBS_NTY_DEVICEINF>(7)); },
         {"Cbbs_GetDeviceInf(42," + Arg(static_cast<const void *>(g_rec[7])) + ")"}, kInjected},
        {"getService", [] { return Dev().getService(UINT64_MAX, Rec<stru_CBBS_NTY_SERVICE>(8)); },
         {"Cbbs_GetService(" + OwnDevice() + "," + Arg(static_cast<const void *>(g_rec[8])) + ")"}, kInjected},
        // accepted and ignored
        {"setVideoInfo", [] { return Dev().setVideoInfo(1, 1280, 720, 25, 1000, 50, 3, 0, 0); }, {}, 0},
        {"setMicInfo", [] { return Dev().setMicInfo(1, 16000, 1, 16, 0); }, {}, 0},
        {"setEchoCancelEnable", [] { return Dev().setEchoCancelEnable(1); }, {}, 0},
        {"setTimeZoneEnable", [] { return Dev().setTimeZoneEnable(1); }, {}, 0},
        {"setRunMode", [] { return Dev().setRunMode(1); }, {}, 0},
        // environment
        {"setDebugMode", [] { return Sa_Streamer_Senv::defaultSenv().setDebugMode(true); },
         {"Cbbs_SetDebugMode(1)"}, 0},
    };
}

// Resetting on both sides keeps the recorded calls, set results and outs of one test from reaching
// the next.
class AdapterForwarding : public ::testing::Test {
protected:
    void SetUp() override { ApiFake::Reset(); }
    void TearDown() override { ApiFake::Reset(); }
};

TEST_F(AdapterForwarding, EachMethodMakesItsOneCallAndPassesTheResult) {
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.what);
        // The fixture resets only once per TEST, and this loop runs many cases inside one test, so
        // each case starts from an empty record here.
        ApiFake::Reset();
        // Every function answers kInjected, so a passed-through result shows.
        for (const std::string &call : c.calls) ApiFake::SetResult(call.substr(0, call.find('(')), kInjected);
        // Each result is keyed by the text before '('; for example,
        // "Cbcd_SetFunOnRecvCustomData(null)" gives the name Cbcd_SetFunOnRecvCustomData. In
        // two-call rows both calls answer 7, so this check holds whichever call's result is
        // returned.
        EXPECT_EQ(c.result, c.call());
        // Comparing the whole vector catches an extra call, a missing call or a wrong order. For
        // the ignored setters it requires that no call was made at all.
        EXPECT_EQ(c.calls, ApiFake::Calls());
    }
}

// Both setters forward to Cbbs_Device_SetRotateMode for the same camera 0. The adapter neither
// caches nor merges them, so both calls appear in order and the second one sets the final value.
TEST_F(AdapterForwarding, RotateSettersShareOneSettingTheLaterWins) {
    Dev().setRotateFlag(1, 0);
    Dev().setScreenRotationEnable(0, 0);
    EXPECT_EQ((std::vector<std::string>{"Cbbs_Device_SetRotateMode(0,1)", "Cbbs_Device_SetRotateMode(0,0)"}),
              ApiFake::Calls());
}

// The CID value fills all 64 bits, so a truncation to 32 bits would fail the check. Once the C
// calls answer 1, both getters return 0 instead of the out values, which makes a failure look the
// same as a real zero.
TEST_F(AdapterForwarding, NumberGettersReadZeroWhenTheCallFails) {
    ApiFake::Outs outs;
    outs.cid = 0x1122334455667788ULL;
    outs.sessions = 3;
    ApiFake::SetOuts(outs);
    EXPECT_EQ(0x1122334455667788ULL, Dev().getCID());
    EXPECT_EQ(3, Auth().getCurSessionNum());
    ApiFake::SetResult("Cbbs_Device_GetCid", 1);
    ApiFake::SetResult("Cbau_GetCurSessionNum", 1);
    EXPECT_EQ(0u, Dev().getCID());   // no CID yet reads as none
    EXPECT_EQ(0, Auth().getCurSessionNum());
}

// The table's setMaxSessionNum(3) is forwarded, but a negative limit is answered with 2 before any
// C call.
TEST_F(AdapterForwarding, ANegativeSessionLimitIsRefusedWithoutACall) {
    EXPECT_EQ(2u, Auth().setMaxSessionNum(-3));
    EXPECT_TRUE(ApiFake::Calls().empty());
}

// After the fakes are reset, the symbol and version outs are null, so both getters return nullopt.
// The optional getters hand back copies as std::string, while getUserName returns raw pointers
// through its out arguments.
TEST_F(AdapterForwarding, TextGettersGiveNoneForNull) {
    EXPECT_EQ(std::nullopt, Dev().getSymbol());
    EXPECT_EQ(std::nullopt, Sa_Streamer_Senv::defaultSenv().getKivVersion());
    ApiFake::Outs outs;
    outs.symbol = "sym-1";
    outs.version = "3.3.1";
    outs.user = "admin";
    outs.pwd = "secret";
    ApiFake::SetOuts(outs);
    EXPECT_EQ("sym-1", Dev().getSymbol().value_or(""));
    EXPECT_EQ("3.3.1", Sa_Streamer_Senv::defaultSenv().getKivVersion().value_or(""));
    const char *user = nullptr, *pwd = nullptr;
    EXPECT_EQ(0u, Auth().getUserName(&user, &pwd));
    EXPECT_STREQ("admin", user);
    EXPECT_STREQ("secret", pwd);
}

}  // namespace
