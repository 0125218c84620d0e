// The media module (module id 11): the business layer's gate for live media
// on the streamer side. The application's frames reach the stream caches
// through its write wrappers (source type 11); its encoder, JPEG and record
// reader callbacks are handed to the caches and the local record reader; the
// caches' reader notices become messages to the object interface (module 3);
// and the viewers' stream channels are answered, counted and reported.
//
// Threads: the write wrappers and hook setters run on the application's
// capture, encode and audio threads and keep no state of their own (a plain
// call of the cache function). Cbmd_OnStreamState runs on the transport's
// event thread, the reader notices on whatever thread makes or frees a
// cache reader. The module's mutex guards its channel records and live
// count; nothing is called out of the module (transport, players, message
// posting) while it is held.
//
// Channel record handles are checked numeric handles (slot plus reuse
// count): a handle kept after its record was released, or released and taken
// again, finds nothing. In messages they travel as pointer-sized values
// (Cos_MsgAddHandle); Cbmd_HandleOfMsgValue turns one back.
#pragma once

#include <cstdint>

#include "medt_hook.h"
#include "mefc_lcr.h"

struct stru_MEDT_VWRITE_CHANNEL;
struct stru_MEDT_AWRITE_CHANNEL;
struct stru_MEDT_VRAW;

constexpr uint32_t CBMD_PID = 11;
constexpr const char *CBMD_PID_NAME = "cbmd";
constexpr const char *CBMD_LOGSTR = "PID_CBMD";
constexpr uint32_t CBMD_SRC_TYPE = 11;  // source type of every frame written here

// Messages of module 11 to the object interface (module 3); both sub-ids 0.
enum EN_CBMD_SAMSG : uint32_t {
    EN_CBMD_SAMSG_PLAYERSTATUS = 0,   // a player's stream changes state
    EN_CBMD_SAMSG_CHANNELSTATUS = 1,  // a push channel made by this side reports a state
    // 2 is not used
    EN_CBMD_SAMSG_FILEICON = 3,       // a cloud event thumbnail request ends
    EN_CBMD_SAMSG_FILELIST = 4,       // a cloud event list request ends
    EN_CBMD_SAMSG_DCSTATUS = 5,       // a DC player's stream changes state
    EN_CBMD_SAMSG_CONNECTSTATUS = 6,  // a viewer's live channel opens or closes
    EN_CBMD_SAMSG_LOCALRECORD = 7,    // local MP4 recording of a played stream changes state
    EN_CBMD_SAMSG_CHANNELOPEN = 8,    // a DC channel request waits for an answer
    EN_CBMD_SAMSG_CHANNELREQUEST = 9,  // a live channel request waits for an answer
    EN_CBMD_SAMSG_VIDEOCOLLECT = 10,  // a video write channel gains its first reader or loses its last
    EN_CBMD_SAMSG_AUDIOCOLLECT = 11,  // the same for an audio write channel
    EN_CBMD_SAMSG_KEYFRAME = 12,      // a reader of a video channel needs a key frame
    EN_CBMD_SAMSG_CHANNELEVENT = 13,  // the caches report a value for a channel (they never do)
    EN_CBMD_SAMSG_CACHEDEL = 14,      // deleting the download cache ends
    EN_CBMD_SAMSG_CACHESIZE = 15,     // the download cache's size is known
    EN_CBMD_SAMSG_LISTGROUP = 16,     // a grouped cloud event list request ends
    EN_CBMD_SAMSG_CLOUDDEL = 17,      // a cloud event deletion ends
    EN_CBMD_SAMSG_MP4OUTPUT = 18,     // a player's MP4 output ends
};

// Value keys of those messages. Kinds: u32 (Cos_MsgAddUI), u64
// (Cos_MsgAddXXLSize), handle (Cos_MsgAddHandle), text (Cos_MsgAddStr).
enum EN_CBMD_SAMSG_KEY : uint32_t {
    EN_CBMD_SAMSG_KEY_STATUS = 0,         // u32: player status (messages 0, 5)
    EN_CBMD_SAMSG_KEY_FILENAME = 1,       // text: local recording file name (7)
    EN_CBMD_SAMSG_KEY_PEERCID = 2,        // u64 (4, 5, 6, 8, 9, 16, 3)
    EN_CBMD_SAMSG_KEY_PLAYER = 3,         // handle: player handle (0, 5, 7, 8)
    EN_CBMD_SAMSG_KEY_LIVECOUNT = 4,      // u32: viewers' open live channels (6)
    EN_CBMD_SAMSG_KEY_RECSTATUS = 5,      // u32: local recording status (7)
    EN_CBMD_SAMSG_KEY_MEDIAFLAGS = 6,     // u32: bit 0 video, bit 1 audio (8)
    EN_CBMD_SAMSG_KEY_HANDLE = 8,         // handle: channel record (1, 9), cache channel (10-13), player (18)
    EN_CBMD_SAMSG_KEY_CODE = 9,           // u32: code (0, 1, 5), or 1 opened / 0 closed (6)
    EN_CBMD_SAMSG_KEY_REQID = 21,         // u64: request id (3, 4, 14, 15, 16, 17)
    EN_CBMD_SAMSG_KEY_REQSTATUS = 25,     // u32: request status (3, 4, 16, 18)
    EN_CBMD_SAMSG_KEY_COUNT = 26,         // u32: entries of a list (4, 16)
    EN_CBMD_SAMSG_KEY_LIST = 27,          // handle: the list (4, 16)
    EN_CBMD_SAMSG_KEY_EVENTID = 29,       // text (3)
    EN_CBMD_SAMSG_KEY_ICONBUF = 30,       // handle: thumbnail bytes (3)
    EN_CBMD_SAMSG_KEY_ICONLEN = 31,       // u32 (3)
    EN_CBMD_SAMSG_KEY_WRITEFLAG = 32,     // u32: 1 first reader arrived, 0 last reader left (10, 11)
    EN_CBMD_SAMSG_KEY_VALUE = 33,         // u32 (13)
    EN_CBMD_SAMSG_KEY_CACHEDELRESULT = 34,  // u32 (14)
    EN_CBMD_SAMSG_KEY_CACHESIZE = 35,     // u64: bytes (15)
    EN_CBMD_SAMSG_KEY_CLOUDDELRESULT = 36,  // u32 (17)
};

// Channel record handles: 0 is none.
using CBMD_CHANNEL_HANDLE = uint32_t;
inline CBMD_CHANNEL_HANDLE Cbmd_HandleOfMsgValue(void *hValue) {
    return static_cast<CBMD_CHANNEL_HANDLE>(reinterpret_cast<uintptr_t>(hValue));
}

// ------------------------------------------------------------- life cycle
// 0, also when already initialised; 1 when the transport refuses the stream
// state callback (it is not initialised) or the record table cannot be made.
uint32_t Cbmd_Init();
// 0; nothing when not initialised. Push channels are stopped, every channel
// record goes.
uint32_t Cbmd_Destroy();
// The module mutex, lent to the player pool, the local MP4 players and the
// file transfer: the mutex operation's result, 1 when not initialised.
uint32_t Cbmd_Lock();
uint32_t Cbmd_UnLock();

// ------------------------------------------------------------ stream channels
// The transport's stream state callback (event thread).
void Cbmd_OnStreamState(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiState, uint32_t uiCode);
// A push (DC) channel of this device's microphone and camera to a viewer:
// its record handle, 0 when no record could be taken or the channel not made.
CBMD_CHANNEL_HANDLE Cbmd_Psh_StartPushStream(uint64_t llidPeerCid, int32_t iMicId, int32_t iCamId, int32_t iStreamId);
// 1 for a handle that names no record; else the record goes and the
// transport's result of closing the channel is returned.
uint32_t Cbmd_Psh_StopPushStream(CBMD_CHANNEL_HANDLE hChannel);
// With the flag 1 a viewer's live (DC) channel request is held and reported
// as message 9 (8) instead of accepted at once. 0, or 1 when not initialised.
uint32_t Cbmd_SetLiveRequestNty(uint32_t uiFlag);
uint32_t Cbmd_SetDCRequestNty(uint32_t uiFlag);
// The answer to a held live request (accept 1 consents, any other value
// refuses): the transport's result; 1 for a handle that names no live record.
uint32_t Cbmd_AcceptLiveRequest(CBMD_CHANNEL_HANDLE hChannel, uint32_t uiAccept);
// The answer to a held DC request of a player: the transport's result, 1
// when the player has no DC channel. With accept 0 the player is stopped.
uint32_t Cbmd_AcceptDCRequest(uint32_t uiPlayerId, uint32_t uiAccept);

// ----------------------------------------------------------- write channels
// Each passes its arguments to the stream caches and returns their result;
// the handles are the caches' own.
stru_MEDT_VWRITE_CHANNEL *Cbmd_VStream_OpenWriteChannel(int32_t iCamId, int32_t iStreamId, uint32_t uiVideoType);
uint32_t Cbmd_VStream_SetParameter(stru_MEDT_VWRITE_CHANNEL *hChannel, uint32_t uiWidth, uint32_t uiHeight,
                                   uint32_t uiVideoType);
uint32_t Cbmd_VStream_CloseWriteChannel(stru_MEDT_VWRITE_CHANNEL *hChannel);
// Frame type 1: key frame.
uint32_t Cbmd_VStream_WriteBitStream(stru_MEDT_VWRITE_CHANNEL *hChannel, uint8_t *pucData, uint32_t uiLen,
                                     uint32_t uiTimeStamp, uint8_t ucFrameType);
uint32_t Cbmd_VStream_WriteNaluStream(stru_MEDT_VWRITE_CHANNEL *hChannel, uint8_t **ppucNal, uint32_t *puiNalLen,
                                      uint32_t uiNalCnt, uint32_t uiTimeStamp, uint8_t ucFrameType);
stru_MEDT_AWRITE_CHANNEL *Cbmd_AStream_OpenWriteChannel(int32_t iMicId, uint32_t uiAudioType);
uint32_t Cbmd_AStream_SetParameter(stru_MEDT_AWRITE_CHANNEL *hChannel, uint32_t uiSampleRate, uint32_t uiChannel,
                                   uint32_t uiDepth, uint32_t uiAudioType);
uint32_t Cbmd_AStream_CloseWriteChannel(stru_MEDT_AWRITE_CHANNEL *hChannel);
uint32_t Cbmd_AStream_WriteBitStream(stru_MEDT_AWRITE_CHANNEL *hChannel, uint8_t *pucData, uint32_t uiLen,
                                     uint32_t uiTimeStamp);
stru_MEDT_VRAW *Cbmd_VRaw_OpenWriteHandle(int32_t iCamId, int32_t iStreamId, uint32_t uiRawType, uint32_t uiWidth,
                                          uint32_t uiHeight);
uint32_t Cbmd_VRaw_SetPictureInf(stru_MEDT_VRAW *hRaw, uint32_t uiWidth, uint32_t uiHeight, uint32_t uiRawType);
uint32_t Cbmd_VRaw_CloseWriteHandle(stru_MEDT_VRAW *hRaw);
uint32_t Cbmd_VRaw_WriteData(stru_MEDT_VRAW *hRaw, const uint8_t *pucData, uint32_t uiLen, uint32_t uiTimeStamp);

// -------------------------------------------------------------- hook setters
// Each hands one callback to the caches (the caches keep a hook already set
// when given NULL): 0, or the callee's result.
uint32_t Cbmd_SetVideoEncoderFun(PFUN_MEDT_ENCODER_CREATE pfunCreate);
uint32_t Cbmd_SetVideoEncodeFun(PFUN_MEDT_ENCODE_FRAME pfunEncode);
uint32_t Cbmd_SetVideoEncoderCloseFun(PFUN_MEDT_ENCODER_CLOSE pfunClose);
uint32_t Cbmd_SetJpegPutFun(PFUN_MEDT_JPEG pfunJpeg);
// While 0 and an encoder-create callback is set, raw-video streams get
// in-SDK encode tasks.
uint32_t Cbmd_SetEncodeFlag(uint32_t uiFlag);
// The local record reader reads recordings through these callbacks: 0, or
// 2 when one of the first four is NULL.
uint32_t Cbmd_SetRecordReaderFun(PFUN_MEFC_LCR_OPEN pfunOpen, PFUN_MEFC_LCR_CLOSE pfunClose,
                                 PFUN_MEFC_LCR_GETFRAME pfunGetFrame, PFUN_MEFC_LCR_GETDES pfunGetDes,
                                 PFUN_MEFC_LCR_SEEK pfunSeek);

// ------------------------------------------------------------ reader notices
// Registered with the caches at init. 1 for a NULL handle, else the result
// of posting the message (10 video / 11 other kinds, 12, 13).
uint32_t Cbmd_NtyCollectFlag(void *hChannel, uint32_t uiState, uint32_t uiKind);
uint32_t Cbmd_NtyKeyFrame(void *hChannel);
uint32_t Cbmd_NtyChannelEvent(void *hChannel, uint32_t uiValue);
