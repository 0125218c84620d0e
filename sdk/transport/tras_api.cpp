// The transport's public interface over the base: life cycle, callback
// setters, identity and modes, peers and session limits, deployment
// settings, the monotonic seconds and the URL splitter.
//
// Each function reads TrasBase_Get once and works on that base; flags are
// atomics read by the transport threads on their next pass. Texts in the
// base are guarded by hAddrMutex, peer records by hPeerMutex. The deployment
// settings and the monotonic clock are process-wide, each under its own
// lock.
#include <cctype>
#include <cstring>
#include <mutex>

#include "cos_inetmgr.h"
#include "cos_log.h"
#include "cos_str.h"
#include "tras.h"
#include "tras_addr.h"
#include "tras_base.h"
#include "tras_int.h"
#include "mecf.h"

namespace {

constexpr int64_t kMonoBaseS = 1000000;  // far above any wait, so a stored 0 reads as long ago
constexpr int64_t kSubRepeatS = 60;      // a repeated subscription within this is not sent again
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kLanListenPort = 5544;
constexpr uint16_t kLanReplyPort = 5566;
constexpr const char *kLanBroadcast = "255.255.255.255";
constexpr size_t kUrlMin = 8;
constexpr size_t kUrlMax = 64;
constexpr const char *kHttpPrefix = "http://";
constexpr uint32_t kMaxPort = 65535;

std::mutex g_deployMutex;
// Filled with the defaults once, during static initialization, so Tras_GetDeployCfg returns them
// even if Tras_SetDeployCfg is never called.
stru_TRAS_DEPLOY_CFG g_deploy = [] {
    stru_TRAS_DEPLOY_CFG c;
    Tras_DefaultDeployCfg(&c);
    return c;
}();

std::mutex g_monoMutex;
// These hold the last raw tick seen and the milliseconds summed from all forward steps; the
// sub-second remainder stays in g_monoMs, so readings 400 ms apart still add up to whole seconds
// over time.
uint32_t g_monoLastTick = 0;
uint64_t g_monoMs = 0;
// False until the first call, which records the tick and adds nothing, so the first reading is
// exactly kMonoBaseS.
bool g_monoStarted = false;

// The store's configuration-channel receiver: the store's callback type
// names the peer record as void *, ours as the record itself, so the store's
// function is kept here and called through a forwarder of our type.
std::atomic<PFUN_MECF_CFG_CHANNEL> g_storeCfgRecv{nullptr};

void ForwardCfgChannel(uint64_t llidPeerCid, const uint8_t *pucData, int32_t iLen, stru_TRAS_PEER *pstPeer) {
    // The acquire load pairs with the release store in SetStoreCfgChannelCallback; once the
    // store's function is cleared, data that arrives here is dropped.
    if (PFUN_MECF_CFG_CHANNEL f = g_storeCfgRecv.load(std::memory_order_acquire)) f(llidPeerCid, pucData, iLen, pstPeer);
}

uint32_t SetStoreCfgChannelCallback(PFUN_MECF_CFG_CHANNEL pfunRecv) {
    g_storeCfgRecv.store(pfunRecv, std::memory_order_release);
    // The store's function is published before the forwarder is installed, so a newly set
    // forwarder always has a function to call; a null function uninstalls the forwarder.
    return Tras_SetCfgChannelCallback(pfunRecv != nullptr ? &ForwardCfgChannel : nullptr);
}

// The operations the configuration store calls upward.
stru_MECF_EXT_FUNCS &ExtFuncs() {
    // One static table whose pointers are stored again on every call, so Tras_Init and
    // Tras_Destroy hand Mecf the same address to set and to clear.
    static stru_MECF_EXT_FUNCS funcs;
    funcs.Tras_SetUpdateState.store(&Tras_SetUpdateState);
    funcs.Tras_SetDevBaseInfChgFlag.store(&Tras_SetDevBaseInfChgFlag);
    funcs.Tras_SetUsrInfo.store(&Tras_SetUsrInfo);
    funcs.Tras_SetGetInfServAddr.store(&Tras_SetGetInfServAddr);
    funcs.Tras_GetInfServAddrState.store(&Tras_GetInfServAddrState);
    funcs.Tras_SetGetMsgServAddr.store(&Tras_SetGetMsgServAddr);
    funcs.Tras_SetCfgChannelCallback.store(&SetStoreCfgChannelCallback);
    funcs.Tras_SendCfgChannelData.store(&Tras_SendCfgChannelData);
    return funcs;
}

// Declares a local named base, so a function can use it only once per scope and must not declare
// its own base.
#define TRAS_GET_BASE_OR(ret)                  \
    stru_TRAS_BASE *base = TrasBase_Get();     \
    if (base == nullptr) return (ret)

template <class F>
uint32_t SetCallback(std::atomic<F> stru_TRAS_BASE::*field, F fn) {
    TRAS_GET_BASE_OR(COS_ERR);
    (base->*field).store(fn, std::memory_order_release);
    return COS_OK;
}

}  // namespace

void Tras_DefaultDeployCfg(stru_TRAS_DEPLOY_CFG *pstCfg) {
    if (pstCfg == nullptr) return;
    // Zeroing first leaves every host text empty and every flag off, apart from the ports, the LAN
    // broadcast address and the UPnP flag set below.
    std::memset(pstCfg, 0, sizeof(*pstCfg));
    pstCfg->usLookupPort = kHttpPort;
    pstCfg->usAuthPort = kHttpPort;
    pstCfg->usPubIpPort = kHttpPort;
    pstCfg->usRegionPort = kHttpPort;
    pstCfg->usLanListenPort = kLanListenPort;
    pstCfg->usLanReplyPort = kLanReplyPort;
    Cos_Vsnprintf(pstCfg->acLanBroadcast, sizeof(pstCfg->acLanBroadcast), "%s", kLanBroadcast);
    pstCfg->ucUpnpEnable = 1;
}

uint32_t Tras_SetDeployCfg(const stru_TRAS_DEPLOY_CFG *pstCfg) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstCfg);
    // Refused with COS_ERR while a base exists, so the settings can change only before Tras_Init
    // has succeeded.
    if (TrasBase_Get() != nullptr) return COS_ERR;
    std::lock_guard<std::mutex> lock(g_deployMutex);
    g_deploy = *pstCfg;
    // Every text field ends inside its buffer whatever the caller gave.
    for (auto &h : g_deploy.acLookupHost) h[TRAS_HOST_LEN - 1] = '\0';
    for (auto &h : g_deploy.acAuthHost) h[TRAS_HOST_LEN - 1] = '\0';
    for (char *t : {g_deploy.acLookupIp, g_deploy.acPubIpHost, g_deploy.acRegionHost, g_deploy.acLanBroadcast}) {
        t[TRAS_HOST_LEN - 1] = '\0';
    }
    return COS_OK;
}

void Tras_GetDeployCfg(stru_TRAS_DEPLOY_CFG *pstCfg) {
    if (pstCfg == nullptr) return;
    std::lock_guard<std::mutex> lock(g_deployMutex);
    *pstCfg = g_deploy;
}

int64_t Tras_GetMonoSec() {
    std::lock_guard<std::mutex> lock(g_monoMutex);
    // Example: a first call at tick 5000 returns 1000000, and a later call at tick 7500 adds 2500
    // ms and returns 1000002.
    const uint32_t tick = Cos_GetTickCount();
    if (!g_monoStarted) {
        g_monoStarted = true;
    } else if (Cos_TickAfterEq(tick, g_monoLastTick)) {
        g_monoMs += tick - g_monoLastTick;  // unsigned difference: wrap-safe
    }
    // A tick behind the last reading (a replaced clock put back) adds nothing.
    g_monoLastTick = tick;
    // Only whole seconds are returned: 2500 ms gives 2, and the remaining 500 ms carry into the
    // next reading.
    return kMonoBaseS + static_cast<int64_t>(g_monoMs / 1000);
}

uint32_t Tras_Init(uint8_t ucBaseType) {
    const uint32_t ret = TrasBase_Init(ucBaseType);
    // The store gets the upward operations only once the base exists, so none of them can be
    // reached through the store before that.
    if (ret == COS_OK) Mecf_SetExtFuncs(&ExtFuncs());
    return ret;
}

uint32_t Tras_Destroy() {
    // The store loses its upward operations before the base goes, and UPnP ends after it; the
    // base's result is returned whatever UPnP does.
    Mecf_ClearExtFuncs(&ExtFuncs());
    const uint32_t ret = TrasBase_Destroy();
    Tras_UpnpEnd();
    return ret;
}

uint32_t Tras_Start() {
    TRAS_GET_BASE_OR(COS_ERR);
    // Start and Stop only set flags, and they return without waiting for the threads.
    base->ucStartFlag.store(1, std::memory_order_release);
    return COS_OK;
}

uint32_t Tras_Stop() {
    TRAS_GET_BASE_OR(COS_ERR);
    // The flag first: a flow that sees the request sees the start gone too,
    // and a start that follows sets it again for the flow to take up.
    base->ucStartFlag.store(0, std::memory_order_release);
    base->ucStopReq.store(TRAS_STOP_REQ_LOGOUT, std::memory_order_release);
    COS_LOG_INFO(TRAS_LOGSTR, "Set Stop Flag.");
    return COS_OK;
}

uint32_t Tras_SetServerCallback(PFUN_TRAS_SERVER_STATE pfunServer, PFUN_TRAS_AUTHER_STATE pfunAuther,
                                PFUN_TRAS_REGCID pfunRegCid) {
    TRAS_GET_BASE_OR(COS_ERR);
    // These are plain stores with the default ordering; any of the three may be null, which clears
    // that callback.
    base->pfunServerState.store(pfunServer);
    base->pfunAutherState.store(pfunAuther);
    base->pfunRegCid.store(pfunRegCid);
    return COS_OK;
}

uint32_t Tras_SetPeerCallback(PFUN_TRAS_PEER_STATE pfunState, PFUN_TRAS_PEER_STATE pfunPub,
                              PFUN_TRAS_PEER_STATE pfunUpdate) {
    TRAS_GET_BASE_OR(COS_ERR);
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    base->pfunPeerState.store(pfunState);
    base->pfunPeerPub.store(pfunPub);
    base->pfunPeerUpdate.store(pfunUpdate);
    return COS_OK;
}

uint32_t Tras_SetPeerLansearchCalback(PFUN_TRAS_LANSEARCH pfunLanSearch) {
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    return SetCallback(&stru_TRAS_BASE::pfunLanSearch, pfunLanSearch);
}

uint32_t Tras_SetCmdChannelCallback(PFUN_TRAS_CHANNEL_DATA pfunData) {
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    return SetCallback(&stru_TRAS_BASE::pfunCmdChannel, pfunData);
}

uint32_t Tras_SetCfgChannelCallback(PFUN_TRAS_CHANNEL_DATA pfunData) {
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    return SetCallback(&stru_TRAS_BASE::pfunCfgChannel, pfunData);
}

uint32_t Tras_SetMediaChannelCallback(PFUN_TRAS_CHANNEL_DATA pfunData) {
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    return SetCallback(&stru_TRAS_BASE::pfunMediaChannel, pfunData);
}

uint32_t Tras_SetExtraChannelCallback(PFUN_TRAS_CHANNEL_DATA pfunData) {
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    return SetCallback(&stru_TRAS_BASE::pfunExtraChannel, pfunData);
}

uint32_t Tras_SetUsrInfo(const char *pucUser, const char *pucPwd) {
    TRAS_GET_BASE_OR(COS_ERR);
    // The digest is stored before ucInfoPubState is raised with release ordering, so a thread that
    // reads the flag with acquire ordering finds the digest.
    Tras_StoreUserDigest(base, pucUser, pucPwd);
    base->ucInfoPubState.store(1, std::memory_order_release);
    COS_LOG_INFO(TRAS_LOGSTR, "user digest set: ***");
    return COS_OK;
}

uint32_t Tras_SetCidInfo(uint32_t uiNeedReg, uint64_t llidCid, const uint8_t *pucDigest) {
    TRAS_GET_BASE_OR(COS_ERR);
    // A nonzero uiNeedReg drops the CID and the registration result; llidCid and pucDigest are
    // then ignored, except that llidCid is still logged.
    if (uiNeedReg != 0) {
        base->llidCid.store(0);
        base->ucRegisterResult.store(0, std::memory_order_release);
    } else {
        COS_CHECK_PTR(TRAS_LOGSTR, pucDigest);
        {
            CosLockGuard lock(&base->hAddrMutex);
            // Copies a full sizeof(aucRegDigest) bytes, so pucDigest must point to at least that
            // many.
            std::memcpy(base->aucRegDigest, pucDigest, sizeof(base->aucRegDigest));
        }
        base->llidCid.store(llidCid);
        // The CID is stored before the result is raised with release ordering, so a reader that
        // sees result 1 also sees this CID.
        base->ucRegisterResult.store(1, std::memory_order_release);
    }
    COS_LOG_INFO(TRAS_LOGSTR, "NeedReg Flag is %d, CID is %llu \n", static_cast<int>(uiNeedReg),
                 static_cast<unsigned long long>(llidCid));
    return COS_OK;
}

uint32_t Tras_SetLocalIp(const char *pucIp) {
    TRAS_GET_BASE_OR(COS_ERR);
    // A null address still reaches TrasServer_SetLocalIP; only the inet manager's copy is left
    // unchanged.
    if (pucIp != nullptr) Cos_InetSetLocalIp(pucIp);
    return TrasServer_SetLocalIP(base, pucIp);
}

uint32_t Tras_SetOwnPubState(uint8_t ucValue) {
    TRAS_GET_BASE_OR(COS_ERR);
    base->ucOwnPubState.store(ucValue);
    base->ucStatePubState.store(1, std::memory_order_release);
    return COS_OK;
}

uint32_t Tras_SetUpdateState(uint64_t llidPeerCid, uint32_t uiBits) {
    TRAS_GET_BASE_OR(COS_ERR);
    if (base->ucBaseType == EN_TRAS_BASE_STREAMER) {
        // Bits are ORed into the own state and the combined value is logged: holding 0x01 and
        // adding 0x04 gives 0x05. Any bits of uiBits above the low eight are dropped by the cast.
        const uint8_t bits = base->ucOwnUpdateState.fetch_or(static_cast<uint8_t>(uiBits)) | static_cast<uint8_t>(uiBits);
        base->ucStatePubState.store(1, std::memory_order_release);
        COS_LOG_INFO(TRAS_LOGSTR, "Streamer UpdateState is %d \n", bits);
        return COS_OK;
    }
    CosLockGuard lock(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_Find(llidPeerCid);
    stru_TRAS_SLOT *best = peer ? peer->pstBestSlot.load() : nullptr;
    const uint8_t sub = peer ? peer->enSubState.load() : 0;
    // On the viewer side the peer must be known and either online or holding a best slot; the
    // notice is then sent with hPeerMutex still held.
    if (peer == nullptr || (sub != EN_TRAS_SUB_STATE_ONLINE && best == nullptr)) {
        COS_LOG_WARN(TRAS_LOGSTR, "Peer substate %u, bestslot %p\n", sub, static_cast<void *>(best));
        return COS_ERR;
    }
    COS_LOG_INFO(TRAS_LOGSTR, "Viewer Set Streameer:%llu UpdateState is %d \n",
                 static_cast<unsigned long long>(llidPeerCid), static_cast<int>(uiBits));
    return TrasChannel_SendUpdateNotice(base, peer, uiBits);
}

uint32_t Tras_SetDevBaseInfChgFlag() {
    TRAS_GET_BASE_OR(COS_ERR);
    uint8_t cur = base->ucDevUpdateState.load();
    // Sets the state to 1 from any value except 3, which is left as it is; on a failed exchange
    // cur is reloaded and the loop checks again.
    while (cur != 3 && !base->ucDevUpdateState.compare_exchange_weak(cur, 1)) {
    }
    COS_LOG_INFO(TRAS_LOGSTR, "tras set base dev inf change flag");
    return COS_OK;
}

uint32_t Tras_SetServerHeartType(uint8_t ucType) {
    TRAS_GET_BASE_OR(COS_ERR);
    base->ucHeartType.store(ucType);
    COS_LOG_INFO(TRAS_LOGSTR, "Set HeartType Flag is %d", ucType);
    return COS_OK;
}

uint32_t Tras_SetLanWorkModule(uint32_t uiMode) {
    TRAS_GET_BASE_OR(COS_ERR);
    base->ucLanWorkModule.store(static_cast<uint8_t>(uiMode));
    if (uiMode != 0) {
        base->ucNeedLanSearch.store(1, std::memory_order_release);
        // Any nonzero mode requests a LAN search and cancels a synchronous HTTP request under way
        // on the base's handle; mode 0 only stores the value.
        Tras_Httpclient_CancelSyncRequest(base->uiHttpHandle);
    }
    COS_LOG_INFO(TRAS_LOGSTR, "set work module %u ", uiMode);
    return COS_OK;
}

uint32_t Tras_SetLanPeerIp(const char *pucIp) {
    TRAS_GET_BASE_OR(COS_ERR);
    COS_CHECK_PTR(TRAS_LOGSTR, pucIp);
    // A peer address is taken only while a LAN mode is set, and longer text is cut to the size of
    // the buffer.
    if (base->ucLanWorkModule.load() == 0) return COS_ERR;
    {
        CosLockGuard lock(&base->hAddrMutex);
        Cos_Vsnprintf(base->acLanPeerIp, sizeof(base->acLanPeerIp), "%s", pucIp);
    }
    base->ucNeedLanSearch.store(1, std::memory_order_release);
    COS_LOG_INFO(TRAS_LOGSTR, "set peer ip is %s ", pucIp);
    return COS_OK;
}

uint32_t Tras_StartLanSearch() {
    TRAS_GET_BASE_OR(COS_ERR);
    {
        CosLockGuard lock(&base->hPeerMutex);
        stru_COS_LIST_ITER it{};
        for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&base->stPeerList, &it)); p != nullptr;
             p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&base->stPeerList, &it))) {
            // Clearing each peer's reported mark lets the search report peers that were already
            // found.
            p->ucLanReported.store(0);
        }
    }
    base->ucNeedLanSearch.store(1, std::memory_order_release);
    base->ucLanSearching.store(1, std::memory_order_release);
    return COS_OK;
}

uint32_t Tras_StopLanSearch() {
    TRAS_GET_BASE_OR(COS_ERR);
    base->ucNeedLanSearch.store(0);
    base->ucLanSearching.store(0);
    return COS_OK;
}

uint32_t Tras_SetMaxSessionNum(uint32_t uiNum) {
    TRAS_GET_BASE_OR(COS_ERR);
    // Values above TRAS_MAX_SESSION are clamped to it, and 0 is kept.
    base->uiMaxSession.store(uiNum < TRAS_MAX_SESSION ? uiNum : TRAS_MAX_SESSION);
    COS_LOG_INFO(TRAS_LOGSTR, "MaxSessionNum is %d \n", static_cast<int>(base->uiMaxSession.load()));
    return COS_OK;
}

uint32_t Tras_GetCurrentSessionCids(uint64_t *pllidCids, uint32_t *puiCount) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiCount);
    TRAS_GET_BASE_OR(COS_ERR);
    uint32_t n = 0;
    CosLockGuard lock(&base->hPeerMutex);
    stru_COS_LIST_ITER it{};
    // Only peers with a best slot are counted, at most TRAS_MAX_SESSION of them. With pllidCids
    // null the loop just counts; otherwise the array must hold that many CIDs.
    for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&base->stPeerList, &it));
         p != nullptr && n < TRAS_MAX_SESSION; p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&base->stPeerList, &it))) {
        if (p->pstBestSlot.load() == nullptr) continue;
        if (pllidCids != nullptr) pllidCids[n] = p->llidPeerCid;
        ++n;
    }
    *puiCount = n;
    return COS_OK;
}

uint32_t Tras_GetCurrentSessionCount(uint32_t *puiNum) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiNum);
    // The count reuses Tras_GetCurrentSessionCids with no array, so it is also capped at
    // TRAS_MAX_SESSION.
    const uint32_t ret = Tras_GetCurrentSessionCids(nullptr, puiNum);
    if (ret == COS_OK) COS_LOG_INFO(TRAS_LOGSTR, "%s MaxSessionNum is %d \n", __FUNCTION__, static_cast<int>(*puiNum));
    return ret;
}

uint32_t Tras_GetPeerSlotType(uint64_t llidPeerCid) {
    TRAS_GET_BASE_OR(0);
    CosLockGuard lock(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_Find(llidPeerCid);
    if (peer == nullptr) return 0;
    stru_TRAS_SLOT *best = peer->pstBestSlot.load();
    // Results: 0 for an unknown peer and 16 for no best slot or an unlisted slot type; slot types
    // 1, 2, 4, 8 and 16 become 1 to 5, so type 16 maps to 5, not 16.
    if (best == nullptr) return 16;
    switch (best->ucSlotType) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 8: return 4;
    case 16: return 5;
    default: return 16;
    }
}

uint32_t Tras_GetPeerSubState(uint64_t llidPeerCid, uint32_t *puiState) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiState);
    TRAS_GET_BASE_OR(COS_ERR);
    CosLockGuard lock(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_Find(llidPeerCid);
    if (peer == nullptr) return COS_ERR;
    *puiState = peer->pstBestSlot.load() != nullptr ? static_cast<uint32_t>(EN_TRAS_SUB_STATE_CANUSE)
                                                    : static_cast<uint32_t>(peer->enSubState.load());
    return COS_OK;
}

uint32_t Tras_IsPeerInLan(uint64_t llidPeerCid) {
    TRAS_GET_BASE_OR(0);
    CosLockGuard lock(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_Find(llidPeerCid);
    stru_TRAS_SLOT *best = peer ? peer->pstBestSlot.load() : nullptr;
    if (best == nullptr) return 0;
    // A peer without a best slot is never reported as in the LAN here, even when the LAN search
    // found it.
    return (peer->ucLanFound.load() == 1 || best->ucSlotType == 1 || best->ucSlotType == 2) ? 1 : 0;
}

uint32_t Tras_SetSubInfo(uint64_t llidPeerCid, const uint8_t *pucSubInfo, uint8_t ucNetType) {
    COS_CHECK_PTR(TRAS_LOGSTR, pucSubInfo);
    TRAS_GET_BASE_OR(COS_ERR);
    // Only the viewer subscribes, and a new CID gets its peer record created here.
    if (base->ucBaseType != EN_TRAS_BASE_VIEWER) return COS_ERR;
    CosLockGuard lock(&base->hPeerMutex);
    stru_TRAS_PEER *peer = nullptr;
    uint32_t created = 0;
    if (TrasPeerInfo_FindAndCreate(llidPeerCid, &peer, &created) != COS_OK) {
        COS_LOG_ERR(TRAS_LOGSTR, "FindCreate the Peer Error PeerCID: %llu", static_cast<unsigned long long>(llidPeerCid));
        return COS_ERR;
    }
    const int64_t now = Tras_GetMonoSec();
    const int64_t last = peer->tSubTime.load();
    // A repeat is skipped when it was sent under 60 s ago with the same subinfo and no restart is
    // requested. Example: last 1000100 and now 1000130 give 30, so only ucStateEvent is raised. A
    // zero tSubTime, as Tras_RmvSubInfo leaves it, never skips.
    if (last != 0 && now - last < kSubRepeatS && std::memcmp(peer->aucSubInfo, pucSubInfo, TRAS_SUBINFO_LEN) == 0 &&
        base->ucRestartReq.load() == 0) {
        COS_LOG_INFO(TRAS_LOGSTR, "Don't Sub again. PeerCID: %llu", static_cast<unsigned long long>(llidPeerCid));
        peer->ucStateEvent.store(1, std::memory_order_release);
        return COS_OK;
    }
    peer->tSubTime.store(now);
    peer->ucDevQueryMark.store(1, std::memory_order_release);
    uint32_t auth = 0;
    uint32_t authTime = 0;
    // The request flag is 1 only when the store's lookup succeeds and reports status 1; a failed
    // lookup counts as 0.
    const bool authed = Mecf_GetAuthStatus(llidPeerCid, &auth, &authTime) == COS_OK && auth == 1;
    peer->ucSubReq.store(authed ? 1 : 0, std::memory_order_release);
    peer->ucNetType.store(ucNetType);
    peer->ucRemoved.store(0);
    peer->ucConnCmd.store(1, std::memory_order_release);
    // Copies TRAS_SUBINFO_LEN bytes, so pucSubInfo must hold at least that many.
    std::memcpy(peer->aucSubInfo, pucSubInfo, TRAS_SUBINFO_LEN);
    COS_LOG_INFO(TRAS_LOGSTR, "Sub PeerCID: %llu, NetType: %u, SubFlag: %u", static_cast<unsigned long long>(llidPeerCid),
                 ucNetType, authed ? 1u : 0u);
    // Every field is set before the query state and the wake-up, so the flow thread finds a
    // complete request.
    base->ucPeerQueryState.store(1, std::memory_order_release);
    TrasBase_WakeFlow();  // the flow thread sends the subscription
    return COS_OK;
}

uint32_t Tras_RmvSubInfo(uint64_t llidPeerCid) {
    TRAS_GET_BASE_OR(COS_ERR);
    if (base->ucBaseType != EN_TRAS_BASE_VIEWER) return COS_ERR;
    CosLockGuard lock(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_Find(llidPeerCid);
    if (peer == nullptr) return COS_ERR;
    // The record stays in the peer list, flagged as removed; clearing tSubTime makes the next
    // Tras_SetSubInfo for this CID always send.
    peer->ucRemoved.store(1, std::memory_order_release);
    peer->tSubTime.store(0);
    peer->ucConnCmd.store(0);
    COS_LOG_INFO(TRAS_LOGSTR, "Remove PeerCID %llu \n", static_cast<unsigned long long>(llidPeerCid));
    return COS_OK;
}

uint32_t Tras_UrlParse(const char *pucSerAddr, char *ucIpaddr, uint16_t *pUsPort) {
    COS_CHECK_PTR(TRAS_LOGSTR, pucSerAddr);
    COS_CHECK_PTR(TRAS_LOGSTR, ucIpaddr);
    COS_CHECK_PTR(TRAS_LOGSTR, pUsPort);
    const size_t len = std::strlen(pucSerAddr);
    const size_t prefix = std::strlen(kHttpPrefix);
    if (len < kUrlMin || len > kUrlMax || std::strncmp(pucSerAddr, kHttpPrefix, prefix) != 0) return COS_ERR;
    const char *host = pucSerAddr + prefix;
    const size_t hostLen = std::strcspn(host, ":/");
    if (hostLen == 0) return COS_ERR;
    uint32_t port = kHttpPort;
    if (host[hostLen] == ':') {
        const char *p = host + hostLen + 1;
        port = 0;
        size_t digits = 0;
        for (; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
            port = port * 10 + static_cast<uint32_t>(*p - '0');
            if (port > kMaxPort) return COS_ERR;
        }
        if (digits == 0 || port == 0 || (*p != '\0' && *p != '/')) return COS_ERR;
    }
    // Up to 57 host bytes plus the terminator are written, so ucIpaddr must hold 58 bytes.
    std::memcpy(ucIpaddr, host, hostLen);
    ucIpaddr[hostLen] = '\0';
    *pUsPort = static_cast<uint16_t>(port);
    return COS_OK;
}
