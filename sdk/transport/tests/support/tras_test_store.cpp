// The real configuration store for tests and the tool; see tras_test_store.h.
#include "tras_test_store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "cos_platform.h"
#include "cos_test_dir.h"
#include "tras.h"
#include "tras_base.h"

namespace {

using GetText = const char *(*)(uint64_t);
using SetTextFn = uint32_t (*)(uint64_t, const char *);

// A getter and a setter of one text field, both taking a key id; a null setter marks a field that
// can only be read, as "cpass" is.
struct TextField {
    GetText get;
    SetTextFn set;
};

// Own-only setters of the certificate, in the key-id form of the table.
template <uint32_t (*F)(const char *)>
uint32_t OwnSet(uint64_t, const char *v) { return F(v); }
// Adapts an owner-only getter to the table's key-id form by ignoring the key, so reading such a
// field for a peer key returns the owner's value.
template <const char *(*F)()>
const char *OwnGet(uint64_t) { return F(); }

// The table is built once, on the first call, as a function-local static. Fields are found by
// their exact name, and the callers report any name that is not in it.
const std::map<std::string, TextField> &TextFields() {
    static const std::map<std::string, TextField> t = {
        {"company_id", {&OwnGet<Mecf_ParamGet_CompanyId>, &OwnSet<Mecf_ParamSet_CompanyId>}},
        {"company_key", {&OwnGet<Mecf_ParamGet_CompanyKey>, &OwnSet<Mecf_ParamSet_CompanyKey>}},
        {"app_id", {&OwnGet<Mecf_ParamGet_AppId>, &OwnSet<Mecf_ParamSet_AppId>}},
        {"symbol", {&OwnGet<Mecf_ParamGet_Symbol>, &OwnSet<Mecf_ParamSet_Symbol>}},
        {"cpass", {&OwnGet<Mecf_ParamGet_CPass>, nullptr}},
        {"plat_version", {&Mecf_ParamGet_SDKVersion, &Mecf_ParamSet_SDKVersion}},
        {"auth_serv", {&Mecf_ParamGet_AuthAddr, &Mecf_ParamSet_AuthAddr}},
        {"user_serv", {&Mecf_ParamGet_UserAddr, &Mecf_ParamSet_UserAddr}},
        {"info_serv", {&Mecf_ParamGet_InfoAddr, &Mecf_ParamSet_InfoAddr}},
        {"push_serv", {&Mecf_ParamGet_PushAddr, &Mecf_ParamSet_PushAddr}},
        {"cloud_serv", {&Mecf_ParamGet_CloudAddr, &Mecf_ParamSet_CloudAddr}},
        {"comm_serv", {&Mecf_ParamGet_CommAddr, &Mecf_ParamSet_CommAddr}},
        {"country_id", {&Mecf_ParamGet_CountryId, &Mecf_ParamSet_CountryId}},
        {"area_id", {&Mecf_ParamGet_AreaId, &Mecf_ParamSet_AreaId}},
        {"region_id", {&Mecf_ParamGet_RegionId, &Mecf_ParamSet_RegionId}},
        {"city_id", {&Mecf_ParamGet_CityId, &Mecf_ParamSet_CityId}},
        {"county_id", {&Mecf_ParamGet_CountyId, &Mecf_ParamSet_CountyId}},
        {"isp_id", {&Mecf_ParamGet_ISPId, &Mecf_ParamSet_ISPId}},
        {"ip", {&Mecf_ParamGet_DeviceIP, &Mecf_ParamSet_DeviceIP}},
    };
    return t;
}

// A peer's record exists once a value of it is set.
void EnsureKey(uint64_t key) {
    // The owner key is never added. A peer key is added as a streamer only when the store lacks
    // it, so repeated sets do not add it twice. A failed add is reported without ending the test.
    if (key != MECF_KEYID_OWNER && Mecf_MemKeyIdIsExist(key) == 0) {
        EXPECT_EQ(0u, Mecf_AddKeyId(key, EN_MECF_SERVICE_TYPE_STREAMER)) << key;
    }
}

// What the first Reset since the last Stop found, which Stop puts back: a
// test leaves the process as it found it.
struct Found {
    // Set by the first Reset after its snapshot and cleared by Stop, so each Reset/Stop cycle
    // captures the settings exactly once.
    bool held = false;
    std::optional<std::string> work;  // none when no work folder was set
    stru_TRAS_DEPLOY_CFG deploy{};
};
// The one snapshot of the process, shared by Reset and Stop.
Found &Kept() {
    static Found f;
    return f;
}

// The work folder of the process when nobody set one.
void EnsureWorkPath() {
    // Static, so the temporary folder is created once and stays alive for the rest of the process,
    // and later resets reuse it.
    static std::unique_ptr<CosTestDir> dir;
    const char *work = Cos_GetWorkPath();
    // A work path that is set and not empty is kept; a null or empty one is replaced by the
    // temporary folder.
    if (work != nullptr && work[0] != '\0') return;
    if (!dir) dir = std::make_unique<CosTestDir>();
    Cos_SetWorkPath(dir->path().c_str());
}

}  // namespace

void TrasTestStore_Reset(uint32_t uiRole) {
    Found &found = Kept();
    // Only the first Reset since Stop takes the snapshot, so later Resets do not overwrite the
    // originals with their own changes (the UPnP switch, the temporary folder).
    if (!found.held) {
        const char *work = Cos_GetWorkPath();
        found.work = work != nullptr ? std::optional<std::string>(work) : std::nullopt;
        Tras_GetDeployCfg(&found.deploy);
        found.held = true;
    }
    // Reads the whole deployment record and writes it back with only the UPnP flag changed, so
    // every other setting is kept.
    if (TrasBase_Get() == nullptr) {
        stru_TRAS_DEPLOY_CFG cfg;
        Tras_GetDeployCfg(&cfg);
        cfg.ucUpnpEnable = 0;
        Tras_SetDeployCfg(&cfg);
    }
    // Ends any store left from before, so the new one starts empty. The work folder and the
    // threadless mode must both be in place before Init.
    Mecf_Destroy();
    EnsureWorkPath();
    Mecf_SetThreadless(true);
    // An Init failure is recorded, and the test goes on.
    EXPECT_EQ(0u, Mecf_Init(uiRole, "C", "A", nullptr));
}

void TrasTestStore_Stop() {
    Mecf_Destroy();
    // Restores threaded mode, so a later Init made outside these helpers starts with its thread.
    Mecf_SetThreadless(false);
    Found &found = Kept();
    // A Stop with no Reset before it leaves the work folder and the deployment settings untouched.
    if (!found.held) return;
    // No captured work path puts back null, which is how the process was found.
    Cos_SetWorkPath(found.work ? found.work->c_str() : nullptr);
    // Refused while a base still exists (the test left one behind).
    Tras_SetDeployCfg(&found.deploy);
    found.held = false;
}

void TrasTestStore_SetText(uint64_t key, const std::string &field, const std::string &value) {
    auto it = TextFields().find(field);
    // ASSERT returns from this helper, so nothing is set when the field is unknown or read-only.
    ASSERT_TRUE(it != TextFields().end() && it->second.set != nullptr) << field;
    // The peer's record must exist before its setter runs.
    EnsureKey(key);
    EXPECT_EQ(0u, it->second.set(key, value.c_str())) << field << "=" << value;
}

std::string TrasTestStore_Text(uint64_t key, const std::string &field) {
    auto it = TextFields().find(field);
    // An unknown field adds a failure and returns "". A null from the getter also gives "", so an
    // unset field and an empty one look the same.
    if (it == TextFields().end()) {
        ADD_FAILURE() << field;
        return "";
    }
    const char *t = it->second.get(key);
    return t != nullptr ? t : "";
}

void TrasTestStore_SetNum(uint64_t key, const std::string &field, uint32_t value) {
    EnsureKey(key);
    uint32_t a = 0;
    uint32_t b = 0;
    if (field == "language") {
        EXPECT_EQ(0u, Mecf_ParamSet_Language(key, value));
    } else if (field == "auth_status" || field == "auth_time") {
        // Status and time share one setter, so both are read, one is replaced and both are written
        // back. For example, setting auth_time to 100 when the status is 1 writes (1, 100). A
        // failed read leaves both at 0.
        Mecf_GetAuthStatus(key, &a, &b);
        (field == "auth_status" ? a : b) = value;
        EXPECT_EQ(0u, Mecf_SetAuthStatus(key, a, b));
    } else if (field == "auth_region" || field == "request_region") {
        Mecf_ParamGet_Region(key, &a, &b);
        (field == "auth_region" ? a : b) = value;
        EXPECT_EQ(0u, Mecf_ParamSet_Region(key, a, b));
    } else if (field == "os_type") {
        EXPECT_EQ(0u, Mecf_ParamSet_OsType(key, value));
    } else if (field == "regist") {
        // The registration flag takes no key, yet EnsureKey above has already added a peer key.
        EXPECT_EQ(0u, Mecf_ParamSet_RegistFlag(value));
    } else {
        ADD_FAILURE() << field;
    }
}

// Returns 0 for an unknown field (after adding a failure) and when the getter leaves the value
// unset.
uint32_t TrasTestStore_Num(uint64_t key, const std::string &field) {
    uint32_t a = 0;
    uint32_t b = 0;
    if (field == "language") {
        Mecf_ParamGet_Language(key, &a);
    } else if (field == "auth_status" || field == "auth_time") {
        Mecf_GetAuthStatus(key, &a, &b);
        // The time is the second value of the pair.
        if (field == "auth_time") a = b;
    } else if (field == "auth_region" || field == "request_region") {
        Mecf_ParamGet_Region(key, &a, &b);
        if (field == "request_region") a = b;
    } else if (field == "os_type") {
        Mecf_ParamGet_OsType(key, &a);
    } else if (field == "regist") {
        Mecf_ParamGet_RegistFlag(&a);
    } else {
        ADD_FAILURE() << field;
    }
    return a;
}

void TrasTestStore_SetUser(uint64_t key, const std::string &user, const std::string &pwd) {
    EnsureKey(key);
    // The owner uses the owner-only setter, and any other key uses the peer form.
    if (key == MECF_KEYID_OWNER) {
        EXPECT_EQ(0u, Mecf_ParamSet_User(user.c_str(), pwd.c_str()));
    } else {
        EXPECT_EQ(0u, Mecf_ParamSet_PeerUser(key, user.c_str(), pwd.c_str()));
    }
}

// No key record is ensured here. The cpass stored this way reads back through the "cpass" text
// field.
void TrasTestStore_SetCid(uint64_t llidCid, const std::string &cpass) {
    EXPECT_EQ(0u, Mecf_ParamSet_Cid(llidCid, cpass.c_str()));
}
