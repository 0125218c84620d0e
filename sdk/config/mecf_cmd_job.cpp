// Peer command jobs: the queue of commands this side sends (pushes of the
// own configuration to every peer, pushes of a peer's configuration to that
// peer, GETs and the answers to received commands), the once-a-second pass
// that sends them with a doubling retry interval, the wait for the answer to
// a push to one peer, the settling of that push, and the version notice.
//
// Threads. Jobs are queued and settled from any thread under the store's
// mutex. The pass runs on the store's thread; a job's send step runs on a
// copy of the job with the mutex released (its sending flag keeps a second
// pass off it), and the result is written back under the mutex, keeping a
// state that an answer changed meanwhile. Only the pass removes jobs.
// Broadcasts collect the peers' key ids under the mutex and build and send
// afterwards, so a peer removed meanwhile is only a send that fails.
// Config-error notices go out after the mutex is released.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "mecf_block_int.h"
#include "mecf_cmd_int.h"

namespace {

// Size of every text buffer in this file; UploadText and Mecf_CmdEngGetParam accept only lengths
// from 1 to kLen - 1, so the terminating NUL always fits.
constexpr uint32_t kLen = MECF_CMD_BUF_LEN;
// Ability members wrapped with "cid" must leave room for it.
constexpr uint32_t kAbiMembersMax = 3936;
// Passed as the selection argument to both device-info builders in Mecf_CmdEngGetParam, as
// kServiceAll is to the service builder.
constexpr uint32_t kDevInfAll = 8191;
constexpr uint32_t kServiceAll = 31;
// Raise of the interval after a refused push.
constexpr uint32_t kRefusedRaise = 10;

// Send-step results: sent, retry, cannot be built (no retry).
constexpr uint32_t kSent = 0;
// RunJob puts a job that returns this back to NEED with a doubled interval. BuildAndSend also
// returns it when a command fails to build.
constexpr uint32_t kRetry = 1;
// RunJob marks a job that returns this FAILED, so it is never sent again.
constexpr uint32_t kParamErr = 2;

using Ull = unsigned long long;

// The queue of jobs. Every use in this file holds the store's mutex.
stru_COS_LIST &List() { return g_stMecfMgr.stCmdList; }

// Mecf_CmdAddJob refuses any other method before it takes the mutex, so EngProc's default branch
// is never reached by a queued job.
bool ValidMethod(uint32_t m) {
    return m == EN_MECF_CMD_METHOD_PUSH || m == EN_MECF_CMD_METHOD_PUSH_RSP || m == EN_MECF_CMD_METHOD_GET ||
           m == EN_MECF_CMD_METHOD_GET_RSP;
}

// A push addressed to a single peer; the owner key id as the target means a broadcast. Only these
// jobs wait for an answer: RmvFinished keeps them after DONE until Mecf_CmdPushSetOver ends them
// or the wait times out.
bool PeerPush(const stru_MECF_CMD &j) {
    return j.uiMethod == EN_MECF_CMD_METHOD_PUSH && j.ullKeyId != MECF_KEYID_OWNER;
}

// The engine kind logs its config type name; every other kind logs "BUS".
const char *ContentName(const stru_MECF_CMD &j) {
    return j.uiKind == EN_MECF_CFG_KIND_ENG ? Mecf_CfgTypeName(j.uiContent) : "BUS";
}

// The key ids of the peer records (the mutex is taken here), one still
// loading among them: the peer is here all the same.
std::vector<uint64_t> PeerKeys() {
    std::vector<uint64_t> keys;
    MecfLockGuard lock;
    Mecf_ListEach<stru_MECF_KEYID_INF>(&g_stMecfMgr.stKeyIdList,
                                       [&](stru_MECF_KEYID_INF *p) { keys.push_back(p->ullKeyId); });
    return keys;
}

// A built command sent to one peer: the send result, 1 when it did not build.
uint32_t BuildAndSend(uint64_t ullTo, uint32_t uiBuildRc, const char *pucText, const char *pucBuilder) {
    // A build failure is logged and counted as a retry, the same as a send that fails.
    if (uiBuildRc != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, pucBuilder, uiBuildRc);
        return kRetry;
    }
    return Mecf_Cmd_Send(ullTo, pucText) == COS_OK ? kSent : kRetry;
}

// The module's members from its upload hook into buf: 1 to 3999 characters.
bool UploadText(PFUN_MECF_CFG_UL ul, uint64_t ullKeyId, uint32_t uiType, char *buf) {
    // A null hook fails here, so every caller treats a missing hook as a failed upload. The forced
    // NUL covers a hook that fills the whole buffer.
    if (ul == nullptr) return false;
    memset(buf, 0, kLen);
    const uint32_t n = ul(ullKeyId, uiType, kLen, buf);
    buf[kLen - 1] = '\0';
    return n >= 1 && n < kLen;
}

// The owner's block is built once and sent to each peer under a fresh message id. Per-peer results
// are ignored and kSent is returned, so a peer that missed the push is not retried by this job.
// Only a block that cannot be built returns kParamErr. The copy ends with the last peer's id.
uint32_t PushEngBroadCast(stru_MECF_CMD &j) {
    char block[kLen];
    if (Mecf_CmdEngGetParam(MECF_KEYID_OWNER, &j, block) != COS_OK) return kParamErr;
    const uint64_t own = Mecf_ParamGet_Cid();
    for (uint64_t peer : PeerKeys()) {
        j.uiMsgId = Mecf_NewMsgId();
        char cmd[kLen];
        const uint32_t rc = Mecf_CmdBuildEngPush(own, j.uiContent, EN_MECF_CMD_METHOD_PUSH, j.uiMsgId, block, cmd);
        BuildAndSend(peer, rc, cmd, "Mecf_CmdBuildEngPush");
    }
    return kSent;
}

// The owner's members come from the upload hook with type 0. Unlike the one-peer push, the message
// id given to the builder is 0, and per-peer send results are ignored.
uint32_t SyncBusBroadCast(stru_MECF_CMD &j) {
    if (j.pfunCfgUl == nullptr) return kRetry;
    char members[kLen];
    if (!UploadText(j.pfunCfgUl, MECF_KEYID_OWNER, 0, members)) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD SEND [%llu] PID:%u Cant Get Cfg [%u] [%p]", Ull(j.ullKeyId), j.uiContent,
                    j.uiState, reinterpret_cast<void *>(j.pfunCfgUl));
        return kRetry;
    }
    const uint64_t own = Mecf_ParamGet_Cid();
    for (uint64_t peer : PeerKeys()) {
        char cmd[kLen];
        const uint32_t rc = Mecf_CmdBuildBusPush(own, j.uiContent, 0, members, cmd);
        BuildAndSend(peer, rc, cmd, "Mecf_CmdBuildBusPush");
    }
    return kSent;
}

// The id of a push to one peer, stored in the job before the push goes
// out: the answer may arrive before the pass takes the mutex again.
void PublishMsgId(stru_MECF_CMD &j, stru_MECF_CMD *live) {
    // The id is drawn before the mutex is taken; only the store into the live job needs the lock.
    j.uiMsgId = Mecf_NewMsgId();
    MecfLockGuard lock;
    live->uiMsgId = j.uiMsgId;
}

// The block is built from the peer's own record. The id is published before the send so that
// Mecf_CmdPushSetOver can match an answer against it.
uint32_t PushEngP2p(stru_MECF_CMD &j, stru_MECF_CMD *live) {
    char block[kLen];
    if (Mecf_CmdEngGetParam(j.ullKeyId, &j, block) != COS_OK) return kParamErr;
    PublishMsgId(j, live);
    char cmd[kLen];
    const uint32_t rc =
        Mecf_CmdBuildEngPush(j.ullKeyId, j.uiContent, EN_MECF_CMD_METHOD_PUSH, j.uiMsgId, block, cmd);
    return BuildAndSend(j.ullKeyId, rc, cmd, "Mecf_CmdBuildEngPush");
}

// A null hook makes UploadText fail, so this path retries rather than failing for good.
uint32_t SyncBusP2p(stru_MECF_CMD &j, stru_MECF_CMD *live) {
    char members[kLen];
    if (!UploadText(j.pfunCfgUl, j.ullKeyId, 0, members)) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu] PID:%u Cant Get Cfg [%u] [%p]", Ull(j.ullKeyId), j.uiContent,
                    j.uiState, reinterpret_cast<void *>(j.pfunCfgUl));
        return kRetry;
    }
    PublishMsgId(j, live);
    char cmd[kLen];
    const uint32_t rc = Mecf_CmdBuildBusPush(j.ullKeyId, j.uiContent, j.uiMsgId, members, cmd);
    return BuildAndSend(j.ullKeyId, rc, cmd, "Mecf_CmdBuildBusPush");
}

// A missing sign for this peer and content cannot change by retrying, so it returns kParamErr.
// RunJob copies the new id back to the queued job while that job is still BUSY.
uint32_t GetEng(stru_MECF_CMD &j) {
    char sign[MECF_CMD_SIGN_LEN] = {};
    if (Mecf_ParamGet_Sign(j.ullKeyId, j.uiContent, sign) != COS_OK) return kParamErr;
    j.uiMsgId = Mecf_NewMsgId();
    char cmd[kLen];
    const uint32_t rc = Mecf_CmdBuildEngGet(j.uiContent, j.uiMsgId, sign, cmd);
    return BuildAndSend(j.ullKeyId, rc, cmd, "Mecf_CmdBuildEngGet");
}

// The sign comes from the upload hook with type 1, the members with type 0.
uint32_t GetBus(stru_MECF_CMD &j) {
    if (j.pfunCfgUl == nullptr) return kRetry;
    char sign[kLen];
    if (!UploadText(j.pfunCfgUl, j.ullKeyId, 1, sign)) {
        COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD SEND [%llu] Pid:%u Get Buf Error", Ull(j.ullKeyId), j.uiContent);
        return kSent;  // nothing to compare: the GET is dropped
    }
    // The id is drawn only after an upload succeeds, so a dropped GET uses no id.
    j.uiMsgId = Mecf_NewMsgId();
    char cmd[kLen];
    if (Mecf_CmdBuildBusGet(j.uiContent, j.uiMsgId, sign, cmd) != COS_OK) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD SEND [%llu] Pid:%u Build Buf :%s Error", Ull(j.ullKeyId), j.uiContent,
                    "GET");
        return kRetry;
    }
    return Mecf_Cmd_Send(j.ullKeyId, cmd) == COS_OK ? kSent : kRetry;
}

// Only a content answer carries the owner's block; any other answer type sends the zeroed block.
// The message id is the one stored by Mecf_CmdAddJob from the received GET.
uint32_t GetEngRsp(stru_MECF_CMD &j) {
    char block[kLen] = {};
    if (j.uiRspType == EN_MECF_CMD_RT_CONTENT && Mecf_CmdEngGetParam(MECF_KEYID_OWNER, &j, block) != COS_OK) {
        return kParamErr;
    }
    char cmd[kLen];
    const uint32_t rc = Mecf_CmdBuildEngGetRsp(Mecf_ParamGet_Cid(), j.uiContent, EN_MECF_CMD_METHOD_GET_RSP,
                                               j.uiMsgId, j.uiRspType, block, cmd);
    return BuildAndSend(j.ullKeyId, rc, cmd, "Mecf_CmdBuildEngGetRsp");
}

// The answer is NOT_SUPPORT when the job has no hook or NOT_SUPPORT was requested; otherwise it is
// the requested type. A content answer whose upload fails is retried, whereas a failed upload in
// GetBus drops the GET.
uint32_t GetBusRsp(stru_MECF_CMD &j) {
    stru_MECF_CMD_INF inf{};
    inf.ullKeyId = Mecf_ParamGet_Cid();
    inf.uiMsgId = j.uiMsgId;
    inf.uiModuleId = j.uiContent;
    uint32_t rt = EN_MECF_CMD_RT_NOT_SUPPORT;
    char members[kLen] = {};
    if (j.pfunCfgUl != nullptr && j.uiRspType != EN_MECF_CMD_RT_NOT_SUPPORT) {
        rt = j.uiRspType;
        if (rt == EN_MECF_CMD_RT_CONTENT && !UploadText(j.pfunCfgUl, MECF_KEYID_OWNER, 0, members)) {
            COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD SEND [%llu] Pid:%u Get Buf Error", Ull(j.ullKeyId), j.uiContent);
            return kRetry;
        }
    }
    char cmd[kLen];
    if (Mecf_CmdBuildBusGetRes(&inf, rt, members, cmd) != COS_OK) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD SEND [%llu] Pid:%u Build Buf :%s Error", Ull(j.ullKeyId), j.uiContent,
                    "GET-RSP");
        return kRetry;
    }
    return Mecf_Cmd_Send(j.ullKeyId, cmd) == COS_OK ? kSent : kRetry;
}

// Any kind other than bus or engine is logged and returned as a retry.
uint32_t PushRsp(stru_MECF_CMD &j) {
    if (j.uiKind != EN_MECF_CFG_KIND_BUS && j.uiKind != EN_MECF_CFG_KIND_ENG) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD SEND [%llu] [%p] P2P [%u] [%s]  ", Ull(j.ullKeyId),
                    static_cast<void *>(&j), j.uiKind, Mecf_CmdMethodName(j.uiMethod));
        return kRetry;
    }
    stru_MECF_CMD_INF inf{};
    inf.ullKeyId = Mecf_ParamGet_Cid();
    inf.uiMsgId = j.uiMsgId;
    inf.uiRspType = j.uiRspType;
    (j.uiKind == EN_MECF_CFG_KIND_BUS ? inf.uiModuleId : inf.uiCfgType) = j.uiContent;
    char cmd[kLen];
    return BuildAndSend(j.ullKeyId, Mecf_CmdBuildPushRes(&inf, cmd), cmd, "Mecf_CmdBuildPushRes");
}

// The send step of one job: a copy, into which a new message id is
// written; a push to one peer also stores its id in the live job.
uint32_t EngProc(stru_MECF_CMD &j, stru_MECF_CMD *live) {
    // The target decides the push path: the owner key id broadcasts, any other key goes to that
    // peer only. GET, GET-RSP and PUSH-RSP always go to the job's key id.
    const bool eng = j.uiKind == EN_MECF_CFG_KIND_ENG;
    switch (j.uiMethod) {
    case EN_MECF_CMD_METHOD_PUSH:
        if (j.ullKeyId == MECF_KEYID_OWNER) return eng ? PushEngBroadCast(j) : SyncBusBroadCast(j);
        return eng ? PushEngP2p(j, live) : SyncBusP2p(j, live);
    case EN_MECF_CMD_METHOD_GET: return eng ? GetEng(j) : GetBus(j);
    case EN_MECF_CMD_METHOD_GET_RSP: return eng ? GetEngRsp(j) : GetBusRsp(j);
    case EN_MECF_CMD_METHOD_PUSH_RSP: return PushRsp(j);
    default: return kSent;
    }
}

// The own certificate to every peer whose version notice is pending.
void VersionChangeBroadCast() {
    // The pending flags are cleared while the ids are collected, so each pending notice is taken
    // by one pass only. Building and sending happen after the lock is released.
    std::vector<uint64_t> peers;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_KEYID_INF>(&g_stMecfMgr.stKeyIdList, [&](stru_MECF_KEYID_INF *p) {
            if (p->uiVersionNtyPending) {  // a record still loading too: its notice is counted
                p->uiVersionNtyPending = 0;
                peers.push_back(p->ullKeyId);
            }
        });
    }
    if (peers.empty()) return;
    // A local job whose only purpose is to ask Mecf_CmdEngGetParam for the owner's AUTH block, the
    // certificate push.
    stru_MECF_CMD auth{};
    auth.uiKind = EN_MECF_CFG_KIND_ENG;
    auth.uiContent = EN_MECF_CFG_TYPE_AUTH;
    char block[kLen];
    if (Mecf_CmdEngGetParam(MECF_KEYID_OWNER, &auth, block) != COS_OK) return;
    const uint64_t own = Mecf_ParamGet_Cid();
    for (uint64_t peer : peers) {
        char cmd[kLen];
        const uint32_t rc = Mecf_CmdBuildEngPush(own, EN_MECF_CFG_TYPE_AUTH, EN_MECF_CMD_METHOD_PUSH,
                                                 Mecf_NewMsgId(), block, cmd);
        // A build failure stops the loop, so the remaining collected peers get no notice from this
        // pass, and their flags are already cleared. Send results are ignored.
        if (rc != COS_OK) {
            COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_CmdBuildEngPush", rc);
            return;
        }
        Mecf_Cmd_Send(peer, cmd);
    }
}

// Each call advances the sent count by one and runs at most one broadcast. If the counter is three
// ahead, three passes each broadcast once. A sent count above the counter is pulled back: with
// counter 5 and sent 7, sent becomes 8, is clamped to 5, and a broadcast still runs.
void VersionNotice() {
    bool run = false;
    {
        MecfLockGuard lock;
        stru_MECF_KEYID_INF &o = g_stMecfMgr.stOwnerInf;
        if (o.uiVersionNtyCnt != o.uiVersionNtySentCnt) {
            ++o.uiVersionNtySentCnt;
            if (o.uiVersionNtySentCnt > o.uiVersionNtyCnt) {
                COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD ");
                o.uiVersionNtySentCnt = o.uiVersionNtyCnt;
            }
            run = true;
        }
    }
    if (run) VersionChangeBroadCast();
}

// Collected under the mutex during the pass and delivered to Mecf_CfgErrFun only after it is
// released.
struct Notice {
    uint64_t ullKeyId;
    uint32_t uiCode;
};

// After the job's pass: waits, settles or removes it (mutex held).
void RmvFinished(stru_MECF_CMD *j, uint32_t uiNow, std::vector<Notice> &notices) {
    // A peer push left DONE for MECF_CMD_PUSH_WAIT_S seconds without an answer is queued again at
    // interval 1. Its tick is not reset, so it goes out on the next pass. FAILED becomes OVER with
    // a notice and is removed on a later pass. OVER is removed. NEED and BUSY are kept.
    if (PeerPush(*j)) {
        // The elapsed time is an unsigned difference against the start time written when the send
        // began.
        if (j->uiState == EN_MECF_TASK_STATE_DONE && uiNow - j->uiStartTime >= MECF_CMD_PUSH_WAIT_S) {
            j->uiInterval = 1;
            j->uiState = EN_MECF_TASK_STATE_NEED;
            notices.push_back({j->ullKeyId, MECF_CMD_ERR_TIMEOUT});
            COS_LOG_INFO(MECF_LOGSTR,
                         "MECF_CMD %llu [%p] Message[%u] CMD TYPE:%u  Content:%u TimeOut Start:%u Now:%u Need "
                         "Restart",
                         Ull(j->ullKeyId), static_cast<void *>(j), j->uiMsgId, j->uiKind, j->uiContent,
                         j->uiStartTime, uiNow);
        } else if (j->uiState == EN_MECF_TASK_STATE_FAILED) {
            j->uiState = EN_MECF_TASK_STATE_OVER;
            notices.push_back({j->ullKeyId, MECF_CMD_ERR_FAILED});
            COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD %llu [%p] Message[%u] CMD TYPE:%u  Content:%u Failed Start:%u Now:%u",
                         Ull(j->ullKeyId), static_cast<void *>(j), j->uiMsgId, j->uiKind, j->uiContent,
                         j->uiStartTime, uiNow);
        } else if (j->uiState == EN_MECF_TASK_STATE_OVER) {
            COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD Rmv %llu [%p] Message[%u] CMD TYPE:%u  Content:%u", Ull(j->ullKeyId),
                         static_cast<void *>(j), j->uiMsgId, j->uiKind, j->uiContent);
            Cos_list_NodeRmv(&List(), &j->stNode);
            COS_FREE(j);
        }
        return;
    }
    // Any other job leaves the queue once it has been sent, has failed, or is idle. NEED stays for
    // its retry, and a failed job here gets no notice.
    if (j->uiState == EN_MECF_TASK_STATE_IDLE || j->uiState == EN_MECF_TASK_STATE_DONE ||
        j->uiState == EN_MECF_TASK_STATE_FAILED) {
        COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD Rmv %llu [%p] CMD TYPE:%u  Content:%u", Ull(j->ullKeyId),
                     static_cast<void *>(j), j->uiKind, j->uiContent);
        Cos_list_NodeRmv(&List(), &j->stNode);
        COS_FREE(j);
    }
}

// Runs one started job's send step with the mutex released (held on entry
// and on return) and writes its result back.
void RunJob(stru_MECF_CMD *j) {
    // The send step works on a snapshot so it can run without the mutex. The live pointer stays
    // valid because only this pass removes jobs.
    stru_MECF_CMD copy = *j;
    Mecf_UnLock();
    const uint32_t rc = EngProc(copy, j);
    Mecf_Lock();
    // If an answer or Mecf_CmdAddJob changed the state while the mutex was released, that state
    // and its message id are kept. Only the sending flag is cleared.
    const bool busy = j->uiState == EN_MECF_TASK_STATE_BUSY;
    if (busy) j->uiMsgId = copy.uiMsgId;
    const char *method = Mecf_CmdMethodName(j->uiMethod);
    if (rc == kSent) {
        if (busy) j->uiState = EN_MECF_TASK_STATE_DONE;
    } else if (rc == kParamErr) {
        COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD SEND [%llu] [%p] [%s] [%s] Param Err Not Need Restart", Ull(j->ullKeyId),
                     static_cast<void *>(j), method, ContentName(*j));
        if (busy) j->uiState = EN_MECF_TASK_STATE_FAILED;
    } else if (j->uiMethod != EN_MECF_CMD_METHOD_PUSH && j->uiInterval >= MECF_CMD_INTERVAL_MAX &&
               Mecf_GetOnlineStatus(j->ullKeyId) == EN_MECF_ONLINE_STATUS_OFFLINE) {
        COS_LOG_WARN(MECF_LOGSTR,
                     "MECF_CMD SEND [%llu] [%p] [%s] [%s] Retry Many Times And Peer OFF Line Not Need Restart",
                     Ull(j->ullKeyId), static_cast<void *>(j), method, ContentName(*j));
        if (busy) j->uiState = EN_MECF_TASK_STATE_FAILED;
    } else {
        COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD SEND [%llu] [%p] [%s] [%s] Need Restart", Ull(j->ullKeyId),
                     static_cast<void *>(j), method, ContentName(*j));
        if (busy) {
            // The tick is reset and then raised to 1 by the pass, so with interval 4 the job is
            // sent again four passes later. Intervals go 1, 2, 4, 8 and so on, capped at
            // MECF_CMD_INTERVAL_MAX.
            j->uiTick = 0;
            j->uiInterval = std::min(j->uiInterval * 2, MECF_CMD_INTERVAL_MAX);
            j->uiState = EN_MECF_TASK_STATE_NEED;
        }
    }
    j->uiSending = 0;
}

}  // namespace

// A job is keyed by key id, method, kind and content. A second add for the same key reuses the
// queued job, whatever its state, and sets it back to NEED at interval 1 with the latest answer
// type and message id. Its tick is kept, so it can go out on the next pass.
uint32_t Mecf_CmdAddJob(uint64_t ullKeyId, uint32_t uiMethod, uint32_t uiKind, uint32_t uiContent,
                        uint32_t uiRspType, uint32_t uiMsgId) {
    if (!ValidMethod(uiMethod)) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu] Add Mothod[%s] %s Content:%u", Ull(ullKeyId),
                    Mecf_CmdMethodName(uiMethod), Mecf_CfgKindName(uiKind), uiContent);
        return COS_ERR;
    }
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    MecfLockGuard lock;
    PFUN_MECF_CFG_DL dl = nullptr;
    PFUN_MECF_CFG_UL ul = nullptr;
    // A bus job needs the owner's support record for the module with both hooks. The hooks are
    // copied into the job so that send steps call them without another lookup. Engine jobs keep
    // null hooks.
    if (uiKind == EN_MECF_CFG_KIND_BUS) {
        stru_MECF_SUPPORT *s = Mecf_KeyIdGetPidSupportInf(&g_stMecfMgr.stOwnerInf, uiContent);
        if (s == nullptr) {
            MECF_LOG_INPARAM("(_VOID *)(pstSupport)");
            return COS_ERR_PARAM;
        }
        if (s->pfunCfgDl == nullptr || s->pfunCfgUl == nullptr) {
            COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu] Add Mothod[%s] %s Content:%s Have No CallBack", Ull(ullKeyId),
                        Mecf_CmdMethodName(uiMethod), Mecf_CfgKindName(uiKind), s->aucName);
            return COS_ERR;
        }
        dl = s->pfunCfgDl;
        ul = s->pfunCfgUl;
    }
    stru_MECF_CMD *j = Mecf_ListFind<stru_MECF_CMD>(&List(), [&](stru_MECF_CMD *e) {
        return e->ullKeyId == ullKeyId && e->uiMethod == uiMethod && e->uiKind == uiKind && e->uiContent == uiContent;
    });
    if (j != nullptr) {
        j->uiMsgId = 0;
        j->uiInterval = 1;
    } else {
        j = static_cast<stru_MECF_CMD *>(COS_MALLOCCLR(sizeof(stru_MECF_CMD)));
        if (j == nullptr) {
            COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD MALLOCCLR");
            return COS_ERR;
        }
        j->ullKeyId = ullKeyId;
        j->uiMethod = uiMethod;
        j->uiKind = uiKind;
        j->uiContent = uiContent;
        j->uiInterval = 1;
        j->pfunCfgDl = dl;
        j->pfunCfgUl = ul;
        Cos_list_NodeInit(&j->stNode, j);
        Cos_List_NodeAddTail(&List(), &j->stNode);
    }
    // When the job is in the middle of a send, RunJob finds it no longer BUSY and keeps this NEED
    // state and message id.
    j->uiState = EN_MECF_TASK_STATE_NEED;
    j->uiRspType = uiRspType;
    j->uiMsgId = uiMsgId;
    COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD [%llu] Add [%p] [%s] %s [%s] [%u] Message[%u]", Ull(ullKeyId),
                 static_cast<void *>(j), Mecf_CmdMethodName(uiMethod), Mecf_CfgKindName(uiKind), ContentName(*j),
                 uiContent, uiMsgId);
    return COS_OK;
}

uint32_t Mecf_CmdAdd(uint64_t ullKeyId, uint32_t uiMethod, uint32_t uiKind, uint32_t uiContent, uint32_t uiRspType,
                     uint32_t uiMsgId) {
    Mecf_RecordCall("Mecf_CmdAdd",
                    {Mecf_KeyIdText(ullKeyId), std::to_string(uiMethod), std::to_string(uiKind),
                     std::to_string(uiContent), std::to_string(uiRspType), std::to_string(uiMsgId)});
    return Mecf_CmdAddJob(ullKeyId, uiMethod, uiKind, uiContent, uiRspType, uiMsgId);
}

// Returns success without doing anything until the command side is started. The version notice
// runs before the queue pass, and its own locking is separate from the pass.
uint32_t Mecf_CmdProc(stru_MECF_MGR *pstMgr) {
    Mecf_RecordCall("Mecf_CmdProc");
    if (!Mecf_CmdStarted()) return COS_OK;
    if (pstMgr == nullptr || !Mecf_IsStarted()) {
        MECF_LOG_INPARAM("(_VOID *)(pstOwnerInf)");
        return COS_ERR_PARAM;
    }
    VersionNotice();
    // One timestamp serves the whole pass: it becomes the start time of each peer push sent and
    // the reference for every timeout check.
    const uint32_t now = static_cast<uint32_t>(Cos_Time());
    std::vector<Notice> notices;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_CMD>(&List(), [&](stru_MECF_CMD *j) {
            // A job is sent when its tick has reached its interval and it is NEED and not already
            // being sent. Every job's tick then rises by one each pass.
            if (j->uiTick >= j->uiInterval && j->uiState == EN_MECF_TASK_STATE_NEED && j->uiSending == 0) {
                j->uiState = EN_MECF_TASK_STATE_BUSY;
                j->uiSending = 1;
                if (PeerPush(*j)) j->uiStartTime = now;
                COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD SEND [%llu] [%p] [%s] [%s] start At %u", Ull(j->ullKeyId),
                             static_cast<void *>(j), Mecf_CmdMethodName(j->uiMethod), ContentName(*j), now);
                RunJob(j);
            }
            ++j->uiTick;
            RmvFinished(j, now, notices);
        });
    }
    // The callback runs with the mutex released.
    for (const Notice &n : notices) Mecf_CfgErrFun(n.ullKeyId, n.uiCode);
    return COS_OK;
}

uint32_t Mecf_CmdPushSetOver(uint64_t ullCid, uint32_t uiModuleId, uint32_t uiCfgType, uint32_t uiRspType,
                             uint32_t uiMsgId) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    // A nonzero module id means a bus answer for that module; otherwise it is an engine answer for
    // the config type. For example, module 7 with config type 3 matches the bus push job with
    // content 7.
    const uint32_t kind = uiModuleId != 0 ? EN_MECF_CFG_KIND_BUS : EN_MECF_CFG_KIND_ENG;
    const uint32_t content = uiModuleId != 0 ? uiModuleId : uiCfgType;
    uint32_t notice = 0;
    {
        MecfLockGuard lock;
        // The job is found by peer, kind and content, not by message id, so a refusal or
        // NOT_SUPPORT acts on the job whatever id it carries.
        stru_MECF_CMD *j = Mecf_ListFind<stru_MECF_CMD>(&List(), [&](stru_MECF_CMD *e) {
            return e->ullKeyId == ullCid && e->uiMethod == EN_MECF_CMD_METHOD_PUSH && e->uiKind == kind &&
                   e->uiContent == content;
        });
        // An answer for a job already removed, such as one that timed out, is logged and still
        // returns success.
        if (j == nullptr) {
            COS_LOG_ERR(MECF_LOGSTR,
                        "MECF_CMD [%llu] Get Resopnse Message[%u] But Cant Find Session PID:%u Unit:%u RSP:%u Maybe "
                        "TimeOut",
                        Ull(ullCid), uiMsgId, uiModuleId, uiCfgType, uiRspType);
            return COS_OK;
        }
        if (uiRspType == EN_MECF_CMD_RT_NOT_SUPPORT) {
            // Not supported is a lasting state of the peer: sending again
            // cannot change it.
            notice = MECF_CMD_ERR_NOT_SUPPORT;
            COS_LOG_ERR(MECF_LOGSTR,
                        "MECF_CMD [%llu] Get Resopnse Message[%u] PID:%u Unit:%u RSP:%u Session Status is %u Not "
                        "Supported Session Is Over",
                        Ull(ullCid), uiMsgId, uiModuleId, uiCfgType, uiRspType, j->uiState);
            j->uiState = EN_MECF_TASK_STATE_OVER;
        } else if (uiRspType != EN_MECF_CMD_RT_OK) {
            notice = MECF_CMD_ERR_FAILED;
            // A refusal while the job is BUSY, DONE, FAILED or IDLE queues it again with its
            // interval raised by kRefusedRaise, capped at the maximum: interval 2 becomes 12. A
            // job already NEED keeps its schedule. The failure notice is sent in every case.
            if (j->uiState != EN_MECF_TASK_STATE_NEED && j->uiState != EN_MECF_TASK_STATE_OVER) {
                COS_LOG_ERR(MECF_LOGSTR,
                            "MECF_CMD [%llu] Get Resopnse Message[%u] PID:%u Unit:%u RSP:%u But Session Status is %u "
                            "Msg is[%u] Session Need Restart",
                            Ull(ullCid), uiMsgId, uiModuleId, uiCfgType, uiRspType, j->uiState, j->uiMsgId);
                j->uiTick = 0;
                j->uiInterval = std::min(j->uiInterval + kRefusedRaise, MECF_CMD_INTERVAL_MAX);
                j->uiState = EN_MECF_TASK_STATE_NEED;
            } else if (j->uiState == EN_MECF_TASK_STATE_OVER) {
                COS_LOG_ERR(MECF_LOGSTR,
                            "MECF_CMD [%llu] Get Resopnse Message[%u] PID:%u Unit:%u RSP:%u But Session Status is %u "
                            "Msg is[%u] But Session Is Over",
                            Ull(ullCid), uiMsgId, uiModuleId, uiCfgType, uiRspType, j->uiState, j->uiMsgId);
            }
        } else if ((j->uiState == EN_MECF_TASK_STATE_DONE || j->uiState == EN_MECF_TASK_STATE_BUSY) &&
                   j->uiMsgId == uiMsgId) {
            // BUSY: answered before the pass saw its send return.
            j->uiState = EN_MECF_TASK_STATE_OVER;
            COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD %llu [%p] Message[%u] CMD TYPE:%u  Content:%u Is Over", Ull(ullCid),
                         static_cast<void *>(j), uiMsgId, j->uiKind, j->uiContent);
        } else {
            // A success whose id does not match the job's current one, from an earlier push, or
            // that arrives in any other state changes nothing.
            COS_LOG_WARN(MECF_LOGSTR,
                         "MECF_CMD [%llu] Get Resopnse Message[%u] PID:%u Unit:%u RSP:%u But Session Status is %u "
                         "Msg is[%u]",
                         Ull(ullCid), uiMsgId, uiModuleId, uiCfgType, uiRspType, j->uiState, j->uiMsgId);
        }
    }
    if (notice != 0) Mecf_CfgErrFun(ullCid, notice);
    return COS_OK;
}

// Fills pucOut with the block of one engine config type for the given key. The support type is
// built without any record lock. Every other type holds the key's record lock and fails with
// COS_ERR_PARAM when the key has no record.
uint32_t Mecf_CmdEngGetParam(uint64_t ullKeyId, const stru_MECF_CMD *pstCmd, char *pucOut) {
    if (pstCmd == nullptr || pucOut == nullptr) return COS_ERR_PARAM;
    const uint32_t type = pstCmd->uiContent;
    const Ull key = ullKeyId;
    char work[kLen] = {};
    if (type == EN_MECF_CFG_TYPE_SUPPORT) {
        // Read from the support file: built without the store's mutex.
        const uint32_t n = Mecf_Build_PushBusSupport(ullKeyId, kLen, work);
        if (n < 1 || n >= kLen) {
            COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu]  Len:%u", key, n);
            return COS_ERR;
        }
        memcpy(pucOut, work, n + 1);
        return COS_OK;
    }
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    stru_MECF_KEYID_INF *p = r.get();
    const bool own = ullKeyId == MECF_KEYID_OWNER;
    uint32_t n = 0;
    const char *line = nullptr;
    bool wrap = false;
    switch (type) {
    case EN_MECF_CFG_TYPE_CAMINFO:
        // Camera abilities and device info use different builders for the owner and for a peer.
        n = own ? Mecf_Build_AbiCam(p, ullKeyId, 0, kLen, work) : Mecf_Build_AbiCamCmdBuf(p, ullKeyId, kLen, work);
        line = "MECF_CMD [%llu] Cam Abi Len:%u";
        wrap = true;
        break;
    case EN_MECF_CFG_TYPE_MICINFO:
        n = Mecf_Build_AbiMic(p, ullKeyId, 0, kLen, work);
        line = "MECF_CMD [%llu] Mic Abi Len:%u";
        wrap = true;
        break;
    case EN_MECF_CFG_TYPE_STORAGE:
        n = Mecf_Build_AbiStorage(p, ullKeyId, 0, kLen, work);
        line = "MECF_CMD [%llu] Storage Abi Len:%u";
        wrap = true;
        break;
    case EN_MECF_CFG_TYPE_WLAN:
        n = Mecf_Build_AbiWLAN(p, ullKeyId, 0, kLen, work);
        line = "MECF_CMD [%llu] WLAN Abi Len:%u";
        wrap = true;
        break;
    case EN_MECF_CFG_TYPE_DEVINFO:
        n = own ? Mecf_Build_DeviceInfoWithCid(p, ullKeyId, 0, kDevInfAll, kLen, work)
                : Mecf_Build_DeviceInfoWithCmdSet(p, ullKeyId, 0, kDevInfAll, kLen, work);
        line = "MECF_CMD [%llu] DeviceInfo:Len:%u";
        break;
    case EN_MECF_CFG_TYPE_SERVICE:
        n = Mecf_Build_ServiceWithCid(p, ullKeyId, 0, kServiceAll, kLen, work);
        line = "MECF_CMD [%llu] Service Len:%u";
        break;
    // AUTH is built only for the owner; a peer's AUTH falls through to the illegal-type error.
    case EN_MECF_CFG_TYPE_AUTH:
        if (own) {
            n = Mecf_Build_CertificatePush(p, ullKeyId, kLen, work);
            line = "MECF_CMD [%llu]  Len:%u";
            break;
        }
        [[fallthrough]];
    default: COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu] Illegal Sync Type:%u ", key, type); return COS_ERR;
    }
    // Content is not logged: it can hold tokens and addresses.
    if (n < 1 || n >= kLen || (wrap && n > kAbiMembersMax)) {
        COS_LOG_ERR(MECF_LOGSTR, line, key, n);
        return COS_ERR;
    }
    if (!wrap) {
        // Copies the n characters together with the following byte, which is the terminator.
        memcpy(pucOut, work, n + 1);
        return COS_OK;
    }
    // Ability members are wrapped with the record's certificate cid: members "a":1 with cid 42
    // become {"a":1,"cid":"42"}.
    snprintf(pucOut, kLen, "{%s,\"cid\":\"%llu\"}", work, static_cast<Ull>(p->stCertificate.cid));
    return COS_OK;
}

// Copies the first queued job that carries the message id, taken under the mutex so the caller
// gets a consistent snapshot. COS_ERR means no job carries that id.
uint32_t Mecf_CmdGetObjByMsg(uint32_t uiMsgId, stru_MECF_CMD *pstOut) {
    if (pstOut == nullptr || !Mecf_IsStarted()) return COS_ERR_PARAM;
    MecfLockGuard lock;
    stru_MECF_CMD *j = Mecf_ListFind<stru_MECF_CMD>(&List(), [&](stru_MECF_CMD *e) { return e->uiMsgId == uiMsgId; });
    if (j == nullptr) return COS_ERR;
    *pstOut = *j;
    return COS_OK;
}
