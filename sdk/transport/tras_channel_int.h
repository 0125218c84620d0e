// Inside the transport module only: channels over peer tunnels
// (tras_channel.cpp) and the public channel operations over them
// (tras_channel_api.cpp), plus the entry points of the stream layer that
// channels call (tras_stream*.cpp; the media packet halves are stand-ins in
// tras_stream_media_stub.cpp until they land).
//
// Wire: every tunnel data message carries one channel message, a 6-byte
// head (u16 class and type, u16 service id, u16 channel id, big-endian)
// and its body. Control messages open, refuse, close and announce; the
// four fixed classes go to the business callbacks without a channel;
// stream data belong to an open channel of a registered service.
//
// Locks: a peer's hChannelMutex guards its channel list and the text
// fields of its channels; channels are freed only on the flow thread under
// hPeerMutex (the state machine, a peer's destruction), so the event pass,
// which also runs under hPeerMutex, sees every channel of a peer stay put.
// The receive thread holds the peer's hChannelMutex while it works on a
// channel it looked up (stream data handlers included), never while it
// calls a business callback. Byte marks that cross threads are atomics.
// Lock order: hPeerMutex, a peer's hChannelMutex, then hServiceMutex or the
// tunnel's send locks (hSlotMutex, a slot's hMutex), then pool mutexes.
// Stream code called under hChannelMutex must not take hPeerMutex.
#pragma once

#include <cstdint>

#include "tras_base.h"

// The channel head's class and type: the high byte is the class.
enum EN_TRAS_CHANNEL_CLASS : uint16_t {
    EN_TRAS_CHANNEL_CLASS_CREATE_REQ = 0x0001,
    EN_TRAS_CHANNEL_CLASS_DESTROY_REQ = 0x0002,
    EN_TRAS_CHANNEL_CLASS_CREATE_RSP = 0x0101,
    EN_TRAS_CHANNEL_CLASS_UPDATE = 0x0200,
    EN_TRAS_CHANNEL_CLASS_STREAM = 0x1000,
    EN_TRAS_CHANNEL_CLASS_MEDIA = 0x2000,
    EN_TRAS_CHANNEL_CLASS_CMD = 0x4000,
    EN_TRAS_CHANNEL_CLASS_EXTRA = 0x8000,
    EN_TRAS_CHANNEL_CLASS_CFG = 0xA000,
};

enum EN_TRAS_CHANNEL_STATE : uint8_t {
    EN_TRAS_CHANNEL_STATE_INIT = 0,
    EN_TRAS_CHANNEL_STATE_CREATING = 1,
    EN_TRAS_CHANNEL_STATE_OPEN = 2,
    EN_TRAS_CHANNEL_STATE_CLOSED = 3,
};

// What has been asked of a channel.
enum EN_TRAS_CHANNEL_REQ : uint8_t {
    EN_TRAS_CHANNEL_REQ_NONE = 0,
    EN_TRAS_CHANNEL_REQ_CREATE = 1,   // create, asked here
    EN_TRAS_CHANNEL_REQ_CREATED = 2,  // accepted here or answered by the peer
    EN_TRAS_CHANNEL_REQ_CLOSE = 3,    // close, asked here
    EN_TRAS_CHANNEL_REQ_CLOSED = 4,   // closed by the peer, refused or replaced
};

enum EN_TRAS_SERVICE_ID : uint32_t {
    EN_TRAS_SERVICE_ID_RTSP = 1,
    EN_TRAS_SERVICE_ID_AUDIO = 2,
    EN_TRAS_SERVICE_ID_COMMAND = 3,
    EN_TRAS_SERVICE_ID_MONITOR = 11,
    EN_TRAS_SERVICE_ID_DUPLEX = 12,
};

// Least lengths of channel messages, head included.
constexpr uint32_t TRAS_CHANNEL_HEAD_LEN = 6;
constexpr uint32_t TRAS_CHANNEL_CREATE_REQ_LEN = 87;
constexpr uint32_t TRAS_CHANNEL_DESTROY_REQ_LEN = 7;
constexpr uint32_t TRAS_CHANNEL_CREATE_RSP_LEN = 28;
constexpr uint32_t TRAS_CHANNEL_CREATE_RSP_SHORT_LEN = 7;  // services 1 to 3: the status only
constexpr uint32_t TRAS_CHANNEL_UPDATE_LEN = 10;
constexpr uint32_t TRAS_CHANNEL_STREAM_MIN_LEN = 7;  // head and the "$"
constexpr uint32_t TRAS_CHANNEL_NAME_LEN = 64;       // service name field: 63 characters and the end mark
constexpr uint32_t TRAS_CHANNEL_VERSION_LEN = 16;    // version field: 15 characters and the end mark

// Caps: one peer's create requests must not exhaust the pools.
constexpr uint32_t TRAS_CHANNEL_PEER_MAX = 32;    // open channels of one peer
constexpr uint32_t TRAS_CHANNEL_TOTAL_MAX = 1024;  // channels taken from the pool in all

// Create response status.
constexpr uint8_t TRAS_CHANNEL_STATUS_CREATED = 0;
constexpr uint8_t TRAS_CHANNEL_STATUS_NO_SERVICE = 1;
constexpr uint8_t TRAS_CHANNEL_STATUS_FAILED = 5;
constexpr uint8_t TRAS_CHANNEL_CLOSE_UNKNOWN = 4;  // destroy flag answering traffic for no channel

// ParseMsg's result that drop-flags the slot (the tunnel prefers another).
constexpr int32_t TRAS_CHANNEL_PARSE_DROP = -100;

const char *TrasChannel_StateName(uint32_t uiState);

// Control messages, queued forced.
int32_t TrasChannel_SendCreateReq(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL *pstChannel,
                                  const stru_TRAS_SERVICE *pstService);
int32_t TrasChannel_SendCloseReq(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, uint32_t uiServiceId,
                                 uint32_t uiChannelId, uint8_t ucFlag);
// 0 queued on the tunnel or relayed through the server, 1 neither.
uint32_t TrasChannel_SendUpdateNotice(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, uint32_t uiState);

// Fixed classes (service and channel 0 in the head): the data length when
// queued, 0 refused by flow control, -1 failed. Any thread.
int32_t TrasChannel_SendCmdData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData,
                                uint32_t uiLen, uint8_t ucForce);
int32_t TrasChannel_SendCfgData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData,
                                uint32_t uiLen, uint8_t ucForce);
int32_t TrasChannel_SendMediaData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData,
                                  uint32_t uiLen, uint8_t ucForce);
int32_t TrasChannel_SendExtraData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData,
                                  uint32_t uiLen, uint8_t ucForce);
// Stream data of an open channel, with the peer's service and channel ids.
int32_t TrasChannel_SendStreamData(stru_TRAS_BASE *pstBase, stru_TRAS_CHANNEL *pstChannel, stru_TRAS_PEER *pstPeer,
                                   const uint8_t *pucData, uint32_t uiLen, uint8_t ucForce);

// One channel message on the receive thread: above 0 holds it, -100
// drop-flags the slot, anything else consumes it.
int32_t TrasChannel_ParseMsg(stru_TRAS_PEER *pstPeer, const uint8_t *pucMsg, uint32_t uiLen);
uint32_t TrasChannel_ProcessCreateRequest(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucMsg,
                                          uint32_t uiLen);
uint32_t TrasChannel_ProcessCreateResponse(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucMsg,
                                           uint32_t uiLen);
int32_t TrasChannel_ProcessDestroyRequest(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucMsg,
                                          uint32_t uiLen);

// State machine (flow thread, under hPeerMutex) and events (event thread,
// under hPeerMutex).
uint32_t TrasChannel_ProcessState(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL *pstChannel,
                                  int64_t tNow);
uint32_t TrasChannel_ProcessEvent(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer);
uint32_t TrasTunnel_CloseAllChannel(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, int64_t tNow);
uint32_t TrasTunnel_ProcessChannelState(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, int64_t tNow);
uint32_t TrasChannel_ReportClose(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL *pstChannel);
uint32_t TrasChannel_GetCount();

// Takes a stream record from the pool and links channel and stream both ways.
uint32_t TrasChannel_CreateStream(stru_TRAS_CHANNEL *pstChannel, stru_TRAS_STREAM **ppstStream);
// A peer record's destruction: the stream closes, the channel leaves the
// peer's list and returns to the pool.
uint32_t TrasChannel_Destroy(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL *pstChannel);
// Marks a channel to close with the tag; 1 when it is not there.
uint32_t TrasChannel_SetClose(stru_TRAS_CHANNEL *pstChannel, uint8_t ucCloseCode);

stru_TRAS_SERVICE *TrasServiceInfo_FindMonitor();
stru_TRAS_SERVICE *TrasServiceInfo_FindDuplex();

// The stream layer, as channels call it.
// The state step while the channel is OPEN (flow thread).
uint32_t TrasStream_ProcessState(stru_TRAS_STREAM *pstStream, int64_t tNow);
// The event step with the channel's state (event thread).
uint32_t TrasStream_ProcessEvent(uint64_t llidPeerCid, uint32_t uiChannelId, stru_TRAS_STREAM *pstStream,
                                 uint8_t ucChannelState);
// Closes the stream's handles and returns it to the pool.
uint32_t TrasStream_Destroy(stru_TRAS_STREAM *pstStream);
// A control message (second byte 200 or more) and a media packet (below
// 200); the media result above 0 asks to hold the message. Receive thread,
// under the peer's hChannelMutex.
uint32_t TrasStream_ParseProtocal(stru_TRAS_STREAM *pstStream, const uint8_t *pucMsg, uint32_t uiLen);
int32_t TrasStream_ParseData(stru_TRAS_STREAM *pstStream, const uint8_t *pucPacket, uint32_t uiLen);
// 1 when no media packet of the stream is partly written.
uint32_t TrasStream_IsSendFinished(stru_TRAS_STREAM *pstStream);
