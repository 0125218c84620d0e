// In-memory configuration store stand-in; see tras_fake_mecf.h.
#include "tras_fake_mecf.h"

#include <cstring>
#include <map>
#include <mutex>

#include "cos_str.h"

namespace {

constexpr size_t kTextLen = 64;
constexpr size_t kAddrLen = 256;

struct Record {
    char user[kTextLen] = {};
    char pwd[kTextLen] = {};
    char country[kTextLen] = {};
    char pushAddr[kAddrLen] = {};
    char authAddr[kAddrLen] = {};
    char userAddr[kAddrLen] = {};
    char infoAddr[kAddrLen] = {};
    uint32_t language = 0;
    uint32_t authStatus = 0;
    uint32_t authTime = 0;
};

std::mutex g_mutex;
std::map<uint64_t, Record> g_records{{MECF_OWN_KEYID, Record{}}};
uint64_t g_cid = 0;
char g_cpass[kTextLen] = {};
std::vector<uint64_t> g_added;
stru_MECF_EXT_FUNCS g_ext;

void Copy(char *dst, size_t size, const std::string &src) { Cos_Vsnprintf(dst, size, "%s", src.c_str()); }

Record *Find(uint64_t id) {
    auto it = g_records.find(id);
    return it == g_records.end() ? nullptr : &it->second;
}

template <class F>
void CopyFields(std::atomic<F> &dst, const std::atomic<F> &src, bool clear) {
    if (src.load() == nullptr) return;
    dst.store(clear ? nullptr : src.load());
}

}  // namespace

void TrasFakeMecf_Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
    g_records[MECF_OWN_KEYID] = Record{};
    g_cid = 0;
    std::memset(g_cpass, 0, sizeof(g_cpass));
    g_added.clear();
    g_ext.pfunTras_SetUpdateState.store(nullptr);
    g_ext.pfunTras_SetDevBaseInfChgFlag.store(nullptr);
    g_ext.pfunTras_SetUsrInfo.store(nullptr);
    g_ext.pfunTras_Httpclient_SendAsyncPostRequest.store(nullptr);
    g_ext.pfunTras_Http_DecrBuffer.store(nullptr);
}

void TrasFakeMecf_SetUser(uint64_t llidKeyId, const std::string &user, const std::string &pwd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record &r = g_records[llidKeyId];
    Copy(r.user, sizeof(r.user), user);
    Copy(r.pwd, sizeof(r.pwd), pwd);
}

void TrasFakeMecf_SetCid(uint64_t llidCid, const std::string &cpass) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cid = llidCid;
    Copy(g_cpass, sizeof(g_cpass), cpass);
}

void TrasFakeMecf_SetCountryId(uint64_t llidKeyId, const std::string &country) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record &r = g_records[llidKeyId];
    Copy(r.country, sizeof(r.country), country);
}

void TrasFakeMecf_SetLanguage(uint64_t llidKeyId, uint32_t uiLanguage) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records[llidKeyId].language = uiLanguage;
}

void TrasFakeMecf_SetPushAddr(uint64_t llidKeyId, const std::string &addr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record &r = g_records[llidKeyId];
    Copy(r.pushAddr, sizeof(r.pushAddr), addr);
}

void TrasFakeMecf_SetAuthAddr(uint64_t llidKeyId, const std::string &addr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record &r = g_records[llidKeyId];
    Copy(r.authAddr, sizeof(r.authAddr), addr);
}

void TrasFakeMecf_SetUserAddr(uint64_t llidKeyId, const std::string &addr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record &r = g_records[llidKeyId];
    Copy(r.userAddr, sizeof(r.userAddr), addr);
}

void TrasFakeMecf_SetInfoAddr(uint64_t llidKeyId, const std::string &addr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record &r = g_records[llidKeyId];
    Copy(r.infoAddr, sizeof(r.infoAddr), addr);
}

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

char *Mecf_ParamGet_CPass() { return g_cpass; }

uint32_t Mecf_ParamGet_User(uint64_t llidKeyId, char **ppucUser, char **ppucPwd) {
    if (ppucUser == nullptr || ppucPwd == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(llidKeyId);
    if (r == nullptr) return 2;
    *ppucUser = r->user;
    *ppucPwd = r->pwd;
    return 0;
}

uint32_t Mecf_GetAuthStatus(uint64_t llidKeyId, uint32_t *penStatus, uint32_t *puiAuthTime) {
    if (penStatus == nullptr || puiAuthTime == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(llidKeyId);
    if (r == nullptr) return 2;
    *penStatus = r->authStatus;
    *puiAuthTime = r->authTime;
    return 0;
}

uint32_t Mecf_SetAuthStatus(uint64_t llidKeyId, uint32_t uiStatus, uint32_t uiAuthTime) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(llidKeyId);
    if (r == nullptr) return 2;
    r->authStatus = uiStatus;
    r->authTime = uiAuthTime;
    return 0;
}

char *Mecf_ParamGet_CountryId(uint64_t llidKeyId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(llidKeyId);
    return r ? r->country : nullptr;
}

uint32_t Mecf_ParamGet_Language(uint64_t llidKeyId, uint32_t *puiLanguane) {
    if (puiLanguane == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(llidKeyId);
    if (r == nullptr) return 2;
    *puiLanguane = r->language;
    return 0;
}

char *Mecf_ParamGet_PushAddr(uint64_t llidKeyId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(llidKeyId);
    return r ? r->pushAddr : nullptr;
}

char *Mecf_ParamGet_AuthAddr(uint64_t llidKeyId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(llidKeyId);
    return r ? r->authAddr : nullptr;
}

char *Mecf_ParamGet_UserAddr(uint64_t llidKeyId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(llidKeyId);
    return r ? r->userAddr : nullptr;
}

char *Mecf_ParamGet_InfoAddr(uint64_t llidKeyId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Record *r = Find(llidKeyId);
    return r ? r->infoAddr : nullptr;
}

uint32_t Mecf_AddKeyId(uint64_t llidKeyId, uint32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.try_emplace(llidKeyId);
    g_added.push_back(llidKeyId);
    return 0;
}

uint32_t Mecf_SetExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs) {
    if (pstFuncs == nullptr) return 2;
    CopyFields(g_ext.pfunTras_SetUpdateState, pstFuncs->pfunTras_SetUpdateState, false);
    CopyFields(g_ext.pfunTras_SetDevBaseInfChgFlag, pstFuncs->pfunTras_SetDevBaseInfChgFlag, false);
    CopyFields(g_ext.pfunTras_SetUsrInfo, pstFuncs->pfunTras_SetUsrInfo, false);
    CopyFields(g_ext.pfunTras_Httpclient_SendAsyncPostRequest, pstFuncs->pfunTras_Httpclient_SendAsyncPostRequest, false);
    CopyFields(g_ext.pfunTras_Http_DecrBuffer, pstFuncs->pfunTras_Http_DecrBuffer, false);
    return 0;
}

uint32_t Mecf_ClearExtFuncs(const stru_MECF_EXT_FUNCS *pstFuncs) {
    if (pstFuncs == nullptr) return 2;
    CopyFields(g_ext.pfunTras_SetUpdateState, pstFuncs->pfunTras_SetUpdateState, true);
    CopyFields(g_ext.pfunTras_SetDevBaseInfChgFlag, pstFuncs->pfunTras_SetDevBaseInfChgFlag, true);
    CopyFields(g_ext.pfunTras_SetUsrInfo, pstFuncs->pfunTras_SetUsrInfo, true);
    CopyFields(g_ext.pfunTras_Httpclient_SendAsyncPostRequest, pstFuncs->pfunTras_Httpclient_SendAsyncPostRequest, true);
    CopyFields(g_ext.pfunTras_Http_DecrBuffer, pstFuncs->pfunTras_Http_DecrBuffer, true);
    return 0;
}
