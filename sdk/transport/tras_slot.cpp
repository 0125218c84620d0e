// Tunnel slots: one TCP connection each, with its state machine, receive
// buffer, send chain and the fixed-size slot control messages.
//
// Ownership: slots are popped from the base's slot pool and pushed back by
// Tras_SlotClose; a slot holds one receive buffer and its send chain from
// creation to close, all from the base's socket-buffer pool.
//
// Threads: the flow thread steps the state machine and frees slots; the
// receive thread reads and runs the control handlers (which append
// replies); the send thread sends from the chain; any thread appends.
//
// Locks, in this order: hSlotMutex (the slot list, and every pop, push and
// append, so an appender never meets a slot being freed), the slot's hMutex
// (the chain's pointers, offsets and counts; held only to move them, never
// across a socket call), then the pool mutexes. Signals, states and flags
// are atomics. A close signal is sticky: no later signal replaces it.
//
// The socket descriptor is closed only by Tras_SlotClose, after the receive
// and send passes have both released the slot, so no pass can use a
// descriptor number that the system has already handed out again; until
// then a dead link is only shut down.
#include <cstring>

#include "cos_inetmgr.h"
#include "cos_log.h"
#include "cos_thread.h"
#include "tras_base.h"
#include "tras_int.h"
#include "mecf.h"
#include "tras_wire.h"

namespace {

constexpr int64_t kConnectTimeoutS = 16;   // a connect that neither completes nor fails
constexpr int64_t kMatchTimeoutS = 6;      // relay pairing
constexpr int64_t kTestTimeoutS = 6;       // identity test
constexpr uint8_t kHbMissMax = 4;          // heartbeats without an answer before TIMEOUT
constexpr uint32_t kDefaultHbS = 15;       // heartbeat interval of a slot without a peer
constexpr uint32_t kSendSockBytes = 32768;
constexpr uint32_t kRecvSockBytes = 262144;

// Buffers, and no Nagle: media go out one write per packet, each smaller
// than a segment, and a frame's tail must not wait for the peer's delayed
// acknowledgement (tens of milliseconds on every stall).
void SetSlotSocketOpts(COS_SOCKET sock) {
    Cos_SocketSetSendBuf(sock, kSendSockBytes);
    Cos_SocketSetRecvBuf(sock, kRecvSockBytes);
    Cos_SocketSetOptNodelay(sock, 1);
}
constexpr uint8_t kExtraBufSoft = 3;       // unforced appends refused past this many extra buffers
constexpr uint16_t kTestMagic = 0x5868;
constexpr uint16_t kTestRspValue = 0x0903;
constexpr uint16_t kMatchMagic = 0xAC1B;

constexpr TrasStateName kStateNames[] = {
    {EN_TRAS_SLOT_STATE_INIT, "EN_TRAS_SLOT_STATE_INIT"},
    {EN_TRAS_SLOT_STATE_START, "EN_TRAS_SLOT_STATE_START"},
    {EN_TRAS_SLOT_STATE_CONNECTING, "EN_TRAS_SLOT_STATE_CONNECTING"},
    {EN_TRAS_SLOT_STATE_CONNECTED, "EN_TRAS_SLOT_STATE_CONNECTED"},
    {EN_TRAS_SLOT_STATE_MATCHING, "EN_TRAS_SLOT_STATE_MATCHING"},
    {EN_TRAS_SLOT_STATE_MATCHED, "EN_TRAS_SLOT_STATE_MATCHED"},
    {EN_TRAS_SLOT_STATE_TESTING, "EN_TRAS_SLOT_STATE_TESTING"},
    {EN_TRAS_SLOT_STATE_TESTED, "EN_TRAS_SLOT_STATE_TESTED"},
    {EN_TRAS_SLOT_STATE_PROC, "EN_TRAS_SLOT_STATE_PROC"},
    {EN_TRAS_SLOT_STATE_TIMEOUT, "EN_TRAS_SLOT_STATE_TIMEOUT"},
    {EN_TRAS_SLOT_STATE_CLOSE, "EN_TRAS_SLOT_STATE_CLOSE"},
};

// Full length of each control message (head included); a shorter one is
// refused before any field is read.
struct CtrlLen {
    uint16_t type;
    uint16_t len;
};
constexpr CtrlLen kCtrlLens[] = {
    {TRAS_MSG_TEST, 24},       {TRAS_MSG_TEST_RSP, 24},      {TRAS_MSG_RELAY_TEST, 24},
    {TRAS_MSG_RELAY_TEST_RSP, 24}, {TRAS_MSG_RELAY_MATCH, 16}, {TRAS_MSG_RELAY_MATCHED, 16},
    {TRAS_MSG_USED, 8},        {TRAS_MSG_USED_RSP, 8},       {TRAS_MSG_CLOSE, 8},
    {TRAS_MSG_HEARTBEAT, 4},   {TRAS_MSG_HEARTBEAT_RSP, 4},
};

// The flow thread takes the slot's next step on its next pass, not after
// its pause.
void RaiseSignal(stru_TRAS_SLOT *slot, uint8_t sig) {
    uint8_t cur = slot->ucSignal.load();
    while (cur != EN_TRAS_SLOT_SIGNAL_CLOSE && !slot->ucSignal.compare_exchange_weak(cur, sig)) {
    }
    TrasBase_WakeFlow();
}

void CloseUnlessClosed(stru_TRAS_SLOT *slot) {
    if (slot->ucClosed.load() == 0) RaiseSignal(slot, EN_TRAS_SLOT_SIGNAL_CLOSE);
}

bool IsOutgoing(uint8_t type) {
    return type == EN_TRAS_SLOT_TYPE_LOCAL || type == EN_TRAS_SLOT_TYPE_P2P || type == EN_TRAS_SLOT_TYPE_PROXY;
}

void Goto(stru_TRAS_SLOT *slot, uint8_t state, const char *text) {
    slot->enState.store(state, std::memory_order_release);
    TrasBase_WakeFlow();  // a set-up state acts on the next pass
    if (text == nullptr) return;
    COS_LOG_INFO(TRAS_LOGSTR, "%s, SlotType is %d, Slot is %p. Slot socket is %d.", text,
                 static_cast<int>(slot->ucSlotType.load()), static_cast<void *>(slot),
                 static_cast<int>(slot->iSock.load()));
}

// A state that waits for something with a deadline: a close wins, then
// the awaited event, then the deadline.
struct WaitRule {
    uint8_t next;
    int64_t timeoutS;
    const char *closedText;
    const char *doneText;
    const char *timeoutText;
};
constexpr WaitRule kConnectingWait = {EN_TRAS_SLOT_STATE_CONNECTED, kConnectTimeoutS, "Slot Connecting closed",
                                      "Slot Connected", "Slot Connecting timeout"};
constexpr WaitRule kMatchingWait = {EN_TRAS_SLOT_STATE_MATCHED, kMatchTimeoutS, "Slot Match closed",
                                    "Slot ProxyMatched", "Slot Match Timeout"};
constexpr WaitRule kTestingWait = {EN_TRAS_SLOT_STATE_TESTED, kTestTimeoutS, "Slot Test Closed", "Slot Tested",
                                   "Slot Test Timeout"};

void Wait(stru_TRAS_SLOT *slot, const WaitRule &rule, bool closing, bool arrived, int64_t since) {
    if (closing) {
        Goto(slot, EN_TRAS_SLOT_STATE_CLOSE, rule.closedText);
    } else if (arrived) {
        Goto(slot, rule.next, rule.doneText);
    } else if (since >= rule.timeoutS) {
        Goto(slot, EN_TRAS_SLOT_STATE_TIMEOUT, rule.timeoutText);
    }
}

// Takes the two buffers and links the slot in; caller holds hSlotMutex.
uint32_t TakeBuffersAndLink(stru_TRAS_BASE *base, stru_TRAS_SLOT *slot) {
    slot->pstRecvBuf = TrasBase_TakeSockBuf(base);
    stru_TRAS_SOCKBUF *send = TrasBase_TakeSockBuf(base);
    if (slot->pstRecvBuf == nullptr || send == nullptr) {
        TrasBase_GiveSockBuf(base, slot->pstRecvBuf);
        TrasBase_GiveSockBuf(base, send);
        slot->pstRecvBuf = nullptr;
        return COS_ERR;
    }
    slot->pstSendHead = slot->pstSendCur = slot->pstSendTail = send;
    slot->uiChainBufNum.store(1);
    Cos_list_NodeInit(&slot->stNode, slot);
    Cos_List_NodeAddTail(&base->stSlotList, &slot->stNode);
    return COS_OK;
}

uint32_t PeerHbInterval(stru_TRAS_SLOT *slot) {
    stru_TRAS_PEER *peer = slot->pstPeer.load();
    const uint32_t v = peer ? peer->uiHbInterval.load() : kDefaultHbS;
    return v == 0 ? kDefaultHbS : v;
}

// The append body; caller holds hSlotMutex and the slot's hMutex.
int32_t AppendLocked(stru_TRAS_BASE *base, stru_TRAS_SLOT *slot, const void *const *data, const uint32_t *lens,
                     uint32_t count, uint32_t total) {
    stru_TRAS_SOCKBUF *tail = slot->pstSendTail;
    if (TRAS_SOCKBUF_DATA - tail->usOffset - tail->usLen < total) {
        if (slot->uiChainBufNum.load() >= TRAS_SLOT_CHAIN_MAX) {
            // Once per slot: the close signal ends its appends.
            if (slot->ucSignal.load() != EN_TRAS_SLOT_SIGNAL_CLOSE) {
                COS_LOG_ERR(TRAS_LOGSTR, "Slot %p send chain at its limit of %u buffers, closing",
                            static_cast<void *>(slot), TRAS_SLOT_CHAIN_MAX);
            }
            RaiseSignal(slot, EN_TRAS_SLOT_SIGNAL_CLOSE);
            return -1;
        }
        stru_TRAS_SOCKBUF *fresh = slot->pstSpareBuf;
        slot->pstSpareBuf = nullptr;
        if (fresh == nullptr) fresh = TrasBase_TakeSockBuf(base);
        if (fresh == nullptr) {
            COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "Slot %p no socket buffer for the send chain",
                           static_cast<void *>(slot));
            return -1;
        }
        tail->pstNext = fresh;
        slot->pstSendTail = tail = fresh;
        slot->ucExtraBufNum.fetch_add(1);
        slot->uiChainBufNum.fetch_add(1);
    }
    uint8_t *dst = tail->aucData + tail->usOffset + tail->usLen;
    for (uint32_t i = 0; i < count; ++i) {
        if (lens[i] == 0) continue;
        std::memcpy(dst, data[i], lens[i]);
        dst += lens[i];
    }
    tail->usLen = static_cast<uint16_t>(tail->usLen + total);
    return static_cast<int32_t>(total);
}

// Releases the buffers before the cursor; caller holds the slot's hMutex.
void FreeSentLocked(stru_TRAS_BASE *base, stru_TRAS_SLOT *slot) {
    stru_TRAS_SOCKBUF *head = slot->pstSendHead;
    stru_TRAS_SOCKBUF *cur = slot->pstSendCur;
    if (head == cur) return;
    stru_TRAS_SOCKBUF *last = head;
    uint32_t n = 1;
    while (last->pstNext != cur) {
        last = last->pstNext;
        ++n;
    }
    last->pstNext = nullptr;
    slot->pstSendHead = cur;
    slot->ucExtraBufNum.fetch_sub(static_cast<uint8_t>(n));
    slot->uiChainBufNum.fetch_sub(n);
    if (slot->pstSpareBuf == nullptr) {  // keep one for the next growth, sparing the pool's lock
        slot->pstSpareBuf = head;
        head = head->pstNext;
        slot->pstSpareBuf->pstNext = nullptr;
        slot->pstSpareBuf->usOffset = 0;
        slot->pstSpareBuf->usLen = 0;
    }
    if (head != nullptr) TrasBase_GiveSockBuf(base, head);
}

bool SlotSendable(stru_TRAS_SLOT *slot) {
    return slot->iSock.load() != COS_INVALID_SOCKET && slot->ucClosed.load() == 0 && slot->ucConnected.load() == 1 &&
           slot->enState.load() != EN_TRAS_SLOT_STATE_CLOSE;
}

// A send that failed for good: the link is out of service.
void SendFailed(stru_TRAS_SLOT *slot) {
    slot->ucConnected.store(0);
    CloseUnlessClosed(slot);
}

// A control message goes out on the send thread's next pass: the tunnel's
// set-up is a chain of them.
uint32_t SendCtrl(stru_TRAS_SLOT *slot, const uint8_t *msg, uint32_t len) {
    if (Tras_SlotAddSendBuffer(slot, msg, len) != static_cast<int32_t>(len)) return COS_ERR;
    TrasBase_WakeSend();
    return COS_OK;
}

// [type][len][u16 value][u8][u8][u64][u64]: the 24-byte test messages.
uint32_t SendTestForm(stru_TRAS_SLOT *slot, uint16_t type, uint16_t value, uint8_t b6, uint8_t b7, uint64_t a,
                      uint64_t b) {
    uint8_t m[24];
    TrasWire_PutU16(m, type);
    TrasWire_PutU16(m + 2, sizeof(m));
    TrasWire_PutU16(m + 4, value);
    m[6] = b6;
    m[7] = b7;
    TrasWire_PutU64(m + 8, a);
    TrasWire_PutU64(m + 16, b);
    return SendCtrl(slot, m, sizeof(m));
}

unsigned long long Cid64(uint64_t v) { return static_cast<unsigned long long>(v); }

// Wire flag 1 selects the newer media heads (flag 0), 0 the older (1).
void SetProtoFlag(stru_TRAS_PEER *peer, uint8_t wire) {
    if (wire == 0) peer->ucProtoFlag.store(1);
    if (wire == 1) peer->ucProtoFlag.store(0);
}

// Peers holding a best slot, other than the given one; under hPeerMutex.
uint32_t CountServedPeers(stru_TRAS_BASE *base, stru_TRAS_PEER *except) {
    CosLockGuard lock(&base->hPeerMutex);
    uint32_t n = 0;
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&base->stPeerList, &it)); p != nullptr;
         p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&base->stPeerList, &it))) {
        if (p != except && p->pstBestSlot.load() != nullptr) ++n;
    }
    return n;
}

// The wire carries no credential on a direct connection: a slot test only
// names two CIDs. So a slot binds the one peer its first accepted test
// named (a later test naming another is refused and the slot closed), and a
// sender known only from its test is an unvouched peer: it may view, but
// its record is never authenticated (the store refuses its pushes to the
// own settings) nor written.
uint32_t OnTestRequest(stru_TRAS_BASE *base, stru_TRAS_SLOT *slot, const uint8_t *m) {
    const uint16_t magic = TrasWire_GetU16(m + 4);
    const uint8_t kind = m[6];
    const uint8_t flag = m[7];
    const uint64_t sender = TrasWire_GetU64(m + 8);
    const uint64_t target = TrasWire_GetU64(m + 16);
    uint8_t status = 1;
    bool close = false;
    bool vouched = false;
    if (magic == kTestMagic && target == base->llidCid.load()) {
        // Found or made and bound to the slot in one step: a peer a slot
        // names is never evicted.
        CosLockGuard lock(&base->hPeerMutex);
        stru_TRAS_PEER *peer = slot->pstPeer.load();
        if (peer != nullptr && peer->llidPeerCid != sender) {
            COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_WARN,
                           "Slot %p test refused: the slot belongs to %llu, the test names %llu", static_cast<void *>(slot),
                           Cid64(peer->llidPeerCid), Cid64(sender));
            close = true;
        } else {
            if (peer == nullptr) peer = TrasPeerInfo_FindLocked(base, sender);
            uint32_t created = 0;
            if ((peer == nullptr || peer->pstBestSlot.load() == nullptr) &&
                CountServedPeers(base, peer) >= base->uiMaxSession.load()) {
                COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_WARN, "Slot %p test refused: %u sessions in use",
                               static_cast<void *>(slot), base->uiMaxSession.load());
            } else if (peer == nullptr && TrasPeerInfo_FindAndCreateUnvouched(sender, &peer, &created) != COS_OK) {
                COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_WARN, "Slot %p test refused: no peer record for %llu",
                               static_cast<void *>(slot), Cid64(sender));
            } else {
                vouched = peer->ucVouched.load() != 0;
                SetProtoFlag(peer, flag);
                peer->ucConnCmd.store(1, std::memory_order_release);
                slot->pstPeer.store(peer, std::memory_order_release);
                if (kind == 1 || kind == 2) {
                    slot->ucSlotType.store(kind == 1 ? EN_TRAS_SLOT_TYPE_LOCAL_IN : EN_TRAS_SLOT_TYPE_P2P_IN);
                    uint8_t connected = EN_TRAS_SLOT_STATE_CONNECTED;
                    slot->enState.compare_exchange_strong(connected, EN_TRAS_SLOT_STATE_TESTING);
                    RaiseSignal(slot, EN_TRAS_SLOT_SIGNAL_TESTED);
                }
                status = 0;
            }
        }
    }
    // The store outside the peer lock (it may call back into the transport).
    if (status == 0 && base->ucBaseType == EN_TRAS_BASE_STREAMER) {
        std::lock_guard<std::mutex> visits(TrasPeer_VisitMutex());
        if (vouched) {
            Mecf_AddVisitorKeyId(sender, 1);
            Mecf_SetAuthStatus(sender, 1, static_cast<uint32_t>(Cos_Time()));
        } else {
            Mecf_AddUnvouchedKeyId(sender, 1);
        }
    }
    SendTestForm(slot, TRAS_MSG_TEST_RSP, kTestRspValue, status, 1, target, sender);
    if (close) RaiseSignal(slot, EN_TRAS_SLOT_SIGNAL_CLOSE);
    return status;
}

void OnTestResponse(stru_TRAS_BASE *base, stru_TRAS_SLOT *slot, const uint8_t *m) {
    stru_TRAS_PEER *peer = slot->pstPeer.load();
    if (peer == nullptr) {
        CloseUnlessClosed(slot);
        return;
    }
    const uint16_t value = TrasWire_GetU16(m + 4);
    const uint8_t status = m[6];
    const uint64_t responder = TrasWire_GetU64(m + 8);
    const uint64_t requester = TrasWire_GetU64(m + 16);
    SetProtoFlag(peer, m[7]);
    const bool ok = requester == base->llidCid.load() && value == kTestRspValue && responder == peer->llidPeerCid &&
                    status == 0;
    RaiseSignal(slot, ok ? EN_TRAS_SLOT_SIGNAL_TESTED : EN_TRAS_SLOT_SIGNAL_CLOSE);
}

void OnRelayTest(stru_TRAS_BASE *base, stru_TRAS_SLOT *slot, const uint8_t *m) {
    stru_TRAS_PEER *peer = slot->pstPeer.load();
    if (peer == nullptr || slot->ucSlotType.load() != EN_TRAS_SLOT_TYPE_PROXY) {
        CloseUnlessClosed(slot);
        return;
    }
    const uint64_t sender = TrasWire_GetU64(m + 8);
    const uint64_t target = TrasWire_GetU64(m + 16);
    const bool ok = target == base->llidCid.load() && sender == peer->llidPeerCid;
    RaiseSignal(slot, ok ? EN_TRAS_SLOT_SIGNAL_TESTED : EN_TRAS_SLOT_SIGNAL_CLOSE);
    SetProtoFlag(peer, m[6]);
    if (base->ucBaseType == EN_TRAS_BASE_VIEWER) {
        SendTestForm(slot, TRAS_MSG_RELAY_TEST_RSP, kTestRspValue, 1, 0, base->llidCid.load(), peer->llidPeerCid);
    }
}

// An accepted slot's peer sent some byte: still in the socket, or taken by
// the receive thread (the socket forgets those, such as the first half of a
// test split over two segments). The socket is asked first: the receive
// thread marks the slot before its read, so a read in between is seen.
bool HasSpoken(const stru_TRAS_SLOT *slot) {
    return Cos_SocketUnreadBytes(slot->iSock.load()) != 0 || slot->ucHeard.load() != 0;
}

}  // namespace

const char *Tras_SlotStateName(uint32_t uiState) { return TrasStateNameOf(kStateNames, uiState); }

stru_TRAS_SLOT *Tras_SlotPop() {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return nullptr;
    stru_TRAS_SLOT *slot = TrasBase_PopSlot();
    if (slot == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "Malloc SlotPool Error.");
        return nullptr;
    }
    if (Cos_MutexCreate(&slot->hMutex) != COS_OK) {
        TrasBase_PushSlot(slot);
        return nullptr;
    }
    slot->iSock.store(COS_INVALID_SOCKET);
    base->uiSlotCount.fetch_add(1);
    return slot;
}

uint32_t Tras_SlotPush(stru_TRAS_SLOT *pstSlot) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    Cos_MutexDelete(&pstSlot->hMutex);
    base->uiSlotCount.fetch_sub(1);
    return TrasBase_PushSlot(pstSlot);
}

uint32_t Tras_SlotCreateClient(stru_TRAS_SLOT **ppstSlot) {
    COS_CHECK_PTR(TRAS_LOGSTR, ppstSlot);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    CosLockGuard lock(&base->hSlotMutex);
    stru_TRAS_SLOT *slot = Tras_SlotPop();
    if (slot == nullptr) return COS_ERR;
    if (TakeBuffersAndLink(base, slot) != COS_OK) {
        Tras_SlotPush(slot);
        return COS_ERR;
    }
    *ppstSlot = slot;
    return COS_OK;
}

uint32_t Tras_SlotCreateServer(COS_SOCKET iSocket, uint32_t uiAddr, uint16_t usPort, stru_TRAS_SLOT **ppstSlot) {
    COS_CHECK_PTR(TRAS_LOGSTR, ppstSlot);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr || iSocket == COS_INVALID_SOCKET) return COS_ERR;
    Cos_SocketSetOptBlk(iSocket, 0);
    SetSlotSocketOpts(iSocket);
    Tras_SlotDropOldestInTest(base, TRAS_TEST_SLOTS_MAX - 1);  // room for this one
    CosLockGuard lock(&base->hSlotMutex);
    stru_TRAS_SLOT *slot = Tras_SlotPop();
    if (slot == nullptr) return COS_ERR;
    slot->usAddrType = EN_CINET_TYPE_IPV4;
    std::memcpy(slot->aucAddr, &uiAddr, sizeof(uiAddr));
    slot->usPort = usPort;
    slot->iSock.store(iSocket);
    slot->ucConnected.store(1);
    slot->enState.store(EN_TRAS_SLOT_STATE_CONNECTED);
    slot->tStateTime.store(Tras_GetMonoSec());
    slot->ucAccepted.store(1);
    if (TakeBuffersAndLink(base, slot) != COS_OK) {
        slot->iSock.store(COS_INVALID_SOCKET);  // the caller keeps its socket
        Tras_SlotPush(slot);
        return COS_ERR;
    }
    *ppstSlot = slot;
    TrasBase_WakeRecv();
    return COS_OK;
}

bool Tras_SlotInTest(const stru_TRAS_SLOT *pstSlot) {
    // An accepted slot gets its peer (and kind) from its first good test. A
    // slot this side opens is linked before its kind is set: never in test.
    return pstSlot->ucAccepted.load() != 0 && pstSlot->pstPeer.load() == nullptr &&
           pstSlot->ucSlotType.load() == 0 && pstSlot->ucClosed.load() == 0 &&
           pstSlot->ucSignal.load() != EN_TRAS_SLOT_SIGNAL_CLOSE;
}

uint32_t Tras_SlotDropOldestInTest(stru_TRAS_BASE *pstBase, uint32_t uiKeep) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    uint32_t dropped = 0;
    CosLockGuard lock(&pstBase->hSlotMutex);
    uint32_t inTest = 0;
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&pstBase->stSlotList, &it)); s != nullptr;
         s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&pstBase->stSlotList, &it))) {
        if (Tras_SlotInTest(s)) ++inTest;
    }
    // The list runs oldest first. Silent connections go first: one that sent
    // any byte is on its way through its test (the rest of it may be a
    // segment or a slow link away), so a flood of silent ones accepted
    // meanwhile must not push it out. Past the bound again over, the oldest
    // go whatever they sent.
    for (const uint32_t keep : {uiKeep, uiKeep + TRAS_TEST_SLOTS_MAX}) {
        for (auto *s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&pstBase->stSlotList, &it));
             s != nullptr && inTest > keep; s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&pstBase->stSlotList, &it))) {
            if (!Tras_SlotInTest(s)) continue;
            if (keep == uiKeep && HasSpoken(s)) continue;
            Tras_SlotShutSocket(s);
            --inTest;
            ++dropped;
        }
    }
    if (dropped != 0) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_WARN, "%u accepted connections without a slot test dropped",
                       dropped);
    }
    return dropped;
}

uint32_t Tras_SlotSetAddr(stru_TRAS_SLOT *pstSlot, const char *pucAddr, uint16_t usPort) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    COS_CHECK_PTR(TRAS_LOGSTR, pucAddr);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    if (base->ucNetType.load() == 1) {
        stru_COS_INET_IPARRAY ips{};
        COS_BOOL wait = COS_FALSE;
        if (Cos_InetGetHostByName(pucAddr, &ips, &wait) != COS_OK || ips.uiCount == 0) return COS_ERR;
        pstSlot->usAddrType = ips.astIps[0].usType;
        std::memcpy(pstSlot->aucAddr, ips.astIps[0].aucAddr, sizeof(pstSlot->aucAddr));
    } else {
        std::memset(pstSlot->aucAddr, 0, sizeof(pstSlot->aucAddr));
        if (Cos_InetAddrPton(EN_CINET_TYPE_IPV4, pucAddr, pstSlot->aucAddr) != COS_OK) return COS_ERR;
        pstSlot->usAddrType = EN_CINET_TYPE_IPV4;
    }
    pstSlot->usPort = usPort;
    RaiseSignal(pstSlot, EN_TRAS_SLOT_SIGNAL_START);
    return COS_OK;
}

uint32_t Tras_SlotSetRecvCallback(stru_TRAS_SLOT *pstSlot, PFUN_TRAS_SLOT_RECV pfun) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    pstSlot->pfunRecv.store(pfun);
    return COS_OK;
}

uint32_t Tras_SlotConnect(stru_TRAS_SLOT *pstSlot) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    static constexpr uint8_t kZero[16] = {};
    if (pstSlot->ucClosed.load() || pstSlot->usPort == 0 || std::memcmp(pstSlot->aucAddr, kZero, 16) == 0 ||
        pstSlot->ucConnecting.load()) {
        return COS_ERR;
    }
    if (pstSlot->ucConnected.load()) return COS_OK;
    const COS_SOCKET old = pstSlot->iSock.exchange(COS_INVALID_SOCKET);
    if (old != COS_INVALID_SOCKET) Cos_SocketClose(old);
    COS_SOCKET sock = COS_INVALID_SOCKET;
    if (Cos_SocketOpen(pstSlot->usAddrType, EN_COS_SOCK_TCP, 0, 1, nullptr, &sock) != COS_OK) {
        COS_LOG_ERR(TRAS_LOGSTR, "Slot %p OpenSocket Error.", static_cast<void *>(pstSlot));
        return COS_ERR;
    }
    SetSlotSocketOpts(sock);
    pstSlot->ucConnecting.store(1);
    pstSlot->iSock.store(sock, std::memory_order_release);
    stru_COS_INET_ADDR to{};
    to.usType = pstSlot->usAddrType;
    to.usPort = pstSlot->usPort;
    std::memcpy(to.aucAddr, pstSlot->aucAddr, sizeof(to.aucAddr));
    COS_BOOL connected = COS_FALSE;
    if (Cos_SocketConnect(sock, &to, &connected) != COS_OK) {
        pstSlot->ucConnecting.store(0);
        COS_LOG_INFO(TRAS_LOGSTR, "Slot Connect Error Slot is %p, Slot Socket is %d", static_cast<void *>(pstSlot),
                     static_cast<int>(sock));
        return COS_ERR;
    }
    if (connected) {
        pstSlot->ucConnected.store(1, std::memory_order_release);
        pstSlot->ucConnecting.store(0);
    }
    TrasBase_WakeRecv();
    return COS_OK;
}

uint32_t Tras_SlotSendHeartbeat(stru_TRAS_SLOT *pstSlot) {
    uint8_t m[4];
    TrasWire_PutU16(m, TRAS_MSG_HEARTBEAT);
    TrasWire_PutU16(m + 2, sizeof(m));
    return SendCtrl(pstSlot, m, sizeof(m));
}

uint32_t Tras_SlotProcessState(stru_TRAS_SLOT *pstSlot, int64_t tNow) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    if (pstSlot->ucClosed.load()) return COS_OK;
    stru_TRAS_BASE *base = TrasBase_Get();
    const uint8_t sig = pstSlot->ucSignal.load(std::memory_order_acquire);
    const bool closing = sig == EN_TRAS_SLOT_SIGNAL_CLOSE;
    const uint8_t type = pstSlot->ucSlotType.load();
    const int64_t since = tNow - pstSlot->tStateTime.load();
    switch (pstSlot->enState.load(std::memory_order_acquire)) {
    case EN_TRAS_SLOT_STATE_INIT:
        if (closing) {
            Goto(pstSlot, EN_TRAS_SLOT_STATE_CLOSE, nullptr);
        } else if (sig == EN_TRAS_SLOT_SIGNAL_START) {
            Goto(pstSlot, EN_TRAS_SLOT_STATE_START, nullptr);
        }
        break;
    case EN_TRAS_SLOT_STATE_START:
        if (Tras_SlotConnect(pstSlot) != COS_OK) {
            Goto(pstSlot, EN_TRAS_SLOT_STATE_CLOSE, "Slot start to Connect Error");
        } else {
            pstSlot->tStateTime.store(tNow);
            Goto(pstSlot, EN_TRAS_SLOT_STATE_CONNECTING, "Slot start to Connect");
        }
        break;
    case EN_TRAS_SLOT_STATE_CONNECTING:
        Wait(pstSlot, kConnectingWait, closing, pstSlot->ucConnected.load(std::memory_order_acquire) == 1, since);
        break;
    case EN_TRAS_SLOT_STATE_CONNECTED:
        pstSlot->tStateTime.store(tNow);
        if (type == EN_TRAS_SLOT_TYPE_LOCAL || type == EN_TRAS_SLOT_TYPE_P2P) {
            Goto(pstSlot, EN_TRAS_SLOT_STATE_MATCHED, nullptr);
        } else if (type == EN_TRAS_SLOT_TYPE_PROXY) {
            uint8_t m[16] = {};
            TrasWire_PutU16(m, TRAS_MSG_RELAY_MATCH);
            TrasWire_PutU16(m + 2, sizeof(m));
            TrasWire_PutU16(m + 4, kMatchMagic);
            TrasWire_PutU64(m + 8, pstSlot->llidProxyConnId);
            SendCtrl(pstSlot, m, sizeof(m));
            Goto(pstSlot, EN_TRAS_SLOT_STATE_MATCHING, "Slot ProxyMatching");
        } else {
            uint8_t connected = EN_TRAS_SLOT_STATE_CONNECTED;
            pstSlot->enState.compare_exchange_strong(connected, EN_TRAS_SLOT_STATE_TESTING);
        }
        break;
    case EN_TRAS_SLOT_STATE_MATCHING:
        // The relay answers both ends before it passes a byte between them,
        // so the streamer's relay test can reach a viewer right behind the
        // answer, before this pass: its TESTED signal then stands in for the
        // MATCHED it replaced. Waiting on MATCHED alone would time out a
        // working relay, and the next connect request comes only seconds later.
        Wait(pstSlot, kMatchingWait, closing,
             sig == EN_TRAS_SLOT_SIGNAL_MATCHED || sig == EN_TRAS_SLOT_SIGNAL_TESTED, since);
        break;
    case EN_TRAS_SLOT_STATE_MATCHED:
        pstSlot->tStateTime.store(tNow);
        if (TrasTunnel_SendTestBuffer(pstSlot) != COS_OK) {
            Goto(pstSlot, EN_TRAS_SLOT_STATE_CLOSE, "Slot Interupt");
        } else {
            Goto(pstSlot, EN_TRAS_SLOT_STATE_TESTING, "Slot Start to Testing");
        }
        break;
    case EN_TRAS_SLOT_STATE_TESTING:
        Wait(pstSlot, kTestingWait, closing, sig == EN_TRAS_SLOT_SIGNAL_TESTED, since);
        break;
    case EN_TRAS_SLOT_STATE_TESTED:
        if (base != nullptr && base->ucBaseType == EN_TRAS_BASE_VIEWER) {
            const uint8_t m[8] = {0x00, 0x02, 0x00, 0x08, 0x68, 0x58, 0x00, 0x00};
            SendCtrl(pstSlot, m, sizeof(m));
        }
        pstSlot->tStateTime.store(tNow);
        Goto(pstSlot, EN_TRAS_SLOT_STATE_PROC, "Slot Used");
        break;
    case EN_TRAS_SLOT_STATE_PROC: {
        if (closing) {
            Goto(pstSlot, EN_TRAS_SLOT_STATE_CLOSE, nullptr);
            COS_LOG_INFO(TRAS_LOGSTR, "Slot:%p Slot socket is %d, GOTO: %s", static_cast<void *>(pstSlot),
                         static_cast<int>(pstSlot->iSock.load()), "EN_TRAS_SLOT_STATE_CLOSE");
            break;
        }
        const int64_t interval = PeerHbInterval(pstSlot);
        if (IsOutgoing(type)) {
            if (pstSlot->ucSendActive.exchange(0)) {
                pstSlot->tStateTime.store(tNow);
            } else if (since > interval) {
                pstSlot->ucHbNow.store(1);
            }
        } else if (since > interval) {
            pstSlot->ucHbMissNum.fetch_add(1);
            pstSlot->tStateTime.store(tNow);
        }
        if (pstSlot->ucHbNow.exchange(0)) {
            Tras_SlotSendHeartbeat(pstSlot);
            pstSlot->tStateTime.store(tNow);
            pstSlot->ucHbMissNum.fetch_add(1);
        }
        if (pstSlot->ucHbMissNum.load() >= kHbMissMax) Goto(pstSlot, EN_TRAS_SLOT_STATE_TIMEOUT, "Slot Heartbeat TimeOut");
        break;
    }
    case EN_TRAS_SLOT_STATE_TIMEOUT:
        Goto(pstSlot, EN_TRAS_SLOT_STATE_CLOSE, nullptr);
        break;
    case EN_TRAS_SLOT_STATE_CLOSE:
        Tras_SlotShutSocket(pstSlot);
        break;
    default:
        break;
    }
    return COS_OK;
}

void Tras_SlotShutSocket(stru_TRAS_SLOT *pstSlot) {
    const bool live = pstSlot->ucConnected.exchange(0) == 1;
    const bool connecting = pstSlot->ucConnecting.exchange(0) == 1;
    const COS_SOCKET sock = pstSlot->iSock.load();
    if ((live || connecting) && sock != COS_INVALID_SOCKET) Cos_SocketShutDown(sock, 2);
    CloseUnlessClosed(pstSlot);
}

uint32_t Tras_SlotSetClose(stru_TRAS_SLOT *pstSlot) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    if (pstSlot->ucClosed.load()) return COS_ERR;
    RaiseSignal(pstSlot, EN_TRAS_SLOT_SIGNAL_CLOSE);
    return COS_OK;
}

uint32_t Tras_SlotClose(stru_TRAS_SLOT **ppstSlot) {
    if (ppstSlot == nullptr || *ppstSlot == nullptr) return COS_ERR;
    stru_TRAS_SLOT *slot = *ppstSlot;
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    CosLockGuard lock(&base->hSlotMutex);
    if (slot->ucClosed.exchange(1) == 1) return COS_ERR;
    COS_LOG_INFO(TRAS_LOGSTR, "To close the Slot, Slot is %p.", static_cast<void *>(slot));
    if (slot->stNode.pstList == &base->stSlotList) Cos_list_NodeRmv(&base->stSlotList, &slot->stNode);
    const COS_SOCKET sock = slot->iSock.exchange(COS_INVALID_SOCKET);
    if (sock != COS_INVALID_SOCKET) {
        COS_LOG_INFO(TRAS_LOGSTR, "SlotClose Slot Socket %d", static_cast<int>(sock));
        Cos_SocketClose(sock);
    }
    *ppstSlot = nullptr;
    TrasBase_GiveSockBuf(base, slot->pstRecvBuf);
    TrasBase_GiveSockBuf(base, slot->pstSendHead);
    TrasBase_GiveSockBuf(base, slot->pstSpareBuf);
    slot->pstRecvBuf = slot->pstSendHead = slot->pstSendCur = slot->pstSendTail = slot->pstSpareBuf = nullptr;
    Tras_SlotPush(slot);
    return COS_OK;
}

int32_t Tras_SlotAddSendBuffer(stru_TRAS_SLOT *pstSlot, const void *pData, uint32_t uiLen) {
    const void *pieces[] = {pData};
    return Tras_SlotAddSendBufferV(pstSlot, pieces, &uiLen, 1, 2);
}

// ucForce: 0 unforced, 1 forced; 2 (the single-block form) forced too.
int32_t Tras_SlotAddSendBufferV(stru_TRAS_SLOT *pstSlot, const void *const *ppData, const uint32_t *puiLen,
                                uint32_t uiCount, uint8_t ucForce) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstSlot, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, ppData, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, puiLen, -1);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return -1;
    uint64_t total = 0;
    for (uint32_t i = 0; i < uiCount; ++i) {
        if (puiLen[i] != 0 && ppData[i] == nullptr) return -1;
        total += puiLen[i];
    }
    if (total > TRAS_SOCKBUF_DATA) return -1;
    CosLockGuard list(&base->hSlotMutex);
    if (!SlotSendable(pstSlot) || pstSlot->stNode.pstList != &base->stSlotList) return -1;
    CosLockGuard chain(&pstSlot->hMutex);
    pstSlot->ucWriting.store(1);
    if (pstSlot->ucExtraBufNum.load() > kExtraBufSoft) FreeSentLocked(base, pstSlot);
    int32_t ret = 0;
    if (ucForce == 0 && pstSlot->ucExtraBufNum.load() > kExtraBufSoft) {
        ret = 0;
    } else {
        ret = AppendLocked(base, pstSlot, ppData, puiLen, uiCount, static_cast<uint32_t>(total));
    }
    pstSlot->ucWriting.store(0);
    return ret;
}

uint32_t Tras_SlotFreeSentBuffer(stru_TRAS_SLOT *pstSlot) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    CosLockGuard chain(&pstSlot->hMutex);
    FreeSentLocked(base, pstSlot);
    return COS_OK;
}

int32_t Tras_SlotSendBuffer(stru_TRAS_SLOT *pstSlot, uint8_t *pucMore) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstSlot, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pucMore, -1);
    if (!SlotSendable(pstSlot)) return -1;
    struct SendingMark {
        std::atomic<uint8_t> &flag;
        ~SendingMark() { flag.store(0); }
    } mark{pstSlot->ucSending};
    pstSlot->ucSending.store(1);
    stru_TRAS_SOCKBUF *cur = nullptr;
    uint32_t off = 0;
    uint32_t len = 0;
    {
        CosLockGuard chain(&pstSlot->hMutex);
        cur = pstSlot->pstSendCur;
        if (cur->usLen == 0) {
            if (cur != pstSlot->pstSendTail) pstSlot->pstSendCur = cur->pstNext;
            return 1;
        }
        off = cur->usOffset;
        len = cur->usLen;
    }
    // The bytes [off, off + len) are ours alone: appenders write only behind
    // them, and only this thread moves the offset or empties the buffer.
    uint32_t n = len;
    COS_BOOL closed = COS_FALSE;
    COS_BOOL wait = COS_FALSE;
    if (Cos_SocketSend(pstSlot->iSock.load(), cur->aucData + off, &n, &closed, &wait) != COS_OK) {
        if (wait) {
            *pucMore = 1;
            return 0;
        }
        SendFailed(pstSlot);
        return -1;
    }
    if (n > len) {
        COS_LOG_ERR(TRAS_LOGSTR, "Slot SendBuffer Error uiRet > Len, uiRet = %d\n", static_cast<int>(n));
        n = len;
    }
    CosLockGuard chain(&pstSlot->hMutex);
    cur->usOffset = static_cast<uint16_t>(cur->usOffset + n);
    cur->usLen = static_cast<uint16_t>(cur->usLen - n);
    *pucMore = n < len ? 1 : 0;
    if (cur->usLen == 0) {
        if (cur == pstSlot->pstSendTail) {
            cur->usOffset = 0;
        } else {
            pstSlot->pstSendCur = cur->pstNext;
        }
    }
    return 0;
}

int32_t Tras_SlotSendData(stru_TRAS_SLOT *pstSlot, const void *pData, uint32_t uiLen) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstSlot, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pData, -1);
    if (!SlotSendable(pstSlot) || uiLen == 0) return -1;
    uint32_t n = uiLen;
    COS_BOOL closed = COS_FALSE;
    COS_BOOL wait = COS_FALSE;
    if (Cos_SocketSend(pstSlot->iSock.load(), pData, &n, &closed, &wait) != COS_OK) {
        if (wait) return 0;
        SendFailed(pstSlot);
        return -1;
    }
    pstSlot->ucSendActive.store(1);
    if (n > 0) pstSlot->ucHbMissNum.store(0);
    return static_cast<int32_t>(n);
}

uint32_t Tras_SlotGetRecvBuffer(stru_TRAS_SLOT *pstSlot, uint8_t ucReset, stru_TRAS_SOCKBUF **ppstBuf) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    COS_CHECK_PTR(TRAS_LOGSTR, ppstBuf);
    if (pstSlot->ucClosed.load() || !pstSlot->ucConnected.load() || pstSlot->pstRecvBuf == nullptr) return COS_ERR;
    if (ucReset) {
        stru_TRAS_BASE *base = TrasBase_Get();
        if (base != nullptr && pstSlot->pstRecvBuf->pstNext != nullptr) {
            TrasBase_GiveSockBuf(base, pstSlot->pstRecvBuf->pstNext);
            pstSlot->pstRecvBuf->pstNext = nullptr;
        }
        pstSlot->pstRecvBuf->usOffset = 0;
        pstSlot->pstRecvBuf->usLen = 0;
    }
    *ppstBuf = pstSlot->pstRecvBuf;
    return COS_OK;
}

uint32_t Tras_SlotCopy(stru_TRAS_SLOT *pstSlot, stru_TRAS_SOCKBUF *pstSockBuf) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    COS_CHECK_PTR(TRAS_LOGSTR, pstSockBuf);
    const stru_TRAS_SOCKBUF *src = pstSlot->pstRecvBuf;
    if (src == nullptr) return COS_ERR;
    const uint32_t end = static_cast<uint32_t>(pstSockBuf->usOffset) + pstSockBuf->usLen;
    const uint32_t space = end < TRAS_SOCKBUF_DATA ? TRAS_SOCKBUF_DATA - end : 0;
    if (src->usLen >= space) {
        COS_LOG_ERR(TRAS_LOGSTR, "SockBuf Remain space is less than slot.");
        return COS_ERR;
    }
    std::memcpy(pstSockBuf->aucData + end, src->aucData + src->usOffset, src->usLen);
    pstSockBuf->usLen = static_cast<uint16_t>(pstSockBuf->usLen + src->usLen);
    return COS_OK;
}

uint32_t TrasTunnel_SendTestBuffer(stru_TRAS_SLOT *pstSlot) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstSlot);
    stru_TRAS_BASE *base = TrasBase_Get();
    stru_TRAS_PEER *peer = pstSlot->pstPeer.load();
    if (base == nullptr || peer == nullptr) return COS_ERR;
    const uint8_t type = pstSlot->ucSlotType.load();
    if (type == EN_TRAS_SLOT_TYPE_LOCAL || type == EN_TRAS_SLOT_TYPE_P2P) {
        COS_LOG_INFO(TRAS_LOGSTR, "Tunnel CID:%llu Slot is TESTING", static_cast<unsigned long long>(peer->llidPeerCid));
        return SendTestForm(pstSlot, TRAS_MSG_TEST, kTestMagic, type == EN_TRAS_SLOT_TYPE_LOCAL ? 1 : 2, 1,
                            base->llidCid.load(), peer->llidPeerCid);
    }
    if (type == EN_TRAS_SLOT_TYPE_PROXY && base->ucBaseType == EN_TRAS_BASE_STREAMER) {
        COS_LOG_INFO(TRAS_LOGSTR, "Tunnel CID:%llu  Slot is TESTING", static_cast<unsigned long long>(peer->llidPeerCid));
        return SendTestForm(pstSlot, TRAS_MSG_RELAY_TEST, kTestMagic, 1, 0, base->llidCid.load(), peer->llidPeerCid);
    }
    return COS_OK;
}

uint32_t Tras_SlotOnCtrlMsg(stru_TRAS_SLOT *pstSlot, uint16_t usType, const uint8_t *pucMsg, uint32_t uiLen) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) {
        CloseUnlessClosed(pstSlot);
        return COS_ERR;
    }
    for (const CtrlLen &c : kCtrlLens) {
        if (c.type == usType && uiLen < c.len) {
            COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "Slot %p control message 0x%04x too short: %u of %u bytes",
                           static_cast<void *>(pstSlot), usType, uiLen, c.len);
            CloseUnlessClosed(pstSlot);
            return COS_ERR;
        }
    }
    switch (usType) {
    case TRAS_MSG_TEST:
        OnTestRequest(base, pstSlot, pucMsg);
        break;
    case TRAS_MSG_TEST_RSP:
        OnTestResponse(base, pstSlot, pucMsg);
        break;
    case TRAS_MSG_RELAY_TEST:
    case TRAS_MSG_RELAY_TEST_RSP:
        OnRelayTest(base, pstSlot, pucMsg);
        break;
    case TRAS_MSG_RELAY_MATCHED: {
        stru_TRAS_PEER *peer = pstSlot->pstPeer.load();
        if (peer == nullptr || pstSlot->ucSlotType.load() != EN_TRAS_SLOT_TYPE_PROXY) break;
        const bool same = TrasWire_GetU64(pucMsg + 8) == peer->llidProxyConnId;
        if (!same) {
            COS_LOG_WARN(TRAS_LOGSTR, "Slot %p relay paired another connection id, closing",
                         static_cast<void *>(pstSlot));
        }
        RaiseSignal(pstSlot, same ? EN_TRAS_SLOT_SIGNAL_MATCHED : EN_TRAS_SLOT_SIGNAL_CLOSE);
        break;
    }
    case TRAS_MSG_USED:
        if (pstSlot->pstPeer.load() != nullptr) {
            RaiseSignal(pstSlot, EN_TRAS_SLOT_SIGNAL_TESTED);
        } else {
            CloseUnlessClosed(pstSlot);
        }
        break;
    case TRAS_MSG_USED_RSP:
        RaiseSignal(pstSlot, pucMsg[6] == 0 ? EN_TRAS_SLOT_SIGNAL_TESTED : EN_TRAS_SLOT_SIGNAL_CLOSE);
        break;
    case TRAS_MSG_CLOSE:
        RaiseSignal(pstSlot, EN_TRAS_SLOT_SIGNAL_CLOSE);
        break;
    case TRAS_MSG_HEARTBEAT: {
        uint8_t m[4];
        TrasWire_PutU16(m, TRAS_MSG_HEARTBEAT_RSP);
        TrasWire_PutU16(m + 2, sizeof(m));
        SendCtrl(pstSlot, m, sizeof(m));
        break;
    }
    default:  // a heartbeat answer, or a type this side does not know
        break;
    }
    return pstSlot->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_CLOSE ? COS_ERR : COS_OK;
}
