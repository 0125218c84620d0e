// Typed accessors of the device-information block: OS and application
// versions, device name, device id, bind mid, language and the seven
// location values. Same family rules and locking as the certificate
// accessors (mecf_param.cpp): the store's mutex around each lookup, compare,
// copy and raise; announcements (DEV-INFO with the item's content bit) after
// it is released.
//
// The versions, the device id and the location values belong to the own
// device only: their setters take a key id and refuse any other with 1
// before looking at anything else. Text getters return pointers into the
// record, valid while the record lives.
#include <cstring>

#include "cos_log.h"
#include "mecf_int.h"

namespace {

// Content bits of a DEV-INFO change, one per item.
constexpr uint32_t kBitLanguage = 1;
constexpr uint32_t kBitAppVersion = 2;
constexpr uint32_t kBitOsVersion = 4;
constexpr uint32_t kBitName = 8;
constexpr uint32_t kBitDeviceId = 16;
constexpr uint32_t kBitCountry = 64;
constexpr uint32_t kBitArea = 128;
constexpr uint32_t kBitRegion = 256;
constexpr uint32_t kBitCity = 512;
constexpr uint32_t kBitCounty = 1024;
constexpr uint32_t kBitIsp = 2048;
constexpr uint32_t kBitIp = 4096;

using S = MecfScope;
// A device-information change: dirty +1, the own record's sign +1, and
// DEV-INFO with the item's bit for the records of the sync scope.
constexpr stru_MECF_RULE DevRule(uint32_t uiBit, MecfScope enSync) {
    // The braces fill stru_MECF_RULE by position, so their order must follow the struct's member
    // order. With scope S::None and bit 0 the rule still raises dirty and signs the own record but
    // names no records to announce to, which is what kQuietRule relies on.
    return {EN_MECF_FILE_DEVINF, 1, MecfSign::DevInf, S::Own, enSync, EN_MECF_CFG_TYPE_DEVINFO, uiBit, S::None, 0};
}
// Used by Mecf_ParamSet200_DevName and Mecf_ParamSet_BindMid. The value is stored, counted dirty
// and signed like any other change, but no DEV-INFO goes out.
constexpr stru_MECF_RULE kQuietRule = DevRule(0, S::None);

// Casts to unsigned long long so every %llu in this file gets exactly that type, even where
// uint64_t is a different type.
unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

using DevText = char (stru_MECF_DEVINF::*)[MECF_TEXT_LEN];

// One own-by-check text member.
struct OwnText {
    // Pointer to the char array in stru_MECF_DEVINF that this entry reads and writes.
    DevText field;
    const char *pucExpr;    // the NULL text's expression
    const char *pucRefuse;  // ERR for another key id (the key id)
    // Change and same-value log texts. The first flag is true exactly where the formats carry
    // [%llu].
    stru_MECF_STR_TEXT stText;
    // Built by DevRule with the item's bit and scope S::Own, so changes are announced only for the
    // own device's records.
    stru_MECF_RULE stRule;
};

// Chooses the argument count from pucText: with text the format needs %llu then %s, without it
// only %llu. The formats arrive as variables, so the nonliteral-format warning is silenced around
// the call.
void LogKeyed(const char *pucFn, uint32_t uiLevel, const char *pucFmt, uint64_t ullKeyId, const char *pucText) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (pucText != nullptr) {
        Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, uiLevel, pucFmt, Ull(ullKeyId), pucText);
    } else {
        Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, uiLevel, pucFmt, Ull(ullKeyId));
    }
#pragma GCC diagnostic pop
}

// Extra check handed to the generic setters that accepts every value, leaving validation to the
// callers in this file.
constexpr auto kNoCheck = [](stru_MECF_KEYID_INF *) { return uint32_t{COS_OK}; };

// Wraps the member pointer in a lambda returning a reference to that array in the looked-up
// record. Mecf_ParamSetText can then do the locked compare, copy and raise for any device text.
uint32_t SetDevText(const char *pucFn, uint64_t ullKeyId, DevText field, const char *pucValue, const char *pucExpr,
                    const stru_MECF_RULE &stRule, const stru_MECF_STR_TEXT &stText) {
    return Mecf_ParamSetText(
        pucFn, ullKeyId, [&](stru_MECF_KEYID_INF *p) -> char(&)[MECF_TEXT_LEN] { return p->stDevInf.*field; },
        pucValue, pucExpr, stRule, stText, kNoCheck);
}

uint32_t SetOwnText(const char *pucFn, uint64_t ullKeyId, const char *pucValue, const OwnText &m) {
    // The key id is checked before the value, so another key id gets COS_ERR even when pucValue is
    // null. Key 5 asking for the OS version logs "CFG_OP 5 Cant Set OS Version" and returns
    // COS_ERR.
    if (ullKeyId != MECF_KEYID_OWNER) {
        LogKeyed(pucFn, EN_COS_LOG_LVL_ERR, m.pucRefuse, ullKeyId, nullptr);
        return COS_ERR;
    }
    // Passes MECF_KEYID_OWNER explicitly; after the check above it equals ullKeyId.
    return SetDevText(pucFn, MECF_KEYID_OWNER, m.field, pucValue, m.pucExpr, m.stRule, m.stText);
}

// A keyed text getter; logs the value with the key id when a text is given.
const char *GetDevText(const char *pucFn, uint64_t ullKeyId, DevText field, const char *pucFmt) {
    // Holds the store's lock only while this function runs. The pointer returned below is read
    // after the lock is released.
    MecfRecordLock r(ullKeyId);
    // An unknown key id yields nullptr and logs nothing.
    if (!r) return nullptr;
    const char *t = r->stDevInf.*field;
    // A null format (the device name getter) skips logging but still returns the text.
    if (pucFmt != nullptr) LogKeyed(pucFn, EN_COS_LOG_LVL_INFO, pucFmt, ullKeyId, t);
    return t;
}

// A device name or bind mid at least this long is refused, not cut.
bool TooLong(const char *pucText) { return strnlen(pucText, MECF_TEXT_LEN) >= MECF_TEXT_LEN; }

// Shared by both device name setters, which differ only in their rule.
constexpr stru_MECF_STR_TEXT kNameText{"CFG_OP [%llu] Device Name Change From %s To %s",
                                       "CFG_OP [%llu] Set The Same Device Name:%s ", true, false};

uint32_t SetDevName(const char *pucFn, uint64_t ullKeyId, const char *pucDevName, const stru_MECF_RULE &stRule) {
    // Null, empty and over-long names are refused with COS_ERR_PARAM before any lookup. A name of
    // MECF_TEXT_LEN - 1 characters fits with its terminator; one of MECF_TEXT_LEN characters is
    // refused rather than cut.
    if (pucDevName == nullptr || pucDevName[0] == '\0' || TooLong(pucDevName)) {
        // A null name is logged as "(null)" so %s never receives a null pointer.
        LogKeyed(pucFn, EN_COS_LOG_LVL_ERR, "CFG_OP [%llu] Set DevName:%s ", ullKeyId,
                 pucDevName != nullptr ? pucDevName : "(null)");
        return COS_ERR_PARAM;
    }
    // Unlike the own-only items, any key id may have its name set here.
    return SetDevText(pucFn, ullKeyId, &stru_MECF_DEVINF::name, pucDevName, "(_VOID *)(pucDevName)", stRule,
                      kNameText);
}

// Own-by-check members: versions, device id and the location values.
constexpr OwnText kOsVersion{&stru_MECF_DEVINF::os_version, "(_VOID *)(pucVersion)",
                             "CFG_OP %llu Cant Set OS Version",
                             {"CFG_OP OS Version Change From %s To %s", "CFG_OP Set The Same OS Version:%s ", false,
                              false},
                             DevRule(kBitOsVersion, S::Own)};
// The two version entries log without the key id: their formats have no [%llu] and their first
// flag is false.
constexpr OwnText kAppVersion{&stru_MECF_DEVINF::app_version, "(_VOID *)(pucVersion)",
                              "CFG_OP %llu Cant Set APP Version",
                              {"CFG_OP APP Version Change From %s To %s", "CFG_OP SetThe Same APP Version:%s ", false,
                               false},
                              DevRule(kBitAppVersion, S::Own)};
// Device id and the location entries below log with the key id and announce with their own bit
// under scope S::Own.
constexpr OwnText kDeviceId{&stru_MECF_DEVINF::deviceid, "(_VOID *)(pucDevId)", "CFG_OP %llu Cant Set DEVICE ID",
                            {"CFG_OP [%llu] DEVICE ID Change From %s To %s", "CFG_OP [%llu] Set The Same DEVICE ID %s ",
                             true, false},
                            DevRule(kBitDeviceId, S::Own)};
constexpr OwnText kCountry{&stru_MECF_DEVINF::country_id, "(_VOID *)(pucCountryId)", "CFG_OP %llu Cant Set COUNTRY ID",
                           {"CFG_OP [%llu] COUNTRY ID Change From %s To %s",
                            "CFG_OP [%llu] Set The Same COUNTRY ID %s ", true, false},
                           DevRule(kBitCountry, S::Own)};
constexpr OwnText kArea{&stru_MECF_DEVINF::area_id, "(_VOID *)(pucAreaId)", "CFG_OP %llu Cant Set AREA ID",
                        {"CFG_OP [%llu] AREA ID Change From %s To %s", "CFG_OP [%llu] Set The Same AREA ID %s ", true,
                         false},
                        DevRule(kBitArea, S::Own)};
constexpr OwnText kRegion{&stru_MECF_DEVINF::region_id, "(_VOID *)(pucRegiodId)", "CFG_OP %llu Cant Set REGION ID",
                          {"CFG_OP [%llu] REGION ID Change From %s To %s", "CFG_OP [%llu] Set The Same REGION ID %s ",
                           true, false},
                          DevRule(kBitRegion, S::Own)};
constexpr OwnText kCity{&stru_MECF_DEVINF::city_id, "(_VOID *)(pucCityId)", "CFG_OP %llu Cant Set CITY ID",
                        {"CFG_OP [%llu] CITY ID Change From %s To %s", "CFG_OP [%llu] Set The Same CITY ID %s ", true,
                         false},
                        DevRule(kBitCity, S::Own)};
constexpr OwnText kCounty{&stru_MECF_DEVINF::county_id, "(_VOID *)(pucCountyId)", "CFG_OP %llu Cant Set COUNTY ID",
                          {"CFG_OP [%llu] COUNTY ID Change From %s To %s", "CFG_OP [%llu] Set The Same COUNTY ID %s ",
                           true, false},
                          DevRule(kBitCounty, S::Own)};
constexpr OwnText kIsp{&stru_MECF_DEVINF::isp_id, "(_VOID *)(pucISPId)", "CFG_OP %llu Cant Set ISP ID",
                       {"CFG_OP [%llu] ISP ID Change From %s To %s", "CFG_OP [%llu] Set The Same ISP ID %s ", true,
                        false},
                       DevRule(kBitIsp, S::Own)};
constexpr OwnText kIp{&stru_MECF_DEVINF::ip, "(_VOID *)(pucDevIp)", "CFG_OP %llu Cant Set DEVICE IP",
                      {"CFG_OP [%llu] DEVICE IP Change From %s To %s", "CFG_OP [%llu] Set The Same DEVICE IP %s ",
                       true, false},
                      DevRule(kBitIp, S::Own)};

}  // namespace

// Any key id other than the owner's returns COS_ERR with nothing stored.
uint32_t Mecf_ParamSet_OsVersion(uint64_t ullKeyId, const char *pucVersion) {
    return SetOwnText(__FUNCTION__, ullKeyId, pucVersion, kOsVersion);
}

// Any key id may be read. Returns nullptr when no record exists for it.
const char *Mecf_ParamGet_OsVersion(uint64_t ullKeyId) {
    return GetDevText(__FUNCTION__, ullKeyId, &stru_MECF_DEVINF::os_version, "CFG_OP [%llu] OS Version Is:%s ");
}

uint32_t Mecf_ParamSet_AppVersion(uint64_t ullKeyId, const char *pucVersion) {
    return SetOwnText(__FUNCTION__, ullKeyId, pucVersion, kAppVersion);
}

const char *Mecf_ParamGet_AppVersion(uint64_t ullKeyId) {
    return GetDevText(__FUNCTION__, ullKeyId, &stru_MECF_DEVINF::app_version, "CFG_OP [%llu] APP Version Is:%s ");
}

uint32_t Mecf_ParamSet_DevName(uint64_t ullKeyId, const char *pucDevName) {
    // Scope S::Any: a name change raises DEV-INFO with bit 8 for the records of any scope.
    static constexpr stru_MECF_RULE kRule = DevRule(kBitName, S::Any);
    return SetDevName(__FUNCTION__, ullKeyId, pucDevName, kRule);
}

uint32_t Mecf_ParamSet200_DevName(uint64_t ullKeyId, const char *pucDevName) {
    // Same checks and store as Mecf_ParamSet_DevName, but with kQuietRule no DEV-INFO is raised.
    return SetDevName(__FUNCTION__, ullKeyId, pucDevName, kQuietRule);
}

const char *Mecf_ParamGet_DevName(uint64_t ullKeyId) {
    // Passes no format, so reading the name leaves no log line.
    return GetDevText(__FUNCTION__, ullKeyId, &stru_MECF_DEVINF::name, nullptr);
}

uint32_t Mecf_ParamSet_BindMid(uint64_t ullKeyId, const char *pucBindMid) {
    static constexpr stru_MECF_STR_TEXT kText{"CFG_OP [%llu] Bind Mid Change From %s To %s",
                                              "CFG_OP [%llu] Set The Same Bind Mid:%s ", true, false};
    // A null bind mid is rejected by the macro. An empty one passes, unlike an empty device name.
    COS_CHECK_PTR(COS_LOGSTR, pucBindMid);
    // Same length limit as device names: MECF_TEXT_LEN characters or more is COS_ERR_PARAM.
    if (TooLong(pucBindMid)) {
        LogKeyed(__FUNCTION__, EN_COS_LOG_LVL_ERR, "CFG_OP [%llu] Set Bind Mid:%s ", ullKeyId, pucBindMid);
        return COS_ERR_PARAM;
    }
    // The bind mid is set by the account module and never announced.
    return SetDevText(__FUNCTION__, ullKeyId, &stru_MECF_DEVINF::bind_mid, pucBindMid, "(_VOID *)(pucBindMid)",
                      kQuietRule, kText);
}

const char *Mecf_ParamGet_BindMid(uint64_t ullKeyId) {
    return GetDevText(__FUNCTION__, ullKeyId, &stru_MECF_DEVINF::bind_mid, "CFG_OP [%llu] Get Bind Mid:%s ");
}

// Owner-only, like the versions: another key id gets COS_ERR.
uint32_t Mecf_ParamSet_DeviceId(uint64_t ullKeyId, const char *pucDevId) {
    return SetOwnText(__FUNCTION__, ullKeyId, pucDevId, kDeviceId);
}

const char *Mecf_ParamGet_DeviceId(uint64_t ullKeyId) {
    return GetDevText(__FUNCTION__, ullKeyId, &stru_MECF_DEVINF::deviceid, "CFG_OP [%llu] Get DeviceId:%s ");
}

uint32_t Mecf_ParamSet_Language(uint64_t ullKeyId, uint32_t uiLanguage) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP [%llu] Languane Change From %u To %u ",
                                              "CFG_OP [%llu] Set The Same LANGUAGE:%u ", MecfLogArgs::Key};
    // Scope S::Any, like the device name: the change raises DEV-INFO with bit 1 for records of any
    // scope.
    static constexpr stru_MECF_RULE kRule = DevRule(kBitLanguage, S::Any);
    // The lambda gives Mecf_ParamSetNum a reference into the looked-up record, so the compare and
    // store happen under the store's lock.
    return Mecf_ParamSetNum(
        __FUNCTION__, ullKeyId, 0, [](stru_MECF_KEYID_INF *p) -> uint32_t & { return p->stDevInf.language; },
        uiLanguage, kRule, kText);
}

uint32_t Mecf_ParamGet_Language(uint64_t ullKeyId, uint32_t *puiLanguane) {
    // The value is read through the lambda into *puiLanguane. The expression text names that
    // output pointer.
    const uint32_t rc = Mecf_ParamGetNum(
        ullKeyId, puiLanguane, "(_VOID *)(puiLanguane)", [](stru_MECF_KEYID_INF *p) { return p->stDevInf.language; },
        [] { return false; });
    // Logged only on COS_OK, because only then is *puiLanguane known to hold a value to
    // dereference.
    if (rc == COS_OK) COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get Language:%u ", Ull(ullKeyId), *puiLanguane);
    return rc;
}

// All seven location setters are owner-only through SetOwnText. Each one's entry carries its own
// content bit, from 64 (country) to 4096 (ip).
uint32_t Mecf_ParamSet_CountryId(uint64_t k, const char *p) { return SetOwnText(__FUNCTION__, k, p, kCountry); }
uint32_t Mecf_ParamSet_AreaId(uint64_t k, const char *p) { return SetOwnText(__FUNCTION__, k, p, kArea); }
uint32_t Mecf_ParamSet_RegionId(uint64_t k, const char *p) { return SetOwnText(__FUNCTION__, k, p, kRegion); }
uint32_t Mecf_ParamSet_CityId(uint64_t k, const char *p) { return SetOwnText(__FUNCTION__, k, p, kCity); }
uint32_t Mecf_ParamSet_CountyId(uint64_t k, const char *p) { return SetOwnText(__FUNCTION__, k, p, kCounty); }
uint32_t Mecf_ParamSet_ISPId(uint64_t k, const char *p) { return SetOwnText(__FUNCTION__, k, p, kIsp); }
uint32_t Mecf_ParamSet_DeviceIP(uint64_t k, const char *p) { return SetOwnText(__FUNCTION__, k, p, kIp); }

// The location getters accept any key id and log the value with it. They return nullptr when the
// key id has no record.
const char *Mecf_ParamGet_CountryId(uint64_t k) {
    return GetDevText(__FUNCTION__, k, &stru_MECF_DEVINF::country_id, "CFG_OP [%llu] Get COUNTRY ID:%s ");
}
const char *Mecf_ParamGet_AreaId(uint64_t k) {
    return GetDevText(__FUNCTION__, k, &stru_MECF_DEVINF::area_id, "CFG_OP [%llu] Get AREA ID:%s ");
}
const char *Mecf_ParamGet_RegionId(uint64_t k) {
    return GetDevText(__FUNCTION__, k, &stru_MECF_DEVINF::region_id, "CFG_OP [%llu] Get REGION ID:%s ");
}
const char *Mecf_ParamGet_CityId(uint64_t k) {
    return GetDevText(__FUNCTION__, k, &stru_MECF_DEVINF::city_id, "CFG_OP [%llu] Get CITY ID:%s ");
}
const char *Mecf_ParamGet_CountyId(uint64_t k) {
    return GetDevText(__FUNCTION__, k, &stru_MECF_DEVINF::county_id, "CFG_OP [%llu] Get COUNTY ID:%s ");
}
const char *Mecf_ParamGet_ISPId(uint64_t k) {
    return GetDevText(__FUNCTION__, k, &stru_MECF_DEVINF::isp_id, "CFG_OP [%llu] Get ISP ID:%s ");
}
const char *Mecf_ParamGet_DeviceIP(uint64_t k) {
    return GetDevText(__FUNCTION__, k, &stru_MECF_DEVINF::ip, "CFG_OP [%llu] Get DEVICE IP:%s ");
}
