// Media packets of stream channels: heads, the packing of recordings and the
// reassembly of received frames into play caches (tras_stream_pkt.h holds the
// wire and the thread rules). Every length a peer sends is checked against
// the message that carries it before anything is copied; a packet that does
// not add up is a loss, never a partial copy.
#include "tras_stream_pkt.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cos_log.h"
#include "medt_playcache.h"
#include "tras_base.h"
#include "tras_wire.h"
#include "fuzz/tras_stream_pkt_fuzz.h"

namespace {

// Receive-side offsets, counted from the "$".
constexpr uint32_t kRxType = 1;
// These offsets are the send-side offsets less the ten bytes of tunnel and channel heads that
// PutCommon writes in front of "$". For example, the flags go out at byte 14 and are read here at
// 4, and the day field is written at 26 and read at 16.
constexpr uint32_t kRxMediaLen = 2;
constexpr uint32_t kRxFlags = 4;
constexpr uint32_t kRxFrameLen = 8;
constexpr uint32_t kRxTimeStamp = 12;
constexpr uint32_t kRxTimeDay = 16;
// A received end message is TRAS_MEDIA_END_LEN less the bytes before "$" and less the trailing
// "#", so its flags byte at kRxFlags is its last byte.
constexpr uint32_t kRxEndLen = TRAS_MEDIA_END_LEN - TRAS_MEDIA_BODY_OFF - 1;  // "$" to the flags

// Writes the most significant byte first; GetU32 reads the same order back.
inline void PutU32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t GetU32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A packet without the follow flag opens a frame; a packet with it continues the frame opened
// before it.
inline bool IsFirst(uint8_t ucFlags) { return (ucFlags & TRAS_MEDIA_FLAG_FOLLOW) == 0; }

// The first 14 bytes: tunnel and channel heads, "$", media type, media length.
void PutCommon(uint8_t *p, const stru_TRAS_MEDIA_TX *tx, uint8_t type, uint32_t tunnelLen, uint32_t mediaLen) {
    TrasWire_PutU16(p, TRAS_MEDIA_TUNNEL_TYPE);
    // Both lengths are cut to 16 bits. The callers in this file cap payloads (node payload limit,
    // TRAS_MEDIA_PIECE_MAX), which keeps head, payload and trailer small.
    TrasWire_PutU16(p + 2, static_cast<uint16_t>(tunnelLen));
    TrasWire_PutU16(p + 4, TRAS_MEDIA_CLASS);
    TrasWire_PutU16(p + 6, tx->usPeerServiceId);
    TrasWire_PutU16(p + 8, tx->usPeerChannelId);
    p[10] = TRAS_MEDIA_MARK;
    p[11] = type;
    TrasWire_PutU16(p + 12, static_cast<uint16_t>(mediaLen));
}

// Returns a reference, so FramePacket's increment advances the counter of the packet's own media
// type. Video and audio number their packets independently.
uint16_t &SeqOf(stru_TRAS_MEDIA_TX *tx, uint8_t type) {
    return type == TRAS_MEDIA_VIDEO ? tx->usVideoSeq : tx->usAudioSeq;
}

// The head of a recording's packet: the frame's fields, the media type's
// current sequence number.
stru_TRAS_MEDIA_HEAD FileHead(stru_TRAS_MEDIA_TX *tx, const stru_TRAS_FILE_HANDLE *f, uint8_t flags) {
    stru_TRAS_MEDIA_HEAD head{};
    // Only media kind 1 is sent as video; every other value goes out as audio.
    head.ucMediaType = f->ucMediaKind == 1 ? TRAS_MEDIA_VIDEO : TRAS_MEDIA_AUDIO;
    head.ucFlags = flags;
    head.usSeq = SeqOf(tx, head.ucMediaType);
    head.uiFrameLen = f->uiFrameLen;
    head.uiTimeStamp = f->uiTimeStamp;
    head.uiTimeDay = f->uiTimeDay;
    return head;
}

// Heads a packet whose payload already sits at payloadOff in the packet
// buffer: the head goes right in front of it, "#" right behind it.
uint32_t FramePacket(stru_TRAS_MEDIA_TX *tx, stru_TRAS_FILE_HANDLE *f, const stru_TRAS_MEDIA_HEAD &head,
                     uint32_t payloadOff, uint32_t payloadLen) {
    // The head ends exactly at payloadOff. With a payload at offset 30 and a head of 12 bytes, the
    // packet starts at 18 and is 12 + payload + 1 bytes long. The sequence number is advanced only
    // after the head has carried it.
    const uint32_t h = TrasStream_MediaHeadLen(head.ucFlags, tx->ucKind);
    f->uiPacketOff = payloadOff - h;
    TrasStream_PutMediaHead(f->aucPacket + f->uiPacketOff, tx, &head, payloadLen);
    f->aucPacket[payloadOff + payloadLen] = TRAS_MEDIA_TRAILER;
    f->uiPacketLen = h + payloadLen + 1;
    f->uiPacketLeft = f->uiPacketLen;
    ++SeqOf(tx, head.ucMediaType);
    return f->uiPacketLen;
}

// ------------------------------------------------------------- receive side

// A loss: the frame in assembly (if any) is given up, video waits for an
// IDR. Logged once per run of losses ("CancelPacket" when a frame was given
// up), and the run's length when the next frame gets through, so a peer
// sending garbage cannot flood the log.
int32_t Loss(stru_TRAS_MEDIA_RX *rx, bool video, const char *why) {
    // Slot 0 is video and slot 1 is audio, both in astFrame and in auiLosses.
    const int idx = video ? 0 : 1;
    stru_TRAS_MEDIA_FRAME &fr = rx->astFrame[idx];
    // Only the first loss of a run warns; Commit resets the counter once a frame gets through.
    if (rx->auiLosses[idx]++ == 0) {
        COS_LOG_WARN(TRAS_LOGSTR, "%s (%s, %s), ChannelID is %u, PeerChannelID is %u",
                     fr.pucBuf != nullptr ? "CancelPacket" : "media packet lost", why, video ? "video" : "audio",
                     rx->uiChannelId, rx->uiPeerChannelId);
    }
    // Cancelling gives the reserved room back to the cache. The null pucBuf then makes later
    // fragments of this frame fail as fragments without their frame.
    if (fr.pucBuf != nullptr) {
        if (video)
            Medt_VPlay_CancelFrameBuff(rx->pstVideo);
        else
            Medt_Aplay_CancelFrameBuff(rx->pstAudio);
        fr.pucBuf = nullptr;
    }
    // Until a first IDR packet arrives, ParseMedia discards non-IDR video without logging. Loss
    // always returns -1.
    if (video) rx->ucNeedIFrame.store(1, std::memory_order_release);
    return -1;
}

// A packet dropped without a loss: logged once per receive record and reason.
int32_t Drop(stru_TRAS_MEDIA_RX *rx, uint8_t reason, const char *text, uint32_t value) {
    // Each reason is one bit of ucDropLogged, cleared only by TrasStream_InitMediaRx. A drop
    // leaves any frame in assembly untouched and returns 0.
    if ((rx->ucDropLogged & reason) == 0) {
        rx->ucDropLogged |= reason;
        COS_LOG_WARN(TRAS_LOGSTR, text, value, rx->uiChannelId);
    }
    return 0;
}

// One bit per drop reason, so all of them fit in the ucDropLogged byte.
enum : uint8_t {
    kDropMark = 0x01,
    kDropType = 0x02,
    kDropShortEnd = 0x04,
    kDropLiveEnd = 0x08,
    kDropEndFlags = 0x10,
};

int32_t EndMarker(stru_TRAS_MEDIA_RX *rx, const uint8_t *msg, uint32_t len, bool video) {
    // The logged length adds back the bytes before "$" and the trailer, so it is on the same scale
    // as TRAS_MEDIA_END_LEN.
    if (len < kRxEndLen) {
        return Drop(rx, kDropShortEnd, "end marker of %u bytes dropped, ChannelID is %u", len + TRAS_MEDIA_BODY_OFF + 1);
    }
    // A message longer than an end marker that still claims media length 1 is a malformed data
    // packet.
    if (len != kRxEndLen) return Loss(rx, video, "media length 1 on a data packet");
    // Live streams do not report an end; only recordings do.
    if (rx->ucLive != 0) return Drop(rx, kDropLiveEnd, "end marker on a live stream dropped (%u), ChannelID is %u", video);
    const uint8_t flags = msg[kRxFlags];
    // Flag 1 ORs in one type's bit, so the two markers of a complete recording (see
    // TrasStream_PackFileEnd) leave both bits set. Flag 0, sent alone for an incomplete one,
    // overwrites everything with the error value.
    if (flags == 1) {
        rx->ucEndReport.fetch_or(video ? TRAS_MEDIA_END_VIDEO : TRAS_MEDIA_END_AUDIO);
    } else if (flags == 0) {
        rx->ucEndReport.store(TRAS_MEDIA_END_ERROR);
    } else {
        return Drop(rx, kDropEndFlags, "end marker flags %u dropped, ChannelID is %u", flags);
    }
    return 0;
}

// Room for a whole frame in the play cache: 0 with the room, 1 full for now,
// -1 refused (a frame the ring can never hold is a loss, not a wait).
int32_t Reserve(stru_TRAS_MEDIA_RX *rx, bool video, stru_TRAS_MEDIA_FRAME &fr) {
    uint32_t err = 0;
    // The whole frame is reserved at once, and each fragment is then copied straight into it.
    fr.pucBuf = video ? Medt_VPlay_GetFrameBuff(rx->pstVideo, fr.uiFrameLen, &err)
                      : Medt_APlay_GetFrameBuff(rx->pstAudio, fr.uiFrameLen, &err);
    if (fr.pucBuf != nullptr) return 0;
    if (err != EN_MEDT_PLAY_ERR_NOROOM) return Loss(rx, video, "play cache refused the frame");
    // 1002 is both "full for now" and "can never fit": the largest frame tells them apart.
    uint32_t maxLen = 0;
    // The largest frame the ring holds decides. If it is 100000, a 120000-byte frame is a loss,
    // while an 80000-byte frame returns 1. ParseMedia then leaves that message uncounted for the
    // caller to offer again.
    const uint32_t q = video ? Medt_VPlay_GetMaxFrameLen(rx->pstVideo, &maxLen)
                             : Medt_APlay_GetMaxFrameLen(rx->pstAudio, &maxLen);
    if (q != 0 || maxLen == 0) return Loss(rx, video, "play cache without a ring");
    if (fr.uiFrameLen > maxLen) return Loss(rx, video, "frame longer than the play cache");
    return 1;
}

int32_t Commit(stru_TRAS_MEDIA_RX *rx, bool video, stru_TRAS_MEDIA_FRAME &fr) {
    // Only video carries the IDR mark.
    const uint32_t r = video ? Medt_Vplay_SetFrameInfo(rx->pstVideo, fr.ucIdr ? MEDT_PLAY_FRAME_I : 0, fr.uiTimeDay,
                                                       fr.uiTimeStamp, fr.uiFrameLen)
                             : Medt_Aplay_SetFrameInfo(rx->pstAudio, fr.uiTimeDay, fr.uiTimeStamp, fr.uiFrameLen);
    if (r != 0) return Loss(rx, video, "play cache refused the commit");
    // After a successful commit the frame belongs to the cache, so a later Loss must not cancel
    // it.
    fr.pucBuf = nullptr;
    uint32_t &losses = rx->auiLosses[video ? 0 : 1];
    // A run of one loss was already told in full by Loss's warning, so only longer runs get a
    // count.
    if (losses > 1) {
        COS_LOG_INFO(TRAS_LOGSTR, "%u %s packets lost before this frame, ChannelID is %u", losses,
                     video ? "video" : "audio", rx->uiChannelId);
    }
    losses = 0;
    uint8_t &logged = video ? rx->ucVideoLogged : rx->ucAudioLogged;
    // The first committed frame is logged once per media type and receive record.
    if (logged == 0) {
        logged = 1;
        COS_LOG_INFO(TRAS_LOGSTR, "Recv First %s Frame, ChannelID is %u, PeerChannelID is %u",
                     video ? "Video" : "Audio", rx->uiChannelId, rx->uiPeerChannelId);
    }
    return 0;
}

// A checked packet into its frame: 0, 1 (hold), -1 (loss).
int32_t Assemble(stru_TRAS_MEDIA_RX *rx, bool video, bool idr, uint8_t flags, const uint8_t *data, uint32_t payload,
                 const uint8_t *msg) {
    const bool first = IsFirst(flags);
    // With no cache for this type, the packet is consumed and discarded, and the frame slot is
    // left untouched.
    if ((video ? rx->pstVideo : rx->pstAudio) == nullptr) return 0;
    stru_TRAS_MEDIA_FRAME &fr = rx->astFrame[video ? 0 : 1];
    if (first) {
        if (fr.pucBuf != nullptr) {
            // Loss cancels the open frame and sets ucNeedIFrame. An IDR video packet, or any audio
            // packet, then goes on to open the new frame, and the IDR clears the wait below.
            Loss(rx, video, "new frame before the last one ended");
            // The lost frame breaks the pictures after it until an IDR.
            if (video && !idr) return -1;
        }
        // Only first-packet heads carry the frame length and timestamp.
        const uint32_t frameLen = GetU32(msg + kRxFrameLen);
        // The payload must fit in the declared frame, so the copy below stays inside the
        // reservation.
        if (payload > frameLen) return Loss(rx, video, "payload beyond the frame length");
        if (idr) rx->ucNeedIFrame.store(0, std::memory_order_release);
        fr.ucIdr = idr ? 1 : 0;
        fr.uiFrameLen = frameLen;
        fr.uiTimeStamp = GetU32(msg + kRxTimeStamp);
        // Only kind 2 heads carry the day field; other kinds record 0.
        fr.uiTimeDay = rx->ucKind == 2 ? GetU32(msg + kRxTimeDay) : 0;
        fr.uiDone = 0;
        // On a hold (1) the fields are set but pucBuf stays null. The re-offered message is a
        // first packet again and sets them anew.
        const int32_t r = Reserve(rx, video, fr);
        if (r != 0) return r;
    } else if (fr.pucBuf == nullptr) {
        return Loss(rx, video, "fragment without its frame");
    } else if (payload > fr.uiFrameLen - fr.uiDone) {
        return Loss(rx, video, "fragment beyond the frame length");
    }
    std::memcpy(fr.pucBuf + fr.uiDone, data, payload);
    fr.uiDone += payload;
    // Without the last flag the frame stays open for the next fragment.
    if ((flags & TRAS_MEDIA_FLAG_LAST) == 0) return 0;
    // A 3000-byte frame whose last fragment ends at 2900 is a loss, and its reservation is
    // cancelled.
    if (fr.uiDone != fr.uiFrameLen) return Loss(rx, video, "last fragment leaves the frame short");
    return Commit(rx, video, fr);
}

}  // namespace

// Follow heads have one length on every kind; first heads on kind 2 are longer by the day field.
uint32_t TrasStream_MediaHeadLen(uint8_t ucFlags, uint8_t ucKind) {
    if (!IsFirst(ucFlags)) return TRAS_MEDIA_HEAD_FOLLOW;
    return ucKind == 2 ? TRAS_MEDIA_HEAD_FIRST_DAY : TRAS_MEDIA_HEAD_FIRST;
}

uint32_t TrasStream_PutMediaHead(uint8_t *pucOut, const stru_TRAS_MEDIA_TX *pstTx,
                                 const stru_TRAS_MEDIA_HEAD *pstHead, uint32_t uiPayloadLen) {
    const uint32_t h = TrasStream_MediaHeadLen(pstHead->ucFlags, pstTx->ucKind);
    // The tunnel length covers head, payload and the "#". The media length counts from
    // TRAS_MEDIA_LEN_ORIGIN and leaves out the "#".
    PutCommon(pucOut, pstTx, pstHead->ucMediaType, h + uiPayloadLen + 1, h - TRAS_MEDIA_LEN_ORIGIN + uiPayloadLen);
    pucOut[14] = pstHead->ucFlags;
    pucOut[15] = 0;  // reserved
    TrasWire_PutU16(pucOut + 16, pstHead->usSeq);
    // Follow heads end at the sequence number. First heads add the frame length and timestamp, and
    // on kind 2 the day at byte 26.
    if (h > TRAS_MEDIA_HEAD_FOLLOW) {
        PutU32(pucOut + 18, pstHead->uiFrameLen);
        PutU32(pucOut + 22, pstHead->uiTimeStamp);
        if (h == TRAS_MEDIA_HEAD_FIRST_DAY) PutU32(pucOut + 26, pstHead->uiTimeDay);
    }
    // Returns the head length; the payload must already sit, or be put, right behind the head.
    return h;
}

uint32_t TrasStream_PutNodeHead(const stru_TRAS_MEDIA_TX *pstTx, stru_MEDT_NODE *pstNode, uint8_t ucAudio) {
    const uint32_t len = pstNode->stFrame.usLen;
    // A payload too long for the node's kind returns 0 and leaves the node unchanged.
    if (len > (ucAudio ? MEDT_ANODE_PAYLOAD : MEDT_VNODE_PAYLOAD)) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "node payload %u too long", len);
        return 0;
    }
    stru_TRAS_MEDIA_HEAD head{};
    head.ucMediaType = ucAudio ? TRAS_MEDIA_AUDIO : TRAS_MEDIA_VIDEO;
    head.ucFlags = pstNode->stFrame.ucPacketFlag;
    // Reads the current sequence number without advancing it, unlike FramePacket.
    head.usSeq = ucAudio ? pstTx->usAudioSeq : pstTx->usVideoSeq;
    head.uiFrameLen = pstNode->uiFrameLen;  // the first node's is the whole frame
    head.uiTimeStamp = pstNode->uiTimeStamp;
    head.uiTimeDay = pstNode->uiDayBase;
    const uint32_t h = TrasStream_MediaHeadLen(head.ucFlags, pstTx->ucKind);
    // Longer heads start the packet earlier. A first head on kind 2 starts it at
    // MEDT_NODE_HEADROOM - TRAS_MEDIA_HEAD_FIRST_DAY.
    pstNode->usPacketStart = static_cast<uint16_t>(MEDT_NODE_HEADROOM - h);
    TrasStream_PutMediaHead(TrasStream_NodePacket(pstNode), pstTx, &head, len);
    pstNode->stFrame.pucData[len] = TRAS_MEDIA_TRAILER;
    // The whole packet length: head, payload and "#".
    return h + len + 1;
}

uint32_t TrasStream_PackFileFrame(stru_TRAS_MEDIA_TX *pstTx, stru_TRAS_FILE_HANDLE *pstFile) {
    stru_TRAS_FILE_HANDLE *f = pstFile;
    // Outside the packing state nothing is built and 0 is returned.
    if (f->enFileState != EN_TRAS_FILE_STATE_PACKING) return 0;
    // uiFrameDone < uiFrameLen makes a zero-length frame an error. The subtraction form checks
    // that the frame lies in its buffer without overflowing.
    if (f->pucFrame == nullptr || f->uiNaluNum > TRAS_FILE_NALU_MAX || f->uiFrameDone >= f->uiFrameLen ||
        f->uiFrameStart > f->uiFrameBufLen || f->uiFrameLen > f->uiFrameBufLen - f->uiFrameStart) {
        COS_LOG_ERR(TRAS_LOGSTR, "file frame out of its buffer: start %u len %u done %u buffer %u nalus %u",
                    f->uiFrameStart, f->uiFrameLen, f->uiFrameDone, f->uiFrameBufLen, f->uiNaluNum);
        f->enFileState = EN_TRAS_FILE_STATE_ERROR;
        return 0;
    }
    // Units of length 0 carry nothing: skip to the next one with bytes.
    while (f->uiNaluLeft == 0 && f->uiNaluIdx < f->uiNaluNum) {
        f->uiNaluLeft = f->auiNaluLen[f->uiNaluIdx];
        if (f->uiNaluLeft == 0) ++f->uiNaluIdx;
    }
    // If no unit is left with bytes, or a unit is longer than the rest of the frame, the handle
    // moves to the error state.
    if (f->uiNaluLeft == 0 || f->uiNaluLeft > f->uiFrameLen - f->uiFrameDone) {
        COS_LOG_ERR(TRAS_LOGSTR, "file frame units do not add up to %u bytes (unit %u)", f->uiFrameLen,
                    f->uiNaluIdx);
        f->enFileState = EN_TRAS_FILE_STATE_ERROR;
        return 0;
    }
    // A unit above TRAS_MEDIA_PIECE_MAX is split over several calls, with CONTINUE set on every
    // piece but its last.
    const uint32_t piece = std::min(f->uiNaluLeft, TRAS_MEDIA_PIECE_MAX);
    // Only the packet with nothing done yet is first; all later ones carry the follow flag and the
    // shorter head.
    stru_TRAS_MEDIA_HEAD head = FileHead(pstTx, f, f->uiFrameDone == 0 ? 0 : TRAS_MEDIA_FLAG_FOLLOW);
    f->uiNaluLeft -= piece;
    if (f->uiNaluLeft > 0) {
        head.ucFlags |= TRAS_MEDIA_FLAG_CONTINUE;
    } else {
        ++f->uiNaluIdx;
    }
    if (f->ucKeyFrame) head.ucFlags |= TRAS_MEDIA_NAL_IDR;
    const uint8_t *src = f->pucFrame + f->uiFrameStart + f->uiFrameDone;
    f->uiFrameDone += piece;
    // The packet that completes the frame carries LAST and switches to READ, so further calls
    // return 0 until the state is set back to packing.
    if (f->uiFrameDone == f->uiFrameLen) {
        head.ucFlags |= TRAS_MEDIA_FLAG_LAST;
        f->enFileState = EN_TRAS_FILE_STATE_READ;
    }
    // FramePacket then starts the packet at this offset less the actual head length.
    const uint32_t payloadOff = TRAS_MEDIA_HEAD_FIRST_DAY;  // room for the longest head
    std::memcpy(f->aucPacket + payloadOff, src, piece);
    return FramePacket(pstTx, f, head, payloadOff, piece);
}

int32_t TrasStream_PackPrivatePacket(stru_TRAS_MEDIA_TX *pstTx, stru_TRAS_FILE_HANDLE *pstFile,
                                     const stru_TRAS_PRIVATE_PACKET *pstPkt) {
    stru_TRAS_FILE_HANDLE *f = pstFile;
    const stru_TRAS_PRIVATE_PACKET &p = *pstPkt;
    // The stored packet lies in [38, 38 + 1440); its payload must lie in it
    // and leave the byte after it for the "#".
    if (p.ucPosType > 3 || p.uiDataOff > TRAS_FILE_PRIVATE_MAX || p.uiDataLen > TRAS_FILE_PRIVATE_MAX - p.uiDataOff ||
        p.uiDataLen > TRAS_MEDIA_PIECE_MAX) {
        COS_LOG_ERR(TRAS_LOGSTR, "private packet refused: type %u offset %u length %u",
                    static_cast<unsigned>(p.ucPosType), p.uiDataOff, p.uiDataLen);
        return -1;
    }
    // Position types: 0 is a whole frame in one packet, 1 opens a frame, 2 continues it and 3
    // closes it.
    static constexpr uint8_t kPosFlags[4] = {TRAS_MEDIA_FLAG_LAST, 0, TRAS_MEDIA_FLAG_FOLLOW,
                                             TRAS_MEDIA_FLAG_LAST | TRAS_MEDIA_FLAG_FOLLOW};
    bool changed = false;
    // Only opening packets carry frame fields. Types 2 and 3 reuse those stored by an earlier type
    // 1.
    if (p.ucPosType <= 1) {
        f->uiFrameLen = p.uiFrameLen;
        f->uiTimeDay = p.uiTimeDay;
        f->uiTimeStamp = p.uiTimeStamp;
        f->ucKeyFrame = p.ucKeyFrame ? 1 : 0;
        changed = p.ucDesChanged != 0;
    }
    stru_TRAS_MEDIA_HEAD head = FileHead(pstTx, f, kPosFlags[p.ucPosType]);
    // ucNaluEnd 1 closes the unit; any other value marks more of it to come.
    if (p.ucNaluEnd == 1) {
        ++f->uiNaluIdx;
    } else {
        head.ucFlags |= TRAS_MEDIA_FLAG_CONTINUE;
    }
    if (f->ucKeyFrame) head.ucFlags |= TRAS_MEDIA_NAL_IDR;
    // READ follows the packets that close a frame (types 0 and 3); the others keep the handle
    // packing.
    f->enFileState = (p.ucPosType == 0 || p.ucPosType == 3) ? EN_TRAS_FILE_STATE_READ : EN_TRAS_FILE_STATE_PACKING;
    // The payload stays where it was stored, and the head is written in front of it.
    FramePacket(pstTx, f, head, TRAS_FILE_PRIVATE_OFF + p.uiDataOff, p.uiDataLen);
    // Returns 0 when the opening packet reports a changed description, 1 otherwise, and -1 for a
    // refused packet.
    return changed ? 0 : 1;
}

uint32_t TrasStream_PackFileEnd(stru_TRAS_MEDIA_TX *pstTx, stru_TRAS_FILE_HANDLE *pstFile, uint8_t ucComplete) {
    const uint8_t types[2] = {TRAS_MEDIA_VIDEO, TRAS_MEDIA_AUDIO};
    // A complete recording sends a video and an audio marker with flag 1. Otherwise a single video
    // marker with flag 0 goes out, which EndMarker on the receiver stores as an error.
    const uint32_t count = ucComplete ? 2 : 1;
    for (uint32_t i = 0; i < count; ++i) {
        // The markers lie back to back from the buffer's start, each TRAS_MEDIA_END_LEN bytes long
        // with media length 1.
        uint8_t *m = pstFile->aucPacket + i * TRAS_MEDIA_END_LEN;
        PutCommon(m, pstTx, types[i], TRAS_MEDIA_END_LEN, 1);
        m[14] = ucComplete ? 1 : 0;
        m[15] = TRAS_MEDIA_TRAILER;
    }
    pstFile->uiPacketOff = 0;
    pstFile->uiPacketLen = count * TRAS_MEDIA_END_LEN;
    pstFile->uiPacketLeft = pstFile->uiPacketLen;
    pstFile->enFileState = EN_TRAS_FILE_STATE_FINISHED;
    return pstFile->uiPacketLen;
}

int32_t TrasStream_WriteFilePacket(stru_TRAS_FILE_HANDLE *pstFile, PFUN_TRAS_MEDIA_WRITE pfunWrite, void *pvCtx,
                                   uint8_t *pucBlocked) {
    stru_TRAS_FILE_HANDLE *f = pstFile;
    // With nothing pending, or fields that point outside the buffer, 0 is returned without calling
    // the writer.
    if (f->uiPacketLeft == 0 || f->uiPacketLeft > f->uiPacketLen || f->uiPacketOff > TRAS_FILE_PACKET_BUF ||
        f->uiPacketLen > TRAS_FILE_PACKET_BUF - f->uiPacketOff) {
        return 0;
    }
    // Resumes behind the bytes already written. With a packet of 500 bytes and 200 left, writing
    // starts at byte 300 of the packet.
    const uint8_t *rest = f->aucPacket + f->uiPacketOff + (f->uiPacketLen - f->uiPacketLeft);
    const int32_t n = pfunWrite(pvCtx, rest, f->uiPacketLeft);
    // The writer's 0 means blocked: the flag is only ever set here, never cleared, and nothing is
    // consumed.
    if (n == 0) {
        *pucBlocked = 1;
        return 0;
    }
    // A negative or over-long write count returns 0 and leaves the remaining count as it was.
    if (n < 0 || static_cast<uint32_t>(n) > f->uiPacketLeft) return 0;
    f->uiPacketLeft -= static_cast<uint32_t>(n);
    // A nonzero return comes only when the packet is finished, and it is the count of that last
    // write alone.
    return f->uiPacketLeft == 0 ? n : 0;
}

int32_t TrasStream_ParseMedia(stru_TRAS_MEDIA_RX *pstRx, const uint8_t *pucMsg, uint32_t uiLen) {
    stru_TRAS_MEDIA_RX *rx = pstRx;
    // An empty or unmarked message is dropped and warned about once per record.
    if (pucMsg == nullptr || uiLen < 2 || pucMsg[0] != TRAS_MEDIA_MARK) {
        return Drop(rx, kDropMark, "media packet of %u bytes without its mark dropped, ChannelID is %u", uiLen);
    }
    const uint8_t type = pucMsg[kRxType];
    if (type != TRAS_MEDIA_VIDEO && type != TRAS_MEDIA_AUDIO) {
        return Drop(rx, kDropType, "media type %u dropped, ChannelID is %u", type);
    }
    const bool video = type == TRAS_MEDIA_VIDEO;
    // Bytes 2 and 3, the media length, must be present.
    if (uiLen < kRxMediaLen + 2) return Loss(rx, video, "packet too short");
    const uint32_t mediaLen = TrasWire_GetU16(pucMsg + kRxMediaLen);
    // End markers are recognised by media length 1 before any data-packet check.
    if (mediaLen == 1) return EndMarker(rx, pucMsg, uiLen, video);
    if (uiLen <= kRxFlags) return Loss(rx, video, "packet too short");
    const uint8_t flags = pucMsg[kRxFlags];
    const bool idr = video && (flags & TRAS_MEDIA_FLAG_TYPE) == TRAS_MEDIA_NAL_IDR;
    // While waiting for an IDR, non-IDR video is discarded unlogged and its bytes are not counted.
    if (video && !idr && rx->ucNeedIFrame.load(std::memory_order_acquire) != 0) return -1;
    // The media length must be what the message holds behind it, and the
    // head the flags call for must fit in it.
    if (mediaLen != uiLen - (TRAS_MEDIA_LEN_ORIGIN - TRAS_MEDIA_BODY_OFF)) {
        return Loss(rx, video, "media length disagrees with the message");
    }
    // The head length is counted from "$", matching the message.
    const uint32_t head = TrasStream_MediaHeadLen(flags, rx->ucKind) - TRAS_MEDIA_BODY_OFF;
    if (uiLen < head) return Loss(rx, video, "head longer than the packet");
    const uint32_t payload = uiLen - head;
    if (payload > TRAS_MEDIA_PIECE_MAX) return Loss(rx, video, "payload above 1400 bytes");
    // Counted once consumed: a held message is offered again.
    const int32_t r = Assemble(rx, video, idr, flags, pucMsg + head, payload, pucMsg);
    if (r != 1) rx->ullRecvBytes.fetch_add(mediaLen, std::memory_order_relaxed);
    return r;
}

void TrasStream_InitMediaRx(stru_TRAS_MEDIA_RX *pstRx, uint8_t ucKind, uint8_t ucLive, uint32_t uiChannelId,
                            uint32_t uiPeerChannelId, stru_MEDT_PLAY_CACHE *pstVideo, stru_MEDT_PLAY_CACHE *pstAudio) {
    stru_TRAS_MEDIA_RX *rx = pstRx;
    // ucKind 2 selects first heads with the day field, both when packing and when parsing.
    rx->ucKind = ucKind;
    rx->ucLive = ucLive;
    rx->uiChannelId = uiChannelId;
    rx->uiPeerChannelId = uiPeerChannelId;
    rx->pstVideo = pstVideo;
    rx->pstAudio = pstAudio;
    // Frames are zeroed without cancelling any reservation; TrasStream_ResetMediaRx is the call
    // that returns reserved room to the caches.
    rx->ucNeedIFrame.store(0);
    rx->ucEndReport.store(0);
    rx->ullRecvBytes.store(0);
    rx->ucVideoLogged = rx->ucAudioLogged = rx->ucDropLogged = 0;
    rx->auiLosses[0] = rx->auiLosses[1] = 0;
    rx->astFrame[0] = {};
    rx->astFrame[1] = {};
}

void TrasStream_ResetMediaRx(stru_TRAS_MEDIA_RX *pstRx) {
    // Only open frames are given up. Loss counters, log marks, the end report and the IDR wait are
    // kept.
    if (pstRx->astFrame[0].pucBuf != nullptr && pstRx->pstVideo != nullptr) Medt_VPlay_CancelFrameBuff(pstRx->pstVideo);
    if (pstRx->astFrame[1].pucBuf != nullptr && pstRx->pstAudio != nullptr) Medt_Aplay_CancelFrameBuff(pstRx->pstAudio);
    pstRx->astFrame[0] = {};
    pstRx->astFrame[1] = {};
}

int32_t TrasStream_Media_FuzzOne(const uint8_t *pucData, size_t uiSize) {
    if (pucData == nullptr || uiSize == 0) return -1;
    constexpr uint32_t kFuzzUser = 0xFFF0;  // a channel id no stream takes
    // Bit 0 of the setup byte selects kind 2; bit 1 makes the stream live.
    const uint8_t setup = pucData[0];
    stru_MEDT_PLAY_CACHE *v =
        Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, kFuzzUser, 0, MEDT_VIDEO_H264_NALU, 480, 640);
    stru_MEDT_PLAY_CACHE *a = Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, kFuzzUser, 0, MEDT_AUDIO_AAC, 48000, 1, 16);
    // The record is static and is initialised again on every call.
    static stru_TRAS_MEDIA_RX rx;
    TrasStream_InitMediaRx(&rx, (setup & 1) ? 2 : 1, (setup & 2) ? 1 : 0, kFuzzUser, kFuzzUser, v, a);
    int32_t fed = 0;
    size_t off = 1;
    // Each message is a two-byte length followed by that many bytes; a length past the end is cut
    // to what remains.
    while (off + 2 <= uiSize) {
        const size_t len = std::min<size_t>(TrasWire_GetU16(pucData + off), uiSize - off - 2);
        // Exactly the message: an overread is caught.
        const std::vector<uint8_t> exact(pucData + off + 2, pucData + off + 2 + len);
        // An empty message is passed as null, which the mark check drops.
        TrasStream_ParseMedia(&rx, exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(len));
        off += 2 + len;
        ++fed;
    }
    // Leftover reservations are cancelled before the caches are deleted.
    TrasStream_ResetMediaRx(&rx);
    if (v != nullptr) Medt_VPlay_deleteWriteHandle(v);
    if (a != nullptr) Medt_APlay_deleteWriteHandle(a);
    // Returns the number of messages fed, or -1 for empty input.
    return fed;
}
