// Uploads to the info server: engine blocks (abilities, device information,
// service) and business module configurations, one job per key id and
// block, queued from any thread, started by the once-a-second passes on
// "PID_MECF" as POSTs through the HTTP client of the neighbour table and
// acknowledged on "HttpClientThread". A pending upload is also written in
// the record (engine-status table, the units' need bits), so it survives a
// restart until the job is removed.
//
// Locks. Jobs change under the store's mutex; checks, the business hook
// and the HTTP call run with it released (the in-flight count and BUSY keep
// a job to one upload at a time). Each upload is numbered: its outcome is
// taken exactly once, whether the HTTP client reports it from inside the
// send call or later. Only the passes remove jobs, and only with nothing
// in flight.
//
// Retries. A refusal by the server is retried once when its code is new and
// given up, with the config-error notice, when the same code comes twice.
// A transport failure, an answer that cannot be read or a send the client
// refuses keeps the upload pending and retries it after a back-off that
// doubles from 5 passes up to 300.
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "mecf_block_int.h"
#include "mecf_sync_int.h"

namespace {

// Also the size of every build buffer, so a builder that reports exactly 4000 is refused along
// with longer results, and a finished body must stay strictly below it.
constexpr uint32_t kBodyMax = 4000;         // bodies below this many characters
// Leaves 64 characters for the braces, the "cid" and "operator" members and their digits; the size
// check at the end of EngKind::Build still refuses a wrapped body that reaches kBodyMax.
constexpr uint32_t kAbilityMembersMax = 3936;  // room for the "cid" and "operator" wrapping
constexpr size_t kPathMax = 128;
constexpr uint32_t kBindMidBit = 0x20;      // device-information item never uploaded
// Passed to Mecf_Ext_SetUpdateState after an accepted business upload, in place of the per-type
// bits that Mecf_SyncGetUpdate gives engine jobs.
constexpr uint32_t kBusUpdateBits = 0x204;
constexpr uint32_t kRefetchFirst = 6;       // HTTP client codes after which the address is fetched anew
// Both bounds are inclusive: codes 6, 7, 8 and 9 ask for a new address, any other code does not.
constexpr uint32_t kRefetchLast = 9;
// Build result: the record has no usable info-server address.
constexpr uint32_t kNoAddr = 100;

// Matches the %llu in the log formats, since uint64_t need not be the same type as unsigned long
// long.
unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// A job can be freed only when no callback can still reach it (nothing in flight) and it is
// neither waiting to upload (NEED) nor uploading (BUSY).
bool Removable(const stru_MECF_SYNC_CORE &c) {
    return c.uiInFlight == 0 && (c.uiState == EN_MECF_TASK_STATE_IDLE || c.uiState == EN_MECF_TASK_STATE_DONE ||
                                 c.uiState == EN_MECF_TASK_STATE_FAILED);
}

// The outcome of the upload out is taken (mutex held); false when it was already.
bool Settle(stru_MECF_SYNC_CORE &c) {
    // uiAttempt is raised by Start for each upload and uiSettled remembers the last one whose
    // outcome was taken, so the second of two reports for one upload changes nothing; for example,
    // a failed callback fired inside the send and a refused send both go through here, and only
    // one of them retries.
    if (c.uiSettled == c.uiAttempt) return false;
    c.uiSettled = c.uiAttempt;
    // Kept from going below zero should a report arrive with nothing counted.
    if (c.uiInFlight != 0) --c.uiInFlight;
    return true;
}

// Keeps the upload pending and spaces its next try (mutex held).
void Retry(stru_MECF_SYNC_CORE &c) {
    // With a first value of 5 and a cap of 300, repeated failures wait 5, 10, 20, 40, 80, 160,
    // then 300 passes for every later failure; a success resets uiBackoff to 0.
    c.uiBackoff = c.uiBackoff == 0 ? MECF_SYNC_BACKOFF_FIRST : std::min(c.uiBackoff * 2, MECF_SYNC_BACKOFF_MAX);
    // Pass counts uiWait down once per pass, so a wait of 5 skips five passes and starts the job
    // on the sixth.
    c.uiWait = c.uiBackoff;
    c.uiState = EN_MECF_TASK_STATE_NEED;
}

// The record's text fields may fill their whole size with no terminator; strnlen keeps the copy
// within n characters.
std::string FieldText(const char *f, size_t n) { return std::string(f, strnlen(f, n)); }

// Where an upload goes and what it carries.
struct Upload {
    char host[MECF_HOST_LEN] = {};
    uint16_t port = 0;
    std::string addr;
    std::string path;
    std::string body;
};

// ---- the two kinds of job ----

struct EngKind {
    using Job = stru_MECF_SYNC_ENG;
    // Prefix of every log line written for this kind.
    static constexpr const char *kTag = "SYNC_ENG";
    static stru_COS_LIST &List() { return g_stMecfMgr.stSyncEngList; }
    static const char *Name(const Job *j) { return Mecf_CfgTypeName(j->uiType); }
    // Bits passed to Mecf_Ext_SetUpdateState once the server accepts an upload.
    static uint32_t Bits(const Job *j) { return Mecf_SyncGetUpdate(j->uiType); }
    static PFUN_MECF_HTTP_RECV Recv() { return &Mecf_SyncEngRecv; }
    static PFUN_MECF_HTTP_FINISHED Finished() { return &Mecf_SyncEngFinished; }
    static PFUN_MECF_HTTP_FAILED Failed() { return &Mecf_SyncEngFailed; }
    // COS_OK means the server accepted; otherwise code holds the server's code, which drives the
    // retry-once rule in Finished.
    static uint32_t ParseRsp(const Job *j, const char *text, uint32_t *code) {
        return Mecf_ParseSyncEngRsp(j->ullKeyId, j->uiType, text, code);
    }
    // Sent once, when the same refusal code comes twice in a row.
    static void ErrNotice(const Job *j, uint32_t code) { Mecf_EngCfgErrFun(j->ullKeyId, j->uiType, code); }
    // Run when the job is removed: wipes the persisted pending mark so the upload is not queued
    // again after a restart.
    static void Clear(const Job *j) { Mecf_ClearStatusInf(j->ullKeyId, j->uiType); }
    static void LogRmv(const Job *j) {
        COS_LOG_INFO(MECF_LOGSTR, "SYNC_ENG Rmv %llu [OBJ:%p] SYNC:[%s]", Ull(j->ullKeyId), static_cast<const void *>(j),
                     Name(j));
    }
    // Returns COS_OK with u filled, kNoAddr when the record has no usable address, or another
    // error that marks the job FAILED.
    static uint32_t Build(Job *j, Upload *u);
};

// One job per key id and module id; its body comes from the module's own upload hook rather than
// from the record.
struct BusKind {
    using Job = stru_MECF_SYNC_BUS;
    static constexpr const char *kTag = "SYNC_BUS";
    static stru_COS_LIST &List() { return g_stMecfMgr.stSyncBusList; }
    static const char *Name(const Job *) { return "BUS"; }
    static uint32_t Bits(const Job *) { return kBusUpdateBits; }
    static PFUN_MECF_HTTP_RECV Recv() { return &Mecf_SyncBusRecv; }
    static PFUN_MECF_HTTP_FINISHED Finished() { return &Mecf_SyncBusFinished; }
    static PFUN_MECF_HTTP_FAILED Failed() { return &Mecf_SyncBusFailed; }
    static uint32_t ParseRsp(const Job *j, const char *text, uint32_t *code) {
        return Mecf_ParseSyncBusRsp(j->ullKeyId, text, code);
    }
    static void ErrNotice(const Job *j, uint32_t code) { Mecf_BusCfgErrFun(j->ullKeyId, j->uiModuleId, code); }
    static void Clear(const Job *j) { Mecf_ClearBusStatusInf(j->ullKeyId, j->uiModuleId); }
    static void LogRmv(const Job *j) {
        COS_LOG_INFO(MECF_LOGSTR, "SYNC_BUS Rmv %llu [OBJ:%p] BusSync ", Ull(j->ullKeyId), static_cast<const void *>(j));
    }
    static uint32_t Build(Job *j, Upload *u);
};

// Address, path and the head of every upload, read under the mutex; false
// (logged) without an address.
bool Target(stru_MECF_KEYID_INF *p, const char *pucPathFmt, Upload *u) {
    char path[kPathMax];
    // The service number from the record's certificate fills the path's %u.
    Cos_Vsnprintf(path, sizeof(path), pucPathFmt, p->stCertificate.service);
    u->path = path;
    u->addr = FieldText(p->stCertificate.info_serv, MECF_ADDR_LEN);
    // On a parse failure u->addr still holds the text, which the callers log.
    return Mecf_InfoServerParse(u->addr.c_str(), u->host, &u->port) == COS_OK;
}

// Device information and service have their own paths; the four ability types share the ability
// path.
const char *EngPath(uint32_t uiType) {
    if (uiType == EN_MECF_CFG_TYPE_DEVINFO) return "/info/v3/device/%u/update";
    if (uiType == EN_MECF_CFG_TYPE_SERVICE) return "/info/v3/config/service/%u/update";
    return "/info/v3/ability/%u/update";
}

// The ability members of the type for the record: the own record's
// signed members, a peer's camera names only.
uint32_t AbilityMembers(stru_MECF_KEYID_INF *p, uint64_t key, uint32_t type, const void *job, char *buf) {
    // The device's own record uploads its signed ability members; any other key id is a peer.
    const bool own = key == MECF_KEYID_OWNER;
    switch (type) {
    case EN_MECF_CFG_TYPE_CAMINFO:
        if (own) return Mecf_Build_AbiCam(p, key, 0, kBodyMax, buf);
        COS_LOG_INFO(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] [%s]Need Sync Cam Ability ", Ull(key), job,
                     Mecf_CfgTypeName(type));
        // For a peer only the camera type builds anything; the other three return 0.
        return Mecf_Build_AbiCamCmdBuf(p, key, kBodyMax, buf);
    case EN_MECF_CFG_TYPE_MICINFO:
        if (own) return Mecf_Build_AbiMic(p, key, 0, kBodyMax, buf);
        COS_LOG_INFO(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] Mic Abi Not Need To Sync ", Ull(key), job);
        // A length of 0 leaves the body empty, so EngKind::Build returns COS_ERR, Start marks the
        // job FAILED and the next pass removes it and clears its pending mark.
        return 0;
    case EN_MECF_CFG_TYPE_STORAGE:
        if (own) return Mecf_Build_AbiStorage(p, key, 0, kBodyMax, buf);
        COS_LOG_INFO(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] Storage Abi Not Need To Sync ", Ull(key), job);
        return 0;
    // Only WLAN reaches here, since EngKind::Build calls this for the four ability types alone.
    default:
        if (own) return Mecf_Build_AbiWLAN(p, key, 0, kBodyMax, buf);
        COS_LOG_INFO(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] WLAN Abi Not Need To Sync ", Ull(key), job);
        return 0;
    }
}

// Log formats for an ability build that is refused, one per ability type.
constexpr const char *kAbiFail[] = {
    "SYNC_ENG [%llu] [OBJ:%p] Cam Abi Len:%u,Content:%s ", "SYNC_ENG [%llu] [OBJ:%p] Mic Abi Len:%u,Content:%s ",
    "SYNC_ENG [%llu] [OBJ:%p] Storage Abi Len:%u,Content:%s ", "SYNC_ENG [%llu] [OBJ:%p] WLAN Abi Len:%u,Content:%s "};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Unlike BusKind::Build, the whole build runs with the record lock held, since every builder reads
// the record.
uint32_t EngKind::Build(Job *j, Upload *u) {
    const uint64_t key = j->ullKeyId;
    const void *obj = j;
    MecfRecordLock r(key);
    // The record is gone: a plain error, so Start marks the job FAILED.
    if (!r) return COS_ERR_PARAM;
    if (!Target(r.get(), EngPath(j->uiType), u)) {
        COS_LOG_ERR(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] INFO Addr:%s ", Ull(key), obj, u->addr.c_str());
        // Start answers this by asking for the address again and leaving the job in NEED, with no
        // back-off.
        return kNoAddr;
    }
    std::vector<char> buf(kBodyMax, '\0');
    uint32_t len = 0;
    // The device's own cid, sent as "operator".
    const uint64_t own = Mecf_ParamGet_Cid();
    switch (j->uiType) {
    case EN_MECF_CFG_TYPE_CAMINFO:
    case EN_MECF_CFG_TYPE_MICINFO:
    case EN_MECF_CFG_TYPE_STORAGE:
    case EN_MECF_CFG_TYPE_WLAN:
        len = AbilityMembers(r.get(), key, j->uiType, obj, buf.data());
        // The members must be non-empty, fit the buffer and leave room for the wrapping.
        if (len == 0 || len >= kBodyMax || len > kAbilityMembersMax) {
            Cos_LogPrintf(__func__, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_ERR, kAbiFail[j->uiType - 1], Ull(key), obj,
                          len, len < kBodyMax ? buf.data() : "");
            break;
        }
        // For members "a":1, cid 7 and own cid 9 this gives {"a":1,"cid":"7","operator":"9"}; both
        // numbers are sent as strings.
        u->body = "{" + std::string(buf.data(), len) + ",\"cid\":\"" + std::to_string(r->stCertificate.cid) +
                  "\",\"operator\":\"" + std::to_string(own) + "\"}";
        break;
    case EN_MECF_CFG_TYPE_DEVINFO:
        // Cleared on the job before every build, so a content word that Mecf_SyncAdd ORs in later
        // loses the bit again here.
        j->uiContent &= ~kBindMidBit;  // never uploaded, for good
        // The content bits tell the builder which device-information items to include.
        len = Mecf_Build_DeviceInfoWithCid(r.get(), key, 0, j->uiContent, kBodyMax, buf.data());
        if (len == 0 || len >= kBodyMax) {
            COS_LOG_ERR(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] DeviceInfo:Len:%u,Content:%s ", Ull(key), obj, len, "");
            break;
        }
        u->body.assign(buf.data(), len);
        break;
    case EN_MECF_CFG_TYPE_SERVICE:
        len = Mecf_Build_ServiceWithCid(r.get(), key, 0, j->uiContent, kBodyMax, buf.data());
        if (len == 0 || len >= kBodyMax) {
            COS_LOG_ERR(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] Service Type:%x, Len:%u,Content:%s ", Ull(key), obj,
                        j->uiContent, len, "");
            break;
        }
        u->body.assign(buf.data(), len);
        break;
    // The body stays empty, which the check below turns into COS_ERR.
    default:
        COS_LOG_ERR(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] Illegal SYNC:[%s]", Ull(key), obj, Name(j));
        break;
    }
    // One check for every case: a body left empty by a refused builder, or an ability body pushed
    // to kBodyMax or past it by its wrapping.
    if (u->body.empty() || u->body.size() >= kBodyMax) {
        COS_LOG_ERR(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] Update With:%s/%u URL:%s [%u] Content:%s", Ull(key), obj,
                    u->host, u->port, u->path.c_str(), static_cast<uint32_t>(u->body.size()), "");
        return COS_ERR;
    }
    return COS_OK;
}
#pragma GCC diagnostic pop

// Only values copied inside the locked block are used after it, because the module's hook is
// called with the mutex released.
uint32_t BusKind::Build(Job *j, Upload *u) {
    const uint64_t key = j->ullKeyId;
    uint64_t cid;
    PFUN_MECF_CFG_UL ul;
    {
        MecfRecordLock r(key);
        if (!r) return COS_ERR_PARAM;
        if (!Target(r.get(), "/info/v3/config/business/%u/update", u)) return kNoAddr;
        cid = r->stCertificate.cid;
        ul = j->pfunCfgUl;  // a new queueing may set it again meanwhile
    }
    // The module's hook runs with the mutex released.
    std::vector<char> buf(kBodyMax, '\0');
    // A job without a hook builds nothing and ends FAILED, like a hook returning 0.
    const uint32_t len = ul != nullptr ? ul(key, 0, kBodyMax, buf.data()) : 0;
    if (len == 0 || len >= kBodyMax) {
        COS_LOG_ERR(MECF_LOGSTR, "SYNC_BUS [%llu] [OBJ:%p] Get Pid[%u] Cfg Ret:%u BUF:%p", Ull(key),
                    static_cast<void *>(j), j->uiModuleId, len, static_cast<void *>(buf.data()));
        return COS_ERR;
    }
    // A hook result "x":1 with cid 7 and own cid 9 gives
    // {"operator":"9","cid":"7","business":{"x":1}}.
    u->body = "{\"operator\":\"" + std::to_string(Mecf_ParamGet_Cid()) + "\",\"cid\":\"" + std::to_string(cid) +
              "\",\"business\":{" + std::string(buf.data(), len) + "}}";
    // The hook's result is below kBodyMax, but the wrapping can still push the body to it or past
    // it.
    if (u->body.size() >= kBodyMax) {
        COS_LOG_ERR(MECF_LOGSTR, "SYNC_BUS [%llu] [OBJ:%p] Get Pid[%u] Cfg Ret:%u BUF:%p", Ull(key),
                    static_cast<void *>(j), j->uiModuleId, len, static_cast<void *>(buf.data()));
        return COS_ERR;
    }
    return COS_OK;
}

// ---- the passes ----

// Starts one NEED job; the mutex is not held.
template <class K>
void Start(typename K::Job *j) {
    // The NEED-to-BUSY step runs under the mutex; the build and the post run without it, and each
    // result is written back under the mutex again.
    const uint64_t key = j->ullKeyId;
    stru_MECF_SYNC_CORE &c = j->stCore;
    // When this is false the job is left untouched in NEED with no wait, so each pass tries it
    // again.
    if (!Mecf_Ext_InfServAddrReady(key)) return;
    {
        MecfLockGuard lock;
        stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(key);
        if (p == nullptr) {
            MECF_LOG_INPARAM("(_VOID *)(pstInf)");
            return;
        }
        // Rechecked under the mutex because the job may have changed since Pass released it; an
        // unauthenticated record or a job already uploading is left for a later pass.
        if (p->stCertificate.auth_status != 1 || c.uiState != EN_MECF_TASK_STATE_NEED || c.uiInFlight != 0) return;
        c.uiState = EN_MECF_TASK_STATE_BUSY;
        ++c.uiInFlight;
        // Numbers this upload so that Settle takes only one outcome for it.
        ++c.uiAttempt;
        if constexpr (std::is_same_v<K, BusKind>) {
            COS_LOG_INFO(MECF_LOGSTR, "SYNC_BUS %llu [OBJ:%p] Need Sync Bus", Ull(key), static_cast<void *>(j));
        }
    }
    Upload u;
    const uint32_t built = K::Build(j, &u);
    // No address: ask for it, then put the job back to NEED so the next pass retries, without
    // counting a back-off.
    if (built == kNoAddr) {
        COS_LOG_INFO(MECF_LOGSTR, "%s [%llu] [OBJ:%p] Update With:%s/%u URL:%s Need Info Server", K::kTag, Ull(key),
                     static_cast<void *>(j), u.host, u.port, u.path.c_str());
        Mecf_Ext_SetGetInfServAddr(key);
        MecfLockGuard lock;
        Settle(c);
        // If a queueing moved the job off BUSY meanwhile, that state is kept.
        if (c.uiState == EN_MECF_TASK_STATE_BUSY) c.uiState = EN_MECF_TASK_STATE_NEED;
        return;
    }
    if (built != COS_OK) {
        COS_LOG_INFO(MECF_LOGSTR, "%s [%llu] [OBJ:%p] Update Failed", K::kTag, Ull(key), static_cast<void *>(j));
        MecfLockGuard lock;
        Settle(c);
        // Only a job still BUSY fails; one queued again meanwhile stays NEED and gets another
        // build instead of being removed.
        if (c.uiState == EN_MECF_TASK_STATE_BUSY) c.uiState = EN_MECF_TASK_STATE_FAILED;
        return;
    }
    const std::string shown = Mecf_LogText(u.body.c_str());
    COS_LOG_INFO(MECF_LOGSTR, "%s [%llu] [OBJ:%p] Update With:%s/%u URL:%s [%u] Content:%s", K::kTag, Ull(key),
                 static_cast<void *>(j), u.host, u.port, u.path.c_str(), static_cast<uint32_t>(u.body.size()),
                 shown.c_str());
    // The job is the user pointer the callbacks get back; it cannot be freed while uiInFlight is
    // nonzero, because Removable refuses it.
    if (Mecf_Ext_HttpPost(u.host, u.port, u.path.c_str(), u.body.c_str(), static_cast<uint32_t>(u.body.size()),
                          K::Recv(), K::Finished(), K::Failed(), j) == COS_OK) {
        // Accepted: the outcome arrives later through Recv, Finished or Failed.
        return;
    }
    COS_LOG_INFO(MECF_LOGSTR, "%s [%llu] [OBJ:%p] Update Failed", K::kTag, Ull(key), static_cast<void *>(j));
    MecfLockGuard lock;
    // Refused at once: unless the failed callback took it, it is taken here.
    if (Settle(c)) Retry(c);
}

// One pass: count down waits and collect due jobs under the mutex, start them with it released,
// then remove finished jobs under it again.
template <class K>
void Pass() {
    std::vector<typename K::Job *> due;
    {
        MecfLockGuard lock;
        Mecf_ListEach<typename K::Job>(&K::List(), [&](typename K::Job *j) {
            stru_MECF_SYNC_CORE &c = j->stCore;
            // Jobs uploading or not wanted are skipped, and their wait is not counted down.
            if (c.uiState != EN_MECF_TASK_STATE_NEED || c.uiInFlight != 0) return;
            if (c.uiWait != 0) {
                --c.uiWait;
                return;
            }
            due.push_back(j);
        });
    }
    // Only this thread removes jobs: the pointers stay valid.
    for (auto *j : due) Start<K>(j);
    // Removal and freeing happen only here, under the mutex, after every start of this pass has
    // returned.
    MecfLockGuard lock;
    Mecf_ListEach<typename K::Job>(&K::List(), [&](typename K::Job *j) {
        if (!Removable(j->stCore)) return;
        Cos_list_NodeRmv(&K::List(), &j->stNode);
        // Runs for DONE, FAILED and IDLE jobs alike, so a given-up upload is not queued again from
        // the record either.
        K::Clear(j);
        K::LogRmv(j);
        // Frees any answer text left on the job before the job itself goes.
        Mecf_RecvFree(&j->stCore.stRecv);
        COS_FREE(j);
    });
}

// ---- callbacks ----

template <class K>
void Recv(const unsigned char *pucData, uint32_t uiLen, void *pvUser) {
    auto *j = static_cast<typename K::Job *>(pvUser);
    if (pucData == nullptr || j == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "%s Param Err ", K::kTag);
        return;
    }
    // Offset reached before this chunk, kept for the warning.
    const uint32_t pos = j->stCore.stRecv.uiLen;
    // On a refusal, a null buffer is logged as no memory and anything else as a warning with the
    // offset; either way the outcome is left to Finished or Failed.
    if (Mecf_RecvAppend(&j->stCore.stRecv, pucData, uiLen, MECF_SYNC_RECV_MAX)) return;
    if (j->stCore.stRecv.pucBuf == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "%s %llu [OBJ:%p] No Mem", K::kTag, Ull(j->ullKeyId), pvUser);
    } else {
        COS_LOG_WARN(MECF_LOGSTR, "%s [%llu] [OBJ:%p] Param Err SYNC:[%s] Pos:%d Len:%d ", K::kTag, Ull(j->ullKeyId),
                     pvUser, K::Name(j), static_cast<int>(pos), static_cast<int>(uiLen));
    }
}

template <class K>
void Finished(void *pvUser) {
    auto *j = static_cast<typename K::Job *>(pvUser);
    if (j == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(vpUserPtr)");
        return;
    }
    const uint64_t key = j->ullKeyId;
    stru_MECF_SYNC_CORE &c = j->stCore;
    // Taken before Mecf_RecvOpen, for the logs on its failure.
    const uint32_t len = c.stRecv.uiLen;
    const void *buf = c.stRecv.pucBuf;
    bool unusable = false;
    // A false result retries with back-off: unusable marks an answer that could not be read,
    // otherwise nothing usable came from the server.
    if (!Mecf_RecvOpen(&c.stRecv, MECF_SYNC_RECV_MAX, &unusable)) {
        if (unusable) {
            COS_LOG_ERR(MECF_LOGSTR, "%s CID:%llu [OBJ:%p] SYNC:[%s] Param Err %p   Pos:%u", K::kTag, Ull(key), pvUser,
                        K::Name(j), buf, len);
        } else {
            COS_LOG_ERR(MECF_LOGSTR, "%s CID:%llu [OBJ:%p] SYNC:[%s] to server failed Len:%u  ", K::kTag, Ull(key),
                        pvUser, K::Name(j), len);
        }
        MecfLockGuard lock;
        if (Settle(c)) Retry(c);
        return;
    }
    uint32_t code = 0;
    // The answer text is read before it is freed; shown keeps a copy for the refusal log.
    const bool ok = K::ParseRsp(j, c.stRecv.pucBuf, &code) == COS_OK;
    const std::string shown = Mecf_LogText(c.stRecv.pucBuf);
    Mecf_RecvFree(&c.stRecv);
    if (ok) {
        COS_LOG_INFO(MECF_LOGSTR, "%s CID:%llu [OBJ:%p] SYNC:[%s] success to server,", K::kTag, Ull(key), pvUser,
                     K::Name(j));
        // A failed broadcast is only logged; the job still ends DONE.
        if (Mecf_Ext_SetUpdateState(key, K::Bits(j)) != COS_OK) {
            COS_LOG_ERR(MECF_LOGSTR, "%s CID:%llu [OBJ:%p] SYNC:[%s] broadcast failed", K::kTag, Ull(key), pvUser,
                        K::Name(j));
        }
        MecfLockGuard lock;
        // The next failure starts the back-off from its first value again.
        c.uiBackoff = 0;
        // A queueing during the upload has set NEED, and that state is kept so the newer content
        // is uploaded too.
        if (c.uiState == EN_MECF_TASK_STATE_BUSY) c.uiState = EN_MECF_TASK_STATE_DONE;
        Settle(c);
        return;
    }
    COS_LOG_ERR(MECF_LOGSTR, "%s CID:%llu [OBJ:%p] SYNC:[%s] sync to server failed Code:%u Len:%u  String:%s", K::kTag,
                Ull(key), pvUser, K::Name(j), code, len, shown.c_str());
    bool givenUp = false;
    {
        MecfLockGuard lock;
        // Code 12 the first time is stored and retried at the next pass; code 12 again gives up; a
        // code 13 in between replaces the stored code and earns another try.
        if (code == c.uiLastCode) {
            givenUp = true;
            // Unless queued again meanwhile, the job ends IDLE and the next pass removes it.
            if (c.uiState != EN_MECF_TASK_STATE_NEED) c.uiState = EN_MECF_TASK_STATE_IDLE;
        } else {
            c.uiLastCode = code;
            c.uiState = EN_MECF_TASK_STATE_NEED;
        }
        Settle(c);
    }
    // The notice is sent after the mutex is released.
    if (givenUp) K::ErrNotice(j, code);
}

template <class K>
void Failed(void *pvUser, uint32_t uiCode) {
    auto *j = static_cast<typename K::Job *>(pvUser);
    if (j == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(vpUserPtr)");
        return;
    }
    // Asks for the info-server address again for the range of client codes above.
    if (uiCode >= kRefetchFirst && uiCode <= kRefetchLast) Mecf_Ext_SetGetInfServAddr(j->ullKeyId);
    COS_LOG_ERR(MECF_LOGSTR, "%s CID:%llu [OBJ:%p] SYNC:[%s] failed :%u ", K::kTag, Ull(j->ullKeyId), pvUser,
                K::Name(j), uiCode);
    // Drops any partial answer, so a later upload starts with an empty buffer.
    Mecf_RecvFree(&j->stCore.stRecv);
    MecfLockGuard lock;
    if (Settle(j->stCore)) Retry(j->stCore);
}

// The job of (key id, which) in its kind's list, appended when missing;
// NULL ("MALLOCCLR" logged) without memory. The mutex is held.
template <class K>
typename K::Job *FindOrMake(uint64_t ullKeyId, uint32_t uiWhich, uint32_t K::Job::*pWhich) {
    using Job = typename K::Job;
    // Looked up by key id and by the member named by pWhich: uiType for engine jobs, uiModuleId
    // for business jobs.
    Job *j = Mecf_ListFind<Job>(&K::List(), [&](Job *e) { return e->ullKeyId == ullKeyId && e->*pWhich == uiWhich; });
    if (j != nullptr) return j;
    j = static_cast<Job *>(COS_MALLOCCLR(sizeof(Job)));
    if (j == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "%s MALLOCCLR", K::kTag);
        return nullptr;
    }
    j->ullKeyId = ullKeyId;
    j->*pWhich = uiWhich;
    // The node carries the job as its owner and goes to the list's tail.
    Cos_list_NodeInit(&j->stNode, j);
    Cos_List_NodeAddTail(&K::List(), &j->stNode);
    return j;
}

}  // namespace

// Bits broadcast after an accepted engine upload, by type; 0 for any other type.
uint32_t Mecf_SyncGetUpdate(uint32_t uiType) {
    switch (uiType) {
    case EN_MECF_CFG_TYPE_CAMINFO:
    case EN_MECF_CFG_TYPE_MICINFO:
    case EN_MECF_CFG_TYPE_STORAGE:
    case EN_MECF_CFG_TYPE_WLAN: return 0x20;
    case EN_MECF_CFG_TYPE_DEVINFO: return 0x15;
    case EN_MECF_CFG_TYPE_SERVICE: return 0x84;
    default: return 0;
    }
}

// ---- queueing ----

uint32_t Mecf_SyncAdd(stru_MECF_KEYID_INF *pstInf, uint64_t ullKeyId, uint32_t uiType, uint32_t uiContent,
                      uint32_t uiNeed) {
    Mecf_RecordCall("Mecf_SyncAdd", {Mecf_KeyIdText(ullKeyId), std::to_string(uiType), std::to_string(uiContent),
                                     std::to_string(uiNeed)});
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    // Types outside this range are answered with COS_OK but no job is made.
    if (uiType < EN_MECF_CFG_TYPE_CAMINFO || uiType > EN_MECF_CFG_TYPE_SERVICE) {
        COS_LOG_INFO(MECF_LOGSTR, "SYNC_ENG [%llu] Not Need To SYNC:[%s]", Ull(ullKeyId), Mecf_CfgTypeName(uiType));
        return COS_OK;
    }
    MecfLockGuard lock;
    // A job is made or found even without the upload bit; then only its content grows and its
    // state is left as it was.
    auto *j = FindOrMake<EngKind>(ullKeyId, uiType, &stru_MECF_SYNC_ENG::uiType);
    if (j == nullptr) return COS_ERR;
    const bool upload = (uiNeed & EN_MECF_SYNC_NEED_UPLOAD) != 0;
    if (upload) {
        j->stCore.uiState = EN_MECF_TASK_STATE_NEED;
        j->stCore.uiWait = 0;  // a new change goes at the next pass
    }
    // Content accumulates across calls until the job is removed.
    j->uiContent |= uiContent;
    COS_LOG_INFO(MECF_LOGSTR, "SYNC_ENG [%llu] [OBJ:%p] Need To SYNC:[%s] Content:%x", Ull(ullKeyId),
                 static_cast<void *>(j), Mecf_CfgTypeName(uiType), uiContent);
    // Persisted only for uploads on a record in use, so the pending upload survives a restart.
    if (upload && pstInf != nullptr && pstInf->uiInUse) {
        stru_MECF_ENG_STATUS &s = pstInf->astEngStatus[uiType];
        s.uiNeed |= uiNeed;
        s.uiContent |= uiContent;
        // Marks the engine-status file dirty so this entry is written.
        pstInf->auiDirty[EN_MECF_FILE_ENGSTATUS] += 5;
    }
    return COS_OK;
}

uint32_t Mecf_SyncBusAdd(stru_MECF_KEYID_INF *pstInf, uint64_t ullKeyId, uint32_t uiModuleId, uint32_t uiNeed,
                         stru_MECF_SUPPORT *pstSupport) {
    Mecf_RecordCall("Mecf_SyncBusAdd", {Mecf_KeyIdText(ullKeyId), std::to_string(uiModuleId), std::to_string(uiNeed)});
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    if (pstSupport == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstSupportInf)");
        return COS_ERR_PARAM;
    }
    MecfLockGuard lock;
    // A module without an upload hook gets no job.
    if (pstSupport->pfunCfgUl == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "SYNC_BUS %llu [OBJ:%p] Add BusSync Pid:%u ", Ull(ullKeyId),
                    static_cast<void *>(pstSupport), uiModuleId);
        return COS_ERR;
    }
    auto *j = FindOrMake<BusKind>(ullKeyId, uiModuleId, &stru_MECF_SYNC_BUS::uiModuleId);
    if (j == nullptr) return COS_ERR;
    // Every business queueing asks for an upload, whatever uiNeed holds.
    j->stCore.uiState = EN_MECF_TASK_STATE_NEED;
    j->stCore.uiWait = 0;
    // Each queueing replaces the job's hooks with those of the current support entry.
    j->pfunCfgDl = pstSupport->pfunCfgDl;
    j->pfunCfgUl = pstSupport->pfunCfgUl;
    // The need bits are kept on the support entry, which the business-status file holds.
    pstSupport->uiNeed |= uiNeed;
    if (pstInf != nullptr) pstInf->auiDirty[EN_MECF_FILE_BUSSTATUS] += 5;
    COS_LOG_INFO(MECF_LOGSTR, "SYNC_BUS %llu [OBJ:%p] Need To SYNC Pid:%u ", Ull(ullKeyId), static_cast<void *>(j),
                 uiModuleId);
    return COS_OK;
}

uint32_t Mecf_SyncEngProc(stru_MECF_MGR *pstMgr) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    Mecf_RecordCall("Mecf_SyncEngProc");
    Pass<EngKind>();
    return COS_OK;
}

uint32_t Mecf_SyncBusProc(stru_MECF_MGR *pstMgr) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    Mecf_RecordCall("Mecf_SyncBusProc");
    Pass<BusKind>();
    return COS_OK;
}

uint32_t Mecf_ClearStatusInf(uint64_t ullKeyId, uint32_t uiType) {
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    // Out-of-range types and records not in use are left alone but still return COS_OK.
    if (r->uiInUse && uiType < MECF_ENG_STATUS_NUM) {
        // The whole entry is reset: need and content bits alike.
        r->astEngStatus[uiType] = stru_MECF_ENG_STATUS{};
        ++r->auiDirty[EN_MECF_FILE_ENGSTATUS];
    }
    return COS_OK;
}

uint32_t Mecf_ClearBusStatusInf(uint64_t ullKeyId, uint32_t uiModuleId) {
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    stru_MECF_SUPPORT *e = Mecf_KeyIdGetPidSupportInf(r.get(), uiModuleId);
    // A module with no support entry on this record is an error.
    if (e == nullptr) return COS_ERR;
    e->uiNeed = 0;
    ++r->auiDirty[EN_MECF_FILE_BUSSTATUS];
    return COS_OK;
}

// ---- callbacks on "HttpClientThread" ----

void Mecf_SyncEngRecv(const unsigned char *pucData, uint32_t uiLen, void *pvUser) {
    // Each callback only binds the kind; the shared templates above do the work.
    Recv<EngKind>(pucData, uiLen, pvUser);
}
void Mecf_SyncEngFinished(void *pvUser) { Finished<EngKind>(pvUser); }
void Mecf_SyncEngFailed(void *pvUser, uint32_t uiCode) { Failed<EngKind>(pvUser, uiCode); }
void Mecf_SyncBusRecv(const unsigned char *pucData, uint32_t uiLen, void *pvUser) {
    Recv<BusKind>(pucData, uiLen, pvUser);
}
void Mecf_SyncBusFinished(void *pvUser) { Finished<BusKind>(pvUser); }
void Mecf_SyncBusFailed(void *pvUser, uint32_t uiCode) { Failed<BusKind>(pvUser, uiCode); }

// Returns 1 when any query item is BUSY or any sync job has an upload in flight, and 0 before the
// store has started.
uint32_t Mecf_InfoServerBusy() {
    if (!Mecf_IsStarted()) return 0;
    MecfLockGuard lock;
    bool busy = false;
    Mecf_ListEach<stru_MECF_QUERY>(&g_stMecfMgr.stQueryList, [&](stru_MECF_QUERY *q) {
        // Once busy is true, the remaining items no longer change it.
        for (const stru_MECF_QUERY_ITEM &it : q->astItem) busy = busy || it.uiState == EN_MECF_TASK_STATE_BUSY;
    });
    Mecf_ListEach<stru_MECF_SYNC_ENG>(&g_stMecfMgr.stSyncEngList,
                                      [&](stru_MECF_SYNC_ENG *j) { busy = busy || j->stCore.uiInFlight != 0; });
    Mecf_ListEach<stru_MECF_SYNC_BUS>(&g_stMecfMgr.stSyncBusList,
                                      [&](stru_MECF_SYNC_BUS *j) { busy = busy || j->stCore.uiInFlight != 0; });
    return busy ? 1 : 0;
}
