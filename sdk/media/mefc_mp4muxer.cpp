// MP4 writer (see mefc_mp4muxer.h for the interface and results).
//
// Owns a table of 32 task records, each allocated zeroed on the first open of
// its slot and kept across reuse until Mefc_Mp4Muxer_Destory; a record holds
// the fixed sample tables (35,999 samples per track) and a scratch list for
// frames given as pieces, so writing allocates nothing. The table lock (a
// recursive mutex) is held while a slot is chosen, looked up or released and
// while the table is destroyed; a task itself is driven by one thread at a
// time and takes no lock beyond the handle lookup. Each frame goes to the
// file as it comes, through the task's 64 KiB write-behind cache (the file
// sink), so small frames cost no system call each; only the movie box is
// built in memory, sized exactly by a counting pass of the same box writers.
// A failed write closes the file and leaves the task refusing frames until
// it is closed; a failed close leaves a file without movie box (media data
// size 0), which readers refuse.
#include "mefc_mp4muxer.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "mefc_mp4box.h"

namespace {

constexpr uint32_t kTableCap = MEFC_MP4MUX_MAX_FRAMES + 1;
constexpr uint32_t kFileHeadLen = 32;               // ftyp (24) + mdat header (8)
constexpr uint32_t kMdatSizeOffset = 24;
constexpr uint32_t kFrameRateDefault = 15;          // until the close says otherwise
constexpr uint32_t kDurationClamp = 2160000;        // one hour in 1/600 s
constexpr uint32_t kDurationFallback = 24;          // 40 ms in 1/600 s
constexpr uint32_t kAacFrameSamples = 1024;
constexpr uint32_t kAdtsHeadLen = 7;
constexpr uint32_t kAdtsCrcLen = 2;                 // behind the header when protection is on
constexpr uint32_t kG711Rate = 8000;
constexpr uint32_t kG711Profile = 3;                // object type 4 marks G.711 for readers
constexpr uint16_t kG711ChannelAlaw = 5;
constexpr uint16_t kG711ChannelUlaw = 6;
constexpr uint16_t kAudioSampleBits = 16;
constexpr uint32_t kMinSpsLen = 4;                  // header + profile, compatibility, level
constexpr uint32_t kMaxParts = 2048;                // pieces of one frame given as a chain
constexpr uint32_t kWriteCacheLen = 64 * 1024;      // media bytes gathered per file write
constexpr uint32_t kSimpleSearchLen = 200;          // parameter sets lie in the first bytes
constexpr uint16_t kLanguageUnd = 0x55C4;           // "und", ISO 639-2/T packed
constexpr uint8_t kFixedTime[4] = {0x21, 0x43, 0x65, 0x87};
constexpr uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
constexpr char kHandlerName[] = "quelmo rux";       // with its NUL: 11 bytes

struct stru_MEFC_STTS {
    uint32_t uiCount;
    uint32_t uiDelta;
};

// One contiguous run of a frame's bytes. uiNalLen != 0 marks the first run
// of a NAL unit of that length (its 4-byte length goes in front).
struct stru_MEFC_PART {
    const uint8_t *pucData;
    uint32_t uiLen;
    uint32_t uiNalLen;
};

struct stru_MEFC_MUX_TRACK {
    uint32_t uiFrames;
    uint32_t uiSttsNum;
    stru_MEFC_STTS astStts[kTableCap];
    uint32_t auiSize[kTableCap];
    uint32_t auiOffset[kTableCap];
};

struct stru_MEFC_MP4MUXER {
    uint32_t uiId;              // handle the task was opened with
    void *hFile;
    uint8_t ucAudioTypeSet;
    void *hTranscoder;          // always NULL: the hooks build no transcoder
    uint16_t usWidth;
    uint16_t usHeight;
    uint32_t uiSpsLen;
    uint32_t uiPpsLen;
    uint8_t aucParamSet[MEFC_MP4MUX_PARAMSET_LEN];
    uint16_t usAudioChannel;
    uint16_t usAudioSampleSize;
    uint32_t uiAudioType;
    uint32_t uiAudioRate;
    uint32_t uiAacProfile;
    uint32_t uiAacRateIndex;
    uint32_t uiVideoTimescale;
    uint32_t uiMovieDuration;
    uint32_t uiVideoDuration;
    uint32_t uiAudioDuration;
    char aucFileName[MEFC_MP4MUX_NAME_LEN];
    uint32_t uiWriteOffset;
    uint32_t uiBufferSize;
    uint32_t uiFrameRate;
    int64_t llFirstWriteTime;
    int64_t llLastWriteTime;
    int64_t llLastVideoPos;
    uint32_t uiFirstVideoTs;
    uint32_t uiSyncNum;
    stru_MEFC_MP4_SINK stOut;   // the file, through aucCache
    uint32_t auiSync[kTableCap];
    stru_MEFC_MUX_TRACK stVideo;
    stru_MEFC_MUX_TRACK stAudio;
    stru_MEFC_PART astParts[kMaxParts];  // scratch for frames given as pieces
    uint8_t aucCache[kWriteCacheLen];
};

constexpr stru_MEFC_MP4_TABLE_TEXT kTableText = {
    "create lock", "mp4 muxer init ok", "mp4 muxer destory ok", "mp4 muxer have full",
    "Mefc_Mp4Muxer_GetMp4MuxerById", "tast[%p] taskid[%u] not found"};

void FreeTask(void *pvTask) { COS_FREE(pvTask); }

stru_MEFC_MP4_TABLE g_stMp4Mux = {&kTableText, sizeof(stru_MEFC_MP4MUXER), FreeTask, {}};

#define MUX_LOG_ERR(...) COS_LOG_ERR(MEFC_MP4_LOGSTR, __VA_ARGS__)
#define MUX_LOG_WARN(...) COS_LOG_WARN(MEFC_MP4_LOGSTR, __VA_ARGS__)
#define MUX_LOG_INFO(...) COS_LOG_INFO(MEFC_MP4_LOGSTR, __VA_ARGS__)

bool IsAacType(uint32_t uiType) { return uiType >= MEDT_AUDIO_AAC && uiType <= MEDT_AUDIO_AAC_MAX; }

// The task of a handle, or NULL (logged).
stru_MEFC_MP4MUXER *GetMp4MuxerById(uint32_t uiTaskId) {
    return static_cast<stru_MEFC_MP4MUXER *>(MefcMp4_TableFind(&g_stMp4Mux, uiTaskId));
}

// Zeroes a record for a new task. The tables behind the counts are only
// read up to their counts, so they are left as they are (megabytes).
void ClearTask(void *pvTask) {
    auto *pstTask = static_cast<stru_MEFC_MP4MUXER *>(pvTask);
    memset(static_cast<void *>(pstTask), 0, offsetof(stru_MEFC_MP4MUXER, auiSync));
    for (stru_MEFC_MUX_TRACK *pstTrack : {&pstTask->stVideo, &pstTask->stAudio}) {
        pstTrack->uiFrames = 0;
        pstTrack->uiSttsNum = 0;
    }
}

void ReleaseTask(stru_MEFC_MP4MUXER *pstTask) { MefcMp4_TableRelease(&g_stMp4Mux, pstTask->uiId); }

// ------------------------------------------------------------ file writes

// Closes the task's file; what is still in the cache is dropped (the file
// is unusable after a failure, and a good close flushes first).
void CloseTaskFile(stru_MEFC_MP4MUXER *pstTask) {
    MefcMp4_FileClose(pstTask->hFile);
    pstTask->hFile = nullptr;
    MefcMp4_SinkInitFile(&pstTask->stOut, nullptr, nullptr, 0);
}

// Every media write of a task: logs and closes the file on failure (-5).
int32_t FwriteCache(stru_MEFC_MP4MUXER *pstTask, std::span<const stru_MEFC_PART> parts, uint32_t uiSampleLen) {
    if (pstTask->hFile == nullptr) {
        MUX_LOG_ERR("task[%p] hFileHandle is null", static_cast<void *>(pstTask));
        return -5;
    }
    stru_MEFC_MP4_SINK *pstSink = &pstTask->stOut;
    for (const stru_MEFC_PART &stPart : parts) {
        if (stPart.uiNalLen != 0) MefcMp4_Sink32(pstSink, stPart.uiNalLen);
        MefcMp4_SinkPut(pstSink, stPart.pucData, stPart.uiLen);
    }
    if (pstSink->uiErr != MEFC_SINK_OK) {
        MUX_LOG_INFO("task[%p] hFileHandle[%p] errno[%d] write data have error,uiDataLen[%d], uiSize[%d]",
                     static_cast<void *>(pstTask), pstTask->hFile, errno, static_cast<int>(uiSampleLen),
                     static_cast<int>(pstSink->ullPos));
        CloseTaskFile(pstTask);
        return -5;
    }
    return 0;
}

void WriteFileHead(stru_MEFC_MP4_SINK *pstSink) {
    MefcMp4_Sink32(pstSink, 24);
    MefcMp4_SinkTag(pstSink, "ftyp");
    MefcMp4_SinkTag(pstSink, "isom");
    MefcMp4_Sink32(pstSink, 1);
    MefcMp4_SinkTag(pstSink, "isom");
    MefcMp4_SinkTag(pstSink, "avc1");
    MefcMp4_Sink32(pstSink, 0);  // media data size, patched by the close
    MefcMp4_SinkTag(pstSink, "mdat");
}

// Creates the file and writes its head: 0, -4 or -5.
int32_t CreateFile(stru_MEFC_MP4MUXER *pstTask) {
    int32_t iErrno = 0;
    if (MefcMp4_FileCreate(pstTask->aucFileName, &pstTask->hFile, &iErrno) != 0) {
        MUX_LOG_ERR("task[%p] %s open fail,errno[%d]", static_cast<void *>(pstTask), pstTask->aucFileName, iErrno);
        return -4;
    }
    MUX_LOG_INFO("task[%p] open file hFileHandle[%p]", static_cast<void *>(pstTask), pstTask->hFile);
    MefcMp4_SinkInitFile(&pstTask->stOut, pstTask->hFile, pstTask->aucCache, sizeof(pstTask->aucCache));
    WriteFileHead(&pstTask->stOut);
    if (pstTask->stOut.uiErr != MEFC_SINK_OK) {
        MUX_LOG_ERR("task[%p] write ftyp error", static_cast<void *>(pstTask));
        CloseTaskFile(pstTask);
        return -5;
    }
    pstTask->uiWriteOffset = kFileHeadLen;
    return 0;
}

// Adds a sample of uiLen bytes at the write offset to a track's tables.
void AddSample(stru_MEFC_MP4MUXER *pstTask, stru_MEFC_MUX_TRACK *pstTrack, uint32_t uiLen) {
    pstTrack->auiOffset[pstTrack->uiFrames] = pstTask->uiWriteOffset;
    pstTrack->auiSize[pstTrack->uiFrames] = uiLen;
    pstTrack->uiFrames++;
    pstTask->uiWriteOffset += uiLen;
}

// Counts a duration into a track's time table: same delta, same entry.
void AddDuration(stru_MEFC_MUX_TRACK *pstTrack, uint32_t uiDelta) {
    if (pstTrack->uiSttsNum > 0 && pstTrack->astStts[pstTrack->uiSttsNum - 1].uiDelta == uiDelta) {
        pstTrack->astStts[pstTrack->uiSttsNum - 1].uiCount++;
    } else {
        pstTrack->astStts[pstTrack->uiSttsNum++] = stru_MEFC_STTS{1, uiDelta};
    }
}

bool SampleFits(const stru_MEFC_MP4MUXER *pstTask, uint64_t ullLen) {
    return pstTask->uiWriteOffset + ullLen <= UINT32_MAX;  // chunk offsets are 32-bit
}

// ------------------------------------------------------------------ video

// Frame times: the first frame is the origin; each later one's distance in
// 1/600 s becomes the previous frame's duration (open stts entry).
void RecordVideoTime(stru_MEFC_MP4MUXER *pstTask, uint32_t uiTimeStamp) {
    stru_MEFC_MUX_TRACK *pstTrack = &pstTask->stVideo;
    uint32_t uiFrame = pstTrack->uiFrames;  // before this frame is counted
    if (uiFrame == 0) {
        pstTask->uiFirstVideoTs = uiTimeStamp;
        pstTrack->astStts[0] = stru_MEFC_STTS{0, 0};
        pstTrack->uiSttsNum = 1;
        pstTask->llLastVideoPos = 0;
        return;
    }
    uint32_t uiDelta;
    if (uiFrame == 1) {
        uint32_t uiPos = (uiTimeStamp - pstTask->uiFirstVideoTs) * MEFC_MP4MUX_TIMESCALE / 1000;
        uiDelta = uiPos >= kDurationClamp ? kDurationFallback : uiPos;
        pstTrack->astStts[0] = stru_MEFC_STTS{1, uiDelta};
        pstTask->llLastVideoPos = uiPos;
    } else {
        int64_t d = static_cast<int32_t>(uiTimeStamp - pstTask->uiFirstVideoTs);
        int64_t llPos = d / 1000 * MEFC_MP4MUX_TIMESCALE + (d % 1000) * MEFC_MP4MUX_TIMESCALE / 1000;
        int64_t llDelta = llPos - pstTask->llLastVideoPos;
        uiDelta = (llDelta > kDurationClamp || llDelta < 0) ? kDurationFallback : static_cast<uint32_t>(llDelta);
        AddDuration(pstTrack, uiDelta);
        pstTask->llLastVideoPos = llPos;
    }
    pstTask->uiVideoDuration += uiDelta;
}

// First frame of a task: keep the last SPS and PPS before the first IDR
// slice for the avcC box and create the file. 1 when the file is ready, 0 to
// drop the frame, or a negative result.
int32_t StartFile(stru_MEFC_MP4MUXER *pstTask, std::span<const stru_MEFC_PART> parts) {
    const stru_MEFC_PART *pstSps = nullptr;
    const stru_MEFC_PART *pstPps = nullptr;
    bool bIdr = false;
    for (const stru_MEFC_PART &stPart : parts) {
        if (stPart.uiNalLen == 0) continue;
        uint8_t ucType = MefcMp4_NalType(stPart.pucData[0]);
        if (ucType == MEFC_NAL_IDR) {
            bIdr = true;
            break;
        }
        if (ucType == MEFC_NAL_SPS) pstSps = &stPart;
        if (ucType == MEFC_NAL_PPS) pstPps = &stPart;
    }
    if (!bIdr) {
        MUX_LOG_ERR("task[%p] the first frame is not a iframe", static_cast<void *>(pstTask));
        return 0;
    }
    // A key frame without usable parameter sets would give an unplayable
    // file; one whose sets overflow the buffer cannot be described.
    if (pstSps == nullptr || pstPps == nullptr || pstSps->uiNalLen < kMinSpsLen ||
        pstSps->uiLen != pstSps->uiNalLen || pstPps->uiLen != pstPps->uiNalLen ||
        static_cast<uint64_t>(pstSps->uiNalLen) + pstPps->uiNalLen > MEFC_MP4MUX_PARAMSET_LEN) {
        MUX_LOG_ERR("task[%p] the first iframe has no usable sps[%u] pps[%u]", static_cast<void *>(pstTask),
                    pstSps ? pstSps->uiNalLen : 0, pstPps ? pstPps->uiNalLen : 0);
        return 0;
    }
    memcpy(pstTask->aucParamSet, pstSps->pucData, pstSps->uiNalLen);
    memcpy(pstTask->aucParamSet + pstSps->uiNalLen, pstPps->pucData, pstPps->uiNalLen);
    pstTask->uiSpsLen = pstSps->uiNalLen;
    pstTask->uiPpsLen = pstPps->uiNalLen;
    int32_t iRet = CreateFile(pstTask);
    return iRet == 0 ? 1 : iRet;
}

// Writes one video frame given as parts (NAL units without start codes).
int32_t WriteVideo(stru_MEFC_MP4MUXER *pstTask, std::span<const stru_MEFC_PART> parts, uint32_t uiTimeStamp) {
    uint64_t ullSample = 0;
    bool bKey = false;
    for (const stru_MEFC_PART &stPart : parts) {
        if (stPart.uiNalLen != 0) {
            ullSample += 4;
            if (MefcMp4_NalType(stPart.pucData[0]) == MEFC_NAL_IDR) bKey = true;
        }
        ullSample += stPart.uiLen;
    }
    if (ullSample == 0) {
        MUX_LOG_ERR("task[%p] have no nalu ", static_cast<void *>(pstTask));
        return -3;
    }
    if (pstTask->stVideo.uiFrames == 0) {
        int32_t iRet = StartFile(pstTask, parts);
        if (iRet <= 0) return iRet;
    }
    if (!SampleFits(pstTask, ullSample)) {
        MUX_LOG_ERR("task[%p] file too long for 32-bit offsets, frame %llu", static_cast<void *>(pstTask),
                    static_cast<unsigned long long>(ullSample));
        return -2;
    }
    uint32_t uiSample = static_cast<uint32_t>(ullSample);
    int32_t iRet = FwriteCache(pstTask, parts, uiSample);
    if (iRet != 0) return iRet;
    RecordVideoTime(pstTask, uiTimeStamp);
    if (bKey) pstTask->auiSync[pstTask->uiSyncNum++] = pstTask->stVideo.uiFrames + 1;
    AddSample(pstTask, &pstTask->stVideo, uiSample);
    if (uiTimeStamp == 0) {
        int64_t llNow = Cos_Time();
        if (pstTask->llFirstWriteTime == 0) pstTask->llFirstWriteTime = llNow;
        pstTask->llLastWriteTime = llNow;
    }
    return static_cast<int32_t>(uiSample);
}

bool VideoFull(stru_MEFC_MP4MUXER *pstTask) {
    if (pstTask->stVideo.uiFrames < MEFC_MP4MUX_MAX_FRAMES) return false;
    MUX_LOG_ERR("task[%p] have too many video frame %u ", static_cast<void *>(pstTask), pstTask->stVideo.uiFrames);
    return true;
}

// Start code length of an entry: 3 or 4, or 0 for neither.
uint32_t StartCodeLen(const uint8_t *p, uint32_t uiLen) {
    if (uiLen >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    if (uiLen >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    return 0;
}

// ------------------------------------------------------------------ audio

bool AudioFull(stru_MEFC_MP4MUXER *pstTask, const char *pucWhat) {
    if (pstTask->stAudio.uiFrames < MEFC_MP4MUX_MAX_FRAMES) return false;
    MUX_LOG_ERR("task[%p] have too many audio frame%s", static_cast<void *>(pstTask), pucWhat);
    return true;
}

int32_t WriteAudioSample(stru_MEFC_MP4MUXER *pstTask, std::span<const stru_MEFC_PART> parts, uint64_t ullLen) {
    if (!SampleFits(pstTask, ullLen)) {
        MUX_LOG_ERR("task[%p] file too long for 32-bit offsets", static_cast<void *>(pstTask));
        return -2;
    }
    int32_t iRet = FwriteCache(pstTask, parts, static_cast<uint32_t>(ullLen));
    if (iRet != 0) return iRet;
    AddSample(pstTask, &pstTask->stAudio, static_cast<uint32_t>(ullLen));
    return static_cast<int32_t>(ullLen);
}

// An AAC frame: the first part starts with its ADTS header.
int32_t AacWriteParts(stru_MEFC_MP4MUXER *pstTask, std::span<stru_MEFC_PART> parts, uint64_t ullLen) {
    if (ullLen <= kAdtsHeadLen || parts[0].uiLen <= kAdtsHeadLen) {
        MUX_LOG_ERR("task[%p] uiWriteLen [%d] ", static_cast<void *>(pstTask), static_cast<int>(ullLen));
        return -1;
    }
    const uint8_t *h = parts[0].pucData;
    uint32_t uiIndex = (h[2] >> 2) & 0x0F;
    // A reserved frequency index has no rate; a header with CRC is 9 bytes.
    uint32_t uiHeadLen = (h[1] & 0x01) ? kAdtsHeadLen : kAdtsHeadLen + kAdtsCrcLen;
    if (h[0] != 0xFF || h[1] < 0xF0 || uiIndex >= MEFC_MP4_AAC_RATES.size() || parts[0].uiLen <= uiHeadLen) {
        MUX_LOG_ERR("task[%p] the audio is not aac", static_cast<void *>(pstTask));
        return -3;
    }
    if (AudioFull(pstTask, "")) return -2;
    if (pstTask->stAudio.uiFrames == 0) {
        pstTask->uiAacProfile = h[2] >> 6;
        pstTask->uiAacRateIndex = uiIndex;
        pstTask->uiAudioRate = MEFC_MP4_AAC_RATES[uiIndex];
        pstTask->usAudioChannel = static_cast<uint16_t>((h[2] & 0x01) << 2 | h[3] >> 6);
        pstTask->usAudioSampleSize = kAudioSampleBits;
    }
    parts[0].pucData += uiHeadLen;
    parts[0].uiLen -= uiHeadLen;
    int32_t iRet = WriteAudioSample(pstTask, parts, ullLen - uiHeadLen);
    if (iRet > 0) {
        AddDuration(&pstTask->stAudio, kAacFrameSamples);
        pstTask->uiAudioDuration += kAacFrameSamples;
    }
    return iRet;
}

int32_t G711WriteParts(stru_MEFC_MP4MUXER *pstTask, std::span<stru_MEFC_PART> parts, uint64_t ullLen) {
    if (ullLen == 0) {
        MUX_LOG_ERR("task[%p] audio data len error", static_cast<void *>(pstTask));
        return -2;
    }
    if (AudioFull(pstTask, " g711")) return -2;
    if (ullLen > UINT32_MAX) return -2;
    if (pstTask->stAudio.uiFrames == 0) {
        pstTask->uiAacProfile = kG711Profile;
        pstTask->usAudioChannel = pstTask->uiAudioType == MEDT_AUDIO_G711A ? kG711ChannelAlaw : kG711ChannelUlaw;
        pstTask->usAudioSampleSize = kAudioSampleBits;
        pstTask->uiAudioRate = kG711Rate;
        pstTask->uiAacRateIndex = MefcMp4_AacIndexOfRate(kG711Rate);
    }
    int32_t iRet = WriteAudioSample(pstTask, parts, ullLen);
    if (iRet > 0) {
        AddDuration(&pstTask->stAudio, static_cast<uint32_t>(ullLen));
        pstTask->uiAudioDuration += static_cast<uint32_t>(ullLen);
    }
    return iRet;
}

// Audio of either type; audio never starts a file.
int32_t WriteAudio(stru_MEFC_MP4MUXER *pstTask, std::span<stru_MEFC_PART> parts, uint64_t ullLen) {
    if (pstTask->stVideo.uiFrames == 0) {
        MUX_LOG_WARN("task[%p] please to get a i frame", static_cast<void *>(pstTask));
        return 0;
    }
    if (IsAacType(pstTask->uiAudioType)) return AacWriteParts(pstTask, parts, ullLen);
    return G711WriteParts(pstTask, parts, ullLen);
}

// ------------------------------------------------------- movie box writers

void PutFixedTimes(stru_MEFC_MP4_SINK *s) {
    MefcMp4_SinkPut(s, kFixedTime, 4);
    MefcMp4_SinkPut(s, kFixedTime, 4);
}

void PutMatrix(stru_MEFC_MP4_SINK *s) {
    for (uint32_t v : kUnityMatrix) MefcMp4_Sink32(s, v);
}

void WriteMvhd(stru_MEFC_MP4_SINK *s, const stru_MEFC_MP4MUXER *t) {
    uint64_t b = MefcMp4_BoxOpen(s, "mvhd");
    MefcMp4_Sink32(s, 0);
    PutFixedTimes(s);
    MefcMp4_Sink32(s, MEFC_MP4MUX_TIMESCALE);
    MefcMp4_Sink32(s, t->uiMovieDuration);
    MefcMp4_Sink32(s, 0x00010000);
    MefcMp4_Sink16(s, 0x0100);
    MefcMp4_SinkZero(s, 10);
    PutMatrix(s);
    MefcMp4_SinkZero(s, 24);
    MefcMp4_Sink32(s, 0);  // next track id
    MefcMp4_BoxClose(s, b);
}

void WriteTkhd(stru_MEFC_MP4_SINK *s, const stru_MEFC_MP4MUXER *t, bool bVideo) {
    uint64_t b = MefcMp4_BoxOpen(s, "tkhd");
    MefcMp4_Sink32(s, 1);  // version 0, enabled
    PutFixedTimes(s);
    MefcMp4_Sink32(s, bVideo ? 1 : 2);
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink32(s, t->uiVideoDuration);  // movie timescale for both tracks
    MefcMp4_SinkZero(s, 8);
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink16(s, bVideo ? 0 : 0x0100);
    MefcMp4_Sink16(s, 0);
    PutMatrix(s);
    MefcMp4_Sink32(s, bVideo ? static_cast<uint32_t>(t->usWidth) << 16 : 0);
    MefcMp4_Sink32(s, bVideo ? static_cast<uint32_t>(t->usHeight) << 16 : 0);
    MefcMp4_BoxClose(s, b);
}

void WriteMdhd(stru_MEFC_MP4_SINK *s, const stru_MEFC_MP4MUXER *t, bool bVideo) {
    uint64_t b = MefcMp4_BoxOpen(s, "mdhd");
    MefcMp4_Sink32(s, 0);
    PutFixedTimes(s);
    MefcMp4_Sink32(s, bVideo ? t->uiVideoTimescale : t->uiAudioRate);
    MefcMp4_Sink32(s, bVideo ? t->uiVideoDuration : t->uiAudioDuration);
    MefcMp4_Sink16(s, kLanguageUnd);
    MefcMp4_Sink16(s, 0);
    MefcMp4_BoxClose(s, b);
}

void WriteHdlr(stru_MEFC_MP4_SINK *s, bool bVideo) {
    uint64_t b = MefcMp4_BoxOpen(s, "hdlr");
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink32(s, 0);
    MefcMp4_SinkTag(s, bVideo ? "vide" : "soun");
    MefcMp4_SinkZero(s, 12);
    MefcMp4_SinkPut(s, kHandlerName, sizeof(kHandlerName));
    MefcMp4_BoxClose(s, b);
}

void WriteMediaHeader(stru_MEFC_MP4_SINK *s, bool bVideo) {
    uint64_t b = MefcMp4_BoxOpen(s, bVideo ? "vmhd" : "smhd");
    MefcMp4_Sink32(s, bVideo ? 1 : 0);
    MefcMp4_SinkZero(s, bVideo ? 8 : 4);
    MefcMp4_BoxClose(s, b);
}

void WriteDinf(stru_MEFC_MP4_SINK *s) {
    uint64_t b = MefcMp4_BoxOpen(s, "dinf");
    uint64_t d = MefcMp4_BoxOpen(s, "dref");
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink32(s, 1);
    uint64_t u = MefcMp4_BoxOpen(s, "url ");
    MefcMp4_Sink32(s, 1);  // data in this file
    MefcMp4_BoxClose(s, u);
    MefcMp4_BoxClose(s, d);
    MefcMp4_BoxClose(s, b);
}

void WriteAvc1(stru_MEFC_MP4_SINK *s, const stru_MEFC_MP4MUXER *t) {
    uint64_t b = MefcMp4_BoxOpen(s, "avc1");
    MefcMp4_SinkZero(s, 6);
    MefcMp4_Sink16(s, 1);  // data reference index
    MefcMp4_SinkZero(s, 16);
    MefcMp4_Sink16(s, t->usWidth);
    MefcMp4_Sink16(s, t->usHeight);
    MefcMp4_Sink32(s, 0x00480000);  // 72 dpi
    MefcMp4_Sink32(s, 0x00480000);
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink16(s, 1);  // frame count
    MefcMp4_SinkZero(s, 32);
    MefcMp4_Sink16(s, 0x0018);
    MefcMp4_Sink16(s, 0xFFFF);
    uint64_t c = MefcMp4_BoxOpen(s, "avcC");
    const uint8_t *pucSps = t->aucParamSet;
    MefcMp4_Sink8(s, 1);
    MefcMp4_SinkPut(s, pucSps + 1, 3);  // profile, compatibility, level
    MefcMp4_Sink8(s, 0xFF);             // 4-byte NAL lengths
    MefcMp4_Sink8(s, 0xE1);             // one SPS
    MefcMp4_Sink16(s, static_cast<uint16_t>(t->uiSpsLen));
    MefcMp4_SinkPut(s, pucSps, t->uiSpsLen);
    MefcMp4_Sink8(s, 1);
    MefcMp4_Sink16(s, static_cast<uint16_t>(t->uiPpsLen));
    MefcMp4_SinkPut(s, pucSps + t->uiSpsLen, t->uiPpsLen);
    MefcMp4_BoxClose(s, c);
    MefcMp4_BoxClose(s, b);
}

void WriteMp4a(stru_MEFC_MP4_SINK *s, const stru_MEFC_MP4MUXER *t) {
    uint64_t b = MefcMp4_BoxOpen(s, "mp4a");
    MefcMp4_SinkZero(s, 6);
    MefcMp4_Sink16(s, 1);
    MefcMp4_SinkZero(s, 8);
    MefcMp4_Sink16(s, t->usAudioChannel);
    MefcMp4_Sink16(s, t->usAudioSampleSize);
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink32(s, (t->uiAudioRate & 0xFFFF) << 16);
    uint64_t e = MefcMp4_BoxOpen(s, "esds");
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink8(s, 0x03);  // ES descriptor
    MefcMp4_Sink8(s, 25);
    MefcMp4_Sink16(s, 0);
    MefcMp4_Sink8(s, 0);
    MefcMp4_Sink8(s, 0x04);  // decoder configuration
    MefcMp4_Sink8(s, 17);
    MefcMp4_Sink8(s, 0x40);  // MPEG-4 audio
    MefcMp4_Sink8(s, 0x15);  // audio stream
    MefcMp4_Sink24(s, t->uiBufferSize);
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink8(s, 0x05);  // decoder specific information
    MefcMp4_Sink8(s, 2);
    uint32_t uiAot = t->uiAacProfile + 1;
    uint32_t uiIdx = t->uiAacRateIndex & 0x0F;
    MefcMp4_Sink8(s, static_cast<uint8_t>(uiAot << 3 | uiIdx >> 1));
    MefcMp4_Sink8(s, static_cast<uint8_t>((uiIdx & 1) << 7 | (t->usAudioChannel & 0x0F) << 3));
    MefcMp4_Sink8(s, 0x06);  // SL configuration
    MefcMp4_Sink8(s, 1);
    MefcMp4_Sink8(s, 2);
    MefcMp4_BoxClose(s, e);
    MefcMp4_BoxClose(s, b);
}

void WriteStsd(stru_MEFC_MP4_SINK *s, const stru_MEFC_MP4MUXER *t, bool bVideo) {
    uint64_t b = MefcMp4_BoxOpen(s, "stsd");
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink32(s, 1);
    if (bVideo) {
        WriteAvc1(s, t);
    } else {
        WriteMp4a(s, t);
    }
    MefcMp4_BoxClose(s, b);
}

void WriteStts(stru_MEFC_MP4_SINK *s, const stru_MEFC_MUX_TRACK *k) {
    uint64_t b = MefcMp4_BoxOpen(s, "stts");
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink32(s, k->uiSttsNum);
    for (uint32_t i = 0; i < k->uiSttsNum; i++) {
        MefcMp4_Sink32(s, k->astStts[i].uiCount);
        MefcMp4_Sink32(s, k->astStts[i].uiDelta);
    }
    MefcMp4_BoxClose(s, b);
}

void WriteU32Table(stru_MEFC_MP4_SINK *s, const uint32_t *puiTab, uint32_t uiNum) {
    uint8_t aucBuf[256];
    uint32_t uiFill = 0;
    for (uint32_t i = 0; i < uiNum; i++) {
        MefcMp4_PutBe32(aucBuf + uiFill, puiTab[i]);
        uiFill += 4;
        if (uiFill == sizeof(aucBuf)) {
            MefcMp4_SinkPut(s, aucBuf, uiFill);
            uiFill = 0;
        }
    }
    MefcMp4_SinkPut(s, aucBuf, uiFill);
}

// A full box holding one table: version and flags, [a common sample size of
// 0,] the count, the entries.
void WriteTableBox(stru_MEFC_MP4_SINK *s, const char (&type)[5], bool bSampleSize, const uint32_t *puiTab,
                   uint32_t uiNum) {
    uint64_t b = MefcMp4_BoxOpen(s, type);
    MefcMp4_Sink32(s, 0);
    if (bSampleSize) MefcMp4_Sink32(s, 0);
    MefcMp4_Sink32(s, uiNum);
    WriteU32Table(s, puiTab, uiNum);
    MefcMp4_BoxClose(s, b);
}

void WriteStsc(stru_MEFC_MP4_SINK *s) {
    uint64_t b = MefcMp4_BoxOpen(s, "stsc");
    MefcMp4_Sink32(s, 0);
    MefcMp4_Sink32(s, 1);
    MefcMp4_Sink32(s, 1);  // every sample is its own chunk
    MefcMp4_Sink32(s, 1);
    MefcMp4_Sink32(s, 1);
    MefcMp4_BoxClose(s, b);
}

void WriteTrak(stru_MEFC_MP4_SINK *s, const stru_MEFC_MP4MUXER *t, bool bVideo) {
    const stru_MEFC_MUX_TRACK *k = bVideo ? &t->stVideo : &t->stAudio;
    uint64_t trak = MefcMp4_BoxOpen(s, "trak");
    WriteTkhd(s, t, bVideo);
    uint64_t mdia = MefcMp4_BoxOpen(s, "mdia");
    WriteMdhd(s, t, bVideo);
    WriteHdlr(s, bVideo);
    uint64_t minf = MefcMp4_BoxOpen(s, "minf");
    WriteMediaHeader(s, bVideo);
    WriteDinf(s);
    uint64_t stbl = MefcMp4_BoxOpen(s, "stbl");
    WriteStsd(s, t, bVideo);
    WriteStts(s, k);
    if (bVideo) WriteTableBox(s, "stss", false, t->auiSync, t->uiSyncNum);
    WriteStsc(s);
    WriteTableBox(s, "stsz", true, k->auiSize, k->uiFrames);
    WriteTableBox(s, "stco", false, k->auiOffset, k->uiFrames);
    MefcMp4_BoxClose(s, stbl);
    MefcMp4_BoxClose(s, minf);
    MefcMp4_BoxClose(s, mdia);
    MefcMp4_BoxClose(s, trak);
}

void WriteMoov(stru_MEFC_MP4_SINK *s, const stru_MEFC_MP4MUXER *t) {
    uint64_t moov = MefcMp4_BoxOpen(s, "moov");
    WriteMvhd(s, t);
    WriteTrak(s, t, true);
    if (t->stAudio.uiFrames > 0) WriteTrak(s, t, false);
    MefcMp4_BoxClose(s, moov);
}

// ------------------------------------------------------------------ close

// Rebuilds the video time table from a frame rate: whole seconds add up to
// exactly 600 ticks, the rest of the frames take the longer delta.
void RebuildVideoTimes(stru_MEFC_MP4MUXER *pstTask, uint32_t uiRate) {
    stru_MEFC_MUX_TRACK *k = &pstTask->stVideo;
    uint32_t n = k->uiFrames;
    uint32_t uiBase = MEFC_MP4MUX_TIMESCALE / uiRate;
    uint32_t m = MEFC_MP4MUX_TIMESCALE % uiRate;
    k->uiSttsNum = 0;
    if (m == 0) {
        k->astStts[k->uiSttsNum++] = stru_MEFC_STTS{n, uiBase};
        pstTask->uiVideoDuration = n * uiBase;
        return;
    }
    for (uint32_t i = 0; i < n / uiRate; i++) {
        k->astStts[k->uiSttsNum++] = stru_MEFC_STTS{m, uiBase + 1};
        k->astStts[k->uiSttsNum++] = stru_MEFC_STTS{uiRate - m, uiBase};
    }
    if (n % uiRate != 0) k->astStts[k->uiSttsNum++] = stru_MEFC_STTS{n % uiRate, uiBase + 1};
    pstTask->uiVideoDuration = MEFC_MP4MUX_TIMESCALE * (n / uiRate) + (n % uiRate) * (uiBase + 1);
}

void FinishVideoTimes(stru_MEFC_MP4MUXER *pstTask, uint32_t uiFrameRate) {
    stru_MEFC_MUX_TRACK *k = &pstTask->stVideo;
    uint32_t uiRate = uiFrameRate;
    if (uiRate == 0 && pstTask->llLastVideoPos != 0) {
        k->astStts[k->uiSttsNum - 1].uiCount++;  // the last frame lasts as long as the one before
        return;
    }
    if (uiRate == 0) {
        int64_t llSpan = pstTask->llLastWriteTime - pstTask->llFirstWriteTime;
        if (llSpan <= 0) {
            uiRate = kFrameRateDefault;
        } else {
            uiRate = static_cast<uint32_t>(k->uiFrames / llSpan);
            if (uiRate == 0) {
                MUX_LOG_WARN("task[%p] the frame rate is too small %u", static_cast<void *>(pstTask), uiRate);
                uiRate = 1;
            }
        }
    }
    pstTask->uiFrameRate = uiRate;
    RebuildVideoTimes(pstTask, uiRate);
}

// Builds the movie box in one buffer, writes it and patches the media data
// size: the movie box size, or -5 / -6.
int32_t WriteMovie(stru_MEFC_MP4MUXER *pstTask) {
    stru_MEFC_MP4_SINK stSink;
    MefcMp4_SinkInitMem(&stSink, nullptr, 0);  // counting pass
    WriteMoov(&stSink, pstTask);
    uint64_t ullMoov = stSink.ullPos;
    if (stSink.uiErr != MEFC_SINK_OK || ullMoov > UINT32_MAX) {
        MUX_LOG_ERR("task[%p] write error iWriteLen[%d]", static_cast<void *>(pstTask), static_cast<int>(ullMoov));
        return -5;
    }
    auto *pucMoov = static_cast<uint8_t *>(COS_MALLOC(ullMoov));
    if (pucMoov == nullptr) {
        MUX_LOG_ERR("task[%p] malloc moov error", static_cast<void *>(pstTask));
        return -6;
    }
    MefcMp4_SinkInitMem(&stSink, pucMoov, ullMoov);
    WriteMoov(&stSink, pstTask);
    int32_t iRet = static_cast<int32_t>(ullMoov);
    if (stSink.uiErr != MEFC_SINK_OK || stSink.ullPos != ullMoov || MefcMp4_SinkFlush(&pstTask->stOut) != 0 ||
        MefcMp4_FileWrite(pstTask->hFile, pucMoov, static_cast<uint32_t>(ullMoov)) != 0) {
        MUX_LOG_ERR("task[%p] write error iWriteLen[%d]", static_cast<void *>(pstTask), iRet);
        iRet = -5;
    }
    COS_FREE(pucMoov);
    if (iRet < 0) return iRet;
    if (MefcMp4_FileSeekSet(pstTask->hFile, kMdatSizeOffset) != 0) {
        MUX_LOG_ERR("task[%p] fseek error", static_cast<void *>(pstTask));
        return -5;
    }
    uint8_t aucSize[4];
    MefcMp4_PutBe32(aucSize, pstTask->uiWriteOffset - kMdatSizeOffset);
    // The size (and whatever else the stream still buffers) must reach the
    // file before the close reports it whole: closing drops a late error.
    if (MefcMp4_FileWrite(pstTask->hFile, aucSize, sizeof(aucSize)) != 0 ||
        MefcMp4_FileFlush(pstTask->hFile) != 0) {
        MUX_LOG_ERR("task[%p] write error iWriteLen[%d]", static_cast<void *>(pstTask), 0);
        return -5;
    }
    return iRet;
}

// A chain of pieces as parts. bNal: pieces with the start-code flag begin
// a NAL unit behind a 4-byte start code, NAL types other than slices and
// parameter sets are left out. The count of parts, or -1 / -2.
int32_t PiecesToParts(stru_MEFC_MP4MUXER *pstTask, const stru_MEDT_AVFRAME *pstFrame, bool bNal, uint64_t *pullLen) {
    uint32_t uiNum = 0;
    uint64_t ullLen = 0;
    bool bKeep = !bNal;
    stru_MEFC_PART *pstNal = nullptr;
    for (const stru_MEDT_AVFRAME *p = pstFrame; p != nullptr; p = p->pstNext) {
        if (p->usLen > MEFC_MP4MUX_VFN_PIECE_MAX || (p->usLen > 0 && p->pucData == nullptr)) {
            MUX_LOG_ERR("task[%p] frame piece len err %u", static_cast<void *>(pstTask), p->usLen);
            return -1;
        }
        const uint8_t *pucData = p->pucData;
        uint32_t uiLen = p->usLen;
        bool bStart = false;
        if (bNal) {
            if (!p->ucNalFlag) {
                MUX_LOG_ERR("task[%p] frame is not support", static_cast<void *>(pstTask));
                return -1;
            }
            if (p->ucStartCode) {
                if (uiLen <= 4) {
                    bKeep = false;  // a start code without a NAL unit
                    pstNal = nullptr;
                    continue;
                }
                pucData += 4;
                uiLen -= 4;
                uint8_t ucType = MefcMp4_NalType(pucData[0]);
                bKeep = ucType == MEFC_NAL_SLICE || ucType == MEFC_NAL_IDR || ucType == MEFC_NAL_SPS ||
                        ucType == MEFC_NAL_PPS;
                bStart = true;
            }
        }
        if (!bKeep || uiLen == 0) continue;
        if (uiNum == kMaxParts) {
            MUX_LOG_ERR("task[%p] frame has too many pieces", static_cast<void *>(pstTask));
            return -2;
        }
        stru_MEFC_PART *pstPart = &pstTask->astParts[uiNum++];
        *pstPart = stru_MEFC_PART{pucData, uiLen, 0};
        if (bStart) {
            pstNal = pstPart;
            pstNal->uiNalLen = uiLen;
        } else if (pstNal != nullptr) {
            pstNal->uiNalLen += uiLen;
        }
        ullLen += uiLen;
    }
    *pullLen = ullLen;
    return static_cast<int32_t>(uiNum);
}

}  // namespace

// ------------------------------------------------------------------ public

uint32_t Mefc_Mp4Muxer_Init() { return MefcMp4_TableInit(&g_stMp4Mux); }

uint32_t Mefc_Mp4Muxer_Destory() { return MefcMp4_TableDestroy(&g_stMp4Mux); }

uint32_t Mefc_Mp4Muxer_OpenFile(const char *pucFileName, uint16_t usWidth, uint16_t usHeight) {
    COS_CHECK_PTR_RET(MEFC_MP4_LOGSTR, pucFileName, 0);
    size_t len = strnlen(pucFileName, MEFC_MP4MUX_NAME_LEN);
    if (len == 0 || len >= MEFC_MP4MUX_NAME_LEN) {
        MUX_LOG_ERR("file name length err %u", static_cast<uint32_t>(len + 1));
        return 0;
    }
    uint32_t uiId = 0;
    auto *pstTask = static_cast<stru_MEFC_MP4MUXER *>(MefcMp4_TableTake(&g_stMp4Mux, ClearTask, &uiId));
    if (pstTask == nullptr) return 0;
    pstTask->uiId = uiId;
    // The task is ours alone from here on: nobody else finds it before its id is returned.
    pstTask->usWidth = usWidth;
    pstTask->usHeight = usHeight;
    pstTask->uiVideoTimescale = MEFC_MP4MUX_TIMESCALE;
    pstTask->uiFrameRate = kFrameRateDefault;
    pstTask->uiAudioType = MEDT_AUDIO_AAC;
    pstTask->uiWriteOffset = kFileHeadLen;
    memcpy(pstTask->aucFileName, pucFileName, len + 1);
    MUX_LOG_INFO("tast[%p] taskid[%u] filename[%s]", static_cast<void *>(pstTask), pstTask->uiId, pucFileName);
    return pstTask->uiId;
}

int32_t Mefc_Mp4Muxer_SetAudioType(uint32_t uiTaskId, uint32_t uiAudioType) {
    stru_MEFC_MP4MUXER *pstTask = GetMp4MuxerById(uiTaskId);
    if (pstTask == nullptr) return -1;
    if (pstTask->ucAudioTypeSet) {
        MUX_LOG_ERR("tast[%p] audiotype[%d] have set", static_cast<void *>(pstTask), static_cast<int>(uiAudioType));
        return 0;
    }
    if (IsAacType(uiAudioType)) {
        pstTask->uiAudioType = MEDT_AUDIO_AAC;
    } else if (uiAudioType == MEDT_AUDIO_G711A || uiAudioType == MEDT_AUDIO_G711U) {
        pstTask->uiAudioType = uiAudioType;
        pstTask->hTranscoder = Mefc_AacEnc_Open(uiAudioType, kG711Rate, 1, kAudioSampleBits, 32000);
    } else {
        pstTask->uiAudioType = 0;
        MUX_LOG_ERR("tast[%p] audiotype[%d] not define", static_cast<void *>(pstTask), static_cast<int>(uiAudioType));
    }
    pstTask->ucAudioTypeSet = 1;
    MUX_LOG_INFO("tast[%p] audiotype[%d] set ok", static_cast<void *>(pstTask), static_cast<int>(uiAudioType));
    return 1;
}

int32_t Mefc_Mp4Muxer_VideoWrite(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen, uint32_t uiTimeStamp) {
    if (pucData == nullptr || uiLen <= 4) {
        MUX_LOG_ERR("frame err pucData[%p] uiLen[%u]", static_cast<const void *>(pucData), uiLen);
        return -1;
    }
    const uint8_t *apucNal[MEFC_MP4MUX_MAX_NALS];
    uint32_t auiLen[MEFC_MP4MUX_MAX_NALS];
    uint32_t uiNalNum = 0;
    if (uiLen > 6) {
        // Start codes: each 01 from the third byte to the fifth-last that
        // follows two zeros. An entry begins at its 00 00 01 and ends at the
        // last non-zero byte before the next one.
        uint32_t i = 2;
        while (i + 5 <= uiLen) {
            const auto *pucOne = static_cast<const uint8_t *>(memchr(pucData + i, 1, uiLen - 4 - i));
            if (pucOne == nullptr) break;
            i = static_cast<uint32_t>(pucOne - pucData);
            if (pucData[i - 1] != 0 || pucData[i - 2] != 0) {
                i++;
            } else {
                uint32_t uiStart = i - 2;
                if (uiNalNum > 0) {
                    uint32_t uiEnd = uiStart;
                    const uint8_t *pucPrev = apucNal[uiNalNum - 1];
                    while (uiEnd > static_cast<uint32_t>(pucPrev - pucData) && pucData[uiEnd - 1] == 0) uiEnd--;
                    auiLen[uiNalNum - 1] = uiEnd - static_cast<uint32_t>(pucPrev - pucData);
                }
                apucNal[uiNalNum++] = pucData + uiStart;
                if (uiNalNum == MEFC_MP4MUX_MAX_NALS) break;
                i += 5;
            }
        }
        if (uiNalNum > 0) auiLen[uiNalNum - 1] = uiLen - static_cast<uint32_t>(apucNal[uiNalNum - 1] - pucData);
    }
    if (uiNalNum == 0) {
        MUX_LOG_ERR("frame err uiNalNum[%u]", uiNalNum);
        return -1;
    }
    return Mefc_Mp4Muxer_NaluWrite(uiTaskId, uiNalNum, apucNal, auiLen, uiTimeStamp);
}

int32_t Mefc_Mp4Muxer_NaluWrite(uint32_t uiTaskId, uint32_t uiNalNum, const uint8_t *const *ppucNal,
                                const uint32_t *puiNalLen, uint32_t uiTimeStamp) {
    stru_MEFC_MP4MUXER *pstTask = GetMp4MuxerById(uiTaskId);
    if (pstTask == nullptr) return -1;
    if (VideoFull(pstTask)) return -2;
    if (uiNalNum == 0 || ppucNal == nullptr || puiNalLen == nullptr) {
        MUX_LOG_ERR("task[%p] have no nalu ", static_cast<void *>(pstTask));
        return -3;
    }
    if (uiNalNum > kMaxParts) {
        MUX_LOG_ERR("task[%p] have too many nalu %u", static_cast<void *>(pstTask), uiNalNum);
        return -2;
    }
    // All entries are checked before anything is written.
    uint32_t uiParts = 0;
    for (uint32_t i = 0; i < uiNalNum; i++) {
        if (ppucNal[i] == nullptr || puiNalLen[i] < 4) {
            MUX_LOG_ERR("task[%p] have empty nal", static_cast<void *>(pstTask));
            return -3;
        }
        uint32_t uiCode = StartCodeLen(ppucNal[i], puiNalLen[i]);
        if (uiCode == 0 || puiNalLen[i] == uiCode) continue;  // no start code, or nothing behind it
        uint32_t uiNal = puiNalLen[i] - uiCode;
        pstTask->astParts[uiParts++] = stru_MEFC_PART{ppucNal[i] + uiCode, uiNal, uiNal};
    }
    return WriteVideo(pstTask, std::span(pstTask->astParts, uiParts), uiTimeStamp);
}

int32_t Mefc_Mp4Muxer_AudioWrite(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen, uint32_t uiTimeStamp) {
    (void)uiTimeStamp;  // audio times follow from the sample counts
    stru_MEFC_MP4MUXER *pstTask = GetMp4MuxerById(uiTaskId);
    if (pstTask == nullptr) return -1;
    if (pucData == nullptr) {
        MUX_LOG_ERR("task[%p] uiWriteLen [%d] ", static_cast<void *>(pstTask), static_cast<int>(uiLen));
        return -1;
    }
    stru_MEFC_PART stPart{pucData, uiLen, 0};
    return WriteAudio(pstTask, std::span(&stPart, 1), uiLen);
}

int32_t Mefc_Mp4Muxer_AacWrite(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen) {
    stru_MEFC_MP4MUXER *pstTask = GetMp4MuxerById(uiTaskId);
    if (pstTask == nullptr) return -1;
    stru_MEFC_PART stPart{pucData, pucData == nullptr ? 0 : uiLen, 0};
    return AacWriteParts(pstTask, std::span(&stPart, 1), stPart.uiLen);
}

int32_t Mefc_Mp4Muxer_G711Write(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen) {
    stru_MEFC_MP4MUXER *pstTask = GetMp4MuxerById(uiTaskId);
    if (pstTask == nullptr) return -1;
    stru_MEFC_PART stPart{pucData, pucData == nullptr ? 0 : uiLen, 0};
    return G711WriteParts(pstTask, std::span(&stPart, 1), stPart.uiLen);
}

int32_t Mefc_Mp4Muxer_CloseFile(uint32_t uiTaskId, uint32_t uiFrameRate) {
    stru_MEFC_MP4MUXER *pstTask = GetMp4MuxerById(uiTaskId);
    if (pstTask == nullptr) return -1;
    if (pstTask->stVideo.uiFrames == 0 || pstTask->hFile == nullptr) {
        MUX_LOG_ERR("task[%p] write error %d %x", static_cast<void *>(pstTask),
                    static_cast<int>(pstTask->stVideo.uiFrames),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(pstTask->hFile)));
        CloseTaskFile(pstTask);
        ReleaseTask(pstTask);
        return -1;
    }
    MUX_LOG_INFO("task[%p] stopin", static_cast<void *>(pstTask));
    FinishVideoTimes(pstTask, uiFrameRate);
    pstTask->uiMovieDuration = pstTask->uiVideoDuration;
    int32_t iRet = WriteMovie(pstTask);
    CloseTaskFile(pstTask);
    if (pstTask->hTranscoder != nullptr) {
        Mefc_AacEnc_Close(pstTask->hTranscoder);
        pstTask->hTranscoder = nullptr;
    }
    ReleaseTask(pstTask);
    if (iRet > 0) MUX_LOG_INFO("task[%p] stop", static_cast<void *>(pstTask));
    return iRet;
}

int32_t Mefc_Mp4Muxer_VideoWriteSimple(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen,
                                       uint32_t uiTimeStamp) {
    if (pucData == nullptr || uiLen <= 5 || StartCodeLen(pucData, uiLen) != 4) {
        MUX_LOG_ERR("frame err pucData[%p] uiLen[%u]", static_cast<const void *>(pucData), uiLen);
        return -1;
    }
    stru_MEFC_MP4MUXER *pstTask = GetMp4MuxerById(uiTaskId);
    if (pstTask == nullptr) return -1;
    if (VideoFull(pstTask)) return -2;
    // A slice is stored whole behind its start code; otherwise the units are
    // split at the 4-byte start codes of the first bytes, the last running
    // to the end of the buffer.
    uint32_t uiParts = 0;
    uint32_t uiStart = 4;
    if (MefcMp4_NalType(pucData[4]) != MEFC_NAL_SLICE) {
        uint32_t uiScan = uiLen < kSimpleSearchLen ? uiLen : kSimpleSearchLen;
        for (uint32_t i = 5; i + 4 <= uiScan; i++) {
            if (StartCodeLen(pucData + i, 4) != 4) continue;
            if (i > uiStart) {
                pstTask->astParts[uiParts++] = stru_MEFC_PART{pucData + uiStart, i - uiStart, i - uiStart};
            }
            uiStart = i + 4;
            i += 3;
        }
    }
    if (uiLen > uiStart) {
        pstTask->astParts[uiParts++] = stru_MEFC_PART{pucData + uiStart, uiLen - uiStart, uiLen - uiStart};
    }
    return WriteVideo(pstTask, std::span(pstTask->astParts, uiParts), uiTimeStamp);
}

int32_t Mefc_Mp4Muxer_VFNWrite(uint32_t uiTaskId, const stru_MEDT_AVFRAME *pstFrame, uint32_t uiTimeStamp) {
    stru_MEFC_MP4MUXER *pstTask = GetMp4MuxerById(uiTaskId);
    if (pstTask == nullptr) return -1;
    if (pstFrame == nullptr) {
        MUX_LOG_ERR("task[%p] have no nalu ", static_cast<void *>(pstTask));
        return -3;
    }
    if (VideoFull(pstTask)) return -2;
    uint64_t ullLen = 0;
    int32_t iParts = PiecesToParts(pstTask, pstFrame, true, &ullLen);
    if (iParts < 0) return iParts;
    if (pstTask->stVideo.uiFrames == 0) {
        bool bIdr = false;
        for (int32_t i = 0; i < iParts; i++) {
            const stru_MEFC_PART &stPart = pstTask->astParts[i];
            if (stPart.uiNalLen != 0 && MefcMp4_NalType(stPart.pucData[0]) == MEFC_NAL_IDR) bIdr = true;
        }
        if (!bIdr) {
            COS_LOG_FILTER(MEFC_MP4_LOGSTR, EN_COS_LOG_LVL_ERRFILTER, "task[%p] the first frame is not a iframe %d %d",
                           static_cast<void *>(pstTask), iParts, static_cast<int>(ullLen));
            return 0;
        }
    }
    return WriteVideo(pstTask, std::span(pstTask->astParts, static_cast<uint32_t>(iParts)), uiTimeStamp);
}

int32_t Mefc_Mp4Muxer_AFNWrite(uint32_t uiTaskId, const stru_MEDT_AVFRAME *pstFrame, uint32_t uiTimeStamp) {
    (void)uiTimeStamp;
    stru_MEFC_MP4MUXER *pstTask = GetMp4MuxerById(uiTaskId);
    if (pstTask == nullptr) return -1;
    if (pstFrame == nullptr) {
        MUX_LOG_ERR("task[%p] uiWriteLen [%d] ", static_cast<void *>(pstTask), 0);
        return -1;
    }
    uint64_t ullLen = 0;
    int32_t iParts = PiecesToParts(pstTask, pstFrame, false, &ullLen);
    if (iParts < 0) return iParts;
    if (iParts == 0) {
        stru_MEFC_PART stEmpty{nullptr, 0, 0};
        pstTask->astParts[0] = stEmpty;
    }
    uint32_t uiParts = iParts == 0 ? 1 : static_cast<uint32_t>(iParts);
    return WriteAudio(pstTask, std::span(pstTask->astParts, uiParts), ullLen);
}

void *Mefc_AacEnc_Open(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return nullptr; }
int32_t Mefc_AacEnc_Encode(void *, const uint8_t *, uint32_t, uint8_t *) { return 0; }
int32_t Mefc_AacEnc_Close(void *) { return 0; }
