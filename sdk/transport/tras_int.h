// Shared inside the transport module only: the entry points the layers
// call of each other (slots, tunnels, server link, LAN search, UPnP,
// authentication, HTTP client; channels in tras_channel_int.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tras_base.h"
#include "tras_channel_int.h"
#include "tras_http.h"
#include "tras_slot.h"

// A visit's start in the peer store (its add) and a visit's end (the check
// that no peer of the CID is here again, and the removal) hold this, so an
// end decided before a new visit began never takes that visit's record.
// Taken before hPeerMutex, never with it held.
std::mutex &TrasPeer_VisitMutex();

// Server link.
uint32_t TrasServer_GetLocalIp(stru_TRAS_BASE *pstBase);
uint32_t TrasServer_Listen(stru_TRAS_BASE *pstBase);
uint32_t TrasServer_ProcState(stru_TRAS_BASE *pstBase, int64_t tNow);
uint32_t TrasServer_ProcServRecv(stru_TRAS_BASE *pstBase, int64_t tNow);
uint32_t TrasServer_CheckConnect(stru_TRAS_BASE *pstBase);
uint32_t TrasServer_ProcListenAccept(stru_TRAS_BASE *pstBase, int64_t tNow);
uint32_t TrasServer_Connect(stru_TRAS_BASE *pstBase, int64_t tNow);
// Parses every whole message in the receive buffer: 0 all taken, 1 waiting
// for more bytes, TRAS_SERVER_PARSE_DROPPED when a bad message dropped the
// link (buffer emptied, INTERUPT).
constexpr uint32_t TRAS_SERVER_PARSE_DROPPED = 3;
uint32_t TrasServer_ParseServerMsg(stru_TRAS_BASE *pstBase);
uint32_t TrasServer_SendBuffer(stru_TRAS_BASE *pstBase);
uint32_t TrasServer_SendRegisterRequest(stru_TRAS_BASE *pstBase);
uint32_t TrasServer_SendAllocateRequest(stru_TRAS_BASE *pstBase);
uint32_t TrasServer_SendInfoPubRequest(stru_TRAS_BASE *pstBase);
uint32_t TrasServer_SendSubZelRequest(stru_TRAS_BASE *pstBase, int64_t tNow);
uint32_t TrasServer_SendHeartBeatRequest(stru_TRAS_BASE *pstBase);
// Tunnels and channels, from their own threads: 1 unless the link is
// ALLOCTED. The relayed length becomes 0 when the send buffer lacks room.
uint32_t TrasServer_SendConnRequest(stru_TRAS_BASE *pstBase, uint64_t llidPeerCid, uint8_t ucNetType);
uint32_t TrasServer_SendTurnMsg(stru_TRAS_BASE *pstBase, uint8_t ucChannel, uint64_t llidPeerCid,
                                const uint8_t *pucData, uint32_t *puiLen);
// Handlers; the message's least length was checked by the parser.
uint32_t TrasServer_ProcessInfoPubMsg(stru_TRAS_BASE *pstBase, const uint8_t *pucMsg, uint32_t uiLen);
uint32_t TrasServer_OnConnCmd(stru_TRAS_BASE *pstBase, const uint8_t *pucMsg);
// Authentication and address lookups.
uint32_t Tras_ProcAuther(stru_TRAS_BASE *pstBase, int64_t tNow);
uint32_t Tras_CancelAutherReq(stru_TRAS_BASE *pstBase);
// Need-list lookups: each starts an asynchronous GET and answers 0 when
// it started (or was not needed), 1 when it could not; the answer lands in
// ucLookupState / ucIpInfoState.
uint32_t TrasAddr_GetServAddr(stru_TRAS_BASE *pstBase);
uint32_t Tras_GetLocalIpInfo(stru_TRAS_BASE *pstBase);
uint32_t Tras_LoadCidInfo();
// LAN search and UPnP.
uint32_t TrasLanSearch_Listen();
uint32_t TrasLanSearch_ProcRecv(stru_TRAS_BASE *pstBase);
uint32_t TrasLansearch_StartSearch();
uint32_t TrasLanSearch_SendReply(const char *pucAddr);
// Records a peer found on the LAN (within the peer cap).
uint32_t TrasBase_ProcLanSearch(uint64_t llidPeerCid, const char *pucName, uint8_t ucOsType, const char *pucAddr,
                                uint16_t usPort);
// Mapping result: 0 mapped, 1 no UPnP device, 2 no valid gateway, 12 not
// TCP or UDP, 13 no external address, else miniupnpc's error; called on the
// mapping thread with the LAN and external address texts and the ports.
using PFUN_TRAS_UPNP_RESULT = void (*)(int32_t iResult, const char *pucLanAddr, const char *pucExtAddr,
                                       uint32_t uiInPort, uint32_t uiExtPort, uint32_t uiUserData);
struct stru_TRAS_UPNP_REQ {
    char acProto[16];
    uint32_t uiInPort;
    uint32_t uiExtPort;
    uint32_t uiUserData;
    PFUN_TRAS_UPNP_RESULT pfunResult;
};
uint32_t Tras_UpnpAddMap(const char *pucProto, uint16_t usInPort, uint16_t usExtPort, uint32_t uiUserValue,
                         PFUN_TRAS_UPNP_RESULT pfunResult);
// 1 when the mapping thread started, 0 when it could not (request freed).
uint32_t Tras_UpnpMapStart(const char *pucProto, uint32_t uiInPort, uint32_t uiExtPort, uint32_t uiUserData,
                           PFUN_TRAS_UPNP_RESULT pfunResult);
// One attempt on the caller's thread; frees the request.
uint32_t Tras_UpnpMapProc(stru_TRAS_UPNP_REQ *pstReq);
// At destroy: waits briefly for an attempt in flight and joins the ended.
void Tras_UpnpEnd();
const char *Tras_UpnpCheckProto(const stru_TRAS_UPNP_REQ *pstReq);
void TrasBase_OnUpnpResult(int32_t iResult, const char *pucLanAddr, const char *pucExtAddr, uint32_t uiInPort,
                           uint32_t uiExtPort, uint32_t uiUserData);
// Tunnels, slots, channels, streams.
uint32_t TrasTunnel_ProcessState(stru_TRAS_BASE *pstBase, int64_t tNow);
uint32_t TrasTunnel_ProcessSlotState(stru_TRAS_BASE *pstBase, int64_t tNow);
int32_t TrasTunnel_ProcessRecv(stru_TRAS_BASE *pstBase, COS_FDSET hReadSet, COS_FDSET hWriteSet);
int32_t TrasTunnel_ProcessSend(stru_TRAS_BASE *pstBase, uint32_t *puiPending);
uint32_t TrasTunnel_ProcessEvent(stru_TRAS_BASE *pstBase);
uint32_t TrasTunnel_StopAll(stru_TRAS_BASE *pstBase, int64_t tNow);
uint32_t Tras_SlotClose(stru_TRAS_SLOT **ppstSlot);
// A slot for a connection the listen socket accepted (IPv4 address in
// network order, port in host order); the slot layer marks it connected and
// installs the tunnel's receive callback.
uint32_t Tras_SlotCreateServer(COS_SOCKET iSocket, uint32_t uiAddr, uint16_t usPort, stru_TRAS_SLOT **ppstSlot);

// The peer of that CID that is not removed; caller holds hPeerMutex (tras_peer.cpp).
stru_TRAS_PEER *TrasPeerInfo_FindLocked(stru_TRAS_BASE *pstBase, uint64_t llidCid);

// Appends a made service to the base's service list (tras_peer.cpp).
uint32_t TrasServiceInfo_Append(stru_TRAS_BASE *pstBase, stru_TRAS_SERVICE *pstService);

// Closes a base socket once, whoever gets there first (tras_base.cpp).
void TrasBase_CloseSock(std::atomic<COS_SOCKET> &sock);

// The user digest published to the server (tras_base.cpp).
void Tras_StoreUserDigest(stru_TRAS_BASE *pstBase, const char *pucUser, const char *pucPwd);

// Pool refills since start: lets tests see that steady pops and pushes
// allocate nothing.
uint64_t TrasBase_PoolAllocCount();

// The destruction's wait, after the base is cleared, for the answer
// handlers, address entries and gateway results that still hold it; false
// when one still does after a bound.
bool TrasAuther_WaitHandlers();

// The base for a caller on a thread that the destruction does not stop:
// counted before the base is looked up, so that the destruction, which
// clears the base first, either waits for the holder or the holder finds
// no base (NULL).
stru_TRAS_BASE *TrasBase_HoldEnter();
void TrasBase_HoldLeave();
class TrasBaseHold {
public:
    TrasBaseHold() : base_(TrasBase_HoldEnter()) {}
    ~TrasBaseHold() { TrasBase_HoldLeave(); }
    TrasBaseHold(const TrasBaseHold &) = delete;
    TrasBaseHold &operator=(const TrasBaseHold &) = delete;
    stru_TRAS_BASE *get() const { return base_; }

private:
    stru_TRAS_BASE *base_;
};

// Fuzz entry of the HTTP answer path: the bytes after a two-byte preamble
// run as one server answer through the parser, the body collection and, for
// a synchronous answer, the body cipher and the log redaction. Needs the
// client initialised. 1 when the answer finished, 0 when it failed cleanly,
// below 0 on a broken result.
int32_t Tras_Http_FuzzOne(const uint8_t *pucData, size_t uiSize);
