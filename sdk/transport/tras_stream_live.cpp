// Live media sending: packets written straight from the stream caches' nodes
// with partial-write bookkeeping (tras_stream_pkt.h holds the contract). Send
// thread only; the nodes' header room, packet start and trailer byte are the
// only bytes of a node written here.
#include "cos_log.h"
#include "medt_astream.h"
#include "medt_vstream.h"
#include "tras_base.h"
#include "tras_stream_pkt.h"

namespace {

struct MediaSide {
    bool audio;
    stru_TRAS_LIVE_PACKET *pkt;
    uint16_t *seq;
    uint8_t *logged;
};

MediaSide Side(stru_TRAS_LIVE_TX *live, bool audio) {
    if (audio) return {true, &live->stAudio, &live->stTx.usAudioSeq, &live->ucAudioLogged};
    return {false, &live->stVideo, &live->stTx.usVideoSeq, &live->ucVideoLogged};
}

void Release(stru_TRAS_LIVE_TX *live, const MediaSide &side) {
    if (side.audio)
        Medt_Aread_SetNodeUsedFlag(live->hARead);
    else
        Medt_Vread_SetNodeUsedFlag(live->hVRead);
    *side.pkt = {};
}

// The packet is written whole: release its node and count it.
void Completed(stru_TRAS_LIVE_TX *live, const MediaSide &side) {
    live->ullSentBytes += side.pkt->uiLen;
    if (*side.logged == 0) {
        *side.logged = 1;
        COS_LOG_INFO(TRAS_LOGSTR, "Send First %s Frame, ChannelID is %u, PeerChannelID is %u",
                     side.audio ? "Audio" : "Video", live->uiChannelId, live->uiPeerChannelId);
    }
    ++*side.seq;
    Release(live, side);
}

// Writes what is left of the packet in flight: the bytes written by this
// call when they complete it, 0 when it stays in flight (short or
// would-block write) or was dropped.
int32_t WriteRest(stru_TRAS_LIVE_TX *live, const MediaSide &side, PFUN_TRAS_MEDIA_WRITE write, void *ctx) {
    stru_TRAS_LIVE_PACKET &p = *side.pkt;
    const uint8_t *data = TrasStream_NodePacket(p.pstNode);
    const int32_t n = write(ctx, data + p.uiSent, p.uiLen - p.uiSent);
    if (n == 0) {
        live->ucBlocked = 1;
        return 0;
    }
    if (n < 0 || static_cast<uint32_t>(n) > p.uiLen - p.uiSent) {
        // The slot closes itself on a failure; video restarts at a key frame
        // wherever it goes next.
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_WARN, "live %s packet dropped on a failed write, ChannelID is %u",
                       side.audio ? "audio" : "video", live->uiChannelId);
        Release(live, side);
        if (!side.audio) live->ucJumpIFrame = 1;
        return 0;
    }
    p.uiSent += static_cast<uint32_t>(n);
    if (p.uiSent < p.uiLen) return 0;
    Completed(live, side);
    return n;
}

// Continues the packet in flight; its head is written again (the same bytes:
// the sequence number moves only when a packet is complete).
int32_t Continue(stru_TRAS_LIVE_TX *live, const MediaSide &side, PFUN_TRAS_MEDIA_WRITE write, void *ctx) {
    stru_TRAS_LIVE_PACKET &p = *side.pkt;
    const uint32_t len = TrasStream_PutNodeHead(&live->stTx, p.pstNode, side.audio ? 1 : 0);
    if (len != p.uiLen || p.uiSent >= p.uiLen) {
        if (side.audio) {
            COS_LOG_ERR(TRAS_LOGSTR, "Send Remain Audio Error. ARemainLen=%d, ASendLen=%d,NodeDataLen=%d",
                        static_cast<int>(p.uiLen - p.uiSent), static_cast<int>(p.uiSent), static_cast<int>(len));
        } else {
            COS_LOG_ERR(TRAS_LOGSTR, "Send Remain Video Error. VRemainLen=%d, VSendLen=%d,NodeDataLen=%d",
                        static_cast<int>(p.uiLen - p.uiSent), static_cast<int>(p.uiSent), static_cast<int>(len));
        }
        Release(live, side);
        return 0;
    }
    return WriteRest(live, side, write, ctx);
}

// Starts the next packet of one media type: 0, or the bytes written when
// the packet went out whole; *stop is set when the pass must end here (a description
// change holds the packet, or it is still in flight).
int32_t StartNew(stru_TRAS_LIVE_TX *live, const MediaSide &side, PFUN_TRAS_MEDIA_WRITE write, void *ctx,
                 bool *stop) {
    stru_MEDT_NODE *node = nullptr;
    if (side.audio) {
        if (live->hARead == nullptr) return 0;
        node = Medt_Aread_GetNewData(live->hARead);
    } else {
        if (live->hVRead == nullptr) return 0;
        if (live->ucJumpIFrame) {
            Medt_VStream_SetReadHandle(live->hVRead);
            live->ucJumpIFrame = 0;
        }
        node = Medt_Vread_GetOneNode(live->hVRead);
    }
    if (node == nullptr) return 0;
    const uint32_t len = TrasStream_PutNodeHead(&live->stTx, node, side.audio ? 1 : 0);
    if (len == 0) {
        Release(live, side);
        return 0;
    }
    *side.pkt = {node, len, 0};
    if (node->stFrame.ucParamChg.load(std::memory_order_acquire) != 0) {
        live->ucSrcChange = 1;
        *stop = true;
        return 0;
    }
    const int32_t done = WriteRest(live, side, write, ctx);
    // A packet still in flight must end before another starts: the two would
    // interleave on the wire.
    if (side.pkt->pstNode != nullptr) *stop = true;
    return done;
}

}  // namespace

int32_t TrasStream_LiveSendPass(stru_TRAS_LIVE_TX *pstLive, PFUN_TRAS_MEDIA_WRITE pfunWrite, void *pvCtx) {
    stru_TRAS_LIVE_TX *live = pstLive;
    live->ucBlocked = 0;
    if (live->stAudio.pstNode != nullptr) return Continue(live, Side(live, true), pfunWrite, pvCtx);
    if (live->stVideo.pstNode != nullptr) return Continue(live, Side(live, false), pfunWrite, pvCtx);
    bool stop = false;
    int32_t done = StartNew(live, Side(live, true), pfunWrite, pvCtx, &stop);
    if (stop) return done;
    done += StartNew(live, Side(live, false), pfunWrite, pvCtx, &stop);
    return done;
}

void TrasStream_LiveDropPending(stru_TRAS_LIVE_TX *pstLive) {
    if (pstLive->stAudio.pstNode != nullptr) Release(pstLive, Side(pstLive, true));
    if (pstLive->stVideo.pstNode != nullptr) Release(pstLive, Side(pstLive, false));
    pstLive->ucJumpIFrame = 1;
}
