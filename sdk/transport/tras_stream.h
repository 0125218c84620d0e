// Stream channels: a channel of the "MONITOR" service (a live view or the
// playback of a recording, media from the accepting side to the requester)
// or of "DUPLEXCHANNEL" (the requester pushes its live media), with a stream
// record attached that runs the stream control dialogue, reports states to
// the playback module and carries the media packet bookkeeping.
//
// Threads and hand-offs: the public calls run on their callers' threads,
// the state machine (TrasStream_ProcessState) on the flow thread, the
// control decoders and the media receive on the receive thread, the media
// send on the send thread, the reports (TrasStream_ProcessEvent) on the
// event thread. The public calls, the state machine and the decoders all run
// under the peer's hChannelMutex; the event pass does not. So every byte
// that more than one of them touches is an atomic: control step, state,
// code and request sub-states; a call stores its arguments (relaxed) before
// it publishes its request with a release store, and the flow thread reads
// the request with acquire before the arguments.
//
// Ownership: a stream record comes from the base's pool when its channel is
// made (by a call here or by the peer's create request) and goes back in
// TrasStream_Destroy, which closes its read handles, play caches and
// recording reader. Play caches are written only by the receive thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "tras_base.h"
#include "tras_stream_pkt.h"

struct stru_MEDT_PLAY_CACHE;
struct stru_MEDT_VREAD_HANDLE;
struct stru_MEDT_AREAD_HANDLE;

enum EN_TRAS_STREAM_TYPE : uint8_t {
    EN_TRAS_STREAM_TYPE_LIVE = 1,
    EN_TRAS_STREAM_TYPE_DC = 2,  // pushed live media
    EN_TRAS_STREAM_TYPE_FILE = 3,
};

// States reported through the state callback.
enum EN_TRAS_STREAM_STATE : uint8_t {
    EN_TRAS_STREAM_STATE_REQUEST = 1,  // a peer's request waits for TrasStream_AcceptChannel
    EN_TRAS_STREAM_STATE_OPEN = 2,
    EN_TRAS_STREAM_STATE_PAUSED = 3,
    EN_TRAS_STREAM_STATE_CLOSE = 4,
    EN_TRAS_STREAM_STATE_SEEK = 5,
    EN_TRAS_STREAM_STATE_SETSRC = 6,
    EN_TRAS_STREAM_STATE_CHGRES = 7,
    EN_TRAS_STREAM_STATE_RESTART = 8,
    EN_TRAS_STREAM_STATE_PLAYFILE = 9,  // codes 16 video complete, 17 audio complete, 18 error
};

// The stream's own phase (enState).
enum EN_TRAS_STREAM_PHASE : uint8_t {
    EN_TRAS_STREAM_PHASE_REQUEST = 0,
    EN_TRAS_STREAM_PHASE_ANSWER = 1,
    EN_TRAS_STREAM_PHASE_OPEN = 2,
    EN_TRAS_STREAM_PHASE_CLOSING = 4,
};

// Stream codes, kept in the record and sent in answers as a status.
enum EN_TRAS_STREAM_CODE : uint8_t {
    EN_TRAS_STREAM_CODE_OK = 0,
    EN_TRAS_STREAM_CODE_FAIL = 1,
    EN_TRAS_STREAM_CODE_REFUSED = 2,   // refused by the business layer, or answered 401
    EN_TRAS_STREAM_CODE_NOFILE = 4,    // answered 402, or the recording cannot be opened
    EN_TRAS_STREAM_CODE_CLOSED = 5,    // closed by this side while open
    EN_TRAS_STREAM_CODE_TIMEOUT = 6,   // no answer to the request within 31 s
    EN_TRAS_STREAM_CODE_NOANSWER = 8,  // the live answer could not be built
    EN_TRAS_STREAM_CODE_DECODE = 9,    // a control message failed to decode
};

// Control steps (ucCtrl): the API raises 1, 3, 5, 7, 9; decoders 2, 4, 6,
// 8, 10, 12; the channel's create request 14.
enum EN_TRAS_STREAM_CTRL : uint8_t {
    EN_TRAS_STREAM_CTRL_NONE = 0,
    EN_TRAS_STREAM_CTRL_SEND_REQ = 1,
    EN_TRAS_STREAM_CTRL_RECV_REQ = 2,
    EN_TRAS_STREAM_CTRL_SEND_RSP = 3,
    EN_TRAS_STREAM_CTRL_RECV_RSP = 4,
    EN_TRAS_STREAM_CTRL_SEND_DCREQ = 5,
    EN_TRAS_STREAM_CTRL_RECV_DCREQ = 6,
    EN_TRAS_STREAM_CTRL_SEND_DCRSP = 7,
    EN_TRAS_STREAM_CTRL_RECV_DCRSP = 8,
    EN_TRAS_STREAM_CTRL_CLOSE = 9,
    EN_TRAS_STREAM_CTRL_RECV_CLOSE = 10,
    EN_TRAS_STREAM_CTRL_RECV_CLOSERSP = 12,
    EN_TRAS_STREAM_CTRL_REPORT_OPEN = 13,
    EN_TRAS_STREAM_CTRL_OPENED = 14,  // opened by the peer, request awaited
};

// Request sub-states of pause, resume, keep-alive, seek, source and
// resolution change. Bit 0x10 marks a report pending for the event pass,
// which keeps the low four bits.
enum EN_TRAS_STREAM_SUB : uint8_t {
    EN_TRAS_STREAM_SUB_IDLE = 0,
    EN_TRAS_STREAM_SUB_TOSEND = 1,
    EN_TRAS_STREAM_SUB_SENT = 2,
    EN_TRAS_STREAM_SUB_RECVD = 3,
    EN_TRAS_STREAM_SUB_DONE = 4,
    EN_TRAS_STREAM_SUB_FAILED = 5,
    EN_TRAS_STREAM_SUB_RECVD_REPORT = 0x13,
    EN_TRAS_STREAM_SUB_DONE_REPORT = 0x14,
    EN_TRAS_STREAM_SUB_FAILED_REPORT = 0x15,
};
constexpr uint8_t TRAS_STREAM_REPORT_BIT = 0x10;

// The I-frame mark (ucIFrame).
constexpr uint8_t TRAS_STREAM_IFRAME_TOSEND = 1;
constexpr uint8_t TRAS_STREAM_IFRAME_SENT = 2;  // non-key video is being dropped

// End-of-file report (ucFileEnd): bits over the pending mark.
constexpr uint8_t TRAS_STREAM_FILEEND_ERROR = 0x11;
constexpr uint8_t TRAS_STREAM_FILEEND_VIDEO = 0x12;
constexpr uint8_t TRAS_STREAM_FILEEND_AUDIO = 0x14;

// Control message protocol ids (the second byte of the stream data).
enum EN_TRAS_STREAM_PROTOCOL : uint8_t {
    EN_TRAS_STREAM_PROTO_DESCRIBE_REQ = 201,
    EN_TRAS_STREAM_PROTO_DESCRIBE_RSP = 202,
    EN_TRAS_STREAM_PROTO_PUSH_REQ = 203,
    EN_TRAS_STREAM_PROTO_PUSH_RSP = 204,
    EN_TRAS_STREAM_PROTO_PAUSE_REQ = 205,
    EN_TRAS_STREAM_PROTO_PAUSE_RSP = 206,
    EN_TRAS_STREAM_PROTO_RESTART_REQ = 207,
    EN_TRAS_STREAM_PROTO_RESTART_RSP = 208,
    EN_TRAS_STREAM_PROTO_GETPARAM_REQ = 209,
    EN_TRAS_STREAM_PROTO_GETPARAM_RSP = 210,
    EN_TRAS_STREAM_PROTO_TEARDOWN_REQ = 211,
    EN_TRAS_STREAM_PROTO_TEARDOWN_RSP = 212,
    EN_TRAS_STREAM_PROTO_SETPARAM_REQ = 213,
    EN_TRAS_STREAM_PROTO_SETPARAM_RSP = 214,
    EN_TRAS_STREAM_PROTO_CLOSE_REQ = 215,
    EN_TRAS_STREAM_PROTO_CLOSE_RSP = 216,
    EN_TRAS_STREAM_PROTO_SETSRC_REQ = 217,
    EN_TRAS_STREAM_PROTO_SETSRC_RSP = 218,
    EN_TRAS_STREAM_PROTO_CHGRES_REQ = 219,
    EN_TRAS_STREAM_PROTO_CHGRES_RSP = 220,
    EN_TRAS_STREAM_PROTO_IFRAME_REQ = 221,
    EN_TRAS_STREAM_PROTO_IFRAME_RSP = 222,
};
constexpr uint8_t TRAS_STREAM_PROTO_FIRST = 201;
constexpr uint8_t TRAS_STREAM_PROTO_LAST = 222;
constexpr uint8_t TRAS_STREAM_MARK = '$';
constexpr uint32_t TRAS_STREAM_HEAD_LEN = 4;    // '$', protocol id, u16 text length (big-endian)
constexpr uint32_t TRAS_STREAM_CTRL_BUF = 1024;  // a control message, head included
constexpr uint32_t TRAS_STREAM_NAME_LEN = 256;   // a recording name: 255 characters and the end

// The recording reader of a file stream (a pooled stru_TRAS_FILEHANDLE
// names it): a reader id of the local record reader and its kind.
constexpr uint8_t TRAS_STREAM_FILE_MP4 = 1;      // an MP4 clip (Mefc_LCR_OpenFile)
constexpr uint8_t TRAS_STREAM_FILE_PRIVATE = 2;  // private record data (Mefc_LCR_OpenPrivateFileByName)

struct stru_TRAS_STREAM {
    std::atomic<uint8_t> ucType;      // EN_TRAS_STREAM_TYPE
    std::atomic<uint8_t> ucLiveSrc;   // this side's media come from the live caches
    std::atomic<uint8_t> ucRecvOnly;  // this side receives the media and sends none
    std::atomic<uint8_t> ucAccepting;  // this side received the stream request
    std::atomic<uint8_t> ucCtrl;      // EN_TRAS_STREAM_CTRL
    std::atomic<uint8_t> enState;     // EN_TRAS_STREAM_PHASE
    std::atomic<uint8_t> ucCode;      // EN_TRAS_STREAM_CODE
    std::atomic<uint8_t> ucPause;     // request sub-states: EN_TRAS_STREAM_SUB
    std::atomic<uint8_t> ucSeek;
    std::atomic<uint8_t> ucSetSrc;
    std::atomic<uint8_t> ucChgRes;
    std::atomic<uint8_t> ucRestart;
    std::atomic<uint8_t> ucGetParam;
    std::atomic<uint8_t> ucIFrame;       // TRAS_STREAM_IFRAME_*
    std::atomic<uint8_t> ucJumpIFrame;   // move the video read handle to the last key frame first
    std::atomic<uint8_t> ucSendBlocked;  // the last media send would have blocked
    std::atomic<uint8_t> ucRateTick;     // rate report pending (0x10)
    std::atomic<uint8_t> ucFileEnd;      // TRAS_STREAM_FILEEND_* bits
    std::atomic<uint8_t> ucPending;      // a media packet is partly sent
    std::atomic<uint8_t> ucPaused;       // the peer paused this side's media (answered); a resume clears it
    std::atomic<uint8_t> ucVSrcChg;  // a live source change asked for video
    std::atomic<uint8_t> ucASrcChg;  // ... for audio
    std::atomic<uint16_t> usSeq;     // control sequence number
    std::atomic<uint32_t> auiRateCnt[2];
    int64_t tCtrlTime;  // monotonic seconds: start of the current control wait (flow thread)
    int64_t tRateTime;  // monotonic seconds: last rate tick (flow thread)
    std::atomic<int32_t> iCamId;  // the live source, -1 when absent
    std::atomic<int32_t> iStreamId;
    std::atomic<int32_t> iMicId;
    char aucFileName[TRAS_STREAM_NAME_LEN];  // set before the request is published
    std::atomic<uint32_t> uiPlayTime;        // seek time (ms) and time base of the last seek
    std::atomic<uint32_t> uiPlayDTime;
    stru_TRAS_MEDIA_RX stRx;  // receive side: the play caches (owned here) and frames in assembly
    std::atomic<stru_MEDT_VREAD_HANDLE *> hVRead;  // send side: read handles on the live caches
    std::atomic<stru_MEDT_AREAD_HANDLE *> hARead;
    stru_TRAS_LIVE_TX stLive;    // send side of live media (send thread)
    stru_TRAS_FILE_TX stFileTx;  // send side of a recording (send thread)
    stru_TRAS_FILEHANDLE *pstFileHandle;  // the recording reader (file streams)
    std::atomic<uint64_t> ullSendBytes;
    std::atomic<uint64_t> ullRecvBytes;
    stru_TRAS_CHANNEL *pstChannel;
    stru_COS_LIST_NODE stNode;
};

// ------------------------------------------------------------ public calls
// 0 success; 1 without a base, peer, best slot, channel or stream.
uint32_t TrasStream_SetStateCallback(PFUN_TRAS_STREAM_STATE pfunState);
uint32_t TrasStream_SetRateCallback(PFUN_TRAS_STREAM_RATE pfunRate);
uint32_t TrasStream_CreateLiveChannel(uint64_t llidPeerCid, int32_t iMicId, int32_t iCamId, int32_t iStreamId,
                                      uint32_t *puiChannelId);
uint32_t TrasStream_CreateFileChannel(uint64_t llidPeerCid, const char *pucFileName, uint32_t *puiChannelId);
uint32_t TrasStream_CreateDCChannel(uint64_t llidPeerCid, int32_t iMicId, int32_t iCamId, int32_t iStreamId,
                                    uint32_t *puiChannelId);
uint32_t TrasStream_DestroyChannel(uint64_t llidPeerCid, uint32_t uiChannelId);
uint32_t TrasStream_PauseChannel(uint64_t llidPeerCid, uint32_t uiChannelId);
uint32_t TrasStream_ResumeChannel(uint64_t llidPeerCid, uint32_t uiChannelId);
// uiTime: the time base (day base, seconds); uiMs: the seek time (ms).
uint32_t TrasStream_SetPlayTime(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiTime, uint32_t uiMs);
uint32_t TrasStream_AcceptChannel(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiAcceptState);
uint32_t TrasStream_ChangeLiveStream(uint64_t llidPeerCid, uint32_t uiChannelId, int32_t iMicId, int32_t iCamId,
                                     int32_t iStreamId);
uint32_t TrasStream_GetChannelType(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t *puiType);
uint32_t TrasStream_GetLiveChannelInfo(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiType,
                                       int32_t *piCamId, int32_t *piStreamId, int32_t *piMicId);
uint32_t TrasStream_GetFileChannelInfo(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiType,
                                       char *pucName, uint32_t uiSize, uint32_t *puiVideo, uint32_t *puiAudio);

// ------------------------------------------------------ inside the transport
// Sets a fresh record's ids to absent (-1).
void TrasStream_InitRecord(stru_TRAS_STREAM *pstStream);
// Status number of a stream code (200, 400, 401, 402).
uint32_t TrasStream_GetResultCode(uint8_t ucCode);

// Coders: (stream, buffer, in room / out length) -> 0 or 1. The buffer gets
// the 4-byte head and the text; *puiLen is the room in, the whole message
// length out.
using PFUN_TRAS_STREAM_CODER = uint32_t (*)(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetMonitorLiveDescribeReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetMonitorFileDescribeReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetMonitorLiveDescribeRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetMonitorFileDescribeRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetDCDescribeReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetDCDescribeRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetPauseReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetPauseRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetRestartReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetRestartRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetGetParamReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetGetParamRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetTeardownReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetTeardownRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetSetSeekReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetSetParamRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetCloseReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetCloseRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetSetSrcReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetSetSrcRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetChgResReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetChgResRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetNeedIFrameReq(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);
uint32_t TrasStreamOld_GetNeedIFrameRes(stru_TRAS_STREAM *pstStream, uint8_t *pucBuf, uint32_t *puiLen);

// Decoders: (stream, text, text length) -> 0 or 1 (wrong name, missing
// required key, failed decoding). The text has no terminating NUL.
using PFUN_TRAS_STREAM_DECODER = uint32_t (*)(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecMonitorReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecMonitorRes(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecDCPushReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecDCPushRes(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecPauseReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecPauseRes(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecRestartReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecRestartRes(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecGetParamReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecGetParamRes(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecTeardownReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecSetParamReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecSetParamRes(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecSetSrcReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecSetSrcRes(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecChgResReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecChgResRes(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecNeedIFrameReq(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);
uint32_t TrasStreamOld_DecNeedIFrameRes(stru_TRAS_STREAM *pstStream, const char *pucText, uint32_t uiLen);

// Builds a message with the coder and queues it forced on the stream's
// channel: 0 taken whole, 1 not built, 2 built but not taken whole.
uint32_t TrasStream_SendCtrl(stru_TRAS_STREAM *pstStream, PFUN_TRAS_STREAM_CODER pfunCoder);

// The recording reader of a file stream (opened by the file answer, closed
// by TrasStream_Destroy), and a live sender's read handles moved to new
// ids: each half that cannot be opened keeps its old source and ids (1).
bool TrasStream_OpenFileReader(stru_TRAS_STREAM *pstStream);
void TrasStream_CloseFileReader(stru_TRAS_STREAM *pstStream);
uint32_t TrasStream_MoveLiveSource(stru_TRAS_STREAM *pstStream, int32_t iMicId, int32_t iCamId, int32_t iStreamId);

// The media packets' side (their own files; TrasStream_ParseData and
// TrasStream_IsSendFinished are declared in tras_channel_int.h): called
// on the flow thread, under the channel lock, once a seek moved the
// recording reader, so the sender restarts from the new position.
void TrasStream_OnReaderSeek(stru_TRAS_STREAM *pstStream);
// Frames in assembly are given up (receive thread: the play caches change
// or the stream goes).
void TrasStream_ResetMedia(stru_TRAS_STREAM *pstStream);
// The send side's media state goes (a stream closing): nodes in flight are
// released while their read handles live.
void TrasStream_DropLiveSend(stru_TRAS_STREAM *pstStream);

// Send steps on the peer's best slot (send thread, under the peer's
// hChannelMutex): one live pass, one recording step. The bytes of packets
// completed, 0 otherwise.
int32_t TrasStream_SendLivePacket(stru_TRAS_STREAM *pstStream, stru_TRAS_SLOT *pstSlot);
int32_t TrasStream_SendFilePacket(stru_TRAS_STREAM *pstStream, stru_TRAS_SLOT *pstSlot);
// The head of a live node's packet for this stream (TrasStream_PutNodeHead).
uint32_t TrasStream_SetLivePacketHead(stru_TRAS_STREAM *pstStream, stru_MEDT_NODE *pstNode, uint8_t ucAudio);
