// Inside the transport module only: tunnel slots (tras_slot.cpp) and peer
// tunnels (tras_tunnel.cpp), and the entry points of the channel and stream
// layers the tunnel calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tras_base.h"
#include "tras_channel_int.h"

enum EN_TRAS_SLOT_TYPE : uint8_t {
    EN_TRAS_SLOT_TYPE_LOCAL = 1,
    EN_TRAS_SLOT_TYPE_LOCAL_IN = 2,
    EN_TRAS_SLOT_TYPE_P2P = 4,
    EN_TRAS_SLOT_TYPE_P2P_IN = 8,
    EN_TRAS_SLOT_TYPE_PROXY = 16,
};

enum EN_TRAS_SLOT_STATE : uint8_t {
    EN_TRAS_SLOT_STATE_INIT = 0,
    EN_TRAS_SLOT_STATE_START = 1,
    EN_TRAS_SLOT_STATE_CONNECTING = 2,
    EN_TRAS_SLOT_STATE_CONNECTED = 3,
    EN_TRAS_SLOT_STATE_MATCHING = 4,
    EN_TRAS_SLOT_STATE_MATCHED = 5,
    EN_TRAS_SLOT_STATE_TESTING = 6,
    EN_TRAS_SLOT_STATE_TESTED = 7,
    EN_TRAS_SLOT_STATE_PROC = 8,
    EN_TRAS_SLOT_STATE_TIMEOUT = 32,
    EN_TRAS_SLOT_STATE_CLOSE = 48,
};

enum EN_TRAS_SLOT_SIGNAL : uint8_t {
    EN_TRAS_SLOT_SIGNAL_NONE = 0,
    EN_TRAS_SLOT_SIGNAL_START = 1,
    EN_TRAS_SLOT_SIGNAL_MATCHED = 2,
    EN_TRAS_SLOT_SIGNAL_TESTED = 3,
    EN_TRAS_SLOT_SIGNAL_CLOSE = 5,
};

enum EN_TRAS_PEER_STATE : uint8_t {
    EN_TRAS_PEER_STATE_INIT = 0,
    EN_TRAS_PEER_STATE_PREPARED = 1,
    EN_TRAS_PEER_STATE_PROC = 2,
    EN_TRAS_PEER_STATE_STOP = 3,
    EN_TRAS_PEER_STATE_AUTHERR = 4,
};

// Slot control message types and the tunnel data type.
constexpr uint16_t TRAS_MSG_TEST = 0x0001;
constexpr uint16_t TRAS_MSG_USED = 0x0002;
constexpr uint16_t TRAS_MSG_RELAY_TEST = 0x0004;
constexpr uint16_t TRAS_MSG_RELAY_MATCH = 0x0005;
constexpr uint16_t TRAS_MSG_CLOSE = 0x0007;
constexpr uint16_t TRAS_MSG_HEARTBEAT = 0x000F;
constexpr uint16_t TRAS_MSG_TEST_RSP = 0x0101;
constexpr uint16_t TRAS_MSG_USED_RSP = 0x0103;
constexpr uint16_t TRAS_MSG_RELAY_TEST_RSP = 0x0104;
constexpr uint16_t TRAS_MSG_RELAY_MATCHED = 0x0105;
constexpr uint16_t TRAS_MSG_HEARTBEAT_RSP = 0x010F;
constexpr uint16_t TRAS_MSG_DATA = 0x1000;
constexpr uint32_t TRAS_MSG_HEAD_LEN = 4;
constexpr uint32_t TRAS_MSG_MAX_LEN = 4095;  // a message's length field at most
constexpr uint32_t TRAS_DATA_MIN_LEN = 11;   // head, 6-byte channel head, "#"

// A state's printed name from a table of them; "?" for any other value.
struct TrasStateName {
    uint8_t state;
    const char *name;
};
template <size_t N>
const char *TrasStateNameOf(const TrasStateName (&table)[N], uint32_t uiState) {
    for (const TrasStateName &s : table) {
        if (s.state == uiState) return s.name;
    }
    return "?";
}

// Slots.
const char *Tras_SlotStateName(uint32_t uiState);
stru_TRAS_SLOT *Tras_SlotPop();
uint32_t Tras_SlotPush(stru_TRAS_SLOT *pstSlot);
uint32_t Tras_SlotCreateClient(stru_TRAS_SLOT **ppstSlot);
uint32_t Tras_SlotCreateServer(COS_SOCKET iSocket, uint32_t uiAddr, uint16_t usPort, stru_TRAS_SLOT **ppstSlot);
uint32_t Tras_SlotSetAddr(stru_TRAS_SLOT *pstSlot, const char *pucAddr, uint16_t usPort);
// An accepted slot whose first slot test has not been accepted yet.
bool Tras_SlotInTest(const stru_TRAS_SLOT *pstSlot);
// Shuts the oldest slots still in their test that sent no byte until at
// most uiKeep are left; slots that sent some go too, oldest first, only past
// uiKeep + TRAS_TEST_SLOTS_MAX. The number dropped.
uint32_t Tras_SlotDropOldestInTest(stru_TRAS_BASE *pstBase, uint32_t uiKeep);
uint32_t Tras_SlotSetRecvCallback(stru_TRAS_SLOT *pstSlot, PFUN_TRAS_SLOT_RECV pfun);
uint32_t Tras_SlotConnect(stru_TRAS_SLOT *pstSlot);
uint32_t Tras_SlotProcessState(stru_TRAS_SLOT *pstSlot, int64_t tNow);
uint32_t Tras_SlotSetClose(stru_TRAS_SLOT *pstSlot);
uint32_t Tras_SlotClose(stru_TRAS_SLOT **ppstSlot);
int32_t Tras_SlotAddSendBuffer(stru_TRAS_SLOT *pstSlot, const void *pData, uint32_t uiLen);
int32_t Tras_SlotAddSendBufferV(stru_TRAS_SLOT *pstSlot, const void *const *ppData, const uint32_t *puiLen,
                                uint32_t uiCount, uint8_t ucForce);
uint32_t Tras_SlotFreeSentBuffer(stru_TRAS_SLOT *pstSlot);
int32_t Tras_SlotSendBuffer(stru_TRAS_SLOT *pstSlot, uint8_t *pucMore);
int32_t Tras_SlotSendData(stru_TRAS_SLOT *pstSlot, const void *pData, uint32_t uiLen);
uint32_t Tras_SlotGetRecvBuffer(stru_TRAS_SLOT *pstSlot, uint8_t ucReset, stru_TRAS_SOCKBUF **ppstBuf);
uint32_t Tras_SlotCopy(stru_TRAS_SLOT *pstSlot, stru_TRAS_SOCKBUF *pstSockBuf);
// Shuts the socket down and raises the close signal; the descriptor itself
// is closed only by Tras_SlotClose, once no pass can still use it.
void Tras_SlotShutSocket(stru_TRAS_SLOT *pstSlot);
// A slot control message of the given type at its full length (head
// included); 0 handled, 1 the slot was told to close.
uint32_t Tras_SlotOnCtrlMsg(stru_TRAS_SLOT *pstSlot, uint16_t usType, const uint8_t *pucMsg, uint32_t uiLen);
uint32_t Tras_SlotSendHeartbeat(stru_TRAS_SLOT *pstSlot);
// Chain buffers at most, sent and waiting (the hard limit past forced appends).
constexpr uint32_t TRAS_SLOT_CHAIN_MAX = 64;

// Tunnels.
uint32_t TrasTunnel_CreateSlot(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const char *pucAddr, uint16_t usPort,
                               uint8_t ucSlotType, uint64_t llidProxyConnId);
int32_t TrasTunnel_OnSlotRecv(stru_TRAS_SLOT *pstSlot);
uint32_t TrasTunnel_SendTestBuffer(stru_TRAS_SLOT *pstSlot);
int32_t TrasTunnel_SendMsg(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucData, uint32_t uiLen,
                           uint8_t ucForce);
int32_t TrasTunnel_SendMsgWithData(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, const uint8_t *pucHead,
                                   uint32_t uiHeadLen, const uint8_t *pucData, uint32_t uiDataLen, uint8_t ucForce);
uint32_t TrasTunnel_ResetSubFlag(stru_TRAS_BASE *pstBase);
const char *TrasTunnel_PeerStateName(uint32_t uiState);

// The media sending beside the tunnel (tras_stream_media.cpp); channels: tras_channel_int.h.
// ContinueStreamSend returns the packets that a slot switch dropped after
// some of their bytes had been written (on the slot that carried the
// stream before); puiDone is set while a packet stays partly sent.
uint32_t TrasTunnel_ContinueStreamSend(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_SLOT *pstSlot,
                                       uint32_t *puiDone);
int32_t TrasTunnel_StartStreamSend(stru_TRAS_BASE *pstBase, stru_TRAS_PEER *pstPeer, stru_TRAS_SLOT *pstSlot);
uint32_t TrasServer_SendConnRequest(stru_TRAS_BASE *pstBase, uint64_t llidPeerCid, uint8_t ucNetType);
// 1 while a linked slot names the peer (such a peer is never freed).
uint32_t TrasTunnel_PeerNamedBySlot(stru_TRAS_BASE *pstBase, const stru_TRAS_PEER *pstPeer);
