// Internal pieces shared by the MP4 writer (mefc_mp4muxer.cpp) and reader
// (mefc_mp4demuxer.cpp): their table of 32 slots with checked ids, the byte
// sink the box writers put into, the byte source the box reader takes from,
// big-endian helpers and the MPEG-4 audio sampling-frequency table.
//
// A sink has two forms: memory (a caller-owned buffer, or no buffer at all to
// only count bytes, which is how the movie box is sized exactly before it is
// built) and file (bytes go straight to an open file through the OS layer).
// The first failure sticks: later puts do nothing and the caller checks
// uiErr once at the end. A source likewise reads either an open file or a
// caller-owned memory image (the reader's fuzz entry uses the latter).
// Neither form owns its buffer or its file handle. No state is shared; a sink
// or source is used by one thread at a time.
//
// The slot tables are the OS layer's checked-handle tables (cos_handle.h):
// records allocated zeroed when a slot is first used, kept across reuse,
// freed by the destroy; a stale id finds nothing.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "cos_handle.h"

// Log module text of both the writer and the reader.
inline constexpr const char *MEFC_MP4_LOGSTR = "PID_MEFC_MP4MUXER";

// Handles of both tables: slot + 32 x opens of the slot.
constexpr uint32_t MEFC_MP4_SLOTS = 32;

// --------------------------------------------------------------- slot table
// The log texts of one table.
struct stru_MEFC_MP4_TABLE_TEXT {
    const char *pucLockFail;
    const char *pucInitOk;
    const char *pucDestroyOk;
    const char *pucFull;
    const char *pucFindFunc;  // function named on the not-found line
    const char *pucNotFound;  // format with the record and the id
};

// A writer's or reader's table: the OS layer's checked-handle table with the
// texts this module logs.
struct stru_MEFC_MP4_TABLE {
    const stru_MEFC_MP4_TABLE_TEXT *pstText;
    uint32_t uiRecLen;
    void (*pfunFree)(void *pvRec);  // frees a record and what it holds
    stru_COS_HANDLE_TABLE stHandles;
};

// 0, or 1 when the lock cannot be made; a second init logs "have init".
uint32_t MefcMp4_TableInit(stru_MEFC_MP4_TABLE *pstTable);
// Frees every record (open files are not closed): 0, or 1 when not init.
uint32_t MefcMp4_TableDestroy(stru_MEFC_MP4_TABLE *pstTable);
// Takes the first free slot: pfunReset clears the record for its new use,
// then it gets the next id (*puiId). NULL (logged) when none is free.
void *MefcMp4_TableTake(stru_MEFC_MP4_TABLE *pstTable, void (*pfunReset)(void *pvRec), uint32_t *puiId);
// The record in use with that id, or NULL (logged).
void *MefcMp4_TableFind(stru_MEFC_MP4_TABLE *pstTable, uint32_t uiId);
void MefcMp4_TableRelease(stru_MEFC_MP4_TABLE *pstTable, uint32_t uiId);

// ------------------------------------------------------------- byte order
inline uint16_t MefcMp4_Be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t MefcMp4_Be24(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t MefcMp4_Be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t MefcMp4_Be64(const uint8_t *p) {
    return static_cast<uint64_t>(MefcMp4_Be32(p)) << 32 | MefcMp4_Be32(p + 4);
}
inline void MefcMp4_PutBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
constexpr uint32_t MefcMp4_Fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint8_t>(s[3]);
}

// --------------------------------------------------- audio sampling rates
// ISO/IEC 14496-3 sampling-frequency indexes 0..12.
inline constexpr std::array<uint32_t, 13> MEFC_MP4_AAC_RATES = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
constexpr uint32_t MEFC_MP4_AAC_RATE_BAD = 0xFFFFFFFF;  // an index above 12
constexpr uint32_t MEFC_MP4_AAC_INDEX_BAD = 0xFF;       // a rate outside the table

inline uint32_t MefcMp4_AacRateOfIndex(uint32_t uiIndex) {
    return uiIndex < MEFC_MP4_AAC_RATES.size() ? MEFC_MP4_AAC_RATES[uiIndex] : MEFC_MP4_AAC_RATE_BAD;
}
inline uint32_t MefcMp4_AacIndexOfRate(uint32_t uiRate) {
    for (uint32_t i = 0; i < MEFC_MP4_AAC_RATES.size(); i++) {
        if (MEFC_MP4_AAC_RATES[i] == uiRate) return i;
    }
    return MEFC_MP4_AAC_INDEX_BAD;
}

// H.264 NAL unit types the writer and reader look at.
constexpr uint8_t MEFC_NAL_SLICE = 1;
constexpr uint8_t MEFC_NAL_IDR = 5;
constexpr uint8_t MEFC_NAL_SPS = 7;
constexpr uint8_t MEFC_NAL_PPS = 8;
inline uint8_t MefcMp4_NalType(uint8_t ucHead) { return ucHead & 0x1F; }

// ------------------------------------------------------------------ sink
enum : uint32_t {
    MEFC_SINK_OK = 0,
    MEFC_SINK_ERR_WRITE = 1,  // the file refused or shortened a write
    MEFC_SINK_ERR_FULL = 2,   // the memory buffer is too small
    MEFC_SINK_ERR_SIZE = 3,   // a box grew past 32-bit sizes
};

struct stru_MEFC_MP4_SINK {
    uint8_t *pucBuf;      // memory form: NULL only counts
    uint64_t ullCap;
    void *hFile;          // file form when not NULL
    uint8_t *pucCache;    // file form: optional write-behind buffer
    uint32_t uiCacheCap;
    uint32_t uiCacheLen;  // bytes put but not yet written
    uint64_t ullPos;      // bytes put so far
    uint32_t uiErr;       // first failure, MEFC_SINK_*
};

void MefcMp4_SinkInitMem(stru_MEFC_MP4_SINK *pstSink, uint8_t *pucBuf, uint64_t ullCap);
// The file form; with a cache, bytes reach the file when the cache fills or
// on MefcMp4_SinkFlush (a write error then shows at that point).
void MefcMp4_SinkInitFile(stru_MEFC_MP4_SINK *pstSink, void *hFile, uint8_t *pucCache, uint32_t uiCacheCap);
// Writes out the cache: 0, or 1 when the sink has failed.
uint32_t MefcMp4_SinkFlush(stru_MEFC_MP4_SINK *pstSink);
void MefcMp4_SinkPut(stru_MEFC_MP4_SINK *pstSink, const void *pvData, uint32_t uiLen);
void MefcMp4_SinkZero(stru_MEFC_MP4_SINK *pstSink, uint32_t uiLen);
void MefcMp4_Sink8(stru_MEFC_MP4_SINK *pstSink, uint8_t v);
void MefcMp4_Sink16(stru_MEFC_MP4_SINK *pstSink, uint16_t v);
void MefcMp4_Sink24(stru_MEFC_MP4_SINK *pstSink, uint32_t v);
void MefcMp4_Sink32(stru_MEFC_MP4_SINK *pstSink, uint32_t v);
void MefcMp4_SinkTag(stru_MEFC_MP4_SINK *pstSink, const char (&s)[5]);
// Starts a box (size placeholder, type) and returns its position; closing it
// patches the size. Only the memory form can patch; the file form writes
// whole boxes whose size is known up front.
uint64_t MefcMp4_BoxOpen(stru_MEFC_MP4_SINK *pstSink, const char (&type)[5]);
void MefcMp4_BoxClose(stru_MEFC_MP4_SINK *pstSink, uint64_t ullStart);

// ---------------------------------------------------------------- source
struct stru_MEFC_MP4_SRC {
    void *hFile;             // file form when not NULL
    const uint8_t *pucMem;   // memory form
    uint64_t ullSize;        // bytes in the file or image
    uint64_t ullFilePos;     // where the file stands now (saves a seek between neighbours)
};

void MefcMp4_SrcInitMem(stru_MEFC_MP4_SRC *pstSrc, const uint8_t *pucMem, uint64_t ullSize);
// Opens the file for binary reading and takes its size; 0 or 1.
uint32_t MefcMp4_SrcOpenFile(stru_MEFC_MP4_SRC *pstSrc, const char *pucFileName);
void MefcMp4_SrcClose(stru_MEFC_MP4_SRC *pstSrc);
// Reads exactly uiLen bytes at the offset: 0, or 1 when the range leaves the
// source or the read comes up short.
uint32_t MefcMp4_SrcReadAt(stru_MEFC_MP4_SRC *pstSrc, uint64_t ullOff, void *pvBuf, uint32_t uiLen);

// ----------------------------------------------------------- file wrappers
// Creates (truncates) a file for binary writing with owner-only permissions.
// 0, else 1 with the system error number in *piErrno.
uint32_t MefcMp4_FileCreate(const char *pucFileName, void **phFile, int32_t *piErrno);
// Writes all bytes: 0, or 1 when the write failed or came up short.
uint32_t MefcMp4_FileWrite(void *hFile, const void *pvData, uint32_t uiLen);
uint32_t MefcMp4_FileSeekSet(void *hFile, uint32_t uiOffset);
// Hands what the stream still buffers to the system: 0, or 1 when that
// write fails (closing would drop the error).
uint32_t MefcMp4_FileFlush(void *hFile);
void MefcMp4_FileClose(void *hFile);
// File half of MefcMp4_SrcReadAt (mefc_mp4file.cpp).
uint32_t MefcMp4_SrcReadFileAt(stru_MEFC_MP4_SRC *pstSrc, uint64_t ullOff, void *pvBuf, uint32_t uiLen);
