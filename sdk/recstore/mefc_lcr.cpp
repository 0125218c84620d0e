// Private readers of the local record reader: the reader table, opening by
// recording name, packets and frames across the data files of an event.
//
// The handle table's lock guards taking, finding and releasing readers; a
// reader is then used by one thread at a time. Frame reads never sleep: a
// live file with nothing new gives 0 at once. Every packet is checked
// against the head length its flags and extension announce before a field
// is read, and a frame never grows past the length its first packet gave.
#include <cstring>
#include <mutex>
#include <span>

#include "cos_handle.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "mefc_mp4demuxer.h"
#include "merd_cfg.h"
#include "mefc_lcr.h"
#include "merd_data.h"
#include "merd_data_int.h"

namespace {

constexpr const char *kLog = "PID_MEFC_READER";
constexpr uint32_t kNameMax = 255;
constexpr uint32_t kNamePartMax = 24;
// Negative returns of Decode, kept apart from the -1 and -2 that the frame reader returns.
constexpr int32_t kPktBad = -100;      // packet refused, read on
constexpr int32_t kFrameLost = -101;   // frame dropped, resync at a key frame
constexpr uint32_t kKindVideo = 1;
constexpr uint32_t kKindAudio = 2;
constexpr uint32_t kSeekFilesMax = 64;  // files a seek may step over

// Plain records: the handle table allocates them zeroed and keeps them.
struct Assembler {
    // Reassembly state of one frame; a.kind 0 means no frame is in progress.
    uint8_t *buf;     // the slot's frame buffer (see Reader)
    // Capacity of buf; `filled` counts bytes copied so far, `total` is the length the frame's
    // first packet announced.
    uint32_t size;
    uint32_t filled;
    uint32_t total;
    uint32_t timeLow, timeHigh;
    // Set after a lost video frame; video then drops frames until a key frame arrives.
    uint8_t resync;
    uint8_t kind;     // 0 none, 1 video, 2 audio
    uint8_t frameType;
    // Next expected 8-bit packet sequence, indexed by kind (1 video, 2 audio); it wraps from 255
    // to 0.
    uint8_t nextSeq[3];
};

enum : uint8_t { kTypeMp4 = 0, kTypeOutside = 1, kTypePrivate = 2 };

struct Reader {
    uint8_t ucType;
    // uiDataReader: id from Merd_OpenDataReader, 0 when none is open. stCurrent: event info of the
    // data file now open, advanced on each file switch.
    uint64_t ullInner;       // demuxer id or the outside reader's handle
    uint32_t uiCam;
    uint32_t uiDataReader;
    uint32_t uiReadMod;
    // uiReadMod is passed to every Merd_OpenDataReader: 0 for open mode 2, otherwise 1.
    uint32_t uiEndHigh, uiEndLow;  // all bits set: no end
    // Latched description-change flag, reported and cleared by the next frame returned or the next
    // packet-info call.
    uint32_t uiDesChanged;
    stru_CBRD_EVENT_INF stEvent;
    stru_CBRD_EVENT_INF stCurrent;
    uint8_t aucPkt[MEFC_LCR_PKT_BUF];
    // asmb.buf is the slot's one frame buffer (COS_MALLOC): an MP4 sample or
    // the frame being reassembled. It stays with the slot across closes and
    // grows only when too small, so the 32 slots keep at most 32 buffers;
    // freed when the table is destroyed.
    Assembler asmb;
};

// Destructor the handle table calls for each record: frees the frame buffer, then the record.
void FreeReader(void *p) {
    COS_FREE(static_cast<Reader *>(p)->asmb.buf);
    COS_FREE(p);
}

// The slot's frame buffer of at least `min` bytes: a smaller one is
// replaced by one of `alloc` bytes. False (logged) when that fails.
bool Reserve(Reader *r, uint32_t min, uint32_t alloc) {
    Assembler &a = r->asmb;
    if (a.buf != nullptr && a.size >= min) return true;
    COS_FREE(a.buf);
    a.buf = static_cast<uint8_t *>(COS_MALLOC(alloc));
    a.size = a.buf != nullptr ? alloc : 0;
    if (a.buf == nullptr) COS_LOG_ERR(kLog, "malloc %u", alloc);
    return a.buf != nullptr;
}

stru_COS_HANDLE_TABLE g_stTable{};
// Single callbacks are atomics read without a lock; the outside reader's five functions sit under
// g_exLock so they change only as a set.
std::atomic<PFUN_MEFC_LCR_EVENTINF> g_pfunEventInf{nullptr};
std::atomic<PFUN_MEFC_LCR_FULLPATH> g_pfunFullPath{nullptr};
std::atomic<PFUN_MEFC_LCR_MEDIATYPE> g_pfunMediaType{nullptr};
struct ExFuns {
    PFUN_MEFC_LCR_OPEN open;
    PFUN_MEFC_LCR_CLOSE close;
    PFUN_MEFC_LCR_GETFRAME frame;
    PFUN_MEFC_LCR_GETDES des;
    PFUN_MEFC_LCR_SEEK seek;
};
std::mutex g_exLock;  // the outside reader's callbacks
ExFuns g_stEx{};

// A copy taken under the lock, so callers invoke the callbacks without holding it.
ExFuns Ex() {
    std::lock_guard<std::mutex> lock(g_exLock);
    return g_stEx;
}

Reader *Find(uint32_t id) {
    auto *r = static_cast<Reader *>(Cos_HandleFind(&g_stTable, id));
    if (r == nullptr) COS_LOG_ERR(kLog, "not find uiUserId[%d]", static_cast<int>(id));
    return r;
}

// A free reader, cleared, with its id; NULL (logged) when all are in use.
Reader *Take(uint32_t *id) {
    void *rec = nullptr;
    if (Cos_HandleTake(&g_stTable, nullptr, id, &rec) != COS_OK) {
        COS_LOG_ERR(kLog, "malloc");
        return nullptr;
    }
    auto *r = static_cast<Reader *>(rec);
    uint8_t *buf = r->asmb.buf;  // kept from the slot's last reader
    const uint32_t size = r->asmb.size;
    *r = Reader{};
    r->asmb.buf = buf;
    r->asmb.size = size;
    return r;
}

// Accepts 1 to 20 digits followed by `stop` and moves p past it: "123-" passes, "-" and "12a"
// fail. On failure p may already have moved.
bool Digits(const char *&p, char stop) {
    const char *s = p;
    while (*p >= '0' && *p <= '9') p++;
    if (p == s || p - s > 20 || *p != stop) return false;
    p++;
    return true;
}

bool PastEnd(const Reader *r, uint32_t high, uint32_t low) {
    if (r->uiEndHigh == UINT32_MAX && r->uiEndLow == UINT32_MAX) return false;
    // Compares the packet's and the end's high and low halves as one Merd_Instant value.
    return Merd_Instant(high, low) > Merd_Instant(r->uiEndHigh, r->uiEndLow);
}

// The next data file of the event; false when the recording ends here.
bool SwitchNextFile(Reader *r) {
    char path[MERD_PATH_LEN];
    stru_CBRD_EVENT_INF next{};
    uint32_t end = 0;
    if (Merd_GetNextData(r->uiCam, &r->stCurrent, path, &next, &end) != COS_OK || end) return false;
    const uint32_t id = Merd_OpenDataReader(path, r->uiReadMod);
    if (id == 0) return false;
    Merd_CloseDataReader(r->uiDataReader);
    r->uiDataReader = id;
    r->stCurrent = next;
    return true;
}

// Returns the frame length when the last packet completes a frame, 0 while more packets are
// needed, kPktBad for a refused packet or a skipped non-key frame, and kFrameLost after dropping a
// partial frame.
int32_t Decode(Reader *r, uint32_t kind, const uint8_t *pkt, uint32_t len) {
    stru_MERD_PKT_VIEW v{};
    // Checks come before any field is read: at least 5 bytes, the magic byte, the 16-bit length at
    // offset 2 plus 4 equal to len (1404 needs 1400), a successful parse, and a head shorter than
    // the packet.
    if (len < 5 || pkt[0] != MERD_REC_MAGIC || Merd_GetU16(pkt + 2) + 4u != len ||
        !Merd_DataParsePacket(std::span<const uint8_t>(pkt, len), &v) || v.uiHeadLen >= len) {
        COS_LOG_ERR(kLog, "reader[%p] uiPacketLen[%u] < %u", static_cast<void *>(r), len, v.uiHeadLen);
        return kPktBad;
    }
    Assembler &a = r->asmb;
    const uint8_t seq = static_cast<uint8_t>(v.usSeq);
    // Drops the frame in progress; only video losses set resync, audio simply starts again at its
    // next first packet.
    auto lose = [&](bool resync) {
        a.kind = 0;
        a.filled = a.total = 0;
        if (resync) a.resync = 1;
        return kFrameLost;
    };
    if (!v.bFirst) {
        // A continuation must match the kind in progress and the expected sequence; a packet from
        // the other stream or a gap drops the frame.
        if (a.kind != kind || seq != a.nextSeq[kind]) {
            COS_LOG_WARN(kLog, "reader[%p] uiFrameLen[%u] ucAVType[%d] seq[%d][%d]", static_cast<void *>(r), a.filled,
                         static_cast<int>(kind), seq, a.nextSeq[kind]);
            return lose(true);
        }
    } else {
        // A new frame cuts off an unfinished one; for video this sets resync, which the type check
        // below clears again only for a key frame.
        if (a.kind != 0 && a.filled != a.total) {
            COS_LOG_WARN(kLog, "reader[%p] uiFrameLen[%u] != uiTotalLen[%d]", static_cast<void *>(r), a.filled,
                         static_cast<int>(a.total));
            if (a.kind == kKindVideo) a.resync = 1;
        }
        if (v.uiFrameLen == 0 || v.uiFrameLen > MEFC_LCR_FRAME_MAX) return lose(kind == kKindVideo);
        // Audio frames always get type 1.
        const uint8_t type = kind == kKindVideo ? (v.ucFlags & MERD_PKT_TYPE_MASK) : 1;
        if (kind == kKindVideo && a.resync && type != MEDT_FRAME_TYPE_I) {
            a.kind = 0;
            return kPktBad;  // waits for a key frame
        }
        if (kind == kKindVideo) a.resync = 0;
        // Half again as much is allocated, so frames growing by up to 50% reuse the buffer.
        const uint32_t want = v.uiFrameLen + v.uiFrameLen / 2;
        if (!Reserve(r, v.uiFrameLen, want)) {
            COS_LOG_ERR(kLog, "reader[%p]  alloc buf %u", static_cast<void *>(r), want);
            return lose(true);
        }
        a.kind = static_cast<uint8_t>(kind);
        a.total = v.uiFrameLen;
        a.filled = 0;
        a.timeLow = v.uiTimeLow;
        a.timeHigh = v.uiTimeHigh;
        a.frameType = type;
    }
    const uint32_t payload = len - v.uiHeadLen;
    // The frame may never grow past the length its first packet announced.
    if (a.filled + payload > a.total) {
        COS_LOG_WARN(kLog, "reader[%p] uiFrameLen[%u] >= uiTotalLen[%d]", static_cast<void *>(r), a.filled + payload,
                     static_cast<int>(a.total));
        return lose(kind == kKindVideo);
    }
    memcpy(a.buf + a.filled, pkt + v.uiHeadLen, payload);
    a.filled += payload;
    a.nextSeq[kind] = static_cast<uint8_t>(seq + 1);
    // A packet without the last flag that leaves the frame exactly full is a loss, since no
    // further payload can fit.
    if (!(v.ucFlags & MERD_PKT_LAST)) {
        if (a.filled < a.total) return 0;
        return lose(kind == kKindVideo);
    }
    if (a.filled != a.total) {
        COS_LOG_WARN(kLog, "reader[%p] uiFrameLen[%u] != uiTotalLen[%d]", static_cast<void *>(r), a.filled,
                     static_cast<int>(a.total));
        return lose(kind == kKindVideo);
    }
    // Marks no frame in progress; buf keeps the finished frame until the next first packet
    // overwrites it.
    a.kind = 0;
    return static_cast<int32_t>(a.total);
}

// Seeks a private reader to a time: steps to the next or previous data
// file of the event while the time lies past or before the candidate's
// index, then to the first key frame at or after it.
uint32_t FindFileByTime(Reader *r, uint32_t high, uint32_t low) {
    const int64_t t = Merd_Instant(high, low);
    uint32_t id = r->uiDataReader;
    stru_CBRD_EVENT_INF cur = r->stCurrent;
    bool other = false;
    for (uint32_t steps = 0; steps < kSeekFilesMax; steps++) {
        uint32_t fl = 0, fh = 0, ll = 0, lh = 0;
        if (Merd_GetFileTime(id, &fl, &fh, &ll, &lh) != COS_OK) break;
        // fl/fh bound the file's start, ll/lh its end; times inside the range, ends included, stop
        // the walk.
        const bool after = t > Merd_Instant(lh, ll);
        const bool before = t < Merd_Instant(fh, fl);
        if (!after && !before) break;
        char path[MERD_PATH_LEN];
        stru_CBRD_EVENT_INF next{};
        uint32_t end = 0;
        const uint32_t found = after ? Merd_GetNextData(r->uiCam, &cur, path, &next, &end)
                                     : Merd_GetPreData(r->uiCam, &cur, path, &next, &end);
        if (found != COS_OK || end) break;
        const uint32_t nid = Merd_OpenDataReader(path, r->uiReadMod);
        if (nid == 0) break;
        COS_LOG_INFO(kLog, "task[%p] uiStartTS[%u] uiStartTSB[%u] uiEndTS[%u] uiEndTSB[%u],aucFileName[%s]",
                     static_cast<void *>(r), fl, fh, ll, lh, path);
        // Closes the file stepped over, unless it is still the reader's own.
        if (id != r->uiDataReader) Merd_CloseDataReader(id);
        id = nid;
        cur = next;
        other = true;
    }
    if (other) {
        Merd_CloseDataReader(r->uiDataReader);
        r->uiDataReader = id;
        r->stCurrent = cur;
        // Any partial frame belonged to the old file and is dropped.
        r->asmb.kind = 0;
    }
    return Merd_SeekFileByTime(r->uiDataReader, high, low);
}

}  // namespace

uint32_t Mefc_LCR_Init() {
    // The table holds MEFC_LCR_READER_MAX records of sizeof(Reader), each freed by FreeReader.
    if (Cos_HandleTableInit(&g_stTable, MEFC_LCR_READER_MAX, sizeof(Reader), &FreeReader) != COS_OK) return COS_ERR;
    COS_LOG_INFO(kLog, "init ok");
    return COS_OK;
}

uint32_t Mefc_LCR_Destory() {
    for (uint32_t i = 0; i < MEFC_LCR_READER_MAX; i++) {
        stru_COS_HANDLE_SLOT &s = g_stTable.astSlot[i];
        // Rebuilds each in-use slot's id as slot + MEFC_LCR_READER_MAX·reuse count, so CloseFile
        // finds it, before the table and its buffers go.
        if (g_stTable.ucInit && s.ucInUse)
            Mefc_LCR_CloseFile(i + MEFC_LCR_READER_MAX * s.uiReuse);
    }
    Cos_HandleTableDestroy(&g_stTable);
    COS_LOG_INFO(kLog, "destory ok");
    return COS_OK;
}

uint32_t Mefc_LCR_SetEventInfFunc(PFUN_MEFC_LCR_EVENTINF pfunGetEventInf) {
    g_pfunEventInf.store(pfunGetEventInf);
    return COS_OK;
}

// Needs four digit groups each ended by '-', then a tail ending in ".event" with at most 24
// characters before it, no '/', no "..", and at most 255 bytes: "1-22-333-4-abc.event" passes,
// "1-2-3.event" fails.
bool Mefc_LCR_NameValid(const char *pucName) {
    if (pucName == nullptr) return false;
    const size_t len = strnlen(pucName, kNameMax + 1);
    if (len > kNameMax || strchr(pucName, '/') != nullptr || strstr(pucName, "..") != nullptr) return false;
    const char *p = pucName;
    if (!Digits(p, '-') || !Digits(p, '-') || !Digits(p, '-') || !Digits(p, '-')) return false;
    const char *dot = strrchr(p, '.');
    if (dot == nullptr || strcmp(dot, ".event") != 0) return false;
    return static_cast<size_t>(dot - p) <= kNamePartMax;
}

uint32_t Mefc_LCR_OpenPrivateFileByName(uint32_t uiCamId, uint32_t uiReadMode, const char *pucName) {
    PFUN_MEFC_LCR_EVENTINF info = g_pfunEventInf.load();
    if (info == nullptr) {
        COS_LOG_ERR(kLog, "pfuncGetEventInf");
        return 0;
    }
    if (uiReadMode > 2 || !Mefc_LCR_NameValid(pucName)) {
        COS_LOG_ERR(kLog, "open private fail mode:%u name:%.255s", uiReadMode, pucName != nullptr ? pucName : "");
        return 0;
    }
    uint32_t id = 0;
    Reader *r = Take(&id);
    if (r == nullptr) return 0;
    // Fills the start event from the name; its result is not checked.
    info(pucName, &r->stEvent);
    char path[MERD_PATH_LEN];
    int32_t offset = 0;
    // Gives the data file path and a signed offset; a negative offset means the start lies that
    // many bytes into the previous file.
    if (Merd_GetData(uiCamId, &r->stEvent, path, &offset) != COS_OK) {
        COS_LOG_ERR(kLog, "Merd_GetData");
        Cos_HandleRelease(&g_stTable, id);
        return 0;
    }
    r->ucType = kTypePrivate;
    r->uiReadMod = uiReadMode == 2 ? 0 : 1;
    r->uiCam = uiCamId;
    r->stCurrent = r->stEvent;
    COS_LOG_INFO(kLog, "iDataOffSet[%d]", offset);
    if (offset < 0) {
        // The start lies in the previous data file.
        char pre[MERD_PATH_LEN];
        stru_CBRD_EVENT_INF now{};
        uint32_t end = 0;
        // Falls back to the event's own file when the previous one cannot be found or opened.
        if (Merd_GetPreData(uiCamId, &r->stEvent, pre, &now, &end) == COS_OK && !end &&
            (r->uiDataReader = Merd_OpenDataReader(pre, r->uiReadMod)) != 0) {
            r->stCurrent = now;
        } else {
            COS_LOG_INFO(kLog, "open now file");
        }
    }
    if (r->uiDataReader == 0) r->uiDataReader = Merd_OpenDataReader(path, r->uiReadMod);
    if (r->uiDataReader == 0) {
        Cos_HandleRelease(&g_stTable, id);
        return 0;
    }
    // Seeks to the offset's magnitude: -4096 seeks to 4096 in the previous file.
    Merd_SeekFileByOffset(r->uiDataReader, static_cast<uint32_t>(offset < 0 ? -int64_t(offset) : offset));
    r->uiEndHigh = r->uiEndLow = UINT32_MAX;
    // Only mode 0 sets an end, taken from the event's stop time; other modes read on until the
    // data runs out.
    if (uiReadMode == 0) {
        stru_CBRD_EVENT_INF inf = r->stEvent;
        if (Merd_GetEventProperty(uiCamId, inf.ullEventId, inf.ullDataPos, &inf) == COS_OK && inf.ullStopTs != 0) {
            r->uiEndHigh = static_cast<uint32_t>(inf.ullStopTs >> 32);
            r->uiEndLow = static_cast<uint32_t>(inf.ullStopTs);
        }
    }
    COS_LOG_INFO(kLog, "reader[%p] node %u ucReaderType[%d],uiReadMod = %u", static_cast<void *>(r), id, 2,
                 r->uiReadMod);
    return id;
}

uint32_t Mefc_LCR_CloseFile(uint32_t uiId) {
    Reader *r = Find(uiId);
    if (r == nullptr) return COS_ERR;
    if (r->ucType == kTypePrivate) {
        Merd_CloseDataReader(r->uiDataReader);
    } else if (r->ucType == kTypeMp4) {
        Mefc_Mp4DeMuxer_CloseFile(static_cast<uint32_t>(r->ullInner));
    } else {
        const ExFuns ex = Ex();
        if (ex.close != nullptr) ex.close(r->ullInner);
        else COS_LOG_ERR(kLog, "pfunCloseRecordFile is null");
    }
    // Cleared before the slot is released, so the record keeps no stale reader id.
    r->uiDataReader = 0;
    Cos_HandleRelease(&g_stTable, uiId);
    COS_LOG_INFO(kLog, "close handle %p ", static_cast<void *>(r));
    return COS_OK;
}

int32_t Mefc_LCR_ReadPrivatePackect(uint32_t uiId, uint8_t *pucBuf, uint16_t usBufSize, uint32_t *puiKind,
                                    uint32_t *puiHeadLen, uint32_t *puiPosition, uint32_t *puiNalStart) {
    Reader *r = Find(uiId);
    if (r == nullptr) return -1;
    int32_t n = 1;
    // Retries while the reader returns 1, up to 11 times; 0 stops at once and is returned.
    for (int i = 0; i < 11 && (n == 0 || n == 1); i++) {
        n = Merd_ReadOnePackect(r->uiDataReader, pucBuf, usBufSize, puiKind, puiHeadLen, puiPosition, puiNalStart);
        if (n == 0) break;
    }
    if (n == 1) {
        COS_LOG_DBG(kLog, "reader[%p]can't find I frame", static_cast<void *>(r));
        return 0;
    }
    // -2 means end of file: after a successful switch the caller gets 0 and reads on from the next
    // file; otherwise -2.
    if (n == -2) return SwitchNextFile(r) ? 0 : -2;
    if (n <= 0) return n;
    // Only at the packets with position 0 or 1 of a video frame are the packet's time and
    // description change checked.
    if (*puiKind == kKindVideo && (*puiPosition == 0 || *puiPosition == 1)) {
        uint32_t len = 0, high = 0, low = 0, type = 0, changed = 0;
        Merd_GetPacketInfo(r->uiDataReader, &len, &high, &low, &type, &changed);
        if (changed) r->uiDesChanged = 1;
        if (PastEnd(r, high, low)) {
            COS_LOG_INFO(kLog, "reader[%p]  read too end", static_cast<void *>(r));
            return -2;
        }
    }
    return n;
}

uint32_t Mefc_LCR_GetPrivatePacketInfo(uint32_t uiId, uint32_t *puiFrameLen, uint32_t *puiTimeHigh,
                                       uint32_t *puiTimeLow, uint32_t *puiFrameType, uint32_t *puiDesChanged) {
    Reader *r = Find(uiId);
    if (r == nullptr || puiDesChanged == nullptr) return COS_ERR;
    if (Merd_GetPacketInfo(r->uiDataReader, puiFrameLen, puiTimeHigh, puiTimeLow, puiFrameType, puiDesChanged) !=
        COS_OK)
        return COS_ERR;
    // ORs in the flag latched by earlier reads, then clears it.
    if (r->uiDesChanged) *puiDesChanged = 1;
    r->uiDesChanged = 0;
    return COS_OK;
}

int32_t Mefc_LCR_ReadPrivateFrame(uint32_t uiId, uint8_t **ppucFrame, uint32_t *puiLen, uint32_t *puiFrameType,
                                  uint32_t *puiTimeLow, uint32_t *puiTimeHigh, uint32_t *puiKind,
                                  uint32_t *puiDesChanged) {
    Reader *r = Find(uiId);
    if (r == nullptr || ppucFrame == nullptr || puiLen == nullptr || puiFrameType == nullptr ||
        puiTimeLow == nullptr || puiTimeHigh == nullptr || puiKind == nullptr || puiDesChanged == nullptr)
        return -1;
    // Reads at most MEFC_LCR_PKT_PER_CALL packets and never sleeps. The frame pointer handed out
    // is the slot buffer, valid until the next read or close on this id.
    for (uint32_t i = 0; i < MEFC_LCR_PKT_PER_CALL; i++) {
        uint32_t kind = 0, headLen = 0, position = 0, nal = 0;
        const int32_t n =
            Merd_ReadOnePackect(r->uiDataReader, r->aucPkt, sizeof(r->aucPkt), &kind, &headLen, &position, &nal);
        if (n == -1) return -1;
        if (n == -2) {
            if (!SwitchNextFile(r)) return -2;
            // A frame cut off at the end of a file is not continued in the next one.
            r->asmb.kind = 0;
            continue;
        }
        if (n == 1) continue;
        if (n == 0) {
            uint32_t len = 0, high = 0, low = 0, type = 0, changed = 0;
            Merd_GetPacketInfo(r->uiDataReader, &len, &high, &low, &type, &changed);
            // No new packet and no description change: a live file with nothing new gives 0 at
            // once.
            if (!changed) return 0;  // nothing more for now
            r->uiDesChanged = 1;
            continue;
        }
        if (kind == kKindVideo && (position == 0 || position == 1)) {
            uint32_t len = 0, high = 0, low = 0, type = 0, changed = 0;
            Merd_GetPacketInfo(r->uiDataReader, &len, &high, &low, &type, &changed);
            if (changed) r->uiDesChanged = 1;
            // A frame length of 0 or above MEFC_LCR_FRAME_MAX ends the call with -1.
            if (len == 0 || len > MEFC_LCR_FRAME_MAX) {
                COS_LOG_ERR(kLog, "reader[%p]  read fail", static_cast<void *>(r));
                return -1;
            }
            if (PastEnd(r, high, low)) {
                COS_LOG_INFO(kLog, "reader[%p]  read too end", static_cast<void *>(r));
                return -2;
            }
        }
        // Packets of any kind other than video or audio are skipped.
        if (kind != kKindVideo && kind != kKindAudio) continue;
        const int32_t got = Decode(r, kind, r->aucPkt, static_cast<uint32_t>(n));
        // A lost frame gives -1, but the reader stays usable; later calls wait for a key frame
        // before returning video again.
        if (got == kFrameLost) return -1;
        if (got <= 0) continue;
        *ppucFrame = r->asmb.buf;
        *puiLen = static_cast<uint32_t>(got);
        *puiFrameType = r->asmb.frameType;
        *puiTimeLow = r->asmb.timeLow;
        *puiTimeHigh = r->asmb.timeHigh;
        *puiKind = kind;
        *puiDesChanged = r->uiDesChanged;
        r->uiDesChanged = 0;
        return got;
    }
    return 0;
}

uint32_t Mefc_LCR_GetPrivateDes(uint32_t uiId, struct_MEDT_AV_DES *pstDes) {
    Reader *r = Find(uiId);
    if (r == nullptr || pstDes == nullptr) return COS_ERR;
    return Merd_GetReaderDes(r->uiDataReader, pstDes);
}

uint32_t Mefc_LCR_SetFullPathFunc(PFUN_MEFC_LCR_FULLPATH pfunFullPath) {
    g_pfunFullPath.store(pfunFullPath);
    return COS_OK;
}

uint32_t Mefc_LCR_SetMediaTypeFunc(PFUN_MEFC_LCR_MEDIATYPE pfunMediaType) {
    g_pfunMediaType.store(pfunMediaType);
    return COS_OK;
}

uint32_t Mefc_LCR_SetExFun(PFUN_MEFC_LCR_OPEN pfunOpen, PFUN_MEFC_LCR_CLOSE pfunClose, PFUN_MEFC_LCR_GETFRAME pfunGetFrame,
                           PFUN_MEFC_LCR_GETDES pfunGetDes, PFUN_MEFC_LCR_SEEK pfunSeek) {
    // Either the first four are all null, which clears the set and the seek with it, or all four
    // are set; the seek is optional.
    const bool none = pfunOpen == nullptr && pfunClose == nullptr && pfunGetFrame == nullptr && pfunGetDes == nullptr;
    if (!none && (pfunOpen == nullptr || pfunClose == nullptr || pfunGetFrame == nullptr || pfunGetDes == nullptr))
        return COS_ERR_PARAM;
    std::lock_guard<std::mutex> lock(g_exLock);
    g_stEx = ExFuns{pfunOpen, pfunClose, pfunGetFrame, pfunGetDes, none ? nullptr : pfunSeek};
    return COS_OK;
}

uint32_t Mefc_LCR_GetMediaType(const char *pucName, uint32_t *puiValue) {
    // Reports 1 while an outside reader is installed, else asks the media-type callback, or 0
    // without one.
    if (Ex().open != nullptr) return 1;
    PFUN_MEFC_LCR_MEDIATYPE f = g_pfunMediaType.load();
    return f != nullptr ? f(pucName, puiValue) : 0;
}

namespace {

// An MP4 reader of an existing file path.
uint32_t OpenMp4Path(const char *path) {
    uint32_t id = 0;
    Reader *r = Take(&id);
    if (r == nullptr) return 0;
    uint32_t size = 0;
    const uint32_t dmx = Mefc_Mp4DeMuxer_OpenFile(path, &size);
    // The slot buffer must hold `size` bytes as reported by the demuxer; a buffer already that
    // large is kept.
    if (dmx == 0 || size == 0 || !Reserve(r, size, size)) {
        COS_LOG_ERR(kLog, dmx == 0 ? "open mp4 fail %s %u" : "malloc cache buf fail %s %u", path, size);
        if (dmx != 0) Mefc_Mp4DeMuxer_CloseFile(dmx);
        Cos_HandleRelease(&g_stTable, id);
        return 0;
    }
    r->ucType = kTypeMp4;
    r->ullInner = dmx;
    return id;
}

// The clip path of a recording name: given by the full-path callback and
// inside the record root.
bool ClipPath(const char *name, char *path) {
    PFUN_MEFC_LCR_FULLPATH f = g_pfunFullPath.load();
    char root[MERD_PATH_LEN];
    if (!Mefc_LCR_NameValid(name) || f == nullptr || f(name, path) != 0 || Merd_GetRootCheckPath(root) != COS_OK)
        return false;
    path[MERD_PATH_LEN - 1] = '\0';
    const size_t n = strlen(root);
    return strncmp(path, root, n) == 0 && path[n] == '/' && strstr(path, "..") == nullptr;
}

}  // namespace

uint32_t Mefc_LCR_OpenFile(const char *pucName) {
    if (pucName == nullptr) {
        COS_LOG_ERR(kLog, "inparm");
        return 0;
    }
    // An installed outside reader takes every name; only without one is the name resolved to an
    // MP4 clip.
    const ExFuns ex = Ex();
    if (ex.open != nullptr) {
        uint32_t id = 0;
        Reader *r = Take(&id);
        if (r == nullptr) return 0;
        r->ullInner = ex.open(pucName);
        if (r->ullInner == 0) {
            COS_LOG_ERR(kLog, "open exfile fail %.255s", pucName);
            Cos_HandleRelease(&g_stTable, id);
            return 0;
        }
        r->ucType = kTypeOutside;
        COS_LOG_INFO(kLog, "open exfile reader[%p],id[%u] ok pucFileName %.255s", static_cast<void *>(r), id, pucName);
        return id;
    }
    char path[MERD_PATH_LEN] = {};
    if (!ClipPath(pucName, path)) {
        COS_LOG_ERR(kLog, "open mp4 fail %.255s %u", pucName, 0u);
        return 0;
    }
    return OpenMp4Path(path);
}

uint32_t Mefc_LCR_OpenMp4File(const char *pucPath) {
    if (pucPath == nullptr) {
        COS_LOG_ERR(kLog, "inparm");
        return 0;
    }
    return OpenMp4Path(pucPath);
}

uint32_t Mefc_LCR_ReadFrame(uint32_t uiId, uint8_t **ppucFrame, uint32_t *puiPieceNum, uint32_t *puiPieceLen,
                            uint32_t *puiKind, uint32_t *puiTime, uint32_t *puiDataOffset, uint32_t *puiKey) {
    Reader *r = Find(uiId);
    if (r == nullptr || ppucFrame == nullptr || puiPieceNum == nullptr || puiPieceLen == nullptr ||
        puiKind == nullptr || puiTime == nullptr || puiDataOffset == nullptr || puiKey == nullptr)
        return COS_ERR;
    *ppucFrame = nullptr;
    *puiPieceNum = 0;
    *puiDataOffset = 0;
    if (r->ucType == kTypeOutside) {
        const ExFuns ex = Ex();
        if (ex.frame == nullptr) {
            COS_LOG_ERR(kLog, "pfunGetAVFrame is null");
            return COS_ERR;
        }
        uint32_t len = 0;
        const uint32_t ret = ex.frame(r->ullInner, ppucFrame, &len, puiKind, puiTime, puiKey);
        if (ret == COS_OK && *ppucFrame != nullptr && len > 0) {
            *puiPieceNum = 1;
            puiPieceLen[0] = len;
        }
        return ret;
    }
    if (r->ucType != kTypeMp4) {
        COS_LOG_ERR(kLog, "reader[%p] ucReaderType[%d]", static_cast<void *>(r), r->ucType);
        return COS_ERR;
    }
    for (int i = 0; i < 8; i++) {  // broken samples are skipped
        uint8_t kind = 0, key = 0;
        const int32_t got = Mefc_Mp4DeMuxer_ReadFrame(static_cast<uint32_t>(r->ullInner), r->asmb.buf, puiPieceNum,
                                                      puiPieceLen, &kind, puiTime, puiDataOffset, &key);
        // -2 marks a broken sample; up to 8 are skipped, after which the call returns COS_OK with
        // no pieces.
        if (got == -2) continue;
        if (got < 0) return COS_ERR;
        if (got == 0) {
            *puiPieceNum = 0;
            return COS_OK;
        }
        *ppucFrame = r->asmb.buf;
        *puiKind = kind;
        *puiKey = key;
        return COS_OK;
    }
    *puiPieceNum = 0;
    return COS_OK;
}

uint32_t Mefc_LCR_GetDes(uint32_t uiId, uint32_t *puiAudioType, uint32_t *puiAudioDepth, uint32_t *puiSampleRate,
                         uint32_t *puiChannels, uint32_t *puiVideoType, uint32_t *puiWidth, uint32_t *puiHeight,
                         uint8_t *pucParamSet, uint32_t *puiSpsLen, uint32_t *puiPpsLen) {
    Reader *r = Find(uiId);
    if (r == nullptr) return COS_ERR;
    if (r->ucType == kTypeOutside) {
        const ExFuns ex = Ex();
        if (ex.des == nullptr) {
            COS_LOG_ERR(kLog, "pfunGetAVDes is null");
            return COS_ERR;
        }
        return ex.des(r->ullInner, puiAudioType, puiAudioDepth, puiSampleRate, puiChannels, puiVideoType, puiWidth,
                      puiHeight, pucParamSet, puiSpsLen, puiPpsLen);
    }
    if (r->ucType != kTypeMp4) {
        COS_LOG_ERR(kLog, "reader[%p] ucReaderType[%d]", static_cast<void *>(r), r->ucType);
        return COS_ERR;
    }
    const uint32_t dmx = static_cast<uint32_t>(r->ullInner);
    // Missing audio is only logged, and the depth is always reported as 16; a missing video
    // description is an error.
    if (Mefc_Mp4DeMuxer_GetAudioDes(dmx, puiAudioType, nullptr, puiSampleRate, puiChannels) != 1)
        COS_LOG_INFO(kLog, "Mefc_Mp4DeMuxer_GetAudioDes ERR ");
    if (puiAudioDepth != nullptr) *puiAudioDepth = 16;
    if (Mefc_Mp4DeMuxer_GetVideoDes(dmx, puiVideoType, puiWidth, puiHeight, pucParamSet, puiSpsLen, puiPpsLen) != 1) {
        COS_LOG_ERR(kLog, "Mefc_Mp4DeMuxer_GetVideoDes ERR ");
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Mefc_LCR_Seek(uint32_t uiId, uint32_t uiTimeBase, uint32_t uiSeekTime) {
    Reader *r = Find(uiId);
    if (r == nullptr) return COS_ERR;
    if (r->ucType == kTypeOutside) {
        const ExFuns ex = Ex();
        if (ex.seek == nullptr) {
            COS_LOG_ERR(kLog, " ERR ");
            return COS_ERR;
        }
        // Outside and MP4 readers seek by uiSeekTime alone; uiTimeBase is used only for
        // recordings.
        return ex.seek(r->ullInner, uiSeekTime);
    }
    if (r->ucType == kTypeMp4)
        return Mefc_Mp4DeMuxer_SeekFile(static_cast<uint32_t>(r->ullInner), uiSeekTime) == 1 ? COS_OK : COS_ERR;
    COS_LOG_INFO(kLog, "task[%p] uiTimeBase[%u] uiSeekTime[%u]", static_cast<void *>(r), uiTimeBase, uiSeekTime);
    // Only recordings opened with mode 0 or 1 can seek; mode 2 gives read mode 0 and is refused.
    if (r->ucType != kTypePrivate || r->uiReadMod != 1) return COS_ERR;
    return FindFileByTime(r, uiTimeBase, uiSeekTime);
}

uint32_t Mefc_LCR_SetCyclePlay(uint32_t uiId, uint32_t uiFlag) {
    Reader *r = Find(uiId);
    // Cycle play applies to MP4 readers only; any other reader gets COS_ERR.
    if (r == nullptr || r->ucType != kTypeMp4) return COS_ERR;
    return Mefc_Mp4DeMuxer_SetCyclePlay(static_cast<uint32_t>(r->ullInner), static_cast<uint8_t>(uiFlag)) >= 0
               ? COS_OK
               : COS_ERR;
}
