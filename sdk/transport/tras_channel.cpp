// Channels over peer tunnels: the channel head, the control messages and
// their parsing on the receive thread, the channel state machine (flow
// thread), event reporting (event thread) and the senders of every class.
//
// Lifetimes: a channel belongs to its peer's list from TrasChannel_Create
// until the flow thread frees it, under hPeerMutex and the peer's
// hChannelMutex, once it is CLOSED, its close was reported and its stream
// has no packet half sent. So the receive thread, holding hChannelMutex
// while it works on a channel it found, and the event pass, which runs under
// hPeerMutex, never meet a freed channel. Business callbacks on the receive
// thread run with no channel lock held (they get ids, not records).
//
// Outside input: every class checks its least length before a field is
// read; texts from the peer are copied bounded by their field and always
// terminated. Per-message faults are logged through the log filter.
#include <cstring>
#include <vector>

#include "cos_log.h"
#include "cos_thread.h"
#include "tras_base.h"
#include "tras_int.h"
#include "tras_stream.h"
#include "tras_wire.h"

namespace {

// Compared in the CREATING step as tNow - tReqTime > 30, so the channel still waits at exactly 30
// and a close request goes out only from 31 on.
constexpr int64_t kCreateTimeoutS = 30;       // a create request unanswered this long is withdrawn
// Compared strictly through LateForClosed, so traffic for the last closed channel exactly 1000 ms
// after its close still returns -1, and only later traffic returns TRAS_CHANNEL_PARSE_DROP.
constexpr uint32_t kStreamDropAfterMs = 1000;  // traffic for a channel closed here longer ago drop-flags the slot
constexpr uint32_t kDestroyDropAfterMs = 100;  // the same for destroy requests
// Bounds StepChannel's loop. For example, INIT with request CREATED goes to OPEN in step one, then
// OPEN runs its stream step and stays OPEN, which ends the loop after two steps.
constexpr int kStepsPerPass = 3;                 // channel state steps of one pass
constexpr uint8_t kCreatedMark = 64;           // create response byte 7 when created
constexpr uint8_t kNoticeTurnChannel = 0;      // channel byte of a notice relayed through the server
// Every stream-service message must start its body with this byte; ParseStream rejects any other
// first byte with -1.
constexpr uint8_t kStreamMark = '$';
constexpr uint8_t kFirstCtrlProto = 200;       // stream bytes from here on are control messages
constexpr uint8_t kStreamCtrlOpened = 14;      // stream control: opened by the peer, request awaited
// Stored into the stream's state by TrasChannel_Destroy just before TrasStream_Destroy is called
// on it.
constexpr uint8_t kStreamClosing = 4;
// Body lengths count the bytes after the channel head. The bodies are zero-filled before the texts
// go in, so each text copied with at most its field length minus one stays terminated.
constexpr uint32_t kCreateReqBodyLen = TRAS_CHANNEL_CREATE_REQ_LEN - TRAS_CHANNEL_HEAD_LEN;
constexpr uint32_t kCreateRspBodyLen = TRAS_CHANNEL_CREATE_RSP_LEN - TRAS_CHANNEL_HEAD_LEN;
// Offsets into the whole create request, head included. The name starts at byte 6, right after the
// three 16-bit head fields, and the version follows the whole name field, which is the layout
// TrasChannel_SendCreateReq writes.
constexpr uint32_t kNameOff = 6;
constexpr uint32_t kVersionOff = kNameOff + TRAS_CHANNEL_NAME_LEN;
// The create response has the status at byte 6, the created mark at 7, the answerer's service id
// at 8, its channel id at 10 and its version from 12. This is the rsp layout that
// ProcessCreateRequest builds after the head.
constexpr uint32_t kRspVersionOff = 12;

// Maps each of the four channel states to the printable name that TrasChannel_StateName gives the
// logs.
constexpr TrasStateName kChannelStateNames[] = {
    {EN_TRAS_CHANNEL_STATE_INIT, "EN_TRAS_CHANNEL_STATE_INIT"},
    {EN_TRAS_CHANNEL_STATE_CREATING, "EN_TRAS_CHANNEL_STATE_CREATING"},
    {EN_TRAS_CHANNEL_STATE_OPEN, "EN_TRAS_CHANNEL_STATE_OPEN"},
    {EN_TRAS_CHANNEL_STATE_CLOSED, "EN_TRAS_CHANNEL_STATE_CLOSED"},
};

// Widens a peer id to match the %llu of the log formats.
unsigned long long Cid(uint64_t cid) { return static_cast<unsigned long long>(cid); }

// The channel head as read off the wire. cls holds the class in its high byte and the type in its
// low byte, and TrasChannel_ParseMsg splits them.
struct Head {
    uint16_t cls;
    uint16_t svc;
    uint16_t ch;
};

// The caller must already have checked that the message holds at least TRAS_CHANNEL_HEAD_LEN
// bytes; this reads 16-bit fields at bytes 0, 2 and 4.
Head ReadHead(const uint8_t *msg) { return {TrasWire_GetU16(msg), TrasWire_GetU16(msg + 2), TrasWire_GetU16(msg + 4)}; }

// The ids are narrowed to 16 bits, so only the low 16 bits of a wider service or channel id reach
// the wire.
void PutHead(uint8_t *h, uint16_t cls, uint32_t svc, uint32_t ch) {
    TrasWire_PutU16(h, cls);
    TrasWire_PutU16(h + 2, static_cast<uint16_t>(svc));
    TrasWire_PutU16(h + 4, static_cast<uint16_t>(ch));
}

// A text field of the peer's: at most field - 1 characters, always ended.
void CopyField(char *dst, const uint8_t *src, size_t field) {
    // For example, with field 4 and source "abcdef", n stops at 3 and dst gets "abc" and its
    // terminator. At most field - 1 source bytes are ever read.
    size_t n = 0;
    while (n + 1 < field && src[n] != '\0') ++n;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Monitor and duplex are the services whose channels keep a stream record. Data for every other
// service goes to that service's data callback.
bool IsStreamService(uint32_t id) { return id == EN_TRAS_SERVICE_ID_MONITOR || id == EN_TRAS_SERVICE_ID_DUPLEX; }

// Every state change raises ucEvent, which TrasChannel_ProcessEvent reports and clears.
// StepChannel does not free a closed channel while the flag is still set.
void Goto(stru_TRAS_CHANNEL *ch, uint8_t state) {
    ch->enState.store(state, std::memory_order_release);
    ch->ucEvent.store(1, std::memory_order_release);
}

// The peer's ids forgotten: nothing more goes to the peer for this channel.
void MarkClosed(stru_TRAS_CHANNEL *ch) {
    ch->uiPeerChannelId.store(0);
    // The peer channel id is cleared before the request is set. The flow thread then moves the
    // channel to CLOSED without sending any close request, because REQ_CLOSED skips the destroy
    // path.
    ch->enReq.store(EN_TRAS_CHANNEL_REQ_CLOSED, std::memory_order_release);
}

// Fixed-class messages carry only their class in the head, with service and channel 0, because
// ParseFixed on the receiving side routes by class alone.
int32_t SendClass(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, uint16_t cls, const uint8_t *data, uint32_t len,
                  uint8_t force) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, base, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, peer, -1);
    uint8_t head[TRAS_CHANNEL_HEAD_LEN];
    PutHead(head, cls, 0, 0);
    return TrasTunnel_SendMsgWithData(base, peer, head, sizeof(head), data, len, force);
}

// Traffic naming the channel last closed here, that long ago (wrap-safe
// milliseconds) or longer: late enough to prefer another slot.
bool LateForClosed(const stru_TRAS_PEER *peer, uint32_t id, uint32_t lastId, uint32_t afterMs) {
    if (peer->ucLastCloseSet.load(std::memory_order_acquire) == 0 || id != lastId) return false;
    // The unsigned subtraction keeps the age right across a tick counter wrap. For example, a
    // close at 0xFFFFFF00 and now at 0x100 give 0x200, which is 512 ms.
    return Cos_GetTickCount() - peer->uiLastCloseTick.load() > afterMs;
}

// A closed channel leaves: noted on the peer as the last one closed here,
// for the drop rules, then destroyed with its stream.
void FreeChannel(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, stru_TRAS_CHANNEL *ch) {
    COS_LOG_INFO(TRAS_LOGSTR, "Channel Closed PeerCid is %llu, ChannelID is %d", Cid(peer->llidPeerCid),
                 static_cast<int>(ch->uiChannelId));
    // The ids and the tick are stored before ucLastCloseSet is released, so a reader that acquires
    // the flag also sees them.
    peer->uiLastCloseChannelId.store(ch->uiChannelId);
    peer->uiLastClosePeerChannelId.store(ch->uiPeerChannelId.load());
    peer->uiLastCloseTick.store(Cos_GetTickCount());
    peer->ucLastCloseSet.store(1, std::memory_order_release);
    TrasChannel_Destroy(base, peer, ch);
}

// One step of a channel and its freeing once closed and reported; the
// caller holds hPeerMutex and the peer's hChannelMutex.
void StepChannel(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, stru_TRAS_CHANNEL *ch, int64_t now) {
    // A step that moved the channel on is followed by the next at once (the
    // open channel's stream request right after the answer), a few at most.
    for (int i = 0; i < kStepsPerPass && ch->enState.load() != EN_TRAS_CHANNEL_STATE_CLOSED; ++i) {
        // The state is compared after each step. An unchanged state means nothing more can happen
        // on this pass, so the loop ends early.
        const auto before = ch->enState.load();
        TrasChannel_ProcessState(base, peer, ch, now);
        if (ch->enState.load() == before) break;
    }
    // A channel is freed only when it is CLOSED and its close event has been reported (ucEvent
    // back to 0), so the event pass still finds the record for its callback.
    if (ch->enState.load() != EN_TRAS_CHANNEL_STATE_CLOSED || ch->ucEvent.load(std::memory_order_acquire) != 0) return;
    // A stream that still has a packet half sent keeps the channel until a later pass finds the
    // send finished.
    if (ch->pstStream != nullptr && TrasStream_IsSendFinished(ch->pstStream) == 0) return;
    FreeChannel(base, peer, ch);
}

// Walks the peer's channel list with a list iterator. The callers shown hold the peer's
// hChannelMutex while they walk it.
template <class F>
void ForEachChannel(stru_TRAS_PEER *peer, F f) {
    stru_COS_LIST_ITER it{};
    for (auto *c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopHead(&peer->stChannelList, &it)); c != nullptr;
         c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopNext(&peer->stChannelList, &it))) {
        f(c);
    }
}

// Routes a fixed-class message to the business callback of its class. Any class byte other than
// media, command or extra goes to the configuration callback. The caller checked the length
// against the head length, so the payload length cannot go below zero.
int32_t ParseFixed(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, uint8_t cls, const uint8_t *msg, uint32_t len) {
    PFUN_TRAS_CHANNEL_DATA cb = nullptr;
    switch (cls) {
    case EN_TRAS_CHANNEL_CLASS_MEDIA >> 8: cb = base->pfunMediaChannel.load(std::memory_order_acquire); break;
    case EN_TRAS_CHANNEL_CLASS_CMD >> 8: cb = base->pfunCmdChannel.load(std::memory_order_acquire); break;
    case EN_TRAS_CHANNEL_CLASS_EXTRA >> 8: cb = base->pfunExtraChannel.load(std::memory_order_acquire); break;
    default: cb = base->pfunCfgChannel.load(std::memory_order_acquire); break;
    }
    // A missing callback drops the message and returns 0; only the configuration class logs that
    // it has no callback.
    if (cb == nullptr) {
        if (cls == (EN_TRAS_CHANNEL_CLASS_CFG >> 8)) {
            COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "have no callback fun");
        }
        return 0;
    }
    // Runs with no channel lock held, as the lifetime rules require. The payload is what follows
    // the head, and the peer record is passed last.
    cb(peer->llidPeerCid, msg + TRAS_CHANNEL_HEAD_LEN, static_cast<int32_t>(len - TRAS_CHANNEL_HEAD_LEN), peer);
    return 0;
}

// Stores the peer's update byte (byte 6) and then raises ucUpdateEvent with release, so a thread
// that acquires the flag also sees the bits. A message shorter than TRAS_CHANNEL_UPDATE_LEN
// returns -1 and changes nothing.
int32_t ParseUpdate(stru_TRAS_PEER *peer, const uint8_t *msg, uint32_t len) {
    if (len < TRAS_CHANNEL_UPDATE_LEN) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR,
                       "Process UpdateReqType dataLen too short chuplen is %d, uiLen is %d",
                       static_cast<int>(TRAS_CHANNEL_UPDATE_LEN), static_cast<int>(len));
        return -1;
    }
    peer->ucUpdateBits.store(msg[6]);
    peer->ucUpdateEvent.store(1, std::memory_order_release);
    return 0;
}

// The channel and service are looked up under hChannelMutex. Stream services are parsed into the
// channel's stream while the lock is held. For other services, only the data callback pointer is
// taken, and it runs after the lock is released. Returns 1 when TrasStream_ParseData returned a
// positive count, 0 on a handled message, -1 on faults, and DROP for late traffic to the channel
// last closed here.
int32_t ParseStream(stru_TRAS_BASE *base, stru_TRAS_PEER *peer, const Head &h, const uint8_t *msg, uint32_t len) {
    if (len < TRAS_CHANNEL_STREAM_MIN_LEN) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "stream data too short, uiLen %d", static_cast<int>(len));
        return -1;
    }
    const uint8_t *body = msg + TRAS_CHANNEL_HEAD_LEN;
    const uint32_t bodyLen = len - TRAS_CHANNEL_HEAD_LEN;
    PFUN_TRAS_SERVICE_DATA dataCb = nullptr;
    {
        CosLockGuard lock(&peer->hChannelMutex);
        stru_TRAS_CHANNEL *ch = TrasChannel_FindById(peer, h.ch);
        stru_TRAS_SERVICE *svc = TrasServiceInfo_FindById(h.svc);
        if (ch != nullptr && svc != nullptr) {
            // Records that data arrived whenever both the channel and the service are known,
            // whatever happens to the message below.
            ch->ucDataRecv.store(1, std::memory_order_release);
            if (IsStreamService(ch->uiServiceId)) {
                if (body[0] != kStreamMark || ch->pstStream == nullptr) {
                    COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "stream data without stream or mark, ChannelID %d",
                                   static_cast<int>(h.ch));
                    return -1;
                }
                // Second body bytes below kFirstCtrlProto are payload and above are control
                // messages. For example, body[1] = 199 goes to TrasStream_ParseData and 200 goes
                // to TrasStream_ParseProtocal.
                if (body[1] < kFirstCtrlProto) return TrasStream_ParseData(ch->pstStream, body, bodyLen) > 0 ? 1 : 0;
                TrasStream_ParseProtocal(ch->pstStream, body, bodyLen);
                TrasBase_WakeFlow();  // a stream request or answer: the flow thread's next step
                return 0;
            }
            // A known service with no data callback drops the data with 0, and no close request
            // goes out for it.
            dataCb = svc->pfunData.load(std::memory_order_acquire);
            if (dataCb == nullptr) return 0;
        }
    }
    if (dataCb != nullptr) {
        dataCb(peer->llidPeerCid, h.ch, body, static_cast<int32_t>(bodyLen));
        return 0;
    }
    // Reached only when the head matched no channel or no service. The peer is asked to close the
    // channel it named, with flag TRAS_CHANNEL_CLOSE_UNKNOWN.
    TrasChannel_SendCloseReq(base, peer, h.svc, h.ch, TRAS_CHANNEL_CLOSE_UNKNOWN);
    const uint32_t last = peer->uiLastCloseChannelId.load();
    // Drops only traffic for the last channel closed here, once that close is over a second old.
    // For example, a close 1500 ms ago gives DROP and one 800 ms ago gives -1.
    const bool drop = LateForClosed(peer, h.ch, last, kStreamDropAfterMs);
    COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR,
                   "Cann't Find the channel channelid %d, ServiceID %d, PeerCID %llu drop channel %u",
                   static_cast<int>(h.ch), static_cast<int>(h.svc), Cid(peer->llidPeerCid), last);
    return drop ? TRAS_CHANNEL_PARSE_DROP : -1;
}

// Reports the pending event of a channel: the caller holds hPeerMutex, so
// the channel stays; the callbacks run without the channel mutex.
void ReportEvent(stru_TRAS_PEER *peer, stru_TRAS_CHANNEL *ch, uint8_t state) {
    // Stream channels report through their stream, which is given the state. Other channels call
    // their service's state callback with the local channel id.
    if (IsStreamService(ch->uiServiceId) && ch->pstStream != nullptr) {
        TrasStream_ProcessEvent(peer->llidPeerCid, ch->uiChannelId, ch->pstStream, state);
    } else if (stru_TRAS_SERVICE *svc = TrasServiceInfo_FindById(ch->uiServiceId)) {
        if (PFUN_TRAS_SERVICE_STATE cb = svc->pfunState.load(std::memory_order_acquire)) {
            COS_LOG_INFO(TRAS_LOGSTR, "Callback Channel State CID:%llu, ChannelID %d, State: %d",
                         Cid(peer->llidPeerCid), static_cast<int>(ch->uiChannelId), static_cast<int>(state));
            cb(peer->llidPeerCid, static_cast<int32_t>(ch->uiChannelId), state);
        }
    }
    // Cleared after any callback, and also when no callback exists. Only then may StepChannel free
    // a closed channel.
    ch->ucEvent.store(0, std::memory_order_release);
}

}  // namespace

// Looks the value up in kChannelStateNames for log output.
const char *TrasChannel_StateName(uint32_t uiState) { return TrasStateNameOf(kChannelStateNames, uiState); }

// Sends the service name and version in a zeroed body and forces the send. The head carries this
// side's service and channel ids, which the answerer echoes back in its response head so that
// ProcessCreateResponse can find the channel. The INIT step treats any result that is not positive
// as failed.
int32_t TrasChannel_SendCreateReq(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL *pstChannel,
                                  const stru_TRAS_SERVICE *pstService) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstBase, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstPeer, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstChannel, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstService, -1);
    uint8_t body[kCreateReqBodyLen] = {};
    std::memcpy(body, pstService->acName, TRAS_CHANNEL_NAME_LEN - 1);
    std::memcpy(body + TRAS_CHANNEL_NAME_LEN, pstService->acVersion, TRAS_CHANNEL_VERSION_LEN - 1);
    uint8_t head[TRAS_CHANNEL_HEAD_LEN];
    PutHead(head, EN_TRAS_CHANNEL_CLASS_CREATE_REQ, pstChannel->uiServiceId, pstChannel->uiChannelId);
    COS_LOG_INFO(TRAS_LOGSTR, "StartChannel Send Request PeerCID:%llu, ChannelID is %d, ServiceID is %d \n",
                 Cid(pstChannel->llidPeerCid), static_cast<int>(pstChannel->uiChannelId),
                 static_cast<int>(pstChannel->uiServiceId));
    return TrasTunnel_SendMsgWithData(pstBase, pstPeer, head, sizeof(head), body, sizeof(body), 1);
}

// The one-byte body is the close flag. The receiving side reads it at byte 6 and keeps it as the
// channel's close code.
int32_t TrasChannel_SendCloseReq(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, uint32_t uiServiceId,
                                 uint32_t uiChannelId, uint8_t ucFlag) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstBase, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstPeer, -1);
    uint8_t head[TRAS_CHANNEL_HEAD_LEN];
    PutHead(head, EN_TRAS_CHANNEL_CLASS_DESTROY_REQ, uiServiceId, uiChannelId);
    // Also the answer to a peer's traffic for no channel: through the filter.
    COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_INFO,
                   "Close Channel PeerCID is %llu, ChannelID is %d, ServiceID is %d Flag is %d",
                   Cid(pstPeer->llidPeerCid), static_cast<int>(uiChannelId), static_cast<int>(uiServiceId),
                   static_cast<int>(ucFlag));
    return TrasTunnel_SendMsgWithData(pstBase, pstPeer, head, sizeof(head), &ucFlag, 1, 1);
}

// Tries the peer tunnel first without forcing. If that sends nothing, the same message goes
// through the server relay. Returns COS_OK when either path sent the message and COS_ERR
// otherwise. Only the low byte of uiState is sent, at byte 6, where ParseUpdate reads it.
uint32_t TrasChannel_SendUpdateNotice(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, uint32_t uiState) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    uint8_t msg[TRAS_CHANNEL_UPDATE_LEN] = {};
    PutHead(msg, EN_TRAS_CHANNEL_CLASS_UPDATE, 0, 0);
    msg[6] = static_cast<uint8_t>(uiState);
    const unsigned long long cid = Cid(pstPeer->llidPeerCid);
    const int state = static_cast<int>(msg[6]);
    if (TrasTunnel_SendMsg(pstBase, pstPeer, msg, sizeof(msg), 0) <= 0) {
        COS_LOG_WARN(TRAS_LOGSTR, "Send Update notice By TUNNEL Error PeerCID is %llu, UpdateState is %d", cid, state);
        uint32_t n = sizeof(msg);
        // n goes in as the message length and comes back as what the relay took; a returned 0
        // counts as not sent.
        if (TrasServer_SendTurnMsg(pstBase, kNoticeTurnChannel, pstPeer->llidPeerCid, msg, &n) != COS_OK) {
            COS_LOG_ERR(TRAS_LOGSTR, "Send Update notice By Server Error PeerCID is %llu, UpdateState is %d", cid,
                        state);
            return COS_ERR;
        }
        if (n == 0) {
            COS_LOG_ERR(TRAS_LOGSTR, "Send Update notice By Server Len is 0 PeerCID is %llu, UpdateState is %d", cid,
                        state);
            return COS_ERR;
        }
    }
    COS_LOG_INFO(TRAS_LOGSTR, "Send Update notice PeerCID is %llu, UpdateState is %d \n", cid, state);
    return COS_OK;
}

// Each of these four wrappers only picks the class word; SendClass builds the head and sends
// through the tunnel with the caller's force flag.
int32_t TrasChannel_SendCmdData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData,
                                uint32_t uiLen, uint8_t ucForce) {
    return SendClass(pstBase, pstPeer, EN_TRAS_CHANNEL_CLASS_CMD, pucData, uiLen, ucForce);
}

int32_t TrasChannel_SendCfgData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData,
                                uint32_t uiLen, uint8_t ucForce) {
    return SendClass(pstBase, pstPeer, EN_TRAS_CHANNEL_CLASS_CFG, pucData, uiLen, ucForce);
}

int32_t TrasChannel_SendMediaData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData,
                                  uint32_t uiLen, uint8_t ucForce) {
    return SendClass(pstBase, pstPeer, EN_TRAS_CHANNEL_CLASS_MEDIA, pucData, uiLen, ucForce);
}

int32_t TrasChannel_SendExtraData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData,
                                  uint32_t uiLen, uint8_t ucForce) {
    return SendClass(pstBase, pstPeer, EN_TRAS_CHANNEL_CLASS_EXTRA, pucData, uiLen, ucForce);
}

// Addressed with the peer's service and channel ids, which were learned from the create request or
// its answer. After MarkClosed the peer channel id here is 0.
int32_t TrasChannel_SendStreamData(stru_TRAS_BASE *pstBase, stru_TRAS_CHANNEL *pstChannel, stru_TRAS_PEER *pstPeer,
                                   const uint8_t *pucData, uint32_t uiLen, uint8_t ucForce) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstBase, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstChannel, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstPeer, -1);
    uint8_t head[TRAS_CHANNEL_HEAD_LEN];
    PutHead(head, EN_TRAS_CHANNEL_CLASS_STREAM, pstChannel->uiPeerServiceId.load(), pstChannel->uiPeerChannelId.load());
    return TrasTunnel_SendMsgWithData(pstBase, pstPeer, head, sizeof(head), pucData, uiLen, ucForce);
}

// Receive-thread entry for one channel message. Anything shorter than the head returns 0.
// Otherwise the class and type are split off and the message goes to its parser. Unknown classes
// and types are ignored with 0.
int32_t TrasChannel_ParseMsg(stru_TRAS_PEER *pstPeer, const uint8_t *pucMsg, uint32_t uiLen) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr || pstPeer == nullptr || pucMsg == nullptr) return -1;
    if (uiLen < TRAS_CHANNEL_HEAD_LEN) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "The uiChlen is Less than Header.uiCHLen %d, uiLen %d",
                       static_cast<int>(TRAS_CHANNEL_HEAD_LEN), static_cast<int>(uiLen));
        return 0;
    }
    const Head h = ReadHead(pucMsg);
    // For example, class word 0x0102 gives class 0x01 and type 0x02.
    const uint8_t cls = static_cast<uint8_t>(h.cls >> 8);
    const uint8_t type = static_cast<uint8_t>(h.cls);
    // Channel requests and answers move states the flow thread acts on (the
    // answer, the next request): it looks at once rather than at the end of
    // its pause.
    struct WakeAfter {
        bool on;
        // The wake runs from the destructor, so it happens on every return path after the request
        // or answer has been handled and its state stored.
        ~WakeAfter() {
            if (on) TrasBase_WakeFlow();
        }
    } wake{cls == 0x00 || cls == (EN_TRAS_CHANNEL_CLASS_CREATE_RSP >> 8)};
    switch (cls) {
    case EN_TRAS_CHANNEL_CLASS_MEDIA >> 8:
    case EN_TRAS_CHANNEL_CLASS_CMD >> 8:
    case EN_TRAS_CHANNEL_CLASS_EXTRA >> 8:
    case EN_TRAS_CHANNEL_CLASS_CFG >> 8:
        return ParseFixed(base, pstPeer, cls, pucMsg, uiLen);
    // Class 0 carries requests: type 1 is a create request and type 2 a destroy request. Any other
    // type is ignored.
    case 0x00:
        if (type == 1) {
            if (uiLen < TRAS_CHANNEL_CREATE_REQ_LEN) {
                COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "create request too short, uiLen %d",
                               static_cast<int>(uiLen));
                return -1;
            }
            // The result of ProcessCreateRequest is not passed on; a create request that is long
            // enough always returns 0 here.
            TrasChannel_ProcessCreateRequest(base, pstPeer, pucMsg, uiLen);
            return 0;
        }
        if (type == 2) {
            if (uiLen < TRAS_CHANNEL_DESTROY_REQ_LEN) {
                COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "destroy request too short, uiLen %d",
                               static_cast<int>(uiLen));
                return -1;
            }
            return TrasChannel_ProcessDestroyRequest(base, pstPeer, pucMsg, uiLen);
        }
        return 0;
    case EN_TRAS_CHANNEL_CLASS_CREATE_RSP >> 8:
        // Only type 1 answers are applied. Their full length is checked inside, depending on the
        // service.
        if (type == 1) TrasChannel_ProcessCreateResponse(base, pstPeer, pucMsg, uiLen);
        return 0;
    case EN_TRAS_CHANNEL_CLASS_UPDATE >> 8:
        return ParseUpdate(pstPeer, pucMsg, uiLen);
    case EN_TRAS_CHANNEL_CLASS_STREAM >> 8:
        return ParseStream(base, pstPeer, h, pucMsg, uiLen);
    default:
        return 0;
    }
}

// Answers a peer's create request. The service is looked up by the requested name, any channel of
// that service already bound to the same peer channel id is marked closed, and a new channel bound
// to the peer's ids is created before the answer is sent. The status starts as NO_SERVICE, becomes
// FAILED once the service is found, and becomes CREATED only when the channel, and the stream for
// a stream service, were both made.
uint32_t TrasChannel_ProcessCreateRequest(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucMsg,
                                          uint32_t uiLen) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    COS_CHECK_PTR(TRAS_LOGSTR, pucMsg);
    if (uiLen < TRAS_CHANNEL_CREATE_REQ_LEN) return COS_ERR;
    const Head h = ReadHead(pucMsg);
    char name[TRAS_CHANNEL_NAME_LEN];
    char version[TRAS_CHANNEL_VERSION_LEN];
    // Both texts are copied bounded and terminated, whatever the peer put in its fields.
    CopyField(name, pucMsg + kNameOff, sizeof(name));
    CopyField(version, pucMsg + kVersionOff, sizeof(version));
    const unsigned long long cid = Cid(pstPeer->llidPeerCid);
    uint8_t rsp[kCreateRspBodyLen] = {};
    rsp[0] = TRAS_CHANNEL_STATUS_NO_SERVICE;
    // Held to the end: the new channel must not be freed before its answer is queued.
    CosLockGuard lock(&pstPeer->hChannelMutex);
    stru_TRAS_CHANNEL *ch = nullptr;
    stru_TRAS_SERVICE *svc = TrasServiceInfo_FindByName(name);
    if (svc == nullptr) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_WARN,
                       "Recv Create Channel Req.Service Not found. PeerCID is %llu, PeerChannelID is %d, ServiceName "
                       "is %s.",
                       cid, static_cast<int>(h.ch), name);
    } else {
        rsp[0] = TRAS_CHANNEL_STATUS_FAILED;
        // The older channel is only marked closed here. The flow thread then closes it without
        // sending a close request, because its peer ids are cleared.
        if (stru_TRAS_CHANNEL *old = TrasChannel_FindByService(pstPeer, svc->uiServiceId, h.ch)) {
            MarkClosed(old);
            COS_LOG_INFO(TRAS_LOGSTR,
                         "Recv Create Channel Req.Local have the channel, set local channel close. PeerCID is %llu, "
                         "PeerChannelID is %d",
                         cid, static_cast<int>(h.ch));
        }
        // If creation fails, the status stays FAILED and ch stays null, so a failed send below has
        // no channel to mark.
        if (TrasChannel_Create(svc, pstPeer, &ch) == COS_OK) {
            rsp[0] = TRAS_CHANNEL_STATUS_CREATED;
            ch->uiPeerServiceId.store(h.svc);
            ch->uiPeerChannelId.store(h.ch);
            std::memcpy(ch->aucPeerVersion, version, sizeof(version));
            // The check uses the service id from the request head. ucKind becomes 1 when the
            // peer's protocol flag is 1 and 2 otherwise.
            if (IsStreamService(h.svc)) {
                ch->ucKind.store(pstPeer->ucProtoFlag.load() == 1 ? 1 : 2);
                stru_TRAS_STREAM *st = nullptr;
                if (TrasChannel_CreateStream(ch, &st) == COS_OK) {
                    st->ucCtrl.store(kStreamCtrlOpened, std::memory_order_release);
                } else {
                    rsp[0] = TRAS_CHANNEL_STATUS_FAILED;
                }
            }
            // Only a channel that was fully made gets REQ_CREATED, which the flow thread turns
            // into OPEN from INIT, and only it fills the answer body. Otherwise the channel is
            // marked closed and the flow thread closes it.
            if (rsp[0] == TRAS_CHANNEL_STATUS_CREATED) {
                ch->enReq.store(EN_TRAS_CHANNEL_REQ_CREATED, std::memory_order_release);
                rsp[1] = kCreatedMark;
                // The answer carries this side's service and channel ids, which
                // ProcessCreateResponse on the requester stores as its peer ids.
                TrasWire_PutU16(rsp + 2, static_cast<uint16_t>(svc->uiServiceId));
                TrasWire_PutU16(rsp + 4, static_cast<uint16_t>(ch->uiChannelId));
                std::memcpy(rsp + 6, svc->acVersion, TRAS_CHANNEL_VERSION_LEN - 1);
            } else {
                MarkClosed(ch);
            }
            COS_LOG_INFO(TRAS_LOGSTR, "Recv Create Channel Req.PeerCID is %llu, PeerChannelID is %d, ChannelID is %d",
                         cid, static_cast<int>(h.ch), static_cast<int>(ch->uiChannelId));
        }
    }
    uint8_t head[TRAS_CHANNEL_HEAD_LEN];
    PutHead(head, EN_TRAS_CHANNEL_CLASS_CREATE_RSP, h.svc, h.ch);
    // A failed send also closes the new channel. The lock held since the lookup keeps the flow
    // thread from freeing ch before this point.
    if (TrasTunnel_SendMsgWithData(pstBase, pstPeer, head, sizeof(head), rsp, sizeof(rsp), 1) <= 0 && ch != nullptr) {
        MarkClosed(ch);
        return COS_ERR;
    }
    return COS_OK;
}

// Applies the peer's answer to a create request sent from this side; the channel is found by the
// channel id in the head. Services above EN_TRAS_SERVICE_ID_COMMAND need the full answer and take
// the peer's ids and version from its body. Lower services accept the short answer and take the
// ids from the head. Any status other than CREATED closes the channel with that status as its
// close code.
uint32_t TrasChannel_ProcessCreateResponse(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucMsg,
                                           uint32_t uiLen) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    COS_CHECK_PTR(TRAS_LOGSTR, pucMsg);
    if (uiLen < TRAS_CHANNEL_HEAD_LEN) return COS_ERR;
    const Head h = ReadHead(pucMsg);
    const unsigned long long cid = Cid(pstPeer->llidPeerCid);
    CosLockGuard lock(&pstPeer->hChannelMutex);
    stru_TRAS_CHANNEL *ch = TrasChannel_FindById(pstPeer, h.ch);
    if (ch == nullptr) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR,
                       "Tras_Channel Create Respose Error, Not Find the ChannelID, PeerCID: %llu, ServID: %d, "
                       "ChannelID: %d",
                       cid, static_cast<int>(h.svc), static_cast<int>(h.ch));
        return COS_ERR;
    }
    if (TrasServiceInfo_FindById(h.svc) == nullptr) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR,
                       "Tras_Channel Create Respose Error, Not Find the ServiceID, PeerCID: %llu, ServID: %d, "
                       "ChannelID: %d",
                       cid, static_cast<int>(h.svc), static_cast<int>(h.ch));
        return COS_ERR;
    }
    uint8_t status = 0;
    if (h.svc > EN_TRAS_SERVICE_ID_COMMAND) {
        if (uiLen < TRAS_CHANNEL_CREATE_RSP_LEN) return COS_ERR;
        status = pucMsg[6];
        if (status == TRAS_CHANNEL_STATUS_CREATED) {
            ch->uiPeerServiceId.store(TrasWire_GetU16(pucMsg + 8));
            ch->uiPeerChannelId.store(TrasWire_GetU16(pucMsg + 10));
            CopyField(ch->aucPeerVersion, pucMsg + kRspVersionOff, sizeof(ch->aucPeerVersion));
        }
    } else {
        if (uiLen < TRAS_CHANNEL_CREATE_RSP_SHORT_LEN) {
            COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR,
                           "Tras_Channel Create Respose Error, BufferLen Error, PeerCID: %llu, ServID: %d, ChannelID: "
                           "%d",
                           cid, static_cast<int>(h.svc), static_cast<int>(h.ch));
            return COS_ERR;
        }
        status = pucMsg[6];
        if (status == TRAS_CHANNEL_STATUS_CREATED) {
            ch->uiPeerServiceId.store(h.svc);
            ch->uiPeerChannelId.store(h.ch);
        }
    }
    // The flow thread reads enReq next. From CREATING it goes to OPEN on CREATED, or to CLOSED on
    // CLOSED without any close request being sent back.
    if (status != TRAS_CHANNEL_STATUS_CREATED) {
        ch->ucCloseCode.store(status);
        ch->enReq.store(EN_TRAS_CHANNEL_REQ_CLOSED, std::memory_order_release);
    } else {
        ch->enReq.store(EN_TRAS_CHANNEL_REQ_CREATED, std::memory_order_release);
    }
    COS_LOG_INFO(TRAS_LOGSTR,
                 "Recv Create Channel Res, PeerCID is %llu, ChannelID is %d, PeerChannelID is %d, Status is %d", cid,
                 static_cast<int>(ch->uiChannelId), static_cast<int>(ch->uiPeerChannelId.load()),
                 static_cast<int>(status));
    return COS_OK;
}

// Closes the channel the peer names, found with TrasChannel_FindByService from the head ids, and
// keeps the peer's flag as its close code. The flow thread then moves it to CLOSED without
// answering. An unknown channel returns 0, or DROP when the id equals the peer channel id of the
// channel last closed here and that close is over 100 ms old.
int32_t TrasChannel_ProcessDestroyRequest(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucMsg,
                                          uint32_t uiLen) {
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstBase, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pstPeer, -1);
    COS_CHECK_PTR_RET(TRAS_LOGSTR, pucMsg, -1);
    if (uiLen < TRAS_CHANNEL_DESTROY_REQ_LEN) return -1;
    const Head h = ReadHead(pucMsg);
    const uint8_t flag = pucMsg[6];
    const unsigned long long cid = Cid(pstPeer->llidPeerCid);
    {
        CosLockGuard lock(&pstPeer->hChannelMutex);
        if (stru_TRAS_CHANNEL *ch = TrasChannel_FindByService(pstPeer, h.svc, h.ch)) {
            ch->ucCloseCode.store(flag);
            ch->enReq.store(EN_TRAS_CHANNEL_REQ_CLOSED, std::memory_order_release);
            COS_LOG_INFO(TRAS_LOGSTR,
                         "Recv Channel Destroy Req. PEERCID is %llu, ChannelID is %d, uiFlag is %d, LocalChannelID "
                         "is %d",
                         cid, static_cast<int>(h.ch), static_cast<int>(flag), static_cast<int>(ch->uiChannelId));
            return 0;
        }
    }
    const uint32_t last = pstPeer->uiLastClosePeerChannelId.load();
    // This value only feeds the log; LateForClosed reads the tick again itself.
    const uint32_t since = Cos_GetTickCount() - pstPeer->uiLastCloseTick.load();
    COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_INFO,
                   "Not found  PEERCID is %llu, ChannelID is %d, uiFlag is %d drop channel %u interval %u", cid,
                   static_cast<int>(h.ch), static_cast<int>(flag), last, since);
    return LateForClosed(pstPeer, h.ch, last, kDestroyDropAfterMs) ? TRAS_CHANNEL_PARSE_DROP : 0;
}

// One step of the state machine, driven by enReq, which other threads set. CREATE (from INIT)
// sends the create request. CREATED opens the channel. CLOSE sends a close request, then closes.
// CLOSED closes without sending anything. Nothing leaves CLOSED.
uint32_t TrasChannel_ProcessState(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL *pstChannel,
                                  int64_t tNow) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    COS_CHECK_PTR(TRAS_LOGSTR, pstChannel);
    stru_TRAS_CHANNEL *ch = pstChannel;
    const uint8_t req = ch->enReq.load(std::memory_order_acquire);
    // The close request carries the local ids and the stored close code. The state moves to CLOSED
    // even when the send fails.
    auto destroy = [&] {
        TrasChannel_SendCloseReq(pstBase, pstPeer, ch->uiServiceId, ch->uiChannelId, ch->ucCloseCode.load());
        Goto(ch, EN_TRAS_CHANNEL_STATE_CLOSED);
    };
    switch (ch->enState.load()) {
    case EN_TRAS_CHANNEL_STATE_INIT:
        if (req == EN_TRAS_CHANNEL_REQ_CREATE) {
            stru_TRAS_SERVICE *svc = TrasServiceInfo_FindById(ch->uiServiceId);
            // A missing service, or a send that wrote nothing, closes the channel at once; the
            // close is still reported through ucEvent.
            if (svc == nullptr || TrasChannel_SendCreateReq(pstBase, pstPeer, ch, svc) <= 0) {
                Goto(ch, EN_TRAS_CHANNEL_STATE_CLOSED);
            } else {
                // tReqTime starts the create timeout that the CREATING step checks.
                ch->tReqTime = tNow;
                Goto(ch, EN_TRAS_CHANNEL_STATE_CREATING);
            }
        } else if (req == EN_TRAS_CHANNEL_REQ_CREATED) {
            Goto(ch, EN_TRAS_CHANNEL_STATE_OPEN);
        } else if (req == EN_TRAS_CHANNEL_REQ_CLOSE) {
            destroy();
        } else if (req == EN_TRAS_CHANNEL_REQ_CLOSED) {
            Goto(ch, EN_TRAS_CHANNEL_STATE_CLOSED);
        }
        break;
    case EN_TRAS_CHANNEL_STATE_CREATING:
        if (req == EN_TRAS_CHANNEL_REQ_CLOSED) {
            Goto(ch, EN_TRAS_CHANNEL_STATE_CLOSED);
        } else if (req == EN_TRAS_CHANNEL_REQ_CLOSE) {
            destroy();
        } else if (req == EN_TRAS_CHANNEL_REQ_CREATED) {
            COS_LOG_INFO(TRAS_LOGSTR, "Channel Create Success PeerCid is %llu, ChannelID is %d",
                         Cid(pstPeer->llidPeerCid), static_cast<int>(ch->uiChannelId));
            Goto(ch, EN_TRAS_CHANNEL_STATE_OPEN);
        } else if (tNow - ch->tReqTime > kCreateTimeoutS) {
            destroy();
        }
        break;
    case EN_TRAS_CHANNEL_STATE_OPEN:
        if (req == EN_TRAS_CHANNEL_REQ_CLOSED) {
            Goto(ch, EN_TRAS_CHANNEL_STATE_CLOSED);
        } else if (req == EN_TRAS_CHANNEL_REQ_CLOSE) {
            destroy();
        } else if (ch->pstStream != nullptr) {
            TrasStream_ProcessState(ch->pstStream, tNow);
        }
        break;
    default:
        break;
    }
    return COS_OK;
}

// Steps every channel of one peer under hChannelMutex. Each channel gets at most kStepsPerPass
// steps, and a channel that is closed and reported is freed as part of its step.
uint32_t TrasTunnel_ProcessChannelState(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, int64_t tNow) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    CosLockGuard lock(&pstPeer->hChannelMutex);
    ForEachChannel(pstPeer, [&](stru_TRAS_CHANNEL *c) { StepChannel(pstBase, pstPeer, c, tNow); });
    return COS_OK;
}

// Forces every channel to CLOSED without sending close requests, then steps it. A channel forced
// now raises an event and stays until that event is reported. A channel that was already closed
// and reported is freed at once, unless its stream is mid-send.
uint32_t TrasTunnel_CloseAllChannel(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, int64_t tNow) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    CosLockGuard lock(&pstPeer->hChannelMutex);
    ForEachChannel(pstPeer, [&](stru_TRAS_CHANNEL *c) {
        if (c->enState.load() != EN_TRAS_CHANNEL_STATE_CLOSED) Goto(c, EN_TRAS_CHANNEL_STATE_CLOSED);
        StepChannel(pstBase, pstPeer, c, tNow);
    });
    return COS_OK;
}

uint32_t TrasChannel_ProcessEvent(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    struct Pending {
        stru_TRAS_CHANNEL *ch;
        uint8_t state;
    };
    // thread_local and cleared on each call, so it keeps its capacity across passes and is never
    // shared between threads.
    static thread_local std::vector<Pending> pending;
    pending.clear();
    {
        // Events are collected with the state seen at this moment. The callbacks run after the
        // lock is dropped, so none of them runs under the channel mutex.
        CosLockGuard lock(&pstPeer->hChannelMutex);
        ForEachChannel(pstPeer, [&](stru_TRAS_CHANNEL *c) {
            if (c->ucEvent.load(std::memory_order_acquire) != 0) pending.push_back({c, c->enState.load()});
        });
    }
    // The caller's hPeerMutex keeps these channels; the flow thread, the
    // only one that raises events and frees channels, waits for it.
    for (const Pending &p : pending) ReportEvent(pstPeer, p.ch, p.state);
    return COS_OK;
}

// Reports the channel as CLOSED, whatever its stored state, but only while it has an event
// pending. ReportEvent clears the flag, so the same close is not reported twice.
uint32_t TrasChannel_ReportClose(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL *pstChannel) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    COS_CHECK_PTR(TRAS_LOGSTR, pstChannel);
    if (pstChannel->ucEvent.load(std::memory_order_acquire) != 0) {
        ReportEvent(pstPeer, pstChannel, EN_TRAS_CHANNEL_STATE_CLOSED);
    }
    return COS_OK;
}

uint32_t TrasChannel_GetCount() {
    stru_TRAS_BASE *base = TrasBase_Get();
    // Returns 0 when the base is not set up.
    return base == nullptr ? 0 : base->usChannelCount.load();
}

// Takes a record from the base's stream pool, resets it and links channel and stream both ways. An
// empty pool returns COS_ERR_MEM and leaves the channel without a stream.
uint32_t TrasChannel_CreateStream(stru_TRAS_CHANNEL *pstChannel, stru_TRAS_STREAM **ppstStream) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstChannel);
    COS_CHECK_PTR(TRAS_LOGSTR, ppstStream);
    stru_TRAS_STREAM *st = TrasBase_PopStream();
    if (st == nullptr) return COS_ERR_MEM;
    TrasStream_InitRecord(st);
    st->pstChannel = pstChannel;
    pstChannel->pstStream = st;
    *ppstStream = st;
    return COS_OK;
}

// Unlinks the stream and removes the channel from the peer's list under hChannelMutex. After that,
// the channel goes back to its pool, and the stream is set closing and destroyed outside the lock.
uint32_t TrasChannel_Destroy(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL *pstChannel) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstBase);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    COS_CHECK_PTR(TRAS_LOGSTR, pstChannel);
    stru_TRAS_STREAM *st = nullptr;
    {
        CosLockGuard lock(&pstPeer->hChannelMutex);
        st = pstChannel->pstStream;
        pstChannel->pstStream = nullptr;
        Cos_list_NodeRmv(&pstPeer->stChannelList, &pstChannel->stNode);
    }
    TrasBase_PushChannel(pstChannel);
    if (st != nullptr) {
        st->enState.store(kStreamClosing, std::memory_order_release);
        TrasStream_Destroy(st);
    }
    return COS_OK;
}

// The close code is stored before the CLOSE request is released, so the flow thread's acquire load
// of enReq also sees the code. The wake makes the flow thread act now rather than after its pause.
uint32_t TrasChannel_SetClose(stru_TRAS_CHANNEL *pstChannel, uint8_t ucCloseCode) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstChannel);
    pstChannel->ucCloseCode.store(ucCloseCode);
    pstChannel->enReq.store(EN_TRAS_CHANNEL_REQ_CLOSE, std::memory_order_release);
    TrasBase_WakeFlow();
    return COS_OK;
}

// Looks up the monitor service record, one of the two stream services; the duplex lookup below is
// the same.
stru_TRAS_SERVICE *TrasServiceInfo_FindMonitor() { return TrasServiceInfo_FindById(EN_TRAS_SERVICE_ID_MONITOR); }

stru_TRAS_SERVICE *TrasServiceInfo_FindDuplex() { return TrasServiceInfo_FindById(EN_TRAS_SERVICE_ID_DUPLEX); }
