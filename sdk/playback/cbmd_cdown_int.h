// Shared inside the cloud download: the parts the hub drives.
#pragma once

#include <cstdint>

#include "cbmd_cdown.h"

constexpr const char *CBMD_CDOWN_LOGSTR = "PID_CBMD_CDOWN";
constexpr const char *CBMD_CDOWN_COM_LOGSTR = "PID_CBMD_CDOWN_COM";
constexpr const char *CBMD_CDOWN_CACHE_LOGSTR = "PID_CBMD_CDOWN_CACHE_MANAGE";

uint32_t Cbmd_CDown_FileListInit();
uint32_t Cbmd_CDown_FileListDestory();
uint32_t Cbmd_CDown_FileListUnBlockProcess(uint32_t uiTick);
uint32_t Cbmd_CDown_SearchFileListProcess(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId,
                                          uint32_t uiPageIndex, uint32_t uiPageSize, void *pfunResult,
                                          const char *pucDay, uint32_t uiStatus, uint64_t *plluReqId);

uint32_t Cbmd_CDown_FileIconInit();
uint32_t Cbmd_CDown_FileIconDestory();
uint32_t Cbmd_CDown_FileIconBlockProcess();
uint32_t Cbmd_CDown_FileIconUnBlockProcess(uint32_t uiTick);
uint32_t Cbmd_CDown_GetFileIconProcess(uint64_t llidPeerCid, const char *pucEid, uint8_t ucVersion,
                                       uint64_t *plluReqId);

uint32_t Cbmd_CDown_PlayInit();
uint32_t Cbmd_CDown_PlayDestory();
uint32_t Cbmd_CDown_PlayBlockProcess();
uint32_t Cbmd_CDown_PlayUnBlockProcess(uint32_t uiTick);
uint32_t Cbmd_CDown_PlayStart(const char *pucEid, uint64_t llidPeerCid, uint32_t uiMangeId, const char *pucDay,
                              uint32_t uiFileType, PFUN_CBMD_CDOWN_STATE pfunState);

// A local time text "YYYYMMDDhhmmss" moved that many calendar days back
// (the same clock time): 0, 1 for a bad text.
uint32_t Cbmd_CDown_DayTextBack(const char *pucTime, uint32_t uiDays, char *pucOut);

uint32_t Cbmd_CDown_ListGroupInit();
uint32_t Cbmd_CDown_ListGroupDestory();
uint32_t Cbmd_CDown_ListGroupUnBlockProcess(uint32_t uiTick);
uint32_t Cbmd_CDown_SearchFileInfoListGroup(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId,
                                            uint32_t uiNumPerDay, uint32_t uiStatus, uint64_t *plluReqId);

uint32_t Cbmd_CDown_DelInit();
uint32_t Cbmd_CDown_DelDestory();
uint32_t Cbmd_CDown_DelBlockProcess();
uint32_t Cbmd_CDown_DelOneDayProcess(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay,
                                     uint64_t *plluReqId);
uint32_t Cbmd_CDown_DelEidProcess(uint64_t llidPeerCid, const stru_CBMD_DEL_EID *pstDelEid, uint32_t uiDelNum,
                                  uint64_t *plluReqId);

uint32_t Cbmt_Cloud_Request(const char *pucEid, uint64_t llidPeerCid, uint32_t uiUserValue, const char *pucDay,
                            PFUN_CBMT_STATUS pfunStatus, PFUN_CBMT_MEDIA pfunMedia, uint32_t *puiRoadId);
uint32_t Cbmt_CloudVa_Block();
uint32_t Cbmt_CloudVa_UnBlock(uint32_t uiTick);

// ------------------------------------------------- downloaded packets
// The decoder of a data-slice record: '$' media packets of a cloud slice
// reassembled straight into the player's play caches (owner kind 1, user id
// = player handle). Records are pooled by cbmd_cdown_dec.cpp and live until
// Cbmd_Cdown_DecPackectDestroy; a record is used by one thread at a time.
struct stru_CBMD_CDOWN_DECPKT;
struct struct_MEDT_AV_DES;

constexpr const char *CBMD_CDOWN_DEC_LOGSTR = "PID_CBMD_CDOWN_DECPAKT";
constexpr uint8_t CBMD_CDOWN_PKT_VIDEO = 0x00;
constexpr uint8_t CBMD_CDOWN_PKT_AUDIO = 0x20;
constexpr uint32_t CBMD_CDOWN_PKT_MAXL = 1450;  // largest length field of a packet

uint32_t Cbmd_Cdown_DecPackectInit();
uint32_t Cbmd_Cdown_DecPackectDestroy();
// A decoder writing the play caches of player uiMangeId, with a write
// handle per medium whose type in the description is non-zero; NULL when
// neither handle can be made.
stru_CBMD_CDOWN_DECPKT *Cbmd_CDown_DecPktAlloc(uint32_t uiMangeId, const struct_MEDT_AV_DES *pstDes);
// New description for the play caches: 0, 1 for a missing argument or a
// record not in use.
uint32_t Cbmd_CDown_ReSetDes(stru_CBMD_CDOWN_DECPKT *pstDecPkt, const struct_MEDT_AV_DES *pstDes);
// Drops the frames being assembled and moves every reader to the write
// position (a seek): 0, -1 when not in use.
int32_t Cbmd_CDown_DecPktReset(stru_CBMD_CDOWN_DECPKT *pstDecPkt);
// Deletes the write handles and frees the record: 0, -1 when not in use.
int32_t Cbmd_CDown_DecPktFree(stru_CBMD_CDOWN_DECPKT *pstDecPkt);
// One complete packet (length field L, uiBufLen = L + 4): L when consumed
// (also when dropped as lost, short or never fitting); 0 when the play cache
// has no room for the new frame for now (keep the packet, retry later); -1
// for a malformed call (bad record, no '$', lengths that disagree, L of 0,
// a medium without write handle, a play cache that refuses its handle).
int32_t Cbmd_CDown_DecPkt(stru_CBMD_CDOWN_DECPKT *pstDecPkt, const uint8_t *pucInBuf, uint32_t uiBufLen);
// One decode pass over the received bytes of a data-slice record: first
// drops *puiSkipLen bytes (fetched for the cache only), ignores bytes beyond
// *puiLeftLen, then hands every complete packet ('$', 0x00 or 0x20, length
// 4..1450) to the decoder, skipping any other byte one at a time; what is
// left (an incomplete packet, or the one the play cache had no room for)
// moves to the buffer's start. *puiLeftLen goes down by what was consumed.
// 0 done, 1 no room in the play cache (wait, then call again), -1 failure.
int32_t Cbmd_CDown_DecBuf(stru_CBMD_CDOWN_DECPKT *pstDecPkt, uint8_t *pucBuf, uint32_t *puiDataLen,
                          uint32_t *puiSkipLen, uint32_t *puiLeftLen);

// ------------------------------------------- slice index and block cache
// An index entry of a slice ("idex" block of the slicer), host order.
struct stru_CBMD_CDOWN_INDX {
    uint32_t uiTS;      // key frame, milliseconds part
    uint32_t uiTSB;     // key frame, seconds part
    uint32_t uiOffset;  // byte offset of the key frame's first packet in the slice file
};
constexpr uint32_t CBMD_CDOWN_IDEX_HEAD = 8;
constexpr uint32_t CBMD_CDOWN_IDEX_ENTRY = 12;
constexpr uint32_t CBMD_CDOWN_IDEX_MAX = 1024;
// Head of an index block (8 bytes: "idex", big-endian count): 0 with the
// count, 1 for another tag or more than 1024 entries.
uint32_t Cbmd_CDown_IdexHead(const uint8_t *pucHead, uint32_t uiLen, uint32_t *puiCount);
// A whole block: 0 with its entries (at most uiCap, host order) and their
// count; 1 for a bad head, a count above uiCap or entries past uiLen.
uint32_t Cbmd_CDown_IdexParse(const uint8_t *pucBlock, uint32_t uiLen, stru_CBMD_CDOWN_INDX *pstOut, uint32_t uiCap,
                              uint32_t *puiCount);

// The block cache of a slice file: one map byte per 8192-byte block, 0xFF
// held; kept on disk as "<fid>.flag": little-endian u32 n (1..10240), then
// the n map bytes.
constexpr uint32_t CBMD_CDOWN_BLOCK = 8192;
constexpr uint8_t CBMD_CDOWN_BLOCK_HELD = 0xFF;
constexpr uint32_t CBMD_CDOWN_FLAG_MAX = 10240;
// Blocks of a slice file whose media end at uiEndPos (exclusive).
inline uint32_t Cbmd_CDown_BlockCnt(uint32_t uiEndPos) {
    return static_cast<uint32_t>((static_cast<uint64_t>(uiEndPos) + CBMD_CDOWN_BLOCK - 1) / CBMD_CDOWN_BLOCK);
}
// A ".flag" file's bytes into a map of max(stored, uiBlocks) bytes: 0, 1
// for a stored length outside 1..10240 or bytes that do not match it (the
// caller then drops both cache files).
uint32_t Cbmd_CDown_FlagParse(const uint8_t *pucFile, uint32_t uiLen, uint32_t uiBlocks, uint8_t **ppucMap,
                              uint32_t *puiMapLen);
// The ".flag" bytes of a map (4 + n bytes, malloc'd): 0, 1 for an empty or
// oversized map or no memory.
uint32_t Cbmd_CDown_FlagBuild(const uint8_t *pucMap, uint32_t uiMapLen, uint8_t **ppucFile, uint32_t *puiFileLen);
// After a receive step: marks the block completed last by a range at
// uiFileOffset with uiRecvLen bytes received (none below 8192 bytes).
void Cbmd_CDown_MarkBlock(uint8_t *pucMap, uint32_t uiMapLen, uint32_t uiFileOffset, uint32_t uiRecvLen);

// The next range of a slice: where its bytes come from and how many.
struct stru_CBMD_CDOWN_RANGE {
    uint8_t ucFromCache;     // 1 read from the data file, 0 fetched from the cloud
    uint32_t uiFileOffset;   // first byte fetched or read (the data file is positioned here)
    uint32_t uiSkipLen;      // bytes at the start fetched for the cache only, not decoded
    uint32_t uiNeedDownLen;  // bytes fetched or read
    uint32_t uiLeftLen;      // bytes to hand to the decoder, with those already buffered
};
// Plans the range from uiStrPos to uiEndPos (exclusive) over the block map
// (NULL or empty: no cache, the whole rest from the cloud). A first range of
// a slice fetched from the cloud starts at its block's beginning so that the
// block is cached whole; consecutive missing (or held) blocks are merged.
// 0, 1 for an empty range.
uint32_t Cbmd_CDown_PlanRange(uint32_t uiStrPos, uint32_t uiEndPos, uint32_t bFirst, const uint8_t *pucMap,
                              uint32_t uiMapLen, uint32_t uiBuffered, stru_CBMD_CDOWN_RANGE *pstRange);

// ------------------------------------------------------------ data slices
// A data-slice record (cbmd_cdown_slice.cpp): ranges of one slice file at a
// time fetched over HTTPS or read from the block cache and decoded into the
// play caches of player uiMangeId. Records are pooled until
// Cbmd_CDown_DSliceDestroy; the blocking step runs on the block thread, the
// non-blocking step on the player thread.
struct stru_CBMD_DSLICE;
// The index of a slice for task uiUserId: its entries (host order), or a
// count of 0 and no entries on failure.
using PFUN_CBMD_CDOWN_INDX = void (*)(uint32_t uiUserId, uint32_t uiCount, const stru_CBMD_CDOWN_INDX *pstIndx);
uint32_t Cbmd_CDown_DSliceInit();
uint32_t Cbmd_CDown_DSliceDestroy();
stru_CBMD_DSLICE *Cbmd_CDown_DSliceAlloc(uint32_t uiUserId, uint32_t uiMangeId, uint64_t llidPeerCid);
uint32_t Cbmd_CDown_DSliceFree(stru_CBMD_DSLICE *pstDSlice);
// The range [uiStrPos, uiEndPos) of the entry's file (its fid names the
// cache, its name, header lines, host and tick make the request; the entry
// must outlive the request): 0, 1 unless the data part is idle or done.
uint32_t Cbmd_CDown_DSlice(stru_CBMD_DSLICE *pstDSlice, stru_CBMD_EID_FILE *pstFile, uint32_t uiStrPos,
                           uint32_t uiEndPos, const struct_MEDT_AV_DES *pstDes);
// The index block at uiIndxPos (uiIndxSize bytes) of the entry's file, from
// the cache or the cloud; the callback gets it (module-wide: the latest).
uint32_t Cbmd_CDown_GetSliceIndx(stru_CBMD_DSLICE *pstDSlice, stru_CBMD_EID_FILE *pstFile, uint32_t uiIndxPos,
                                 uint32_t uiIndxSize, PFUN_CBMD_CDOWN_INDX pfunIndx);
// Ends the data request (player thread): cache saved, decoder reset.
uint32_t Cbmd_CDown_DSliceStop(stru_CBMD_DSLICE *pstDSlice);
uint32_t Cbmd_CDown_PauseSlice(stru_CBMD_DSLICE *pstDSlice);
uint32_t Cbmd_CDown_ResumeSlice(stru_CBMD_DSLICE *pstDSlice);
// Blocking step: -1 failure, else units of work.
int32_t Cbmd_CDown_DSliceBlock(stru_CBMD_DSLICE *pstDSlice);
// Non-blocking step: -1 failure, 0 the slice is finished, else units.
int32_t Cbmd_CDown_DSliceUnBlock(stru_CBMD_DSLICE *pstDSlice);
// Index reception only: -1 failure, else units.
int32_t Cbmd_CDown_DSIndxUnBlock(stru_CBMD_DSLICE *pstDSlice);

// ---------------------------------------------------- cloud play tasks
uint32_t Cbmd_CDown_PlayFind(uint32_t uiUserId);  // 0 found, 1 not
uint32_t Cbmd_CDown_PlayCheck(uint32_t uiUserId);
void Cbmd_CDown_OnRecvIndex(uint32_t uiUserId, uint32_t uiCount, const stru_CBMD_CDOWN_INDX *pstIndx);
