// Shared inside the record data files only: the module state (locks and the
// two slot tables), the checked-id table the writers and readers use, byte
// order helpers and the record scanner that the reader and the repair share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "cos_file.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "merd_data.h"

struct stru_MERD_DATA_WRITER;
struct stru_MERD_DATA_READER;

// Numeric handles: slot index + N x the slot's use count. Lookups and takes
// run under the data lock, so a stale id finds nothing. Records are allocated
// on first use and kept until the teardown.
template <class T, uint32_t N>
struct MerdSlotTable {
    std::array<T *, N> apstSlot{};

    T *Find(uint32_t uiId) const {
        T *p = apstSlot[uiId % N];
        return (p != nullptr && p->ucInUse && p->uiId == uiId && uiId != 0) ? p : nullptr;
    }
    // The first free slot (a zeroed record made when empty), marked in use
    // with its next id; NULL when all are in use or memory runs out.
    template <class Reset>
    T *Take(bool *pbFull, Reset reset) {
        *pbFull = false;
        for (uint32_t i = 0; i < N; i++) {
            T *p = apstSlot[i];
            if (p == nullptr) {
                p = static_cast<T *>(COS_MALLOCCLR(sizeof(T)));
                if (p == nullptr) return nullptr;
                p->uiId = i;
                apstSlot[i] = p;
            } else if (p->ucInUse) {
                continue;
            }
            uint32_t id = p->uiId;
            reset(p);
            p->uiId = id + N;
            p->ucInUse = 1;
            return p;
        }
        *pbFull = true;
        return nullptr;
    }
    template <class Fn>
    void ForEach(Fn fn) const {
        for (T *p : apstSlot)
            if (p != nullptr) fn(p);
    }
    void FreeAll() {
        for (T *&p : apstSlot) {
            COS_FREE(p);
            p = nullptr;
        }
    }
};

struct stru_MERD_DATA_MGR {
    std::atomic<uint32_t> uiInit{0};
    stru_COS_MUTEX stDataLock;      // slot tables
    stru_COS_MUTEX stWriterLock;    // writer paths, published lengths, file ends
    MerdSlotTable<stru_MERD_DATA_WRITER, MERD_DATA_WRITER_MAX> stWriters;
    MerdSlotTable<stru_MERD_DATA_READER, MERD_DATA_READER_MAX> stReaders;
};
stru_MERD_DATA_MGR &Merd_DataMgr();
inline bool Merd_DataIsInit() { return Merd_DataMgr().uiInit.load(std::memory_order_acquire) != 0; }

// Reader table set-up and teardown (run by Merd_Data_Init / Destory).
void Merd_DataReaderCloseAll();

// ---- byte order ----
inline void Merd_PutU16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void Merd_PutU32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint16_t Merd_GetU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Merd_GetU32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Record times as instants: milliseconds since the epoch.
inline int64_t Merd_Instant(uint32_t uiHigh, uint32_t uiLow) {
    return static_cast<int64_t>(uiHigh) * 1000 + static_cast<int64_t>(uiLow);
}
inline int64_t Merd_EntryInstant(const stru_MERD_INDEX_ENTRY &e) { return Merd_Instant(e.uiTimeHigh, e.uiTimeLow); }

// The writer's indexing rule: a key frame gets an entry when the file has
// none yet, or when it lies more than the gap after the newest entry (or
// before it: the clock went back).
inline bool Merd_IndexWanted(bool bHaveEntry, int64_t llNewest, int64_t llNow) {
    return !bHaveEntry || llNow > llNewest + MERD_DATA_INDEX_GAP_MS || llNow < llNewest;
}

// ---- description texts ----
constexpr uint32_t MERD_DES_TEXT_MAX = 128;
// "code_type=%u;pixe_w=%u;pixe_h=%u;" / "code_type=%u;sample=%u;channel=%u;depth=%u;",
// NUL included in the returned length.
uint32_t Merd_DataFormatVideoDes(const struct_MEDT_VIDEO_DES &stDes, char *pucBuf, uint32_t uiSize);
uint32_t Merd_DataFormatAudioDes(const struct_MEDT_AUDIO_DES &stDes, char *pucBuf, uint32_t uiSize);
// Parses a description body within its length (no NUL needed): a missing key
// leaves the value; audio needs "code_type=". false when refused.
bool Merd_DataParseDes(uint8_t ucType, std::span<const uint8_t> body, struct_MEDT_AV_DES *pstDes);
inline bool Merd_DataAudioDesWanted(uint32_t uiType) { return uiType >= 40100 && uiType <= 40299; }

// ---- record scanning ----
// Fields of a media packet head; false when the body cannot hold the head
// that its flags and extension announce.
struct stru_MERD_PKT_VIEW {
    uint8_t ucFlags;
    uint8_t ucExt;
    uint16_t usSeq;
    uint32_t uiDesOffset;     // 0 without extension
    uint32_t uiHeadLen;       // bytes of head, record head included
    bool bFirst;              // carries frame length and time
    uint32_t uiFrameLen;
    uint32_t uiTimeLow;
    uint32_t uiTimeHigh;
};
bool Merd_DataParsePacket(std::span<const uint8_t> record, stru_MERD_PKT_VIEW *pstView);

// Trailer fields; false when the 32 bytes are no trailer.
struct stru_MERD_TRAILER_VIEW {
    uint32_t uiMediaLen;
    uint32_t uiVideoFrames;
    uint32_t uiAudioFrames;
};
bool Merd_DataParseTrailer(const uint8_t *pucTrailer, stru_MERD_TRAILER_VIEW *pstView);
// Index record and trailer for the entries of one file, into one buffer of
// 4 + 12 x count + 32 bytes (returned length).
uint32_t Merd_DataBuildIndex(const stru_MERD_INDEX_ENTRY *pstEntries, uint32_t uiCount, uint32_t uiMediaLen,
                             uint32_t uiVideoFrames, uint32_t uiAudioFrames, uint8_t *pucOut);
constexpr uint32_t MERD_DATA_INDEX_BUF = 4 + 12 * MERD_DATA_INDEX_MAX + MERD_DATA_TRAILER_LEN;

// Opens a file the module creates or rewrites: links refused.
constexpr uint32_t MERD_FLAG_NEW = EN_COS_FILE_FLAG_CREATE | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_EXCL;
constexpr uint32_t MERD_FLAG_RW = EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_WR | EN_COS_FILE_FLAG_BIN |
                                  EN_COS_FILE_FLAG_NOFOLLOW;
constexpr uint32_t MERD_FLAG_READ = EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN;

// Reads exactly the length at the current position: true when all came.
inline bool Merd_DataReadAll(COS_FILE hFile, void *pvBuf, uint32_t uiLen, uint32_t *puiGot = nullptr) {
    uint32_t n = uiLen;
    uint32_t ret = Cos_FileRead(hFile, pvBuf, &n);
    if (puiGot != nullptr) *puiGot = n;
    return ret == COS_OK && n == uiLen;
}
// Writes the whole buffer in one attempt.
inline bool Merd_DataWriteAll(COS_FILE hFile, const void *pvBuf, uint32_t uiLen) {
    uint32_t n = uiLen;
    return Cos_FileWrite(hFile, pvBuf, &n) == COS_OK && n == uiLen;
}
