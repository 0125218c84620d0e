// Shared by the channel step and the channel media binding only: the
// channel, session and media instance records and the media functions the
// step calls. Manager thread only.
#pragma once

#include <cstdint>

#include "medt_astream.h"
#include "medt_vstream.h"
#include "merd_mgr.h"

inline constexpr uint32_t MERD_BLOCK_BYTES = 41943040;        // a data file ends past 40 MiB ...
inline constexpr uint32_t MERD_BLOCK_BYTES_SHORT = 104857600; // ... or 100 MiB while a short session runs
inline constexpr uint32_t MERD_SHORT_MIN_S = 10;             // sessions of 10 to 100 s are short
inline constexpr uint32_t MERD_SHORT_MAX_S = 100;
inline constexpr uint32_t MERD_WRITE_ERR_STOP = 100;          // failed writes in a row that stop a channel
inline constexpr int64_t MERD_GAP_RESTART_MS = 60000;         // a longer gap between video frames restarts sessions

struct stru_MERD_MEDIA_SLOT {
    stru_MEDT_AVFRAME *pstFrame;   // NULL when empty
    uint32_t uiPieceCnt;
    uint32_t uiHigh;
    uint32_t uiLow;
    uint8_t ucFrameType;
    uint8_t ucKind;
};

struct stru_MERD_CHANNEL_MEDIA {
    stru_MEDT_VREAD_HANDLE *hVideoStream;
    stru_MEDT_AREAD_HANDLE *hAudioStream;
    uint32_t uiWriter;
    uint32_t uiWaitStart;
    uint32_t uiNeedBlock;
    uint32_t uiReadMade;
    uint32_t uiWriteMade;
    uint32_t uiNoVideo;
    uint32_t uiNoAudio;
    uint32_t uiNoKey;
    struct_MEDT_AV_DES stDes;
    stru_MERD_MEDIA_SLOT stVideo;
    uint64_t ullVideoTs;
    stru_MERD_MEDIA_SLOT stAudio;
    uint64_t ullAudioTs;
};

struct stru_MERD_SESSION {
    uint32_t uiKind;
    uint32_t uiSessionId;
    uint32_t uiReqSessionId;
    uint32_t uiProperty;
    uint32_t uiPreRecord;
    uint32_t uiDuration;
    uint32_t uiIconMode;
    uint32_t uiSignId;
    uint64_t ullEventId;
    uint32_t uiDesTime;
    char aucName[MERD_NAME_LEN];
    uint32_t uiState;              // 1 new, 2 running, 3 stopping
    uint32_t uiFrames;
    uint32_t uiBlockCount;
    uint32_t uiStartNotify;
    uint32_t uiStartWritten;       // its start record is stored: only then does it get a stop record
    uint64_t ullEarlierMs;
    uint32_t uiStartLow;
    PFUN_MERD_SESSION_STATUS pfunStatus;
    void *pvUserData;
    stru_CBRD_EVENT_INF stInf;
    stru_COS_LIST_NODE stNode;
};

struct stru_MERD_CHANNEL {
    uint32_t uiCamId;
    uint32_t uiStreamId;
    uint32_t uiPreRecord;
    uint32_t uiRunning;
    uint32_t uiStepCount;
    uint32_t uiProgress;
    uint32_t uiVideoWritten;
    uint32_t uiAudioWritten;
    uint32_t uiWriteErrors;
    uint32_t uiNoSpace;            // 1 from a write refused for want of space until a frame is written again
    uint32_t uiFramesLost;         // frames dropped meanwhile
    int32_t iDataOffset;
    uint32_t uiBlockBytes;
    uint32_t uiLastVHigh, uiLastVLow;
    uint32_t uiLastHigh, uiLastLow;
    uint32_t uiIndexHigh, uiIndexLow;
    uint32_t uiShortSession;
    uint32_t uiDayNum;             // the current data file: its day and number
    uint32_t uiFileNum;
    uint32_t uiReopenRead;         // the stream changed: read handles are made again
    int64_t llStartTarget;         // ms instant: key frames before it do not start the channel (0 none)
    char aucDataPath[MERD_PATH_LEN];
    stru_MERD_CHANNEL_MEDIA stChannelMedia;
    stru_COS_LIST stSessions;
    stru_COS_LIST_NODE stNode;
};

inline int64_t Merd_TsMs(uint32_t uiHigh, uint32_t uiLow) { return int64_t(uiHigh) * 1000 + uiLow; }

uint32_t Merd_MediaCreateInst(stru_MERD_CHANNEL *pstChannelNode);
uint32_t Merd_MediaDeleteInst(stru_MERD_CHANNEL *pstChannelNode, uint32_t uiDelRead, uint32_t uiCloseWriter);
uint32_t Merd_CreateReadInst(stru_MERD_CHANNEL *pstChannelNode, uint32_t uiMode);
uint32_t Merd_DeleteReadInst(stru_MERD_CHANNEL *pstChannelNode);
uint32_t Merd_CreateWriteInst(stru_MERD_CHANNEL *pstChannelNode);
uint32_t Merd_DeleteWriteInst(stru_MERD_CHANNEL *pstChannelNode);
uint32_t Merd_MediaReadData(stru_MERD_CHANNEL *pstChannelNode, uint32_t *puiHigh, uint32_t *puiLow);
uint32_t Merd_MediaGetStartFrame(stru_MERD_CHANNEL *pstChannelNode, uint32_t *puiHigh, uint32_t *puiLow);
uint32_t Merd_MediaCheckResolution(stru_MERD_CHANNEL *pstChannelNode, const stru_MERD_MEDIA_SLOT *pstSlot);
// 0; 1 when no writer could be opened. *pbIndexed: the writer's newest
// index entry changed with this write.
uint32_t Merd_MediaWriteData(stru_MERD_CHANNEL *pstChannelNode, uint32_t *puiHigh, uint32_t *puiLow,
                             int32_t *piOffset, bool *pbIndexed);
uint32_t Merd_MeidaNeedBlock(stru_MERD_CHANNEL *pstChannelNode);
uint32_t Merd_MeidaForceSetBlock(stru_MERD_CHANNEL *pstChannelNode, uint32_t uiEnd);
uint32_t Merd_MediaGetPrevIndex(stru_MERD_CHANNEL *pstChannelNode, uint32_t uiHigh, uint32_t uiLow,
                                uint32_t uiPreRecord, uint32_t *puiOutHigh, uint32_t *puiOutLow, int32_t *piOffset);
