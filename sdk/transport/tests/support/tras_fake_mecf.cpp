// In-memory configuration store stand-in; see tras_fake_mecf.h.
#include "tras_fake_mecf.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "cos_str.h"

namespace {

// Each stored text is a fixed buffer of this size; SetTextLocked bounds every write by it, so
// getters can hand callers a stable char buffer of known length.
constexpr size_t kTextLen = 256;
using Text = std::array<char, kTextLen>;

// Both maps create a field on first access: a text starts empty and a number starts at 0, so
// reading a field never set still succeeds on an existing record.
struct Record {
    // std::map never moves its nodes on insert, so a pointer from TextOf stays valid while other
    // fields are added; only Reset, by clearing g_records, frees them.
    std::map<std::string, Text> texts;      // node-stable: getters hand out pointers
    std::map<std::string, uint32_t> nums;
};

// Guards g_records, g_cid and g_added; g_ext's fields are atomics, and CopyAll stores them without
// taking this lock.
std::mutex g_mutex;
// The own record exists from the start and again after each Reset; any other key id exists only
// after Mecf_AddKeyId or a TrasFakeMecf_Set* seed, and until then the store's operations on it
// return 2.
std::map<uint64_t, Record> g_records{{MECF_OWN_KEYID, Record{}}};
uint64_t g_cid = 0;
// Appended once per Mecf_AddKeyId call, so an id added twice appears twice.
std::vector<uint64_t> g_added;
stru_MECF_EXT_FUNCS g_ext;

// The caller holds g_mutex; NULL means no record, which callers turn into the error code 2.
Record *Find(uint64_t id) {
    auto it = g_records.find(id);
    return it == g_records.end() ? nullptr : &it->second;
}

// The stored text (made empty on first use), or NULL without a record.
char *TextOf(uint64_t id, const char *field) {
    Record *r = Find(id);
    if (r == nullptr) return nullptr;
    // try_emplace keeps an existing text and inserts a zeroed array otherwise, so the first get of
    // any field creates it and returns "".
    return r->texts.try_emplace(field, Text{}).first->second.data();
}

// The caller holds g_mutex. It returns 2 for a NULL value or an unknown id: SetText(7, "isp_id",
// "x") with no record 7 stores nothing and creates no record.
uint32_t SetTextLocked(uint64_t id, const char *field, const char *value) {
    if (value == nullptr) return 2;
    char *t = TextOf(id, field);
    if (t == nullptr) return 2;
    Cos_Vsnprintf(t, kTextLen, "%s", value);
    return 0;
}

uint32_t GetNum(uint64_t id, const char *field, uint32_t *out) {
    if (out == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(id);
    if (r == nullptr) return 2;
    *out = r->nums[field];
    return 0;
}

uint32_t SetNum(uint64_t id, const char *field, uint32_t v) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(id);
    if (r == nullptr) return 2;
    r->nums[field] = v;
    return 0;
}

char *GetText(uint64_t id, const char *field) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The lock covers only the lookup; the returned buffer is read and written by the caller after
    // it is released.
    return TextOf(id, field);
}

uint32_t SetText(uint64_t id, const char *field, const char *value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return SetTextLocked(id, field, value);
}

// A NULL source field leaves the destination untouched, so a table holding only some functions
// registers or clears just those. With clear set, any non-NULL source field empties the
// destination, whichever function it currently holds.
template <class F>
void CopyField(std::atomic<F> &dst, const std::atomic<F> &src, bool clear) {
    if (src.load() == nullptr) return;
    dst.store(clear ? nullptr : src.load());
}

void CopyAll(const stru_MECF_EXT_FUNCS *f, bool clear) {
    CopyField(g_ext.pfunTras_SetUpdateState, f->pfunTras_SetUpdateState, clear);
    CopyField(g_ext.pfunTras_SetDevBaseInfChgFlag, f->pfunTras_SetDevBaseInfChgFlag, clear);
    CopyField(g_ext.pfunTras_SetUsrInfo, f->pfunTras_SetUsrInfo, clear);
    CopyField(g_ext.pfunTras_Httpclient_SendAsyncPostRequest, f->pfunTras_Httpclient_SendAsyncPostRequest, clear);
    CopyField(g_ext.pfunTras_Http_DecrBuffer, f->pfunTras_Http_DecrBuffer, clear);
    CopyField(g_ext.pfunTras_SetGetInfServAddr, f->pfunTras_SetGetInfServAddr, clear);
    CopyField(g_ext.pfunTras_GetInfServAddrState, f->pfunTras_GetInfServAddrState, clear);
    CopyField(g_ext.pfunTras_SetGetMsgServAddr, f->pfunTras_SetGetMsgServAddr, clear);
}

}  // namespace

// Pointers that getters handed out before this call point into freed records afterwards.
void TrasFakeMecf_Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
    g_records[MECF_OWN_KEYID] = Record{};
    g_cid = 0;
    g_added.clear();
    g_ext.pfunTras_SetUpdateState.store(nullptr);
    g_ext.pfunTras_SetDevBaseInfChgFlag.store(nullptr);
    g_ext.pfunTras_SetUsrInfo.store(nullptr);
    g_ext.pfunTras_Httpclient_SendAsyncPostRequest.store(nullptr);
    g_ext.pfunTras_Http_DecrBuffer.store(nullptr);
    g_ext.pfunTras_SetGetInfServAddr.store(nullptr);
    g_ext.pfunTras_GetInfServAddrState.store(nullptr);
    g_ext.pfunTras_SetGetMsgServAddr.store(nullptr);
}

void TrasFakeMecf_SetText(uint64_t llidKeyId, const std::string &field, const std::string &value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Unlike the store's own setters, seeding creates a missing record first, so a test can give a
    // peer values before Mecf_AddKeyId is ever called.
    g_records.try_emplace(llidKeyId);
    SetTextLocked(llidKeyId, field.c_str(), value.c_str());
}

std::string TrasFakeMecf_Text(uint64_t llidKeyId, const std::string &field) {
    const char *t = GetText(llidKeyId, field.c_str());
    return t ? t : "";
}

void TrasFakeMecf_SetNum(uint64_t llidKeyId, const std::string &field, uint32_t value) {
    {
        // The lock is released before SetNum, which takes g_mutex itself; std::mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_records.try_emplace(llidKeyId);
    }
    SetNum(llidKeyId, field.c_str(), value);
}

uint32_t TrasFakeMecf_Num(uint64_t llidKeyId, const std::string &field) {
    uint32_t v = 0;
    // v stays 0 when GetNum fails, so an unknown record and an unset field both read as 0.
    GetNum(llidKeyId, field.c_str(), &v);
    return v;
}

void TrasFakeMecf_SetUser(uint64_t id, const std::string &user, const std::string &pwd) {
    TrasFakeMecf_SetText(id, "user", user);
    TrasFakeMecf_SetText(id, "pwd", pwd);
}

// Goes through the store's setter, so it sets g_cid as well as the own record's "cpass" text.
void TrasFakeMecf_SetCid(uint64_t llidCid, const std::string &cpass) { Mecf_ParamSet_Cid(llidCid, cpass.c_str()); }
void TrasFakeMecf_SetCountryId(uint64_t id, const std::string &v) { TrasFakeMecf_SetText(id, "country_id", v); }
void TrasFakeMecf_SetLanguage(uint64_t id, uint32_t v) { TrasFakeMecf_SetNum(id, "language", v); }
void TrasFakeMecf_SetPushAddr(uint64_t id, const std::string &v) { TrasFakeMecf_SetText(id, "push_serv", v); }
void TrasFakeMecf_SetAuthAddr(uint64_t id, const std::string &v) { TrasFakeMecf_SetText(id, "auth_serv", v); }
void TrasFakeMecf_SetUserAddr(uint64_t id, const std::string &v) { TrasFakeMecf_SetText(id, "user_serv", v); }
void TrasFakeMecf_SetInfoAddr(uint64_t id, const std::string &v) { TrasFakeMecf_SetText(id, "info_serv", v); }

std::vector<uint64_t> TrasFakeMecf_AddedKeyIds() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_added;
}

stru_MECF_EXT_FUNCS &TrasFakeMecf_ExtFuncs() { return g_ext; }

// The store's operations.

uint64_t Mecf_ParamGet_Cid() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_cid;
}

uint32_t Mecf_ParamSet_Cid(uint64_t llidCid, const char *pucCPass) {
    // A NULL password returns 2 before anything changes, leaving g_cid as it was.
    if (pucCPass == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cid = llidCid;
    // The own record always exists, so with a non-NULL password this returns 0.
    return SetTextLocked(MECF_OWN_KEYID, "cpass", pucCPass);
}

char *Mecf_ParamGet_CPass() { return GetText(MECF_OWN_KEYID, "cpass"); }
char *Mecf_ParamGet_Symbol() { return GetText(MECF_OWN_KEYID, "symbol"); }
uint32_t Mecf_ParamSet_Symbol(const char *p) { return SetText(MECF_OWN_KEYID, "symbol", p); }
char *Mecf_ParamGet_CompanyId() { return GetText(MECF_OWN_KEYID, "company_id"); }
char *Mecf_ParamGet_CompanyKey() { return GetText(MECF_OWN_KEYID, "company_key"); }
char *Mecf_ParamGet_AppId() { return GetText(MECF_OWN_KEYID, "app_id"); }
char *Mecf_ParamGet_SDKVersion(uint64_t id) { return GetText(id, "plat_version"); }
uint32_t Mecf_ParamSet_SDKVersion(uint64_t id, const char *p) { return SetText(id, "plat_version", p); }
char *Mecf_ParamGet_ISPId(uint64_t id) { return GetText(id, "isp_id"); }
char *Mecf_ParamGet_CountryId(uint64_t id) { return GetText(id, "country_id"); }
uint32_t Mecf_GetServiceType(uint32_t *p) { return GetNum(MECF_OWN_KEYID, "service", p); }
uint32_t Mecf_ParamGet_Language(uint64_t id, uint32_t *p) { return GetNum(id, "language", p); }
uint32_t Mecf_ParamGet_RegistFlag(uint32_t *p) { return GetNum(MECF_OWN_KEYID, "regist", p); }
uint32_t Mecf_ParamSet_RegistFlag(uint32_t v) { return SetNum(MECF_OWN_KEYID, "regist", v); }
uint32_t Mecf_ParamSet_OsType(uint64_t id, uint32_t v) { return SetNum(id, "os_type", v); }
uint32_t Mecf_GetDeviceInfoTs(uint32_t *p) { return GetNum(MECF_OWN_KEYID, "devinfo_ts", p); }

uint32_t Mecf_ParamGet_User(uint64_t id, char **ppucUser, char **ppucPwd) {
    // Both out-pointers must be given; on success they point into the record's buffers, creating
    // empty "user" and "pwd" texts on the first call.
    if (ppucUser == nullptr || ppucPwd == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Find(id) == nullptr) return 2;
    *ppucUser = TextOf(id, "user");
    *ppucPwd = TextOf(id, "pwd");
    return 0;
}

uint32_t Mecf_GetAuthStatus(uint64_t id, uint32_t *penStatus, uint32_t *puiAuthTime) {
    if (penStatus == nullptr || puiAuthTime == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(id);
    if (r == nullptr) return 2;
    *penStatus = r->nums["auth_status"];
    *puiAuthTime = r->nums["auth_time"];
    return 0;
}

uint32_t Mecf_SetAuthStatus(uint64_t id, uint32_t uiStatus, uint32_t uiAuthTime) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(id);
    if (r == nullptr) return 2;
    r->nums["auth_status"] = uiStatus;
    r->nums["auth_time"] = uiAuthTime;
    return 0;
}

uint32_t Mecf_ParamGet_Region(uint64_t id, uint32_t *a, uint32_t *b) {
    // The lock is dropped between the two reads; if the first fails, b is left as the caller
    // passed it.
    if (GetNum(id, "auth_region", a) != 0) return 2;
    return GetNum(id, "request_region", b);
}

uint32_t Mecf_ParamSet_Region(uint64_t id, uint32_t a, uint32_t b) {
    // Stops at the first failure; since both writes target the same record, a missing record fails
    // on "auth_region" and writes neither.
    if (SetNum(id, "auth_region", a) != 0) return 2;
    return SetNum(id, "request_region", b);
}

// Each use defines the getter and setter pair for one text field of any record.
#define FAKE_ADDR(Name, field)                                                               \
    char *Mecf_ParamGet_##Name(uint64_t id) { return GetText(id, field); }                    \
    uint32_t Mecf_ParamSet_##Name(uint64_t id, const char *p) { return SetText(id, field, p); }
FAKE_ADDR(AuthAddr, "auth_serv")
FAKE_ADDR(UserAddr, "user_serv")
FAKE_ADDR(InfoAddr, "info_serv")
FAKE_ADDR(PushAddr, "push_serv")
FAKE_ADDR(CloudAddr, "cloud_serv")
FAKE_ADDR(CommAddr, "comm_serv")
#undef FAKE_ADDR

#define FAKE_OWN_TEXT(Name, field) \
    uint32_t Mecf_ParamSet_##Name(uint64_t id, const char *p) { return SetText(id, field, p); }
FAKE_OWN_TEXT(CountryId, "country_id")
FAKE_OWN_TEXT(AreaId, "area_id")
FAKE_OWN_TEXT(RegionId, "region_id")
FAKE_OWN_TEXT(CityId, "city_id")
FAKE_OWN_TEXT(CountyId, "county_id")
FAKE_OWN_TEXT(ISPId, "isp_id")
FAKE_OWN_TEXT(DeviceIP, "ip")
#undef FAKE_OWN_TEXT

uint32_t Mecf_AddKeyId(uint64_t llidKeyId, uint32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The number argument is ignored; an existing record keeps its values, yet its id is still
    // appended to g_added.
    g_records.try_emplace(llidKeyId);
    g_added.push_back(llidKeyId);
    return 0;
}

uint32_t Mecf_SetExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs) {
    // Only non-NULL entries are copied into g_ext; the caller's table itself is not kept.
    if (pstFuncs == nullptr) return 2;
    CopyAll(pstFuncs, false);
    return 0;
}

uint32_t Mecf_ClearExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs) {
    if (pstFuncs == nullptr) return 2;
    // Clears the fields that are non-NULL in pstFuncs, leaving the other registered functions in
    // place.
    CopyAll(pstFuncs, true);
    return 0;
}
