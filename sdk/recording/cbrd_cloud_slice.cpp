// The stream slicer of cloud uploads (see cbrd_cloud_slice.h).
//
// Pairs (time = seconds of a base, stamp = ms from it) are compared as
// instants, time x 1000 + stamp in 64 bits, so a stamp reset at a day change
// neither moves a slice end backwards nor hides a key frame.
#include "cbrd_cloud_slice.h"

#include <new>
#include <vector>

#include "cbrd.h"
#include "cbrd_int.h"
#include "cos_log.h"
#include "itrd_json.h"
#include "mecf.h"
#include "medt_astream.h"
#include "medt_vstream.h"
#include "mefc_lcr.h"
#include "merd_data.h"

namespace {

constexpr uint32_t kKeyGapMs = 1000;  // key frames closer than this share one entry

// One index entry per key frame kept. uiOffset is the slice length before the frame's first
// packet, so it is that packet's byte position inside the slice. Cbrd_StreamSendLastData writes
// the three fields as stamp, time, offset, not in the order they are declared.
struct stru_CBRD_STREAM_FRAMESEQ {
    uint32_t uiOffset;
    uint32_t uiStamp;
    uint32_t uiTime;
};

// Figures of one finished slice, copied from the slicer before its counters are reset and turned
// into the slice-information JSON by SendSliceInfo. uiIndexPos is the packet byte count, which is
// where the index block begins; uiIndexSize is that block's length.
struct stru_CBRD_SLICE_INF {
    uint32_t uiSliceSize;
    uint32_t uiIndexPos;
    uint32_t uiIndexSize;
    uint32_t uiStartTime;
    uint32_t uiStartStamp;
    uint32_t uiEndTime;
    uint32_t uiEndStamp;
};

// Time 100 with stamp 250 gives 100250. The 64-bit product keeps a time above about 4.29 million
// seconds from wrapping, which 32-bit arithmetic would do.
uint64_t Instant(uint32_t uiTime, uint32_t uiStamp) {
    return static_cast<uint64_t>(uiTime) * 1000u + uiStamp;
}

// Writes v most significant byte first at p, whatever the host's byte order, so 0x01020304 becomes
// 01 02 03 04. p needs four bytes of room.
void PutBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// State of one slicer. Its parts are the current slice's packet length, its first and latest pairs
// and its pending key entries, all reset by Cbrd_StreamSendLastData, plus totals and the upload
// task, which last across slices. The caller of Cbrd_StreamOpen owns it, and Cbrd_StreamClose
// frees it.
struct stru_CBRD_STREAM {
    uint32_t uiCam = 0;
    // Every byte handed to the task across all slices, counting packets, index blocks and filler.
    // It is never reset, so 0 means nothing has been sent yet.
    uint32_t uiSendLen = 0;
    // Packet bytes of the current slice only; the index and filler are not counted. It returns to
    // 0 when the slice ends, which is how NotePair recognises a slice's first packet.
    uint32_t uiSliceLen = 0;
    // Fixed per slicer from Cbrd_StreamCalcSliceSize; each completed slice is padded to exactly
    // this many bytes.
    uint32_t uiSliceSize = 0;
    uint32_t uiStartTime = 0;
    uint32_t uiStartStamp = 0;
    uint32_t uiEndTime = 0;
    uint32_t uiEndStamp = 0;
    // Set when a slice end failed or a head went in without its body. Every send and slice end
    // then returns 1.
    uint32_t bBroken = 0;
    uint64_t ullCid = 0;
    struct_MEDT_AV_DES stDes{};
    // Key-frame entries of the current slice in the order taken. Its size also reserves index
    // space in Cbrd_StreamSliceLenExceed.
    std::vector<stru_CBRD_STREAM_FRAMESEQ> vecFrameSeq;
    MECS_TASK hTask = nullptr;
};

// Returns ret on a null handle after logging; the log text names hStream whatever argument is
// checked. Getters pass 0, so for them a null handle reads as an empty value, not as an error.
#define CBRD_STREAM_CHK(h, ret)                                                                  \
    do {                                                                                         \
        if ((h) == nullptr) {                                                                    \
            COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(hStream)", "COS_NULL"); \
            return (ret);                                                                        \
        }                                                                                        \
    } while (0)

// One shared table of client functions, built on first use. SendSliceInfo reads pfunSendSliceInfo
// from it through an atomic load at each slice end.
stru_CBRD_STREAM_FUNS &Cbrd_GetStreamFuns() {
    static stru_CBRD_STREAM_FUNS funs;
    return funs;
}

// Four bytes per pixel, rounded up to CBRD_SLICE_ALIGN and raised to CBRD_SLICE_MIN. 1920x1080
// gives 8294400, rounded to 8298496. 320x240 gives 307200, rounded to 311296 and raised to 524288.
// The product is taken in 64 bits, so 65536x65536 gives 2^34 and returns 0 instead of wrapping.
uint32_t Cbrd_StreamCalcSliceSize(uint32_t uiWidth, uint32_t uiHeight) {
    const uint64_t raw = static_cast<uint64_t>(uiWidth) * uiHeight * 4u;
    const uint64_t up = (raw + CBRD_SLICE_ALIGN - 1) / CBRD_SLICE_ALIGN * CBRD_SLICE_ALIGN;
    if (up > UINT32_MAX) return 0;
    return up < CBRD_SLICE_MIN ? CBRD_SLICE_MIN : static_cast<uint32_t>(up);
}

CBRD_STREAM Cbrd_StreamOpen(uint32_t /*uiBusId*/, uint32_t uiCam, uint32_t uiWidth, uint32_t uiHeight,
                            PFUN_CBRD_SLICE_EVENTS pfunEvents, void *pvUser) {
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[stream] open ,cam:%d,width:%u,height:%u", static_cast<int>(uiCam), uiWidth,
                 uiHeight);
    // A size that wraps 32 bits would give slices too small for the frames.
    const uint32_t size = Cbrd_StreamCalcSliceSize(uiWidth, uiHeight);
    if (size == 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[stream] slice size overflow,width:%u,height:%u", uiWidth, uiHeight);
        return nullptr;
    }
    auto *s = new (std::nothrow) stru_CBRD_STREAM();
    if (s == nullptr) return nullptr;
    s->uiCam = uiCam;
    s->uiSliceSize = size;
    // The cid is read once here and reported with the information of every slice.
    s->ullCid = Mecf_ParamGet_Cid();
    // Every upload task is opened for the alarm-recording business.
    s->hTask = Mecs_TaskOpen(33, uiCam, 2, size, pfunEvents, pvUser);
    if (s->hTask == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[stream] cstask open fail");
        delete s;
        return nullptr;
    }
    return s;
}

// The task is closed without waiting and the slicer freed at once, so the handle must not be used
// afterwards. A slice still open is not ended here; call Cbrd_StreamSendLastData first to keep it.
uint32_t Cbrd_StreamClose(CBRD_STREAM hStream) {
    CBRD_STREAM_CHK(hStream, 2);
    Mecs_TaskCloseAsync(hStream->hTask);
    delete hStream;
    return 0;
}

// Shared tail of both SetPara variants. A failed read or a zero width or height returns 1 and
// leaves the stored description unchanged; otherwise the whole description replaces the old one.
static uint32_t TakeDes(CBRD_STREAM s, uint32_t uiRet, const struct_MEDT_AV_DES &d, uint32_t uiId) {
    if (uiRet != 0 || d.stVideoDes.uiWidth == 0 || d.stVideoDes.uiHeight == 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[stream] get des err,hfile:0x%x", uiId);
        return 1;
    }
    s->stDes = d;
    return 0;
}

uint32_t Cbrd_StreamSetPara(CBRD_STREAM hStream, uint32_t uiReaderId) {
    CBRD_STREAM_CHK(hStream, 2);
    struct_MEDT_AV_DES d{};
    return TakeDes(hStream, Mefc_LCR_GetPrivateDes(uiReaderId, &d), d, uiReaderId);
}

uint32_t Cbrd_StreamSetParaSv(CBRD_STREAM hStream, uint32_t uiReaderId) {
    CBRD_STREAM_CHK(hStream, 2);
    struct_MEDT_AV_DES d{};
    return TakeDes(hStream, Merd_GetReaderDes(uiReaderId, &d), d, uiReaderId);
}

// Writes straight into the stored description. The audio part keeps its previous value when no
// audio handle is given, and the result is 0 whenever the video handle is non-null.
uint32_t Cbrd_StreamSetParaEx(CBRD_STREAM hStream, stru_MEDT_VREAD_HANDLE *hVideoHandle,
                              stru_MEDT_AREAD_HANDLE *hAudioHandle) {
    CBRD_STREAM_CHK(hStream, 2);
    if (hVideoHandle == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(hVideoHandle)", "COS_NULL");
        return 2;
    }
    Medt_VStream_ReadStreamInfo(hVideoHandle, &hStream->stDes.stVideoDes);
    if (hAudioHandle != nullptr) Medt_AStream_ReadStreamInfo(hAudioHandle, &hStream->stDes.stAudioDes);
    return 0;
}

// The slice start on its first byte; the end only ever moves later.
static void NotePair(CBRD_STREAM s, uint32_t uiTime, uint32_t uiStamp) {
    // The first packet at (10, 900) sets start and end to it. A later (11, 100) is 11100 > 10900
    // and moves the end; a late (10, 950) is 10950 and leaves it. Callers run this before adding
    // the packet's length, so uiSliceLen is still 0 for a slice's first packet.
    if (s->uiSliceLen == 0) {
        s->uiStartTime = s->uiEndTime = uiTime;
        s->uiStartStamp = s->uiEndStamp = uiStamp;
    } else if (Instant(uiTime, uiStamp) > Instant(s->uiEndTime, s->uiEndStamp)) {
        s->uiEndTime = uiTime;
        s->uiEndStamp = uiStamp;
    }
}

// An entry for a key frame unless one was taken less than a second before.
static void NoteKey(CBRD_STREAM s, uint32_t uiTime, uint32_t uiStamp) {
    if (!s->vecFrameSeq.empty()) {
        const auto &last = s->vecFrameSeq.back();
        const uint64_t now = Instant(uiTime, uiStamp);
        const uint64_t prev = Instant(last.uiTime, last.uiStamp);
        // The last entry (100, 200) is 100200. A key at (100, 900) is 700 ms later and is dropped;
        // one at (101, 300) is 1100 ms later and is added. An instant earlier than the last entry
        // is always added.
        if (now >= prev && now - prev < kKeyGapMs) return;
    }
    // The offset is uiSliceLen before the packet is counted, so this runs before the caller adds
    // the length.
    s->vecFrameSeq.push_back({s->uiSliceLen, uiStamp, uiTime});
}

// Zero bytes succeed without calling the task, so an empty head or body is accepted. Any other
// failure is logged and returned, and callers decide whether the slicer breaks.
static uint32_t AddBuf(CBRD_STREAM s, const uint8_t *p, uint32_t uiLen) {
    if (uiLen == 0) return 0;
    const uint32_t ret = Mecs_TaskAddBuf(s->hTask, 1, p, uiLen);
    if (ret != 0) COS_LOG_CALLERR(CBRD_LOGSTR, "Mecs_ChanTaskAddBuf", ret);
    return ret;
}

// Takes a packet the caller has already checked with Cbrd_StreamSliceLenExceed; no limit is
// checked here. A refusal by the task returns 1 without marking the slicer broken, and the
// counters stay as they were.
uint32_t Cbrd_StreamSendPacket(CBRD_STREAM hStream, const uint8_t *pucPacket, uint32_t uiLen, uint32_t uiTime,
                               uint32_t uiStamp, uint32_t bKeyFrame) {
    CBRD_STREAM_CHK(hStream, 2);
    // A null packet is accepted only with zero length.
    if (hStream->bBroken != 0 || (pucPacket == nullptr && uiLen != 0)) return 1;
    if (AddBuf(hStream, pucPacket, uiLen) != 0) return 1;
    // Key entry first: its offset is the slice length before this packet.
    if (bKeyFrame != 0) NoteKey(hStream, uiTime, uiStamp);
    NotePair(hStream, uiTime, uiStamp);
    hStream->uiSliceLen += uiLen;
    hStream->uiSendLen += uiLen;
    return 0;
}

uint32_t Cbrd_StreamSendOnePacket(CBRD_STREAM hStream, const uint8_t *pucHead, uint32_t uiHeadLen,
                                  const uint8_t *pucBody, uint32_t uiBodyLen, uint32_t uiTime, uint32_t uiStamp) {
    CBRD_STREAM_CHK(hStream, 2);
    if (hStream->bBroken != 0) return 1;
    // A fresh slice has room for the slice size less the index head and one reserved entry, 524288
    // - 20 = 524268 bytes at the minimum size. Cbrd_StreamSendLastData on an empty slice returns 0
    // without sending, so the second check is what refuses an oversized packet.
    if (Cbrd_StreamSliceLenExceed(hStream, uiHeadLen + uiBodyLen) != 0) {
        if (Cbrd_StreamSendLastData(hStream) != 0) return 1;
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] slice end");
        // Larger than a whole slice: refused before any byte goes out.
        if (Cbrd_StreamSliceLenExceed(hStream, uiHeadLen + uiBodyLen) != 0) return 1;
    }
    if (AddBuf(hStream, pucHead, uiHeadLen) != 0) return 1;
    if (AddBuf(hStream, pucBody, uiBodyLen) != 0) {
        // The head went in alone: the slice no longer holds whole packets.
        hStream->bBroken = 1;
        return 1;
    }
    NotePair(hStream, uiTime, uiStamp);
    hStream->uiSliceLen += uiHeadLen + uiBodyLen;
    hStream->uiSendLen += uiHeadLen + uiBodyLen;
    return 0;
}

// Pulls a frame's packets one by one from Merd_Data_GetPacket and sends each with
// Cbrd_StreamSendOnePacket. Results of 0 or below fail, 2 marks the last packet, and any other
// positive value asks for another round. A failure part-way leaves the earlier packets in the
// slice.
static uint32_t SendFrame(CBRD_STREAM s, stru_MERD_PKT_TASK *pstPktTask, stru_MEDT_AVFRAME *pstFrame,
                          uint32_t uiPieceCnt, uint32_t uiTime, uint32_t uiStamp, uint32_t bKeyFrame) {
    // Frame type 1 is the store's key frame.
    const uint8_t flags = bKeyFrame != 0 ? 1 : 0;
    for (bool first = true;; first = false) {
        uint8_t *head = nullptr;
        uint8_t *body = nullptr;
        uint32_t headLen = 0;
        uint32_t bodyLen = 0;
        const int32_t r = Merd_Data_GetPacket(pstPktTask, pstFrame, uiPieceCnt, flags, uiStamp, uiTime, &head,
                                              &headLen, &body, &bodyLen);
        if (r == 0) {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[stream] frame err");
            return 1;
        }
        if (r < 0) {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[stream] invalid stream");
            return 1;
        }
        if (first && bKeyFrame != 0) {
            // The entry must point into the slice that gets the frame's first
            // packet: a slice it would not fit in is ended first.
            if (Cbrd_StreamSliceLenExceed(s, headLen + bodyLen) != 0) {
                if (Cbrd_StreamSendLastData(s) != 0) return 1;
                COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] slice end");
            }
            // NoteKey may still skip the entry when a key frame was taken less than kKeyGapMs
            // before. After a slice end its offset is 0.
            NoteKey(s, uiTime, uiStamp);
        }
        // This runs its own slice check again, now counting any entry just added.
        if (Cbrd_StreamSendOnePacket(s, head, headLen, body, bodyLen, uiTime, uiStamp) != 0) return 1;
        if (r == 2) return 0;
    }
}

// Both refuse a broken slicer before any packet is fetched. Audio passes 0 as the key flag, so
// audio frames sent this way never make index entries.
uint32_t Cbrd_StreamSendVFrame(CBRD_STREAM hStream, stru_MERD_PKT_TASK *pstPktTask, stru_MEDT_AVFRAME *pstFrame,
                               uint32_t uiPieceCnt, uint32_t uiTime, uint32_t uiStamp, uint32_t bKeyFrame) {
    CBRD_STREAM_CHK(hStream, 2);
    if (hStream->bBroken != 0) return 1;
    return SendFrame(hStream, pstPktTask, pstFrame, uiPieceCnt, uiTime, uiStamp, bKeyFrame);
}

uint32_t Cbrd_StreamSendAFrame(CBRD_STREAM hStream, stru_MERD_PKT_TASK *pstPktTask, stru_MEDT_AVFRAME *pstFrame,
                               uint32_t uiPieceCnt, uint32_t uiTime, uint32_t uiStamp) {
    CBRD_STREAM_CHK(hStream, 2);
    if (hStream->bBroken != 0) return 1;
    return SendFrame(hStream, pstPktTask, pstFrame, uiPieceCnt, uiTime, uiStamp, 0);
}

// Returns 1 when uiLen more packet bytes would leave no room for the index written at slice end:
// the current entries, the head, and one entry reserved for a key frame the packet may start. At
// size 524288 with 500000 used and three entries, the need is 500000 + len + 36 + 8 + 12, so 24232
// bytes fit and 24233 do not. A null handle returns 2, which callers read as exceeded.
uint32_t Cbrd_StreamSliceLenExceed(CBRD_STREAM hStream, uint32_t uiLen) {
    CBRD_STREAM_CHK(hStream, 2);
    const uint64_t need = static_cast<uint64_t>(hStream->uiSliceLen) + uiLen +
                          static_cast<uint64_t>(hStream->vecFrameSeq.size()) * CBRD_IDEX_ENTRY + CBRD_IDEX_HEAD +
                          CBRD_IDEX_ENTRY;
    return hStream->uiSliceSize < need ? 1 : 0;
}

// The index block goes through the same task call as the packets, right after them, so it starts
// at uiIndexPos.
static uint32_t SendInf(CBRD_STREAM s, const uint8_t *pucBlock, uint32_t uiLen) {
    return AddBuf(s, pucBlock, uiLen);
}

// Pads the slice to its fixed size through the task, so each completed slice holds uiSliceSize
// bytes.
static uint32_t SendEmptyBuf(CBRD_STREAM s, uint32_t uiLen) {
    const uint32_t ret = Mecs_TaskFillData(s->hTask, uiLen);
    if (ret != 0) COS_LOG_CALLERR(CBRD_LOGSTR, "Mecs_ChanTaskFillData", ret);
    return ret;
}

// pucKey names the JSON item and pucLogKey is used only in the log line, so the two may differ in
// case, as for indexpos.
static uint32_t AddNum(ITRD_JSON *o, const char *pucKey, const char *pucLogKey, double v) {
    if (iTrd_Json_AddItemToObject(o, pucKey, iTrd_Json_CreateNumber(v)) != 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "failed to add item: %s", pucLogKey);
        return 1;
    }
    return 0;
}

// Builds {type, filesize, cid, extension{index, start and end pairs, audio and video description}}
// and hands it to the client's slice-info function. Errors from the adds are or-ed together, so
// every add is tried and a single check frees the tree.
static uint32_t SendSliceInfo(CBRD_STREAM s, const stru_CBRD_SLICE_INF &inf) {
    ITRD_JSON *root = iTrd_Json_CreateObject();
    if (root == nullptr) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "iTrd_Json_CreateObject", 1);
        return 1;
    }
    uint32_t err = AddNum(root, "type", "type", 2);
    err |= AddNum(root, "filesize", "filesize", inf.uiSliceSize);
    err |= AddNum(root, "cid", "cid", static_cast<double>(s->ullCid));
    ITRD_JSON *ext = iTrd_Json_CreateObject();
    if (ext == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "failed to create object(extension)");
        iTrd_Json_Delete(root);
        return 1;
    }
    const struct_MEDT_AV_DES &d = s->stDes;
    err |= AddNum(ext, "indexpos", "indexPos", inf.uiIndexPos);
    err |= AddNum(ext, "indexsize", "indexSize", inf.uiIndexSize);
    err |= AddNum(ext, "starttime", "starttime", inf.uiStartTime);
    err |= AddNum(ext, "startstamp", "startStamp", inf.uiStartStamp);
    err |= AddNum(ext, "endtime", "endtime", inf.uiEndTime);
    err |= AddNum(ext, "endstamp", "endStamp", inf.uiEndStamp);
    err |= AddNum(ext, "audio_type", "audio_type", d.stAudioDes.uiAudioType);
    err |= AddNum(ext, "channel", "channel", d.stAudioDes.uiChannel);
    err |= AddNum(ext, "audio_depth", "audio_depth", d.stAudioDes.uiDepth);
    err |= AddNum(ext, "sample_rate", "sample_rate", d.stAudioDes.uiSampleRate);
    err |= AddNum(ext, "video_type", "video_type", d.stVideoDes.uiVideoType);
    err |= AddNum(ext, "video_width", "video_width", d.stVideoDes.uiWidth);
    err |= AddNum(ext, "video_height", "video_height", d.stVideoDes.uiHeight);
    // Until this succeeds the extension belongs to no tree, so it is freed on its own before root.
    if (iTrd_Json_AddItemToObject(root, "extension", ext) != 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "failed to add item: extension");
        iTrd_Json_Delete(ext);
        err = 1;
    }
    if (err != 0) {
        iTrd_Json_Delete(root);
        return 1;
    }
    // The client takes the object over only when it accepts it.
    if (Cbrd_GetStreamFuns().pfunSendSliceInfo.load()(s->hTask, root) != 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "failed to add sliceinfo");
        iTrd_Json_Delete(root);
        return 1;
    }
    return 0;
}

// Ends the current slice in this order: build the index from the pending entries, clear them and
// the slice length, then send the index, pad with filler and hand over the slice information. The
// counters are reset before sending, so a failure leaves nothing to retry, and each failure also
// marks the slicer broken.
uint32_t Cbrd_StreamSendLastData(CBRD_STREAM hStream) {
    CBRD_STREAM_CHK(hStream, 2);
    CBRD_STREAM s = hStream;
    if (s->bBroken != 0) return 1;
    if (s->uiSliceLen == 0) {
        COS_LOG_WARN(CBRD_LOGSTR, "CBRD[Stream] Cam:%d slice len is zero", static_cast<int>(s->uiCam));
        return 0;
    }
    // A slice without key frames still ends, with an index of only its 8-byte head and a count of
    // 0.
    if (s->vecFrameSeq.empty())
        COS_LOG_WARN(CBRD_LOGSTR, "CBRD[Stream] Cam:%d frameseq is empty", static_cast<int>(s->uiCam));
    const uint32_t n = static_cast<uint32_t>(s->vecFrameSeq.size());
    std::vector<uint8_t> block;
    try {
        block.resize(CBRD_IDEX_HEAD + static_cast<size_t>(n) * CBRD_IDEX_ENTRY);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    // Layout: the tag, the entry count, then 12 bytes per entry as stamp, time and offset, all
    // big-endian. Two entries give 8 + 24 = 32 bytes, with the second entry at byte 20.
    uint8_t *p = block.data();
    p[0] = 'i';
    p[1] = 'd';
    p[2] = 'e';
    p[3] = 'x';
    PutBe32(p + 4, n);
    for (uint32_t i = 0; i < n; ++i) {
        const auto &e = s->vecFrameSeq[i];
        PutBe32(p + 8 + 12 * i, e.uiStamp);
        PutBe32(p + 12 + 12 * i, e.uiTime);
        PutBe32(p + 16 + 12 * i, e.uiOffset);
    }
    s->vecFrameSeq.clear();
    const uint32_t blockLen = static_cast<uint32_t>(block.size());
    const stru_CBRD_SLICE_INF inf{s->uiSliceSize, s->uiSliceLen, blockLen,     s->uiStartTime,
                                  s->uiStartStamp, s->uiEndTime, s->uiEndStamp};
    // Taken in 64 bits so a length near UINT32_MAX cannot wrap below the slice size.
    const uint64_t total = static_cast<uint64_t>(s->uiSliceLen) + blockLen;
    s->uiSliceLen = 0;
    // A slice that cannot be completed leaves the task's slice accounting
    // off: nothing more goes to it.
    if (total > s->uiSliceSize) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Stream] cur slice send len exceed the slicelen, curslicelen:%u,slicelen:%u",
                    static_cast<uint32_t>(total), s->uiSliceSize);
        s->bBroken = 1;
        return 1;
    }
    if (SendInf(s, block.data(), blockLen) != 0) {
        s->bBroken = 1;
        return 1;
    }
    s->uiSendLen += blockLen;
    // With size 524288, 500000 packet bytes and two entries, the block is 32 bytes, the total
    // 500032 and the filler 24256.
    const uint32_t fill = s->uiSliceSize - static_cast<uint32_t>(total);
    if (fill != 0) {
        if (SendEmptyBuf(s, fill) != 0) {
            s->bBroken = 1;
            return 1;
        }
        s->uiSendLen += fill;
    }
    if (SendSliceInfo(s, inf) != 0) {
        s->bBroken = 1;
        return 1;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Stream] Cam:%d send  Sliceinfo, SliceSize :%d, IndexPos:%d, Indexlen :%d",
                 static_cast<int>(s->uiCam), static_cast<int>(inf.uiSliceSize), static_cast<int>(inf.uiIndexPos),
                 static_cast<int>(inf.uiIndexSize));
    return 0;
}

// Sets the end pair unconditionally, even to an earlier instant, unlike NotePair. Later packets of
// the same slice move it only when they are later than this value, and a new slice's first packet
// replaces it.
uint32_t Cbrd_StreamSetSliceEndTime(CBRD_STREAM hStream, uint32_t uiTime, uint32_t uiStamp) {
    CBRD_STREAM_CHK(hStream, 2);
    hStream->uiEndTime = uiTime;
    hStream->uiEndStamp = uiStamp;
    return 0;
}

// Packet bytes of the current slice, without index or filler; 0 right after a slice end.
uint32_t Cbrd_StreamSliceSendlen(CBRD_STREAM hStream) {
    CBRD_STREAM_CHK(hStream, 0);
    return hStream->uiSliceLen;
}
uint32_t Cbrd_StreamGetSliceSize(CBRD_STREAM hStream) {
    CBRD_STREAM_CHK(hStream, 0);
    return hStream->uiSliceSize;
}
// Total across all slices, index blocks and filler included.
uint32_t Cbrd_StreamGetSendLen(CBRD_STREAM hStream) {
    CBRD_STREAM_CHK(hStream, 0);
    return hStream->uiSendLen;
}
// 1 while the upload task reports itself busy; callers check this before sending more.
uint32_t Cbrd_StreamNeedWaitSend(CBRD_STREAM hStream) {
    CBRD_STREAM_CHK(hStream, 0);
    return Mecs_TaskIsBusy(hStream->hTask) != 0 ? 1 : 0;
}
uint32_t Cbrd_StreamIsBroken(CBRD_STREAM hStream) {
    CBRD_STREAM_CHK(hStream, 0);
    return hStream->bBroken;
}
