// Records of the audio stream cache, shared with its tests. Plain fields
// are the writer's (under the channel's writer mutex) unless marked; atomics
// are read by readers without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "cos_list.h"
#include "cos_thread.h"
#include "medt_astream.h"
#include "medt_int.h"

constexpr uint8_t MEDT_AMNG_MAGIC = '#';

struct stru_MEDT_ACACHE_INFO {
    std::atomic<uint8_t> ucOpenCnt{0};
    std::atomic<uint8_t> ucPreRecord{0};
    int32_t iMicId = 0;
    stru_MEDT_ACACHE_INFO *pstSelf = nullptr;
    stru_COS_LIST stChanList{};                  // lock A
    stru_COS_LIST_NODE stNode{};
};

struct stru_MEDT_AWRITE_CHANNEL {
    std::atomic<uint8_t> ucOpen{0};
    uint8_t ucFirstWrite = 0;
    uint16_t usWriteCnt = 0;
    std::atomic<uint16_t> usReadCnt{0};          // lock B
    uint16_t usSeq = 0;
    std::atomic<uint16_t> uiSrcType{0};
    uint32_t uiBudget = 0;
    std::atomic<uint32_t> uiAudioType{0};
    std::atomic<uint32_t> uiSampleRate{0};
    std::atomic<uint32_t> uiChannel{0};
    std::atomic<uint32_t> uiDepth{0};
    stru_MEDT_ACACHE_INFO *pstInfo = nullptr;
    stru_MEDT_AWRITE_CHANNEL *pstSelf = nullptr;
    stru_MEDT_TSTATE stTs{};
    stru_MEDT_NODELIST stList;                   // pstMark: the periodic mark
    stru_COS_MUTEX stWriteMutex{};
    uint32_t uiClosedHandles = 0;                // lock B
    stru_COS_LIST_NODE stNode{};
};

struct stru_MEDT_AREAD_HANDLE {
    std::atomic<uint8_t> ucUsed{0};
    uint8_t ucFirstFrame = 0;
    uint32_t uiReadCnt = 0;
    uint32_t uiReadIdx = 0;
    stru_MEDT_AREAD_HANDLE *pstSelf = nullptr;
    std::atomic<stru_MEDT_NODE *> pstCurPos{nullptr};
    std::atomic<stru_MEDT_NODE *> pstLastPos{nullptr};
    std::atomic<stru_MEDT_AWRITE_CHANNEL *> pstChannel{nullptr};
    std::atomic<uint8_t> ucClosed{0};
    stru_COS_LIST_NODE stNode{};
    char acPad[MEDT_LINE_PAD];                   // off the next record's cache lines
};
