// Records of the video stream cache shared by its write side
// (medt_vstream.cpp) and its read side (medt_vread.cpp). Field ownership:
// plain fields are the writer's (under the channel's writer mutex) unless
// marked; atomics are read by readers without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "cos_list.h"
#include "cos_thread.h"
#include "medt_int.h"
#include "medt_vstream.h"

constexpr uint32_t MEDT_VPARAM_SETS = 4;
// I-frame starts remembered per channel: more than a pre-record window of
// the longest window and shortest GOP usually holds; when it overflows, the
// oldest are forgotten and a trim falls back to releasing in one go.
constexpr uint32_t MEDT_ISTART_SLOTS = 32;

// First node of an I-frame in the main list and its place in the order of
// appended nodes (writer only).
struct stru_MEDT_ISTART {
    stru_MEDT_NODE *pstNode;
    uint64_t ullIdx;
};

struct stru_MEDT_VPARAM {
    std::atomic<uint32_t> uiVideoType{0};
    std::atomic<uint32_t> uiWidth{0};
    std::atomic<uint32_t> uiHeight{0};
};

struct stru_MEDT_VCACHE {
    std::atomic<uint8_t> ucOpenCnt{0};           // lock A
    std::atomic<uint8_t> ucPreRecord{0};         // seconds, 0 = none
    int32_t iCamera = 0;
    int32_t iStream = 0;
    stru_MEDT_VCACHE *pstSelf = nullptr;
    std::atomic<void *> pvRawCache{nullptr};
    std::atomic<void *> pvEncodeTask{nullptr};
    stru_COS_LIST stChanList{};                  // lock A
    stru_COS_LIST_NODE stNode{};
};

struct stru_MEDT_VWRITE_CHANNEL {
    std::atomic<uint8_t> ucOpen{0};
    std::atomic<uint8_t> ucNeedIFrame{0};
    std::atomic<uint8_t> ucRlsPending{0};
    uint8_t ucQuality = 1;
    std::atomic<uint8_t> ucIFrameAsked{0};
    std::atomic<uint16_t> usReadCnt{0};          // lock B
    uint16_t usWriteCnt = 0;
    uint16_t usSeq = 0;
    std::atomic<uint16_t> uiSrcType{0};
    std::atomic<uint8_t> ucParamIdx{0};
    uint8_t ucFirstWrite = 0;
    std::atomic<uint16_t> usCopyReadCnt{0};      // lock B
    std::atomic<uint8_t> ucCopyWanted{0};
    std::atomic<uint16_t> usOfferCnt{0};
    // Key-frame copy, guarded by stCopyMutex.
    uint32_t uiCopyStamp = 0;
    std::atomic<uint32_t> uiCopyLen{0};
    uint32_t uiCopyCap = 0;
    uint8_t *pucCopy = nullptr;
    uint32_t uiUsualSize = 0;
    uint32_t uiHardSize = 0;
    stru_MEDT_VCACHE *pstCache = nullptr;
    stru_MEDT_VWRITE_CHANNEL *pstSelf = nullptr;
    stru_MEDT_TSTATE stTs{};
    stru_MEDT_VPARAM astParam[MEDT_VPARAM_SETS];
    uint8_t ucParamSized = 0;                    // set 0 has carried a size
    // Head trim spread over writes (writer only): nodes ever appended, the
    // running mean of nodes per frame (x16), the I-frame starts still in the
    // main list oldest first, and whether the last trim stopped at its step.
    uint64_t ullAppended = 0;
    uint32_t uiMeanNodes16 = 0;
    std::array<stru_MEDT_ISTART, MEDT_ISTART_SLOTS> astIStart{};
    uint32_t uiIStartFirst = 0;
    uint32_t uiIStartCnt = 0;
    bool bTrimOn = false;
    stru_MEDT_NODELIST stList;
    stru_COS_MUTEX stWriteMutex{};
    stru_COS_MUTEX stCopyMutex{};
    uint32_t uiClosedHandles = 0;                // lock B: closed handles not yet deleted
    stru_COS_LIST_NODE stNode{};
};

struct stru_MEDT_VREAD_HANDLE {
    std::atomic<uint8_t> ucUsed{0};
    uint8_t ucNeedIframe = 0;
    uint8_t ucFirstPacket = 0;
    uint8_t ucParamIdx = 0;
    uint16_t usEmptyCnt = 0;
    uint32_t uiStallCnt = 0;
    uint32_t uiReadIdx = 0;
    uint32_t uiReadType = 0;
    uint32_t uiCallCnt = 0;
    stru_MEDT_VREAD_HANDLE *pstSelf = nullptr;
    std::atomic<stru_MEDT_NODE *> pstCurPos{nullptr};
    std::atomic<stru_MEDT_NODE *> pstLastPos{nullptr};
    std::atomic<stru_MEDT_VWRITE_CHANNEL *> pstChannel{nullptr};
    std::atomic<uint8_t> ucClosed{0};
    uint16_t usFrameNodes = 0;                   // nodes of the frame last read
    stru_COS_LIST_NODE stNode{};
    // Records of different readers are often neighbours in memory: keep
    // one reader's position stores off the next record's cache lines.
    char acPad[MEDT_LINE_PAD];
};

struct stru_MEDT_VMNG {
    std::atomic<uint8_t> ucInit{0};
    stru_COS_MUTEX stLockA{};
    stru_COS_LIST stCacheList{};
    std::atomic<uint16_t> usMaxRead{MEDT_VREAD_MAX};
    uint16_t usReadCnt = 0;                      // lock B
    uint32_t uiNextIdx = 0;                      // lock B
    stru_COS_MUTEX stLockB{};
    stru_COS_LIST stHandleList{};                // lock B
    // Every handle record ever made, by reader index: the writer's forced
    // release scans them without lock B. Records live until destroy.
    std::array<std::atomic<stru_MEDT_VREAD_HANDLE *>, MEDT_MAX_READERS> apstHandles{};
};

stru_MEDT_VMNG *Medt_VMng();
inline bool Medt_VChannelValid(const stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    return pstChannel != nullptr && pstChannel->pstSelf == pstChannel;
}
// Under the writer mutex: prepares a channel for its first ordinary reader.
void Medt_VStream_Reset_WriteChannel(stru_MEDT_VWRITE_CHANNEL *pstChannel);
// Writer mutex held: one release pass over the channel's side lists.
void Medt_VCache_RlsTwoCacheList(stru_MEDT_VWRITE_CHANNEL *pstChannel);
// Current parameter set of a channel.
inline stru_MEDT_VPARAM &Medt_VCurParam(stru_MEDT_VWRITE_CHANNEL *pstChannel) {
    return pstChannel->astParam[pstChannel->ucParamIdx.load() % MEDT_VPARAM_SETS];
}
// Gives a closed channel's memory back once its last closed handle is gone.
void Medt_VStream_FinishClose(stru_MEDT_VWRITE_CHANNEL *pstChannel);
// Copy buffer of width * height * 2 / 3 bytes of the current set, made on
// first use (copy mutex held). False when it cannot be had.
bool Medt_VStream_EnsureCopyBuf(stru_MEDT_VWRITE_CHANNEL *pstChannel);
