// Peer tunnels: the tunnel state machine of each peer, outgoing slot
// creation, the choice of the best slot, tunnel framing and parsing, and the
// per-pass work of the receive, send and event threads.
//
// Threads: the flow thread runs the tunnel pass (under hPeerMutex) and the
// slot pass, and is the only thread that frees slots and peers. The receive
// thread reads slots and parses their buffers; the send thread drains their
// chains; the event thread reports peer events; any thread frames tunnel
// data onto a peer's best slot.
//
// List safety: the receive and send passes take a snapshot of the slot list
// under hSlotMutex, leaving out the slots they have released; the flow
// thread frees a slot only once both passes released it, so every slot in a
// snapshot outlives the pass. A peer is destroyed only when no slot in the
// list names it. A slot pointer read from a peer on another thread (the best
// slot) is checked under hSlotMutex before use, in SendOnBestSlot only.
// The event pass gathers its callbacks under hPeerMutex and calls them
// after, with the CID copied, outside every lock.
//
// Lock order: hPeerMutex, hSlotMutex, a slot's hMutex, pool mutexes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cos_log.h"
#include "cos_thread.h"
#include "mecf.h"
#include "tras_base.h"
#include "tras_int.h"
#include "tras_wire.h"

namespace {

constexpr int64_t kRetryS = 30;            // outgoing slot creation states retry after this
constexpr int64_t kConnReqRetryS = 10;     // server asked again to connect a peer without a slot
constexpr int64_t kConnReqFirstS = 1;      // first request after entering PROC
constexpr int64_t kInterruptS = 10;        // channels of a tunnel without slot close after this
constexpr int64_t kStopS = 10;             // a removed peer is destroyed this long after STOP
constexpr int64_t kVisitOverS = 60;        // a streamer's peer with nothing open goes after this
constexpr int64_t kDropFlagS = 10;         // a slot's drop flag lasts this long
constexpr uint8_t kReSetHoldS = 2;         // hold after a switch to a better kind of slot
constexpr uint8_t kDataHoldS = 15;         // hold after data moved the tunnel to another slot
constexpr uint32_t kHbIntervalS = 15;      // heartbeat interval restored by any receipt
constexpr uint32_t kRecvSelectMs = 500;
constexpr uint32_t kRecvReadsPerPass = 16;   // reads of one slot per receive pass at most
constexpr uint32_t kChainSendsPerPass = 16;  // chain buffers one slot sends per send pass at most
constexpr uint32_t kSlotStepsPerPass = 4;    // slot state steps of one flow pass at most
constexpr uint8_t kCloseWaitLog = 200;     // slot passes between "wait to close" lines
constexpr int32_t kChannelDrop = -100;     // channel layer: data for a channel closed here
constexpr uint8_t kDataTrailer = '#';

constexpr TrasStateName kPeerStateNames[] = {
    {EN_TRAS_PEER_STATE_INIT, "EN_TRAS_PEER_STATE_INIT"},
    {EN_TRAS_PEER_STATE_PREPARED, "EN_TRAS_PEER_STATE_PREPARED"},
    {EN_TRAS_PEER_STATE_PROC, "EN_TRAS_PEER_STATE_PROC"},
    {EN_TRAS_PEER_STATE_STOP, "EN_TRAS_PEER_STATE_STOP"},
    {EN_TRAS_PEER_STATE_AUTHERR, "EN_TRAS_PEER_STATE_AUTHERR"},
};

unsigned long long Cid(const stru_TRAS_PEER *peer) { return static_cast<unsigned long long>(peer->llidPeerCid); }

void GotoPeer(stru_TRAS_PEER *peer, uint8_t state) {
    peer->ucTunnelState.store(state, std::memory_order_release);
    COS_LOG_INFO(TRAS_LOGSTR, "Peer Tunnel State Goto %s PeerCid is %llu", TrasTunnel_PeerStateName(state), Cid(peer));
}

// 0 local, 1 P2P, 2 proxy: lower is better.
int SlotRank(uint8_t type) {
    if (type == EN_TRAS_SLOT_TYPE_LOCAL || type == EN_TRAS_SLOT_TYPE_LOCAL_IN) return 0;
    if (type == EN_TRAS_SLOT_TYPE_P2P || type == EN_TRAS_SLOT_TYPE_P2P_IN) return 1;
    return 2;
}

// Heartbeats a best slot may miss before another slot may take its peer.
constexpr uint8_t kTakeOverHbMiss = 2;

bool SlotAlive(stru_TRAS_SLOT *slot) {
    return slot->enState.load() == EN_TRAS_SLOT_STATE_PROC && slot->ucClosed.load() == 0 &&
           slot->ucConnected.load() == 1 && slot->ucSignal.load() != EN_TRAS_SLOT_SIGNAL_CLOSE &&
           slot->ucHbMissNum.load() < kTakeOverHbMiss;
}

bool PeerHasChannels(stru_TRAS_PEER *peer) {
    CosLockGuard lock(&peer->hChannelMutex);
    return peer->stChannelList.uiCount != 0;
}

// Anyone can open a slot that names a peer's CID (the wire carries no
// credential), so a slot does not take a peer's tunnel from a live best slot
// that carries its channels unless it is of a better kind and the peer is
// vouched for (a viewer moving from the relay to the LAN), or the best slot
// has failed its heartbeats. The conflict is logged once per slot.
bool MayTakeOver(stru_TRAS_PEER *peer, stru_TRAS_SLOT *slot) {
    stru_TRAS_SLOT *best = peer->pstBestSlot.load();
    if (best == nullptr || best == slot || !SlotAlive(best) || !PeerHasChannels(peer)) return true;
    if (peer->ucVouched.load() != 0 && SlotRank(slot->ucSlotType.load()) < SlotRank(best->ucSlotType.load())) {
        return true;
    }
    if (slot->ucConflictLogged.exchange(1) == 0) {
        COS_LOG_WARN(TRAS_LOGSTR,
                     "Slot %p claims PeerCid %llu whose best slot %p is alive and carries its channels: not taken, "
                     "its data dropped",
                     static_cast<void *>(slot), Cid(peer), static_cast<void *>(best));
    }
    return false;
}

// Slots still linked that name the peer; caller may hold hPeerMutex.
bool PeerNamedBySlot(stru_TRAS_BASE *base, const stru_TRAS_PEER *peer) {
    CosLockGuard lock(&base->hSlotMutex);
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&base->stSlotList, &it)); s != nullptr;
         s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&base->stSlotList, &it))) {
        if (s->pstPeer.load() == peer) return true;
    }
    return false;
}

// One outgoing kind of slot: its creation state, the address and the
// kinds of best slot that make it needless.
void ToConnOne(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, int64_t now, std::atomic<uint8_t> &state,
               const char *addr, uint16_t port, uint8_t type, uint8_t enoughMask, const char *kind, const char *addrName) {
    const uint8_t st = state.load();
    stru_TRAS_SLOT *best = peer->pstBestSlot.load();
    if (st == 1 && (best == nullptr || (best->ucSlotType.load() & enoughMask) == 0)) {
        const bool ok = TrasTunnel_CreateSlot(base, peer, addr, port, type, 0) == COS_OK;
        peer->tInterruptTime.store(now);
        state.store(ok ? 2 : 5);
        if (ok) {
            COS_LOG_INFO(TRAS_LOGSTR, "PeerCid is %llu to Create %s slot. %s is %s, Port is %u, SlotCount is %d",
                         Cid(peer), kind, addrName, addr, port, static_cast<int>(base->uiSlotCount.load()));
        } else {
            COS_LOG_ERR(TRAS_LOGSTR, "PeerCid is %llu to Create %s slot Error.%s%s is %s, Port is %u", Cid(peer), kind,
                        type == EN_TRAS_SLOT_TYPE_LOCAL ? "" : " ", addrName, addr, port);
        }
    } else if (st == 2 && now - peer->tInterruptTime.load() > kRetryS) {
        state.store(3);
    } else if (st == 5 && now - peer->tInterruptTime.load() > kRetryS) {
        state.store(1);
    }
}

void ToConn(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, int64_t now) {
    ToConnOne(base, peer, now, peer->ucLanAddrState, peer->acLanAddr, peer->usLanPort, EN_TRAS_SLOT_TYPE_LOCAL,
              EN_TRAS_SLOT_TYPE_LOCAL | EN_TRAS_SLOT_TYPE_LOCAL_IN, "local", "LocalIP");
    ToConnOne(base, peer, now, peer->ucExtAddrState, peer->acExtAddr, peer->usExtPort, EN_TRAS_SLOT_TYPE_P2P,
              EN_TRAS_SLOT_TYPE_LOCAL | EN_TRAS_SLOT_TYPE_LOCAL_IN | EN_TRAS_SLOT_TYPE_P2P | EN_TRAS_SLOT_TYPE_P2P_IN,
              "P2P", "P2PIP");
    if (peer->ucProxyReady.load() == 1) {
        const unsigned long long id = static_cast<unsigned long long>(peer->llidProxyConnId);
        if (TrasTunnel_CreateSlot(base, peer, peer->acProxyIp, peer->usProxyPort, EN_TRAS_SLOT_TYPE_PROXY,
                                  peer->llidProxyConnId) == COS_OK) {
            peer->ucProxyReady.store(0);
            COS_LOG_INFO(TRAS_LOGSTR,
                         "PeerCid is %llu to Create Proxy slot. ProxyIP is %s, Port is %u, ProxyConnID: %llu, "
                         "SlotCount is %d",
                         Cid(peer), peer->acProxyIp, peer->usProxyPort, id, static_cast<int>(base->uiSlotCount.load()));
        } else {
            peer->ucProxyReady.store(2);
            COS_LOG_ERR(TRAS_LOGSTR, "PeerCid is %llu to Create Proxy slot Error. ProxyIP is %s, Port is %u, ProxyConnID: %llu",
                        Cid(peer), peer->acProxyIp, peer->usProxyPort, id);
        }
    }
}

// One peer's tunnel step; true when the peer is to be destroyed.
bool StepPeer(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, int64_t now) {
    if (peer->ucIpChgFlag.load() != 0) {
        if (peer->ucIpChgFlag.fetch_add(1) + 1 > 2) {
            if (peer->ucLanAddrChg.load()) peer->ucLanAddrState.store(1);
            if (peer->ucExtAddrChg.load()) peer->ucExtAddrState.store(1);
            peer->ucIpChgFlag.store(0);
            peer->ucLanAddrChg.store(0);
            peer->ucExtAddrChg.store(0);
        }
        return false;
    }
    switch (peer->ucTunnelState.load()) {
    case EN_TRAS_PEER_STATE_INIT:
        GotoPeer(peer, EN_TRAS_PEER_STATE_PREPARED);
        break;
    case EN_TRAS_PEER_STATE_PREPARED:
        if (peer->ucConnCmd.load(std::memory_order_acquire) == 1) {
            peer->tTunnelTime.store(now);
            GotoPeer(peer, EN_TRAS_PEER_STATE_PROC);
        }
        break;
    case EN_TRAS_PEER_STATE_PROC: {
        const uint8_t sub = peer->enSubState.load();
        if (peer->ucRemoved.load()) {
            if (peer->pstBestSlot.load() != nullptr) TrasTunnel_CloseAllChannel(base, peer, now);
            peer->pstBestSlot.store(nullptr);
            peer->tTunnelTime.store(now);
            GotoPeer(peer, EN_TRAS_PEER_STATE_STOP);
            break;
        }
        if (sub == EN_TRAS_SUB_STATE_OFFLINE && peer->pstBestSlot.load() == nullptr &&
            peer->ucOfflineReported.load() == 0) {
            peer->ucOfflineReported.store(1);
            TrasTunnel_CloseAllChannel(base, peer, now);
            peer->ucStateEvent.store(1, std::memory_order_release);
            COS_LOG_INFO(TRAS_LOGSTR,
                         "Peer Tunnel State is INTERUPT, Wait to Wakeup, The status is OFFLINE and the BestSlot is "
                         "NULL. PeerCid is %llu",
                         Cid(peer));
            break;
        }
        if (sub == EN_TRAS_SUB_STATE_WRONGSECRET) {
            TrasTunnel_CloseAllChannel(base, peer, now);
            peer->pstBestSlot.store(nullptr);
            peer->ucStateEvent.store(1, std::memory_order_release);
            GotoPeer(peer, EN_TRAS_PEER_STATE_AUTHERR);
            break;
        }
        if (peer->ucSwitchHold.load() == 1) {
            peer->ucSwitchHold.store(2);
            peer->tSubTime.store(now);
        } else if (peer->ucSwitchHold.load() == 2 && now - peer->tSubTime.load() > peer->ucSwitchHoldLen.load()) {
            peer->ucSwitchHold.store(0);
        }
        if (peer->pstBestSlot.load() == nullptr) {
            const bool asked = peer->ucConnReqMark.load() == 1;
            const int64_t since = now - peer->tTunnelTime.load();
            if (sub == EN_TRAS_SUB_STATE_ONLINE && ((asked && since > kConnReqRetryS) || (!asked && since > kConnReqFirstS))) {
                TrasServer_SendConnRequest(base, peer->llidPeerCid, peer->ucNetType.load());
                peer->ucConnReqMark.store(1);
                peer->tTunnelTime.store(now);
                for (auto *st : {&peer->ucLanAddrState, &peer->ucExtAddrState}) {
                    if (st->load() > 2) st->store(1);
                }
            }
            if (peer->ucInterrupted.load() && now - peer->tInterruptTime.load() > kInterruptS) {
                peer->ucInterrupted.store(0);
                TrasTunnel_CloseAllChannel(base, peer, now);
                COS_LOG_INFO(TRAS_LOGSTR, "Peer tunnel is Interupt. PeerCid is %llu", Cid(peer));
                if (base->ucBaseType == EN_TRAS_BASE_STREAMER) peer->ucStateEvent.store(1, std::memory_order_release);
                break;
            }
        }
        ToConn(base, peer, now);
        TrasTunnel_ProcessChannelState(base, peer, now);
        break;
    }
    case EN_TRAS_PEER_STATE_STOP:
        return now - peer->tTunnelTime.load() > kStopS && !PeerNamedBySlot(base, peer);
    case EN_TRAS_PEER_STATE_AUTHERR:
        if (peer->enSubState.load() == EN_TRAS_SUB_STATE_ONLINE) GotoPeer(peer, EN_TRAS_PEER_STATE_INIT);
        TrasTunnel_ProcessChannelState(base, peer, now);
        break;
    default:
        break;
    }
    return false;
}

// A streamer's peer whose visit is over: no slot names it, it has no best
// slot and no channel, and has had none for kVisitOverS (a streamer
// subscribes to nobody, so nothing else holds its peers). It
// is let go, so that viewers coming and going leave nothing behind (a peer
// that comes back is made anew by its next connect command or slot test).
// Under hPeerMutex.
bool VisitOver(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, int64_t now) {
    if (base->ucBaseType != EN_TRAS_BASE_STREAMER || peer->ucTunnelState.load() == EN_TRAS_PEER_STATE_STOP) return false;
    bool vacant = peer->pstBestSlot.load() == nullptr && !PeerNamedBySlot(base, peer);
    if (vacant) {
        CosLockGuard lock(&peer->hChannelMutex);
        vacant = peer->stChannelList.uiCount == 0;
    }
    if (!vacant) {
        peer->tVacantSince = 0;
        return false;
    }
    if (peer->tVacantSince == 0) peer->tVacantSince = now;
    if (now - peer->tVacantSince <= kVisitOverS) return false;
    COS_LOG_INFO(TRAS_LOGSTR, "Peer visit over, PeerCid is %llu", Cid(peer));
    return true;
}

void SetTunnelSlot(stru_TRAS_SLOT *slot, stru_TRAS_PEER *peer, int64_t now) {
    const uint8_t type = slot->ucSlotType.load();
    const uint8_t tunnel = peer->ucTunnelState.load();
    if (tunnel == EN_TRAS_PEER_STATE_STOP || tunnel == EN_TRAS_PEER_STATE_AUTHERR) {
        if (slot->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_CLOSE) return;  // said once per slot
        Tras_SlotSetClose(slot);
        peer->pstBestSlot.store(nullptr);
        peer->ucInterrupted.store(1);
        peer->tInterruptTime.store(0);
        peer->ucLanAddrState.store(3);
        peer->ucExtAddrState.store(3);
        COS_LOG_INFO(TRAS_LOGSTR, "PeerState AuthErr Or Stop, to Stop All Slot. PeerCid is %llu, Slot type is %d",
                     Cid(peer), static_cast<int>(type));
        return;
    }
    if (peer->ucIpChgFlag.load() != 0) {
        if (peer->ucLanAddrChg.load() ||
            (peer->ucExtAddrChg.load() && (type == EN_TRAS_SLOT_TYPE_P2P || type == EN_TRAS_SLOT_TYPE_P2P_IN))) {
            Tras_SlotSetClose(slot);
        }
        peer->ucLanAddrState.store(3);
        peer->ucExtAddrState.store(3);
    }
    stru_TRAS_SLOT *best = peer->pstBestSlot.load();
    if (slot->enState.load() == EN_TRAS_SLOT_STATE_PROC) {
        peer->ucInterrupted.store(0);
        if (slot->ucDropFlag.load() && now - slot->tDropTime.load() > kDropFlagS) slot->ucDropFlag.store(0);
        if (best == slot) {
            peer->ucBestDropFlag.store(slot->ucDropFlag.load());
            return;
        }
        if (best == nullptr) {
            peer->pstBestSlot.store(slot);
            peer->ucSlotSwitched.store(1);
            peer->ucStateEvent.store(1, std::memory_order_release);
            peer->ucSwitchHold.store(0);
            COS_LOG_INFO(TRAS_LOGSTR, "Peer Set the BestSlot, PeerCid is %llu, Slot type is %d, Slot is %p", Cid(peer),
                         static_cast<int>(type), static_cast<void *>(slot));
            return;
        }
        if (!MayTakeOver(peer, slot)) return;
        const bool clean = slot->ucDropFlag.load() == 0 && slot->ucHbMissNum.load() == 0;
        if (best->ucDropFlag.load() && clean && best->ucExtraBufNum.load() == 0) {
            COS_LOG_INFO(TRAS_LOGSTR,
                         "Peer switch BestSlot, PeerCid is %llu,Old Slot type is %d,Old Slot is %p,New Slot type is "
                         "%d, Slot is %p",
                         Cid(peer), static_cast<int>(best->ucSlotType.load()), static_cast<void *>(best),
                         static_cast<int>(type), static_cast<void *>(slot));
            peer->pstBestSlot.store(slot);
            best = slot;
        }
        if (best != slot && SlotRank(type) < SlotRank(best->ucSlotType.load()) && best->ucExtraBufNum.load() == 0 &&
            clean && peer->ucSwitchHold.load() == 0) {
            COS_LOG_INFO(TRAS_LOGSTR,
                         "Peer To ReSet the BestSlot, PeerCid is %llu, Old Slot type is %d, Old Slot is %p, New Slot "
                         "type is %d, NewSlot is %p",
                         Cid(peer), static_cast<int>(best->ucSlotType.load()), static_cast<void *>(best),
                         static_cast<int>(type), static_cast<void *>(slot));
            peer->pstBestSlot.store(slot);
            peer->ucSwitchHoldLen.store(kReSetHoldS);
            peer->ucSwitchHold.store(1);
            peer->ucSlotSwitched.store(1);
        }
        return;
    }
    if (best == slot) {
        peer->pstBestSlot.store(nullptr);
        peer->ucInterrupted.store(1);
        peer->tInterruptTime.store(now);
        peer->ucConnReqMark.store(0);
        if (type == EN_TRAS_SLOT_TYPE_P2P) peer->ucExtAddrState.store(4);
        if (type == EN_TRAS_SLOT_TYPE_LOCAL) peer->ucLanAddrState.store(4);
        COS_LOG_INFO(TRAS_LOGSTR, "Peer BestSlot is Interupt, PeerCid is %llu, Slot type is %d, Slot state is %d, Slot is %p",
                     Cid(peer), static_cast<int>(type), static_cast<int>(slot->enState.load()),
                     static_cast<void *>(slot));
    }
}

// The slots a pass may use: linked, not yet released by it. Slots in CLOSE
// are released here and left out (onRelease sees each first, while the slot
// and the peer it names are still linked). Under hSlotMutex.
template <class Keep, class Release>
void TakeSnapshot(stru_TRAS_BASE *base, std::atomic<uint8_t> stru_TRAS_SLOT::*released,
                  std::vector<stru_TRAS_SLOT *> &out, Keep keep, Release onRelease) {
    out.clear();
    CosLockGuard lock(&base->hSlotMutex);
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&base->stSlotList, &it)); s != nullptr;
         s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&base->stSlotList, &it))) {
        if ((s->*released).load() == 1) continue;
        if (s->ucClosed.load() || s->enState.load() == EN_TRAS_SLOT_STATE_CLOSE) {
            onRelease(s);
            (s->*released).store(1, std::memory_order_release);
            continue;
        }
        if (s->iSock.load() != COS_INVALID_SOCKET && keep(s)) out.push_back(s);
    }
}

void Compact(stru_TRAS_SOCKBUF *buf) {
    if (buf->usOffset == 0) return;
    if (buf->usLen > 0) std::memmove(buf->aucData, buf->aucData + buf->usOffset, buf->usLen);
    buf->usOffset = 0;
}

// After a framing error: drop up to and including the next "#".
void Resync(stru_TRAS_SOCKBUF *buf) {
    const uint8_t *from = buf->aucData + buf->usOffset;
    const auto *mark = static_cast<const uint8_t *>(std::memchr(from, kDataTrailer, buf->usLen));
    if (mark == nullptr) {
        buf->usOffset = 0;
        buf->usLen = 0;
        return;
    }
    const uint32_t drop = static_cast<uint32_t>(mark - from) + 1;
    buf->usOffset = static_cast<uint16_t>(buf->usOffset + drop);
    buf->usLen = static_cast<uint16_t>(buf->usLen - drop);
    Compact(buf);
}

// 1 to hold the message, 0 consumed.
int32_t ProcessTunnelData(stru_TRAS_SLOT *slot, const uint8_t *msg, uint32_t len) {
    stru_TRAS_PEER *peer = slot->pstPeer.load();
    const uint8_t tunnel = peer ? peer->ucTunnelState.load() : 0;
    if (peer == nullptr || tunnel != EN_TRAS_PEER_STATE_PROC) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "pslot:%p peer:%p state:%u", static_cast<void *>(slot),
                       static_cast<void *>(peer), static_cast<unsigned>(tunnel));
        return 0;
    }
    stru_TRAS_SLOT *best = peer->pstBestSlot.load();
    // A slot on its way out still delivers what it read, but never takes
    // the tunnel: the slot pass would drop it again at once.
    const uint8_t st = slot->enState.load();
    const bool leaving = st == EN_TRAS_SLOT_STATE_TIMEOUT || st == EN_TRAS_SLOT_STATE_CLOSE ||
                         slot->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_CLOSE;
    // A slot refused the tunnel of a busy peer delivers nothing to it.
    if (best != slot && !MayTakeOver(peer, slot)) return 0;
    if (best != slot && !leaving && peer->ucSwitchHold.load() == 0 && slot->ucDropFlag.load() == 0) {
        COS_LOG_INFO(TRAS_LOGSTR,
                     "Receive Tunnel Data From the New Slot,PeerCid is %llu, Old Slot is %p, New SlotType is %d, New "
                     "Slot is %p,state : %u",
                     Cid(peer), static_cast<void *>(best), static_cast<int>(slot->ucSlotType.load()),
                     static_cast<void *>(slot), static_cast<unsigned>(slot->enState.load()));
        peer->pstBestSlot.store(slot);
        peer->ucSlotSwitched.store(1);
        peer->ucSwitchHoldLen.store(kDataHoldS);
        peer->ucSwitchHold.store(1);
        if (best == nullptr) peer->ucStateEvent.store(1, std::memory_order_release);
    }
    const int32_t r = TrasChannel_ParseMsg(peer, msg + TRAS_MSG_HEAD_LEN, len - TRAS_MSG_HEAD_LEN - 1);
    if (r > 0) return 1;
    if (r == kChannelDrop) {
        slot->tDropTime.store(Tras_GetMonoSec());
        slot->ucDropFlag.store(1);
        COS_LOG_ERR(TRAS_LOGSTR, "pstSlot = %p set close ", static_cast<void *>(slot));
    }
    return 0;
}

// The checked use of a peer's best slot from any thread: the slot must be
// linked and still name the peer while hSlotMutex is held.
int32_t SendOnBestSlot(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, const void *const *pieces, const uint32_t *lens,
                       uint32_t count, uint8_t force, int32_t noBest, int32_t queued) {
    CosLockGuard lock(&base->hSlotMutex);
    stru_TRAS_SLOT *best = peer->pstBestSlot.load();
    if (best == nullptr || best->stNode.pstList != &base->stSlotList || best->pstPeer.load() != peer) return noBest;
    if (!best->ucConnected.load() || best->ucClosed.load() || best->enState.load() == EN_TRAS_SLOT_STATE_CLOSE) {
        Tras_SlotSetClose(best);
        return 0;
    }
    const int32_t r = Tras_SlotAddSendBufferV(best, pieces, lens, count, force);
    return r < 0 ? -1 : (r == 0 ? 0 : queued);
}

// A slot switch dropped a media packet that was partly written on the slot
// that carried the stream before: that slot's byte stream now ends inside a
// tunnel message, so the peer would read whatever follows on it as the rest
// of the cut one. It can carry nothing more and is closed. Only a slot of
// this pass's snapshot is touched (held for the pass), and only while it
// still serves this peer.
void CloseCutSlot(stru_TRAS_PEER *peer, stru_TRAS_SLOT *best, const std::vector<stru_TRAS_SLOT *> &slots) {
    stru_TRAS_SLOT *old = peer->pstStreamSlot;
    if (old == nullptr || old == best || std::find(slots.begin(), slots.end(), old) == slots.end()) return;
    if (old->pstPeer.load() != peer) return;
    COS_LOG_INFO(TRAS_LOGSTR,
                 "Slot switch cut a media packet, to Close the old Slot. PeerCid is %llu, Slot type is %d, Slot is %p",
                 Cid(peer), static_cast<int>(old->ucSlotType.load()), static_cast<void *>(old));
    Tras_SlotSetClose(old);
}

}  // namespace

const char *TrasTunnel_PeerStateName(uint32_t uiState) { return TrasStateNameOf(kPeerStateNames, uiState); }

uint32_t TrasTunnel_ProcessState(stru_TRAS_BASE *pstBase, int64_t tNow) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    std::vector<uint64_t> visitsOver;
    {
        CosLockGuard lock(&pstBase->hPeerMutex);
        std::vector<stru_TRAS_PEER *> gone;
        stru_COS_LIST_ITER it{};
        for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&pstBase->stPeerList, &it)); p != nullptr;
             p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&pstBase->stPeerList, &it))) {
            if (StepPeer(pstBase, p, tNow)) {
                gone.push_back(p);
            } else if (VisitOver(pstBase, p, tNow)) {
                gone.push_back(p);
                visitsOver.push_back(p->llidPeerCid);
            }
        }
        for (stru_TRAS_PEER *p : gone) TrasPeerInfo_Destroy(p);
    }
    // The store outside the peer lock (it may call back into the transport).
    // A peer of the CID here again is a new visit: its record stays.
    for (uint64_t cid : visitsOver) {
        std::lock_guard<std::mutex> visits(TrasPeer_VisitMutex());
        {
            CosLockGuard lock(&pstBase->hPeerMutex);
            if (TrasPeerInfo_FindLocked(pstBase, cid) != nullptr) continue;
        }
        Mecf_RmvVisitorKeyId(cid);
    }
    return COS_OK;
}

uint32_t TrasTunnel_ProcessSlotState(stru_TRAS_BASE *pstBase, int64_t tNow) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    // Only this thread frees slots, so its snapshot stays valid.
    std::vector<stru_TRAS_SLOT *> slots;
    {
        CosLockGuard lock(&pstBase->hSlotMutex);
        slots.reserve(pstBase->stSlotList.uiCount);
        stru_COS_LIST_ITER it{};
        for (auto *s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&pstBase->stSlotList, &it)); s != nullptr;
             s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&pstBase->stSlotList, &it))) {
            slots.push_back(s);
        }
    }
    for (stru_TRAS_SLOT *s : slots) {
        // A set-up step that is done goes straight on to the next, up to
        // the test, so a tunnel's set-up is not held to one step a pass; a
        // tested slot goes into use, and a closing one closes, a pass later
        // as before.
        for (uint32_t step = 0; step < kSlotStepsPerPass; ++step) {
            const uint8_t before = s->enState.load(std::memory_order_acquire);
            Tras_SlotProcessState(s, tNow);
            const uint8_t after = s->enState.load(std::memory_order_acquire);
            if (after == before || after < EN_TRAS_SLOT_STATE_START || after > EN_TRAS_SLOT_STATE_TESTING) break;
        }
        if (stru_TRAS_PEER *peer = s->pstPeer.load()) SetTunnelSlot(s, peer, tNow);
        if (s->enState.load() != EN_TRAS_SLOT_STATE_CLOSE) continue;
        if (s->ucSendReleased.load(std::memory_order_acquire) && s->ucRecvReleased.load(std::memory_order_acquire)) {
            stru_TRAS_SLOT *dying = s;
            Tras_SlotClose(&dying);
        } else if (++s->ucCloseWaitNum > kCloseWaitLog) {
            COS_LOG_INFO(TRAS_LOGSTR, "wait to close send flag %u recv flag %u", s->ucSendReleased.load(),
                         s->ucRecvReleased.load());
            s->ucCloseWaitNum = 0;
        }
    }
    return COS_OK;
}

uint32_t TrasTunnel_CreateSlot(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const char *pucAddr, uint16_t usPort,
                               uint8_t ucSlotType, uint64_t llidProxyConnId) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    if (pucAddr == nullptr || pucAddr[0] == '\0' || usPort == 0) return COS_ERR;
    stru_TRAS_SLOT *slot = nullptr;
    if (Tras_SlotCreateClient(&slot) != COS_OK) {
        COS_LOG_ERR(TRAS_LOGSTR, "PeerCid is %llu to Create slot %d Error.", Cid(pstPeer), static_cast<int>(ucSlotType));
        return COS_ERR;
    }
    Tras_SlotSetRecvCallback(slot, TrasTunnel_OnSlotRecv);
    slot->ucSlotType.store(ucSlotType);
    slot->llidProxyConnId = llidProxyConnId;
    slot->tStateTime.store(Tras_GetMonoSec());
    slot->pstPeer.store(pstPeer, std::memory_order_release);
    if (Tras_SlotSetAddr(slot, pucAddr, usPort) != COS_OK) {
        // Never started: the slot pass frees it.
        Tras_SlotSetClose(slot);
        COS_LOG_ERR(TRAS_LOGSTR, "PeerCid is %llu to Create slot %d Error.", Cid(pstPeer), static_cast<int>(ucSlotType));
        return COS_ERR;
    }
    COS_LOG_INFO(TRAS_LOGSTR, "Start Create slot, PeerCid is %llu, SlotType is %d, Slot is %p.", Cid(pstPeer),
                 static_cast<int>(ucSlotType), static_cast<void *>(slot));
    return COS_OK;
}

int32_t TrasTunnel_OnSlotRecv(stru_TRAS_SLOT *pstSlot) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstSlot, -1);
    // Stored only when set: this runs for every receipt.
    if (pstSlot->ucHbNow.load(std::memory_order_relaxed)) pstSlot->ucHbNow.store(0);
    if (pstSlot->ucHbMissNum.load(std::memory_order_relaxed)) pstSlot->ucHbMissNum.store(0);
    if (stru_TRAS_PEER *peer = pstSlot->pstPeer.load()) {
        uint32_t hb = peer->uiHbInterval.load();
        while (hb < kHbIntervalS && !peer->uiHbInterval.compare_exchange_weak(hb, kHbIntervalS)) {
        }
    }
    stru_TRAS_SOCKBUF *buf = pstSlot->pstRecvBuf;
    if (buf == nullptr) return -1;
    if (pstSlot->ucRecvHeld.load(std::memory_order_relaxed)) pstSlot->ucRecvHeld.store(0);
    while (true) {
        if (buf->usLen < TRAS_MSG_HEAD_LEN) {
            if (buf->usLen == 0) buf->usOffset = 0;
            Compact(buf);
            return 0;
        }
        const uint8_t *msg = buf->aucData + buf->usOffset;
        const uint16_t type = TrasWire_GetU16(msg);
        const uint16_t len = TrasWire_GetU16(msg + 2);
        if (len < TRAS_MSG_HEAD_LEN || len > TRAS_MSG_MAX_LEN || (type == TRAS_MSG_DATA && len < TRAS_DATA_MIN_LEN)) {
            COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "parse tunnel msg error, msgheader length is %u, slot:%p",
                           static_cast<unsigned>(len), static_cast<void *>(pstSlot));
            Resync(buf);
            continue;  // what follows the "#" may already be whole
        }
        if (len > buf->usLen) {
            Compact(buf);
            return 0;
        }
        const uint8_t family = static_cast<uint8_t>(type >> 8);
        if (family == 0x00 || family == 0x01) {
            if (Tras_SlotOnCtrlMsg(pstSlot, type, msg, len) != COS_OK) {
                buf->usOffset = 0;  // a slot told to close reads nothing more
                buf->usLen = 0;
                return 0;
            }
        } else if (type == TRAS_MSG_DATA && ProcessTunnelData(pstSlot, msg, len) == 1) {
            pstSlot->ucRecvHeld.store(1);
            return 0;
        }
        buf->usOffset = static_cast<uint16_t>(buf->usOffset + len);
        buf->usLen = static_cast<uint16_t>(buf->usLen - len);
    }
}

int32_t TrasTunnel_ProcessRecv(stru_TRAS_BASE *pstBase, COS_FDSET hReadSet, COS_FDSET hWriteSet) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstBase, -1);
    static thread_local std::vector<stru_TRAS_SLOT *> slots;
    TakeSnapshot(
        pstBase, &stru_TRAS_SLOT::ucRecvReleased, slots,
        [](stru_TRAS_SLOT *s) { return s->ucConnecting.load() || s->ucConnected.load(); }, [](stru_TRAS_SLOT *) {});
    if (slots.empty()) return 0;
    Cos_InetFDZero(hReadSet);
    Cos_InetFDZero(hWriteSet);
    int32_t maxFd = -1;
    bool held = false;
    for (stru_TRAS_SLOT *s : slots) {
        const COS_SOCKET sock = s->iSock.load();
        if (s->ucRecvHeld.load()) held = true;
        if (s->ucConnecting.load()) Cos_InetFDSet(sock, hWriteSet);
        if (s->ucConnected.load()) Cos_InetFDSet(sock, hReadSet);
        if (sock > maxFd) maxFd = sock;
    }
    int32_t ready = 0;
    // Held data are offered again without waiting for more bytes.
    if (Cos_SocketSelect(maxFd + 1, hReadSet, hWriteSet, nullptr, held ? 0 : kRecvSelectMs, &ready) != COS_OK) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "Select Error! Tunnel Select Error.");
        return -1;
    }
    if (ready < 0) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "Select Error! Tunnel Select Error. iReady < 0");
        return -1;
    }
    int32_t ret = 2;
    for (stru_TRAS_SLOT *s : slots) {
        const COS_SOCKET sock = s->iSock.load();
        if (s->ucConnecting.load() && Cos_InetFDIsSet(sock, hWriteSet)) {
            stru_COS_INET_ADDR remote{};
            remote.usType = s->usAddrType;
            if (Cos_SocketGetRemoteIp(sock, &remote) == COS_OK) {
                s->ucConnected.store(1, std::memory_order_release);
                s->ucConnecting.store(0);
                TrasBase_WakeFlow();  // the slot's set-up goes on
            } else {
                s->ucConnecting.store(0);
                Tras_SlotSetClose(s);
            }
            continue;
        }
        PFUN_TRAS_SLOT_RECV cb = s->pfunRecv.load();
        if (s->ucRecvHeld.load()) {
            if (cb) cb(s);
            ret = 1;
            continue;
        }
        if (!s->ucConnected.load() || !Cos_InetFDIsSet(sock, hReadSet)) continue;
        // The peer has spoken (or ended, and the read below shuts the slot).
        // Marked before the read takes the bytes out of the socket: the
        // accept path asks the socket first and this mark after, so it never
        // misses both. Stored only when unset.
        if (s->ucHeard.load(std::memory_order_relaxed) == 0) s->ucHeard.store(1);
        // Reads again while a read filled the buffer's room: the socket may
        // hold more, and the parse in between makes room for it.
        for (uint32_t reads = 0; reads < kRecvReadsPerPass; ++reads) {
            stru_TRAS_SOCKBUF *buf = s->pstRecvBuf;
            const uint32_t room = TRAS_SOCKBUF_DATA - buf->usOffset - buf->usLen;
            if (room == 0 || s->ucRecvHeld.load()) {
                if (cb && !s->ucRecvHeld.load()) cb(s);
                break;
            }
            uint32_t n = room;
            COS_BOOL closed = COS_FALSE;
            const uint32_t r = Cos_SocketRecv(sock, buf->aucData + buf->usOffset + buf->usLen, &n, &closed);
            if (r != COS_OK || (n == 0 && closed)) {
                COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_INFO, "Slot %p socket %d closed by the peer or failed",
                               static_cast<void *>(s), static_cast<int>(sock));
                Tras_SlotShutSocket(s);
                break;
            }
            if (n == 0) break;
            buf->usLen = static_cast<uint16_t>(buf->usLen + n);
            if (cb) cb(s);
            if (n < room || s->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_CLOSE) break;
        }
        ret = 2;
    }
    return ret;
}

int32_t TrasTunnel_SendMsg(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData, uint32_t uiLen,
                           uint8_t ucForce) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstBase, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstPeer, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pucData, -1);
    if (uiLen + TRAS_MSG_HEAD_LEN + 1 > TRAS_MSG_MAX_LEN) return -1;
    uint8_t head[TRAS_MSG_HEAD_LEN];
    TrasWire_PutU16(head, TRAS_MSG_DATA);
    TrasWire_PutU16(head + 2, static_cast<uint16_t>(uiLen + TRAS_MSG_HEAD_LEN + 1));
    const void *pieces[] = {head, pucData, &kDataTrailer};
    const uint32_t lens[] = {TRAS_MSG_HEAD_LEN, uiLen, 1};
    return SendOnBestSlot(pstBase, pstPeer, pieces, lens, 3, ucForce, 0, static_cast<int32_t>(uiLen));
}

int32_t TrasTunnel_SendMsgWithData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucHead,
                                   uint32_t uiHeadLen, const uint8_t *pucData, uint32_t uiDataLen, uint8_t ucForce) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstBase, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstPeer, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pucHead, -1);
    if (uiDataLen != 0 && pucData == nullptr) return -1;
    if (static_cast<uint64_t>(uiHeadLen) + uiDataLen + TRAS_MSG_HEAD_LEN + 1 > TRAS_MSG_MAX_LEN) return -1;
    uint8_t head[TRAS_MSG_HEAD_LEN];
    TrasWire_PutU16(head, TRAS_MSG_DATA);
    TrasWire_PutU16(head + 2, static_cast<uint16_t>(uiHeadLen + uiDataLen + TRAS_MSG_HEAD_LEN + 1));
    const void *pieces[] = {head, pucHead, pucData, &kDataTrailer};
    const uint32_t lens[] = {TRAS_MSG_HEAD_LEN, uiHeadLen, uiDataLen, 1};
    return SendOnBestSlot(pstBase, pstPeer, pieces, lens, 4, ucForce, -1, static_cast<int32_t>(uiDataLen));
}

int32_t TrasTunnel_ProcessSend(stru_TRAS_BASE *pstBase, uint32_t *puiPending) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstBase, 0);
    static thread_local std::vector<stru_TRAS_SLOT *> slots;
    // A released slot may be freed and its memory reused: the peer forgets it.
    TakeSnapshot(
        pstBase, &stru_TRAS_SLOT::ucSendReleased, slots, [](stru_TRAS_SLOT *s) { return s->ucConnected.load() == 1; },
        [](stru_TRAS_SLOT *s) {
            stru_TRAS_PEER *peer = s->pstPeer.load();
            if (peer != nullptr && peer->pstStreamSlot == s) peer->pstStreamSlot = nullptr;
        });
    if (slots.empty()) return 0;
    int32_t most = 0;
    for (stru_TRAS_SLOT *s : slots) {
        stru_TRAS_PEER *peer = s->pstPeer.load();
        const bool best = peer != nullptr && peer->pstBestSlot.load() == s;
        if (best) {
            uint32_t unfinished = 0;
            if (TrasTunnel_ContinueStreamSend(pstBase, peer, s, &unfinished) != 0) CloseCutSlot(peer, s, slots);
            peer->pstStreamSlot = s;
            if (puiPending != nullptr) {
                CosLockGuard lock(&peer->hChannelMutex);
                *puiPending += peer->stChannelList.uiCount;
            }
            if (unfinished) continue;
        }
        // Whole buffers that went out without blocking: send on, a few at most.
        uint8_t more = 0;
        int32_t r = Tras_SlotSendBuffer(s, &more);
        for (uint32_t i = 1; i < kChainSendsPerPass && r == 0 && more == 0; ++i) r = Tras_SlotSendBuffer(s, &more);
        if (best && (r != 0 || more == 0)) {
            const int32_t sent = TrasTunnel_StartStreamSend(pstBase, peer, s);
            if (sent > most) most = sent;
        }
    }
    return 1 + most;
}

uint32_t TrasTunnel_ProcessEvent(stru_TRAS_BASE *pstBase) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    struct Call {
        PFUN_TRAS_PEER_STATE fn;
        uint64_t cid;
        uint32_t value;
    };
    struct LanCall {
        uint64_t cid;
        char name[sizeof(stru_TRAS_PEER::acName)];
        uint8_t osType;
    };
    std::vector<Call> calls;
    std::vector<LanCall> lanCalls;
    PFUN_TRAS_PEER_STATE stateCb = pstBase->pfunPeerState.load();
    PFUN_TRAS_PEER_STATE pubCb = pstBase->pfunPeerPub.load();
    PFUN_TRAS_PEER_STATE updateCb = pstBase->pfunPeerUpdate.load();
    PFUN_TRAS_LANSEARCH lanCb = pstBase->pfunLanSearch.load();
    {
        CosLockGuard lock(&pstBase->hPeerMutex);
        stru_COS_LIST_ITER it{};
        for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&pstBase->stPeerList, &it)); p != nullptr;
             p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&pstBase->stPeerList, &it))) {
            if (stateCb && p->ucConnCmd.load() == 1 && p->ucStateEvent.exchange(0) == 1) {
                uint32_t v = EN_TRAS_SUB_STATE_CANUSE;
                if (p->pstBestSlot.load() != nullptr) {
                    COS_LOG_INFO(TRAS_LOGSTR, "Callback PeerState CID:%llu, State: EN_TRAS_SUB_STATE_CANUSE", Cid(p));
                } else {
                    v = pstBase->ucBaseType == EN_TRAS_BASE_VIEWER ? p->enSubState.load()
                                                                  : static_cast<uint32_t>(EN_TRAS_SUB_STATE_OFFLINE);
                    COS_LOG_INFO(TRAS_LOGSTR, "Callback PeerState CID:%llu, State: %d", Cid(p), static_cast<int>(v));
                }
                calls.push_back({stateCb, p->llidPeerCid, v});
            }
            if (pubCb && p->ucPubEvent.exchange(0) == 1) {
                COS_LOG_INFO(TRAS_LOGSTR, "Callback Peer PubState CID:%llu, State: %d", Cid(p),
                             static_cast<int>(p->ucPubState.load()));
                calls.push_back({pubCb, p->llidPeerCid, p->ucPubState.load()});
            }
            if (lanCb && pstBase->ucLanSearching.load() && p->ucLanFound.load() && p->ucLanReported.exchange(1) == 0) {
                LanCall c{p->llidPeerCid, {}, p->ucOsType.load()};
                std::memcpy(c.name, p->acName, sizeof(c.name));
                c.name[sizeof(c.name) - 1] = '\0';
                lanCalls.push_back(c);
            }
            if (updateCb && p->ucUpdateEvent.exchange(0) == 1) {
                COS_LOG_INFO(TRAS_LOGSTR, "Callback Peer UpdateEvent CID:%llu, State: %d", Cid(p),
                             static_cast<int>(p->ucUpdateBits.load()));
                calls.push_back({updateCb, p->llidPeerCid, p->ucUpdateBits.load()});
            }
            TrasChannel_ProcessEvent(pstBase, p);
        }
    }
    for (const Call &c : calls) c.fn(c.cid, c.value);
    for (const LanCall &c : lanCalls) lanCb(c.cid, c.name, c.osType);
    return COS_OK;
}

uint32_t TrasTunnel_StopAll(stru_TRAS_BASE *pstBase, int64_t tNow) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    CosLockGuard lock(&pstBase->hPeerMutex);
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&pstBase->stPeerList, &it)); p != nullptr;
         p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&pstBase->stPeerList, &it))) {
        p->tSubTime.store(0);
        p->pstBestSlot.store(nullptr);
        p->enSubState.store(0);
        p->ucConnReqMark.store(0);
        p->ucLanFound.store(0);
        TrasTunnel_CloseAllChannel(pstBase, p, tNow);
        TrasTunnel_ProcessChannelState(pstBase, p, tNow);
    }
    return COS_OK;
}

uint32_t TrasTunnel_ResetSubFlag(stru_TRAS_BASE *pstBase) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    if (pstBase->ucBaseType != EN_TRAS_BASE_VIEWER) return COS_ERR;
    CosLockGuard lock(&pstBase->hPeerMutex);
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&pstBase->stPeerList, &it)); p != nullptr;
         p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&pstBase->stPeerList, &it))) {
        if (p->ucSubReq.load() != 0) p->ucSubReq.store(1);
    }
    return COS_OK;
}

uint32_t TrasTunnel_PeerNamedBySlot(stru_TRAS_BASE *pstBase, const stru_TRAS_PEER *pstPeer) {
    return PeerNamedBySlot(pstBase, pstPeer) ? 1 : 0;
}
