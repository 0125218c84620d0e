// The media module's core (cbmd.h): life cycle, the channel records of the
// viewers' live channels and of this side's push channels, the stream state
// callback, and the reader notices turned into messages.
//
// Owns: one static module record; the channel records, one per slot of a
// checked-handle table (allocated zeroed at a slot's first use, kept for
// reuse, freed at destroy).
//
// Locking: the module mutex guards the init flag's changes, the record table
// and every record field, and the live count. It is made at the first init
// and kept for the process, so a transport callback racing a destroy never
// locks a deleted mutex (each entry takes the mutex, then checks the flag).
// Nothing outside the module is called while it is held: the transport calls
// back into this module with its peer lock held, so calling the transport
// under the module mutex could deadlock against it. The notice flags are
// atomics. Messages are posted after the mutex is left.
#include "cbmd.h"

#include <atomic>
#include <cstdlib>

#include "cbmd_cdown.h"
#include "cbmd_file.h"
#include "cbmd_player.h"
#include "cbmt.h"
#include "cos_handle.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "tras_stream.h"

namespace {

// Viewers' live channels and this side's push channels open at once; a
// request beyond them stays unanswered until the transport's time-out.
constexpr uint32_t kChannelSlots = 128;

enum EN_CBMD_CHANNEL_STATE : uint32_t {
    EN_CBMD_CHANNEL_REQUESTED = 1,
    EN_CBMD_CHANNEL_OPENED = 2,
};

// The transport's stream states (tras_stream.h) as this module reads them.
constexpr uint32_t kStateRequest = EN_TRAS_STREAM_STATE_REQUEST;
constexpr uint32_t kStateOpen = EN_TRAS_STREAM_STATE_OPEN;
constexpr uint32_t kStateClose = EN_TRAS_STREAM_STATE_CLOSE;
constexpr uint32_t kTypeLive = EN_TRAS_STREAM_TYPE_LIVE;
constexpr uint32_t kTypeDC = EN_TRAS_STREAM_TYPE_DC;
constexpr uint32_t kTypeFile = EN_TRAS_STREAM_TYPE_FILE;

}  // namespace

// Every field under the module mutex.
struct stru_CBMD_CHANNEL {
    uint8_t ucInUse;
    uint8_t ucPeerReq;   // 1 made from a viewer's live request, 0 a push channel of this side
    uint8_t ucCounted;   // this record raised the live count
    uint32_t uiState;    // EN_CBMD_CHANNEL_STATE
    uint32_t uiType;     // the transport's stream channel type
    uint32_t uiChannelId;
    uint64_t llidPeerCid;
    CBMD_CHANNEL_HANDLE hSelf;
};

struct stru_CBMD_BASE {
    std::atomic<uint8_t> ucInit{0};
    uint8_t ucMutexMade = 0;  // init thread only
    std::atomic<uint8_t> ucLiveReqNty{0};
    std::atomic<uint8_t> ucDCReqNty{0};
    uint32_t uiLiveCount = 0;  // viewers' live channels opened with code 0 and not closed
    stru_COS_MUTEX stMutex{};
    stru_COS_HANDLE_TABLE stTable{};
    stru_CBMD_CHANNEL *apstSlot[kChannelSlots] = {};  // the record of each slot, once taken
};

namespace {

stru_CBMD_BASE g_stCbmd;

void FreeRecord(void *pvRec) { free(pvRec); }

// Holds the module mutex while the module is initialised: ok() says whether
// it was (the mutex is then held until the guard goes).
class InitLock {
public:
    InitLock() {
        if (g_stCbmd.ucInit.load() == 0) return;
        Cos_MutexLock(&g_stCbmd.stMutex);
        m_locked = true;
        m_ok = g_stCbmd.ucInit.load() != 0;
    }
    ~InitLock() {
        if (m_locked) Cos_MutexUnLock(&g_stCbmd.stMutex);
    }
    InitLock(const InitLock &) = delete;
    InitLock &operator=(const InitLock &) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_locked = false;
    bool m_ok = false;
};

// The record a handle names, or NULL. Under the module mutex.
stru_CBMD_CHANNEL *RecordOf(CBMD_CHANNEL_HANDLE h) {
    auto *rec = static_cast<stru_CBMD_CHANNEL *>(Cos_HandleFind(&g_stCbmd.stTable, h));
    return rec != nullptr && rec->ucInUse ? rec : nullptr;
}

// Under the module mutex.
void Release(stru_CBMD_CHANNEL *rec) {
    Cos_HandleRelease(&g_stCbmd.stTable, rec->hSelf);
    rec->ucInUse = 0;
    rec->ucCounted = 0;
    rec->hSelf = 0;
}

uint32_t Send(stru_COS_MSG *msg) { return msg == nullptr ? COS_ERR : Cos_MsgSend(msg); }
stru_COS_MSG *NewMsg(uint32_t uiMsgId) { return Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, uiMsgId); }
void *HandleValue(uint32_t h) { return reinterpret_cast<void *>(static_cast<uintptr_t>(h)); }

void Accept(uint64_t llidPeerCid, uint32_t uiChannelId) { TrasStream_AcceptChannel(llidPeerCid, uiChannelId, 1); }

// What a state handler needs of a record, read under the mutex.
struct RecView {
    CBMD_CHANNEL_HANDLE h = 0;
    uint32_t uiType = 0;
    uint8_t ucPeerReq = 0;
};

}  // namespace

// Takes a free record (under the module mutex): in use, the other fields
// for the caller to set. NULL when the table is full or memory runs out.
static stru_CBMD_CHANNEL *Cbmd_ChannelAlloc() {
    uint32_t h = 0;
    void *pv = nullptr;
    const uint32_t ret = Cos_HandleTake(&g_stCbmd.stTable, nullptr, &h, &pv);
    if (ret != EN_COS_HANDLE_OK) {
        COS_LOG_FILTER(CBMD_LOGSTR, EN_COS_LOG_LVL_ERR, "call fun:(%s) err<%d>", "Cos_HandleTake",
                       static_cast<int>(ret));
        return nullptr;
    }
    auto *rec = static_cast<stru_CBMD_CHANNEL *>(pv);
    rec->ucInUse = 1;
    rec->ucCounted = 0;
    rec->hSelf = h;
    g_stCbmd.apstSlot[h % kChannelSlots] = rec;
    return rec;
}

// The first record in slot order in use for that channel (under the module
// mutex); NULL when none.
static stru_CBMD_CHANNEL *Cbmd_FindChannel(uint64_t llidPeerCid, uint32_t uiChannelId) {
    for (stru_CBMD_CHANNEL *rec : g_stCbmd.apstSlot) {
        if (rec != nullptr && rec->ucInUse && rec->llidPeerCid == llidPeerCid && rec->uiChannelId == uiChannelId) {
            return rec;
        }
    }
    return nullptr;
}

static uint32_t Cbmd_SndChannelStatusMsg(CBMD_CHANNEL_HANDLE h, uint32_t uiCode) {
    stru_COS_MSG *msg = NewMsg(EN_CBMD_SAMSG_CHANNELSTATUS);
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_HANDLE, HandleValue(h));
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_CODE, uiCode);
    return Send(msg);
}

static uint32_t Cbmd_SndConnectStatusMsg(uint32_t uiCount, uint64_t llidPeerCid, uint32_t uiStatus) {
    stru_COS_MSG *msg = NewMsg(EN_CBMD_SAMSG_CONNECTSTATUS);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_LIVECOUNT, uiCount);
    Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_PEERCID, llidPeerCid);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_CODE, uiStatus);
    return Send(msg);
}

// A viewer's request (state 1): answered at once, or held and reported
// when the application asked to decide.
static void Cbmd_ProcRequstStatus(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiCode) {
    if (uiCode != 0) return;
    uint32_t uiType = 0;
    if (TrasStream_GetChannelType(llidPeerCid, uiChannelId, &uiType) != COS_OK) {
        COS_LOG_ERR(CBMD_LOGSTR, "get llidCid [%llu] channel [%u] type err", static_cast<unsigned long long>(llidPeerCid),
                    uiChannelId);
        return;
    }
    if (uiType == kTypeLive) {
        CBMD_CHANNEL_HANDLE h = 0;
        {
            InitLock lock;
            if (!lock.ok()) return;
            stru_CBMD_CHANNEL *rec = Cbmd_ChannelAlloc();
            if (rec == nullptr) return;
            rec->uiType = kTypeLive;
            rec->llidPeerCid = llidPeerCid;
            rec->uiChannelId = uiChannelId;
            rec->uiState = EN_CBMD_CHANNEL_REQUESTED;
            rec->ucPeerReq = 1;
            h = rec->hSelf;
        }
        if (g_stCbmd.ucLiveReqNty.load() != 0) {
            stru_COS_MSG *msg = NewMsg(EN_CBMD_SAMSG_CHANNELREQUEST);
            Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_HANDLE, HandleValue(h));
            Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_PEERCID, llidPeerCid);
            Send(msg);
            return;
        }
        Accept(llidPeerCid, uiChannelId);
        return;
    }
    if (uiType == kTypeDC) {
        const uint32_t uiPlayer = Cbmd_Player_Req_StartDC(uiChannelId, llidPeerCid, nullptr);
        if (g_stCbmd.ucDCReqNty.load() != 0) {
            int32_t iCam = -1;
            int32_t iStream = -1;
            int32_t iMic = -1;
            TrasStream_GetLiveChannelInfo(llidPeerCid, uiChannelId, kTypeDC, &iCam, &iStream, &iMic);
            if (uiPlayer == 0) return;
            stru_COS_MSG *msg = NewMsg(EN_CBMD_SAMSG_CHANNELOPEN);
            Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_PLAYER, HandleValue(uiPlayer));
            Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_PEERCID, llidPeerCid);
            Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_MEDIAFLAGS, (iCam >= 0 ? 1u : 0u) | (iMic >= 0 ? 2u : 0u));
            Send(msg);
            return;
        }
        Accept(llidPeerCid, uiChannelId);
        return;
    }
    Accept(llidPeerCid, uiChannelId);
}

// Finds the record of a channel under the mutex. None: the players hear the
// state and "can't find this channel" is logged.
static bool FindForState(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiState, uint32_t uiCode,
                         RecView *pstView) {
    {
        InitLock lock;
        if (!lock.ok()) return false;
        if (stru_CBMD_CHANNEL *rec = Cbmd_FindChannel(llidPeerCid, uiChannelId)) {
            *pstView = {rec->hSelf, rec->uiType, rec->ucPeerReq};
            return true;
        }
    }
    Cbmd_Player_OnChannelState(llidPeerCid, uiChannelId, uiState, uiCode);
    COS_LOG_INFO(CBMD_LOGSTR, "can't find this channel");
    return false;
}

// Push channels made by this side (DC; the recorded-file kinds follow the
// same branch) report every state as message 1.
static bool OwnPush(const RecView &v) { return v.ucPeerReq == 0 && (v.uiType == kTypeDC || v.uiType == kTypeFile); }

// State 2: a live channel of a viewer opened, or a push channel answered.
static void Cbmd_ProcProcessStatus(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiCode) {
    RecView v;
    if (!FindForState(llidPeerCid, uiChannelId, kStateOpen, uiCode, &v)) return;
    uint32_t uiType = 0;
    const bool typeKnown = TrasStream_GetChannelType(llidPeerCid, uiChannelId, &uiType) == COS_OK;
    uint32_t uiCount = 0;
    {
        InitLock lock;
        if (!lock.ok()) return;
        stru_CBMD_CHANNEL *rec = RecordOf(v.h);
        if (rec == nullptr) return;  // released meanwhile
        if (typeKnown && uiType != rec->uiType) {
            COS_LOG_WARN(CBMD_LOGSTR, "buss type err");
            rec->uiType = uiType;
        }
        rec->uiState = EN_CBMD_CHANNEL_OPENED;
        v.uiType = rec->uiType;
        // Only a channel opened cleanly counts, and it counts once.
        if (v.uiType == kTypeLive && rec->ucPeerReq && uiCode == 0 && !rec->ucCounted) {
            rec->ucCounted = 1;
            ++g_stCbmd.uiLiveCount;
        }
        uiCount = g_stCbmd.uiLiveCount;
    }
    if (v.uiType == kTypeLive) {
        Cbmd_Player_OnChannelState(llidPeerCid, uiChannelId, kStateOpen, uiCode);
        if (v.ucPeerReq) Cbmd_SndConnectStatusMsg(uiCount, llidPeerCid, 1);
        return;
    }
    if (OwnPush(v)) Cbmd_SndChannelStatusMsg(v.h, uiCode);
}

// State 4: a channel closed. A viewer's live record goes whatever state it
// reached; only a record that raised the live count lowers it, and only one
// that was reported opened is reported closed.
static void Cbmd_ProcCloseStatus(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiCode) {
    RecView v;
    if (!FindForState(llidPeerCid, uiChannelId, kStateClose, uiCode, &v)) return;
    if (v.uiType == kTypeLive) {
        Cbmd_Player_OnChannelState(llidPeerCid, uiChannelId, kStateClose, uiCode);
        if (!v.ucPeerReq) return;
        bool opened = false;
        uint32_t uiCount = 0;
        {
            InitLock lock;
            if (!lock.ok()) return;
            stru_CBMD_CHANNEL *rec = RecordOf(v.h);
            if (rec == nullptr) return;
            opened = rec->uiState == EN_CBMD_CHANNEL_OPENED;
            if (rec->ucCounted && g_stCbmd.uiLiveCount > 0) --g_stCbmd.uiLiveCount;
            uiCount = g_stCbmd.uiLiveCount;
            Release(rec);
        }
        if (opened) Cbmd_SndConnectStatusMsg(uiCount, llidPeerCid, 0);
        return;
    }
    // A push record stays taken until Cbmd_Psh_StopPushStream.
    if (OwnPush(v)) Cbmd_SndChannelStatusMsg(v.h, uiCode);
}

// Any other state (pause, seek, source or resolution change, restart, file
// notices).
static void Cbmd_ProcComStatus(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiState, uint32_t uiCode) {
    RecView v;
    if (!FindForState(llidPeerCid, uiChannelId, uiState, uiCode, &v)) return;
    if (v.uiType == kTypeLive && v.ucPeerReq) {
        Cbmd_Player_OnChannelState(llidPeerCid, uiChannelId, kStateClose, uiCode);
        return;
    }
    if (OwnPush(v)) Cbmd_SndChannelStatusMsg(v.h, uiCode);
}

// ------------------------------------------------------------- life cycle

uint32_t Cbmd_Init() {
    if (g_stCbmd.ucInit.load() != 0) return COS_OK;
    if (!g_stCbmd.ucMutexMade) {
        const uint32_t ret = Cos_MutexCreate(&g_stCbmd.stMutex);
        if (ret != COS_OK) {
            COS_LOG_CALLERR(CBMD_LOGSTR, "Cos_MutexCreate", ret);
            return COS_ERR;
        }
        g_stCbmd.ucMutexMade = 1;
    }
    if (TrasStream_SetStateCallback(Cbmd_OnStreamState) != COS_OK) {
        COS_LOG_ERR(CBMD_LOGSTR, "regist err ");
        return COS_ERR;
    }
    {
        CosLockGuard lock(&g_stCbmd.stMutex);
        const uint32_t ret =
            Cos_HandleTableInit(&g_stCbmd.stTable, kChannelSlots, sizeof(stru_CBMD_CHANNEL), FreeRecord);
        if (ret != EN_COS_HANDLE_OK) {
            COS_LOG_CALLERR(CBMD_LOGSTR, "Cos_HandleTableInit", ret);
            return COS_ERR;
        }
        for (stru_CBMD_CHANNEL *&rec : g_stCbmd.apstSlot) rec = nullptr;
    }
    // The module only sends: no handlers.
    const uint32_t reg = Cos_PidRegister(CBMD_PID, CBMD_PID_NAME, nullptr, nullptr);
    if (reg != COS_OK) COS_LOG_CALLERR(CBMD_LOGSTR, "Cos_PidRegister", reg);
    Cbmd_CDown_Init();
    Cbmd_Player_Init();
    Cbmt_CloudViewer_Init();
    Cbmd_File_Init();
    Medt_Set_ReadStateNtyFun(Cbmd_NtyCollectFlag);
    Medt_Set_NeedIFrameFun(Cbmd_NtyKeyFrame);
    Medt_Set_NtyValueFun(Cbmd_NtyChannelEvent);
    g_stCbmd.ucInit.store(1);
    return COS_OK;
}

uint32_t Cbmd_Destroy() {
    if (g_stCbmd.ucInit.load() == 0) return COS_OK;
    // Push channels first, outside the mutex (they close through the transport).
    CBMD_CHANNEL_HANDLE push[kChannelSlots] = {};
    uint32_t uiPush = 0;
    {
        InitLock lock;
        if (!lock.ok()) return COS_OK;
        for (stru_CBMD_CHANNEL *rec : g_stCbmd.apstSlot) {
            if (rec != nullptr && rec->ucInUse && rec->uiType == kTypeDC && !rec->ucPeerReq) push[uiPush++] = rec->hSelf;
        }
    }
    for (uint32_t i = 0; i < uiPush; ++i) Cbmd_Psh_StopPushStream(push[i]);
    {
        CosLockGuard lock(&g_stCbmd.stMutex);
        g_stCbmd.ucInit.store(0);
        Cos_HandleTableDestroy(&g_stCbmd.stTable);
        for (stru_CBMD_CHANNEL *&rec : g_stCbmd.apstSlot) rec = nullptr;
        // The count goes with the records it counted.
        g_stCbmd.uiLiveCount = 0;
    }
    // The player thread runs the cloud download's non-blocking step (its
    // event lists lock their own mutex) and the players' steps: the pool
    // stops it, and closes the players, before the cloud download tears down
    // what those steps lock.
    Cbmd_Player_Destory();
    Cbmd_CDown_Destory();
    Cos_PidUnRegister(CBMD_PID);
    Cbmd_File_Destory();
    Cbmt_CloudViewer_Destory();
    return COS_OK;
}

uint32_t Cbmd_Lock() {
    if (g_stCbmd.ucInit.load() == 0) return COS_ERR;
    return Cos_MutexLock(&g_stCbmd.stMutex);
}

uint32_t Cbmd_UnLock() {
    if (g_stCbmd.ucInit.load() == 0) return COS_ERR;
    return Cos_MutexUnLock(&g_stCbmd.stMutex);
}

// --------------------------------------------------------- stream channels

void Cbmd_OnStreamState(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiState, uint32_t uiCode) {
    if (g_stCbmd.ucInit.load() == 0) return;
    switch (uiState) {
    case kStateRequest: Cbmd_ProcRequstStatus(llidPeerCid, uiChannelId, uiCode); break;
    case kStateOpen: Cbmd_ProcProcessStatus(llidPeerCid, uiChannelId, uiCode); break;
    case kStateClose: Cbmd_ProcCloseStatus(llidPeerCid, uiChannelId, uiCode); break;
    default: Cbmd_ProcComStatus(llidPeerCid, uiChannelId, uiState, uiCode); break;
    }
}

CBMD_CHANNEL_HANDLE Cbmd_Psh_StartPushStream(uint64_t llidPeerCid, int32_t iMicId, int32_t iCamId,
                                             int32_t iStreamId) {
    CBMD_CHANNEL_HANDLE h = 0;
    {
        InitLock lock;
        if (!lock.ok()) return 0;
        stru_CBMD_CHANNEL *rec = Cbmd_ChannelAlloc();
        if (rec == nullptr) return 0;
        rec->uiType = kTypeDC;
        rec->ucPeerReq = 0;
        rec->llidPeerCid = llidPeerCid;
        rec->uiState = EN_CBMD_CHANNEL_REQUESTED;
        // No channel id yet: one that matches nothing the transport reports
        // before the id is known.
        rec->uiChannelId = UINT32_MAX;
        h = rec->hSelf;
    }
    uint32_t uiChannelId = 0;
    const uint32_t ret = TrasStream_CreateDCChannel(llidPeerCid, iMicId, iCamId, iStreamId, &uiChannelId);
    InitLock lock;
    if (!lock.ok()) return 0;
    stru_CBMD_CHANNEL *rec = RecordOf(h);
    if (rec == nullptr) return 0;
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBMD_LOGSTR, "TrasStream_CreateDCChannel", ret);
        Release(rec);
        return 0;
    }
    rec->uiChannelId = uiChannelId;
    COS_LOG_INFO(CBMD_LOGSTR, "start push stream %p peercid is %llu iMicId %d %d", static_cast<void *>(rec),
                 static_cast<unsigned long long>(llidPeerCid), iMicId, iCamId);
    return h;
}

uint32_t Cbmd_Psh_StopPushStream(CBMD_CHANNEL_HANDLE hChannel) {
    uint64_t cid = 0;
    uint32_t ch = 0;
    {
        InitLock lock;
        if (!lock.ok()) return COS_ERR;
        stru_CBMD_CHANNEL *rec = RecordOf(hChannel);
        if (rec == nullptr) return COS_ERR;
        cid = rec->llidPeerCid;
        ch = rec->uiChannelId;
        Release(rec);
        COS_LOG_INFO(CBMD_LOGSTR, "stop push stream %p", static_cast<void *>(rec));
    }
    return TrasStream_DestroyChannel(cid, ch);
}

uint32_t Cbmd_SetLiveRequestNty(uint32_t uiFlag) {
    if (g_stCbmd.ucInit.load() == 0) return COS_ERR;
    g_stCbmd.ucLiveReqNty.store(uiFlag == 1 ? 1 : 0);
    return COS_OK;
}

uint32_t Cbmd_SetDCRequestNty(uint32_t uiFlag) {
    if (g_stCbmd.ucInit.load() == 0) return COS_ERR;
    g_stCbmd.ucDCReqNty.store(uiFlag == 1 ? 1 : 0);
    return COS_OK;
}

uint32_t Cbmd_AcceptLiveRequest(CBMD_CHANNEL_HANDLE hChannel, uint32_t uiAccept) {
    uint64_t cid = 0;
    uint32_t ch = 0;
    {
        InitLock lock;
        if (!lock.ok()) return COS_ERR;
        stru_CBMD_CHANNEL *rec = RecordOf(hChannel);
        if (rec == nullptr || rec->uiType != kTypeLive) return COS_ERR;
        cid = rec->llidPeerCid;
        ch = rec->uiChannelId;
    }
    return TrasStream_AcceptChannel(cid, ch, uiAccept);
}

uint32_t Cbmd_AcceptDCRequest(uint32_t uiPlayerId, uint32_t uiAccept) {
    uint32_t ch = 0;
    uint64_t cid = 0;
    // A player without a DC channel is a failure, not an answer given.
    const uint32_t ret = Cbmd_Player_GetDCId(uiPlayerId, &ch, &cid) == COS_OK
                             ? TrasStream_AcceptChannel(cid, ch, uiAccept)
                             : static_cast<uint32_t>(COS_ERR);
    if (uiAccept == 0) Cbmd_Player_StopStream(uiPlayerId);
    return ret;
}

// ----------------------------------------------------------- reader notices

uint32_t Cbmd_NtyCollectFlag(void *hChannel, uint32_t uiState, uint32_t uiKind) {
    if (hChannel == nullptr) return COS_ERR;
    stru_COS_MSG *msg = NewMsg(uiKind == 1 ? EN_CBMD_SAMSG_VIDEOCOLLECT : EN_CBMD_SAMSG_AUDIOCOLLECT);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_WRITEFLAG, uiState & 0xFF);
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_HANDLE, hChannel);
    return Send(msg);
}

uint32_t Cbmd_NtyKeyFrame(void *hChannel) {
    if (hChannel == nullptr) return COS_ERR;
    stru_COS_MSG *msg = NewMsg(EN_CBMD_SAMSG_KEYFRAME);
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_HANDLE, hChannel);
    return Send(msg);
}

uint32_t Cbmd_NtyChannelEvent(void *hChannel, uint32_t uiValue) {
    if (hChannel == nullptr) return COS_ERR;
    stru_COS_MSG *msg = NewMsg(EN_CBMD_SAMSG_CHANNELEVENT);
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_HANDLE, hChannel);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_VALUE, uiValue);
    return Send(msg);
}
