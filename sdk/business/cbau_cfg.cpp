// The account file: "cbau.cfg" (account, route, peer list) and "cbau.tmp"
// (the local peer entries added while no session existed), both compact
// JSON enciphered by the store in the own device's "bus" folder.
//
// Lock: the record is read and changed under Cbau_Lock; the store is called
// (key ids, saving) after it is released. Passwords and session ids never
// reach the run log: the texts they sit in are wiped after use.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cbau.h"
#include "cbau_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "fuzz/cbau_fuzz.h"
#include "itrd_json.h"
#include "mecf.h"

namespace {

constexpr const char *kCfgFile = "cbau.cfg";
constexpr const char *kTmpFile = "cbau.tmp";

void Wipe(void *p, size_t n) {
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n-- > 0) *v++ = 0;
}

// Frees a printed text after wiping it (it may hold a password or session).
struct PrintedText {
    char *p = nullptr;
    ~PrintedText() {
        if (p != nullptr) {
            Wipe(p, std::strlen(p));
            iTrd_Json_Free(p);
        }
    }
};
struct JsonRoot {
    ITRD_JSON *p = nullptr;
    ~JsonRoot() { iTrd_Json_Delete(p); }
};

// A text member into a field of n bytes (cut to n-1); false when missing.
template <size_t N>
bool GetText(const ITRD_JSON *obj, const char *key, char (&dst)[N]) {
    const char *s = nullptr;
    if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(obj, key), &s) != COS_OK || s == nullptr) return false;
    std::snprintf(dst, N, "%s", s);
    return true;
}
bool GetNum(const ITRD_JSON *obj, const char *key, uint32_t *out) {
    return iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(obj, key), out) == COS_OK;
}
void AddText(ITRD_JSON *obj, const char *key, const char *v) {
    iTrd_Json_AddItemToObject(obj, key, iTrd_Json_CreateString(v));
}
void AddNum(ITRD_JSON *obj, const char *key, uint32_t v) {
    iTrd_Json_AddItemToObject(obj, key, iTrd_Json_CreateNumber(static_cast<double>(v)));
}
bool GetCid(const ITRD_JSON *entry, uint64_t *cid) {
    const char *s = nullptr;
    if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(entry, "cid"), &s) != COS_OK || s == nullptr) return false;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (end == s || *end != '\0' || v == 0) return false;
    *cid = v;
    return true;
}

template <class F>
void ForEachPeer(stru_CBAU_MGR *m, F &&f) {
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_CBAU_CID_INF *>(Cos_ListLoopHead(&m->stPeerList, &it)); p != nullptr;
         p = static_cast<stru_CBAU_CID_INF *>(Cos_ListLoopNext(&m->stPeerList, &it))) {
        f(p);
    }
}

// "accoutinf" into the record (caller holds the lock).
void ParseAccountInf(stru_CBAU_MGR *m, const ITRD_JSON *acc, uint32_t uiFullFlag) {
    if (!GetText(acc, "accont", m->aucAccount)) COS_LOG_ERR(CBAU_LOGSTR, "get account fail");
    if (!GetNum(acc, "Type", &m->uiType)) COS_LOG_ERR(CBAU_LOGSTR, "get account type fail");
    if (uiFullFlag != 0) {
        if (!GetNum(acc, "autologin", &m->uiBAutoLogin)) COS_LOG_ERR(CBAU_LOGSTR, "get account auto login fail");
        if (!GetNum(acc, "mempwflag", &m->uiMemPwdFlag)) COS_LOG_ERR(CBAU_LOGSTR, "get account mempwd  fail");
        GetText(acc, "passwd", m->aucPasswd);
    }
    GetText(acc, "sessionid", m->aucSessionId);
    if (m->aucSessionId[0] != '\0') {
        GetText(acc, "accoutmid", m->aucMid);
        GetText(acc, "autherstamp", m->aucAutherStamp);
        GetText(acc, "cidliststamp", m->aucCidListStamp);
        GetText(acc, "accountstamp", m->aucAccountStamp);
        GetText(acc, "address", m->stUsrInf.aucAddress);
        GetText(acc, "birthday", m->stUsrInf.aucBirthday);
        GetText(acc, "city", m->stUsrInf.aucCity);
        GetText(acc, "country", m->stUsrInf.aucCountry);
        GetText(acc, "mid", m->stUsrInf.aucMid);
        GetText(acc, "nickname", m->stUsrInf.aucNickname);
        GetText(acc, "provice", m->stUsrInf.aucProvice);
        GetNum(acc, "married", &m->stUsrInf.uiMarried);
        GetNum(acc, "sex", &m->stUsrInf.uiSex);
        GetNum(acc, "advertflag", &m->uiAdvertFlag);
        GetNum(acc, "scorepoint", &m->uiTotalPoint);
        GetText(acc, "share_url", m->aucShareUrl);
    }
    // The session id itself stays out of the run log.
    COS_LOG_INFO(CBAU_LOGSTR, "AutoLogin Flag:%u session %s", m->uiBAutoLogin,
                 m->aucSessionId[0] != '\0' ? "***" : "");
}

void ParseRoutInf(stru_CBAU_MGR *m, const ITRD_JSON *route) {
    if (!GetNum(route, "authregion", &m->uiAuthRegion)) COS_LOG_ERR(CBAU_LOGSTR, "get auther region fail");
    if (!GetNum(route, "reqregion", &m->uiReqRegion)) COS_LOG_ERR(CBAU_LOGSTR, "get requst region  fail");
    if (!GetText(route, "addrinf", m->aucUserAddr)) COS_LOG_ERR(CBAU_LOGSTR, "get addr inf  fail");
}

// One peer entry of a file into a record (caller holds the lock). The CIDs
// whose key ids the store must learn are gathered in keyIds. A file never
// lists more peers than an add accepts: the rest is skipped, logged once.
struct PeerLoad {
    std::vector<uint64_t> keyIds;
    bool capLogged = false;
};
stru_CBAU_CID_INF *TakeRecord(stru_CBAU_MGR *m, uint64_t cid, bool reuseListed, PeerLoad &load) {
    stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(cid);
    if (p != nullptr) return reuseListed ? p : nullptr;
    if (m->uiPeerCount >= CBAU_PEER_MAX) {
        if (!load.capLogged) {
            load.capLogged = true;
            COS_LOG_ERR(CBAU_LOGSTR, "peer list full (%u), further file entries skipped", CBAU_PEER_MAX);
        }
        return nullptr;
    }
    p = Cbau_GetFreePeerNode();
    if (p == nullptr) {
        p = static_cast<stru_CBAU_CID_INF *>(COS_MALLOCCLR(sizeof(stru_CBAU_CID_INF)));
        if (p == nullptr) return nullptr;
        p->uiUsed = 1;
        Cbau_AddPeerNode(p);
    }
    ++m->uiPeerCount;
    return p;
}

void ParseCidList(stru_CBAU_MGR *m, const ITRD_JSON *list, PeerLoad &load) {
    const uint32_t n = iTrd_Json_GetArraySize(list);
    for (uint32_t i = 0; i < n; ++i) {
        const ITRD_JSON *e = iTrd_Json_GetArrayItem(list, static_cast<int32_t>(i));
        uint64_t cid = 0;
        if (!GetCid(e, &cid)) {
            COS_LOG_ERR(CBAU_LOGSTR, "get cid inf  fail");
            continue;
        }
        COS_LOG_DBG(CBAU_LOGSTR, "local cfg find cid is %llu ", static_cast<unsigned long long>(cid));
        stru_CBAU_CID_INF *p = TakeRecord(m, cid, true, load);
        if (p == nullptr) continue;
        p->llCid = cid;
        p->uiUsed = 1;
        if (!GetText(e, "cusr", p->aucUsr)) COS_LOG_ERR(CBAU_LOGSTR, "get usrname fail");
        if (!GetText(e, "cpasswd", p->aucPasswd)) COS_LOG_ERR(CBAU_LOGSTR, "get usr passwd  fail");
        if (!GetNum(e, "cidstatus", &p->uiCidStatus)) COS_LOG_ERR(CBAU_LOGSTR, "get Cid flag fail");
        if (!GetNum(e, "insystermflag", &p->uiInSysFlag)) COS_LOG_ERR(CBAU_LOGSTR, "get in systerm flag err");
        load.keyIds.push_back(cid);
    }
}

void AddKeyIds(const PeerLoad &load) {
    for (uint64_t cid : load.keyIds) Mecf_AddKeyId(cid, 0);
}

ITRD_JSON *ParseText(const char *pucText, uint32_t uiLen) {
    ITRD_JSON *root = iTrd_Json_Parse(pucText);
    // The text may hold a password or session id: only its length is logged.
    if (root == nullptr) COS_LOG_ERR(CBAU_LOGSTR, "parse object (%u bytes) err", uiLen);
    return root;
}

// Reads a business file whole and hands it to the parser.
template <class F>
void LoadFile(const char *pucFile, F &&parse) {
    char *text = nullptr;
    uint32_t len = 0;
    if (Cbau_LoadBusText(pucFile, &text, &len) != COS_OK) return;
    parse(text, len);
    Wipe(text, len);
    COS_FREE(text);
}

// Prints a tree compactly and saves it as the file; 0 or the store's result.
uint32_t SaveTree(const char *pucFile, ITRD_JSON *root) {
    PrintedText text{iTrd_Json_Print(root)};
    if (text.p == nullptr) return COS_ERR_MEM;
    return Mecf_SaveBusCfg(MECF_KEYID_OWNER, pucFile, text.p, static_cast<uint32_t>(std::strlen(text.p)));
}

// "cidlisttmp" of the local entries (status above 3); NULL when none. Caller holds the lock.
ITRD_JSON *BuildTmpList(stru_CBAU_MGR *m) {
    ITRD_JSON *arr = nullptr;
    ForEachPeer(m, [&](stru_CBAU_CID_INF *p) {
        if (p->uiUsed != 1 || p->uiCidStatus <= EN_CBAU_CID_STATUS_DELETING) return;
        if (arr == nullptr) arr = iTrd_Json_CreateArray();
        ITRD_JSON *e = iTrd_Json_CreateObject();
        AddText(e, "cid", std::to_string(p->llCid).c_str());
        AddText(e, "cpasswd", p->aucPasswd);
        AddText(e, "cusr", p->aucUsr);
        AddNum(e, "cidstatus", p->uiCidStatus);
        iTrd_Json_AddItemToArray(arr, e);
    });
    return arr;
}

}  // namespace

uint32_t Cbau_ParseCfg(const char *pucText, uint32_t uiLen, uint32_t uiFullFlag) {
    if (pucText == nullptr) return COS_ERR;
    JsonRoot root{ParseText(pucText, uiLen)};
    if (root.p == nullptr) return COS_ERR;
    stru_CBAU_MGR *m = Cbau_GetMgr();
    PeerLoad load;
    Cbau_Lock();
    if (const ITRD_JSON *acc = iTrd_Json_GetObjectItem(root.p, "accoutinf")) ParseAccountInf(m, acc, uiFullFlag);
    if (const ITRD_JSON *route = iTrd_Json_GetObjectItem(root.p, "routeinf")) ParseRoutInf(m, route);
    if (m->aucSessionId[0] != '\0' || uiFullFlag == 0) {
        if (const ITRD_JSON *list = iTrd_Json_GetObjectItem(root.p, "cidlist")) ParseCidList(m, list, load);
    }
    Cbau_UnLock();
    AddKeyIds(load);
    return COS_OK;
}

uint32_t Cbau_ParseCidTmpCfg(const char *pucText) {
    if (pucText == nullptr) return COS_ERR;
    const uint32_t len = static_cast<uint32_t>(std::strlen(pucText));
    JsonRoot root{ParseText(pucText, len)};
    if (root.p == nullptr) return COS_ERR;
    stru_CBAU_MGR *m = Cbau_GetMgr();
    PeerLoad load;
    const ITRD_JSON *list = iTrd_Json_GetObjectItem(root.p, "cidlisttmp");
    const uint32_t n = iTrd_Json_GetArraySize(list);
    Cbau_Lock();
    for (uint32_t i = 0; i < n; ++i) {
        const ITRD_JSON *e = iTrd_Json_GetArrayItem(list, static_cast<int32_t>(i));
        uint64_t cid = 0;
        if (!GetCid(e, &cid)) {
            COS_LOG_ERR(CBAU_LOGSTR, "get cid inf  fail");
            continue;
        }
        COS_LOG_DBG(CBAU_LOGSTR, "find cid is %llu ", static_cast<unsigned long long>(cid));
        // A CID already listed keeps its record.
        stru_CBAU_CID_INF *p = TakeRecord(m, cid, false, load);
        if (p == nullptr) continue;
        p->llCid = cid;
        p->uiUsed = 1;
        char text[CBAU_TEXT_128] = {};
        if (GetText(e, "cusr", text) && text[0] != '\0') std::snprintf(p->aucUsr, sizeof(p->aucUsr), "%s", text);
        if (GetText(e, "cpasswd", text) && text[0] != '\0') {
            std::snprintf(p->aucPasswd, sizeof(p->aucPasswd), "%s", text);
        }
        Wipe(text, sizeof(text));
        GetNum(e, "cidstatus", &p->uiCidStatus);
        load.keyIds.push_back(cid);
    }
    Cbau_UnLock();
    AddKeyIds(load);
    return COS_OK;
}

uint32_t Cbau_LoadCfg(uint32_t uiFullFlag) {
    LoadFile(kCfgFile, [&](const char *text, uint32_t len) { Cbau_ParseCfg(text, len, uiFullFlag); });
    return COS_OK;
}

uint32_t Cbau_LoadCidTmpCfg() {
    LoadFile(kTmpFile, [](const char *text, uint32_t) { Cbau_ParseCidTmpCfg(text); });
    return COS_OK;
}

uint32_t Cbau_SaveCfg(stru_CBAU_MGR *pstMgr, uint32_t uiForce) {
    if (pstMgr == nullptr) return COS_ERR_PARAM;
    JsonRoot root;
    bool noSession = false;
    uint32_t autoLogin = 0;
    Cbau_Lock();
    if (uiForce == 0 && pstMgr->ucSaveFlag == 0) {
        Cbau_UnLock();
        return COS_OK;
    }
    pstMgr->ucSaveFlag = 0;
    stru_CBAU_MGR *m = pstMgr;
    root.p = iTrd_Json_CreateObject();
    ITRD_JSON *acc = iTrd_Json_CreateObject();
    AddText(acc, "accont", m->aucAccount);
    AddNum(acc, "Type", m->uiType);
    AddNum(acc, "registflag", m->uiRegistFlag);
    AddNum(acc, "autologin", m->uiBAutoLogin);
    AddNum(acc, "mempwflag", m->uiMemPwdFlag);
    if (m->uiMemPwdFlag == 1) AddText(acc, "passwd", m->aucPasswd);
    AddText(acc, "sessionid", m->aucSessionId);
    AddText(acc, "accoutmid", m->aucMid);
    AddText(acc, "autherstamp", m->aucAutherStamp);
    AddText(acc, "cidliststamp", m->aucCidListStamp);
    AddText(acc, "accountstamp", m->aucAccountStamp);
    AddText(acc, "address", m->stUsrInf.aucAddress);
    AddText(acc, "birthday", m->stUsrInf.aucBirthday);
    AddText(acc, "city", m->stUsrInf.aucCity);
    AddText(acc, "country", m->stUsrInf.aucCountry);
    AddText(acc, "mid", m->stUsrInf.aucMid);
    AddText(acc, "nickname", m->stUsrInf.aucNickname);
    AddText(acc, "provice", m->stUsrInf.aucProvice);
    AddNum(acc, "married", m->stUsrInf.uiMarried);
    AddNum(acc, "sex", m->stUsrInf.uiSex);
    AddNum(acc, "advertflag", m->uiAdvertFlag);
    AddNum(acc, "scorepoint", m->uiTotalPoint);
    AddText(acc, "share_url", m->aucShareUrl);
    iTrd_Json_AddItemToObject(root.p, "accoutinf", acc);
    ITRD_JSON *route = iTrd_Json_CreateObject();
    AddNum(route, "authregion", m->uiAuthRegion);
    AddNum(route, "reqregion", m->uiReqRegion);
    AddText(route, "addrinf", m->aucUserAddr);
    iTrd_Json_AddItemToObject(root.p, "routeinf", route);
    ITRD_JSON *list = iTrd_Json_CreateArray();
    ForEachPeer(m, [&](stru_CBAU_CID_INF *p) {
        if (p->uiUsed != 1) return;
        ITRD_JSON *e = iTrd_Json_CreateObject();
        AddText(e, "cid", std::to_string(p->llCid).c_str());
        AddText(e, "cpasswd", p->aucPasswd);
        AddText(e, "cusr", p->aucUsr);
        AddNum(e, "cidstatus", p->uiCidStatus);
        AddNum(e, "insystermflag", p->uiInSysFlag);
        iTrd_Json_AddItemToArray(list, e);
    });
    iTrd_Json_AddItemToObject(root.p, "cidlist", list);
    noSession = m->aucSessionId[0] == '\0';
    autoLogin = m->uiBAutoLogin;
    Cbau_UnLock();
    SaveTree(kCfgFile, root.p);
    if (noSession) Cbau_SaveCidTmpCfg(pstMgr);
    COS_LOG_INFO(CBAU_LOGSTR, "save cbau cfg session %s uiBAutoLogin %u", noSession ? "" : "***", autoLogin);
    return COS_OK;
}

uint32_t Cbau_SaveCidTmpCfg(stru_CBAU_MGR *pstMgr) {
    if (pstMgr == nullptr) return COS_ERR_PARAM;
    JsonRoot root;
    Cbau_Lock();
    ITRD_JSON *arr = BuildTmpList(pstMgr);
    Cbau_UnLock();
    if (arr == nullptr) {
        Mecf_DelBusCfg(MECF_KEYID_OWNER, kTmpFile);
        return COS_OK;
    }
    root.p = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(root.p, "cidlisttmp", arr);
    SaveTree(kTmpFile, root.p);
    return COS_OK;
}

// ---- fuzz entry ----

namespace {

template <size_t N>
bool Ended(const char (&text)[N]) {
    return strnlen(text, N) < N;
}

// The record after a parse: within its cap, each listed peer once with a
// CID, every text ended within its field.
bool RecordHolds() {
    stru_CBAU_MGR *m = Cbau_GetMgr();
    Cbau_Lock();
    bool ok = m->uiPeerCount <= CBAU_PEER_MAX && Ended(m->aucAccount) && Ended(m->aucPasswd) &&
              Ended(m->aucSessionId) && Ended(m->aucMid) && Ended(m->aucShareUrl) && Ended(m->aucUserAddr) &&
              Ended(m->stUsrInf.aucAddress) && Ended(m->stUsrInf.aucNickname) && Ended(m->stUsrInf.aucProvice);
    std::vector<uint64_t> cids;
    ForEachPeer(m, [&](stru_CBAU_CID_INF *p) {
        if (p->uiUsed != 1) return;
        ok = ok && p->llCid != 0 && Ended(p->aucUsr) && Ended(p->aucPasswd);
        for (uint64_t c : cids) ok = ok && c != p->llCid;
        cids.push_back(p->llCid);
    });
    ok = ok && cids.size() == m->uiPeerCount;
    Cbau_UnLock();
    return ok;
}

// No peers and no session: every parse starts from the same record. The
// store keeps the key ids the parses gave it (a second add of one is
// cheap, a first one loads its files): they are removed only once many
// piled up.
constexpr size_t kFuzzKeyIdsKept = 512;

void ResetRecord(std::vector<uint64_t> &keyIds) {
    stru_CBAU_MGR *m = Cbau_GetMgr();
    Cbau_Lock();
    ForEachPeer(m, [&](stru_CBAU_CID_INF *p) {
        if (p->uiUsed == 1) keyIds.push_back(p->llCid);
        p->llCid = 0;
        p->uiCidStatus = 0;
        p->uiUsed = 0;
        p->uiInSysFlag = 0;
        p->uiReqId = 0;
    });
    m->uiPeerCount = 0;
    m->aucSessionId[0] = '\0';
    Cbau_UnLock();
    if (keyIds.size() > kFuzzKeyIdsKept) {
        std::sort(keyIds.begin(), keyIds.end());
        keyIds.erase(std::unique(keyIds.begin(), keyIds.end()), keyIds.end());
        if (keyIds.size() > kFuzzKeyIdsKept) {
            for (uint64_t k : keyIds) Mecf_RmvKeyId(k);
            keyIds.clear();
        }
    }
}

}  // namespace

int32_t Cbau_Cfg_FuzzOne(const uint8_t *pucData, size_t size) {
    if (pucData == nullptr && size != 0) return -1;
    static std::vector<uint64_t> keyIds;
    // A file's text as the loader hands it over: NUL-terminated.
    const std::string text(reinterpret_cast<const char *>(pucData), size);
    const auto len = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    int32_t taken = 0;
    for (uint32_t full : {0u, 1u}) {
        ResetRecord(keyIds);
        taken += Cbau_ParseCfg(text.c_str(), len, full) == COS_OK ? 1 : 0;
        if (!RecordHolds()) return -1;
    }
    ResetRecord(keyIds);
    taken += Cbau_ParseCidTmpCfg(text.c_str()) == COS_OK ? 1 : 0;
    if (!RecordHolds()) return -1;
    // The temporary list after the account file: a CID already listed
    // keeps its one record.
    Cbau_ParseCfg(text.c_str(), len, 0);
    Cbau_ParseCidTmpCfg(text.c_str());
    if (!RecordHolds()) return -1;
    ResetRecord(keyIds);
    return taken;
}
