// Recording sending: one packet at a time from the local record reader into
// the file record's packet buffer, then written with partial-write
// bookkeeping (tras_stream_pkt.h holds the contract). Send thread only.
#include <cstring>

#include "cos_log.h"
#include "tras_base.h"
#include "tras_stream_pkt.h"

namespace {

// The next stored packet of a private file into buf, with ucNaluEnd set.
// The file marks a packet that continues a NAL unit; the wire marks the
// packet after which the unit goes on. So a packet inside a frame waits for
// the next one, read ahead into the file record; when the reader has
// nothing yet, the packet itself waits there (0 is returned) and the next
// step tries again. The reader's end or error met reading ahead is given
// out after the packet.
int32_t NextPrivate(stru_TRAS_FILE_HANDLE *f, const stru_TRAS_FILE_READER *rd, uint8_t *buf, uint32_t size,
                    stru_TRAS_PRIVATE_PACKET *pkt) {
    stru_TRAS_PRIVATE_AHEAD &ahead = f->stAhead;
    int32_t n = ahead.iLen;
    if (n < 0) {
        ahead.iLen = 0;
        return n;
    }
    if (n > 0) {
        if (static_cast<uint32_t>(n) > size) return -1;
        std::memcpy(buf, ahead.aucData, static_cast<size_t>(n));
        *pkt = ahead.stPkt;
        ahead.iLen = 0;
    } else {
        n = rd->pfunReadPrivate(rd->pvCtx, f, buf, size, pkt);
        if (n <= 0) return n;
    }
    pkt->ucNaluEnd = 1;
    if (pkt->ucPosType == 1 || pkt->ucPosType == 2) {
        const int32_t next = rd->pfunReadPrivate(rd->pvCtx, f, ahead.aucData, sizeof(ahead.aucData), &ahead.stPkt);
        if (next == 0) {
            std::memcpy(ahead.aucData, buf, static_cast<size_t>(n));
            ahead.stPkt = *pkt;
            ahead.iLen = n;
            return 0;
        }
        ahead.iLen = next;
        if (next > 0 && ahead.stPkt.ucKind == pkt->ucKind && ahead.stPkt.ucNalStart == 0) pkt->ucNaluEnd = 0;
    }
    f->ucMediaKind = pkt->ucKind;
    return n;
}

// Builds the next packet; false when there is none to write now (the
// result to return is in *ret).
bool BuildPacket(stru_TRAS_FILE_TX *ftx, const stru_TRAS_FILE_READER *rd, int32_t *ret) {
    stru_TRAS_FILE_HANDLE *f = ftx->pstFile;
    *ret = 0;
    if (f->ucReaderKind == 1) {
        if (f->enFileState == EN_TRAS_FILE_STATE_END || f->enFileState == EN_TRAS_FILE_STATE_ERROR) {
            TrasStream_PackFileEnd(&ftx->stTx, f, f->enFileState == EN_TRAS_FILE_STATE_END ? 1 : 0);
            return true;
        }
        stru_TRAS_PRIVATE_PACKET pkt{};
        const int32_t n = NextPrivate(f, rd, f->aucPacket + TRAS_FILE_PRIVATE_OFF, TRAS_FILE_PRIVATE_MAX, &pkt);
        if (n == -1 || n == -2) {
            TrasStream_PackFileEnd(&ftx->stTx, f, n == -2 ? 1 : 0);
            return true;
        }
        if (n <= 0) return false;
        const int32_t r = TrasStream_PackPrivatePacket(&ftx->stTx, f, &pkt);
        if (r < 0) {
            // A stored packet that does not fit is a read error of the file.
            f->enFileState = EN_TRAS_FILE_STATE_ERROR;
            return false;
        }
        if (r == 0) {
            ftx->ucSrcChange = 1;
            return false;
        }
        return true;
    }
    switch (f->enFileState) {
        case EN_TRAS_FILE_STATE_END:
        case EN_TRAS_FILE_STATE_ERROR:
            TrasStream_PackFileEnd(&ftx->stTx, f, f->enFileState == EN_TRAS_FILE_STATE_END ? 1 : 0);
            return true;
        case EN_TRAS_FILE_STATE_READ: {
            f->uiNaluNum = 0;
            if (rd->pfunReadFrame(rd->pvCtx, f) != 0 || f->uiNaluNum > TRAS_FILE_NALU_MAX) {
                COS_LOG_ERR(TRAS_LOGSTR, "recording read failed, ChannelID is %u", ftx->uiChannelId);
                f->enFileState = EN_TRAS_FILE_STATE_ERROR;
                ftx->ucClose = 1;
                *ret = -1;
                return false;
            }
            uint64_t len = 0;
            for (uint32_t i = 0; i < f->uiNaluNum; ++i) len += f->auiNaluLen[i];
            if (len == 0 || len > UINT32_MAX) {
                f->enFileState = EN_TRAS_FILE_STATE_END;
                *ret = -1;
                return false;
            }
            f->uiFrameLen = static_cast<uint32_t>(len);
            f->uiFrameDone = 0;
            f->uiNaluIdx = 0;
            f->uiNaluLeft = 0;
            f->enFileState = EN_TRAS_FILE_STATE_PACKING;
            return TrasStream_PackFileFrame(&ftx->stTx, f) != 0;
        }
        case EN_TRAS_FILE_STATE_PACKING:
            return TrasStream_PackFileFrame(&ftx->stTx, f) != 0;
        default:
            return false;
    }
}

}  // namespace

int32_t TrasStream_FileSendStep(stru_TRAS_FILE_TX *pstFileTx, const stru_TRAS_FILE_READER *pstReader,
                                PFUN_TRAS_MEDIA_WRITE pfunWrite, void *pvCtx) {
    stru_TRAS_FILE_TX *ftx = pstFileTx;
    stru_TRAS_FILE_HANDLE *f = ftx->pstFile;
    ftx->ucBlocked = 0;
    if (f == nullptr) return -1;
    if (f->uiPacketLeft == 0) {
        if (f->enFileState == EN_TRAS_FILE_STATE_FINISHED) return 0;
        int32_t ret = 0;
        if (!BuildPacket(ftx, pstReader, &ret)) return ret;
    }
    const int32_t n = TrasStream_WriteFilePacket(f, pfunWrite, pvCtx, &ftx->ucBlocked);
    if (n > 0) {
        ftx->ullSentBytes += f->uiPacketLen;
        if (ftx->ucLogged == 0) {
            ftx->ucLogged = 1;
            COS_LOG_INFO(TRAS_LOGSTR, "Send First Audio Frame, ChannelID is %u, PeerChannelID is %u",
                         ftx->uiChannelId, ftx->uiPeerChannelId);
        }
    }
    return n;
}
