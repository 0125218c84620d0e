// Repair of a record data file that a killed process left without index and
// trailer: the records are checked from the start, the file is cut after the
// last whole description or media record, the key-frame index is rebuilt by
// the writer's rule, and index and trailer are appended and synced.
//
// Runs on its caller's thread (the start-up load) and takes no lock beyond
// the writer table query that refuses a file being written. A file that
// already ends in a valid trailer is left untouched when its records reach
// exactly the trailer's media length, so a second repair changes nothing;
// one whose records end before it (a gap a full disk once left, zeros
// counted as media) is cut back to its last whole record and finished anew.
#include <cerrno>

#include "cos_log.h"
#include "merd_data_int.h"

namespace {

constexpr uint32_t kRecordMax = 4 + 0xFFFF;

// Key-frame entries of one kind, collected as the writer would make them.
struct EntryList {
    stru_MERD_INDEX_ENTRY *pstEntries = nullptr;
    uint32_t uiCount = 0;

    void Offer(uint32_t low, uint32_t high, uint32_t offset) {
        if (uiCount >= MERD_DATA_INDEX_MAX) return;
        if (uiCount > 0 &&
            !Merd_IndexWanted(true, Merd_EntryInstant(pstEntries[uiCount - 1]), Merd_Instant(high, low)))
            return;
        pstEntries[uiCount++] = {low, high, static_cast<int32_t>(offset)};
    }
};

struct ScanResult {
    uint32_t uiCut = 0;
    uint32_t uiVideoFrames = 0;
    uint32_t uiAudioFrames = 0;
    uint32_t uiLastLow = 0;
    uint32_t uiLastHigh = 0;
};

// Walks whole records from the start; stops at the first one that is torn,
// damaged, or no description or media record.
void Scan(COS_FILE h, uint8_t *buf, EntryList &video, EntryList &audio, ScanResult &res) {
    uint32_t pos = 0;
    for (;;) {
        if (!Merd_DataReadAll(h, buf, 4) || buf[0] != MERD_REC_MAGIC) return;
        const uint8_t type = buf[1];
        const uint32_t len = 4 + Merd_GetU16(buf + 2);
        if (!Merd_DataReadAll(h, buf + 4, len - 4)) return;
        const std::span<const uint8_t> rec(buf, len);
        if (type == MERD_REC_VIDEO_DES || type == MERD_REC_AUDIO_DES) {
            struct_MEDT_AV_DES des{};
            if (!Merd_DataParseDes(type, rec.subspan(4), &des)) return;
        } else if (type == MERD_REC_VIDEO || type == MERD_REC_AUDIO) {
            stru_MERD_PKT_VIEW v{};
            if (!Merd_DataParsePacket(rec, &v) || (v.bFirst && v.uiFrameLen > MERD_DATA_FRAME_MAX) ||
                (v.uiDesOffset != 0 && v.uiDesOffset >= pos))
                return;
            if (v.bFirst && type == MERD_REC_VIDEO) {
                res.uiVideoFrames++;
                res.uiLastLow = v.uiTimeLow;
                res.uiLastHigh = v.uiTimeHigh;
                if ((v.ucFlags & MERD_PKT_TYPE_MASK) == MEDT_FRAME_TYPE_I) video.Offer(v.uiTimeLow, v.uiTimeHigh, pos);
            } else if (v.bFirst) {
                res.uiAudioFrames++;
                audio.Offer(v.uiTimeLow, v.uiTimeHigh, pos);
            }
        } else {
            return;
        }
        pos += len;
        res.uiCut = pos;
    }
}

bool HasTrailer(COS_FILE h, uint32_t *puiMediaLen) {
    uint32_t size = 0;
    uint8_t tail[MERD_DATA_TRAILER_LEN];
    stru_MERD_TRAILER_VIEW tv{};
    return Cos_FileSize(h, &size) == COS_OK && size >= MERD_DATA_TRAILER_LEN &&
           Cos_FileSeek(h, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(size - MERD_DATA_TRAILER_LEN)) == COS_OK &&
           Merd_DataReadAll(h, tail, sizeof(tail)) && Merd_DataParseTrailer(tail, &tv) &&
           tv.uiMediaLen <= size - MERD_DATA_TRAILER_LEN && (*puiMediaLen = tv.uiMediaLen, true);
}

// Cuts the file and appends index and trailer, synced.
bool Finish(const char *path, const ScanResult &res, const EntryList &list) {
    uint8_t *buf = static_cast<uint8_t *>(COS_MALLOC(MERD_DATA_INDEX_BUF));
    if (buf == nullptr) return false;
    const uint32_t n =
        Merd_DataBuildIndex(list.pstEntries, list.uiCount, res.uiCut, res.uiVideoFrames, res.uiAudioFrames, buf);
    COS_FILE h = nullptr;
    bool ok = Cos_FileTrunCate(path, res.uiCut) == COS_OK && Cos_FileOpen(path, MERD_FLAG_RW, &h) == COS_OK &&
              Cos_FileSeek(h, EN_COS_FILE_SEEK_END, 0) == COS_OK && Merd_DataWriteAll(h, buf, n) &&
              Cos_FileSync(h) == COS_OK;
    if (h != nullptr && Cos_FileClose(h) != COS_OK) ok = false;
    COS_FREE(buf);
    return ok;
}

}  // namespace

uint32_t Merd_Data_RepairFile(const char *pucPath, uint32_t *puiLastLow, uint32_t *puiLastHigh) {
    COS_CHECK_PTR(MERD_DATA_LOGSTR, pucPath);
    COS_CHECK_PTR(MERD_DATA_LOGSTR, puiLastLow);
    COS_CHECK_PTR(MERD_DATA_LOGSTR, puiLastHigh);
    if (Merd_Data_IsWriting(pucPath)) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "File:%s is being written", pucPath);
        return COS_ERR;
    }
    COS_FILE h = nullptr;
    if (Cos_FileOpen(pucPath, MERD_FLAG_READ, &h) != COS_OK) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "open  file[%s] errno[%d]", pucPath, errno);
        return COS_ERR;
    }
    uint32_t media = 0;
    const bool trailer = HasTrailer(h, &media);
    Cos_FileSeek(h, EN_COS_FILE_SEEK_SET, 0);
    uint8_t *buf = static_cast<uint8_t *>(COS_MALLOC(kRecordMax));
    auto *entries = static_cast<stru_MERD_INDEX_ENTRY *>(COS_MALLOC(2 * MERD_DATA_INDEX_MAX * sizeof(stru_MERD_INDEX_ENTRY)));
    ScanResult res;
    EntryList video{entries, 0};
    EntryList audio{entries != nullptr ? entries + MERD_DATA_INDEX_MAX : nullptr, 0};
    bool ok = buf != nullptr && entries != nullptr;
    if (ok) Scan(h, buf, video, audio, res);
    Cos_FileClose(h);
    if (ok && trailer && res.uiCut == media) {
        COS_FREE(buf);
        COS_FREE(entries);
        *puiLastLow = 0;
        *puiLastHigh = 0;
        Merd_GetFileLastTime(pucPath, puiLastLow, puiLastHigh);
        return COS_OK;
    }
    if (ok && trailer)
        COS_LOG_WARN(MERD_DATA_LOGSTR, "File:%s records end at %u, trailer says %u", pucPath, res.uiCut, media);
    if (ok) ok = Finish(pucPath, res, res.uiVideoFrames > 0 ? video : audio);
    COS_FREE(buf);
    COS_FREE(entries);
    if (!ok) {
        COS_LOG_ERR(MERD_DATA_LOGSTR, "File:%s repair fail", pucPath);
        return COS_ERR;
    }
    COS_LOG_INFO(MERD_DATA_LOGSTR, "File:%s repaired at %u video %u audio %u", pucPath, res.uiCut, res.uiVideoFrames,
                 res.uiAudioFrames);
    *puiLastLow = res.uiLastLow;
    *puiLastHigh = res.uiLastHigh;
    return COS_OK;
}
