// The peer command module (Cbcd, module 6 "PID_CBCD_STREAMER"): viewers'
// commands on the command channel, their handlers and their answers, and
// the custom data of the extra channel.
//
// Road of a command: the transport's receive thread hands the text to
// Cbcd_OnRecvCmd, which copies it (exactly the received length, then a zero
// byte) into a message to module 6 itself and returns; on "COS_PID_MGR" the
// message is parsed, its handler found in the fixed command table and run,
// one command at a time in arrival order. Handlers hand most commands on to
// the object interface (module 3) or the recording service (module 4); those
// answer later through the submit functions below, from any thread.
//
// Every answer leaves through one sender slot (Tras_SendCmdChannelData with
// flag 1, forced, unless a test or the harness put a capturing sender
// there). Answers are compact JSON sent with their zero byte.
//
// While the module is not started (before login, after logout) commands and
// custom data are dropped with one log line and get no answer. Peers are not
// authorised per command: the transport proves only the peer's CID. What a
// peer can ask is bounded instead: numbers are checked against the store's
// camera and stream counts, time texts against the calendar, file names
// against the recording names.
//
// State: the started flag and the two callback slots are atomics; nothing
// else is shared. The bind context of a pending account-service request
// belongs to that request's answer handler.
#pragma once

#include <cstdint>

#include "cos_msg.h"
#include "tras.h"

inline constexpr const char *CBCD_LOGSTR = "PID_CBCD_STREAMER";

constexpr uint32_t CBCD_PID = 6;
constexpr uint32_t CBCD_SELFMSG_CMD = 3;  // message 6 -> 6: one received command

// Keys of the self message.
enum EN_CBCD_SELFMSG_KEY : uint32_t {
    EN_CBCD_SELFMSG_KEY_TEXT = 0,     // text: the command
    EN_CBCD_SELFMSG_KEY_LEN = 10,     // u32: the received length
    EN_CBCD_SELFMSG_KEY_PEERCID = 17, // u64: the peer
};

// Request types (the response type is the request type + 1).
enum EN_CBCD_CMD : uint32_t {
    EN_CBCD_CMD_SETLOGININFO = 5,
    EN_CBCD_CMD_DELRECORDFILE = 7,
    EN_CBCD_CMD_GETRECORDFILELIST = 9,
    EN_CBCD_CMD_SETSTREAMQUALITY = 11,
    EN_CBCD_CMD_REQUESTIFRAME = 13,
    EN_CBCD_CMD_GETTIME = 15,
    EN_CBCD_CMD_SETTIME = 17,
    EN_CBCD_CMD_SWITCHCAMTORCH = 19,
    EN_CBCD_CMD_CAMERAROTATE = 21,
    EN_CBCD_CMD_SWITCHCAMERA = 23,
    EN_CBCD_CMD_GETSDCARDINFO = 25,
    EN_CBCD_CMD_FORMATSDCARD = 27,
    EN_CBCD_CMD_SETWIFICONFIG = 29,
    EN_CBCD_CMD_GETWIFISTATUS = 31,
    EN_CBCD_CMD_PTZMOVE = 37,
    EN_CBCD_CMD_UNSUPPORTED = 39,
    EN_CBCD_CMD_SETCOLMODE = 41,
    EN_CBCD_CMD_BINDSET = 43,
};

// Status values of the answers.
constexpr int32_t CBCD_STATUS_OK = 0;
constexpr int32_t CBCD_STATUS_FAILED = 30001;
constexpr int32_t CBCD_STATUS_UNSUPPORTED = 30004;
constexpr int32_t CBCD_STATUS_BOUND = 1401;       // already bound / not the bound account
constexpr int32_t CBCD_STATUS_MULTIBIND = 1412;   // peers bound to two or more accounts
constexpr int32_t CBCD_STATUS_UNREADABLE = 2013;  // a bind reply without a readable code

// Messages to the object interface (module 6 -> 3).
enum EN_CBCD_SAMSG : uint32_t {
    EN_CBCD_SAMSG_USERINFO = 0,
    EN_CBCD_SAMSG_REQUESTIFRAME = 10,
    EN_CBCD_SAMSG_SETSTREAMQUALITY = 110,
    EN_CBCD_SAMSG_SETTIME = 120,
    EN_CBCD_SAMSG_GETTIME = 130,
    EN_CBCD_SAMSG_SWITCHCAMERA = 140,
    EN_CBCD_SAMSG_CAMERAROTATE = 145,
    EN_CBCD_SAMSG_SWITCHCAMERATORCH = 150,
    EN_CBCD_SAMSG_GETSDCARDINFO = 160,
    EN_CBCD_SAMSG_FORMATSDCARD = 170,
    EN_CBCD_SAMSG_SETWIFI = 180,
    EN_CBCD_SAMSG_GETWIFISTATUS = 190,
    EN_CBCD_SAMSG_PTZMOVE = 220,
    EN_CBCD_SAMSG_SETCOLMODE = 230,
};

// Keys of those messages. Messages 0 and 10 carry no common keys (0, 1, 2).
enum EN_CBCD_SAMSG_KEY : uint32_t {
    EN_CBCD_SAMSG_KEY_PEERCID = 0,    // u64
    EN_CBCD_SAMSG_KEY_REQID = 1,      // u32 request type
    EN_CBCD_SAMSG_KEY_MSGID = 2,      // u64 message id
    EN_CBCD_SAMSG_KEY_CAMERA = 100,
    EN_CBCD_SAMSG_KEY_STREAM = 101,
    EN_CBCD_SAMSG_KEY_USER = 200,     // text
    EN_CBCD_SAMSG_KEY_PASSWORD = 201, // text
    EN_CBCD_SAMSG_KEY_FRAMERATE = 300,
    EN_CBCD_SAMSG_KEY_BITRATE = 301,
    EN_CBCD_SAMSG_KEY_QUALITY = 302,
    EN_CBCD_SAMSG_KEY_IFRAME = 303,
    EN_CBCD_SAMSG_KEY_SYNCFLAG = 400,
    EN_CBCD_SAMSG_KEY_TIMEZONE = 401, // u32 pattern of a signed value
    EN_CBCD_SAMSG_KEY_TIME = 402,     // text
    EN_CBCD_SAMSG_KEY_SSID = 500,     // text
    EN_CBCD_SAMSG_KEY_WIFIPWD = 501,  // text
    EN_CBCD_SAMSG_KEY_WIFIMODE = 502,
    EN_CBCD_SAMSG_KEY_WIFIENC = 503,
    EN_CBCD_SAMSG_KEY_ROTATE = 600,
    EN_CBCD_SAMSG_KEY_PTZTYPE = 800,
    EN_CBCD_SAMSG_KEY_PTZX = 801,     // u32 pattern of a signed value
    EN_CBCD_SAMSG_KEY_PTZY = 802,
    EN_CBCD_SAMSG_KEY_PTZZ = 803,
};

// The camera of a record-list request that asks for every camera: "ci" -1
// (or its unsigned form), passed on as this value (the recording module
// reads it as the signed -1).
constexpr uint32_t CBCD_ALL_CAMERAS = UINT32_MAX;

// Messages to the recording service (module 6 -> 4) and their keys.
enum EN_CBCD_CBRDMSG : uint32_t {
    EN_CBCD_CBRDMSG_SELECTFILE = 1,
    EN_CBCD_CBRDMSG_DELFILE = 2,
};
enum EN_CBCD_CBRDMSG_KEY : uint32_t {
    EN_CBCD_CBRDMSG_KEY_PEERCID = 0,  // u64
    EN_CBCD_CBRDMSG_KEY_CAMERA = 0,   // u32; CBCD_ALL_CAMERAS in a list request
    EN_CBCD_CBRDMSG_KEY_MSGID = 10,   // text "%llu"
    EN_CBCD_CBRDMSG_KEY_FILENAME = 20,
    EN_CBCD_CBRDMSG_KEY_BEGIN = 30,   // 16-byte stru_COS_SYSTIME
    EN_CBCD_CBRDMSG_KEY_END = 40,
    EN_CBCD_CBRDMSG_KEY_PAGE = 50,
    EN_CBCD_CBRDMSG_KEY_PERPAGE = 60,
    EN_CBCD_CBRDMSG_KEY_FILETYPE = 70,
    EN_CBCD_CBRDMSG_KEY_RSPTYPE = 80,
};

using PFUN_CBCD_ONRECVCUSTOMDATA = uint32_t (*)(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLength);
using PFUN_CBCD_PTZMOVE = uint32_t (*)(uint64_t llidPeerCid, uint32_t uiCamera, uint32_t uiMoveType, uint32_t uiX,
                                       uint32_t uiY, uint32_t uiZ);
using PFUN_CBCD_TP_PROC = uint32_t (*)(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID,
                                       const char *pucCmdStr);
// The answer sender: the form of Tras_SendCmdChannelData.
using PFUN_CBCD_SEND = uint32_t (*)(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen,
                                    uint64_t ullFlags);

struct stru_CBCD_TP_ITEM {
    uint32_t uiReqId;
    uint32_t uiRspId;
    PFUN_CBCD_TP_PROC pfunProc;
};
constexpr uint32_t CBCD_TP_ROWS = 19;  // 18 commands and the end row
extern const stru_CBCD_TP_ITEM g_astCbcdTpCmdTable[CBCD_TP_ROWS];

// The context of a bind or unbind request, owned by its answer handler.
struct stru_CBCD_BIND_CTX {
    uint64_t llidPeerCid;
    uint64_t xxlMsgID;
    uint32_t uiReqId;
    char aucMid[64];
};

// ---- module ----
uint32_t Cbcd_Init();
uint32_t Cbcd_Start();
uint32_t Cbcd_Stop();
uint32_t Cbcd_Destroy();
uint32_t Cbcd_Mgr_Init();
uint32_t Cbcd_Mgr_Start();
uint32_t Cbcd_Mgr_Stop();
uint32_t Cbcd_Mgr_Destroy();
void Cbcd_SetFunOnRecvCustomData(PFUN_CBCD_ONRECVCUSTOMDATA pfunCb);
void Cbcd_Mgr_SetFunOnRecvCustomData(PFUN_CBCD_ONRECVCUSTOMDATA pfunCb);
PFUN_CBCD_ONRECVCUSTOMDATA Cbcd_Mgr_GetFunOnRecvCustomData();
// 1 while started.
uint32_t Cbcd_IsStarted();
uint32_t Cbcd_OnDRun(stru_COS_MSG *pstMsg, uint64_t *pxxlOut);
uint32_t Cbcd_OnRecvPidMsg(stru_COS_MSG *pstMsg);

// ---- receipt and dispatch ----
void Cbcd_OnRecvCmd(uint64_t llidPeerCid, const uint8_t *pucData, int32_t iLen, stru_TRAS_PEER *pstPeer);
void Cbcd_OnRecvCustomData(uint64_t llidPeerCid, const uint8_t *pucData, int32_t iLen, stru_TRAS_PEER *pstPeer);
// 0 acceptable; 1 too short; 2 NULL.
uint32_t Cbcd_PreTranslateMsg(const char *pucText);
// 0 posted; 1 failed. The text need not end in a zero byte: uiLen bytes at
// most are read.
uint32_t Cbcd_DispatchMsg(uint64_t llidPeerCid, const char *pucText, uint32_t uiLen);
uint32_t Cbcd_ProcTransferMsg(stru_COS_MSG *pstMsg);
// 0; 1 not JSON or no numeric "t"; 2 NULL argument.
uint32_t Cbcd_Parse_SimpleInfo(const char *pucText, uint32_t *puiReqId, uint64_t *pxxlMsgID);
const stru_CBCD_TP_ITEM *Cbcd_TP_FindCmd(uint32_t uiReqId);

// ---- answers ----
// The sender slot (NULL: the transport's command channel again).
void Cbcd_SetRspSender(PFUN_CBCD_SEND pfunSend);
uint32_t Cbcd_Rsp_SendToPeer(uint64_t llidPeerCid, const char *pucText);
uint32_t Cbcd_Rsp_ResultCode(uint64_t llidPeerCid, uint32_t uiRspId, uint64_t xxlMsgID, int32_t iStatus);
uint32_t Cbcd_Rsp_GetTime(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iSyncFlag, int32_t iTimeZone,
                          const char *pucTime);
uint32_t Cbcd_Rsp_GetSDCardInfo(uint64_t llidPeerCid, uint64_t xxlMsgID, uint64_t xxlTotal, uint64_t xxlFree);
uint32_t Cbcd_Rsp_GetWifiStatus(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iStatus);
uint32_t Cbcd_Rsp_BindSet(uint64_t llidPeerCid, uint32_t uiBindFlag, uint64_t xxlMsgID, int32_t iStatus);
uint32_t Cbcd_Rsp_ForUnSupportedVersion(uint64_t llidPeerCid, const char *pucText);

// ---- submit API (object interface, any thread) ----
uint32_t Cbcd_SubmitLocalTime(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iSyncFlag, int32_t iTimeZone,
                              const char *pucTime);
uint32_t Cbcd_SubmitResult(uint64_t llidPeerCid, uint64_t xxlMsgID, uint32_t uiReqId, int32_t iResult);
uint32_t Cbcd_SubmitSDCardInfo(uint64_t llidPeerCid, uint64_t xxlMsgID, uint64_t xxlTotal, uint64_t xxlFree);
uint32_t Cbcd_SubmitWifiStatus(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iStatus);
// 0 sent; 1 the send failed; 2 NULL data.
uint32_t Cbcd_SendCustomData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen);

// ---- handlers ----
uint32_t Cbcd_TP_SetLoginInfo(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_DelRecordFile(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_GetRecordFileList(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID,
                                   const char *pucCmdStr);
uint32_t Cbcd_TP_SetStreamQuality(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID,
                                  const char *pucCmdStr);
uint32_t Cbcd_TP_RequestIframe(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_GetTime(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_SetTime(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_SwitchCamTorch(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_CameraRotate(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_SwitchCamera(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_GetSDCardInfo(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_FormatSDCard(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_SetWifiConfig(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_GetWifiStatus(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_PtzMove(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_Unsupported(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_SetColMode(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);
uint32_t Cbcd_TP_BindSet(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr);

// ---- bind answers (account-service reply handlers) ----
uint32_t Cbcd_ProcBindRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvCtx);
uint32_t Cbcd_ProcUnBindRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvCtx);

// ---- PTZ hook ----
void Cbcd_CB_SetPtzMove(PFUN_CBCD_PTZMOVE pfunCb);
uint32_t Cbcd_CB_HasPtzMove();
uint32_t Cbcd_CB_PtzMove(uint64_t llidPeerCid, uint32_t uiCamera, uint32_t uiMoveType, uint32_t uiX, uint32_t uiY,
                         uint32_t uiZ);

// ---- checks shared with the tests ----
// 1 when the name has the form of a recording name (digits-digits-digits-
// digits-name.event, name of letters, digits and "_").
uint32_t Cbcd_IsRecordName(const char *pucName);
// 0 with the record filled for a valid "YYYY-MM-DD hh:mm:ss" text; 1 otherwise
// (the record is then zero).
uint32_t Cbcd_ParseTimeText(const char *pucText, struct stru_COS_SYSTIME *pstTime);

// ---- content parsers (0; 1 not JSON, no "c", a required member missing or a
// number out of range; 2 NULL argument). Text outs hold the sizes below. ----
constexpr uint32_t CBCD_USER_LEN = 32;
constexpr uint32_t CBCD_PWD_LEN = 64;
constexpr uint32_t CBCD_FILENAME_LEN = 256;
constexpr uint32_t CBCD_TIME_LEN = 32;
constexpr uint32_t CBCD_SSID_LEN = 32;
constexpr uint32_t CBCD_MID_LEN = 64;
uint32_t Cbcd_Parse_LoginInfo(const char *pucCmdStr, char *pucUser, char *pucPwd);
uint32_t Cbcd_Parse_DelRecordFile(const char *pucCmdStr, char *pucFileName, uint32_t *puiFileType, char *pucBegin,
                                  char *pucEnd);
uint32_t Cbcd_Parse_GetRecordVideoList(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiPage,
                                       uint32_t *puiPerPage, uint32_t *puiFileType, char *pucBegin, char *pucEnd);
uint32_t Cbcd_Parse_SetStreamQuality(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiStream,
                                     uint32_t *puiBitRate, uint32_t *puiFrameRate, uint32_t *puiIFrame,
                                     uint32_t *puiQuality);
uint32_t Cbcd_Parse_RequestIFrame(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiStream);
// The time zone is signed; it comes out as its 32-bit pattern.
uint32_t Cbcd_Parse_SetTime(const char *pucCmdStr, char *pucTime, uint32_t *puiTimeZone, uint32_t *puiSyncFlag);
uint32_t Cbcd_Parse_CameraRotate(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiRotate);
uint32_t Cbcd_Parse_SetWifi(const char *pucCmdStr, char *pucSsid, char *pucPassword, uint32_t *puiMode,
                            uint32_t *puiEncType);
// x, y and z are signed steps, out as their 32-bit patterns.
uint32_t Cbcd_Parse_PtzMove(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiMoveType, uint32_t *puiX,
                            uint32_t *puiY, uint32_t *puiZ);
// 1 only for a text that is not JSON.
uint32_t Cbcd_Parse_BindSet(const char *pucCmdStr, uint32_t *puiSet, uint32_t *puiAllow, char *pucMid);
uint32_t Cbcd_Parse_GetCameraSettings(const char *pucCmdStr, uint32_t *puiCamera);
uint32_t Cbcd_Parse_RmtCfgSet(const char *pucCmdStr, uint32_t *puiCfgType);

// ---- senders to the object interface (0 sent; 1 no message or a value
// not added; else the send's failure) ----
uint32_t Cbcd_SAMsg_UserInfo(const char *pucUser, const char *pucPwd);
uint32_t Cbcd_SAMsg_RequestIFrame(uint32_t uiCamera, uint32_t uiStream);
uint32_t Cbcd_SAMsg_SetStreamQuality(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, uint32_t uiCamera,
                                     uint32_t uiStream, uint32_t uiBitRate, uint32_t uiFrameRate,
                                     uint32_t uiQuality, uint32_t uiIFrame);
uint32_t Cbcd_SAMsg_SetTime(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, uint32_t uiSyncFlag,
                            uint32_t uiTimeZone, const char *pucTime);
uint32_t Cbcd_SAMsg_GetTime(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID);
uint32_t Cbcd_SAMsg_SwitchCamera(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID);
uint32_t Cbcd_SAMsg_CameraRotate(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, uint32_t uiCamera,
                                 uint32_t uiRotate);
uint32_t Cbcd_SAMsg_SwitchCameraTorch(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID);
uint32_t Cbcd_SAMsg_GetSDCardInfo(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID);
uint32_t Cbcd_SAMsg_FormatSDCard(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID);
uint32_t Cbcd_SAMsg_SetWifi(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, const char *pucSsid,
                            const char *pucPassword, uint32_t uiMode, uint32_t uiEncType);
uint32_t Cbcd_SAMsg_GetWifiStatus(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID);
uint32_t Cbcd_SAMsg_PtzMove(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, uint32_t uiCamera,
                            uint32_t uiMoveType, uint32_t uiX, uint32_t uiY, uint32_t uiZ);
uint32_t Cbcd_SAMsg_SetColMode(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID);
