// Shared inside the cloud media transfer (module text "PID_CBMT"): the
// transfer context, its frame assembly, and the steps its files share.
//
// A context is used by three threads (caller, cloud download's block thread,
// player thread). The bytes that hand work from one to another (stop,
// description, index and data-head states, request pending, seek asked,
// paused, active) are atomics read with acquire and written with release;
// every buffer belongs to one thread at a time, handed over by those bytes:
// the block thread opens a connection only while a request is pending (data)
// or the index state is 0, and the player thread reads a connection only
// after the hand-over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cbmd_cdown.h"
#include "cos_file.h"
#include "cos_inet.h"
#include "itrd_ssl.h"

constexpr const char *CBMT_LOGSTR = "PID_CBMT";

constexpr uint32_t CBMT_BLOCK = 8192;             // bytes per cache block flag
constexpr uint32_t CBMT_ANALYSIS_BUF = 10240;     // unfinished '$' packet bytes between receives
constexpr uint32_t CBMT_CACHE_BUF = 128000;       // received bytes not yet written to the data file
constexpr uint32_t CBMT_CACHE_FLUSH = 120000;     // written out above this many pending bytes
constexpr uint32_t CBMT_HEAD_BUF = 6144;          // an HTTP response head
constexpr uint32_t CBMT_REQ_BUF = 2048;           // a request text
constexpr uint32_t CBMT_READ_CAP = 512000;        // bytes per planned read
constexpr uint32_t CBMT_RECV_PIECE = 4096;        // bytes per receive or local read
constexpr uint32_t CBMT_INDEX_MAX = 3600;         // index entries
constexpr uint32_t CBMT_VIDEO_CAP = 1024000;      // an assembled access unit
constexpr uint32_t CBMT_AUDIO_CAP = 5120;         // an audio frame
constexpr uint32_t CBMT_NAL_MAX = 31;             // NAL units per access unit
constexpr uint32_t CBMT_RTP_MIN = 13;             // RTP packet lengths a '$' head may give
constexpr uint32_t CBMT_RTP_MAX = 1500;
constexpr uint32_t CBMT_EID_MAX = 100;
constexpr uint32_t CBMT_TEXT_LEN = 128;           // user, password, JSON values, path prefix
constexpr uint32_t CBMT_PATH_LEN = 256;
constexpr uint32_t CBMT_DES_MAX = 2047;           // description text in the description file
constexpr uint64_t CBMT_EVENT_MAX = 1073741824;   // bytes of one event

// Index states.
enum EN_CBMT_INDEX : uint8_t {
    EN_CBMT_INDEX_NONE = 0,
    EN_CBMT_INDEX_HEAD = 1,     // HTTP head
    EN_CBMT_INDEX_BLOCK = 2,    // "idex" and count
    EN_CBMT_INDEX_ENTRIES = 3,
    EN_CBMT_INDEX_DONE = 4,
    EN_CBMT_INDEX_FAILED = 101,
};

// One index entry, in host order once converted.
struct stru_CBMT_CLOUD_INDEX {
    uint32_t uiPlayTime;
    uint32_t uiPos;
};

// One access unit or audio frame being assembled from RTP packets; the two
// buffers stay with the context across its reuses.
struct stru_CBMT_FRAME_ASM {
    uint8_t *pucVideo;      // CBMT_VIDEO_CAP bytes, allocated on first use
    uint8_t *pucAudio;      // CBMT_AUDIO_CAP bytes, allocated on first use
    uint32_t uiVideoCap;
    uint32_t uiAudioCap;
    uint32_t uiVideoLen;
    uint32_t uiAudioLen;
    uint32_t uiVideoTS;
    uint32_t uiAudioTS;
    uint8_t ucFrameOk;      // 0: a packet was lost or refused; the frame is broken
    uint8_t ucExpectSeq;    // low byte of the next sequence number
    uint8_t ucKey;
    uint32_t uiNalCount;
    uint8_t ucInFu;         // a fragmented NAL unit is open (its start was taken)
};

struct stru_CBMT_CLOUD_CTXT {
    uint32_t uiRoadId;
    std::atomic<uint8_t> ucInUse;
    uint8_t ucLocalCache;         // the local data file is open and used
    uint8_t ucDeleteLocal;        // delete the cache files instead of saving the description
    uint64_t llidPeerCid;
    char aucDay[17];
    char aucEid[CBMT_EID_MAX + 1];
    char aucUser[CBMT_TEXT_LEN];
    char aucPwd[CBMT_TEXT_LEN];
    char aucVersion[8];
    char aucLocalPath[CBMT_PATH_LEN];   // ends in '1' (data) or '2' (description)
    char aucServerUrl[CBMT_PATH_LEN];
    char aucHash[64];
    uint8_t aucAnalysis[CBMT_ANALYSIS_BUF];
    uint32_t uiAnalysisLen;
    char aucPathPrefix[CBMT_PATH_LEN];
    uint8_t aucCache[CBMT_CACHE_BUF];
    char aucIndexHead[CBMT_HEAD_BUF];
    char aucDataHead[CBMT_HEAD_BUF];
    uint8_t aucIndexBlockHead[8];
    uint32_t uiCacheLen;
    char aucReq[CBMT_REQ_BUF];
    std::atomic<uint8_t> ucPaused;
    std::atomic<uint8_t> ucStop;        // 0 running, 1 stop asked, 2 ready to be freed
    std::atomic<uint8_t> ucActive;
    std::atomic<uint8_t> ucDesState;    // 4 or more: description ready
    std::atomic<uint8_t> ucIndexState;  // EN_CBMT_INDEX
    std::atomic<uint8_t> ucDataHeadState;  // 1 head, 2 body
    uint8_t ucReading;
    std::atomic<uint8_t> ucSeek;
    std::atomic<uint32_t> uiSeekTime;
    uint32_t uiDesAttempts;
    uint32_t uiFileSize;
    uint32_t uiIndexPos;
    uint32_t uiFileNum;
    uint32_t uiFileIndex;
    stru_ITRD_SSL_CONN *pstIndexConn;
    stru_ITRD_SSL_CONN *pstDataConn;
    COS_SOCKET iIndexSock;
    COS_SOCKET iDataSock;
    COS_FILE hFileTemp;           // description file
    COS_FILE hFileData;           // data file
    uint8_t *pucDataFlag;         // one byte per block: 0xFF cached
    uint32_t uiBlockCount;
    uint32_t uiTokenTime;         // ms tick of the last description or token renewal
    uint32_t uiOffsetInFile;
    uint32_t uiReqLen;
    uint32_t uiDataHeadLen;
    uint32_t uiReadLen;
    uint32_t uiIndexHeadLen;
    uint32_t uiIndexLen;
    stru_CBMT_CLOUD_INDEX *pstIndex;
    uint32_t uiIndexNum;
    uint32_t uiReqCap;
    stru_CBMT_FRAME_ASM stFrame;
    uint32_t uiLocalReading;
    uint32_t uiSkipCount;
    std::atomic<uint32_t> uiReqPending;
    uint32_t uiReadPos;
    // Start of the cloud read that reached the index tag (its bytes up to
    // the index are in the cache), UINT32_MAX when none did: the index is
    // then written into the data file behind them.
    uint32_t uiEndReadFrom;
    char **ppucToken;             // per file: request header lines
    char **ppucHost;              // per file: storage host
    char **ppucName;              // per file: file name
    uint32_t uiTokenNum;          // entries of the three tables
    uint32_t uiUserValue;
    uint32_t uiVideoType, uiVideoWidth, uiVideoHeight, uiAudioType, uiSampleRate, uiChannel, uiAudioDepth;
    PFUN_CBMT_STATUS pfunStatus;
    PFUN_CBMT_MEDIA pfunMedia;
    stru_CBMT_CLOUD_CTXT *pstSelf;
};

// ---------------------------------------------------- index and block reading

// Sets the frame assembly to an empty, whole frame (buffers kept).
void Cbmt_Cloud_FrameReset(stru_CBMT_FRAME_ASM *pstFrame);
// 0 frame not complete; -1 frame complete; 1 frame complete but broken.
int32_t Cbmt_Cloud_AnalysisRtpH264(stru_CBMT_FRAME_ASM *pstFrame, const uint8_t *pucRtp, uint32_t uiLen);
// 1 frame taken; 0 no buffer or no payload.
uint32_t Cbmt_Cloud_AnalysisAudio(stru_CBMT_FRAME_ASM *pstFrame, const uint8_t *pucRtp, uint32_t uiLen);
// 1 go on; 0 end of media; -1 overflow or the player refused a frame.
int32_t Cbmt_Cloud_AnalysisRecv(stru_CBMT_CLOUD_CTXT *pstCtxt, const uint8_t *pucData, uint32_t uiLen);
// 1 a read is planned; 0 nothing to do.
uint32_t Cbmt_Cloud_StartReadBlockData(stru_CBMT_CLOUD_CTXT *pstCtxt);
uint32_t Cbmt_Cloud_ReadLocal(stru_CBMT_CLOUD_CTXT *pstCtxt, uint8_t *pucBuf);
int32_t Cbmt_Cloud_RecvData(stru_CBMT_CLOUD_CTXT *pstCtxt, uint8_t *pucBuf);
uint32_t Cbmt_Cloud_FlushLocal(stru_CBMT_CLOUD_CTXT *pstCtxt);
int32_t Cbmt_Cloud_RecvIndex(stru_CBMT_CLOUD_CTXT *pstCtxt, uint8_t *pucBuf);
int32_t Cbmt_Cloud_IndexFeed(stru_CBMT_CLOUD_CTXT *pstCtxt, const uint8_t *pucData, uint32_t uiLen);
// Converts count big-endian entries in place and cuts the list at the first
// zero pair after the first entry: the entries kept.
uint32_t Cbmt_Cloud_IndexConvert(stru_CBMT_CLOUD_INDEX *pstIndex, uint32_t uiCount);
void Cbmt_Cloud_CloseConn(stru_ITRD_SSL_CONN **ppstConn, COS_SOCKET *piSock);
// Status callback with CID -1.
void Cbmt_Cloud_Status(stru_CBMT_CLOUD_CTXT *pstCtxt, uint32_t uiState, uint32_t uiCode);
// Cached blocks (or, with bCached 0, uncached ones) from the block holding
// uiPos on.
uint32_t Cbmt_Cloud_CountBlocks(const stru_CBMT_CLOUD_CTXT *pstCtxt, uint32_t uiPos, uint32_t bCached);
// Offset of the RTP payload (behind CSRC list and header extension), or 0
// when the packet is too short for its own header.
uint32_t Cbmt_Cloud_RtpPayloadOffset(const uint8_t *pucRtp, uint32_t uiLen, uint32_t *puiPayloadEnd);

// After the description: the index from the local data file when cached,
// then the first read planned; 0, 1 when a cached index cannot be read.
uint32_t Cbmt_Cloud_StartSet(stru_CBMT_CLOUD_CTXT *pstCtxt);
// 1 seek performed; -1 refused (no complete index).
int32_t Cbmt_Cloud_SetPlayTimeProcess(stru_CBMT_CLOUD_CTXT *pstCtxt);

// ------------------------------------------------------------ contexts

// A free context made ready for a request (claimed, not yet seen by the
// steps), or NULL when all 32 are in use.
stru_CBMT_CLOUD_CTXT *Cbmt_Cloud_ContextAlloc();
stru_CBMT_CLOUD_CTXT *Cbmt_Cloud_FindCloudCtxtByRoadId(uint32_t uiRoadId);
// 1 when no context in use has the road id.
uint32_t Cbmt_Cloud_CheckRoadId(uint32_t uiRoadId);
// Connects to the file's storage host over TLS and sends the context's
// request text; kind 1 index (index state 1), 2 data. 0; 1 on failure.
uint32_t Cbmt_Cloud_SendReguest(stru_CBMT_CLOUD_CTXT *pstCtxt, uint32_t uiFile, uint32_t uiKind);
// The media description once ready: 0; 1 when not found or not ready.
uint32_t Cbmt_Cloud_GetAVDes(uint32_t uiRoadId, uint32_t *puiVideoType, uint32_t *puiAudioType, uint32_t *puiWidth,
                             uint32_t *puiHeight, uint32_t *puiSampleRate, uint32_t *puiChannel, uint32_t *puiDepth);

// ------------------------------------ token, event description, server address

uint32_t Cbmt_Cloud_GetJsonValue(char *pucOut, const char *pucJson, const char *pucKey);
int32_t Cbmt_Cloud_GetParFromBuf(stru_CBMT_CLOUD_CTXT *pstCtxt, const char *pucText, uint32_t bServer);
uint32_t Cbmt_Cloud_GetToken(stru_CBMT_CLOUD_CTXT *pstCtxt, const char *pucText);
uint32_t Cbmt_Cloud_GetEidDes(stru_CBMT_CLOUD_CTXT *pstCtxt);
uint32_t Cbmt_Cloud_ReGetToken(stru_CBMT_CLOUD_CTXT *pstCtxt);
uint32_t Cbmt_Cloud_Fwrite2Temp(stru_CBMT_CLOUD_CTXT *pstCtxt);
uint32_t Cbmt_Cloud_DeleteLocalFile(stru_CBMT_CLOUD_CTXT *pstCtxt);
uint32_t Cbmt_Cloud_ConTextFree(stru_CBMT_CLOUD_CTXT *pstCtxt);
uint32_t Cbmt_Cloud_Md5Hex(char *pucOut, const char *pucUser, const char *pucPwd);
uint32_t Cbmt_Cloud_ParseUrl(const char *pucUrl, char *pucHost, uint16_t *pusPort);
const char *Cbmt_Cloud_GetCloudUrl(uint64_t llidPeerCid);
uint32_t Cbmt_Cloud_GetCloudSerAddrEX(const char *pucHost, stru_COS_INET_ADDR *pstAddr);
uint32_t Cbmt_Cloud_ComDestory();
// 1 when the eid may name a cache file: [A-Za-z0-9_.-], no leading dot, 1 to 100 characters.
uint32_t Cbmt_Cloud_EidIsSafe(const char *pucEid);
// The local path with its last character set to '1' or '2'.
void Cbmt_Cloud_SelectPath(stru_CBMT_CLOUD_CTXT *pstCtxt, char cWhich);
