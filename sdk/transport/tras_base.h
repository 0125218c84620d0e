// The transport base: the one record that holds the transport's state, its
// peers, services and pools, and the four threads that run it.
//
// Ownership: the base is made by TrasBase_Init and freed by TrasBase_Destroy,
// both serialised by one life-cycle lock (a destroy waits for a start in
// progress). Peers, services and pooled records belong to the base and are
// freed with it; a popped record belongs to its taker until pushed back.
//
// Threads: "TrasFlowThread" (state machines, the select over the server,
// listen and LAN sockets, the need-list), "TrasEventCBThread" (every server,
// auther and peer callback), "TunnelRecvThread" and "TunnelSendThread"; any
// thread calls the public interface. One pass of each thread is a function
// of its own (TrasBase_FlowPass, _EventPass, _RecvPass, _SendPass) returning
// the pause it asks for, so tests and the tool drive the base in manual mode.
//
// Locks: hPeerMutex guards the peer list (and each peer's idle stamp); each
// peer's hChannelMutex its channel list; each pool its own mutex;
// hSockBufMutex the socket-buffer pool; hSlotMutex the slot list. Order when
// two are held: hPeerMutex, then a peer's hChannelMutex, then a pool mutex.
// Byte flags that one thread sets for another are atomics (release on set,
// acquire on read where they hand over work).
#pragma once

#include <atomic>
#include <cstdint>

#include "cos_inet.h"
#include "cos_list.h"
#include "cos_thread.h"
#include "tras.h"
#include "tras_stream_pkt.h"

inline constexpr const char *TRAS_LOGSTR = "PID_TRAS";

constexpr uint32_t TRAS_SOCKBUF_DATA = 4096;    // bytes of one socket buffer
constexpr uint32_t TRAS_SOCKBUF_BATCH = 10;     // buffers added to an emptied pool at a time
constexpr uint32_t TRAS_RECORD_BATCH = 5;       // slots, channels, streams, file handles per refill
constexpr uint32_t TRAS_PEER_MAX = 256;         // vouched peer records kept at most; see TrasPeerInfo_FindAndCreate
constexpr uint32_t TRAS_PEER_UNVOUCHED_MAX = 64;  // and peers known only from their own word, apart
constexpr uint32_t TRAS_CHANNEL_ID_MAX = 4095;  // channel ids run 0..4095
constexpr uint32_t TRAS_SERVICE_ID_MAX = 4095;  // custom service ids run 16..4095, then 15
constexpr uint32_t TRAS_SERVICE_ID_FIRST = 15;
constexpr uint32_t TRAS_SELECT_MS = 50;         // flow select timeout
// Accepted connections that have not passed their slot test yet, at most:
// the oldest that has sent nothing is dropped for a newer one, so silent
// connections cannot hold every descriptor while real viewers wait. One
// that has sent any byte is kept until twice as many are in their test;
// past that the oldest go whatever they sent, so talkers stay bounded too.
constexpr uint32_t TRAS_TEST_SLOTS_MAX = 64;
constexpr uint32_t TRAS_ACCEPT_HOLD_MIN_MS = 50;    // accepting rests this long when out of descriptors,
constexpr uint32_t TRAS_ACCEPT_HOLD_MAX_MS = 1000;  // doubling up to this
constexpr uint32_t TRAS_IDLE_PAUSE_MS = 500;    // a waiting or stopped thread's pause
constexpr uint32_t TRAS_SOCK_PAUSE_MS = 50;     // flow pause when no socket was ready
constexpr uint32_t TRAS_EVENT_PAUSE_MS = 100;   // event pass pace while running
constexpr int64_t TRAS_HOUR_S = 3600;           // hourly LAN-socket retry and UPnP renewal
constexpr uint32_t TRAS_AUTHADDR_STEP_S = 6;    // auth-address lookups wait 6 s more per try ...
constexpr uint32_t TRAS_AUTHADDR_TRIES_MAX = 10;  // ... up to 60 s
constexpr uint32_t TRAS_AUTHADDR_REGION_WAIT = 3;  // tries that wait for the region when none is known

// Stop requests (ucStopReq): a halt (the auther's fatal state, no local
// address) leaves the flow stopped until a restart request; a logout
// (Tras_Stop) sends it back to wait for the next Tras_Start.
constexpr uint8_t TRAS_STOP_REQ_HALT = 1;
constexpr uint8_t TRAS_STOP_REQ_LOGOUT = 2;

// Pooled socket buffer; chains carry messages longer than one buffer.
struct stru_TRAS_SOCKBUF {
    uint16_t usOffset;  // first unconsumed byte
    uint16_t usLen;     // bytes held from usOffset on
    uint8_t aucData[TRAS_SOCKBUF_DATA];
    stru_TRAS_SOCKBUF *pstNext;
};

// Slot, channel, stream and file-handle records: the fields the base and the
// public interface use. Their owners' layers add the rest. Each embeds one
// list node, used by its pool while free and by its owner's list in use.
//
// A tunnel slot (tras_slot.cpp holds its contract). Popped zeroed from the
// pool, so no field has an initialiser; byte fields that cross threads are
// atomics, the chain pointers move under hMutex.
struct stru_TRAS_SLOT;
using PFUN_TRAS_SLOT_RECV = int32_t (*)(stru_TRAS_SLOT *pstSlot);
struct stru_TRAS_SLOT {
    std::atomic<uint8_t> ucConnecting;
    std::atomic<uint8_t> ucConnected;
    std::atomic<uint8_t> ucClosed;
    std::atomic<uint8_t> ucSendActive;
    std::atomic<uint8_t> ucWriting;
    std::atomic<uint8_t> ucSending;
    std::atomic<uint8_t> ucExtraBufNum;
    std::atomic<uint8_t> ucHbMissNum;
    std::atomic<uint8_t> enState;
    std::atomic<uint8_t> ucSlotType;  // 1, 2, 4, 8, 16 (connection kinds)
    std::atomic<uint8_t> ucSignal;
    std::atomic<uint8_t> ucHbNow;
    std::atomic<uint8_t> ucConflictLogged;  // its claim on a busy peer's tunnel was logged
    std::atomic<uint8_t> ucSendReleased;
    std::atomic<uint8_t> ucRecvReleased;
    std::atomic<uint8_t> ucRecvHeld;
    uint8_t ucCloseWaitNum;  // flow thread only
    std::atomic<uint8_t> ucDropFlag;
    // 1 for a slot made of an accepted connection, set by the accepting
    // thread before the slot is linked: only such slots are held to the cap
    // on slots in their test (TRAS_TEST_SLOTS_MAX).
    std::atomic<uint8_t> ucAccepted;
    // 1 once the receive thread found the socket readable (set before it
    // reads), read by the accept path under hSlotMutex: a test in the
    // buffer, whole or in part, shows the peer has spoken although the
    // socket holds nothing more.
    std::atomic<uint8_t> ucHeard;
    uint64_t llidProxyConnId;
    stru_TRAS_SOCKBUF *pstRecvBuf;  // receive thread only
    stru_TRAS_SOCKBUF *pstSendHead;  // the chain: under hMutex
    stru_TRAS_SOCKBUF *pstSendCur;
    stru_TRAS_SOCKBUF *pstSendTail;
    stru_TRAS_SOCKBUF *pstSpareBuf;  // one released buffer kept for the next growth: under hMutex
    std::atomic<uint32_t> uiChainBufNum;  // buffers linked in the chain
    std::atomic<COS_SOCKET> iSock;
    uint16_t usAddrType;
    uint16_t usPort;
    uint8_t aucAddr[16];
    std::atomic<int64_t> tStateTime;  // monotonic seconds
    std::atomic<int64_t> tDropTime;
    std::atomic<stru_TRAS_PEER *> pstPeer;
    std::atomic<PFUN_TRAS_SLOT_RECV> pfunRecv;
    stru_COS_MUTEX hMutex;
    stru_COS_LIST_NODE stNode;
};

struct stru_TRAS_STREAM;

// A channel over a peer's tunnel (tras_channel_int.h holds its contract).
// Popped zeroed from the pool; the one-byte marks and the peer's ids are
// atomics (written on the receive, flow and callers' threads), the version
// text moves under the peer's hChannelMutex.
struct stru_TRAS_CHANNEL {
    std::atomic<uint8_t> ucKind;       // 0 plain service; stream channels 1 (older media heads) or 2
    std::atomic<uint8_t> enState;      // EN_TRAS_CHANNEL_STATE
    std::atomic<uint8_t> enReq;        // EN_TRAS_CHANNEL_REQ
    std::atomic<uint8_t> ucCloseCode;  // destroy flag sent, or the refusing status
    std::atomic<uint8_t> ucEvent;      // a state change waits to be reported
    std::atomic<uint8_t> ucDataRecv;   // stream data arrived
    uint32_t uiChannelId;              // this side's id, set at creation
    uint32_t uiServiceId;
    std::atomic<uint32_t> uiPeerChannelId;
    std::atomic<uint32_t> uiPeerServiceId;
    uint64_t llidPeerCid;
    char aucPeerVersion[16];           // the peer's service version: under hChannelMutex
    int64_t tReqTime;                  // monotonic seconds the create request went out: flow thread
    stru_TRAS_STREAM *pstStream;       // stream channels only
    void *pvUserValue;                 // a plain service's channel: the creator's value
    stru_TRAS_PEER *pstPeer;
    stru_COS_LIST_NODE stNode;         // the peer's channel list, under hChannelMutex
};

// A stream record: tras_stream.h holds it. Its callbacks, kept in the base:
// (peer CID, channel id, state, code) and (peer CID, channel id, rate 1,
// rate 2), both on the event thread.
using PFUN_TRAS_STREAM_STATE = void (*)(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiState,
                                        uint32_t uiCode);
using PFUN_TRAS_STREAM_RATE = void (*)(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiRate1,
                                       uint32_t uiRate2);

// The recording reader of a file stream: tras_stream_pkt.h's file record
// (reader id and kind, and the packing state of its recording).
using stru_TRAS_FILEHANDLE = stru_TRAS_FILE_HANDLE;

struct stru_TRAS_PEER {
    std::atomic<uint8_t> enSubState{0};
    std::atomic<uint8_t> ucPubState{0};
    std::atomic<uint8_t> ucUpdateBits{0};
    std::atomic<uint8_t> ucTunnelState{0};
    std::atomic<uint8_t> ucLanFound{0};
    std::atomic<uint8_t> ucConnCmd{0};
    std::atomic<uint8_t> ucLanAddrState{0};
    std::atomic<uint8_t> ucExtAddrState{0};
    std::atomic<uint8_t> ucProxyReady{0};
    std::atomic<uint8_t> ucSubReq{0};
    std::atomic<uint8_t> ucRemoved{0};
    // 1 once the server introduced the peer (its connect command) or the user
    // added it; a peer known only from its own slot test or LAN packet is not.
    std::atomic<uint8_t> ucVouched{0};
    std::atomic<uint8_t> ucLanReported{0};
    std::atomic<uint8_t> ucStateEvent{0};
    std::atomic<uint8_t> ucPubEvent{0};
    std::atomic<uint8_t> ucUpdateEvent{0};
    std::atomic<uint8_t> ucOsType{0};
    std::atomic<uint8_t> ucConnReqMark{0};
    std::atomic<uint8_t> ucDevQueryMark{0};
    std::atomic<uint8_t> ucIpChgFlag{0};
    std::atomic<uint8_t> ucLanAddrChg{0};
    std::atomic<uint8_t> ucExtAddrChg{0};
    std::atomic<uint8_t> ucInfAddrState{0};
    std::atomic<uint8_t> ucCloudAddrState{0};
    std::atomic<uint8_t> ucPeerAddrWork{0};
    std::atomic<uint32_t> uiHbInterval{0};
    std::atomic<int64_t> tDevQueryTime{0};  // last device query of this peer (monotonic)
    std::atomic<uint32_t> uiInfAddrReqId{0};
    std::atomic<uint32_t> uiCloudAddrReqId{0};
    std::atomic<stru_TRAS_SLOT *> pstBestSlot{nullptr};
    stru_COS_MUTEX hChannelMutex{};
    stru_COS_LIST stChannelList{};  // guarded by hChannelMutex
    std::atomic<int64_t> tSubTime{0};
    std::atomic<int64_t> tCloudAddrDeadline{0};
    std::atomic<int64_t> tInfAddrDeadline{0};
    char acLanAddr[32]{};
    char acExtAddr[32]{};
    uint16_t usLanPort = 0;
    uint16_t usExtPort = 0;
    char acProxyIp[32]{};
    uint16_t usProxyPort = 0;
    uint8_t ucExtAddrValid = 0;
    std::atomic<uint8_t> ucNetType{0};
    uint64_t llidProxyConnId = 0;
    uint64_t llidPeerCid = 0;
    uint8_t aucSubInfo[TRAS_SUBINFO_LEN]{};  // written under hPeerMutex
    char acName[32]{};
    int64_t tLastUse = 0;  // monotonic seconds of the last lookup; guarded by hPeerMutex
    // Streamer: since when (monotonic seconds) nothing of the visit is left
    // open (no slot, channel or subscription), 0 while something is; the flow
    // thread's tunnel pass, under hPeerMutex.
    int64_t tVacantSince = 0;
    // The tunnel's own fields (tras_tunnel.cpp); times in monotonic seconds.
    std::atomic<uint8_t> ucInterrupted{0};
    std::atomic<uint8_t> ucProtoFlag{0};
    std::atomic<uint8_t> ucSwitchHold{0};
    std::atomic<uint8_t> ucSwitchHoldLen{0};
    std::atomic<uint8_t> ucOfflineReported{0};
    std::atomic<uint8_t> ucSlotSwitched{0};
    std::atomic<uint8_t> ucBestDropFlag{0};
    // The slot the send pass last wrote stream packets on: send thread only,
    // cleared when that pass releases the slot, and only compared against
    // the slots of the pass's snapshot, never followed on its own.
    stru_TRAS_SLOT *pstStreamSlot = nullptr;
    std::atomic<uint32_t> uiLastCloseChannelId{0};
    std::atomic<uint32_t> uiLastClosePeerChannelId{0};
    std::atomic<uint32_t> uiLastCloseTick{0};
    std::atomic<uint8_t> ucLastCloseSet{0};  // the three above name a channel closed here
    std::atomic<int64_t> tTunnelTime{0};
    std::atomic<int64_t> tInterruptTime{0};
    stru_COS_LIST_NODE stNode{};
};

struct stru_TRAS_SERVICE {
    uint32_t uiServiceId;
    char acName[64];
    char acVersion[16];
    std::atomic<PFUN_TRAS_SERVICE_STATE> pfunState;
    std::atomic<PFUN_TRAS_SERVICE_DATA> pfunData;
    stru_COS_LIST_NODE stNode;
};

// A pool of records of one kind: free records under their own mutex.
struct stru_TRAS_POOL {
    stru_COS_MUTEX hMutex;
    stru_COS_LIST stFree;
};

struct stru_TRAS_BASE {
    uint8_t ucBaseType = 0;
    std::atomic<uint8_t> ucRunStatus{0};
    std::atomic<uint8_t> ucThreadRun{0};
    std::atomic<uint8_t> ucFlowState{0};
    std::atomic<uint8_t> ucNeedLocalIp{0};
    std::atomic<uint8_t> ucNeedAuthAddr{0};
    std::atomic<uint8_t> ucNeedListen{0};
    std::atomic<uint8_t> ucLanListenState{0};
    std::atomic<uint8_t> ucNeedUpnp{0};
    std::atomic<uint8_t> ucNeedLanSearch{0};
    std::atomic<uint8_t> enServerState{0};
    std::atomic<uint8_t> ucStartFlag{0};  // set by Tras_Start, cleared by Tras_Stop
    std::atomic<uint8_t> ucSrvConnecting{0};
    std::atomic<uint8_t> ucSrvConnected{0};
    std::atomic<uint8_t> ucRegisterResult{0};
    std::atomic<uint8_t> ucAllocResult{0};
    std::atomic<uint8_t> ucInfoPubState{0};
    std::atomic<uint8_t> ucStatePubState{0};
    std::atomic<uint8_t> ucOwnPubState{0};
    std::atomic<uint8_t> ucOwnUpdateState{0};
    std::atomic<uint8_t> ucStopReq{0};    // TRAS_STOP_REQ_HALT or _LOGOUT
    std::atomic<uint8_t> ucResumeReq{0};
    std::atomic<uint8_t> ucHbDue{0};
    std::atomic<uint8_t> ucHbOutstanding{0};
    std::atomic<uint8_t> ucSrvStateEvent{0};
    std::atomic<uint8_t> ucRegCidEvent{0};
    std::atomic<uint8_t> ucLanSearching{0};
    std::atomic<uint8_t> ucUpnpMapped{0};
    std::atomic<uint8_t> ucHeartType{0};
    std::atomic<uint8_t> ucConnFailNum{0};
    std::atomic<uint8_t> ucNetType{0};
    std::atomic<uint8_t> ucRestartReq{0};
    std::atomic<uint8_t> ucAuthAddrTries{0};
    std::atomic<uint8_t> ucLanWorkModule{0};
    std::atomic<uint16_t> usChannelCount{0};
    std::atomic<uint8_t> ucNeedIpInfo{0};
    std::atomic<uint8_t> ucDevUpdateState{0};
    std::atomic<int64_t> tAuthAddrTime{0};
    int64_t tHourTime = 0;       // flow thread only
    std::atomic<int64_t> tSrvStateTime{0};
    int64_t tCommReqTime = 0;    // flow thread only
    stru_TRAS_SOCKBUF *pstSrvSendBuf = nullptr;
    stru_TRAS_SOCKBUF *pstSrvRecvBuf = nullptr;
    COS_THREAD hFlowThread = nullptr;
    COS_THREAD hTunnelRecvThread = nullptr;
    COS_THREAD hTunnelSendThread = nullptr;
    COS_THREAD hEventThread = nullptr;
    std::atomic<COS_SOCKET> iListenSock{COS_INVALID_SOCKET};
    uint32_t uiAcceptHoldUntil = 0;  // flow thread only: tick before which accepting rests
    uint32_t uiAcceptHoldMs = 0;     // flow thread only: the last rest, 0 after a good accept
    std::atomic<COS_SOCKET> iSrvSock{COS_INVALID_SOCKET};
    std::atomic<COS_SOCKET> iLanSock{COS_INVALID_SOCKET};
    char acSrvHost[TRAS_HOST_LEN]{};
    char acPushHost[TRAS_HOST_LEN]{};
    uint16_t usPushPort = 0;
    uint16_t usSrvPort = 0;
    char acLocalIp[TRAS_HOST_LEN]{};  // guarded by hAddrMutex
    char acUpnpExtIp[TRAS_HOST_LEN]{};
    char acLanPeerIp[TRAS_HOST_LEN]{};  // guarded by hAddrMutex
    uint16_t usListenPort = 0;
    uint16_t usExtPort = 0;
    std::atomic<uint32_t> uiPeerCount{0};
    std::atomic<uint32_t> uiSlotCount{0};
    std::atomic<uint32_t> uiStreamCount{0};
    uint32_t uiChannelIdSeq = 0;  // guarded by hChannelIdMutex
    uint32_t uiServiceIdSeq = 0;  // guarded by hServiceMutex
    uint8_t aucUserDigest[16]{};  // guarded by hAddrMutex
    uint8_t aucRegDigest[16]{};   // guarded by hAddrMutex
    uint8_t aucRegInfo[16]{};
    std::atomic<uint32_t> uiMaxSession{0};
    std::atomic<uint32_t> uiCurSession{0};
    uint32_t uiHttpHandle = 0;
    std::atomic<uint64_t> llidCid{0};
    std::atomic<PFUN_TRAS_SERVER_STATE> pfunServerState{nullptr};
    std::atomic<PFUN_TRAS_AUTHER_STATE> pfunAutherState{nullptr};
    std::atomic<PFUN_TRAS_REGCID> pfunRegCid{nullptr};
    std::atomic<PFUN_TRAS_PEER_STATE> pfunPeerState{nullptr};
    std::atomic<PFUN_TRAS_PEER_STATE> pfunPeerPub{nullptr};
    std::atomic<PFUN_TRAS_PEER_STATE> pfunPeerUpdate{nullptr};
    std::atomic<PFUN_TRAS_LANSEARCH> pfunLanSearch{nullptr};
    std::atomic<PFUN_TRAS_CHANNEL_DATA> pfunCmdChannel{nullptr};
    std::atomic<PFUN_TRAS_CHANNEL_DATA> pfunCfgChannel{nullptr};
    std::atomic<PFUN_TRAS_CHANNEL_DATA> pfunMediaChannel{nullptr};
    std::atomic<PFUN_TRAS_CHANNEL_DATA> pfunExtraChannel{nullptr};
    std::atomic<PFUN_TRAS_STREAM_STATE> pfunStreamState{nullptr};
    std::atomic<PFUN_TRAS_STREAM_RATE> pfunStreamRate{nullptr};
    stru_TRAS_SOCKBUF *pstSockBufPool = nullptr;  // guarded by hSockBufMutex
    stru_COS_MUTEX hSockBufMutex{};
    stru_COS_LIST stPeerList{};     // guarded by hPeerMutex
    stru_COS_LIST stSlotList{};     // guarded by hSlotMutex
    stru_COS_LIST stServiceList{};  // guarded by hServiceMutex
    stru_COS_MUTEX hSlotMutex{};
    stru_COS_MUTEX hPeerMutex{};
    stru_COS_MUTEX hServiceMutex{};
    stru_COS_MUTEX hChannelIdMutex{};
    stru_COS_MUTEX hAddrMutex{};
    stru_TRAS_POOL stSlotPool{};
    stru_TRAS_POOL stChannelPool{};
    stru_TRAS_POOL stStreamPool{};
    stru_TRAS_POOL stFileHandlePool{};
    // Auther block: written by the flow pass and by the answer handlers on
    // "HttpClientThread", hence atomics; acRegTs under hAddrMutex.
    std::atomic<uint8_t> ucAutherState{0};
    std::atomic<uint8_t> ucAutherEvent{0};
    std::atomic<uint32_t> uiAutherErr{0};
    std::atomic<uint8_t> ucSvcAddrState{0};
    std::atomic<uint8_t> ucDevQueryState{0};
    std::atomic<uint8_t> ucPeerQueryState{0};
    std::atomic<uint8_t> ucAuthAddrReqState{0};
    std::atomic<uint8_t> ucSvcFailNum{0};
    std::atomic<uint8_t> ucCidInfoSet{0};
    std::atomic<uint8_t> ucRegPollNum{0};
    std::atomic<uint8_t> ucInfAddrState{0};
    std::atomic<uint8_t> ucCloudAddrState{0};
    std::atomic<uint8_t> ucMsgAddrState{0};
    std::atomic<uint8_t> ucPeerAddrWork{0};
    std::atomic<uint8_t> ucQueryTries{1};
    std::atomic<uint32_t> uiRegistFlag{0};
    std::atomic<uint32_t> uiDevQueryReqId{0};
    std::atomic<uint32_t> uiDevRegistReqId{0};
    std::atomic<uint32_t> uiSvcAddrReqId{0};
    std::atomic<uint32_t> uiAuthAddrReqId{0};
    std::atomic<uint32_t> uiDevUpdateReqId{0};
    std::atomic<uint32_t> uiRegStatusReqId{0};
    std::atomic<uint32_t> uiInfAddrReqId{0};
    std::atomic<uint32_t> uiCloudAddrReqId{0};
    std::atomic<uint32_t> uiMsgAddrReqId{0};
    char acRegTs[TRAS_HOST_LEN]{};
    std::atomic<int64_t> tDevUpdate{0};
    std::atomic<int64_t> tRegist{0};
    std::atomic<int64_t> tSvcAddrDeadline{0};
    std::atomic<int64_t> tPeerQueryDeadline{0};
    std::atomic<int64_t> tDevQuery{0};
    std::atomic<int64_t> tAuthAddrQuery{0};
    std::atomic<int64_t> tRegPoll{0};
    std::atomic<int64_t> tCloudDeadline{0};
    std::atomic<int64_t> tMsgDeadline{0};
    std::atomic<int64_t> tInfDeadline{0};
    // The need-list lookups, run over the HTTP client's asynchronous GET:
    // 0 idle, 1 pending, 2 succeeded, 3 failed (set on "HttpClientThread").
    std::atomic<uint8_t> ucLookupState{0};
    std::atomic<uint8_t> ucIpInfoState{0};
    std::atomic<uint32_t> uiLookupHandle{0};
    // Flow thread's own: descriptor sets and the last socket pass result.
    COS_FDSET hReadSet = nullptr;
    COS_FDSET hWriteSet = nullptr;
    int32_t iLastSockRet = 1;
    // Receive and send threads' descriptor sets and burst counters.
    COS_FDSET hRecvReadSet = nullptr;
    COS_FDSET hRecvWriteSet = nullptr;
    uint32_t uiSendBurst = 0;
    uint32_t uiSendPasses = 0;
    uint8_t ucManual = 0;  // no threads: the caller drives the passes
};

stru_TRAS_BASE *TrasBase_Get();
stru_TRAS_BASE *TrasBase_Alloc();
uint32_t TrasBase_Init(uint8_t ucBaseType);
uint32_t TrasBase_Destroy();
uint32_t TrasBase_StartThread(stru_TRAS_BASE *pstBase);
uint32_t TrasBase_StopThread(stru_TRAS_BASE *pstBase);

// One pass of each thread; each returns the pause in ms it asks for.
uint32_t TrasBase_FlowPass(stru_TRAS_BASE *pstBase);
uint32_t TrasBase_EventPass(stru_TRAS_BASE *pstBase);
uint32_t TrasBase_RecvPass(stru_TRAS_BASE *pstBase);
uint32_t TrasBase_SendPass(stru_TRAS_BASE *pstBase);
// Ends the send thread's pause: live media are waiting (the media layer's
// stream-frame hook; any thread, also before and after the base lives).
void TrasBase_WakeSend();
// Ends the event thread's pause: a stream event is raised (any thread).
void TrasBase_WakeEvent();
// Ends the flow thread's pause: a channel or stream step is due (any thread).
void TrasBase_WakeFlow();
// Ends the receive thread's pause when it had no slot to read: a slot
// that starts connecting or was accepted is read at once.
void TrasBase_WakeRecv();
void TrasBase_ProcNeedReq(stru_TRAS_BASE *pstBase, int64_t tNow);
int32_t TrasBase_ProcSock(stru_TRAS_BASE *pstBase, COS_FDSET hReadSet, COS_FDSET hWriteSet, int64_t tNow);
void TrasBase_ProcStop(stru_TRAS_BASE *pstBase, int64_t tNow);

// Pools.
stru_TRAS_SLOT *TrasBase_PopSlot();
uint32_t TrasBase_PushSlot(stru_TRAS_SLOT *pstSlot);
stru_TRAS_CHANNEL *TrasBase_PopChannel();
uint32_t TrasBase_PushChannel(stru_TRAS_CHANNEL *pstChannel);
stru_TRAS_STREAM *TrasBase_PopStream();
uint32_t TrasBase_PushStream(stru_TRAS_STREAM *pstStream);
stru_TRAS_FILEHANDLE *TrasBase_PopFileHandle();
uint32_t TrasBase_PushFileHandle(stru_TRAS_FILEHANDLE *pstHandle);
void TrasBase_ClearSlotPool(stru_TRAS_BASE *pstBase);
void TrasBase_ClearChannelPool(stru_TRAS_BASE *pstBase);
void TrasBase_ClearStreamPool(stru_TRAS_BASE *pstBase);
void TrasBase_ClearFileHandlePool(stru_TRAS_BASE *pstBase);
uint32_t TrasBase_FreeChannel(stru_TRAS_CHANNEL *pstChannel);

// Socket buffers.
stru_TRAS_SOCKBUF *Tras_Malloc_SockBuf(uint32_t uiNum);
stru_TRAS_SOCKBUF *Tras_Malloc_SockBuf_Follow(stru_TRAS_SOCKBUF *pstChain, uint32_t uiNum);
stru_TRAS_SOCKBUF *TrasBase_PopSockBuf(stru_TRAS_SOCKBUF **ppstPool);
uint32_t TrasBase_PushSockBuf(stru_TRAS_SOCKBUF **ppstPool, stru_TRAS_SOCKBUF *pstChain);
uint32_t TrasBase_ResetSockBuf(stru_TRAS_SOCKBUF *pstChain);
uint32_t TrasBase_FreeSockBuf(stru_TRAS_SOCKBUF **ppstChain);
uint32_t TrasBase_LinkSockBuf(stru_TRAS_SOCKBUF *pstChain, stru_TRAS_SOCKBUF *pstTail);
// The base's pool under hSockBufMutex: what slots and the server link use.
stru_TRAS_SOCKBUF *TrasBase_TakeSockBuf(stru_TRAS_BASE *pstBase);
void TrasBase_GiveSockBuf(stru_TRAS_BASE *pstBase, stru_TRAS_SOCKBUF *pstChain);

// Peers.
// Finds or makes a peer the server introduced or the user added (an
// unvouched peer of that CID becomes vouched).
uint32_t TrasPeerInfo_FindAndCreate(uint64_t llidCid, stru_TRAS_PEER **ppstPeer, uint32_t *puiCreated);
// Finds a peer, or makes one known only from its own word (a slot test, a
// LAN answer); such peers are bounded apart and never push a vouched one out.
uint32_t TrasPeerInfo_FindAndCreateUnvouched(uint64_t llidCid, stru_TRAS_PEER **ppstPeer, uint32_t *puiCreated);
stru_TRAS_PEER *TrasPeerInfo_Find(uint64_t llidCid);
uint32_t TrasPeerInfo_Destroy(stru_TRAS_PEER *pstPeer);
void TrasBase_ClearPeerList(stru_TRAS_BASE *pstBase);

// Services.
uint32_t TrasServiceInfo_Create(const char *pucName, const char *pucVersion, stru_TRAS_SERVICE **ppstService);
stru_TRAS_SERVICE *TrasServiceInfo_FindByName(const char *pucName);
stru_TRAS_SERVICE *TrasServiceInfo_FindById(uint32_t uiServiceId);
uint32_t TrasServiceInfo_CreateStream(stru_TRAS_BASE *pstBase);
uint32_t TrasServiceInfo_Destroy(stru_TRAS_SERVICE *pstService);
void TrasBase_ClearServiceList(stru_TRAS_BASE *pstBase);

// Channels. Creation is refused past the caps of tras_channel_int.h.
uint32_t TrasChannel_Create(stru_TRAS_SERVICE *pstService, stru_TRAS_PEER *pstPeer,
                            stru_TRAS_CHANNEL **ppstChannel);
stru_TRAS_CHANNEL *TrasChannel_FindById(stru_TRAS_PEER *pstPeer, uint32_t uiChannelId);
stru_TRAS_CHANNEL *TrasChannel_FindByService(stru_TRAS_PEER *pstPeer, uint32_t uiServiceId,
                                             uint32_t uiPeerChannelId);

// The server link's pieces the base and the public interface use.
uint32_t TrasServer_SetLocalIP(stru_TRAS_BASE *pstBase, const char *pucIp);
uint32_t TrasServer_CloseSockets(stru_TRAS_BASE *pstBase);
const char *TrasServer_StateName(uint32_t uiState);
