// The account module's life cycle, login and logout, transport callbacks
// and peer records (contract in cbau.h).
//
// Lock: g_mutex (recursive, made once for the process) guards the record
// and the peer list. Every function here decides under it and acts (sends
// a report, calls the store, the transport or the base) after releasing
// it. Start and Stop are serialised by g_runMutex on the caller's thread.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "cbau.h"
#include "cbau_int.h"
#include "cbbs.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_pid.h"
#include "meau.h"
#include "mecf.h"
#include "tras.h"

namespace {

stru_CBAU_MGR g_mgr;
std::once_flag g_mutexOnce;
stru_COS_MUTEX g_mutex;
std::mutex g_runMutex;  // one login or logout at a time

// Any function in either source may be the first to take the lock, so the mutex is created through
// call_once rather than in Cbau_Init; every later call returns the same mutex.
stru_COS_MUTEX *Mutex() {
    std::call_once(g_mutexOnce, [] { Cos_MutexCreate(&g_mutex); });
    return &g_mutex;
}

// Scope guard for g_mutex. Because the mutex is recursive, a function that already holds it may
// call another function here that locks it again, for example Cbau_FindPeerCidFromListByCid.
class Locked {
public:
    Locked() { Cos_MutexLock(Mutex()); }
    ~Locked() { Cos_MutexUnLock(Mutex()); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// Back to the state after construction; the caller holds the lock and no
// other thread can reach the records (not initialised).
void ClearRecord() {
    // Destroying and rebuilding the record in place returns every field to its default value,
    // including the peer list head and the atomics, without naming each one.
    std::destroy_at(&g_mgr);
    std::construct_at(&g_mgr);
}

template <class F>
void ForEachPeer(F &&f) {
    // Visits the peer records in list order and stops at the first call of f that returns false;
    // the caller must hold the lock.
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_CBAU_CID_INF *>(Cos_ListLoopHead(&g_mgr.stPeerList, &it)); p != nullptr;
         p = static_cast<stru_CBAU_CID_INF *>(Cos_ListLoopNext(&g_mgr.stPeerList, &it))) {
        if (!f(p)) return;
    }
}

// Clears a secret copy so that it does not linger on the stack.
void Wipe(void *p, size_t n) {
    // The volatile pointer keeps the compiler from dropping these stores as dead writes to a
    // buffer that is about to go out of use.
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n-- > 0) *v++ = 0;
}

constexpr uint32_t kBusTextFirst = 4096;  // first read; a longer file is read again at its length

}  // namespace

// These functions expose the same recursive g_mutex to the other sources, so every Cbau_Lock must
// be paired with a Cbau_UnLock on the same thread.
stru_CBAU_MGR *Cbau_GetMgr() { return &g_mgr; }
void Cbau_Lock() { Cos_MutexLock(Mutex()); }
void Cbau_UnLock() { Cos_MutexUnLock(Mutex()); }

// Only marks the record. The timer writes the account file on its next even tick while the flag is
// 1. A null record is ignored.
void Cbau_SetSaveFlag(stru_CBAU_MGR *pstMgr) {
    if (pstMgr == nullptr) return;
    Locked lock;
    pstMgr->ucSaveFlag = 1;
}

// ---- life cycle ----
uint32_t Cbau_Init(uint8_t ucUsrSystemFlag) {
    {
        Locked lock;
        // A second Init is a no-op: it keeps the first call's mode flag and timer.
        if (g_mgr.ucInit.load() != 0) return COS_OK;
        // The reset comes before any field is set, so an Init after Cbau_Destroy starts from
        // defaults rather than from the old session or counters.
        ClearRecord();
        // Counts ticks down to the first bind check. ProcCheckBindInterVal then repeats the check
        // every kBindCheckGap ticks.
        g_mgr.ucBindCheckCnt = CBAU_BINDCHECK_FIRST;
        g_mgr.ucUsrSystemFlag = ucUsrSystemFlag;
        // Only user-system mode gets a timer. In the other mode hTimer stays null, so Start and
        // Stop skip every timer call.
        if (ucUsrSystemFlag == 1) g_mgr.hTimer = Cos_TimerCreate(CBAU_PID, 1);
        // Set last and under the lock, so a callback that sees ucInit as 1 also sees the flag, the
        // timer and the bind count set.
        g_mgr.ucInit.store(1);
    }
    // Registration with the base happens after the lock is released, as the module's rule requires
    // for calls that act outside the record.
    Cos_PidRegister(CBAU_PID, "cbau_manage", nullptr, &Cbau_Manage_RecvMsg);
    COS_LOG_INFO(CBAU_LOGSTR, "usr system flag is %u", static_cast<uint32_t>(ucUsrSystemFlag));
    return COS_OK;
}

uint32_t Cbau_Destroy() {
    COS_TIMER timer = nullptr;
    {
        Locked lock;
        // Clearing ucInit first makes the transport callbacks and Allowed() return early while the
        // rest is torn down.
        if (g_mgr.ucInit.load() == 0) return COS_OK;
        g_mgr.ucInit.store(0);
        // The handle is moved out of the record under the lock, so a Start or Stop that runs later
        // finds null and does not touch a deleted timer.
        timer = g_mgr.hTimer;
        g_mgr.hTimer = nullptr;
    }
    Cos_PidUnRegister(CBAU_PID);
    if (timer != nullptr) Cos_TimerDelete(timer);
    {
        Locked lock;
        // Every node is taken off the list, has its password wiped and is freed. The record keeps
        // its other fields until the next Init clears it.
        while (auto *p = static_cast<stru_CBAU_CID_INF *>(Cos_list_NodeTakeHead(&g_mgr.stPeerList))) {
            Wipe(p->aucPasswd, sizeof(p->aucPasswd));
            COS_FREE(p);
        }
        Wipe(g_mgr.aucPasswd, sizeof(g_mgr.aucPasswd));
        g_mgr.uiPeerCount = 0;
    }
    COS_LOG_INFO(CBAU_LOGSTR, "cbau task destroy");
    return COS_OK;
}

namespace {

// The user-system part of the start: the account file, the held local
// entries, the first login steps and the timer.
void StartUsrSystem() {
    Cbau_ReportUsrLogStepStatus(EN_CBAU_USR_STEP_INIT, 0, 0);
    // The account file and the held local entries are loaded first, because the auto-login and
    // subscribe decisions below read what they put into the record.
    Cbau_LoadCfg(1);
    Cbau_LoadCidTmpCfg();
    Cbau_ReportUsrLogStepStatus(EN_CBAU_USR_STEP_READCFG, 0, 0);
    bool autoLogin = false;
    COS_TIMER timer = nullptr;
    {
        Locked lock;
        // An auto-login with a stored session resumes that session instead of logging in again.
        // Setting the session step to 1 makes the timer send the session check on its next tick,
        // and the login start is reported after the lock.
        if (g_mgr.uiBAutoLogin == 1 && g_mgr.aucSessionId[0] != '\0') {
            g_mgr.ucSessionStep = 1;
            g_mgr.uiLoginFlag = 1;
            autoLogin = true;
        }
        // Peers loaded from the files are subscribed by SubLocalCidList on the timer's first tick
        // after authentication.
        if (g_mgr.stPeerList.uiCount != 0) g_mgr.ucSubscribe = 1;
        timer = g_mgr.hTimer;
    }
    if (autoLogin) Cbau_ReportUsrLogStepStatus(EN_CBAU_USR_STEP_STARTLOGIN, 0, 0);
    // The timer starts only after the record has been filled by the loads above.
    if (timer != nullptr) Cos_TimerStart(timer, CBAU_MSG_TIMER, CBAU_TIMER_MS);
}

// The user-system part of the stop: pending requests cancelled, the timer
// stopped, then the account file written or the account logged out.
void StopUsrSystem() {
    COS_TIMER timer = nullptr;
    bool logout = false;
    {
        Locked lock;
        // Outstanding add, update or delete requests of used peers are cancelled and their ids
        // cleared, so no reply reaches a record while the module stops.
        ForEachPeer([](stru_CBAU_CID_INF *p) {
            if (p->uiUsed == 1 && p->uiReqId != 0) {
                Meau_CancelUsrNode(p->uiReqId);
                p->uiReqId = 0;
            }
            return true;
        });
        timer = g_mgr.hTimer;
        // Only an explicit session is logged out. With auto-login the session is kept in the
        // account file for the next start, and a logout already marked done is not sent again.
        logout = g_mgr.aucSessionId[0] != '\0' && g_mgr.uiBAutoLogin == 0 &&
                 g_mgr.ucLogoutStep.load() != CBAU_LOGOUT_DONE;
    }
    if (timer != nullptr) Cos_TimerStop(timer);
    if (!logout) {
        // Without a logout the file is written in mode 1, and the logout is marked done so that a
        // later Stop does not try again.
        Cbau_SaveCfg(&g_mgr, 1);
        g_mgr.ucLogoutStep.store(CBAU_LOGOUT_DONE);
        return;
    }
    // Cbau_UsrLogout clears the session and writes the file itself. Its reply handler, or its own
    // send-failure path, sets ucLogoutStep to CBAU_LOGOUT_DONE.
    Cbau_UsrLogout(Meau_GetOneEventId());
    // Polls at most CBAU_LOGOUT_WAIT_TRIES times, CBAU_LOGOUT_WAIT_MS apart, and leaves as soon as
    // the logout is marked done.
    for (uint32_t i = 0; i < CBAU_LOGOUT_WAIT_TRIES && g_mgr.ucLogoutStep.load() != CBAU_LOGOUT_DONE; ++i) {
        Cos_Sleep(CBAU_LOGOUT_WAIT_MS);
    }
    // A refused logout wrote nothing: changes still due are kept.
    if (g_mgr.ucLogoutStep.load() != CBAU_LOGOUT_DONE) Cbau_SaveCfg(&g_mgr, 0);
}

}  // namespace

uint32_t Cbau_Start() {
    // Held for the whole start, so a Stop on another thread cannot run between setting ucStart and
    // starting the transport.
    std::lock_guard<std::mutex> run(g_runMutex);
    uint8_t flag = 0;
    {
        Locked lock;
        if (g_mgr.ucInit.load() == 0) return COS_ERR;
        // Init must have run. A second Start while started returns COS_OK and does nothing.
        if (g_mgr.ucStart.load() != 0) return COS_OK;
        g_mgr.ucStart.store(1);
        flag = g_mgr.ucUsrSystemFlag;
    }
    // The user-system part runs before Cbbs_Start and the transport, so the loaded peers and the
    // timer are in place when the transport is started.
    if (flag == 1) StartUsrSystem();
    Cbbs_Start();
    COS_LOG_INFO(CBAU_LOGSTR, "cbau task start");
    const uint32_t ret = Cbau_StartTras();
    if (ret != COS_OK) {
        // A failed transport start leaves nothing started, so the next
        // login starts cleanly.
        COS_LOG_CALLERR(CBAU_LOGSTR, "Tras_Start", ret);
        COS_TIMER timer = nullptr;
        {
            Locked lock;
            timer = g_mgr.hTimer;
        }
        // Only the timer, the base and ucStart are undone. The account file and the peer records
        // loaded by StartUsrSystem stay in the record.
        if (timer != nullptr) Cos_TimerStop(timer);
        Cbbs_Stop();
        g_mgr.ucStart.store(0);
    }
    return ret;
}

uint32_t Cbau_Stop() {
    std::lock_guard<std::mutex> run(g_runMutex);
    uint8_t flag = 0;
    {
        Locked lock;
        if (g_mgr.ucStart.load() == 0) return COS_OK;
        flag = g_mgr.ucUsrSystemFlag;
    }
    // The logout (which may wait for its reply) and the file write happen before the base and the
    // transport stop. ucStart is cleared only at the end, and g_runMutex keeps a concurrent Start
    // or Stop waiting meanwhile.
    if (flag == 1) StopUsrSystem();
    Cbbs_Stop();
    Tras_Stop();
    g_mgr.ucStart.store(0);
    COS_LOG_INFO(CBAU_LOGSTR, "cbau task stop");
    return COS_OK;
}

uint32_t Cbau_StartTras() {
    uint32_t sdkType = 0;
    // If the lookup fails, sdkType stays 0, so no device user is handed to the transport below.
    Mecf_ParamGet_SDKType(MECF_KEYID_OWNER, &sdkType);
    // Both callback sets are installed before Tras_Start, so they are in place from the
    // transport's first event.
    Tras_SetServerCallback(&Cbau_MediaServerStatus, &Cbau_SelfDevAutherStatus, &Cbau_RecvCidInfo);
    Tras_SetPeerCallback(&Cbau_PeerListProcSubStatus, &Cbau_PeerPubStatus, &Cbau_PeerUpdateEvent);
    // Copied out of the store at once (its texts may change under another
    // thread); the password copy is wiped after the hand-over and never logged.
    char user[MECF_TEXT_LEN] = {};
    char pwd[MECF_TEXT_LEN] = {};
    {
        const char *u = nullptr;
        const char *p = nullptr;
        if (Mecf_ParamGet_User(MECF_KEYID_OWNER, &u, &p) == COS_OK) {
            // Copying at most size-1 bytes into a zeroed buffer keeps the copy terminated, even
            // when the store's text is longer than MECF_TEXT_LEN.
            if (u != nullptr) std::strncpy(user, u, sizeof(user) - 1);
            if (p != nullptr) std::strncpy(pwd, p, sizeof(pwd) - 1);
        }
    }
    // Only the streamer SDK type with a non-empty device user hands the user to the transport. The
    // transport is started either way.
    if (sdkType == EN_MECF_SERVICE_TYPE_STREAMER && user[0] != '\0') {
        // The check uses the sum of the two lengths. A pair over TRAS_USRINFO_MAX is logged by its
        // length only and is never passed on.
        if (std::strlen(user) + std::strlen(pwd) > TRAS_USRINFO_MAX) {
            COS_LOG_ERR(CBAU_LOGSTR, "device user too long for the transport (%u characters), not handed over",
                        static_cast<uint32_t>(std::strlen(user) + std::strlen(pwd)));
        } else {
            Tras_SetUsrInfo(user, pwd);
        }
    }
    Wipe(pwd, sizeof(pwd));
    return Tras_Start();
}

uint32_t Cbau_Manage_RecvMsg(stru_COS_MSG *pstMsg) {
    if (pstMsg == nullptr) return COS_ERR;
    // Only the timer message is handled. Any other id is logged and still answered with COS_OK.
    if (pstMsg->uiMsgId != CBAU_MSG_TIMER) {
        COS_LOG_ERR(CBAU_LOGSTR, "err msgtype [%d] src[]", static_cast<int>(pstMsg->uiMsgId));
        return COS_OK;
    }
    Cbau_Proc_TimerMsg();
    return COS_OK;
}

// ---- transport callbacks ----
void Cbau_SelfDevAutherStatus(uint8_t ucState, uint32_t uiCode) {
    // The decision is made under the lock and the report is sent after it is released; "what"
    // carries the decision between the two.
    enum { kNone, kAutherd, kOnline, kFail } what = kNone;
    {
        Locked lock;
        if (g_mgr.ucInit.load() == 0) return;
        switch (ucState) {
            case EN_TRAS_AUTHER_STATE_QUERY:
            case EN_TRAS_AUTHER_STATE_AUTHERD:
                // The authenticated step is reported once per Init, because ucAutherReported is
                // reset only when the record is cleared.
                if (g_mgr.ucAutherReported == 0) {
                    g_mgr.ucAutherReported = 1;
                    what = kAutherd;
                }
                break;
            case EN_TRAS_AUTHER_STATE_REGIST:
                g_mgr.ucAutherOk.store(1);
                // REGIST reports online only when the media server is already connected. Otherwise
                // Cbau_MediaServerStatus reports it on ALLOCTED, where it reads the ucAutherOk set
                // here.
                if (g_mgr.ucServerConn.load() == 1) what = kOnline;
                break;
            case EN_TRAS_AUTHER_STATE_ERR:
                // Clearing ucAutherOk stops the timer's work and makes Allowed() depend on the
                // store's registration flag alone.
                g_mgr.ucAutherOk.store(0);
                what = kFail;
                break;
            default:
                break;
        }
    }
    if (what == kAutherd) Cbau_ReportSelfDevAutherStatus(EN_CBAU_DEV_STEP_AUTHERD, uiCode);
    if (what == kOnline) Cbau_ReportSelfDevAutherStatus(EN_CBAU_DEV_STEP_ONLINE, uiCode);
    if (what == kFail) {
        Cbau_ReportSelfDevAutherStatus(EN_CBAU_DEV_STEP_FAIL, uiCode);
        COS_LOG_ERR(CBAU_LOGSTR, "self auther err");
    }
}

void Cbau_MediaServerStatus(uint8_t ucState) {
    // Mapped before the lock, so whichever report follows gets the code of this exact state.
    const uint32_t code = Meau_ServerStateToErrCode(ucState);
    enum { kNone, kConnecting, kFail, kAllocated } what = kNone;
    {
        Locked lock;
        if (g_mgr.ucInit.load() == 0) return;
        if (ucState == EN_TRAS_SERVER_STATE_INIT ||
            (ucState >= EN_TRAS_SERVER_STATE_STARTCONN && ucState <= EN_TRAS_SERVER_STATE_ALLOCING)) {
            // The connecting step is reported once per connection attempt. ALLOCTED clears
            // ucServerFirst, so the next attempt reports it again.
            if (g_mgr.ucServerFirst == 0) {
                g_mgr.ucServerFirst = 1;
                what = kConnecting;
            }
        } else if ((ucState >= EN_TRAS_SERVER_STATE_CONNERR && ucState <= EN_TRAS_SERVER_STATE_INTERUPT) ||
                   ucState == EN_TRAS_SERVER_STATE_TIMEOUT) {
            // A connection error is reported only once a server has been allocated. Errors before
            // the first allocation stay silent.
            if (g_mgr.ucServerConn.load() == 1) what = kFail;
        } else if (ucState == EN_TRAS_SERVER_STATE_ALLOCTED) {
            g_mgr.ucServerConn.store(1);
            g_mgr.ucServerFirst = 0;
            what = kAllocated;
        }
    }
    if (what == kConnecting) Cbau_ReportSelfDevAutherStatus(EN_CBAU_DEV_STEP_CONNSERVER, code);
    if (what == kFail) Cbau_ReportSelfDevAutherStatus(EN_CBAU_DEV_STEP_FAIL, code);
    if (what == kAllocated) {
        uint32_t registered = 0;
        Mecf_ParamGet_RegistFlag(&registered);
        // Online needs both a server and authorisation: either this run's auth callback or the
        // store's registration flag. Otherwise the REGIST callback reports online later.
        if (g_mgr.ucAutherOk.load() == 1 || registered == 1) {
            Cbau_ReportSelfDevAutherStatus(EN_CBAU_DEV_STEP_ONLINE, code);
        } else {
            COS_LOG_INFO(CBAU_LOGSTR, "wait for auther status ");
        }
    }
}

// Only the cid is logged; the info bytes are never read.
void Cbau_RecvCidInfo(uint64_t llCid, const uint8_t *) {
    COS_LOG_INFO(CBAU_LOGSTR, "cbau recv cid info cid %llu ", static_cast<unsigned long long>(llCid));
}

void Cbau_PeerListProcSubStatus(uint64_t llCid, uint32_t uiSubState) {
    // The pending add or update result of a local entry, sent after the lock.
    struct {
        uint32_t uiMsg = 0;  // 0 none, else the sender's message id
        uint32_t uiReqId = 0;
        uint32_t uiCode = 0;
    } op;
    {
        Locked lock;
        if (g_mgr.ucInit.load() == 0) return;
        stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(llCid);
        if (p != nullptr) {
            COS_LOG_INFO(CBAU_LOGSTR, "cbau recv cid %llu pCidInf->uiCidStatus = %u child status %u",
                         static_cast<unsigned long long>(llCid), p->uiCidStatus, p->uiChildStatus);
            // Of the sub-states, only ONLINE and CANUSE count as reachable, WRONGSECRET as a bad
            // password and OFFLINE as off-line; any other state changes no child status here.
            const bool reach = uiSubState == EN_TRAS_SUB_STATE_ONLINE || uiSubState == EN_TRAS_SUB_STATE_CANUSE;
            const bool wrong = uiSubState == EN_TRAS_SUB_STATE_WRONGSECRET;
            const bool off = uiSubState == EN_TRAS_SUB_STATE_OFFLINE;
            // Local entries, added while logged out, have no server request. Their add or update
            // result is reported from the transport status here instead.
            if (p->uiCidStatus == EN_CBAU_CID_STATUS_LOCALADD) {
                uint32_t child = p->uiChildStatus;
                // Only a change of child status counts. For example, a second ONLINE for an entry
                // that is already REACHABLE neither reports nor bumps the change count.
                if (reach && child != EN_CBAU_CHILD_REACHABLE) {
                    op.uiCode = 0;
                    child = EN_CBAU_CHILD_REACHABLE;
                } else if (wrong && child != EN_CBAU_CHILD_BADPASSWD) {
                    op.uiCode = CBAU_ERR_PEER_PASSWD;
                    child = EN_CBAU_CHILD_BADPASSWD;
                } else if (off && child != EN_CBAU_CHILD_OFFLINE) {
                    op.uiCode = CBAU_ERR_PEER_OFFLINE;
                    child = EN_CBAU_CHILD_OFFLINE;
                }
                if (child != p->uiChildStatus) {
                    op.uiReqId = p->uiReqId;
                    // An off-line peer keeps its request id, so a later ONLINE can still report on
                    // the same id. Any other outcome ends the request.
                    if (!off) p->uiReqId = 0;  // an off-line peer keeps its add pending
                    // When both are pending, the add report wins. Each flag is cleared here so
                    // that its result is reported only once.
                    if (p->ucAddReport == 1) {
                        op.uiMsg = EN_CBAU_SAMSG_USRADDCIDSTATUS;
                        p->ucAddReport = 0;
                    } else if (p->ucUpdateReport == 1) {
                        op.uiMsg = EN_CBAU_SAMSG_USRUPDATECIDSTATUS;
                        p->ucUpdateReport = 0;
                    }
                    p->uiChildStatus = child;
                    // The count now differs from ucNodeProcCnt, which makes the timer's node pass
                    // run and act on the new child status.
                    ++g_mgr.ucNodeChgCnt;
                }
            } else if (p->uiCidStatus == EN_CBAU_CID_STATUS_ADDING && p->uiChildStatus != EN_CBAU_CHILD_ADDSENT &&
                       p->uiChildStatus != EN_CBAU_CHILD_ADDED) {
                // For entries being added to the server list, only the reachability is recorded;
                // the node pass sends the add. ADDSENT and ADDED are skipped so that a late status
                // cannot undo a sent or finished add.
                uint32_t child = p->uiChildStatus;
                if (reach && child != EN_CBAU_CHILD_REACHABLE) child = EN_CBAU_CHILD_REACHABLE;
                else if (wrong && child != EN_CBAU_CHILD_BADPASSWD) child = EN_CBAU_CHILD_BADPASSWD;
                else if (off && child != EN_CBAU_CHILD_OFFLINE) child = EN_CBAU_CHILD_OFFLINE;
                if (child != p->uiChildStatus) {
                    p->uiChildStatus = child;
                    ++g_mgr.ucNodeChgCnt;
                }
                COS_LOG_INFO(CBAU_LOGSTR, "chg cnt %u proc cnt %u", static_cast<uint32_t>(g_mgr.ucNodeChgCnt),
                             static_cast<uint32_t>(g_mgr.ucNodeProcCnt));
            }
            // A refused query marks the entry for removal whatever its status. REFUSED2 is kept as
            // GONE, which the node pass reports as kDeviceGone instead of kPeerRemoved.
            if (uiSubState == EN_TRAS_SUB_STATE_QUERYREFUSED || uiSubState == EN_TRAS_SUB_STATE_QUERYREFUSED2) {
                p->uiCidStatus = EN_CBAU_CID_STATUS_REMOVE;
                p->uiChildStatus =
                    uiSubState == EN_TRAS_SUB_STATE_QUERYREFUSED2 ? EN_CBAU_CHILD_GONE : EN_CBAU_CHILD_REMOVE;
                ++g_mgr.ucNodeChgCnt;
            }
        }
    }
    if (op.uiMsg == EN_CBAU_SAMSG_USRADDCIDSTATUS) Cbau_ReportUsrAddCidStatus(op.uiReqId, op.uiCode);
    if (op.uiMsg == EN_CBAU_SAMSG_USRUPDATECIDSTATUS) Cbau_ReportUsrUpdateCidStatus(op.uiReqId, op.uiCode);
    // Every sub-state is reported to the peer listener, including peers not in the list.
    // Sub-states without a mapping are reported as INIT.
    uint32_t step = EN_CBAU_PEER_STEP_INIT;
    switch (uiSubState) {
        case EN_TRAS_SUB_STATE_UNKNOWN:
            step = EN_CBAU_PEER_STEP_AUTHERD;
            break;
        case EN_TRAS_SUB_STATE_ONLINE:
            step = EN_CBAU_PEER_STEP_ONLINE;
            break;
        case EN_TRAS_SUB_STATE_CANUSE:
            step = EN_CBAU_PEER_STEP_CANUSE;
            // Marked before the report, so that whoever hears it finds the store in step.
            Mecf_SetOnlineStatus(llCid, 1);
            break;
        default:
            // This relies on the enum order: OFFLINE through QUERYREFUSED inclusive are failures
            // and also mark the peer off-line in the store.
            if (uiSubState >= EN_TRAS_SUB_STATE_OFFLINE && uiSubState <= EN_TRAS_SUB_STATE_QUERYREFUSED) {
                step = EN_CBAU_PEER_STEP_FAIL;
                Mecf_SetOnlineStatus(llCid, 0);
            }
            break;
    }
    Cbau_ReportPeerDevAutherStatus(llCid, step, Meau_SubStateToErrCode(uiSubState));
}

// Publication status is accepted and ignored.
void Cbau_PeerPubStatus(uint64_t, uint32_t) {}

// Update bits are passed to the store unchanged.
void Cbau_PeerUpdateEvent(uint64_t llCid, uint32_t uiBits) { Mecf_NtyServerCfgChanged(llCid, uiBits); }

// ---- peer records ----
stru_CBAU_CID_INF *Cbau_FindPeerCidFromListByCid(uint64_t llCid) {
    // Takes the lock itself, so it works with or without the caller holding it. The returned
    // pointer is only stable while the caller holds the lock.
    Locked lock;
    stru_CBAU_CID_INF *found = nullptr;
    ForEachPeer([&](stru_CBAU_CID_INF *p) {
        // Unused records keep stale values and are skipped. The first used match ends the walk.
        if (p->uiUsed == 1 && p->llCid == llCid) found = p;
        return found == nullptr;
    });
    COS_LOG_DBG(CBAU_LOGSTR, "get peer cid node  %p", static_cast<void *>(found));
    return found;
}

stru_CBAU_CID_INF *Cbau_FindPeerCidByReqId(uint32_t uiReqId) {
    // Zero marks "no request" in the records, so it is never matched.
    if (uiReqId == 0) return nullptr;
    Locked lock;
    stru_CBAU_CID_INF *found = nullptr;
    ForEachPeer([&](stru_CBAU_CID_INF *p) {
        if (p->uiUsed == 1 && p->uiReqId == uiReqId) found = p;
        return found == nullptr;
    });
    return found;
}

// Reuses the first unused record, marks it used and resets its bookkeeping; cid, user and password
// are left for the caller. Null means no free record, and the callers then allocate and append a
// node.
stru_CBAU_CID_INF *Cbau_GetFreePeerNode() {
    Locked lock;
    stru_CBAU_CID_INF *found = nullptr;
    ForEachPeer([&](stru_CBAU_CID_INF *p) {
        if (p->uiUsed == 0) found = p;
        return found == nullptr;
    });
    if (found != nullptr) {
        found->uiUsed = 1;
        found->uiSyncMark = 0;
        found->uiInSysFlag = 0;
        found->uiReqId = 0;
        found->ucAddReport = 0;
        found->ucUpdateReport = 0;
        found->uiChildStatus = 0;
    }
    return found;
}

uint32_t Cbau_AddPeerNode(stru_CBAU_CID_INF *pstCidInf) {
    COS_CHECK_PTR(CBAU_LOGSTR, pstCidInf);
    Locked lock;
    // The record is its own payload. The caller allocates it, and the list owns it from here until
    // Cbau_Destroy frees it.
    Cos_list_NodeInit(&pstCidInf->stNode, pstCidInf);
    Cos_List_NodeAddTail(&g_mgr.stPeerList, &pstCidInf->stNode);
    return COS_OK;
}

uint32_t Cbau_ResetPeerCidList() {
    // The store and the request client are called after the lock: gather first.
    struct Gone {
        uint64_t llCid;
        uint32_t uiReqId;
    };
    std::unique_ptr<Gone[]> gone;
    uint32_t n = 0;
    {
        Locked lock;
        // One slot more than the node count, so the array is never of zero size even for an empty
        // list.
        gone = std::make_unique<Gone[]>(g_mgr.stPeerList.uiCount + 1);
        ForEachPeer([&](stru_CBAU_CID_INF *p) {
            // Every node is reset, used or not. Unused nodes hold cid 0 and request 0, which the
            // loop below skips.
            gone[n++] = {p->llCid, p->uiReqId};
            p->llCid = 0;
            p->uiCidStatus = 0;
            p->uiUsed = 0;
            p->uiInSysFlag = 0;
            p->uiReqId = 0;
            return true;
        });
        g_mgr.uiPeerCount = 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (gone[i].llCid != 0) Mecf_RmvKeyId(gone[i].llCid);
        if (gone[i].uiReqId != 0) Meau_CancelUsrNode(gone[i].uiReqId);
    }
    COS_LOG_INFO(CBAU_LOGSTR, "clear local cid list");
    return COS_OK;
}

// On success the caller owns *ppucText (zero-filled, terminated) and must free it with COS_FREE.
// Nothing is allocated on failure.
uint32_t Cbau_LoadBusText(const char *pucFile, char **ppucText, uint32_t *puiLen) {
    COS_CHECK_PTR(CBAU_LOGSTR, pucFile);
    COS_CHECK_PTR(CBAU_LOGSTR, ppucText);
    COS_CHECK_PTR(CBAU_LOGSTR, puiLen);
    uint32_t cap = kBusTextFirst;
    // A file that grows between the passes is read again at its new length.
    for (int pass = 0; pass < 4; ++pass) {
        // The extra byte keeps the text terminated even when the file fills cap exactly.
        char *buf = static_cast<char *>(COS_MALLOCCLR(static_cast<size_t>(cap) + 1));
        if (buf == nullptr) return COS_ERR_MEM;
        // Zero means the file could not be read. A value above cap is the file's full length and
        // triggers a longer read.
        const uint32_t len = Mecf_LoadBusCfg(MECF_KEYID_OWNER, pucFile, cap, buf);
        if (len == 0) {
            COS_FREE(buf);
            return COS_ERR;
        }
        if (len <= cap) {
            *ppucText = buf;
            *puiLen = len;
            return COS_OK;
        }
        COS_FREE(buf);
        // Example: a 6000-byte file returns 6000 on the 4096-byte pass, and the second pass uses
        // cap 6000 and succeeds. A file that keeps growing through four passes ends in COS_ERR.
        cap = len;
    }
    return COS_ERR;
}
