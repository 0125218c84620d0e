// Local recording of a played stream: a second pair of memory readers on
// the transport's caches of the player's channel copies the frames into one
// MP4 file, or into slices of about ten minutes, written as ".tmp" and
// renamed to ".mp4" once the muxer closed them.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "cbmd.h"
#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_types.h"
#include "medt_playcache.h"
#include "mefc_mp4muxer.h"

struct stru_CBMD_MP4REC {
    uint8_t ucStop;
    uint8_t ucNeedStop;
    uint8_t ucRecErr;      // 1 failed, 2 the number of files is reached
    uint8_t ucAudioState;  // 0 no video yet, 1 video started, 2 audio written
    uint32_t uiFirstTS;
    uint32_t uiFirstTSB;
    uint32_t hMp4Muxer;
    stru_CBMD_PLAYER_READER *pstAReader;
    stru_CBMD_PLAYER_READER *pstVReader;
    int32_t iMp4FileCount;
    int32_t iMp4FileNum;  // -1: a single file
    uint32_t uiRecTime;
    uint32_t uiLastTS;
    char aucRecFile[256];
    char aucPrefix[208];  // slices: the name before the time
    uint16_t usWidth;
    uint16_t usHeight;
    uint32_t uiAudioType;
};

namespace {

constexpr uint32_t kFull = 600000;        // a single file's limit (ms)
constexpr uint32_t kSliceFrom = 598001;   // a slice ends at the next key frame from here
constexpr uint32_t kSliceForce = 610000;  // or in any case here
constexpr uint32_t kMaxPath = 200;
constexpr uint32_t kNone = UINT32_MAX;

// Start, stop and the thread's step of every recording.
std::mutex g_mtxRec;

uint32_t SndRecMsg(stru_CBMD_PLAYER *p, uint32_t uiStatus, const char *pucFile) {
    stru_COS_MSG *msg = Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, EN_CBMD_SAMSG_LOCALRECORD);
    if (msg == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] msg malloc fail", static_cast<void *>(p));
        return COS_ERR;
    }
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_PLAYER,
                     reinterpret_cast<void *>(static_cast<uintptr_t>(p->uiPlayerId.load())));
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_STATUS, uiStatus);
    if (pucFile != nullptr) Cos_MsgAddStr(msg, EN_CBMD_SAMSG_KEY_FILENAME, pucFile);
    Cos_MsgSend(msg);
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] send msg uiStatus[%u]", static_cast<void *>(p), uiStatus);
    return COS_OK;
}

// The name ending "mp4" of a ".tmp" name.
std::string FinalName(const char *pucTmp) {
    std::string s(pucTmp);
    s.replace(s.size() - 3, 3, "mp4");
    return s;
}

// A slice name for now; a counter keeps two slices of one second apart.
void SliceName(const char *pucPrefix, char *pucOut, size_t len) {
    const time_t now = time(nullptr);
    struct tm t{};
    localtime_r(&now, &t);
    snprintf(pucOut, len, "%s_%04d%02d%02d%02d%02d%02d.tmp", pucPrefix, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    const std::string base(pucOut, std::strlen(pucOut) - 4);
    for (int i = 1; i < 1000; ++i) {
        FILE *f = fopen(FinalName(pucOut).c_str(), "rb");
        if (f == nullptr) return;
        fclose(f);
        snprintf(pucOut, len, "%s_%d.tmp", base.c_str(), i);
    }
}

// The muxer closed (1 when the close failed), the readers and the record freed.
uint32_t RecFree(stru_CBMD_PLAYER *p) {
    stru_CBMD_MP4REC *r = p->pstMp4Rec;
    if (r == nullptr) return COS_OK;
    if (r->pstVReader != nullptr) Cbmd_Player_ReaderFree(r->pstVReader);
    if (r->pstAReader != nullptr) Cbmd_Player_ReaderFree(r->pstAReader);
    uint32_t uiRet = COS_OK;
    if (r->hMp4Muxer != 0 && Mefc_Mp4Muxer_CloseFile(r->hMp4Muxer, 0) < 0) uiRet = COS_ERR;
    delete r;
    p->pstMp4Rec = nullptr;
    return uiRet;
}

// The recording closed; when the close worked and a file was open, the file
// takes its final name (given in *pFinal, else ""). COS_ERR: the close
// failed and the file keeps its ".tmp" name.
uint32_t CloseAndRename(stru_CBMD_PLAYER *p, std::string *pFinal) {
    const std::string tmp(p->pstMp4Rec->aucRecFile);
    const bool bOpen = p->pstMp4Rec->hMp4Muxer != 0;
    pFinal->clear();
    if (RecFree(p) != COS_OK) return COS_ERR;
    if (bOpen) {
        *pFinal = FinalName(tmp.c_str());
        std::rename(tmp.c_str(), pFinal->c_str());
    }
    return COS_OK;
}

uint32_t OpenMuxer(stru_CBMD_MP4REC *r) {
    r->hMp4Muxer = Mefc_Mp4Muxer_OpenFile(r->aucRecFile, r->usWidth, r->usHeight);
    if (r->hMp4Muxer == 0) return COS_ERR;
    if (r->uiAudioType != 0) Mefc_Mp4Muxer_SetAudioType(r->hMp4Muxer, r->uiAudioType);
    return COS_OK;
}

// -1 failed (the recording is gone when the close failed), 0 the last file
// is complete, 1 a new file is open.
int32_t Slice(stru_CBMD_PLAYER *p) {
    stru_CBMD_MP4REC *r = p->pstMp4Rec;
    r->uiRecTime = kNone;
    const int32_t iClose = Mefc_Mp4Muxer_CloseFile(r->hMp4Muxer, 0);
    r->hMp4Muxer = 0;
    if (iClose < 0) {
        SndRecMsg(p, 1, nullptr);
        r->ucRecErr = 1;
        RecFree(p);
        return -1;
    }
    const std::string final = FinalName(r->aucRecFile);
    std::rename(r->aucRecFile, final.c_str());
    const int32_t iDone = r->iMp4FileCount++;
    if (iDone >= r->iMp4FileNum) {
        SndRecMsg(p, 3, final.c_str());
        r->ucRecErr = 2;
        COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "task[%p] have record iMp4FileCount[%d] > iMp4FileNum[%d]",
                     static_cast<void *>(p), r->iMp4FileCount, r->iMp4FileNum);
        return 0;
    }
    SndRecMsg(p, 2, final.c_str());
    SliceName(r->aucPrefix, r->aucRecFile, sizeof(r->aucRecFile));
    if (OpenMuxer(r) != COS_OK) {
        SndRecMsg(p, 1, nullptr);
        r->ucRecErr = 1;
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] Mels_InitMp4Mux", static_cast<void *>(p));
        return -1;
    }
    return 1;
}

// One frame of a recording's reader: 1 read (an empty frame included), 0
// the stream description changed (reported, the recording ends), -1 failed.
int32_t ReadRecFrame(stru_CBMD_PLAYER *p, stru_CBMD_PLAYER_READER *pstReader, uint8_t **ppucFrame, uint32_t *puiLen,
                     uint32_t *puiTs, uint32_t *puiTsB, uint32_t *puiKey) {
    uint32_t fill = 0, err = 0;
    const int32_t iRet = Cbmd_Player_ReadFrame(pstReader, ppucFrame, puiLen, puiTs, puiTsB, puiKey, &fill, &err);
    if (iRet < 0 && err == 1003) {
        SndRecMsg(p, 4, nullptr);
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] des change", static_cast<void *>(p));
        p->pstMp4Rec->ucRecErr = 1;
        return 0;
    }
    return iRet < 0 ? -1 : 1;
}

// Units of work, or -1 when the part failed; the recording may be gone
// after a failed slice (p->pstMp4Rec NULL).
int32_t RecV(stru_CBMD_PLAYER *p) {
    int32_t iWork = 0;
    for (int i = 0; i < 5; ++i) {
        stru_CBMD_MP4REC *r = p->pstMp4Rec;
        if (r == nullptr || r->ucRecErr != 0 || r->ucNeedStop != 0) break;
        uint8_t *f = nullptr;
        uint32_t len = 0, ts = 0, tsb = 0, key = 0;
        const int32_t iRead = ReadRecFrame(p, r->pstVReader, &f, &len, &ts, &tsb, &key);
        if (iRead < 0) return -1;
        if (iRead == 0) break;
        if (len == 0 || f == nullptr) break;
        if (r->ucAudioState == 0) {
            r->uiFirstTS = ts;
            r->uiFirstTSB = tsb;
            r->ucAudioState = 1;
        }
        if (r->uiRecTime == kNone) {
            r->uiRecTime = 0;
        } else {
            const uint32_t step = ts - r->uiLastTS;
            r->uiRecTime += step > 3600000 ? 40 : step;
        }
        r->uiLastTS = ts;
        if (r->iMp4FileNum == -1) {
            if (r->uiRecTime > kFull) {
                COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] need stop", static_cast<void *>(p));
                SndRecMsg(p, 0, nullptr);
                r->ucNeedStop = 1;
                break;
            }
        } else if (r->uiRecTime >= kSliceFrom && (key != 0 || r->uiRecTime > kSliceForce)) {
            const int32_t iSlice = Slice(p);
            if (iSlice <= 0) break;
            r->uiRecTime = 0;
        }
        iWork += 10;
        if (Mefc_Mp4Muxer_VideoWrite(r->hMp4Muxer, f, len, ts) < 0) return -1;
    }
    return iWork;
}

int32_t RecA(stru_CBMD_PLAYER *p) {
    int32_t iWork = 0;
    for (int i = 0; i < 3; ++i) {
        stru_CBMD_MP4REC *r = p->pstMp4Rec;
        if (r == nullptr || r->ucRecErr != 0 || r->ucNeedStop != 0) break;
        uint8_t *f = nullptr;
        uint32_t len = 0, ts = 0, tsb = 0, key = 0;
        const int32_t iRead = ReadRecFrame(p, r->pstAReader, &f, &len, &ts, &tsb, &key);
        if (iRead < 0) return -1;
        if (iRead == 0) break;
        if (len == 0 || f == nullptr) {
            if (r->ucAudioState == 1) r->ucAudioState = 2;
            break;
        }
        if (r->iMp4FileNum == -1 && r->uiRecTime != kNone && r->uiRecTime > kFull) break;
        if (r->ucAudioState == 1) {
            if (Cbmd_Player_TimeDiffB(ts, tsb, r->uiFirstTS, r->uiFirstTSB) < 0) continue;  // older than the video
            r->ucAudioState = 2;
        }
        iWork += 10;
        if (Mefc_Mp4Muxer_AudioWrite(r->hMp4Muxer, f, len, ts) < 0) return -1;
    }
    return iWork;
}

}  // namespace

uint32_t Cbmd_Player_StartLCMp4Rec(stru_CBMD_PLAYER *pstPlayer, int32_t iMp4FileNum, const char *pucPath) {
    stru_CBMD_PLAYER *p = pstPlayer;
    if (pucPath == nullptr || std::strlen(pucPath) > kMaxPath) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] local path is error g_pucMonitorLclRecPth[%p]",
                    static_cast<void *>(p), static_cast<const void *>(pucPath));
        return COS_ERR;
    }
    const size_t len = std::strlen(pucPath);
    // A single file is written as the same name ending ".tmp": only ".mp4"
    // names have one.
    if (iMp4FileNum == -1 && (len < 5 || std::strcmp(pucPath + len - 4, ".mp4") != 0)) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] local path is error g_pucMonitorLclRecPth[%p]",
                    static_cast<void *>(p), static_cast<const void *>(pucPath));
        return COS_ERR;
    }
    if (iMp4FileNum != -1 && (iMp4FileNum < 1 || len == 0)) return COS_ERR;
    std::lock_guard<std::mutex> lock(g_mtxRec);
    if (p->pstMp4Rec != nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] have start rec pstMp4Rec[%p]", static_cast<void *>(p),
                    static_cast<void *>(p->pstMp4Rec));
        return COS_ERR;
    }
    auto *r = new stru_CBMD_MP4REC{};
    r->iMp4FileCount = 1;
    r->iMp4FileNum = iMp4FileNum;
    r->uiRecTime = kNone;
    if (iMp4FileNum == -1) {
        snprintf(r->aucRecFile, sizeof(r->aucRecFile), "%.*stmp", static_cast<int>(len - 3), pucPath);
    } else {
        snprintf(r->aucPrefix, sizeof(r->aucPrefix), "%s", pucPath);
        SliceName(pucPath, r->aucRecFile, sizeof(r->aucRecFile));
    }
    p->pstMp4Rec = r;
    const uint32_t uiChannel = p->uiChannelId.load();
    r->pstVReader = Cbmd_Player_MemReaderAlloc(MEDT_PLAY_OWNER_TRANS, uiChannel, 1, 1);
    if (r->pstVReader == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "task[%p] create vRead err uiChannelId[%u]", static_cast<void *>(p), uiChannel);
        RecFree(p);
        return COS_ERR;
    }
    r->pstAReader = Cbmd_Player_MemReaderAlloc(MEDT_PLAY_OWNER_TRANS, uiChannel, 2, 1);
    struct_MEDT_AV_DES des{};
    Cbmd_Player_GetReaderDes(r->pstVReader, r->pstAReader, &des);
    r->usWidth = static_cast<uint16_t>(des.stVideoDes.uiWidth);
    r->usHeight = static_cast<uint16_t>(des.stVideoDes.uiHeight);
    r->uiAudioType = r->pstAReader != nullptr ? des.stAudioDes.uiAudioType : 0;
    if (OpenMuxer(r) != COS_OK) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] Mefc_InitMp4Mux pucFileName[%s]", static_cast<void *>(p),
                    r->aucRecFile);
        RecFree(p);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cbmd_Player_StopLCMp4Rec(stru_CBMD_PLAYER *pstPlayer) {
    stru_CBMD_PLAYER *p = pstPlayer;
    std::lock_guard<std::mutex> lock(g_mtxRec);
    stru_CBMD_MP4REC *r = p->pstMp4Rec;
    if (r == nullptr) {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] not start lcmp4rec", static_cast<void *>(p));
        return COS_ERR;
    }
    if (r->iMp4FileNum == -1) {
        std::string final;
        if (CloseAndRename(p, &final) != COS_OK) {
            COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] lcmp4rec stop err", static_cast<void *>(p));
            SndRecMsg(p, 1, nullptr);  // the file keeps its ".tmp" name
            return COS_ERR;
        }
    } else {
        r->ucStop = 1;
    }
    COS_LOG_INFO(CBMD_PLAYER_LOGSTR, "player[%p] stop local record ", static_cast<void *>(p));
    return COS_OK;
}

// The player's close: whatever is recording is closed and, when the close
// worked, keeps its final name.
uint32_t Cbmd_Player_Mp4RecClose(stru_CBMD_PLAYER *pstPlayer) {
    stru_CBMD_PLAYER *p = pstPlayer;
    std::lock_guard<std::mutex> lock(g_mtxRec);
    if (p->pstMp4Rec == nullptr) return COS_OK;
    std::string final;
    return CloseAndRename(p, &final);
}

uint32_t Cbmd_Player_Mp4RecStep(stru_CBMD_PLAYER *pstPlayer) {
    stru_CBMD_PLAYER *p = pstPlayer;
    std::lock_guard<std::mutex> lock(g_mtxRec);
    stru_CBMD_MP4REC *r = p->pstMp4Rec;
    if (r == nullptr) return 0;
    if (r->ucStop != 0) {
        std::string final;
        if (CloseAndRename(p, &final) != COS_OK) {
            SndRecMsg(p, 1, nullptr);  // the file keeps its ".tmp" name
        } else if (!final.empty()) {
            SndRecMsg(p, 2, final.c_str());
        }
        return 1;
    }
    if (r->ucNeedStop != 0 || r->ucRecErr != 0) return 0;
    int32_t iWork = 0;
    for (;;) {
        int32_t iMoved = 0;
        if (p->pstMp4Rec != nullptr && p->pstMp4Rec->pstVReader != nullptr) {
            const int32_t i = RecV(p);
            if (i < 0) goto fail;
            iMoved += i;
        }
        if (p->pstMp4Rec != nullptr && p->pstMp4Rec->ucAudioState != 0 && p->pstMp4Rec->pstAReader != nullptr) {
            const int32_t i = RecA(p);
            if (i < 0) goto fail;
            iMoved += i;
        }
        iWork += iMoved;
        if (iWork > 99 || iMoved == 0 || p->pstMp4Rec == nullptr || p->pstMp4Rec->ucRecErr != 0) break;
    }
    return static_cast<uint32_t>(iWork);
fail:
    SndRecMsg(p, 1, nullptr);
    COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] lcrec err", static_cast<void *>(p));
    if (p->pstMp4Rec != nullptr) p->pstMp4Rec->ucRecErr = 1;
    return static_cast<uint32_t>(iWork);
}

uint32_t Cbmd_Player_StartLocalRecord2(uint32_t uiPlayerId, const char *pucPath, int32_t iMp4FileNum) {
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    const uint8_t ucType = p->ucPlayerType.load();
    uint32_t uiRet = COS_ERR;
    // Only players over the transport's caches of their channel record.
    if (ucType == EN_CBMD_PLAYER_TYPE_LIVE || ucType == EN_CBMD_PLAYER_TYPE_RECORD || ucType == EN_CBMD_PLAYER_TYPE_DC) {
        uiRet = Cbmd_Player_StartLCMp4Rec(p, iMp4FileNum, pucPath);
    } else {
        COS_LOG_ERR(CBMD_PLAYER_LOGSTR, "player[%p] no local record for type[%u]", static_cast<void *>(p), ucType);
    }
    Cbmd_Player_Release(p);
    return uiRet;
}

uint32_t Cbmd_Player_StartLocalRecord(uint32_t uiPlayerId, const char *pucPath) {
    return Cbmd_Player_StartLocalRecord2(uiPlayerId, pucPath, -1);
}

uint32_t Cbmd_Player_StopLocalRecord(uint32_t uiPlayerId) {
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(uiPlayerId);
    if (p == nullptr) return COS_ERR;
    const uint32_t uiRet = Cbmd_Player_StopLCMp4Rec(p);
    Cbmd_Player_Release(p);
    return uiRet;
}
