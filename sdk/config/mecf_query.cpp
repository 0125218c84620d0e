// Info-server queries: one job per key id with one item per query kind,
// marked from any thread (Mecf_NtyQuery), started by the once-a-second
// pass on "PID_MECF" (Mecf_QueryProc) as POSTs under "/info/v3/" through
// the HTTP client of the neighbour table, and answered on
// "HttpClientThread"; the info-server address reader; the answer buffer
// shared with the uploads.
//
// Locks. Jobs and items change under the store's mutex. The pass releases
// it around the address-state check and the request, so the HTTP client is
// never entered under it; the request's body is built under it. The
// callbacks fill and free an item's buffer without the mutex (one request
// per item is out, guarded by BUSY) and take it to change states. Only the
// pass removes jobs, after six passes with every item IDLE, so a job lives
// as long as any request of it is out.
#include <cstring>
#include <string>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "mecf_block_int.h"
#include "mecf_sync_int.h"

namespace {

// Idle passes after which a job is removed.
constexpr uint32_t kIdlePassesMax = 6;
// The authentication wait is logged in its first pass and every this many.
constexpr uint32_t kAuthLogEvery = 50;
// Passes added to a job's back-off after a transport failure or a missing address.
constexpr uint32_t kBackoffStep = 5;
// Request texts: bodies below this many characters, paths below this.
constexpr size_t kBodyMax = 4000;
constexpr size_t kPathMax = 128;
// Support-list members of the SERVICE and BUSINESS bodies: 1 to 511 characters.
constexpr uint32_t kSupportMemberMax = 512;
constexpr uint32_t kCodeOk = 0;

struct KindRow {
    const char *path;  // printf form with the record's service type
    bool bareCid;      // "cid" as a bare number, no "operator"
    bool withTs;
    uint32_t (*members)(stru_MECF_KEYID_INF *, uint64_t, uint32_t, char *);  // support-list members
};
constexpr KindRow kKinds[EN_MECF_QUERY_TYPE_NUM] = {
    {"/info/v3/config/support/%u/business", false, true, nullptr},
    {"/info/v3/config/support/%u/service", false, false, nullptr},
    {"/info/v3/ability/%u/query", true, true, nullptr},
    {"/info/v3/device/%u/query", true, true, nullptr},
    {"/info/v3/config/service/%u/query", false, true, &Mecf_Build_SrvSupport},
    {"/info/v3/config/business/%u/query", false, true, &Mecf_Build_BusSupport},
};

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

std::string FieldText(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// The stamp a query of the kind sends ("" for SERVICE-SUPPORT).
std::string QueryStamp(stru_MECF_TSINF &t, uint32_t uiKind) {
    const char *slot = Mecf_QueryStampSlot(t, uiKind);
    return slot != nullptr ? FieldText(slot, MECF_TEXT_LEN) : "";
}

// A request ready to go: where and what.
struct Request {
    char host[MECF_HOST_LEN] = {};
    uint16_t port = 0;
    std::string path;
    std::string body;
    std::string addr;  // the address as stored (for the log)
};

bool OnlineClass4Peer(const stru_MECF_KEYID_INF *p) {
    return p->ullKeyId != MECF_KEYID_OWNER && p->stCertificate.version_class >= EN_MECF_VERSION_CLASS_4 &&
           Mecf_AtomicGet(const_cast<stru_MECF_KEYID_INF *>(p)->uiOnlineStatus) == EN_MECF_ONLINE_STATUS_ONLINE;
}

// Builds path and body of the kind under the mutex; 1 when the support
// members cannot be had.
uint32_t BuildRequest(stru_MECF_KEYID_INF *p, uint32_t uiKind, Request *r) {
    const KindRow &k = kKinds[uiKind];
    const uint64_t key = p->ullKeyId;
    std::string members;
    if (k.members != nullptr) {
        char buf[kSupportMemberMax];
        const uint32_t len = k.members(p, key, sizeof(buf), buf);
        if (len == 0) {
            COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF [%llu] Cant Get Support Inf", Ull(key));
            return COS_ERR;
        }
        if (len >= kSupportMemberMax) {
            COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF [%llu] Cant Get Support Inf Len:%u", Ull(key), len);
            return COS_ERR;
        }
        members = buf;
    }
    const std::string cid = std::to_string(p->stCertificate.cid);
    const std::string ts = Mecf_JsonQuote(QueryStamp(p->stTsInf, uiKind).c_str());
    // The CID goes out as a bare number where the server reads one; a
    // 64-bit CID does not survive a JSON double, so it is written by hand.
    if (k.bareCid) {
        r->body = "{\"cid\":" + cid + ",\"ts\":" + ts + "}";
    } else {
        r->body = "{\"operator\":\"" + std::to_string(Mecf_ParamGet_Cid()) + "\",\"cid\":\"" + cid + "\"";
        if (k.withTs) r->body += ",\"ts\":" + ts;
        if (!members.empty()) r->body += "," + members;
        r->body += "}";
    }
    char path[kPathMax];
    Cos_Vsnprintf(path, sizeof(path), k.path, p->stCertificate.service);
    r->path = path;
    r->addr = FieldText(p->stCertificate.info_serv, MECF_ADDR_LEN);
    if (r->body.size() >= kBodyMax) return COS_ERR;
    return COS_OK;
}

// Returns the job of the key id (caller holds the mutex).
stru_MECF_QUERY *FindJob(uint64_t ullKeyId) {
    return Mecf_ListFind<stru_MECF_QUERY>(&g_stMecfMgr.stQueryList,
                                          [&](stru_MECF_QUERY *q) { return q->ullKeyId == ullKeyId; });
}

// One item; entered and left with the mutex held.
uint32_t QueryType(stru_MECF_QUERY_ITEM *pstItem) {
    if (pstItem == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstItem)");
        return COS_ERR_PARAM;
    }
    stru_MECF_QUERY *job = pstItem->pFather;
    if (job == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstItem->pFather)");
        return COS_ERR_PARAM;
    }
    const uint64_t key = job->ullKeyId;
    const uint32_t kind = pstItem->uiKind;
    const char *name = Mecf_QueryTypeName(kind);
    stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(key);
    if (p == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstInf)");
        return COS_ERR_PARAM;
    }
    if (p->stCertificate.auth_status != 1) {
        job->uiBackoff *= 2;
        if (job->uiAuthWait % kAuthLogEvery == 0) {
            COS_LOG_INFO(MECF_LOGSTR, "QUERY_INF %llu [Query:%s] But AUTH NOT PASS", Ull(key), name);
        }
        ++job->uiAuthWait;
        return COS_OK;
    }
    job->uiAuthWait = 0;
    Mecf_UnLock();
    const bool ready = Mecf_Ext_InfServAddrReady(key);
    Mecf_Lock();
    if (!ready) return COS_OK;
    p = Mecf_MemKeyIdGet(key);
    if (p == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstInf)");
        return COS_ERR_PARAM;
    }
    pstItem->uiState = EN_MECF_TASK_STATE_BUSY;
    // Such a peer is kept in step by peer commands.
    if (kind != EN_MECF_QUERY_TYPE_BUSSUPPORT && OnlineClass4Peer(p)) {
        COS_LOG_INFO(MECF_LOGSTR, "QUERY_INF %llu Is Online Not Need Query Info [Query:%s]", Ull(key), name);
        pstItem->uiState = EN_MECF_TASK_STATE_DONE;
        return COS_OK;
    }
    if (kind >= EN_MECF_QUERY_TYPE_NUM) {
        COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF %llu Need Query Mode:%u", Ull(key), kind);
        return COS_ERR;
    }
    Request r;
    if (BuildRequest(p, kind, &r) != COS_OK) return COS_ERR;
    if (Mecf_InfoServerParse(r.addr.c_str(), r.host, &r.port) != COS_OK) {
        job->uiBackoff += kBackoffStep;
        job->uiTick = 0;
        pstItem->uiState = EN_MECF_TASK_STATE_NEED;
        COS_LOG_INFO(MECF_LOGSTR, "QUERY_INF [%llu] [OBJ:%p] Query With:%s/%u URL:%s Need Info Server", Ull(key),
                     static_cast<void *>(pstItem), r.host, r.port, r.path.c_str());
        Mecf_UnLock();
        Mecf_Ext_SetGetInfServAddr(key);
        Mecf_Lock();
        return COS_OK;
    }
    COS_LOG_INFO(MECF_LOGSTR, "QUERY_INF [%llu] [%s] [%s] [%u] Query %s", Ull(key), name, r.host, r.port,
                 r.path.c_str());
    Mecf_UnLock();
    const uint32_t rc = Mecf_Ext_HttpPost(r.host, r.port, r.path.c_str(), r.body.c_str(),
                                          static_cast<uint32_t>(r.body.size()), &Mecf_QueryRecv, &Mecf_QueryFinished,
                                          &Mecf_QueryFailed, pstItem);
    Mecf_Lock();
    return rc;
}

// The job's NEED items in kind order, SERVICE after SERVICE-SUPPORT and
// BUSINESS after BUS-SUPPORT; the mutex is held.
void Query(stru_MECF_QUERY *job) {
    uint32_t seen[EN_MECF_QUERY_TYPE_NUM] = {};
    for (uint32_t k = 0; k < EN_MECF_QUERY_TYPE_NUM; ++k) {
        stru_MECF_QUERY_ITEM &it = job->astItem[k];
        seen[k] = it.uiState;
        if (it.uiState != EN_MECF_TASK_STATE_NEED) continue;
        auto pending = [](uint32_t s) { return s == EN_MECF_TASK_STATE_NEED || s == EN_MECF_TASK_STATE_BUSY; };
        if (k == EN_MECF_QUERY_TYPE_SERVICE && pending(seen[EN_MECF_QUERY_TYPE_SRVSUPPORT])) continue;
        if (k == EN_MECF_QUERY_TYPE_BUSINESS && pending(seen[EN_MECF_QUERY_TYPE_BUSSUPPORT])) continue;
        if (QueryType(&it) != COS_OK) {
            COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF %llu Query [%p] Mode:%s", Ull(job->ullKeyId), static_cast<void *>(&it),
                        Mecf_QueryTypeName(k));
            it.uiState = EN_MECF_TASK_STATE_FAILED;
        }
    }
}

void RmvFinished(stru_MECF_MGR *m) {
    MecfLockGuard lock;
    Mecf_ListEach<stru_MECF_QUERY>(&m->stQueryList, [&](stru_MECF_QUERY *job) {
        bool allIdle = true;
        for (stru_MECF_QUERY_ITEM &it : job->astItem) {
            if (it.uiState != EN_MECF_TASK_STATE_IDLE) allIdle = false;
            if (it.uiState == EN_MECF_TASK_STATE_DONE || it.uiState == EN_MECF_TASK_STATE_FAILED) {
                it.uiState = EN_MECF_TASK_STATE_IDLE;
            }
            if (it.uiState != EN_MECF_TASK_STATE_IDLE) job->uiIdlePasses = 0;
        }
        if (!allIdle) return;
        if (++job->uiIdlePasses < kIdlePassesMax) return;
        Cos_list_NodeRmv(&m->stQueryList, &job->stNode);
        COS_LOG_INFO(MECF_LOGSTR, "QUERY_INF Rmv %llu  Query [%p]", Ull(job->ullKeyId), static_cast<void *>(job));
        COS_FREE(job);
    });
}

// The item of a callback's user value; NULL (logged) when unusable.
stru_MECF_QUERY_ITEM *ItemOf(void *pvUser) {
    auto *it = static_cast<stru_MECF_QUERY_ITEM *>(pvUser);
    if (it == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(vpUserPtr)");
        return nullptr;
    }
    if (it->pFather == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstObj)");
        return nullptr;
    }
    return it;
}

void SetIfBusy(stru_MECF_QUERY_ITEM *it, uint32_t uiState) {
    if (it->uiState == EN_MECF_TASK_STATE_BUSY) it->uiState = uiState;
}

}  // namespace

// ---- answer buffer ----

bool Mecf_RecvAppend(stru_MECF_RECV_BUF *pstRecv, const unsigned char *pucData, uint32_t uiLen, uint32_t uiMax) {
    if (pstRecv->pucBuf == nullptr) {
        pstRecv->pucBuf = static_cast<char *>(COS_MALLOCCLR(uiMax));
        if (pstRecv->pucBuf == nullptr) return false;
        pstRecv->uiLen = 0;
    }
    // Once a piece is dropped the answer has a hole: nothing more is kept.
    if (pstRecv->uiOverlong != 0 || uiLen >= uiMax - pstRecv->uiLen) {
        pstRecv->uiOverlong = 1;
        return false;
    }
    memcpy(pstRecv->pucBuf + pstRecv->uiLen, pucData, uiLen);
    pstRecv->uiLen += uiLen;
    return true;
}

void Mecf_RecvFree(stru_MECF_RECV_BUF *pstRecv) {
    COS_FREE(pstRecv->pucBuf);
    *pstRecv = stru_MECF_RECV_BUF{};
}

bool Mecf_RecvOpen(stru_MECF_RECV_BUF *pstRecv, uint32_t uiMax, bool *pbUnusable) {
    *pbUnusable = pstRecv->pucBuf == nullptr || pstRecv->uiOverlong != 0 || pstRecv->uiLen >= uiMax;
    if (*pbUnusable) {
        Mecf_RecvFree(pstRecv);
        return false;
    }
    if (Mecf_Ext_HttpDecr(reinterpret_cast<unsigned char *>(pstRecv->pucBuf), pstRecv->uiLen) != COS_OK) {
        Mecf_RecvFree(pstRecv);
        return false;
    }
    pstRecv->pucBuf[pstRecv->uiLen] = '\0';
    return true;
}

// ---- address ----

uint32_t Mecf_InfoServerParse(const char *pucInfoSer, char *pucIpaddr, uint16_t *pusPort) {
    constexpr size_t kAddrMin = 8;
    constexpr size_t kAddrMax = 64;
    constexpr uint16_t kDefaultPort = 80;
    constexpr uint32_t kPortMax = 65535;
    constexpr const char *kScheme = "http://";
    if (pucInfoSer == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pucInfoSer)");
        return COS_ERR_PARAM;
    }
    if (pucIpaddr == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(ucIpaddr)");
        return COS_ERR_PARAM;
    }
    if (pusPort == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pUsPort)");
        return COS_ERR_PARAM;
    }
    const size_t len = strnlen(pucInfoSer, kAddrMax + 1);
    if (len < kAddrMin || len > kAddrMax || strncmp(pucInfoSer, kScheme, strlen(kScheme)) != 0) return COS_ERR;
    const char *host = pucInfoSer + strlen(kScheme);
    const size_t hostLen = strcspn(host, ":/");
    uint32_t port = kDefaultPort;
    if (host[hostLen] == ':') {
        // A port that is not all digits, or does not fit 16 bits, gives no
        // address rather than another port.
        port = 0;
        for (const char *c = host + hostLen + 1; *c != '\0' && *c != '/'; ++c) {
            if (*c < '0' || *c > '9') return COS_ERR;
            port = port * 10 + static_cast<uint32_t>(*c - '0');
            if (port > kPortMax) return COS_ERR;
        }
    }
    if (hostLen >= MECF_HOST_LEN) return COS_ERR;
    memcpy(pucIpaddr, host, hostLen);
    pucIpaddr[hostLen] = '\0';
    *pusPort = static_cast<uint16_t>(port);
    return COS_OK;
}

// ---- marking and the pass ----

uint32_t Mecf_NtyQuery(uint64_t ullKeyId, uint32_t uiKind) {
    Mecf_RecordCall("Mecf_NtyQuery", {Mecf_KeyIdText(ullKeyId), Mecf_QueryTypeName(uiKind)});
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    if (uiKind >= EN_MECF_QUERY_TYPE_NUM) {
        COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF [%llu] [Query:%s]", Ull(ullKeyId), Mecf_QueryTypeName(uiKind));
        return COS_ERR;
    }
    MecfLockGuard lock;
    stru_MECF_QUERY *job = FindJob(ullKeyId);
    if (job != nullptr && job->astItem[uiKind].uiState == EN_MECF_TASK_STATE_BUSY) {
        COS_LOG_INFO(MECF_LOGSTR, "QUERY_INF %llu [Query:%s] But Have Busy Task", Ull(ullKeyId),
                     Mecf_QueryTypeName(uiKind));
        return COS_OK;
    }
    if (job == nullptr) {
        job = static_cast<stru_MECF_QUERY *>(COS_MALLOCCLR(sizeof(stru_MECF_QUERY)));
        if (job == nullptr) {
            COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF MALLOCCLR");
            return COS_ERR;
        }
        job->ullKeyId = ullKeyId;
        for (uint32_t k = 0; k < EN_MECF_QUERY_TYPE_NUM; ++k) {
            job->astItem[k].uiKind = k;
            job->astItem[k].pFather = job;
        }
        Cos_list_NodeInit(&job->stNode, job);
        Cos_List_NodeAddTail(&g_stMecfMgr.stQueryList, &job->stNode);
    }
    job->uiTick = 0;
    job->uiBackoff = 0;
    job->astItem[uiKind].uiState = EN_MECF_TASK_STATE_NEED;
    COS_LOG_INFO(MECF_LOGSTR, "QUERY_INF %llu Need [Query:%s]", Ull(ullKeyId), Mecf_QueryTypeName(uiKind));
    return COS_OK;
}

uint32_t Mecf_QueryProc(stru_MECF_MGR *pstMgr) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    Mecf_RecordCall("Mecf_QueryProc");
    {
        MecfLockGuard lock;
        // Only this thread removes jobs; others only append, so the walk
        // survives the releases inside a job's requests.
        Mecf_ListEach<stru_MECF_QUERY>(&pstMgr->stQueryList, [&](stru_MECF_QUERY *job) {
            if (job->uiBackoff < job->uiTick) Query(job);
            ++job->uiTick;
        });
    }
    RmvFinished(pstMgr);
    return COS_OK;
}

// ---- callbacks on "HttpClientThread" ----

void Mecf_QueryRecv(const unsigned char *pucData, uint32_t uiLen, void *pvUser) {
    auto *it = static_cast<stru_MECF_QUERY_ITEM *>(pvUser);
    if (pucData == nullptr || it == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF Param Err ");
        return;
    }
    const uint32_t pos = it->stRecv.uiLen;
    if (!Mecf_RecvAppend(&it->stRecv, pucData, uiLen, MECF_QUERY_RECV_MAX)) {
        if (it->stRecv.pucBuf == nullptr) {
            COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF No Mem");
        } else {
            COS_LOG_WARN(MECF_LOGSTR, "QUERY_INF Param Err [Query:%s] Pos:%d Len:%d ", Mecf_QueryTypeName(it->uiKind),
                         static_cast<int>(pos), static_cast<int>(uiLen));
        }
    }
}

void Mecf_QueryFinished(void *pvUser) {
    stru_MECF_QUERY_ITEM *it = ItemOf(pvUser);
    if (it == nullptr) return;
    const uint64_t key = it->pFather->ullKeyId;
    const uint32_t kind = it->uiKind;
    const char *name = Mecf_QueryTypeName(kind);
    if (kind != EN_MECF_QUERY_TYPE_BUSSUPPORT) {
        bool skip;
        {
            MecfLockGuard lock;
            stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(key);
            skip = p != nullptr && OnlineClass4Peer(p);
        }
        if (skip) {
            COS_LOG_INFO(MECF_LOGSTR, "QUERY_INF %llu Is Online Not Need Query Info [Query:%s]", Ull(key), name);
            Mecf_RecvFree(&it->stRecv);
            MecfLockGuard lock;
            SetIfBusy(it, EN_MECF_TASK_STATE_DONE);
            return;
        }
    }
    const uint32_t len = it->stRecv.uiLen;
    const void *buf = it->stRecv.pucBuf;
    bool unusable = false;
    if (!Mecf_RecvOpen(&it->stRecv, MECF_QUERY_RECV_MAX, &unusable)) {
        if (unusable) {
            COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF CID:%llu [Query:%s] Param Err %p Pos:%u", Ull(key), name, buf, len);
        } else {
            COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF CID:%llu [Query:%s] failed Len:%u  ", Ull(key), name, len);
        }
        MecfLockGuard lock;
        SetIfBusy(it, EN_MECF_TASK_STATE_FAILED);
        return;
    }
    uint32_t code = 0;
    const uint32_t rc = Mecf_ParseQueryRsp(key, kind, it->stRecv.pucBuf, &code);
    const std::string shown = Mecf_LogText(it->stRecv.pucBuf);
    Mecf_RecvFree(&it->stRecv);
    if (rc == kCodeOk) {
        COS_LOG_INFO(MECF_LOGSTR, "QUERY_INF CID:%llu [Query:%s] Success String:%s", Ull(key), name, shown.c_str());
    } else {
        COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF CID:%llu [Query:%s] failed  Len:%u  String:%s", Ull(key), name, len,
                    shown.c_str());
    }
    MecfLockGuard lock;
    if (rc == kCodeOk) {
        SetIfBusy(it, EN_MECF_TASK_STATE_DONE);
    } else if (code != it->uiLastCode) {
        it->uiLastCode = code;  // a new refusal: one more try
        SetIfBusy(it, EN_MECF_TASK_STATE_NEED);
    } else {
        SetIfBusy(it, EN_MECF_TASK_STATE_IDLE);  // the same refusal again: given up until its next need
    }
}

void Mecf_QueryFailed(void *pvUser, uint32_t uiCode) {
    // HTTP client codes after which the address is fetched anew.
    constexpr uint32_t kRefetchFirst = 6;
    constexpr uint32_t kRefetchLast = 9;
    stru_MECF_QUERY_ITEM *it = ItemOf(pvUser);
    if (it == nullptr) return;
    const uint64_t key = it->pFather->ullKeyId;
    COS_LOG_ERR(MECF_LOGSTR, "QUERY_INF CID:%llu [Query:%s] failed  %u", Ull(key), Mecf_QueryTypeName(it->uiKind),
                uiCode);
    if (uiCode >= kRefetchFirst && uiCode <= kRefetchLast) Mecf_Ext_SetGetInfServAddr(key);
    Mecf_RecvFree(&it->stRecv);
    MecfLockGuard lock;
    it->pFather->uiBackoff += kBackoffStep;
    it->pFather->uiTick = 0;
    SetIfBusy(it, EN_MECF_TASK_STATE_NEED);
}
