// Record data readers: 32 slots that hand out the packets of record data
// files one by one - finished files through their trailer and index, live
// files behind the length their writer has published - with the frame
// information of each first packet, the descriptions in force and seeking
// through the index.
//
// Threads: one reader is used by one thread at a time; taking, freeing and
// the path query (Merd_IsReading) run under the data lock. Records stay
// allocated until Merd_Data_Destory. Everything read from a file is checked
// against the record that holds it: a damaged record ends the data (-2), it
// is never read past.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "cos_log.h"
#include "merd_data_int.h"

namespace {

// Per-kind packet state. While ucResetting is set, the next packet's sequence is not checked.
// uiFrameType changes with every packet taken. Frame length and time change only on a frame's
// first packet, so they always describe the frame currently being read.
struct stru_MERD_PKT_STATE {
    uint8_t ucResetting;
    uint16_t usSeq;
    uint32_t uiFrameType;
    uint32_t uiFrameLen;
    uint32_t uiTimeHigh;
    uint32_t uiTimeLow;
};

// Paired with ucWriterDone = 1. A 64-bit sum of a read position plus the margin stays below it, so
// nothing is held back when no writer publishes a length.
constexpr uint32_t kNoWriterLen = 0x7FFFFFFF;       // live length of a file no writer writes
// Bounds the stack buffer in ReadDesAt. A longer record ends the description run there.
constexpr uint32_t kDesReadMax = 1024;              // longer records are no descriptions
constexpr uint32_t kLastTimeBuf = 1500;             // one packet of the last-time scan
constexpr uint32_t kLogEveryDes = 100;              // "return 0" lines: one in this many
constexpr uint32_t kLogEverySkip = 200;
constexpr uint32_t kLogEveryWait = 500;

// These counters are shared by all readers and only thin out log lines, so relaxed ordering is
// enough.
std::atomic<uint32_t> g_uiDesReturns{0};
std::atomic<uint32_t> g_uiSkipReturns{0};
std::atomic<uint32_t> g_uiWaitReturns{0};

// True on calls 0, n, 2n and so on. With n = 100, the 1st, 101st and 201st calls log.
bool Every(std::atomic<uint32_t> &counter, uint32_t n) {
    return counter.fetch_add(1, std::memory_order_relaxed) % n == 0;
}

}  // namespace

// ucResync is set after a sequence gap in a non-live file; non-key video packets are then skipped
// until a key frame. ucLastKind is 1 (video) or 2 (audio) and picks the state that
// Merd_GetPacketInfo reports. ucDesChanged stops a live reader until Merd_GetPacketInfo clears it.
// uiLiveLen and ucWriterDone cache the writer's published length and block-end flag. uiDesOffset
// is the offset of the descriptions in force, and it starts at 0.
struct stru_MERD_DATA_READER {
    uint8_t ucInUse;
    uint8_t ucResync;
    uint8_t ucLastKind;
    uint8_t ucWriterDone;
    uint8_t ucDesChanged;
    uint8_t ucLive;
    uint16_t usIndexCount;
    uint32_t uiId;
    uint32_t uiLiveLen;
    uint32_t uiReadPos;         // file offset of the next record
    uint32_t uiDesOffset;
    uint32_t uiDataStart;
    uint32_t uiMediaLen;        // read limit of a finished file with trailer; 0 none
    uint32_t uiVideoFrames;
    uint32_t uiAudioFrames;
    char aucPath[MERD_DATA_PATH_LEN];  // data lock
    COS_FILE hFile;
    stru_MERD_PKT_STATE stVideo;
    stru_MERD_PKT_STATE stAudio;
    struct_MEDT_AV_DES stDes;
    stru_MERD_INDEX_ENTRY astIndex[MERD_DATA_INDEX_READ_MAX];
};

namespace {

// The shared manager that holds the data lock and the reader slots.
stru_MERD_DATA_MGR &Mgr() { return Merd_DataMgr(); }

// The returned record is used after the lock is released. Records stay allocated until teardown,
// so the pointer stays valid even if the slot is freed meanwhile.
stru_MERD_DATA_READER *FindReader(uint32_t id) {
    if (!Merd_DataIsInit()) return nullptr;
    CosLockGuard lock(&Mgr().stDataLock);
    return Mgr().stReaders.Find(id);
}

// The file is closed outside the lock. Path and in-use flag are cleared under it, so
// Merd_IsReading stops matching as soon as the slot is free. Index entries are not cleared; only
// usIndexCount bounds them.
void FreeSlot(stru_MERD_DATA_READER *r) {
    if (r->hFile != nullptr) Cos_FileClose(r->hFile);
    CosLockGuard lock(&Mgr().stDataLock);
    r->hFile = nullptr;
    r->usIndexCount = 0;
    r->aucPath[0] = '\0';
    r->ucInUse = 0;
}

// Called after every seek and on open. The next packet of each kind is taken whatever its
// sequence, and any pending resync is dropped.
void ResetStates(stru_MERD_DATA_READER *r) {
    r->stVideo.ucResetting = 1;
    r->stAudio.ucResetting = 1;
    r->ucResync = 0;
}

enum class Got { kRecord, kShort, kError, kTooBig, kEnd };

// One whole record at the read position into the buffer (head included).
// kShort: the file ends inside it (the position is not moved); kEnd: no
// record can start here (finished data ends, bad magic).
Got ReadRecord(stru_MERD_DATA_READER *r, uint8_t *buf, uint32_t size, uint32_t *len) {
    // A non-zero uiMediaLen marks a finished file with a valid trailer. Reading stops there, so
    // the index record and trailer are never handed out as data.
    if (r->uiMediaLen != 0 && r->uiReadPos >= r->uiMediaLen) return Got::kEnd;
    uint32_t got = 0;
    if (!Merd_DataReadAll(r->hFile, buf, 4, &got)) {
        // A clean end of file before any head byte is kEnd. A partial head is kShort. In both
        // cases the file pointer has moved, and callers seek back to uiReadPos.
        if (got < 4 && Cos_FileEof(r->hFile)) return got == 0 ? Got::kEnd : Got::kShort;
        return Got::kError;
    }
    if (buf[0] != MERD_REC_MAGIC) return Got::kEnd;
    // The body length is 16 bits, so a record is at most 4 + 65535 bytes.
    const uint32_t body = Merd_GetU16(buf + 2);
    *len = 4 + body;
    // The head stays in the buffer so the caller can look at its type. Example: a 1500-byte buffer
    // and a 2000-byte body give len 2004, which is kTooBig.
    if (*len > size) return Got::kTooBig;
    // Only media records are held to the media length. A media record that would cross it ends the
    // data rather than being read into the index.
    if (r->uiMediaLen != 0 && (buf[1] == MERD_REC_VIDEO || buf[1] == MERD_REC_AUDIO) &&
        r->uiReadPos + *len > r->uiMediaLen)
        return Got::kEnd;
    // The body is read only after the size checks, so a body that does not fit the buffer is never
    // read.
    if (!Merd_DataReadAll(r->hFile, buf + 4, body, &got)) return Cos_FileEof(r->hFile) ? Got::kShort : Got::kError;
    return Got::kRecord;
}

// Reads up to two description records at the offset into the reader's
// descriptions; the end of what was taken goes out. false when the first
// record there is no description.
bool ReadDesAt(stru_MERD_DATA_READER *r, uint32_t offset, uint32_t *end) {
    // The loop takes a video description and at most one audio description, matching what the
    // writer puts at one offset.
    if (Cos_FileSeek(r->hFile, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(offset)) != COS_OK) return false;
    uint8_t buf[4 + kDesReadMax];
    uint32_t pos = offset;
    uint32_t taken = 0;
    for (; taken < 2; taken++) {
        uint32_t got = 0;
        // Any failure stops the run. Descriptions parsed before it stay in r->stDes.
        if (!Merd_DataReadAll(r->hFile, buf, 4, &got) || buf[0] != MERD_REC_MAGIC) break;
        const uint32_t body = Merd_GetU16(buf + 2);
        if ((buf[1] != MERD_REC_VIDEO_DES && buf[1] != MERD_REC_AUDIO_DES) || body > kDesReadMax) break;
        if (!Merd_DataReadAll(r->hFile, buf + 4, body) ||
            !Merd_DataParseDes(buf[1], std::span<const uint8_t>(buf + 4, body), &r->stDes))
            break;
        pos += 4 + body;
    }
    *end = pos;
    return taken > 0;
}

bool SeekTo(stru_MERD_DATA_READER *r, uint32_t offset) {
    // Cos_FileSeek takes a signed 32-bit offset, so larger offsets are refused. uiReadPos moves
    // only when the seek succeeded.
    if (offset > static_cast<uint32_t>(INT32_MAX) ||
        Cos_FileSeek(r->hFile, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(offset)) != COS_OK)
        return false;
    r->uiReadPos = offset;
    return true;
}

// Trailer and index of a finished file. 0 ok (with or without index);
// 1 the file is refused.
uint32_t LoadIndex(stru_MERD_DATA_READER *r, uint32_t fileSize) {
    // The caller guarantees fileSize >= MERD_DATA_TRAILER_LEN. A trailer that does not parse
    // leaves uiMediaLen 0, and the file is then read record by record with no index.
    uint8_t tail[MERD_DATA_TRAILER_LEN];
    if (Cos_FileSeek(r->hFile, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(fileSize - MERD_DATA_TRAILER_LEN)) !=
            COS_OK ||
        !Merd_DataReadAll(r->hFile, tail, sizeof(tail))) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "bclose");
        return COS_ERR;
    }
    stru_MERD_TRAILER_VIEW tv{};
    if (!Merd_DataParseTrailer(tail, &tv)) {
        COS_LOG_INFO(MERD_DATA_LOGSTR, "can't get index inf ");
        return COS_OK;
    }
    // The media part must leave room for the trailer behind it.
    if (tv.uiMediaLen > fileSize - MERD_DATA_TRAILER_LEN) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "media len err");
        return COS_ERR;
    }
    r->uiMediaLen = tv.uiMediaLen;
    r->uiVideoFrames = tv.uiVideoFrames;
    r->uiAudioFrames = tv.uiAudioFrames;
    uint8_t head[4];
    // The index record head must lie between the media part and the trailer.
    if (tv.uiMediaLen + 4 > fileSize - MERD_DATA_TRAILER_LEN ||
        Cos_FileSeek(r->hFile, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(tv.uiMediaLen)) != COS_OK ||
        !Merd_DataReadAll(r->hFile, head, 4)) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "bclose");
        return COS_ERR;
    }
    // A trailer without an index record is accepted; the time functions then fail for lack of
    // entries.
    if (head[0] != MERD_REC_MAGIC || head[1] != MERD_REC_INDEX) return COS_OK;
    const uint32_t indexLen = Merd_GetU16(head + 2);
    // Entries are 12 bytes: time low, time high, signed offset. Example: indexLen 120 gives 10
    // entries.
    const uint32_t count = indexLen / 12;
    // A size mismatch is only logged. Entries are still loaded if they fit inside the file.
    if (indexLen % 12 != 0 || tv.uiMediaLen + 4 + indexLen + MERD_DATA_TRAILER_LEN != fileSize)
        COS_LOG_WARN(MERD_DATA_LOGSTR, "media len add index len [%d] not quale file size ", static_cast<int>(indexLen));
    // With usIndexCount left at 0, seeking by time and the time queries fail while packet reading
    // works.
    if (count > MERD_DATA_INDEX_READ_MAX) return COS_OK;  // more than a writer makes: read without index
    if (tv.uiMediaLen + 4 + 12 * count > fileSize) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "bclose");
        return COS_ERR;
    }
    uint8_t entry[12];
    for (uint32_t i = 0; i < count; i++) {
        if (!Merd_DataReadAll(r->hFile, entry, sizeof(entry))) {
            COS_LOG_ERR(MERD_DATA_LOGSTR, "bclose");
            return COS_ERR;
        }
        r->astIndex[i] = {Merd_GetU32(entry), Merd_GetU32(entry + 4), static_cast<int32_t>(Merd_GetU32(entry + 8))};
    }
    r->usIndexCount = static_cast<uint16_t>(count);
    return COS_OK;
}

// First entry at or after the time (the last one when the time lies after
// all); the entries are searched as instants.
uint32_t EntryAtOrAfter(const stru_MERD_DATA_READER *r, int64_t t) {
    // A binary search, so it relies on the entries rising in time. It needs usIndexCount > 0,
    // which every caller checks. Example: entries at 1000, 3000 and 5000 give index 1 for 3000,
    // index 2 for 4000 and index 2 for 6000.
    const stru_MERD_INDEX_ENTRY *b = r->astIndex;
    const stru_MERD_INDEX_ENTRY *e = b + r->usIndexCount;
    const stru_MERD_INDEX_ENTRY *it = std::lower_bound(
        b, e, t, [](const stru_MERD_INDEX_ENTRY &x, int64_t v) { return Merd_EntryInstant(x) < v; });
    return it == e ? r->usIndexCount - 1u : static_cast<uint32_t>(it - b);
}

// A media packet read whole: flags, descriptions and sequence. Returns the
// packet's result (size, 0, 1 or -2).
int32_t TakePacket(stru_MERD_DATA_READER *r, uint8_t *buf, uint32_t len, uint32_t *puiKind, uint32_t *puiHeadLen,
                   uint32_t *puiPosition, uint32_t *puiNalStart) {
    // Returns the record length for a taken packet, 1 for a dropped one, 0 for a gap in a non-live
    // file, or MERD_READ_END.
    const bool video = buf[1] == MERD_REC_VIDEO;
    stru_MERD_PKT_VIEW v{};
    // A packet that does not parse ends the data. uiReadPos stays at its start.
    if (!Merd_DataParsePacket(std::span<const uint8_t>(buf, len), &v)) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "read data to end %u ", r->uiReadPos);
        return MERD_READ_END;
    }
    const uint32_t recStart = r->uiReadPos;
    // The position advances before any check, so dropped and gap packets are consumed and the next
    // read moves on.
    r->uiReadPos += len;
    stru_MERD_PKT_STATE &st = video ? r->stVideo : r->stAudio;
    uint32_t frameType = 0;
    // Position and NAL outputs are filled even for packets that are then dropped.
    Merd_DecPacketFlag(v.ucFlags, &frameType, puiPosition, puiNalStart);
    *puiKind = video ? 1 : 2;
    r->ucLastKind = static_cast<uint8_t>(*puiKind);
    const bool key = frameType == MEDT_FRAME_TYPE_I;
    // Audio is still taken during resync. Only video waits for the next key frame, and nothing in
    // the state changes for a dropped packet.
    if (r->ucResync && video && !key) {
        if (Every(g_uiSkipReturns, kLogEverySkip)) COS_LOG_DBG(MERD_DATA_LOGSTR, "reader[%p]  return 0", (void *)r);
        return 1;
    }
    if (v.uiDesOffset != r->uiDesOffset) {
        uint32_t end = 0;
        // Descriptions may only lie before the packet that points to them. After reading them, the
        // file goes back to the record after this packet. The failure path seeks back too, so the
        // reader is not left inside the descriptions.
        if (v.uiDesOffset >= recStart || !ReadDesAt(r, v.uiDesOffset, &end) || !SeekTo(r, r->uiReadPos)) {
            COS_LOG_ERR(MERD_DATA_LOGSTR, "des change err1");
            SeekTo(r, r->uiReadPos);
            return MERD_READ_END;
        }
        COS_LOG_INFO(MERD_DATA_LOGSTR, "des change ok");
        r->uiDesOffset = v.uiDesOffset;
        r->ucDesChanged = 1;
    }
    // A key frame ends resync here, after its descriptions were checked.
    if (video && key) r->ucResync = 0;
    // Sequences wrap at 16 bits: after 65535 comes 0. A key frame is accepted after any gap.
    // Example: last 41, then a non-key packet 43 is a gap.
    if (!st.ucResetting && v.usSeq != static_cast<uint16_t>(st.usSeq + 1) && !key) {
        st.ucResetting = 1;
        // In a live file, an audio packet after a gap is still taken, because it falls through and
        // the state is set from it.
        if (r->ucLive) {
            if (video) return 1;  // a live reader drops only the packet after the gap
        } else {
            // The gap packet itself is consumed with result 0, and non-key video is skipped until
            // a key frame.
            r->ucResync = 1;
            return 0;
        }
    }
    st.ucResetting = 0;
    st.usSeq = v.usSeq;
    st.uiFrameType = frameType;
    // Later packets of a frame keep the first packet's length and time.
    if (v.bFirst) {
        st.uiFrameLen = v.uiFrameLen;
        st.uiTimeLow = v.uiTimeLow;
        st.uiTimeHigh = v.uiTimeHigh;
    }
    *puiHeadLen = v.uiHeadLen;
    return static_cast<int32_t>(len);
}

// Live files may be read only this far behind what their writer published.
bool LiveMayRead(stru_MERD_DATA_READER *r) {
    // The 64-bit sum avoids wrapping near kNoWriterLen. Example: with margin M, position 1000 may
    // be read only while the published length is above 1000 + M.
    if (r->ucWriterDone || static_cast<uint64_t>(r->uiReadPos) + MERD_DATA_LIVE_MARGIN < r->uiLiveLen) return true;
    uint32_t len = 0;
    uint32_t end = 0;
    // The writer table is queried only when the cached length does not allow the read. Once the
    // writer is done or gone, it is never queried again for this reader.
    if (Merd_Data_GetWriteInfo(r->aucPath, &len, &end)) {
        r->uiLiveLen = len;
        r->ucWriterDone = static_cast<uint8_t>(end);
    } else {
        r->uiLiveLen = kNoWriterLen;
        r->ucWriterDone = 1;
    }
    return r->ucWriterDone || static_cast<uint64_t>(r->uiReadPos) + MERD_DATA_LIVE_MARGIN < r->uiLiveLen;
}

}  // namespace

void Merd_DataReaderCloseAll() {
    // Each slot is freed separately; FreeSlot takes the data lock itself.
    Mgr().stReaders.ForEach([](stru_MERD_DATA_READER *r) {
        if (r->ucInUse) FreeSlot(r);
    });
}

uint32_t Merd_OpenDataReader(const char *pucPath, uint32_t uiClosed) {
    // Returns a reader id, or 0 on any failure. The reader is live when a writer has this path
    // open. With uiClosed 0, a file without a writer is also read as live: no trailer or index,
    // and read to its last whole record.
    if (pucPath == nullptr || pucPath[0] == '\0' || strlen(pucPath) >= MERD_DATA_PATH_LEN) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "file name is err ");
        return 0;
    }
    if (!Merd_DataIsInit()) return 0;
    stru_MERD_DATA_READER *r = nullptr;
    {
        CosLockGuard lock(&Mgr().stDataLock);
        bool full = false;
        r = Mgr().stReaders.Take(&full, [](stru_MERD_DATA_READER *p) {
            // The memset stops before astIndex, so the large entry array is not cleared on each
            // take.
            memset(static_cast<void *>(p), 0, offsetof(stru_MERD_DATA_READER, astIndex));
        });
        if (r == nullptr) {
            COS_LOG_ERR(MERD_DATA_LOGSTR, "node alloc ");
            return 0;
        }
        // The length test above leaves room for the terminator.
        strcpy(r->aucPath, pucPath);
    }
    ResetStates(r);
    uint32_t liveLen = 0;
    uint32_t blockEnd = 0;
    if (Merd_Data_GetWriteInfo(pucPath, &liveLen, &blockEnd)) {
        r->ucLive = 1;
        r->uiLiveLen = liveLen;
        r->ucWriterDone = static_cast<uint8_t>(blockEnd);
    } else if (uiClosed == 0) {
        r->ucLive = 1;
        r->uiLiveLen = kNoWriterLen;
        r->ucWriterDone = 1;
    }
    if (Cos_FileOpen(pucPath, MERD_FLAG_READ, &r->hFile) != COS_OK) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "open  file[%s] errno[%d]", pucPath, errno);
        FreeSlot(r);
        return 0;
    }
    // Only non-live files load trailer and index. A file shorter than a trailer is refused.
    if (!r->ucLive) {
        uint32_t size = 0;
        if (Cos_FileSize(r->hFile, &size) != COS_OK || size < MERD_DATA_TRAILER_LEN) {
            COS_LOG_ERR(MERD_DATA_LOGSTR, "uiFileSize[%d]", static_cast<int>(size));
            FreeSlot(r);
            return 0;
        }
        if (LoadIndex(r, size) != COS_OK) {
            FreeSlot(r);
            return 0;
        }
    }
    uint32_t start = 0;
    // Leading descriptions are optional. With none, the result is offset 0, and reading starts at
    // 0.
    ReadDesAt(r, 0, &start);
    r->uiDataStart = start;
    if (!SeekTo(r, start)) {
        FreeSlot(r);
        return 0;
    }
    COS_LOG_INFO(MERD_DATA_LOGSTR, "open reader handle %p node is %u file name %s read file type %u ",
                 static_cast<void *>(r), r->uiId, pucPath, static_cast<uint32_t>(r->ucLive));
    return r->uiId;
}

uint32_t Merd_CloseDataReader(uint32_t uiReaderId) {
    stru_MERD_DATA_READER *r = FindReader(uiReaderId);
    if (r == nullptr) return COS_ERR;
    FreeSlot(r);
    COS_LOG_INFO(MERD_DATA_LOGSTR, "close reader hadnle is %p", static_cast<void *>(r));
    return COS_OK;
}

int32_t Merd_ReadOnePackect(uint32_t uiReaderId, uint8_t *pucBuf, uint32_t uiBufSize, uint32_t *puiKind,
                            uint32_t *puiHeadLen, uint32_t *puiPosition, uint32_t *puiNalStart) {
    stru_MERD_DATA_READER *r = FindReader(uiReaderId);
    if (r == nullptr || pucBuf == nullptr || uiBufSize <= 3 || puiKind == nullptr || puiHeadLen == nullptr ||
        puiPosition == nullptr || puiNalStart == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "parameter err ");
        return MERD_READ_ERR;
    }
    if (r->ucLive) {
        // A live reader stops after a description change until Merd_GetPacketInfo clears the flag.
        // Non-live readers go on reading.
        if (r->ucDesChanged) {
            COS_LOG_DBG(MERD_DATA_LOGSTR, "file des change");
            return 0;
        }
        // A file that vanished while waiting ends the data; otherwise the caller polls again.
        if (!LiveMayRead(r)) {
            if (!Cos_FileIsExist(r->aucPath)) {
                COS_LOG_ERR(MERD_DATA_LOGSTR, "file does not exist,%s, readlen %u", r->aucPath, r->uiReadPos);
                return MERD_READ_END;
            }
            if (Every(g_uiWaitReturns, kLogEveryWait))
                COS_LOG_DBG(MERD_DATA_LOGSTR, "reader[%p] ucbend[%u] return 0", (void *)r, r->ucWriterDone);
            return 0;
        }
    }
    uint32_t len = 0;
    switch (ReadRecord(r, pucBuf, uiBufSize, &len)) {
    case Got::kRecord: break;
    case Got::kError:
        COS_LOG_ERR(MERD_DATA_LOGSTR, "read file err ");
        // Each failure path puts the file pointer back at the record start, so the next call
        // rereads the same record.
        SeekTo(r, r->uiReadPos);
        return MERD_READ_ERR;
    case Got::kShort:
        // A live file may still be completed by its writer: try again later.
        SeekTo(r, r->uiReadPos);
        if (r->ucLive && !r->ucWriterDone) {
            COS_LOG_DBG(MERD_DATA_LOGSTR, "reset offset = %d tell %u read %u ", 0, r->uiReadPos, 0u);
            return 0;
        }
        COS_LOG_INFO(MERD_DATA_LOGSTR, "read file may end ");
        return MERD_READ_END;
    case Got::kEnd:
        SeekTo(r, r->uiReadPos);
        COS_LOG_INFO(MERD_DATA_LOGSTR, r->ucLive ? "cur file end " : "read data to end %u ", r->uiReadPos);
        return MERD_READ_END;
    case Got::kTooBig:
        SeekTo(r, r->uiReadPos);
        // Without a media length, an index record larger than the buffer marks where media ends.
        if (pucBuf[1] == MERD_REC_INDEX) {
            COS_LOG_INFO(MERD_DATA_LOGSTR, "read to end");
            return MERD_READ_END;
        }
        COS_LOG_ERR(MERD_DATA_LOGSTR, "read packect  may err ");
        return MERD_READ_ERR;
    }
    const uint8_t type = pucBuf[1];
    // Descriptions met in the stream replace the current ones without flagging a change. The parse
    // result is not checked.
    if (type == MERD_REC_VIDEO_DES || type == MERD_REC_AUDIO_DES) {
        Merd_DataParseDes(type, std::span<const uint8_t>(pucBuf + 4, len - 4), &r->stDes);
        r->uiReadPos += len;
        r->uiDataStart = r->uiReadPos;
        if (Every(g_uiDesReturns, kLogEveryDes)) COS_LOG_DBG(MERD_DATA_LOGSTR, "reader[%p]  return 0", (void *)r);
        return 0;
    }
    // Any other record type, such as an index reached in a file read without trailer, ends the
    // data.
    if (type != MERD_REC_VIDEO && type != MERD_REC_AUDIO) {
        SeekTo(r, r->uiReadPos);
        COS_LOG_INFO(MERD_DATA_LOGSTR, r->ucLive ? "read data too end %u " : "read data to end %u ", type);
        return MERD_READ_END;
    }
    return TakePacket(r, pucBuf, len, puiKind, puiHeadLen, puiPosition, puiNalStart);
}

uint32_t Merd_GetPacketInfo(uint32_t uiReaderId, uint32_t *puiFrameLen, uint32_t *puiTimeHigh, uint32_t *puiTimeLow,
                            uint32_t *puiFrameType, uint32_t *puiDesChanged) {
    stru_MERD_DATA_READER *r = FindReader(uiReaderId);
    if (r == nullptr || puiFrameLen == nullptr || puiTimeHigh == nullptr || puiTimeLow == nullptr ||
        puiFrameType == nullptr || puiDesChanged == nullptr)
        return COS_ERR;
    // Reports the state of the kind last read. Reading it clears the change flag, which is what
    // lets a live reader continue.
    const stru_MERD_PKT_STATE &st = r->ucLastKind == 2 ? r->stAudio : r->stVideo;
    *puiFrameLen = st.uiFrameLen;
    *puiTimeHigh = st.uiTimeHigh;
    *puiTimeLow = st.uiTimeLow;
    *puiFrameType = st.uiFrameType;
    *puiDesChanged = r->ucDesChanged;
    r->ucDesChanged = 0;
    return COS_OK;
}

uint32_t Merd_DecPacketFlag(uint8_t ucFlags, uint32_t *puiFrameType, uint32_t *puiPosition, uint32_t *puiNalStart) {
    // Example: flags 0x40 give index 1 and position 2; 0xC0 gives index 3 and position 3.
    static constexpr uint32_t kPosition[4] = {1, 2, 0, 3};  // by bits 7 and 6: first, middle, whole, last
    if (puiFrameType != nullptr) *puiFrameType = ucFlags & MERD_PKT_TYPE_MASK;
    if (puiPosition != nullptr) *puiPosition = kPosition[ucFlags >> 6];
    if (puiNalStart != nullptr) *puiNalStart = (ucFlags & MERD_PKT_NAL_GOES_ON) ? 0 : 1;
    // Only the last and follow bits are returned, not the frame type.
    return ucFlags & (MERD_PKT_LAST | MERD_PKT_FOLLOW);
}

uint32_t Merd_GetReaderDes(uint32_t uiReaderId, struct_MEDT_AV_DES *pstDes) {
    stru_MERD_DATA_READER *r = FindReader(uiReaderId);
    if (r == nullptr || pstDes == nullptr) return COS_ERR;
    *pstDes = r->stDes;
    return COS_OK;
}

uint32_t Merd_SeekFileByTime(uint32_t uiReaderId, uint32_t uiTimeHigh, uint32_t uiTimeLow) {
    stru_MERD_DATA_READER *r = FindReader(uiReaderId);
    if (r == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "mem err");
        return COS_ERR;
    }
    // Seeking by time needs the loaded index. Live readers and files without an index always fail
    // here.
    if (r->usIndexCount == 0) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "write file no index");
        return COS_ERR;
    }
    const stru_MERD_INDEX_ENTRY &e = r->astIndex[EntryAtOrAfter(r, Merd_Instant(uiTimeHigh, uiTimeLow))];
    // Negative offsets are refused, since writers store negated offsets for entries of an ended
    // file.
    if (e.iOffset < 0 || !SeekTo(r, static_cast<uint32_t>(e.iOffset))) return COS_ERR;
    ResetStates(r);
    return COS_OK;
}

uint32_t Merd_SeekFileByOffset(uint32_t uiReaderId, uint32_t uiOffset) {
    stru_MERD_DATA_READER *r = FindReader(uiReaderId);
    if (r == nullptr) return COS_ERR;
    // An offset of 0 leaves the position where it is.
    if (uiOffset == 0) return COS_OK;
    // With an index, offsets beyond the last entry are clamped. Example: last entry 90000 and a
    // request of 120000 give 90000. Without an index, any offset the seek accepts is used.
    if (r->usIndexCount > 0) {
        const int32_t last = r->astIndex[r->usIndexCount - 1].iOffset;
        if (last >= 0 && uiOffset > static_cast<uint32_t>(last)) {
            COS_LOG_WARN(MERD_DATA_LOGSTR, "set offset bigger then data ");
            uiOffset = static_cast<uint32_t>(last);
        }
    }
    if (!SeekTo(r, uiOffset)) return COS_ERR;
    ResetStates(r);
    return COS_OK;
}

uint32_t Merd_GetFileTime(uint32_t uiReaderId, uint32_t *puiFirstLow, uint32_t *puiFirstHigh, uint32_t *puiLastLow,
                          uint32_t *puiLastHigh) {
    stru_MERD_DATA_READER *r = FindReader(uiReaderId);
    // The first and last index entries give the file's time span.
    if (r == nullptr || r->usIndexCount == 0 || puiFirstLow == nullptr || puiFirstHigh == nullptr ||
        puiLastLow == nullptr || puiLastHigh == nullptr)
        return COS_ERR;
    *puiFirstLow = r->astIndex[0].uiTimeLow;
    *puiFirstHigh = r->astIndex[0].uiTimeHigh;
    *puiLastLow = r->astIndex[r->usIndexCount - 1].uiTimeLow;
    *puiLastHigh = r->astIndex[r->usIndexCount - 1].uiTimeHigh;
    return COS_OK;
}

int32_t Merd_GetOffsetByTime(uint32_t uiReaderId, uint32_t uiTimeHigh, uint32_t uiTimeLow) {
    stru_MERD_DATA_READER *r = FindReader(uiReaderId);
    // Returns 0 without reader or index, -1 before the first entry, -2 after the last, otherwise
    // the offset of the first entry at or after the time.
    if (r == nullptr || r->usIndexCount == 0) return 0;
    const int64_t t = Merd_Instant(uiTimeHigh, uiTimeLow);
    if (t < Merd_EntryInstant(r->astIndex[0])) return -1;
    if (t > Merd_EntryInstant(r->astIndex[r->usIndexCount - 1])) return -2;
    return r->astIndex[EntryAtOrAfter(r, t)].iOffset;
}

int32_t Merd_GetFileOffsetByTime(const char *pucPath, uint32_t uiTimeHigh, uint32_t uiTimeLow) {
    // uiClosed 1 reads the file as finished, so trailer and index are loaded.
    uint32_t id = Merd_OpenDataReader(pucPath, 1);
    if (id == 0) return 0;
    int32_t ret = Merd_GetOffsetByTime(id, uiTimeHigh, uiTimeLow);
    Merd_CloseDataReader(id);
    return ret;
}

uint32_t Merd_GetFileLastTime(const char *pucPath, uint32_t *puiTimeLow, uint32_t *puiTimeHigh) {
    if (puiTimeLow == nullptr || puiTimeHigh == nullptr) return COS_ERR_PARAM;
    // Opened with uiClosed 0, so a file with no writer is read as live up to its last whole
    // record, and no index is needed.
    uint32_t id = Merd_OpenDataReader(pucPath, 0);
    stru_MERD_DATA_READER *r = FindReader(id);
    if (r == nullptr) return COS_ERR;
    uint8_t buf[kLastTimeBuf];
    bool found = false;
    uint32_t low = 0;
    uint32_t high = 0;
    for (;;) {
        uint32_t kind = 0, headLen = 0, position = 0, nal = 0;
        const uint32_t before = r->uiReadPos;
        int32_t n = Merd_ReadOnePackect(id, buf, sizeof(buf), &kind, &headLen, &position, &nal);
        // End or error stops the scan. A time found so far is kept.
        if (n < 0) break;
        uint32_t frameLen = 0, h = 0, l = 0, type = 0, changed = 0;
        if (n == 0) {
            // Descriptions are taken over and the scan goes on; a 0 that
            // moved nothing means nothing more is readable now.
            Merd_GetPacketInfo(id, &frameLen, &h, &l, &type, &changed);
            if (changed || r->uiReadPos != before) continue;
            break;
        }
        // Positions 0 and 1 are whole and first packets, the only ones that set the frame time. A
        // result of 1 is a dropped packet and is not counted.
        if (n > 1 && kind == 1 && (position == 0 || position == 1)) {
            Merd_GetPacketInfo(id, &frameLen, &h, &l, &type, &changed);
            found = true;
            low = l;
            high = h;
        }
    }
    Merd_CloseDataReader(id);
    if (!found) return COS_ERR;
    *puiTimeLow = low;
    *puiTimeHigh = high;
    return COS_OK;
}

uint32_t Merd_IsReading(const char *pucPath) {
    if (pucPath == nullptr || !Merd_DataIsInit()) return 0;
    // Paths are matched as exact strings under the data lock.
    CosLockGuard lock(&Mgr().stDataLock);
    uint32_t found = 0;
    Mgr().stReaders.ForEach([&](stru_MERD_DATA_READER *r) {
        if (r->ucInUse && strcmp(r->aucPath, pucPath) == 0) found = 1;
    });
    return found;
}
