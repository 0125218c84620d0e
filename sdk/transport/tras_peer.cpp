// Peer records, the service registry and channel records of the base.
//
// Peers live in the base's peer list under hPeerMutex from their first
// lookup until they are destroyed; at most TRAS_PEER_MAX vouched peers are
// kept: a new CID beyond that evicts the longest-idle peer that has no best
// slot, no tunnel, no channel and no subscription (removed peers first,
// others once idle 30 s), or is refused. Peers nobody vouched for (known
// only from a slot test or a LAN answer) are capped apart at
// TRAS_PEER_UNVOUCHED_MAX and evicted among themselves. Peer records hold atomics
// and are made with placement new over COS_MALLOCCLR memory.
//
// Services live in the service list under hServiceMutex until the base is
// destroyed. Channel records come from the channel pool and sit in their
// peer's channel list under the peer's hChannelMutex; channel ids come from
// one counter under hChannelIdMutex and skip ids the peer still uses.
// Lock order: hPeerMutex, then a peer's hChannelMutex, then pool mutexes.
#include <cstring>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "tras_base.h"
#include "tras_int.h"

namespace {

constexpr uint32_t kPeerHbIntervalS = 15;  // heartbeat interval of a peer's slots after a lookup
constexpr int64_t kCapLogSpacingS = 60;    // the peer-cap line at most once a minute
// A peer looked up this recently may still be in its caller's hands: only a
// removed peer or one idle this long is evicted.
constexpr int64_t kEvictIdleS = 30;
// A peer nobody vouched for goes sooner: a flood of made-up CIDs must not
// keep a real viewer out for long.
constexpr int64_t kEvictUnvouchedS = 2;

struct FixedService {
    const char *name;
    uint32_t id;
};
constexpr FixedService kFixedServices[] = {
    {"BRISEL_RTSP", 1}, {"BRISEL_AUDIO", 2}, {"BRISEL_COMMAND", 3}, {"MONITOR", 11}, {"DUPLEXCHANNEL", 12},
};
constexpr const char *kStreamServiceVersion = "3.0.0";

std::atomic<int64_t> g_capLogTime{0};

void LogCap(const char *pucText, uint64_t llidCid) {
    const int64_t now = Tras_GetMonoSec();
    int64_t last = g_capLogTime.load();
    if (now - last < kCapLogSpacingS || !g_capLogTime.compare_exchange_strong(last, now)) return;
    COS_LOG_WARN(TRAS_LOGSTR, "%s %llu", pucText, static_cast<unsigned long long>(llidCid));
}

bool PeerIsIdle(stru_TRAS_BASE *base, stru_TRAS_PEER *peer) {
    if (TrasTunnel_PeerNamedBySlot(base, peer)) return false;  // a slot still points at it
    if (peer->ucRemoved.load() == 1) return true;
    if (peer->pstBestSlot.load() != nullptr || peer->ucTunnelState.load() != 0) return false;
    if (peer->tSubTime.load() != 0 || peer->ucSubReq.load() != 0) return false;
    CosLockGuard lock(&peer->hChannelMutex);
    return peer->stChannelList.uiCount == 0;
}

// Caller holds hPeerMutex. The evictable peer of that kind (vouched or
// not) idle longest, or NULL. A peer nobody vouched for is evictable once no
// slot, best slot, channel or subscription holds it (its tunnel state set by
// its own slot test does not keep it), after a short grace.
stru_TRAS_PEER *FindVictim(stru_TRAS_BASE *base, int64_t now, bool vouched) {
    stru_TRAS_PEER *victim = nullptr;
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&base->stPeerList, &it)); p != nullptr;
         p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&base->stPeerList, &it))) {
        if ((p->ucVouched.load() != 0) != vouched) continue;
        if (vouched) {
            if (!PeerIsIdle(base, p)) continue;
            if (p->ucRemoved.load() == 0 && now - p->tLastUse < kEvictIdleS) continue;
        } else {
            if (TrasTunnel_PeerNamedBySlot(base, p) || p->pstBestSlot.load() != nullptr) continue;
            if (p->tSubTime.load() != 0 || p->ucSubReq.load() != 0) continue;
            if (p->ucRemoved.load() == 0 && now - p->tLastUse < kEvictUnvouchedS) continue;
            CosLockGuard lock(&p->hChannelMutex);
            if (p->stChannelList.uiCount != 0) continue;
        }
        if (victim == nullptr || p->tLastUse < victim->tLastUse) victim = p;
    }
    return victim;
}

uint32_t CountPeers(stru_TRAS_BASE *base, bool vouched) {
    uint32_t n = 0;
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&base->stPeerList, &it)); p != nullptr;
         p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&base->stPeerList, &it))) {
        n += (p->ucVouched.load() != 0) == vouched ? 1 : 0;
    }
    return n;
}

}  // namespace

std::mutex &TrasPeer_VisitMutex() {
    static std::mutex mu;
    return mu;
}

stru_TRAS_PEER *TrasPeerInfo_FindLocked(stru_TRAS_BASE *base, uint64_t cid) {
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&base->stPeerList, &it)); p != nullptr;
         p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&base->stPeerList, &it))) {
        if (p->llidPeerCid == cid && p->ucRemoved.load() == 0) return p;
    }
    return nullptr;
}

namespace {

uint32_t FixedServiceId(const char *name) {
    for (const FixedService &f : kFixedServices) {
        if (Cos_StrCmp(f.name, name) == 0) return f.id;
    }
    return 0;
}

bool ChannelIdInUse(stru_TRAS_PEER *peer, uint32_t id) {
    stru_COS_LIST_ITER it{};
    for (auto *c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopHead(&peer->stChannelList, &it)); c != nullptr;
         c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopNext(&peer->stChannelList, &it))) {
        if (c->uiChannelId == id) return true;
    }
    return false;
}

}  // namespace

namespace {
uint32_t FindAndCreate(uint64_t llidCid, bool vouched, stru_TRAS_PEER **ppstPeer, uint32_t *puiCreated) {
    COS_CHECK_PTR(TRAS_LOGSTR, ppstPeer);
    COS_CHECK_PTR(TRAS_LOGSTR, puiCreated);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    const int64_t now = Tras_GetMonoSec();
    CosLockGuard lock(&base->hPeerMutex);
    if (stru_TRAS_PEER *p = TrasPeerInfo_FindLocked(base, llidCid)) {
        p->uiHbInterval.store(kPeerHbIntervalS);
        p->tLastUse = now;
        if (vouched && p->ucVouched.exchange(1) == 0)
            COS_LOG_INFO(TRAS_LOGSTR, "Peer %llu vouched for", static_cast<unsigned long long>(llidCid));
        *puiCreated = 0;
        *ppstPeer = p;
        return COS_OK;
    }
    if (CountPeers(base, vouched) >= (vouched ? TRAS_PEER_MAX : TRAS_PEER_UNVOUCHED_MAX)) {
        stru_TRAS_PEER *victim = FindVictim(base, now, vouched);
        if (victim == nullptr) {
            LogCap("Peer list full, refused peer", llidCid);
            return COS_ERR;
        }
        LogCap("Peer list full, evicted an idle peer for", llidCid);
        TrasPeerInfo_Destroy(victim);
    }
    void *mem = COS_MALLOCCLR(sizeof(stru_TRAS_PEER));
    if (mem == nullptr) return COS_ERR_MEM;
    auto *peer = new (mem) stru_TRAS_PEER{};
    if (Cos_MutexCreate(&peer->hChannelMutex) != COS_OK) {
        peer->~stru_TRAS_PEER();
        COS_FREE(mem);
        return COS_ERR;
    }
    peer->llidPeerCid = llidCid;
    peer->ucVouched.store(vouched ? 1 : 0);
    peer->uiHbInterval.store(kPeerHbIntervalS);
    peer->tLastUse = now;
    Cos_list_NodeInit(&peer->stNode, peer);
    Cos_List_NodeAddTail(&base->stPeerList, &peer->stNode);
    base->uiPeerCount.fetch_add(1);
    COS_LOG_INFO(TRAS_LOGSTR, "Create the Peer %llu \n", static_cast<unsigned long long>(llidCid));
    *puiCreated = 1;
    *ppstPeer = peer;
    return COS_OK;
}

}  // namespace

uint32_t TrasPeerInfo_FindAndCreate(uint64_t llidCid, stru_TRAS_PEER **ppstPeer, uint32_t *puiCreated) {
    return FindAndCreate(llidCid, true, ppstPeer, puiCreated);
}

uint32_t TrasPeerInfo_FindAndCreateUnvouched(uint64_t llidCid, stru_TRAS_PEER **ppstPeer, uint32_t *puiCreated) {
    return FindAndCreate(llidCid, false, ppstPeer, puiCreated);
}

stru_TRAS_PEER *TrasPeerInfo_Find(uint64_t llidCid) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return nullptr;
    CosLockGuard lock(&base->hPeerMutex);
    stru_TRAS_PEER *p = TrasPeerInfo_FindLocked(base, llidCid);
    if (p != nullptr) p->tLastUse = Tras_GetMonoSec();
    return p;
}

uint32_t TrasPeerInfo_Destroy(stru_TRAS_PEER *pstPeer) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    COS_LOG_INFO(TRAS_LOGSTR, "Destroy Peer %llu \n", static_cast<unsigned long long>(pstPeer->llidPeerCid));
    {
        // A destroyed peer leaves the list first, so no lookup finds it.
        CosLockGuard lock(&base->hPeerMutex);
        if (pstPeer->stNode.pstList == &base->stPeerList) Cos_list_NodeRmv(&base->stPeerList, &pstPeer->stNode);
    }
    {
        CosLockGuard lock(&pstPeer->hChannelMutex);
        while (auto *ch = static_cast<stru_TRAS_CHANNEL *>(pstPeer->stChannelList.pstHead
                                                                ? pstPeer->stChannelList.pstHead->pvData
                                                                : nullptr)) {
            TrasChannel_Destroy(base, pstPeer, ch);
        }
    }
    Cos_MutexDelete(&pstPeer->hChannelMutex);
    pstPeer->~stru_TRAS_PEER();
    COS_FREE(pstPeer);
    base->uiPeerCount.fetch_sub(1);
    return COS_OK;
}

void TrasBase_ClearPeerList(stru_TRAS_BASE *pstBase) {
    CosLockGuard lock(&pstBase->hPeerMutex);
    while (pstBase->stPeerList.pstHead != nullptr) {
        TrasPeerInfo_Destroy(static_cast<stru_TRAS_PEER *>(pstBase->stPeerList.pstHead->pvData));
    }
}

uint32_t TrasServiceInfo_Create(const char *pucName, const char *pucVersion, stru_TRAS_SERVICE **ppstService) {
    COS_CHECK_PTR(TRAS_LOGSTR, pucName);
    COS_CHECK_PTR(TRAS_LOGSTR, ppstService);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    void *mem = COS_MALLOCCLR(sizeof(stru_TRAS_SERVICE));
    if (mem == nullptr) return COS_ERR_MEM;
    auto *svc = new (mem) stru_TRAS_SERVICE{};
    Cos_Vsnprintf(svc->acName, sizeof(svc->acName), "%s", pucName);
    Cos_Vsnprintf(svc->acVersion, sizeof(svc->acVersion), "%s", pucVersion ? pucVersion : "");
    svc->uiServiceId = FixedServiceId(pucName);
    if (svc->uiServiceId == 0) {
        CosLockGuard lock(&base->hServiceMutex);
        uint32_t id = base->uiServiceIdSeq + 1;
        if (id > TRAS_SERVICE_ID_MAX) id = TRAS_SERVICE_ID_FIRST;
        base->uiServiceIdSeq = id;
        svc->uiServiceId = id;
    }
    Cos_list_NodeInit(&svc->stNode, svc);
    COS_LOG_INFO(TRAS_LOGSTR, "%s Service Create Name is %s, Version is %s \n", __FUNCTION__, svc->acName,
                 svc->acVersion);
    *ppstService = svc;
    return COS_OK;
}

stru_TRAS_SERVICE *TrasServiceInfo_FindByName(const char *pucName) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr || pucName == nullptr) return nullptr;
    stru_TRAS_SERVICE *found = nullptr;
    {
        CosLockGuard lock(&base->hServiceMutex);
        stru_COS_LIST_ITER it{};
        for (auto *s = static_cast<stru_TRAS_SERVICE *>(Cos_ListLoopHead(&base->stServiceList, &it)); s != nullptr;
             s = static_cast<stru_TRAS_SERVICE *>(Cos_ListLoopNext(&base->stServiceList, &it))) {
            if (Cos_StrCmp(s->acName, pucName) == 0) {
                found = s;
                break;
            }
        }
    }
    COS_LOG_INFO(TRAS_LOGSTR, "Find Service serviceName is %s, Service Ptr is %p \n", pucName,
                 static_cast<void *>(found));
    return found;
}

stru_TRAS_SERVICE *TrasServiceInfo_FindById(uint32_t uiServiceId) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return nullptr;
    CosLockGuard lock(&base->hServiceMutex);
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_TRAS_SERVICE *>(Cos_ListLoopHead(&base->stServiceList, &it)); s != nullptr;
         s = static_cast<stru_TRAS_SERVICE *>(Cos_ListLoopNext(&base->stServiceList, &it))) {
        if (s->uiServiceId == uiServiceId) return s;
    }
    return nullptr;
}

// Appends a made service to the base's list.
uint32_t TrasServiceInfo_Append(stru_TRAS_BASE *pstBase, stru_TRAS_SERVICE *pstService) {
    CosLockGuard lock(&pstBase->hServiceMutex);
    return Cos_List_NodeAddTail(&pstBase->stServiceList, &pstService->stNode);
}

uint32_t TrasServiceInfo_CreateStream(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    for (const char *name : {"MONITOR", "DUPLEXCHANNEL"}) {
        if (TrasServiceInfo_FindByName(name) != nullptr) continue;
        stru_TRAS_SERVICE *svc = nullptr;
        if (TrasServiceInfo_Create(name, kStreamServiceVersion, &svc) != COS_OK) return COS_ERR;
        svc->pfunState.store(nullptr);
        svc->pfunData.store(nullptr);
        TrasServiceInfo_Append(pstBase, svc);
        COS_LOG_INFO(TRAS_LOGSTR, "Register Service Name is %s", name);
    }
    return COS_OK;
}

uint32_t TrasServiceInfo_Destroy(stru_TRAS_SERVICE *pstService) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstService);
    COS_LOG_INFO(TRAS_LOGSTR, "%s Free Service Name is %s \n", __FUNCTION__, pstService->acName);
    pstService->~stru_TRAS_SERVICE();
    COS_FREE(pstService);
    return COS_OK;
}

void TrasBase_ClearServiceList(stru_TRAS_BASE *pstBase) {
    CosLockGuard lock(&pstBase->hServiceMutex);
    while (auto *s = static_cast<stru_TRAS_SERVICE *>(Cos_list_NodeTakeHead(&pstBase->stServiceList))) {
        TrasServiceInfo_Destroy(s);
    }
}

uint32_t TrasChannel_Create(stru_TRAS_SERVICE *pstService, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL **ppstChannel) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstService);
    COS_CHECK_PTR(TRAS_LOGSTR, pstPeer);
    COS_CHECK_PTR(TRAS_LOGSTR, ppstChannel);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    CosLockGuard lock(&pstPeer->hChannelMutex);
    if (pstPeer->stChannelList.uiCount >= TRAS_CHANNEL_PEER_MAX ||
        base->usChannelCount.load() >= TRAS_CHANNEL_TOTAL_MAX) {
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_WARN, "channel cap reached for peer %llu: %u of its own, %u in all",
                       static_cast<unsigned long long>(pstPeer->llidPeerCid), pstPeer->stChannelList.uiCount,
                       static_cast<unsigned>(base->usChannelCount.load()));
        return COS_ERR;
    }
    stru_TRAS_CHANNEL *ch = TrasBase_PopChannel();
    if (ch == nullptr) return COS_ERR_MEM;
    uint32_t id = 0;
    bool found = false;
    {
        CosLockGuard ids(&base->hChannelIdMutex);
        // Skip ids the peer still uses: after a wrap an old channel may live on.
        for (uint32_t tries = 0; tries <= TRAS_CHANNEL_ID_MAX && !found; ++tries) {
            id = base->uiChannelIdSeq + 1;
            if (id > TRAS_CHANNEL_ID_MAX) id = 0;
            base->uiChannelIdSeq = id;
            found = !ChannelIdInUse(pstPeer, id);
        }
    }
    if (!found) {
        TrasBase_PushChannel(ch);
        COS_LOG_ERR(TRAS_LOGSTR, "no free channel id for peer %llu",
                    static_cast<unsigned long long>(pstPeer->llidPeerCid));
        return COS_ERR;
    }
    ch->uiChannelId = id;
    ch->uiServiceId = pstService->uiServiceId;
    ch->llidPeerCid = pstPeer->llidPeerCid;
    ch->pstPeer = pstPeer;
    Cos_list_NodeInit(&ch->stNode, ch);
    Cos_List_NodeAddTail(&pstPeer->stChannelList, &ch->stNode);
    COS_LOG_INFO(TRAS_LOGSTR, "Create Channel PeerCid is %llu, ServiceID is %d, ChannelID is %d",
                 static_cast<unsigned long long>(pstPeer->llidPeerCid), static_cast<int>(ch->uiServiceId),
                 static_cast<int>(id));
    *ppstChannel = ch;
    return COS_OK;
}

stru_TRAS_CHANNEL *TrasChannel_FindById(stru_TRAS_PEER *pstPeer, uint32_t uiChannelId) {
    if (pstPeer == nullptr) return nullptr;
    CosLockGuard lock(&pstPeer->hChannelMutex);
    stru_COS_LIST_ITER it{};
    for (auto *c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopHead(&pstPeer->stChannelList, &it)); c != nullptr;
         c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopNext(&pstPeer->stChannelList, &it))) {
        if (c->uiChannelId == uiChannelId) return c;
    }
    return nullptr;
}

stru_TRAS_CHANNEL *TrasChannel_FindByService(stru_TRAS_PEER *pstPeer, uint32_t uiServiceId,
                                             uint32_t uiPeerChannelId) {
    if (pstPeer == nullptr || pstPeer->ucTunnelState.load() != 2) return nullptr;
    CosLockGuard lock(&pstPeer->hChannelMutex);
    stru_COS_LIST_ITER it{};
    for (auto *c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopHead(&pstPeer->stChannelList, &it)); c != nullptr;
         c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopNext(&pstPeer->stChannelList, &it))) {
        if (c->uiServiceId == uiServiceId && c->uiPeerChannelId == uiPeerChannelId) return c;
    }
    return nullptr;
}
