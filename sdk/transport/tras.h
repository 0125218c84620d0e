// The transport's face to the rest of the SDK: life cycle, callback setters,
// identity and modes, peers and their limits, deployment settings, the URL
// splitter and the monotonic seconds every client of the transport uses.
//
// Every function is a short synchronous operation on the transport base
// (tras_base.h); the work it asks for happens on the transport threads.
// Flags it sets are atomics read by those threads on their next pass.
// Results: 0 done, 1 no base or no such peer, 2 bad argument.
#pragma once

#include <cstdint>

// Callback types; each runs on the thread its comment names.
using PFUN_TRAS_SERVER_STATE = void (*)(uint8_t ucState);                        // event thread
using PFUN_TRAS_AUTHER_STATE = void (*)(uint8_t ucState, uint32_t uiErrCode);    // event thread
using PFUN_TRAS_REGCID = void (*)(uint64_t llidCid, const uint8_t *pucRegInfo);  // event thread
using PFUN_TRAS_PEER_STATE = void (*)(uint64_t llidPeerCid, uint32_t uiValue);   // event thread
using PFUN_TRAS_LANSEARCH = void (*)(uint64_t llidPeerCid, const char *pucName, uint8_t ucOsType);
struct stru_TRAS_PEER;
using PFUN_TRAS_CHANNEL_DATA = void (*)(uint64_t llidPeerCid, const uint8_t *pucData, int32_t iLen,
                                        stru_TRAS_PEER *pstPeer);                // receive thread
using PFUN_TRAS_SERVICE_DATA = void (*)(uint64_t llidPeerCid, int32_t iChannelId, const uint8_t *pucData,
                                        int32_t iLen);
using PFUN_TRAS_SERVICE_STATE = void (*)(uint64_t llidPeerCid, int32_t iChannelId, int32_t iState);

enum EN_TRAS_BASE_TYPE : uint8_t {
    EN_TRAS_BASE_STREAMER = 0,
    EN_TRAS_BASE_VIEWER = 1,
};

enum EN_TRAS_SERVER_STATE : uint8_t {
    EN_TRAS_SERVER_STATE_INIT = 0,
    EN_TRAS_SERVER_STATE_STARTCONN = 2,
    EN_TRAS_SERVER_STATE_CONNECTING = 3,
    EN_TRAS_SERVER_STATE_CONNECTED = 4,
    EN_TRAS_SERVER_STATE_REGISTING = 5,
    EN_TRAS_SERVER_STATE_REGISTED = 6,
    EN_TRAS_SERVER_STATE_ALLOCING = 7,
    EN_TRAS_SERVER_STATE_ALLOCTED = 8,
    EN_TRAS_SERVER_STATE_CONNERR = 17,
    EN_TRAS_SERVER_STATE_REGISTERR = 18,
    EN_TRAS_SERVER_STATE_ALLOCERR = 19,
    EN_TRAS_SERVER_STATE_INTERUPT = 20,
    EN_TRAS_SERVER_STATE_TIMEOUT = 23,
};

enum EN_TRAS_AUTHER_STATE : uint8_t {
    EN_TRAS_AUTHER_STATE_INIT = 0,
    EN_TRAS_AUTHER_STATE_QUERY = 10,
    EN_TRAS_AUTHER_STATE_AUTHERD = 11,
    EN_TRAS_AUTHER_STATE_REGIST = 12,
    EN_TRAS_AUTHER_STATE_ERR = 100,
};

enum EN_TRAS_SUB_STATE : uint8_t {
    EN_TRAS_SUB_STATE_UNKNOWN = 1,
    EN_TRAS_SUB_STATE_ONLINE = 2,
    EN_TRAS_SUB_STATE_CANUSE = 3,
    EN_TRAS_SUB_STATE_OFFLINE = 16,
    EN_TRAS_SUB_STATE_WRONGSECRET = 17,
    EN_TRAS_SUB_STATE_QUERYREFUSED = 19,
    EN_TRAS_SUB_STATE_QUERYREFUSED2 = 20,
};

constexpr uint32_t TRAS_MAX_SESSION = 128;   // peer sessions a base serves at most
constexpr uint32_t TRAS_HOST_LEN = 64;       // host fields: 63 characters and the end mark
constexpr uint32_t TRAS_USRINFO_MAX = 255;   // user name followed by password, characters
constexpr uint32_t TRAS_SUBINFO_LEN = 16;    // subscription secret, bytes

// Where this deployment's lookup services live. Set before Tras_Init; an
// empty host name skips that lookup with one log line.
struct stru_TRAS_DEPLOY_CFG {
    char acLookupHost[2][TRAS_HOST_LEN];  // auth-address lookup server, tried in order
    char acLookupIp[TRAS_HOST_LEN];       // its fixed IPv4 text, the last resort
    uint16_t usLookupPort;
    char acAuthHost[2][TRAS_HOST_LEN];    // auth server, the lookup's fallback
    uint16_t usAuthPort;
    char acPubIpHost[TRAS_HOST_LEN];      // public-address service
    uint16_t usPubIpPort;
    char acRegionHost[TRAS_HOST_LEN];     // region service
    uint16_t usRegionPort;
    uint16_t usLanListenPort;             // a streamer listens here for searches
    uint16_t usLanReplyPort;              // viewers hear answers here
    char acLanBroadcast[TRAS_HOST_LEN];
    // 1 (default): ask the gateway for a port mapping; its discovery is a
    // multicast on the host's network, which tests and the tool turn off.
    uint8_t ucUpnpEnable;
};

// The defaults: no host names, port 80 for every HTTP service, LAN ports
// 5544 and 5566, broadcast 255.255.255.255, UPnP on.
void Tras_DefaultDeployCfg(stru_TRAS_DEPLOY_CFG *pstCfg);
// 0; 1 while a base exists (the settings are read at init); 2 for NULL.
uint32_t Tras_SetDeployCfg(const stru_TRAS_DEPLOY_CFG *pstCfg);
void Tras_GetDeployCfg(stru_TRAS_DEPLOY_CFG *pstCfg);

// Manual mode (tests and the tool): Tras_Init makes the base without its
// four threads; the caller drives TrasBase_FlowPass and the other passes.
// Set before Tras_Init; 1 while a base exists.
uint32_t Tras_SetManualMode(uint32_t uiOn);

// Monotonic seconds for every elapsed-time check of the transport and its
// clients: derived wrap-safely from the OS millisecond tick, never going
// back, and starting far enough above 0 that a stored 0 reads as "long ago".
int64_t Tras_GetMonoSec();

// Life cycle.
uint32_t Tras_Init(uint8_t ucBaseType);
uint32_t Tras_Destroy();
uint32_t Tras_Start();
uint32_t Tras_Stop();

// Callback setters.
uint32_t Tras_SetServerCallback(PFUN_TRAS_SERVER_STATE pfunServer, PFUN_TRAS_AUTHER_STATE pfunAuther,
                                PFUN_TRAS_REGCID pfunRegCid);
uint32_t Tras_SetPeerCallback(PFUN_TRAS_PEER_STATE pfunState, PFUN_TRAS_PEER_STATE pfunPub,
                              PFUN_TRAS_PEER_STATE pfunUpdate);
uint32_t Tras_SetPeerLansearchCalback(PFUN_TRAS_LANSEARCH pfunLanSearch);
uint32_t Tras_SetCmdChannelCallback(PFUN_TRAS_CHANNEL_DATA pfunData);
uint32_t Tras_SetCfgChannelCallback(PFUN_TRAS_CHANNEL_DATA pfunData);
uint32_t Tras_SetMediaChannelCallback(PFUN_TRAS_CHANNEL_DATA pfunData);
uint32_t Tras_SetExtraChannelCallback(PFUN_TRAS_CHANNEL_DATA pfunData);

// Channels. The fixed-class senders hand one message of the command
// (0x4000), configuration (0xA000), media (0x2000) or extra (0x8000) class
// to the peer's tunnel; the length becomes the count accepted (0 when flow
// control refused an unforced send). Flags: 1 forces the message past the
// send chain's limit. 0 done (also when refused), 1 no base, no peer or
// the send failed, 2 bad argument. Any thread.
uint32_t Tras_SendCmdChannelData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen, uint64_t ullFlags);
uint32_t Tras_SendCfgChannelData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen, uint64_t ullFlags);
uint32_t Tras_SendMediaChannelData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen,
                                   uint64_t ullFlags);
uint32_t Tras_SendExtraChannelData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen,
                                   uint64_t ullFlags);

// Custom services: registered by name (found again by name, callbacks
// replaced); their channels carry stream data to the data callback
// (receive thread) and report their states to the state callback (event
// thread): 1 creating, 2 open, 3 closed.
uint32_t Tras_RegisterServiceChannel(const char *pucName, const char *pucVersion, PFUN_TRAS_SERVICE_STATE pfunState,
                                     PFUN_TRAS_SERVICE_DATA pfunData, uint32_t *puiServiceId);
uint32_t Tras_CreateServiceChannel(uint32_t uiServiceId, uint64_t llidPeerCid, void *pvUserValue,
                                   uint32_t *puiChannelId);
// Sends on an open channel (1 before the peer answered); the length becomes
// the count accepted, or 0 with result 1.
uint32_t Tras_SendServiceChannelData(uint64_t llidPeerCid, uint32_t uiChannelId, const uint8_t *pucData,
                                     uint32_t *puiLen, uint64_t ullFlags);
uint32_t Tras_GetServiceChannelUserData(uint64_t llidPeerCid, uint32_t uiChannelId, void **ppvUserValue);
uint32_t Tras_GetServiceChannelServiceId(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t *puiServiceId);
// The peer's service version text, cut to fit and NUL-terminated in the buffer.
uint32_t Tras_GetServiceChannelText(uint64_t llidPeerCid, uint32_t uiChannelId, char *pucText, uint32_t uiSize);
uint32_t Tras_CloseChannel(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiCloseTag);
uint32_t Tras_FreeServiceChannel(uint64_t llidPeerCid, uint32_t uiChannelId);

// Identity, publication and modes.
uint32_t Tras_SetUsrInfo(const char *pucUser, const char *pucPwd);
uint32_t Tras_SetCidInfo(uint32_t uiNeedReg, uint64_t llidCid, const uint8_t *pucDigest);
uint32_t Tras_SetLocalIp(const char *pucIp);
uint32_t Tras_SetOwnPubState(uint8_t ucValue);
uint32_t Tras_SetUpdateState(uint64_t llidPeerCid, uint32_t uiBits);
uint32_t Tras_SetDevBaseInfChgFlag();
uint32_t Tras_SetServerHeartType(uint8_t ucType);
uint32_t Tras_SetLanWorkModule(uint32_t uiMode);
uint32_t Tras_SetLanPeerIp(const char *pucIp);
uint32_t Tras_StartLanSearch();
uint32_t Tras_StopLanSearch();

// Sessions and peers.
uint32_t Tras_SetMaxSessionNum(uint32_t uiNum);
uint32_t Tras_GetCurrentSessionCount(uint32_t *puiNum);
uint32_t Tras_GetCurrentSessionCids(uint64_t *pllidCids, uint32_t *puiCount);
uint32_t Tras_GetPeerSlotType(uint64_t llidPeerCid);
uint32_t Tras_GetPeerSubState(uint64_t llidPeerCid, uint32_t *puiState);
uint32_t Tras_IsPeerInLan(uint64_t llidPeerCid);
uint32_t Tras_SetSubInfo(uint64_t llidPeerCid, const uint8_t *pucSubInfo, uint8_t ucNetType);
uint32_t Tras_RmvSubInfo(uint64_t llidPeerCid);

// Splits "http://host[:port][/path]" (8 to 64 characters) into the host
// (copied into TRAS_HOST_LEN bytes) and the port (80 when none is given).
// 0; 1 for a bad URL; 2 for a NULL argument.
uint32_t Tras_UrlParse(const char *pucSerAddr, char *ucIpaddr, uint16_t *pUsPort);

// Alarm notices (synchronous POST to the message server, 15 s). The newer
// senders post the caller's JSON text to the own push address: 0; 2 without
// an own CID, text or push address; 1 for a bad address or a failed post.
uint32_t Tras_PushAlertV3(const char *pucJson);
uint32_t Tras_MailAlertV3(const char *pucJson);
// The older senders post to the base's push host; 1 when none is set.
uint32_t Tras_PushAlert(uint32_t uiType, uint32_t uiIndex, const char *pucCamName, const char *pucDevName,
                        const char *pucDateTime);
uint32_t Tras_MailAlert(uint32_t uiType, uint32_t uiIndex, const char *pucCamName, const char *pucDevName,
                        const char *pucDateTime, const char *pucReceiver);

// Server addresses from outside (lookup and route answers) are stored only
// when this answers 1: host name, IPv4 or IPv6 text, optional ":port" (1 to
// 65535), at most uiMaxLen characters, no spaces or control characters;
// TRAS_ADDR_HTTP also allows an "http://" prefix, TRAS_ADDR_PATH a path.
constexpr uint32_t TRAS_ADDR_HTTP = 1;
constexpr uint32_t TRAS_ADDR_PATH = 2;
constexpr uint32_t TRAS_ADDR_STORE_MAX = 255;  // the store's address field
constexpr uint32_t TRAS_ADDR_LINE_MAX = 63;    // an address of a lookup answer line
uint32_t Tras_CheckServAddr(const char *pucAddr, uint32_t uiMaxLen, uint32_t uiFlags);
