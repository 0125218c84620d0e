// Picture and file transfer over the viewers' media channels.
//
// Streamer side: a viewer's request (first byte 0xFF, second 0) asks for a
// live JPEG of a camera and stream, or for the icon of a recording named by
// its recording name; the thread "SendSingleMediaThread" answers each of at
// most 64 tasks with data packets of at most 2048 bytes, one packet per task
// per pass, and gives a task 10 s from its request. Viewer side: requests to
// a streamer and the reassembly of its answer in memory. Packets that do not
// start with 0xFF belong to the older media-channel protocol and go whole to
// the old-data callback.
//
// Packets (BE: big-endian; the user id is the viewer's and only echoed):
//   request: 0xFF, 0, BE u16 4 + n, user id (4), text (n, no NUL)
//   data:    0xFF, 1, BE u16 12 + m, BE u32 offset, BE u32 total, user id, payload (m <= 2032)
//
// Threads: Cbmd_File_Recv runs on the transport's receive thread; data
// preparation and sending on "SendSingleMediaThread" (which also calls the
// JPEG hook); the viewer requests on the caller's thread. The slot tables
// are searched and filled under the module's lock; a server task's fields
// are filled before its state is published, and the thread reads them after
// it has seen that state.
#pragma once

#include <cstdint>

struct stru_TRAS_PEER;

constexpr const char *CBMD_FILE_LOGSTR = "PID_CBMD_FILE";
constexpr uint32_t CBMD_FILE_SLOTS = 64;
constexpr uint32_t CBMD_FILE_HEAD = 16;
constexpr uint32_t CBMD_FILE_PAYLOAD = 2032;
constexpr uint32_t CBMD_FILE_TIMEOUT_MS = 10000;
constexpr uint64_t CBMD_FILE_REQID_BASE = 130000000;
// A viewer never reassembles more than this from one answer.
constexpr uint32_t CBMD_FILE_MAX_TOTAL = 4u * 1024 * 1024;

// Called once the whole answer is in, or with (request id, NULL, 0) when the
// request expired; the bytes are valid during the call only.
using PFUN_CBMD_FILE_RECV = void (*)(uint64_t ullReqId, uint8_t *pucBuf, uint32_t uiLen);
using PFUN_CBMD_FILE_OLDDATA = void (*)(uint64_t llidPeerCid, const uint8_t *pucData, int32_t iLen,
                                        stru_TRAS_PEER *pstPeer);

// Registers the media channel receiver: 0, or 1 when already initialised.
uint32_t Cbmd_File_Init();
// Stops the transfer thread and frees its tasks: 0, or 1 when not initialised.
uint32_t Cbmd_File_Destory();

// The transport's media channel callback.
void Cbmd_File_Recv(uint64_t llidPeerCid, const uint8_t *pucData, int32_t iLen, stru_TRAS_PEER *pstPeer);
// Streamer side: takes one request packet. 0 when a task was taken, else 1
// (the packet is dropped with a log line and never answered).
uint32_t Cbmd_File_RecvReq(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen);

// Viewer side. 0 sent, 1 refused or not sent, 2 bad argument. The request id
// (from 130000000 on) is written to *pullReqId when given.
uint32_t Cbmd_File_GetLiveJpeg(uint64_t llidPeerCid, int32_t iCameraId, int32_t iStreamId, uint8_t ucPictureFlag,
                               PFUN_CBMD_FILE_RECV pfunOnRecvMemFile, uint64_t *pullReqId);
uint32_t Cbmd_File_GetFileToMem(uint64_t llidPeerCid, const char *pucFileName, PFUN_CBMD_FILE_RECV pfunOnRecvMemFile,
                                uint64_t *pullReqId);
// Viewer side: takes one data packet. 0 when it was taken, 1 dropped.
uint32_t Cbmd_File_RecvData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen);
// Expires the viewer's requests older than 10 s; 1 when a live request of the
// same peer, camera, stream and flag is still pending.
uint32_t Cbmd_Viewer_CheckSameReq(uint64_t llidPeerCid, int32_t iCameraId, int32_t iStreamId, uint8_t ucPictureFlag);
// Sends bytes of the older protocol as they are; the first callback given is
// kept. 0, or 1 when not initialised or the send fails or is partial.
uint32_t Cbmd_File_SendOldData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen,
                               PFUN_CBMD_FILE_OLDDATA pfunOldData);

// Tests: the millisecond tick the module reads (NULL: the system tick).
void Cbmd_File_SetTickFun(uint32_t (*pfunTick)());
