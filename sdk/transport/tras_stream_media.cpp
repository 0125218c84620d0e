// The media packets of stream channels bound to the stream record: the
// receive of one packet into the play caches, the live and recording send
// steps over the peer's best slot, and the tunnel's hooks that drive them.
// The packet code itself (tras_stream_pkt.h) knows nothing of streams; here
// its outcomes turn into the stream's marks: the I-frame request, the
// end-of-recording report, a source change, the close of a failed reader and
// the rate counters.
//
// Threads: TrasStream_ParseData on the receive thread, the send calls on the
// send thread, each under the peer's hChannelMutex (as the control side), so
// read handles and the recording reader cannot change under a send step.
#include "cos_log.h"
#include "medt_astream.h"
#include "medt_vstream.h"
#include "mefc_lcr.h"
#include "mefc_mp4demuxer.h"
#include "tras_channel_int.h"
#include "tras_int.h"
#include "tras_slot.h"
#include "tras_stream.h"

namespace {

constexpr uint32_t kRateSent = 0;
constexpr uint32_t kRateRecv = 1;

int32_t SlotWrite(void *ctx, const uint8_t *data, uint32_t len) {
    return Tras_SlotSendData(static_cast<stru_TRAS_SLOT *>(ctx), data, len);
}

void CountSent(stru_TRAS_STREAM *st, uint64_t bytes) {
    if (bytes == 0) return;
    st->ullSendBytes.fetch_add(bytes, std::memory_order_relaxed);
    st->auiRateCnt[kRateSent].fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

void BindTx(stru_TRAS_MEDIA_TX *tx, const stru_TRAS_STREAM *st) {
    const stru_TRAS_CHANNEL *ch = st->pstChannel;
    tx->usPeerServiceId = static_cast<uint16_t>(ch->uiPeerServiceId.load());
    tx->usPeerChannelId = static_cast<uint16_t>(ch->uiPeerChannelId.load());
    tx->ucKind = ch->ucKind.load() == 1 ? 1 : 2;
}

// A description change held back the sender: it asks the peer for the
// source change once, and sends on when that dialogue has ended.
bool SourceChangeHolds(stru_TRAS_STREAM *st, uint8_t *srcChange) {
    if (*srcChange == 1) {
        *srcChange = 2;
        st->ucVSrcChg.store(1);
        st->ucASrcChg.store(1);
        uint8_t idle = EN_TRAS_STREAM_SUB_IDLE;
        st->ucSetSrc.compare_exchange_strong(idle, EN_TRAS_STREAM_SUB_TOSEND, std::memory_order_release);
        return true;
    }
    const bool asked = *srcChange != 0 || st->ucVSrcChg.load() != 0 || st->ucASrcChg.load() != 0;
    if (!asked) return false;
    if (st->ucSetSrc.load(std::memory_order_acquire) != EN_TRAS_STREAM_SUB_IDLE) return true;
    *srcChange = 0;
    st->ucVSrcChg.store(0);
    st->ucASrcChg.store(0);
    return false;
}

// The live read handles the control side opened or moved: a packet in
// flight from a handle that is gone is forgotten (its node went with it).
void FollowReadHandles(stru_TRAS_STREAM *st) {
    stru_TRAS_LIVE_TX &live = st->stLive;
    stru_MEDT_VREAD_HANDLE *v = st->hVRead.load();
    stru_MEDT_AREAD_HANDLE *a = st->hARead.load();
    // A parked handle's packet is finished first; then the handle goes.
    if (v != live.hVRead && (live.hVParked == nullptr || live.stVideo.pstNode == nullptr)) {
        if (live.hVParked != nullptr) Medt_VStream_DeleteReadHandle(live.hVParked);
        live.hVParked = nullptr;
        live.stVideo = {};
        live.hVRead = v;
        live.ucJumpIFrame = 1;
    }
    if (a != live.hARead && (live.hAParked == nullptr || live.stAudio.pstNode == nullptr)) {
        if (live.hAParked != nullptr) Medt_AStream_DeleteReadHandle(live.hAParked);
        live.hAParked = nullptr;
        live.stAudio = {};
        live.hARead = a;
    }
}

// ---------------------------------------------------- the recording reader
int32_t ReadFrame(void *, stru_TRAS_FILE_HANDLE *f) {
    uint8_t *frame = nullptr;
    uint32_t num = 0;
    uint32_t lens[MEFC_MP4DMX_MAX_PIECES] = {};
    uint32_t kind = 0;
    uint32_t time = 0;
    uint32_t off = 0;
    uint32_t key = 0;
    if (Mefc_LCR_ReadFrame(f->uiReaderId, &frame, &num, lens, &kind, &time, &off, &key) != COS_OK) return 1;
    if (num > TRAS_FILE_NALU_MAX) return 1;
    uint64_t total = off;
    for (uint32_t i = 0; i < num; ++i) {
        f->auiNaluLen[i] = lens[i];
        total += lens[i];
    }
    if (num != 0 && (frame == nullptr || total > UINT32_MAX)) return 1;
    f->uiNaluNum = num;
    f->pucFrame = frame;
    f->uiFrameBufLen = static_cast<uint32_t>(total);  // the reader hands out exactly this much
    f->uiFrameStart = off;
    f->ucMediaKind = kind == 1 ? 1 : 2;
    f->uiTimeStamp = time;
    f->ucKeyFrame = key != 0 ? 1 : 0;
    return 0;
}

// The next stored packet of a private file; a packet that begins a frame
// gets the frame's fields at once (the reader reports those of the packet it
// read last).
int32_t ReadPrivate(void *, stru_TRAS_FILE_HANDLE *f, uint8_t *buf, uint32_t size, stru_TRAS_PRIVATE_PACKET *pkt) {
    uint32_t kind = 0;
    uint32_t headLen = 0;
    uint32_t pos = 0;
    uint32_t nalStart = 0;
    const int32_t n = Mefc_LCR_ReadPrivatePackect(f->uiReaderId, buf, static_cast<uint16_t>(size), &kind, &headLen,
                                                  &pos, &nalStart);
    if (n <= 0) return n;
    if (headLen > static_cast<uint32_t>(n) || pos > 3) return -1;
    *pkt = {};
    pkt->uiDataOff = headLen;
    pkt->uiDataLen = static_cast<uint32_t>(n) - headLen;
    pkt->ucPosType = static_cast<uint8_t>(pos);
    pkt->ucKind = kind == 1 ? 1 : 2;
    pkt->ucNalStart = nalStart != 0 ? 1 : 0;
    if (pos <= 1) {
        uint32_t frameLen = 0;
        uint32_t high = 0;
        uint32_t low = 0;
        uint32_t type = 0;
        uint32_t des = 0;
        if (Mefc_LCR_GetPrivatePacketInfo(f->uiReaderId, &frameLen, &high, &low, &type, &des) != COS_OK) return -1;
        pkt->uiFrameLen = frameLen;
        pkt->uiTimeDay = high;
        pkt->uiTimeStamp = low;
        // The store keeps the stream cache's frame type: 1 marks a key frame.
        pkt->ucKeyFrame = pkt->ucKind == 1 && type == MEDT_FRAME_TYPE_I ? 1 : 0;
        pkt->ucDesChanged = des != 0 ? 1 : 0;
    }
    return n;
}

bool IsSender(const stru_TRAS_STREAM *st) { return st->ucRecvOnly.load() == 0; }

bool Sends(const stru_TRAS_CHANNEL *ch) {
    const stru_TRAS_STREAM *st = ch->pstStream;
    return st != nullptr && ch->enState.load() == EN_TRAS_CHANNEL_STATE_OPEN &&
           st->enState.load() == EN_TRAS_STREAM_PHASE_OPEN && IsSender(st);
}

// A recording packet partly written (not merely built).
bool FileHalfSent(const stru_TRAS_STREAM *st) {
    const stru_TRAS_FILE_HANDLE *f = st->stFileTx.pstFile;
    return f != nullptr && f->uiPacketLeft != 0 && f->uiPacketLeft != f->uiPacketLen;
}

// A live packet of which some bytes are on the wire (a node merely taken,
// held back by a source change, has none).
bool LiveHalfSent(const stru_TRAS_LIVE_TX &live) {
    return (live.stAudio.pstNode != nullptr && live.stAudio.uiSent != 0) ||
           (live.stVideo.pstNode != nullptr && live.stVideo.uiSent != 0);
}

template <class F>
void ForEachStream(stru_TRAS_PEER *peer, F f) {
    stru_COS_LIST_ITER it{};
    for (auto *c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopHead(&peer->stChannelList, &it)); c != nullptr;
         c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopNext(&peer->stChannelList, &it))) {
        if (c->pstStream != nullptr && c->pstStream->pstChannel == c) f(c, c->pstStream);
    }
}

}  // namespace

int32_t TrasStream_ParseData(stru_TRAS_STREAM *pstStream, const uint8_t *pucPacket, uint32_t uiLen) {
    stru_TRAS_STREAM *st = pstStream;
    if (st == nullptr || pucPacket == nullptr || st->pstChannel == nullptr ||
        st->enState.load() == EN_TRAS_STREAM_PHASE_CLOSING) {
        return 0;
    }
    stru_TRAS_MEDIA_RX &rx = st->stRx;
    const stru_TRAS_CHANNEL *ch = st->pstChannel;
    rx.ucKind = ch->ucKind.load() == 1 ? 1 : 2;
    rx.ucLive = st->ucType.load() == EN_TRAS_STREAM_TYPE_FILE ? 0 : 1;
    rx.uiChannelId = ch->uiChannelId;
    rx.uiPeerChannelId = ch->uiPeerChannelId.load();
    const uint64_t before = rx.ullRecvBytes.load(std::memory_order_relaxed);
    const int32_t r = TrasStream_ParseMedia(&rx, pucPacket, uiLen);
    const uint64_t got = rx.ullRecvBytes.load(std::memory_order_relaxed) - before;
    if (got != 0) {
        st->ullRecvBytes.fetch_add(got, std::memory_order_relaxed);
        st->auiRateCnt[kRateRecv].fetch_add(static_cast<uint32_t>(got), std::memory_order_relaxed);
    }
    // A video loss asks the peer for a key frame once; the key frame that
    // arrives ends the dropping.
    if (rx.ucNeedIFrame.load(std::memory_order_acquire) != 0) {
        uint8_t none = 0;
        st->ucIFrame.compare_exchange_strong(none, TRAS_STREAM_IFRAME_TOSEND, std::memory_order_release);
    } else if (st->ucIFrame.load() == TRAS_STREAM_IFRAME_SENT) {
        st->ucIFrame.store(0);
    }
    const uint8_t end = rx.ucEndReport.exchange(0);
    if (end != 0) st->ucFileEnd.fetch_or(end, std::memory_order_acq_rel);
    return r;
}

uint32_t TrasStream_SetLivePacketHead(stru_TRAS_STREAM *pstStream, stru_MEDT_NODE *pstNode, uint8_t ucAudio) {
    if (pstStream == nullptr || pstNode == nullptr) return 0;
    return TrasStream_PutNodeHead(&pstStream->stLive.stTx, pstNode, ucAudio);
}

int32_t TrasStream_SendLivePacket(stru_TRAS_STREAM *pstStream, stru_TRAS_SLOT *pstSlot) {
    stru_TRAS_STREAM *st = pstStream;
    if (st == nullptr || pstSlot == nullptr || st->pstChannel == nullptr || !IsSender(st)) return 0;
    stru_TRAS_LIVE_TX &live = st->stLive;
    BindTx(&live.stTx, st);
    live.uiChannelId = st->pstChannel->uiChannelId;
    live.uiPeerChannelId = st->pstChannel->uiPeerChannelId.load();
    FollowReadHandles(st);
    if (SourceChangeHolds(st, &live.ucSrcChange)) return 0;
    if (st->ucJumpIFrame.exchange(0) != 0) live.ucJumpIFrame = 1;
    const uint64_t before = live.ullSentBytes;
    const int32_t n = TrasStream_LiveSendPass(&live, SlotWrite, pstSlot);
    CountSent(st, live.ullSentBytes - before);
    st->ucSendBlocked.store(live.ucBlocked);
    st->ucPending.store(TrasStream_LiveSendFinished(&live) ? 0 : 1);
    if (live.ucSrcChange == 1) SourceChangeHolds(st, &live.ucSrcChange);
    return n;
}

int32_t TrasStream_SendFilePacket(stru_TRAS_STREAM *pstStream, stru_TRAS_SLOT *pstSlot) {
    stru_TRAS_STREAM *st = pstStream;
    if (st == nullptr || pstSlot == nullptr || st->pstChannel == nullptr || !IsSender(st)) return 0;
    stru_TRAS_FILE_HANDLE *f = st->pstFileHandle;
    if (f == nullptr || f->ucReading == 0) return 0;
    stru_TRAS_FILE_TX &ftx = st->stFileTx;
    if (ftx.pstFile != f) {
        ftx = {};
        ftx.pstFile = f;
        f->ucReaderKind = f->ucFileType == TRAS_STREAM_FILE_PRIVATE ? 1 : 0;
    }
    BindTx(&ftx.stTx, st);
    ftx.uiChannelId = st->pstChannel->uiChannelId;
    ftx.uiPeerChannelId = st->pstChannel->uiPeerChannelId.load();
    if (SourceChangeHolds(st, &ftx.ucSrcChange)) return 0;
    const stru_TRAS_FILE_READER reader = {ReadFrame, ReadPrivate, nullptr};
    const uint64_t before = ftx.ullSentBytes;
    const int32_t n = TrasStream_FileSendStep(&ftx, &reader, SlotWrite, pstSlot);
    CountSent(st, ftx.ullSentBytes - before);
    st->ucSendBlocked.store(ftx.ucBlocked);
    st->ucPending.store(FileHalfSent(st) ? 1 : 0);
    if (ftx.ucSrcChange == 1) SourceChangeHolds(st, &ftx.ucSrcChange);
    if (ftx.ucClose != 0) {
        // The reader failed: the stream closes as if this side had asked.
        ftx.ucClose = 0;
        st->ucCtrl.store(EN_TRAS_STREAM_CTRL_CLOSE, std::memory_order_release);
    }
    return n;
}

uint32_t TrasStream_IsSendFinished(stru_TRAS_STREAM *pstStream) {
    if (pstStream == nullptr) return 1;
    return TrasStream_LiveSendFinished(&pstStream->stLive) != 0 && !FileHalfSent(pstStream) ? 1 : 0;
}

void TrasStream_OnReaderSeek(stru_TRAS_STREAM *pstStream) {
    stru_TRAS_FILE_HANDLE *f = pstStream != nullptr ? pstStream->stFileTx.pstFile : nullptr;
    if (f == nullptr) return;
    // A packet partly written is finished; one merely built is dropped, and
    // so is a packet read ahead from the old place.
    if (f->uiPacketLeft == f->uiPacketLen) f->uiPacketLeft = 0;
    f->enFileState = EN_TRAS_FILE_STATE_READ;
    f->stAhead.iLen = 0;
}

void TrasStream_ResetMedia(stru_TRAS_STREAM *pstStream) {
    if (pstStream == nullptr) return;
    TrasStream_ResetMediaRx(&pstStream->stRx);
}

void TrasStream_DropLiveSend(stru_TRAS_STREAM *pstStream) {
    if (pstStream == nullptr) return;
    stru_TRAS_LIVE_TX &live = pstStream->stLive;
    // Packets in flight go back to handles that still exist: the stream's
    // own or a parked one (a handle the control side deleted took its node).
    if (live.stAudio.pstNode != nullptr &&
        (live.hARead == pstStream->hARead.load() || live.hARead == live.hAParked)) {
        Medt_Aread_SetNodeUsedFlag(live.hARead);
    }
    if (live.stVideo.pstNode != nullptr &&
        (live.hVRead == pstStream->hVRead.load() || live.hVRead == live.hVParked)) {
        Medt_Vread_SetNodeUsedFlag(live.hVRead);
    }
    if (live.hAParked != nullptr) Medt_AStream_DeleteReadHandle(live.hAParked);
    if (live.hVParked != nullptr) Medt_VStream_DeleteReadHandle(live.hVParked);
    live = {};
    pstStream->stFileTx = {};
}

uint32_t TrasTunnel_ContinueStreamSend(stru_TRAS_BASE *, stru_TRAS_PEER *pstPeer, stru_TRAS_SLOT *pstSlot,
                                       uint32_t *puiDone) {
    *puiDone = 0;
    uint32_t cut = 0;
    CosLockGuard lock(&pstPeer->hChannelMutex);
    const bool switched = pstPeer->ucSlotSwitched.exchange(0) != 0;
    ForEachStream(pstPeer, [&](stru_TRAS_CHANNEL *, stru_TRAS_STREAM *st) {
        if (switched) {
            // The new slot starts clean: live video at a key frame, a
            // recording's packet in flight from its first byte (one written
            // whole went out already; again it would reach the peer twice).
            // What was written of a dropped packet stays on the old slot,
            // cut short.
            if (LiveHalfSent(st->stLive) || FileHalfSent(st)) ++cut;
            FollowReadHandles(st);
            TrasStream_LiveDropPending(&st->stLive);
            stru_TRAS_FILE_HANDLE *f = st->stFileTx.pstFile;
            if (f != nullptr && f->uiPacketLeft != 0) f->uiPacketLeft = f->uiPacketLen;
        }
        if (!TrasStream_LiveSendFinished(&st->stLive)) {
            FollowReadHandles(st);
            const uint64_t before = st->stLive.ullSentBytes;
            TrasStream_LiveSendPass(&st->stLive, SlotWrite, pstSlot);
            CountSent(st, st->stLive.ullSentBytes - before);
        }
        if (FileHalfSent(st)) {
            stru_TRAS_FILE_TX &ftx = st->stFileTx;
            uint8_t blocked = 0;
            if (TrasStream_WriteFilePacket(ftx.pstFile, SlotWrite, pstSlot, &blocked) > 0) {
                ftx.ullSentBytes += ftx.pstFile->uiPacketLen;
                CountSent(st, ftx.pstFile->uiPacketLen);
            }
        }
        const bool half = !TrasStream_LiveSendFinished(&st->stLive) || FileHalfSent(st);
        st->ucPending.store(half ? 1 : 0);
        if (half) *puiDone = 1;
    });
    return cut;
}

int32_t TrasTunnel_StartStreamSend(stru_TRAS_BASE *, stru_TRAS_PEER *pstPeer, stru_TRAS_SLOT *pstSlot) {
    int32_t sent = 0;
    CosLockGuard lock(&pstPeer->hChannelMutex);
    ForEachStream(pstPeer, [&](stru_TRAS_CHANNEL *ch, stru_TRAS_STREAM *st) {
        if (!Sends(ch) || st->ucPaused.load(std::memory_order_acquire) != 0) return;
        int32_t n = 0;
        if (st->ucType.load() == EN_TRAS_STREAM_TYPE_FILE) {
            n = TrasStream_SendFilePacket(st, pstSlot);
        } else if (st->ucLiveSrc.load() != 0) {
            n = TrasStream_SendLivePacket(st, pstSlot);
        }
        if (n > 0) sent += n;
    });
    return sent;
}
