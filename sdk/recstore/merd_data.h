// Record data files: the '$'-framed private format of recordings and short
// videos, its writers (16 slots), its packet tasks and its readers (32 slots).
//
// File layout (all numbers big-endian): description records (0x40 video,
// 0x60 audio), media packets (0x00 video, 0x20 audio) that carry frames in
// pieces of at most 1,400 bytes, and - once the file is finished - an index
// record (0x80) of 12-byte key-frame entries and a 32-byte trailer (0xA0).
//
// Threads: a writer belongs to one thread (the record manager or a
// short-video task) and a reader to one thread at a time; the queries by
// path (Merd_Data_IsWriting, Merd_Data_GetWriteInfo, Merd_IsReading) may be
// called from any thread. Slot tables are guarded by the data lock; a
// writer's path, published length and file hand-over by the writer lock.
// Handles are numeric ids: slot + 16 x uses (writers), slot + 32 x uses
// (readers); a stale id finds nothing.
#pragma once

#include <cstdint>

#include "medt_types.h"

inline constexpr const char *MERD_DATA_LOGSTR = "PID_MERD_DATA";

constexpr uint32_t MERD_DATA_WRITER_MAX = 16;
constexpr uint32_t MERD_DATA_READER_MAX = 32;
constexpr uint32_t MERD_DATA_PIECE_MAX = 1400;        // payload bytes per packet
constexpr uint32_t MERD_DATA_FRAME_MAX = 1000000;     // a larger frame is taken for a damaged list
constexpr uint32_t MERD_DATA_INDEX_MAX = 4095;        // entries of one file's index
constexpr uint32_t MERD_DATA_INDEX_READ_MAX = 4096;   // entries a reader accepts from a file
constexpr uint32_t MERD_DATA_INDEX_GAP_MS = 2000;     // key frames closer than this share an entry
constexpr uint32_t MERD_DATA_KEEP_ENTRIES = 16;       // entries kept across a block end
constexpr uint32_t MERD_DATA_TRAILER_LEN = 32;
constexpr uint32_t MERD_DATA_LIVE_MARGIN = 10240;     // a live reader stays this far behind its writer
constexpr uint32_t MERD_DATA_PATH_LEN = 256;

// Record types (second byte of every record).
constexpr uint8_t MERD_REC_MAGIC = '$';
constexpr uint8_t MERD_REC_VIDEO = 0x00;
constexpr uint8_t MERD_REC_AUDIO = 0x20;
constexpr uint8_t MERD_REC_VIDEO_DES = 0x40;
constexpr uint8_t MERD_REC_AUDIO_DES = 0x60;
constexpr uint8_t MERD_REC_INDEX = 0x80;
constexpr uint8_t MERD_REC_TRAILER = 0xA0;

// Packet flags byte.
constexpr uint8_t MERD_PKT_LAST = 0x80;
constexpr uint8_t MERD_PKT_FOLLOW = 0x40;
constexpr uint8_t MERD_PKT_NAL_GOES_ON = 0x20;
constexpr uint8_t MERD_PKT_TYPE_MASK = 0x1F;
constexpr uint8_t MERD_PKT_EXT_DESOFF = 0x81;

// Writer and reader results.
constexpr int32_t MERD_DATA_ERR_PARAM = -1;
constexpr int32_t MERD_DATA_ERR_NOINIT = -2;
constexpr int32_t MERD_DATA_ERR_WRITE = -5;
constexpr int32_t MERD_READ_ERR = -1;
constexpr int32_t MERD_READ_END = -2;

// One index entry, host order in memory (offsets of entries kept from the
// previous file are negated).
struct stru_MERD_INDEX_ENTRY {
    uint32_t uiTimeLow;
    uint32_t uiTimeHigh;
    int32_t iOffset;
};

// A packet task cuts frames into packets; its head is rebuilt per packet.
struct stru_MERD_PKT_TASK {
    uint8_t aucHead[24];
    uint8_t ucAVFlag;                 // 1 video, 2 audio
    uint8_t ucPrevFlags;              // flags of the last packet handed out
    uint16_t usSeq;
    uint32_t uiDesOffset;             // 0: no extension
    stru_MEDT_AVFRAME *pstPiece;      // next piece to hand out
    stru_MEDT_AVFRAME *pstFrame;      // frame being cut
    uint32_t uiPiecesLeft;
};

uint32_t Merd_Data_Init();
uint32_t Merd_Data_Destory();

// ---- writers ----
uint32_t Merd_Data_OpenWriter(const struct_MEDT_AV_DES *pstAVDes);
int32_t Merd_Data_CloseWriter(uint32_t uiWriterId);
uint32_t Merd_Data_ResetWriter(uint32_t uiWriterId, const struct_MEDT_AV_DES *pstAVDes);
// Kind 1 video, 2 audio. Outs (each may be NULL): the newest index entry.
int32_t Merd_Data_WriteFrame(uint32_t uiWriterId, const char *pucPath, uint32_t uiKind, stru_MEDT_AVFRAME *pstFrame,
                             uint32_t uiPieceCnt, uint32_t uiFrameType, uint32_t uiTimeLow, uint32_t uiTimeHigh,
                             int32_t *piOffset, uint32_t *puiLow, uint32_t *puiHigh);
int32_t Merd_Data_WriteFileByWholeFrame(uint32_t uiWriterId, const char *pucPath, uint32_t uiKind,
                                        const uint8_t *pucFrame, uint32_t uiFrameLen, uint32_t uiFrameType,
                                        uint32_t uiTimeLow, uint32_t uiTimeHigh);
int32_t Merd_Data_SetBlock(uint32_t uiWriterId, uint32_t uiEnd);
int32_t Merd_Data_GetPrevTimeIndex(uint32_t uiWriterId, uint32_t uiTimeHigh, uint32_t uiTimeLow, uint32_t uiPreSec,
                                   int32_t *piOffset, uint32_t *puiLow, uint32_t *puiHigh);
uint32_t Merd_Data_CheckTimeBoolCover(uint32_t uiWriterId, uint32_t uiTimeHigh, uint32_t uiTimeLow);
// 1 when the writer's current file holds the most index entries a file may.
uint32_t Merd_Data_IsIndexFull(uint32_t uiWriterId);
// The error number of the writer's last failed write, flush or open (0
// when its last frame was written, or no such writer).
int32_t Merd_Data_GetWriteErrNo(uint32_t uiWriterId);
// Whether an error number says the disk (or the user's quota) is full.
bool Merd_DataIsNoSpace(int32_t iErrNo);
uint32_t Merd_Data_IsWriting(const char *pucPath);
uint32_t Merd_Data_GetWriteInfo(const char *pucPath, uint32_t *puiWriteLen, uint32_t *puiBlockEnd);

// ---- packet tasks ----
stru_MERD_PKT_TASK *Merd_Data_StartPacket(uint8_t ucAVFlag);
int32_t Merd_Data_GetPacket(stru_MERD_PKT_TASK *pstTask, stru_MEDT_AVFRAME *pstFrame, uint32_t uiPieceCnt,
                            uint8_t ucFlags, uint32_t uiTimeLow, uint32_t uiTimeHigh, uint8_t **ppucHead,
                            uint32_t *puiHeadLen, uint8_t **ppucData, uint32_t *puiDataLen);
int32_t Merd_Data_SetAVDesOffset(stru_MERD_PKT_TASK *pstTask, uint32_t uiDesOffset);
int32_t Merd_Data_StopPacket(stru_MERD_PKT_TASK *pstTask);

// Finishes a file a killed process left without trailer: cut after its last
// whole record, index rebuilt, index and trailer appended and synced. A file
// that already ends in a valid trailer is left untouched. Outs: the time of
// the last video frame, both 0 when the file has none. 0 whole; 1 failure
// (also for a path a writer writes); 2 bad argument.
uint32_t Merd_Data_RepairFile(const char *pucPath, uint32_t *puiLastLow, uint32_t *puiLastHigh);

// ---- readers ----
// Flag 1 reads a finished file through its trailer and index, 0 reads it as
// a live file; a file that a writer still writes is read live either way.
uint32_t Merd_OpenDataReader(const char *pucPath, uint32_t uiClosed);
uint32_t Merd_CloseDataReader(uint32_t uiReaderId);
// Bytes of the packet in the buffer; 0 nothing to hand out; 1 skipped;
// -1 error; -2 end of the data.
int32_t Merd_ReadOnePackect(uint32_t uiReaderId, uint8_t *pucBuf, uint32_t uiBufSize, uint32_t *puiKind,
                            uint32_t *puiHeadLen, uint32_t *puiPosition, uint32_t *puiNalStart);
uint32_t Merd_GetPacketInfo(uint32_t uiReaderId, uint32_t *puiFrameLen, uint32_t *puiTimeHigh, uint32_t *puiTimeLow,
                            uint32_t *puiFrameType, uint32_t *puiDesChanged);
uint32_t Merd_DecPacketFlag(uint8_t ucFlags, uint32_t *puiFrameType, uint32_t *puiPosition, uint32_t *puiNalStart);
uint32_t Merd_GetReaderDes(uint32_t uiReaderId, struct_MEDT_AV_DES *pstDes);
uint32_t Merd_SeekFileByTime(uint32_t uiReaderId, uint32_t uiTimeHigh, uint32_t uiTimeLow);
uint32_t Merd_SeekFileByOffset(uint32_t uiReaderId, uint32_t uiOffset);
uint32_t Merd_GetFileTime(uint32_t uiReaderId, uint32_t *puiFirstLow, uint32_t *puiFirstHigh, uint32_t *puiLastLow,
                          uint32_t *puiLastHigh);
int32_t Merd_GetOffsetByTime(uint32_t uiReaderId, uint32_t uiTimeHigh, uint32_t uiTimeLow);
int32_t Merd_GetFileOffsetByTime(const char *pucPath, uint32_t uiTimeHigh, uint32_t uiTimeLow);
// 0 with the time of the last video frame; 1 when the file holds none.
uint32_t Merd_GetFileLastTime(const char *pucPath, uint32_t *puiTimeLow, uint32_t *puiTimeHigh);
uint32_t Merd_IsReading(const char *pucPath);
