// Link-time stand-ins of the business modules' C functions for the object
// interface's tests and benchmark: one file per module (fake_cbbs.cpp ...).
// Each call is recorded as "Name(arg,arg,...)" (numbers in decimal,
// pointers as "p" and hex, texts quoted, null as "null") and returns the
// result set for its name (0 when none). The base's start and teardown also
// start and end the real OS layer, as the real ones do, so a test runs the
// object interface against real messages, threads and logs.
// All of it is guarded by one lock: calls may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sa_business_int.h"
#include "sa_business_records.h"

namespace ApiFake {

// Forget every call, result and value set.
void Reset();
std::vector<std::string> Calls();
// The result the named function returns from now on.
void SetResult(const std::string &name, uint32_t result);

// Values the getters hand out.
struct Outs {
    uint64_t cid = 0;
    const char *user = nullptr;
    const char *pwd = nullptr;
    const char *deviceName = nullptr;
    const char *camName = nullptr;
    const char *symbol = nullptr;
    const char *version = nullptr;
    uint32_t sessions = 0;
    // Records the information getters fill; a getter given none leaves its
    // record untouched (tests may pass stand-in addresses).
    const stru_CBBS_NTY_AUTHINF *authInf = nullptr;
    const stru_CBBS_NTY_DEVICEINF *deviceInf = nullptr;
    const stru_CBBS_NTY_SERVICE *service = nullptr;
    const stru_MECF_CHARGE_INF *charge = nullptr;   // none: the getter answers 8
    const stru_CBRD_TIMERECORDINFO *timeSchedules = nullptr;
    const stru_CBDT_ALARMRECORDINFO *alarmSchedules = nullptr;
};
void SetOuts(const Outs &outs);

// The custom-data callback last given to the command module.
PFUN_CBCD_ONRECVCUSTOMDATA CustomDataFun();
// Run right after the OS layer started in Cbbs_SysInit (a test injects a
// fault there; the start reloads the platform tables before that point).
void SetAfterSysInit(std::function<void()> hook);

// The last settings record handed to Cbbs_SetPreStartCfg, copied field by
// field (texts and key bytes as strings; "null" for an absent one).
struct PreStart {
    bool called = false;
    std::string cfgFileKey, httpBodyKey, caFile, cloudSecretWord;
    bool hasDeploy = false;
    stru_TRAS_DEPLOY_CFG deploy{};
};
PreStart LastPreStart();

// Handles of the write channels the media module stand-in opened last (0
// before any): what the media part records and the module's messages name.
struct OpenedChannels {
    uint64_t video = 0, raw = 0, audio = 0;
};
OpenedChannels LastOpened();
// The frame type of the last compressed frame or NAL frame written.
uint32_t LastVideoFrameType();
// The SDK audio code a player's media description reports from now on
// (8 kHz mono, 16 bits); 0 (the start): the player has no description.
void SetPlayerAudioCode(uint32_t sdkCode);

// Formatting of recorded arguments, for building expected call texts.
std::string Arg(uint64_t v);
std::string Arg(int64_t v);
std::string Arg(const void *p);
std::string Arg(const char *s);
inline std::string Arg(uint32_t v) { return Arg(static_cast<uint64_t>(v)); }
inline std::string Arg(int32_t v) { return Arg(static_cast<int64_t>(v)); }
inline std::string Arg(uint8_t v) { return Arg(static_cast<uint64_t>(v)); }

// Internal to the fakes: records the call, returns the set result.
uint32_t Record(const char *name, const std::vector<std::string> &args);
Outs CurrentOuts();
void StoreCustomDataFun(PFUN_CBCD_ONRECVCUSTOMDATA fun);
void RunAfterSysInit();
void StorePreStart(const PreStart &p);

}  // namespace ApiFake
