// Record data writers and packet tasks: the module set-up of the record data
// files, the 16 writer slots, the cutting of frames into '$' packets, the
// in-memory key-frame index and the file end (index record and trailer).
//
// Threads and locks: a writer is driven by one thread (its owner); frame
// writes take the data lock only to look the id up. The writer lock guards
// what other threads read (path, published length, block-ended flag) and
// every file end (SetBlock, CloseWriter, teardown). Lock order: data lock
// before writer lock. Writer records stay allocated until Merd_Data_Destory;
// packet tasks are freed by Merd_Data_StopPacket (the writer's by close).
//
// Files are created new only (an existing path is refused), frames are
// flushed as whole frames, and a failed write or flush takes the frame back
// out of the file's count, index and frame counts, so that the file - cut
// back to its last flushed frame when it is finished - never claims a byte
// that did not reach the disk. After a failure the writer starts again at
// the next key frame; a file whose opening failed is removed and opened
// again then (a full disk may have room by that time).
#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "cos_log.h"
#include "merd_data_int.h"

struct stru_MERD_DATA_WRITER {
    uint8_t ucInUse;
    uint8_t ucNeedKey;
    uint8_t ucError;
    uint8_t ucBlockEnd;            // writer lock
    uint8_t ucDesPending;
    uint8_t ucVideoWritten;        // a video frame was ever written (kept across files)
    uint8_t ucAudioWritten;
    uint8_t ucResync;              // after a failure: nothing but a key frame is taken
    int32_t iErrNo;                // of the last failure, 0 after a frame written
    uint32_t uiId;
    uint32_t uiVideoFrames;
    uint32_t uiAudioFrames;
    stru_MERD_PKT_TASK *pstVideoTask;
    stru_MERD_PKT_TASK *pstAudioTask;
    char aucPath[MERD_DATA_PATH_LEN];  // writer lock; empty between files
    COS_FILE hFile;
    struct_MEDT_AV_DES stDes;
    uint32_t uiLastVLow, uiLastVHigh;
    uint32_t uiLastALow, uiLastAHigh;
    uint32_t uiBytesWritten;       // whole frames and records on the file
    uint32_t uiPublished;          // writer lock: what readers may read (flushed whole frames)
    uint32_t uiGoodEntries;        // entry and frame counts of the published part
    uint32_t uiGoodVideo, uiGoodAudio;
    uint16_t usGoodVSeq, usGoodASeq;  // packet sequences after the published part
    uint32_t uiKeptCount;
    uint32_t uiEntryCount;
    stru_MERD_INDEX_ENTRY astKept[MERD_DATA_KEEP_ENTRIES];
    stru_MERD_INDEX_ENTRY astEntries[MERD_DATA_INDEX_MAX];
};

namespace {

constexpr uint32_t kWriteTries = 5;        // a stalled disk gets 5 tries ...
constexpr uint32_t kWriteRetryMs = 50;     // ... 50 ms apart
constexpr uint32_t kRefuseBackMs = 20000;  // frames this much older than the last are taken as a new run

stru_MERD_DATA_MGR g_stDataMgr;

stru_MERD_DATA_WRITER *FindWriter(uint32_t id) {
    CosLockGuard lock(&g_stDataMgr.stDataLock);
    return g_stDataMgr.stWriters.Find(id);
}

// Writes the whole buffer, resuming after the bytes the file took.
bool WriteData(stru_MERD_DATA_WRITER *w, const void *buf, uint32_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    for (uint32_t attempt = 0; attempt < kWriteTries; attempt++) {
        if (attempt > 0) Cos_Sleep(kWriteRetryMs);
        uint32_t n = len - done;
        Cos_FileWrite(w->hFile, p + done, &n);
        done += n;
        if (done >= len) return true;
        w->iErrNo = errno;
        if (Merd_DataIsNoSpace(w->iErrNo)) break;  // waiting does not make room
    }
    COS_LOG_ERR(MERD_DATA_LOGSTR, "task[%p] write data have error,uiDataLen[%d], uiSize[%d], errno[%u]",
                static_cast<void *>(w), static_cast<int>(len), static_cast<int>(done), static_cast<uint32_t>(w->iErrNo));
    w->ucError = 1;
    return false;
}

// Head of the next packet into the task's head buffer; returns its length.
uint32_t BuildHead(stru_MERD_PKT_TASK *t, uint8_t flags, bool first, uint32_t payload, uint32_t frameLen,
                   uint32_t low, uint32_t high) {
    uint8_t *h = t->aucHead;
    uint32_t len = 8;
    h[0] = MERD_REC_MAGIC;
    h[1] = t->ucAVFlag == 1 ? MERD_REC_VIDEO : MERD_REC_AUDIO;
    h[4] = flags;
    h[5] = t->uiDesOffset != 0 ? MERD_PKT_EXT_DESOFF : 0;
    t->usSeq = static_cast<uint16_t>(t->usSeq + 1);
    Merd_PutU16(h + 6, t->usSeq);
    if (t->uiDesOffset != 0) {
        Merd_PutU32(h + len, t->uiDesOffset);
        len += 4;
    }
    if (first) {
        Merd_PutU32(h + len, frameLen);
        Merd_PutU32(h + len + 4, low);
        Merd_PutU32(h + len + 8, high);
        len += 12;
    }
    Merd_PutU16(h + 2, static_cast<uint16_t>(len - 4 + payload));
    t->ucPrevFlags = flags;
    return len;
}

bool PieceStartsNal(const stru_MEDT_AVFRAME *p) { return p->ucStartCode != 0 && p->ucNalFlag != 0; }

// Description records at the current end; both tasks take their offset.
bool WriteDes(stru_MERD_DATA_WRITER *w) {
    uint8_t rec[4 + MERD_DES_TEXT_MAX];
    const uint32_t offset = w->uiBytesWritten;
    if (w->stDes.stVideoDes.uiVideoType != 0 && w->stDes.stVideoDes.uiVideoType != MEDT_VIDEO_H264)
        w->stDes.stVideoDes.uiVideoType = MEDT_VIDEO_H264_NALU;
    uint32_t n = Merd_DataFormatVideoDes(w->stDes.stVideoDes, reinterpret_cast<char *>(rec + 4), MERD_DES_TEXT_MAX);
    rec[0] = MERD_REC_MAGIC;
    rec[1] = MERD_REC_VIDEO_DES;
    Merd_PutU16(rec + 2, static_cast<uint16_t>(n));
    if (!WriteData(w, rec, 4 + n)) return false;
    w->uiBytesWritten += 4 + n;
    Merd_Data_SetAVDesOffset(w->pstVideoTask, offset);
    if (Merd_DataAudioDesWanted(w->stDes.stAudioDes.uiAudioType)) {
        n = Merd_DataFormatAudioDes(w->stDes.stAudioDes, reinterpret_cast<char *>(rec + 4), MERD_DES_TEXT_MAX);
        rec[1] = MERD_REC_AUDIO_DES;
        Merd_PutU16(rec + 2, static_cast<uint16_t>(n));
        if (!WriteData(w, rec, 4 + n)) return false;
        w->uiBytesWritten += 4 + n;
        Merd_Data_SetAVDesOffset(w->pstAudioTask, offset);
    }
    w->ucDesPending = 0;
    return true;
}

// Opens the named file (new only) and starts it with the descriptions.
bool FinishFrame(stru_MERD_DATA_WRITER *w);

// A file that could not be opened and started holds nothing: it goes, and
// the next key frame opens it again.
void DropNewFile(stru_MERD_DATA_WRITER *w, const char *path) {
    Cos_FileClose(w->hFile);
    w->hFile = nullptr;
    Cos_FileRmv(path);
    CosLockGuard lock(&g_stDataMgr.stWriterLock);
    w->aucPath[0] = '\0';
    w->uiPublished = 0;
}

bool OpenFile(stru_MERD_DATA_WRITER *w, const char *path) {
    if (strlen(path) >= MERD_DATA_PATH_LEN || Cos_FileOpen(path, MERD_FLAG_NEW, &w->hFile) != COS_OK) {
        w->iErrNo = errno;
        COS_LOG_ERR(MERD_DATA_LOGSTR, "task[%p] open %s fail,errno[%u]", static_cast<void *>(w), path,
                    static_cast<uint32_t>(w->iErrNo));
        w->hFile = nullptr;
        w->ucError = 1;
        return false;
    }
    COS_LOG_INFO(MERD_DATA_LOGSTR, "task[%p] open %s ", static_cast<void *>(w), path);
    {
        CosLockGuard lock(&g_stDataMgr.stWriterLock);
        strcpy(w->aucPath, path);
        w->uiPublished = 0;
        w->ucBlockEnd = 0;
    }
    w->uiBytesWritten = 0;
    w->uiEntryCount = 0;
    w->uiGoodEntries = w->uiGoodVideo = w->uiGoodAudio = 0;
    if (WriteDes(w) && FinishFrame(w)) return true;
    DropNewFile(w, path);
    return false;
}

// Makes what was written readable by live readers.
bool FinishFrame(stru_MERD_DATA_WRITER *w) {
    if (Cos_FileFlush(w->hFile) != COS_OK) {
        w->iErrNo = errno;
        COS_LOG_ERR(MERD_DATA_LOGSTR, "task[%p] flush fail,errno[%u]", static_cast<void *>(w),
                    static_cast<uint32_t>(w->iErrNo));
        w->ucError = 1;
        return false;
    }
    w->uiGoodEntries = w->uiEntryCount;
    w->uiGoodVideo = w->uiVideoFrames;
    w->uiGoodAudio = w->uiAudioFrames;
    w->usGoodVSeq = w->pstVideoTask->usSeq;
    w->usGoodASeq = w->pstAudioTask->usSeq;
    CosLockGuard lock(&g_stDataMgr.stWriterLock);
    w->uiPublished = w->uiBytesWritten;
    return true;
}

// A write or flush failed: what was not flushed leaves the file's length,
// index and counts (the file is cut back to it when it ends), the frame cut
// short leaves its packet task, and the writer waits for a key frame.
void TakeBack(stru_MERD_DATA_WRITER *w, bool desWritten) {
    w->uiBytesWritten = w->uiPublished;
    w->uiEntryCount = w->uiGoodEntries;
    w->uiVideoFrames = w->uiGoodVideo;
    w->uiAudioFrames = w->uiGoodAudio;
    if (desWritten) w->ucDesPending = 1;
    for (stru_MERD_PKT_TASK *t : {w->pstVideoTask, w->pstAudioTask}) {
        t->uiPiecesLeft = 0;
        t->pstPiece = nullptr;
    }
    w->pstVideoTask->usSeq = w->usGoodVSeq;
    w->pstAudioTask->usSeq = w->usGoodASeq;
    w->ucNeedKey = 1;
    w->ucResync = 1;
    w->ucError = 1;
}

const stru_MERD_INDEX_ENTRY *NewestEntry(const stru_MERD_DATA_WRITER *w) {
    if (w->uiEntryCount > 0) return &w->astEntries[w->uiEntryCount - 1];
    if (w->uiKeptCount > 0) return &w->astKept[w->uiKeptCount - 1];
    return nullptr;
}

void AddEntry(stru_MERD_DATA_WRITER *w, uint32_t low, uint32_t high, uint32_t offset) {
    if (w->uiEntryCount >= MERD_DATA_INDEX_MAX) return;  // the owner ends the file on the full query
    if (w->uiEntryCount > 0 &&
        !Merd_IndexWanted(true, Merd_EntryInstant(w->astEntries[w->uiEntryCount - 1]), Merd_Instant(high, low)))
        return;
    w->astEntries[w->uiEntryCount++] = {low, high, static_cast<int32_t>(offset)};
}

// Cuts the frame into packets and writes them; bytes, 0 for a bad piece
// list (nothing written), -5 for a write failure.
int32_t WritePackets(stru_MERD_DATA_WRITER *w, stru_MERD_PKT_TASK *task, stru_MEDT_AVFRAME *frame, uint32_t cnt,
                     uint8_t flags, uint32_t low, uint32_t high) {
    uint32_t sum = 0;
    stru_MEDT_AVFRAME *next = frame;
    for (;;) {
        uint8_t *head = nullptr;
        uint8_t *data = nullptr;
        uint32_t headLen = 0;
        uint32_t dataLen = 0;
        int32_t r = Merd_Data_GetPacket(task, next, cnt, flags, low, high, &head, &headLen, &data, &dataLen);
        next = nullptr;
        if (r != 1 && r != 2) {
            COS_LOG_ERR(MERD_DATA_LOGSTR, "task[%p] frame err", static_cast<void *>(w));
            w->ucNeedKey = 1;
            return 0;
        }
        if (!WriteData(w, head, headLen) || !WriteData(w, data, dataLen)) return MERD_DATA_ERR_WRITE;
        sum += headLen + dataLen;
        if (r == 2) break;
    }
    return static_cast<int32_t>(sum);
}

// The checks a video frame passes before it is written: a video type, not
// 1 to 19,999 ms older than the last one, a key frame when one is needed.
bool VideoTaken(stru_MERD_DATA_WRITER *w, uint32_t type, uint32_t low, uint32_t high) {
    if (w->stDes.stVideoDes.uiVideoType == 0) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "task[%p] tell me have no video", static_cast<void *>(w));
        return false;
    }
    const int64_t back = Merd_Instant(w->uiLastVHigh, w->uiLastVLow) - Merd_Instant(high, low);
    if (w->ucVideoWritten && back > 0 && back < kRefuseBackMs) {
        w->ucNeedKey = 1;
        COS_LOG_WARN(MERD_DATA_LOGSTR, "task[%p] get time small %u filetime %u ", static_cast<void *>(w), low,
                     w->uiLastVLow);
        return false;
    }
    if (w->ucNeedKey && type == 0) {
        COS_LOG_DBG(MERD_DATA_LOGSTR, "task[%p] need a i frame", static_cast<void *>(w));
        return false;
    }
    w->ucNeedKey = 0;
    return true;
}

bool AudioTaken(stru_MERD_DATA_WRITER *w) {
    if (w->stDes.stAudioDes.uiAudioType != 0) return true;
    COS_LOG_ERR(MERD_DATA_LOGSTR, "task[%p] tell me have no audio", static_cast<void *>(w));
    return false;
}

// A frame of the kind is on the file: counts, length and last time.
void CountFrame(stru_MERD_DATA_WRITER *w, bool video, uint32_t bytes, uint32_t low, uint32_t high) {
    w->uiBytesWritten += bytes;
    if (video) {
        w->uiVideoFrames++;
        w->uiLastVLow = low;
        w->uiLastVHigh = high;
        w->ucVideoWritten = 1;
    } else {
        w->uiAudioFrames++;
        w->uiLastALow = low;
        w->uiLastAHigh = high;
        w->ucAudioWritten = 1;
    }
}

int32_t WriteVideo(stru_MERD_DATA_WRITER *w, stru_MEDT_AVFRAME *frame, uint32_t cnt, uint32_t type, uint32_t low,
                   uint32_t high) {
    if (!VideoTaken(w, type, low, high)) return 0;
    const uint32_t offset = w->uiBytesWritten;
    int32_t n = WritePackets(w, w->pstVideoTask, frame, cnt, static_cast<uint8_t>(type & MERD_PKT_TYPE_MASK), low,
                             high);
    if (n <= 0) return n;
    if (type == MEDT_FRAME_TYPE_I) AddEntry(w, low, high, offset);
    CountFrame(w, true, static_cast<uint32_t>(n), low, high);
    w->ucResync = 0;
    return n;
}

int32_t WriteAudio(stru_MERD_DATA_WRITER *w, stru_MEDT_AVFRAME *frame, uint32_t cnt, uint32_t low, uint32_t high) {
    if (!AudioTaken(w) || w->ucResync) return 0;
    if (w->ucAudioWritten && Merd_Instant(high, low) < Merd_Instant(w->uiLastAHigh, w->uiLastALow)) return 0;
    const uint32_t offset = w->uiBytesWritten;
    int32_t n = WritePackets(w, w->pstAudioTask, frame, cnt, 1, low, high);
    if (n <= 0) return n;
    if (w->stDes.stVideoDes.uiVideoType == 0) AddEntry(w, low, high, offset);
    CountFrame(w, false, static_cast<uint32_t>(n), low, high);
    return n;
}

// Opens the file when none is open, else writes pending descriptions; the
// bytes of descriptions written, or -5.
int32_t PrepareFile(stru_MERD_DATA_WRITER *w, const char *path) {
    const uint32_t before = w->hFile != nullptr ? w->uiBytesWritten : 0;
    if (w->hFile == nullptr) {
        if (!OpenFile(w, path)) return MERD_DATA_ERR_WRITE;
    } else if (w->ucDesPending && !WriteDes(w)) {
        return MERD_DATA_ERR_WRITE;
    }
    return static_cast<int32_t>(w->uiBytesWritten - before);
}

// Writes index and trailer behind the last whole frame and closes the file
// (writer lock held). A file whose write failed is first cut back to that
// frame. Leaves the writer without file either way; false on a failure
// (the start-up repair finishes such a file).
bool FinishFile(stru_MERD_DATA_WRITER *w) {
    bool ok = true;
    if (w->ucError) {
        Cos_FileClose(w->hFile);
        w->hFile = nullptr;
        if (Cos_FileTrunCate(w->aucPath, w->uiBytesWritten) != COS_OK ||
            Cos_FileOpen(w->aucPath, MERD_FLAG_RW, &w->hFile) != COS_OK ||
            Cos_FileSeek(w->hFile, EN_COS_FILE_SEEK_END, 0) != COS_OK) {
            COS_LOG_ERR(MERD_DATA_LOGSTR, "task[%p] cut %s to %u fail", static_cast<void *>(w), w->aucPath,
                        w->uiBytesWritten);
            ok = false;
        }
        w->ucError = 0;
    }
    if (ok) {
        uint8_t *buf = static_cast<uint8_t *>(COS_MALLOC(MERD_DATA_INDEX_BUF));
        if (buf == nullptr) {
            ok = false;
        } else {
            uint32_t n = Merd_DataBuildIndex(w->astEntries, w->uiEntryCount, w->uiBytesWritten, w->uiVideoFrames,
                                             w->uiAudioFrames, buf);
            ok = WriteData(w, buf, n) && Cos_FileFlush(w->hFile) == COS_OK;
            COS_FREE(buf);
        }
    }
    if (w->hFile != nullptr && Cos_FileClose(w->hFile) != COS_OK) ok = false;
    w->hFile = nullptr;
    w->aucPath[0] = '\0';
    w->uiPublished = 0;
    w->ucError = 0;
    return ok;
}

}  // namespace

stru_MERD_DATA_MGR &Merd_DataMgr() { return g_stDataMgr; }

uint32_t Merd_Data_Init() {
    if (Merd_DataIsInit()) {
        COS_LOG_INFO(MERD_DATA_LOGSTR, "have init");
        return COS_OK;
    }
    if (Cos_MutexCreate(&g_stDataMgr.stDataLock) != COS_OK) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "create lock fail");
        return COS_ERR;
    }
    if (Cos_MutexCreate(&g_stDataMgr.stWriterLock) != COS_OK) {
        Cos_MutexDelete(&g_stDataMgr.stDataLock);
        COS_LOG_ERR(MERD_DATA_LOGSTR, "create lock fail");
        return COS_ERR;
    }
    g_stDataMgr.uiInit.store(1, std::memory_order_release);
    COS_LOG_INFO(MERD_DATA_LOGSTR, "init ok");
    return COS_OK;
}

uint32_t Merd_Data_Destory() {
    if (!Merd_DataIsInit()) {
        COS_LOG_INFO(MERD_DATA_LOGSTR, "not init");
        return COS_OK;
    }
    std::array<uint32_t, MERD_DATA_WRITER_MAX> ids{};
    {
        CosLockGuard lock(&g_stDataMgr.stDataLock);
        uint32_t i = 0;
        g_stDataMgr.stWriters.ForEach([&](stru_MERD_DATA_WRITER *w) { ids[i++] = w->ucInUse ? w->uiId : 0; });
    }
    for (uint32_t id : ids)
        if (id != 0) Merd_Data_CloseWriter(id);
    Merd_DataReaderCloseAll();
    {
        CosLockGuard lock(&g_stDataMgr.stDataLock);
        g_stDataMgr.uiInit.store(0, std::memory_order_release);
        g_stDataMgr.stWriters.FreeAll();
        g_stDataMgr.stReaders.FreeAll();
    }
    Cos_MutexDelete(&g_stDataMgr.stWriterLock);
    Cos_MutexDelete(&g_stDataMgr.stDataLock);
    COS_LOG_INFO(MERD_DATA_LOGSTR, "destory ok");
    return COS_OK;
}

uint32_t Merd_Data_OpenWriter(const struct_MEDT_AV_DES *pstAVDes) {
    if (!Merd_DataIsInit()) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "not init");
        return 0;
    }
    if (pstAVDes == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "in parm pstAVDes[%p]", static_cast<const void *>(pstAVDes));
        return 0;
    }
    stru_MERD_PKT_TASK *video = Merd_Data_StartPacket(1);
    stru_MERD_PKT_TASK *audio = Merd_Data_StartPacket(2);
    if (video == nullptr || audio == nullptr) {
        Merd_Data_StopPacket(video);
        Merd_Data_StopPacket(audio);
        return 0;
    }
    CosLockGuard lock(&g_stDataMgr.stDataLock);
    bool full = false;
    stru_MERD_DATA_WRITER *w = g_stDataMgr.stWriters.Take(&full, [&](stru_MERD_DATA_WRITER *p) {
        // Keep the record's memory; start every field afresh.
        memset(static_cast<void *>(p), 0, offsetof(stru_MERD_DATA_WRITER, astKept));
    });
    if (w == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, full ? "too many road" : "malloc fail");
        Merd_Data_StopPacket(video);
        Merd_Data_StopPacket(audio);
        return 0;
    }
    w->ucNeedKey = 1;
    w->pstVideoTask = video;
    w->pstAudioTask = audio;
    w->stDes = *pstAVDes;
    return w->uiId;
}

int32_t Merd_Data_CloseWriter(uint32_t uiWriterId) {
    if (!Merd_DataIsInit()) return MERD_DATA_ERR_NOINIT;
    stru_MERD_DATA_WRITER *w = FindWriter(uiWriterId);
    if (w == nullptr) return MERD_DATA_ERR_PARAM;
    bool ok = true;
    {
        CosLockGuard lock(&g_stDataMgr.stWriterLock);
        if (w->hFile != nullptr) ok = FinishFile(w);
    }
    CosLockGuard lock(&g_stDataMgr.stDataLock);
    Merd_Data_StopPacket(w->pstVideoTask);
    Merd_Data_StopPacket(w->pstAudioTask);
    w->pstVideoTask = nullptr;
    w->pstAudioTask = nullptr;
    w->ucInUse = 0;
    COS_LOG_INFO(MERD_DATA_LOGSTR, "hHandle %p close ", static_cast<void *>(w));
    return ok ? 0 : MERD_DATA_ERR_WRITE;
}

uint32_t Merd_Data_ResetWriter(uint32_t uiWriterId, const struct_MEDT_AV_DES *pstAVDes) {
    COS_CHECK_PTR(MERD_DATA_LOGSTR, pstAVDes);
    stru_MERD_DATA_WRITER *w = Merd_DataIsInit() ? FindWriter(uiWriterId) : nullptr;
    if (w == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "task ID [%d]  not found", static_cast<int>(uiWriterId));
        return COS_ERR;
    }
    w->stDes = *pstAVDes;
    w->ucDesPending = 1;
    return COS_OK;
}

int32_t Merd_Data_WriteFrame(uint32_t uiWriterId, const char *pucPath, uint32_t uiKind, stru_MEDT_AVFRAME *pstFrame,
                             uint32_t uiPieceCnt, uint32_t uiFrameType, uint32_t uiTimeLow, uint32_t uiTimeHigh,
                             int32_t *piOffset, uint32_t *puiLow, uint32_t *puiHigh) {
    if (!Merd_DataIsInit()) return MERD_DATA_ERR_NOINIT;
    if (pucPath == nullptr) return MERD_DATA_ERR_PARAM;
    stru_MERD_DATA_WRITER *w = FindWriter(uiWriterId);
    if (w == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "task[%p] taskid[%u] not found", static_cast<void *>(w), uiWriterId);
        return MERD_DATA_ERR_PARAM;
    }
    if (w->ucError) return MERD_DATA_ERR_WRITE;
    // While a key frame is awaited no file is opened for a frame that would
    // be refused.
    if (w->hFile == nullptr && w->ucResync && (uiKind != 1 || uiFrameType != MEDT_FRAME_TYPE_I)) return 0;
    const bool desWas = w->hFile == nullptr || w->ucDesPending;
    int32_t total = PrepareFile(w, pucPath);
    if (total < 0) {
        if (w->hFile == nullptr) {
            // Nothing was opened: the next key frame tries again.
            w->ucError = 0;
            w->ucNeedKey = 1;
            w->ucResync = 1;
        } else {
            TakeBack(w, desWas);
        }
        return total;
    }
    int32_t n = 0;
    if (uiKind == 2) n = WriteAudio(w, pstFrame, uiPieceCnt, uiTimeLow, uiTimeHigh);
    else if (uiKind == 1) n = WriteVideo(w, pstFrame, uiPieceCnt, uiFrameType, uiTimeLow, uiTimeHigh);
    if (n < 0 || (n > 0 && !FinishFrame(w)) || (n == 0 && total > 0 && !FinishFrame(w))) {
        TakeBack(w, desWas && total > 0);
        return MERD_DATA_ERR_WRITE;
    }
    if (n > 0) w->iErrNo = 0;
    const stru_MERD_INDEX_ENTRY *e = NewestEntry(w);
    if (piOffset != nullptr) *piOffset = e ? e->iOffset : 0;
    if (puiLow != nullptr) *puiLow = e ? e->uiTimeLow : 0;
    if (puiHigh != nullptr) *puiHigh = e ? e->uiTimeHigh : 0;
    return total + n;
}

int32_t Merd_Data_WriteFileByWholeFrame(uint32_t uiWriterId, const char *pucPath, uint32_t uiKind,
                                        const uint8_t *pucFrame, uint32_t uiFrameLen, uint32_t uiFrameType,
                                        uint32_t uiTimeLow, uint32_t uiTimeHigh) {
    if (!Merd_DataIsInit()) return MERD_DATA_ERR_NOINIT;
    stru_MERD_DATA_WRITER *w = FindWriter(uiWriterId);
    if (w == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "null writer");
        return MERD_DATA_ERR_PARAM;
    }
    if ((pucPath == nullptr && w->hFile == nullptr) || pucFrame == nullptr || uiFrameLen == 0 ||
        uiFrameLen > MERD_DATA_FRAME_MAX) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "inparm");
        return MERD_DATA_ERR_PARAM;
    }
    if (w->ucError) return MERD_DATA_ERR_WRITE;
    int32_t total = PrepareFile(w, pucPath);
    if (total < 0) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "write avdes err %d", total);
        return total;
    }
    const bool video = uiKind == 1;
    stru_MERD_PKT_TASK *task = video ? w->pstVideoTask : w->pstAudioTask;
    uint8_t type = video ? static_cast<uint8_t>(uiFrameType & MERD_PKT_TYPE_MASK) : 1;
    if (video ? !VideoTaken(w, uiFrameType, uiTimeLow, uiTimeHigh) : !AudioTaken(w)) return 0;
    uint32_t written = 0;
    for (uint32_t pos = 0; pos < uiFrameLen; pos += MERD_DATA_PIECE_MAX) {
        const uint32_t piece = std::min(MERD_DATA_PIECE_MAX, uiFrameLen - pos);
        const bool first = pos == 0;
        const bool last = pos + piece == uiFrameLen;
        uint8_t flags = static_cast<uint8_t>(type | (first ? 0 : MERD_PKT_FOLLOW) | (last ? MERD_PKT_LAST : 0));
        uint32_t headLen = BuildHead(task, flags, first, piece, uiFrameLen, uiTimeLow, uiTimeHigh);
        if (!Merd_DataWriteAll(w->hFile, task->aucHead, headLen) || !Merd_DataWriteAll(w->hFile, pucFrame + pos, piece)) {
            COS_LOG_ERR(MERD_DATA_LOGSTR, "write frame err %d,avflag:%u", -1, uiKind);
            w->ucError = 1;
            return MERD_DATA_ERR_PARAM;
        }
        written += headLen + piece;
    }
    CountFrame(w, video, written, uiTimeLow, uiTimeHigh);
    if (!FinishFrame(w)) return MERD_DATA_ERR_WRITE;
    return total + static_cast<int32_t>(written);
}

int32_t Merd_Data_SetBlock(uint32_t uiWriterId, uint32_t uiEnd) {
    if (!Merd_DataIsInit()) return MERD_DATA_ERR_NOINIT;
    stru_MERD_DATA_WRITER *w = FindWriter(uiWriterId);
    if (w == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "in parm");
        return MERD_DATA_ERR_PARAM;
    }
    CosLockGuard lock(&g_stDataMgr.stWriterLock);
    if (w->hFile == nullptr) {
        w->ucError = 0;
        COS_LOG_INFO(MERD_DATA_LOGSTR, "File Handle ");
        return 0;
    }
    const bool ok = FinishFile(w);
    // The newest entries stay reachable (negated) for sessions whose
    // pre-record reaches back into the file just ended.
    w->uiKeptCount = 0;
    if (uiEnd == 0) {
        const uint32_t keep = std::min(w->uiEntryCount, MERD_DATA_KEEP_ENTRIES);
        for (uint32_t i = 0; i < keep; i++) {
            stru_MERD_INDEX_ENTRY e = w->astEntries[w->uiEntryCount - keep + i];
            e.iOffset = -e.iOffset;
            w->astKept[i] = e;
        }
        w->uiKeptCount = keep;
    }
    w->uiEntryCount = 0;
    w->uiVideoFrames = 0;
    w->uiAudioFrames = 0;
    w->ucBlockEnd = 1;
    COS_LOG_INFO(MERD_DATA_LOGSTR, "hHandle %p set block latest timestamp %u uibEnd = %u", static_cast<void *>(w),
                 w->uiLastVLow, uiEnd);
    return ok ? 1 : MERD_DATA_ERR_WRITE;
}

int32_t Merd_Data_GetPrevTimeIndex(uint32_t uiWriterId, uint32_t uiTimeHigh, uint32_t uiTimeLow, uint32_t uiPreSec,
                                   int32_t *piOffset, uint32_t *puiLow, uint32_t *puiHigh) {
    if (!Merd_DataIsInit()) return MERD_DATA_ERR_NOINIT;
    stru_MERD_DATA_WRITER *w = FindWriter(uiWriterId);
    if (w == nullptr || piOffset == nullptr || puiLow == nullptr || puiHigh == nullptr) return -1;
    const int64_t target = Merd_Instant(uiTimeHigh, uiTimeLow) - static_cast<int64_t>(uiPreSec) * 1000;
    COS_LOG_DBG(MERD_DATA_LOGSTR, "input TimeStamp is %u uiPrevTime = %u ", uiTimeLow, uiPreSec);
    const stru_MERD_INDEX_ENTRY *pick = nullptr;
    for (uint32_t i = 0; i < w->uiKeptCount + w->uiEntryCount && pick == nullptr; i++) {
        const stru_MERD_INDEX_ENTRY &e = i < w->uiKeptCount ? w->astKept[i] : w->astEntries[i - w->uiKeptCount];
        if (Merd_EntryInstant(e) >= target) pick = &e;
    }
    if (pick == nullptr) pick = NewestEntry(w);
    if (pick == nullptr) {
        COS_LOG_WARN(MERD_DATA_LOGSTR, "index get offset big then write len iKeyPos = %d", -1);
        return -1;
    }
    *piOffset = pick->iOffset;
    *puiLow = pick->uiTimeLow;
    *puiHigh = pick->uiTimeHigh;
    return 0;
}

uint32_t Merd_Data_CheckTimeBoolCover(uint32_t uiWriterId, uint32_t uiTimeHigh, uint32_t uiTimeLow) {
    stru_MERD_DATA_WRITER *w = Merd_DataIsInit() ? FindWriter(uiWriterId) : nullptr;
    if (w == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "task[%p] err", static_cast<void *>(w));
        return 0;
    }
    if (!w->ucVideoWritten) return 1;
    const int64_t back = Merd_Instant(w->uiLastVHigh, w->uiLastVLow) - Merd_Instant(uiTimeHigh, uiTimeLow);
    if (back < 0 || back >= kRefuseBackMs) return 1;
    COS_LOG_DBG(MERD_DATA_LOGSTR, "now time is %u %u last frame time %u %u ", uiTimeHigh, uiTimeLow, w->uiLastVHigh,
                w->uiLastVLow);
    return 0;
}

bool Merd_DataIsNoSpace(int32_t iErrNo) { return iErrNo == ENOSPC || iErrNo == EDQUOT; }

int32_t Merd_Data_GetWriteErrNo(uint32_t uiWriterId) {
    stru_MERD_DATA_WRITER *w = Merd_DataIsInit() ? FindWriter(uiWriterId) : nullptr;
    return w != nullptr ? w->iErrNo : 0;
}

uint32_t Merd_Data_IsIndexFull(uint32_t uiWriterId) {
    stru_MERD_DATA_WRITER *w = Merd_DataIsInit() ? FindWriter(uiWriterId) : nullptr;
    return w != nullptr && w->uiEntryCount >= MERD_DATA_INDEX_MAX ? 1 : 0;
}

uint32_t Merd_Data_GetWriteInfo(const char *pucPath, uint32_t *puiWriteLen, uint32_t *puiBlockEnd) {
    if (pucPath == nullptr || pucPath[0] == '\0' || !Merd_DataIsInit()) return 0;
    CosLockGuard dataLock(&g_stDataMgr.stDataLock);
    CosLockGuard writerLock(&g_stDataMgr.stWriterLock);
    uint32_t found = 0;
    g_stDataMgr.stWriters.ForEach([&](stru_MERD_DATA_WRITER *w) {
        if (found || !w->ucInUse || strcmp(w->aucPath, pucPath) != 0) return;
        found = 1;
        if (puiWriteLen != nullptr) *puiWriteLen = w->uiPublished;
        if (puiBlockEnd != nullptr) *puiBlockEnd = w->ucBlockEnd;
    });
    return found;
}

uint32_t Merd_Data_IsWriting(const char *pucPath) { return Merd_Data_GetWriteInfo(pucPath, nullptr, nullptr); }

// ---- packet tasks ----

stru_MERD_PKT_TASK *Merd_Data_StartPacket(uint8_t ucAVFlag) {
    if (ucAVFlag != 1 && ucAVFlag != 2) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "err ucAVFlag[%d]", ucAVFlag);
        return nullptr;
    }
    auto *t = static_cast<stru_MERD_PKT_TASK *>(COS_MALLOCCLR(sizeof(stru_MERD_PKT_TASK)));
    if (t == nullptr) return nullptr;
    t->ucAVFlag = ucAVFlag;
    t->aucHead[0] = MERD_REC_MAGIC;
    t->aucHead[1] = ucAVFlag == 1 ? MERD_REC_VIDEO : MERD_REC_AUDIO;
    COS_LOG_DBG(MERD_DATA_LOGSTR, "PKTtask[%p] ucAVFlag %u create", static_cast<void *>(t), ucAVFlag);
    return t;
}

int32_t Merd_Data_SetAVDesOffset(stru_MERD_PKT_TASK *pstTask, uint32_t uiDesOffset) {
    if (pstTask == nullptr) return -1;
    pstTask->uiDesOffset = uiDesOffset;
    return 0;
}

int32_t Merd_Data_StopPacket(stru_MERD_PKT_TASK *pstTask) {
    if (pstTask == nullptr) return -1;
    COS_FREE(pstTask);
    return 0;
}

int32_t Merd_Data_GetPacket(stru_MERD_PKT_TASK *pstTask, stru_MEDT_AVFRAME *pstFrame, uint32_t uiPieceCnt,
                            uint8_t ucFlags, uint32_t uiTimeLow, uint32_t uiTimeHigh, uint8_t **ppucHead,
                            uint32_t *puiHeadLen, uint8_t **ppucData, uint32_t *puiDataLen) {
    if (pstTask == nullptr || ppucHead == nullptr || puiHeadLen == nullptr || ppucData == nullptr ||
        puiDataLen == nullptr) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "in parm");
        return -1;
    }
    stru_MERD_PKT_TASK *t = pstTask;
    const bool same = pstFrame == nullptr || pstFrame == t->pstFrame;
    if (same && t->uiPiecesLeft > 0 && t->pstPiece != nullptr) {
        stru_MEDT_AVFRAME *piece = t->pstPiece;
        const bool last = t->uiPiecesLeft == 1;
        uint8_t flags = static_cast<uint8_t>((t->ucPrevFlags & MERD_PKT_TYPE_MASK) | MERD_PKT_FOLLOW |
                                             (last ? MERD_PKT_LAST : 0) |
                                             (PieceStartsNal(piece) ? 0 : MERD_PKT_NAL_GOES_ON));
        *puiHeadLen = BuildHead(t, flags, false, piece->usLen, 0, 0, 0);
        *ppucHead = t->aucHead;
        *ppucData = piece->pucData;
        *puiDataLen = piece->usLen;
        t->pstPiece = piece->pstNext;
        t->uiPiecesLeft--;
        return last ? 2 : 1;
    }
    if (pstFrame == nullptr) return 0;
    // A new frame: its pieces are counted and checked before any is handed out.
    uint32_t frameLen = 0;
    uint32_t listed = 0;
    stru_MEDT_AVFRAME *p = pstFrame;
    for (; p != nullptr && listed < uiPieceCnt; p = p->pstNext, listed++) {
        if (p->usLen > MERD_DATA_PIECE_MAX || p->pucData == nullptr) break;
        frameLen += p->usLen;
    }
    if (uiPieceCnt == 0 || listed < uiPieceCnt || frameLen > MERD_DATA_FRAME_MAX) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "uiNodeCnt[%d], uiListCnt[%d],uiFrameSize[%u] err", static_cast<int>(uiPieceCnt),
                    static_cast<int>(listed), frameLen);
        return 0;
    }
    if (pstFrame == t->pstFrame)
        COS_LOG_WARN(MERD_DATA_LOGSTR, "frame may have err pstAVFrame[%p]", static_cast<void *>(pstFrame));
    if (t->uiPiecesLeft > 0)
        COS_LOG_WARN(MERD_DATA_LOGSTR, "PKTtask[%p] prev packet not finish", static_cast<void *>(t));
    const bool one = uiPieceCnt == 1;
    uint8_t flags = static_cast<uint8_t>((ucFlags & MERD_PKT_TYPE_MASK) | (one ? MERD_PKT_LAST : 0));
    *puiHeadLen = BuildHead(t, flags, true, pstFrame->usLen, frameLen, uiTimeLow, uiTimeHigh);
    *ppucHead = t->aucHead;
    *ppucData = pstFrame->pucData;
    *puiDataLen = pstFrame->usLen;
    t->pstFrame = pstFrame;
    t->pstPiece = pstFrame->pstNext;
    t->uiPiecesLeft = uiPieceCnt - 1;
    return one ? 2 : 1;
}
