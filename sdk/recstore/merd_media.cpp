// Channel media binding: a channel's read handles on its camera's video
// cache and microphone 0's audio cache, its record data writer and one
// pending frame per kind. Finds the key frame to start at and lines the
// audio up with it, passes frames the writer already covered, notices
// description changes, writes the older pending frame first and decides
// when the current data file must end.
//
// Manager thread only; no locks. A pending frame stays held in its cache
// until it is written (or refused by the writer), then it is released.
#include "cos_log.h"
#include "merd_data.h"
#include "merd_mgr_int.h"

namespace {

// Used as a modulus on uiNoVideo and uiNoAudio, so with 1000 a warning is logged at the 1000th,
// 2000th and each later multiple of consecutive empty reads.
constexpr uint32_t kWarnEveryEmpty = 1000;    // "No ... Data" warnings: one in this many empty reads
// Tested as uiNoKey % 8 in Merd_MediaGetStartFrame, so Medt_VStream_SetReadHandle runs at the 8th,
// 16th, 24th non-key frame and so on.
constexpr uint32_t kSeekEveryNoKey = 8;       // frames passed over before jumping to the newest key frame
// Also a modulus on uiNoKey: the "Cant Get IFrame" warning comes at the 300th, 600th and later
// passed frames, independent of the seek every 8.
constexpr uint32_t kWarnEveryNoKey = 300;
// The test is diff > 1999, so a gap of 2000 ms or more is logged and 1999 is not.
constexpr int64_t kAlignWarnMs = 1999;        // audio this far from the start frame is logged
constexpr int32_t kAudioMic = 0;              // the channels record microphone 0

using Media = stru_MERD_CHANNEL_MEDIA;

// Pre-record on gives mode 0, off gives 1; RemakeHandle uses the same rule, so a remade handle
// reads in the mode the channel was opened with.
uint32_t ReadMode(const stru_MERD_CHANNEL *ch) { return ch->uiPreRecord != 0 ? 0 : 1; }

// Zeroes every field, including the frame pointer, without telling the cache, then restores the
// kind (1 video, 2 audio) that Merd_MediaCheckResolution and Merd_Data_WriteFrame use to tell the
// slots apart.
void ClearSlot(stru_MERD_MEDIA_SLOT &s, uint8_t kind) {
    s = stru_MERD_MEDIA_SLOT{};
    s.ucKind = kind;
}

void ReleaseVideo(Media &m) {
    // The cache call takes only the handle, so it marks the frame that handle last gave out; it is
    // made only when the slot really holds one.
    if (m.stVideo.pstFrame != nullptr) Medt_VStream_SetFrameUsed(m.hVideoStream);
    ClearSlot(m.stVideo, 1);
}

void ReleaseAudio(Media &m) {
    if (m.stAudio.pstFrame != nullptr) Medt_AStream_SetFrameUsed(m.hAudioStream);
    ClearSlot(m.stAudio, 2);
}

// Next video frame into the slot: 0 with or without a frame (count 0); 1
// when the handle is bad or closed.
uint32_t ReadVideo(Media &m) {
    stru_MERD_MEDIA_SLOT &s = m.stVideo;
    uint32_t type = 0;
    uint32_t ret = Medt_VStream_ReadFrame(m.hVideoStream, &s.pstFrame, &s.uiPieceCnt, &s.uiHigh, &s.uiLow, &type);
    // A failed call or a zero piece count both leave the slot empty, so callers test pstFrame for
    // "got a frame" and the return value only for handle failure.
    if (ret != COS_OK || s.uiPieceCnt == 0) {
        s.pstFrame = nullptr;
        s.uiPieceCnt = 0;
        return ret;
    }
    s.ucFrameType = static_cast<uint8_t>(type);
    // The 64-bit value joins the two halves, e.g. high 1 and low 5 give 0x100000005; it is kept
    // only for the "Write First" log line.
    m.ullVideoTs = uint64_t(s.uiHigh) << 32 | s.uiLow;
    return COS_OK;
}

uint32_t ReadAudio(Media &m) {
    stru_MERD_MEDIA_SLOT &s = m.stAudio;
    uint32_t ret = Medt_AStream_ReadFrame(m.hAudioStream, &s.pstFrame, &s.uiPieceCnt, &s.uiHigh, &s.uiLow);
    if (ret != COS_OK || s.uiPieceCnt == 0) {
        s.pstFrame = nullptr;
        s.uiPieceCnt = 0;
        return ret;
    }
    // Audio frames carry no type from the cache, so every one is written with type 1.
    s.ucFrameType = 1;
    m.ullAudioTs = uint64_t(s.uiHigh) << 32 | s.uiLow;
    return COS_OK;
}

// Makes a handle of the kind again after a failed read.
void RemakeHandle(stru_MERD_CHANNEL *ch, bool video) {
    Media &m = ch->stChannelMedia;
    if (video) {
        // The old handle is deleted and the slot cleared without SetFrameUsed, the same order as
        // Merd_DeleteReadInst.
        Medt_VStream_DeleteReadHandle(m.hVideoStream);
        ClearSlot(m.stVideo, 1);
        // The new handle is not checked; if it is null, Merd_MediaReadData skips that kind, or
        // returns 2 while waiting for a start frame without video.
        m.hVideoStream = Medt_VStream_CreateReadHandle(static_cast<int32_t>(ch->uiCamId),
                                                       static_cast<int32_t>(ch->uiStreamId), ReadMode(ch));
    } else {
        Medt_AStream_DeleteReadHandle(m.hAudioStream);
        ClearSlot(m.stAudio, 2);
        m.hAudioStream = Medt_AStream_CreateReadHandle(kAudioMic, ReadMode(ch));
    }
    // The count printed is uiNoVideo or uiNoAudio according to the kind remade.
    COS_LOG_WARN(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] No Video Data:%u %s", static_cast<void *>(ch),
                 video ? m.uiNoVideo : m.uiNoAudio, video ? "Recreat Video" : "Recreat Audio");
}

// Lines the audio up with the start frame: earlier audio is released, the
// first later frame stays pending.
void AlignAudio(stru_MERD_CHANNEL *ch) {
    Media &m = ch->stChannelMedia;
    // Without an audio handle the recording starts with video alone.
    if (m.hAudioStream == nullptr) return;
    // The start key frame's time, still held in the video slot by the caller.
    const int64_t video = Merd_TsMs(m.stVideo.uiHigh, m.stVideo.uiLow);
    // A failed or empty read ends the loop with the audio slot empty; the next Merd_MediaReadData
    // reads audio again in the normal way.
    while (ReadAudio(m) == COS_OK && m.stAudio.pstFrame != nullptr) {
        // Only strictly later audio is kept. Example: video 10000, audio 9980, 10000, 10020: the
        // first two are released, 10020 stays pending and the gap of 20 is not logged.
        if (Merd_TsMs(m.stAudio.uiHigh, m.stAudio.uiLow) > video) {
            const int64_t diff = Merd_TsMs(m.stAudio.uiHigh, m.stAudio.uiLow) - video;
            if (diff > kAlignWarnMs)
                COS_LOG_WARN(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Get Start TsDiff:%u Video:%u Audio:%u",
                             static_cast<void *>(ch), static_cast<uint32_t>(diff), m.stVideo.uiLow, m.stAudio.uiLow);
            return;
        }
        ReleaseAudio(m);
    }
}

}  // namespace

uint32_t Merd_CreateReadInst(stru_MERD_CHANNEL *pstChannelNode, uint32_t uiMode) {
    Media &m = pstChannelNode->stChannelMedia;
    // Description and both slots are reset before the handles are made, so a failed video handle
    // leaves no stale state.
    m.stDes = struct_MEDT_AV_DES{};
    ClearSlot(m.stVideo, 1);
    ClearSlot(m.stAudio, 2);
    m.hVideoStream = Medt_VStream_CreateReadHandle(static_cast<int32_t>(pstChannelNode->uiCamId),
                                                   static_cast<int32_t>(pstChannelNode->uiStreamId), uiMode);
    if (m.hVideoStream == nullptr) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Medt_VStream_CreateReadHandle", COS_ERR);
        return COS_ERR;
    }
    // stDes is what Merd_CreateWriteInst gives the writer and what Merd_MediaCheckResolution
    // compares against.
    Medt_VStream_ReadStreamInfo(m.hVideoStream, &m.stDes.stVideoDes);
    // A missing audio handle is no error: stAudioDes stays zeroed and the channel records video
    // only.
    m.hAudioStream = Medt_AStream_CreateReadHandle(kAudioMic, uiMode);
    if (m.hAudioStream != nullptr) Medt_AStream_ReadStreamInfo(m.hAudioStream, &m.stDes.stAudioDes);
    // Merd_MediaCreateInst and Merd_MediaDeleteInst test this flag; it is set only after the video
    // handle exists.
    m.uiReadMade = 1;
    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE READ] [MERD_CHANNEL:%p] Create Read Hand",
                 static_cast<void *>(pstChannelNode));
    return COS_OK;
}

uint32_t Merd_DeleteReadInst(stru_MERD_CHANNEL *pstChannelNode) {
    Media &m = pstChannelNode->stChannelMedia;
    uint32_t ret = COS_OK;
    // Pending frames go back to their caches with the handles.
    ClearSlot(m.stVideo, 1);
    ClearSlot(m.stAudio, 2);
    // Each handle is deleted only when present; a failure on video still lets audio be deleted,
    // and both handles and the flag are cleared whatever the outcome.
    if (m.hVideoStream != nullptr && Medt_VStream_DeleteReadHandle(m.hVideoStream) != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Medt_VStream_DeleteReadHandle", COS_ERR);
        ret = COS_ERR;
    }
    if (m.hAudioStream != nullptr && Medt_AStream_DeleteReadHandle(m.hAudioStream) != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Medt_AStream_DeleteReadHandle", COS_ERR);
        ret = COS_ERR;
    }
    m.hVideoStream = nullptr;
    m.hAudioStream = nullptr;
    m.uiReadMade = 0;
    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE READ] [MERD_CHANNEL:%p] Delete Read Hand",
                 static_cast<void *>(pstChannelNode));
    return ret;
}

uint32_t Merd_CreateWriteInst(stru_MERD_CHANNEL *pstChannelNode) {
    Media &m = pstChannelNode->stChannelMedia;
    // The writer starts from the current stDes; a returned id of 0 is failure and is also the
    // value every other function tests as "no writer".
    m.uiWriter = Merd_Data_OpenWriter(&m.stDes);
    if (m.uiWriter == 0) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_Data_OpenWriter", 0);
        return COS_ERR;
    }
    m.uiWriteMade = 1;
    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE WRITE] [MERD_CHANNEL:%p] Create Write Hand",
                 static_cast<void *>(pstChannelNode));
    return COS_OK;
}

uint32_t Merd_DeleteWriteInst(stru_MERD_CHANNEL *pstChannelNode) {
    Media &m = pstChannelNode->stChannelMedia;
    int32_t ret = Merd_Data_CloseWriter(m.uiWriter);
    // Id and flag are cleared before the result is looked at, so a failed close leaves the channel
    // without a writer.
    m.uiWriter = 0;
    m.uiWriteMade = 0;
    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE WRITE] [MERD_CHANNEL:%p] Delete Write Hand",
                 static_cast<void *>(pstChannelNode));
    if (ret < 0) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_Data_CloseWriter", ret);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Merd_MediaCreateInst(stru_MERD_CHANNEL *pstChannelNode) {
    Media &m = pstChannelNode->stChannelMedia;
    // Each side is made only if missing, so after a delete that kept the writer open the same
    // writer is reused.
    if (!m.uiReadMade) {
        if (pstChannelNode->uiPreRecord != 0)
            COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Have Pre", static_cast<void *>(pstChannelNode));
        if (Merd_CreateReadInst(pstChannelNode, ReadMode(pstChannelNode)) != COS_OK) {
            COS_LOG_CALLERR(MERD_LOGSTR, "Merd_CreateReadInst", COS_ERR);
            return COS_ERR;
        }
    }
    if (!m.uiWriteMade && Merd_CreateWriteInst(pstChannelNode) != COS_OK) return COS_ERR;
    // Set on every call, so the next Merd_MediaReadData hunts for a key frame instead of reading
    // normally.
    m.uiWaitStart = 1;
    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Create Media Instance",
                 static_cast<void *>(pstChannelNode));
    return COS_OK;
}

uint32_t Merd_MediaDeleteInst(stru_MERD_CHANNEL *pstChannelNode, uint32_t uiDelRead, uint32_t uiCloseWriter) {
    Media &m = pstChannelNode->stChannelMedia;
    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Delete Media Instance",
                 static_cast<void *>(pstChannelNode));
    uint32_t ret = COS_OK;
    // With uiDelRead 0 the read handles and their pending frames stay as they are.
    if (uiDelRead && m.uiReadMade && Merd_DeleteReadInst(pstChannelNode) != COS_OK) ret = COS_ERR;
    // Closing the writer is chosen by uiCloseWriter; otherwise the current file is ended with
    // uiEnd 1 and the writer stays open. Every step runs and any failure makes the result COS_ERR.
    if (uiCloseWriter) {
        if (m.uiWriteMade && Merd_DeleteWriteInst(pstChannelNode) != COS_OK) ret = COS_ERR;
    } else if (m.uiWriteMade && Merd_MeidaForceSetBlock(pstChannelNode, 1) != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_MeidaForceSetBlock", COS_ERR);
        ret = COS_ERR;
    }
    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Delete Media Instance End",
                 static_cast<void *>(pstChannelNode));
    return ret;
}

uint32_t Merd_MediaGetStartFrame(stru_MERD_CHANNEL *pstChannelNode, uint32_t *puiHigh, uint32_t *puiLow) {
    Media &m = pstChannelNode->stChannelMedia;
    COS_CHECK_PTR(COS_LOGSTR, pstChannelNode->stChannelMedia.hVideoStream);
    // A read failure remakes the handle and returns COS_ERR with uiWaitStart still set, so the
    // hunt goes on next call.
    if (ReadVideo(m) != COS_OK) {
        RemakeHandle(pstChannelNode, true);
        return COS_ERR;
    }
    if (m.stVideo.pstFrame == nullptr) {
        m.uiNoVideo++;
        return COS_OK;
    }
    stru_MERD_MEDIA_SLOT &s = m.stVideo;
    // Frames the writer already holds (a restarted channel) are passed over.
    if (m.uiWriter != 0 && !Merd_Data_CheckTimeBoolCover(m.uiWriter, s.uiHigh, s.uiLow)) {
        ReleaseVideo(m);
        Medt_VStream_SetReadHandle(m.hVideoStream);
        return COS_OK;
    }
    // The last seen video time is kept even for frames that are passed over below.
    pstChannelNode->uiLastVHigh = s.uiHigh;
    pstChannelNode->uiLastVLow = s.uiLow;
    // Frames before the sessions' pre-record point are passed over in order.
    if (Merd_TsMs(s.uiHigh, s.uiLow) < pstChannelNode->llStartTarget) {
        ReleaseVideo(m);
        return COS_OK;
    }
    // The key frame stays in the slot as the first frame to write, its time goes out, and all hunt
    // counters reset; only this path clears uiWaitStart.
    if (s.ucFrameType == MEDT_FRAME_TYPE_I) {
        m.uiNoKey = 0;
        m.uiWaitStart = 0;
        m.uiNoVideo = 0;
        *puiHigh = s.uiHigh;
        *puiLow = s.uiLow;
        AlignAudio(pstChannelNode);
        return COS_OK;
    }
    // A non-key frame is released and counted; the outputs stay as the caller set them, which
    // Merd_MediaReadData makes 0.
    ReleaseVideo(m);
    m.uiNoKey++;
    if (m.uiNoKey % kSeekEveryNoKey == 0) Medt_VStream_SetReadHandle(m.hVideoStream);
    if (m.uiNoKey % kWarnEveryNoKey == 0)
        COS_LOG_WARN(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Get Start Frame Cant Get IFrame Count:%u",
                     static_cast<void *>(pstChannelNode), m.uiNoKey);
    return COS_OK;
}

uint32_t Merd_MediaReadData(stru_MERD_CHANNEL *pstChannelNode, uint32_t *puiHigh, uint32_t *puiLow) {
    Media &m = pstChannelNode->stChannelMedia;
    *puiHigh = 0;
    *puiLow = 0;
    // Returns 2 when waiting with no video handle, COS_ERR after a failed read, 1 when both kinds
    // were read and both came back empty, otherwise 0.
    if (m.uiWaitStart) {
        if (m.hVideoStream == nullptr) return 2;
        return Merd_MediaGetStartFrame(pstChannelNode, puiHigh, puiLow);
    }
    bool videoRead = false, videoNone = false, audioRead = false, audioNone = false;
    // A kind is read only when its slot is empty, so each kind has at most one pending frame and
    // it waits until Merd_MediaWriteData takes it.
    if (m.hVideoStream != nullptr && m.stVideo.pstFrame == nullptr) {
        videoRead = true;
        // A video failure returns before audio is read this call.
        if (ReadVideo(m) != COS_OK) {
            RemakeHandle(pstChannelNode, true);
            return COS_ERR;
        }
        // Only a newly read video frame gives its time to the caller; audio and an empty read
        // leave the outputs at 0.
        if (m.stVideo.pstFrame != nullptr) {
            *puiHigh = m.stVideo.uiHigh;
            *puiLow = m.stVideo.uiLow;
            m.uiNoVideo = 0;
        } else {
            videoNone = true;
            if (++m.uiNoVideo % kWarnEveryEmpty == 0)
                COS_LOG_WARN(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] No Video Data:%u",
                             static_cast<void *>(pstChannelNode), m.uiNoVideo);
        }
    }
    if (m.hAudioStream != nullptr && m.stAudio.pstFrame == nullptr) {
        audioRead = true;
        if (ReadAudio(m) != COS_OK) {
            RemakeHandle(pstChannelNode, false);
            return COS_ERR;
        }
        if (m.stAudio.pstFrame == nullptr) {
            audioNone = true;
            if (++m.uiNoAudio % kWarnEveryEmpty == 0)
                COS_LOG_WARN(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] No Audio Data:%u",
                             static_cast<void *>(pstChannelNode), m.uiNoAudio);
        } else if (m.stAudio.uiHigh == 0) {
            // Without a day base the frame has no place among the others.
            COS_LOG_ERR(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] AUDIO TimeStamp:0",
                        static_cast<void *>(pstChannelNode));
            // The frame is released so that it is never written.
            ReleaseAudio(m);
        } else {
            m.uiNoAudio = 0;
        }
    }
    // A kind that was not read (frame pending or no handle) makes the result 0. Example: video
    // pending and audio empty gives 0, not 1.
    return (videoRead && videoNone && audioRead && audioNone) ? 1 : 0;
}

uint32_t Merd_MediaCheckResolution(stru_MERD_CHANNEL *pstChannelNode, const stru_MERD_MEDIA_SLOT *pstSlot) {
    Media &m = pstChannelNode->stChannelMedia;
    bool changed = false;
    if (pstSlot->ucKind == 1 && pstSlot->ucFrameType == MEDT_FRAME_TYPE_I) {
        struct_MEDT_VIDEO_DES v{};
        const struct_MEDT_VIDEO_DES &o = m.stDes.stVideoDes;
        if (Medt_VStream_ReadStreamInfo(m.hVideoStream, &v) == COS_OK &&
            (v.uiVideoType != o.uiVideoType || v.uiWidth != o.uiWidth || v.uiHeight != o.uiHeight)) {
            COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Resolution Change From [%u %u %u] To [%u %u %u]",
                         static_cast<void *>(pstChannelNode), o.uiVideoType, o.uiWidth, o.uiHeight, v.uiVideoType,
                         v.uiWidth, v.uiHeight);
            m.stDes.stVideoDes = v;
            changed = true;
        }
    } else if (pstSlot->ucKind == 2 && m.hAudioStream != nullptr) {
        struct_MEDT_AUDIO_DES a{};
        const struct_MEDT_AUDIO_DES &o = m.stDes.stAudioDes;
        if (Medt_AStream_ReadStreamInfo(m.hAudioStream, &a) == COS_OK &&
            (a.uiAudioType != o.uiAudioType || a.uiSampleRate != o.uiSampleRate || a.uiChannel != o.uiChannel ||
             a.uiDepth != o.uiDepth)) {
            COS_LOG_INFO(MERD_LOGSTR,
                         "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Audio Param Change From [%u %u %u %u] To [%u %u %u %u]",
                         static_cast<void *>(pstChannelNode), o.uiAudioType, o.uiSampleRate, o.uiChannel, o.uiDepth,
                         a.uiAudioType, a.uiSampleRate, a.uiChannel, a.uiDepth);
            m.stDes.stAudioDes = a;
            changed = true;
        }
    }
    // On a change stDes takes the new values and the writer is reset with them; the function
    // itself always returns COS_OK.
    if (changed) Merd_Data_ResetWriter(m.uiWriter, &m.stDes);
    return COS_OK;
}

uint32_t Merd_MediaWriteData(stru_MERD_CHANNEL *pstChannelNode, uint32_t *puiHigh, uint32_t *puiLow,
                             int32_t *piOffset, bool *pbIndexed) {
    Media &m = pstChannelNode->stChannelMedia;
    *pbIndexed = false;
    const bool video = m.stVideo.pstFrame != nullptr;
    const bool audio = m.stAudio.pstFrame != nullptr;
    // Nothing pending: the outputs other than *pbIndexed are left as they are.
    if (!video && !audio) return COS_OK;
    // The older frame first; video on equal times.
    const bool takeAudio = audio && (!video || Merd_TsMs(m.stAudio.uiHigh, m.stAudio.uiLow) <
                                                   Merd_TsMs(m.stVideo.uiHigh, m.stVideo.uiLow));
    stru_MERD_MEDIA_SLOT &s = takeAudio ? m.stAudio : m.stVideo;
    // A writer closed earlier is opened again here before any frame is written.
    if (m.uiWriter == 0 && Merd_CreateWriteInst(pstChannelNode) != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_CreateWriteInst", COS_ERR);
        return COS_ERR;
    }
    // Run before the write, so a changed stream resets the writer before this frame goes in.
    Merd_MediaCheckResolution(pstChannelNode, &s);
    int32_t offset = 0;
    uint32_t low = 0, high = 0;
    const int32_t n = Merd_Data_WriteFrame(m.uiWriter, pstChannelNode->aucDataPath, s.ucKind, s.pstFrame, s.uiPieceCnt,
                                           s.ucFrameType, s.uiLow, s.uiHigh, &offset, &low, &high);
    // On a full disk the frame is released and counted as lost. On any other error the frame stays
    // pending, so the next call writes it again, and uiWriteErrors makes Merd_MeidaNeedBlock end
    // the file.
    if (n < 0) {
        if (Merd_DataIsNoSpace(Merd_Data_GetWriteErrNo(m.uiWriter))) {
            // A full disk: the frame is dropped and the writer starts again
            // at a key frame once there is room; the channel goes on.
            if (!pstChannelNode->uiNoSpace)
                COS_LOG_ERR(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Disk Full, Frames Not Recorded",
                            static_cast<void *>(pstChannelNode));
            pstChannelNode->uiNoSpace = 1;
            pstChannelNode->uiFramesLost++;
            if (takeAudio) ReleaseAudio(m);
            else ReleaseVideo(m);
            return COS_OK;
        }
        pstChannelNode->uiWriteErrors++;
        COS_LOG_ERR(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Write Data Err:%d",
                    static_cast<void *>(pstChannelNode), n);
        return COS_OK;
    }
    // Only a write that adds bytes ends the no-space state and logs how many frames were lost.
    if (n > 0 && pstChannelNode->uiNoSpace) {
        COS_LOG_INFO(MERD_LOGSTR, "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Recording Again, %u Frames Lost",
                     static_cast<void *>(pstChannelNode), pstChannelNode->uiFramesLost);
        pstChannelNode->uiNoSpace = 0;
        pstChannelNode->uiFramesLost = 0;
    }
    pstChannelNode->uiWriteErrors = 0;
    // n, when not negative, counts toward the size that Merd_MeidaNeedBlock tests.
    pstChannelNode->uiBlockBytes += static_cast<uint32_t>(n);
    uint32_t &written = takeAudio ? pstChannelNode->uiAudioWritten : pstChannelNode->uiVideoWritten;
    // Counters are zeroed by Merd_MeidaForceSetBlock, so the first frame of each kind in each file
    // is logged.
    if (written++ == 0)
        COS_LOG_INFO(MERD_LOGSTR,
                     "[MEDIA INSTANCE] [MERD_CHANNEL:%p] Write First %s HighTs:%u LowTs:%u Video llTs:%llx Audio llTs:%llx",
                     static_cast<void *>(pstChannelNode), takeAudio ? "Audio" : "Video", s.uiHigh, s.uiLow,
                     static_cast<unsigned long long>(m.ullVideoTs), static_cast<unsigned long long>(m.ullAudioTs));
    // The frame goes back to its cache only after the write succeeded.
    if (takeAudio) ReleaseAudio(m);
    else ReleaseVideo(m);
    *pbIndexed = high != *puiHigh || low != *puiLow || offset != *piOffset;
    *puiHigh = high;
    *puiLow = low;
    *piOffset = offset;
    return COS_OK;
}

uint32_t Merd_MeidaNeedBlock(stru_MERD_CHANNEL *pstChannelNode) {
    Media &m = pstChannelNode->stChannelMedia;
    const uint32_t bytes = pstChannelNode->uiBlockBytes;
    // For a short session both limits must be passed, for others MERD_BLOCK_BYTES alone.
    const bool big = bytes > MERD_BLOCK_BYTES && m.uiWriter != 0 &&
                     (bytes > MERD_BLOCK_BYTES_SHORT || !pstChannelNode->uiShortSession);
    // A file whose write failed for want of space ends (cut back to its last
    // whole frame) so that recording goes on in a new one; one that could
    // not even be opened is opened again instead.
    const bool cut = pstChannelNode->uiNoSpace && Merd_Data_IsWriting(pstChannelNode->aucDataPath);
    // Once set, uiNeedBlock stays set; nothing in this function clears it, and the log line
    // appears only on the first setting.
    if (big || cut || pstChannelNode->uiWriteErrors > 0 || Merd_Data_IsIndexFull(m.uiWriter)) {
        if (!m.uiNeedBlock)
            COS_LOG_INFO(MERD_LOGSTR, "[MEDIA NEED SET BLOCK] [MERD_CHANNEL:%p] WriteLen:%u",
                         static_cast<void *>(pstChannelNode), bytes);
        m.uiNeedBlock = 1;
    }
    return m.uiNeedBlock;
}

uint32_t Merd_MeidaForceSetBlock(stru_MERD_CHANNEL *pstChannelNode, uint32_t uiEnd) {
    Media &m = pstChannelNode->stChannelMedia;
    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA FORCE SET BLOCK] [MERD_CHANNEL:%p] [%p]  bEnd:%u ",
                 static_cast<void *>(pstChannelNode), static_cast<void *>(&m), uiEnd);
    // Without a writer there is no file to end.
    if (m.uiWriter == 0) return COS_ERR;
    const int32_t ret = Merd_Data_SetBlock(m.uiWriter, uiEnd);
    if (ret < 0) {
        COS_LOG_ERR(MERD_LOGSTR, "[MEDIA FORCE SET BLOCK] [MERD_CHANNEL:%p] [%p]  %d",
                    static_cast<void *>(pstChannelNode), static_cast<void *>(&m), ret);
        return COS_ERR;
    }
    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA FORCE SET BLOCK] [MERD_CHANNEL:%p] Write %s Len %d",
                 static_cast<void *>(pstChannelNode), pstChannelNode->aucDataPath,
                 static_cast<int>(pstChannelNode->uiBlockBytes));
    // Only after a successful end are the size and first-write counts reset for the next file; on
    // failure they stay.
    pstChannelNode->uiBlockBytes = 0;
    pstChannelNode->uiVideoWritten = 0;
    pstChannelNode->uiAudioWritten = 0;
    return COS_OK;
}

uint32_t Merd_MediaGetPrevIndex(stru_MERD_CHANNEL *pstChannelNode, uint32_t uiHigh, uint32_t uiLow,
                                uint32_t uiPreRecord, uint32_t *puiOutHigh, uint32_t *puiOutLow, int32_t *piOffset) {
    Media &m = pstChannelNode->stChannelMedia;
    if (m.uiWriter == 0) return COS_ERR;
    // The callee takes offset first and low before high; a result of 0 maps to COS_OK and anything
    // else to COS_ERR.
    return Merd_Data_GetPrevTimeIndex(m.uiWriter, uiHigh, uiLow, uiPreRecord, piOffset, puiOutLow, puiOutHigh) == 0
               ? COS_OK
               : COS_ERR;
}
