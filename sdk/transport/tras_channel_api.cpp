// The public channel operations: the fixed-class senders and the custom
// service channels, each a short synchronous step on the transport base.
//
// Every call finds its peer under hPeerMutex and keeps that lock while it
// works, so the peer (destroyed only under it) and its channels (freed only
// under it) stay for the call; channel fields are read under the peer's
// hChannelMutex. Lock order as everywhere: hPeerMutex, hChannelMutex, then
// the slot locks of the tunnel send. Service registration is serialised by
// one lock of its own so a name is never registered twice.
#include <cstring>
#include <mutex>

#include "cos_log.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_int.h"

namespace {

constexpr uint8_t kFreeCloseTag = 3;  // the close tag of a freed service channel

std::mutex g_registerMutex;

using ChannelSender = int32_t (*)(stru_TRAS_BASE *, stru_TRAS_PEER *, const uint8_t *, uint32_t, uint8_t);

uint8_t Force(uint64_t flags) { return (flags & 1) != 0 ? 1 : 0; }

// Runs f(base, peer) under hPeerMutex; 1 without a base or such a peer.
template <class F>
uint32_t WithPeer(uint64_t cid, F f) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    CosLockGuard lock(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_FindLocked(base, cid);
    if (peer == nullptr) return COS_ERR;
    return f(base, peer);
}

// Runs f(base, peer, channel) on a channel of a custom service (one without
// a stream), under the peer's channel mutex; 1 when it is not there.
template <class F>
uint32_t WithServiceChannel(uint64_t cid, uint32_t chid, F f) {
    return WithPeer(cid, [&](stru_TRAS_BASE *base, stru_TRAS_PEER *peer) -> uint32_t {
        CosLockGuard lock(&peer->hChannelMutex);
        stru_TRAS_CHANNEL *ch = TrasChannel_FindById(peer, chid);
        if (ch == nullptr || ch->pstStream != nullptr) return COS_ERR;
        return f(base, peer, ch);
    });
}

uint32_t SendFixed(ChannelSender send, uint64_t cid, const uint8_t *data, uint32_t *len, uint64_t flags,
                   const char *errText) {
    COS_CHECK_PTR(TRAS_LOGSTR, len);
    if (*len != 0 && data == nullptr) return COS_ERR_PARAM;
    int32_t sent = -1;
    WithPeer(cid, [&](stru_TRAS_BASE *base, stru_TRAS_PEER *peer) -> uint32_t {
        sent = send(base, peer, data, *len, Force(flags));
        return COS_OK;
    });
    if (sent < 0) {
        if (errText != nullptr) {
            COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, errText, static_cast<unsigned long long>(cid));
        }
        return COS_ERR;
    }
    *len = static_cast<uint32_t>(sent);
    return COS_OK;
}

}  // namespace

uint32_t Tras_SendCmdChannelData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen, uint64_t ullFlags) {
    return SendFixed(TrasChannel_SendCmdData, llidPeerCid, pucData, puiLen, ullFlags, nullptr);
}

uint32_t Tras_SendCfgChannelData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen, uint64_t ullFlags) {
    return SendFixed(TrasChannel_SendCfgData, llidPeerCid, pucData, puiLen, ullFlags, "peer cid %llu send cfg err");
}

uint32_t Tras_SendMediaChannelData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen,
                                   uint64_t ullFlags) {
    return SendFixed(TrasChannel_SendMediaData, llidPeerCid, pucData, puiLen, ullFlags, nullptr);
}

uint32_t Tras_SendExtraChannelData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen,
                                   uint64_t ullFlags) {
    return SendFixed(TrasChannel_SendExtraData, llidPeerCid, pucData, puiLen, ullFlags, nullptr);
}

uint32_t Tras_RegisterServiceChannel(const char *pucName, const char *pucVersion, PFUN_TRAS_SERVICE_STATE pfunState,
                                     PFUN_TRAS_SERVICE_DATA pfunData, uint32_t *puiServiceId) {
    COS_CHECK_PTR(TRAS_LOGSTR, pucName);
    COS_CHECK_PTR(TRAS_LOGSTR, puiServiceId);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    std::lock_guard<std::mutex> lock(g_registerMutex);
    stru_TRAS_SERVICE *svc = TrasServiceInfo_FindByName(pucName);
    if (svc == nullptr) {
        if (TrasServiceInfo_Create(pucName, pucVersion, &svc) != COS_OK) return COS_ERR;
        TrasServiceInfo_Append(base, svc);
    }
    svc->pfunState.store(pfunState, std::memory_order_release);
    svc->pfunData.store(pfunData, std::memory_order_release);
    *puiServiceId = svc->uiServiceId;
    COS_LOG_INFO(TRAS_LOGSTR, "Register Service Name is %s, ServiceID is %d \n", svc->acName,
                 static_cast<int>(svc->uiServiceId));
    return COS_OK;
}

uint32_t Tras_CreateServiceChannel(uint32_t uiServiceId, uint64_t llidPeerCid, void *pvUserValue,
                                   uint32_t *puiChannelId) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiChannelId);
    stru_TRAS_SERVICE *svc = TrasServiceInfo_FindById(uiServiceId);
    if (svc == nullptr) return COS_ERR;
    return WithPeer(llidPeerCid, [&](stru_TRAS_BASE *, stru_TRAS_PEER *peer) -> uint32_t {
        CosLockGuard lock(&peer->hChannelMutex);
        stru_TRAS_CHANNEL *ch = nullptr;
        if (TrasChannel_Create(svc, peer, &ch) != COS_OK) return COS_ERR;
        ch->pvUserValue = pvUserValue;
        ch->enReq.store(EN_TRAS_CHANNEL_REQ_CREATE, std::memory_order_release);
        *puiChannelId = ch->uiChannelId;
        TrasBase_WakeFlow();  // the flow thread makes the request
        return COS_OK;
    });
}

uint32_t Tras_SendServiceChannelData(uint64_t llidPeerCid, uint32_t uiChannelId, const uint8_t *pucData,
                                     uint32_t *puiLen, uint64_t ullFlags) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiLen);
    if (*puiLen != 0 && pucData == nullptr) return COS_ERR_PARAM;
    int32_t sent = -1;
    WithServiceChannel(llidPeerCid, uiChannelId,
                       [&](stru_TRAS_BASE *base, stru_TRAS_PEER *peer, stru_TRAS_CHANNEL *ch) -> uint32_t {
                           // Before the peer's answer its ids are unknown.
                           if (ch->enState.load() != EN_TRAS_CHANNEL_STATE_OPEN) return COS_ERR;
                           sent = TrasChannel_SendStreamData(base, ch, peer, pucData, *puiLen, Force(ullFlags));
                           return COS_OK;
                       });
    if (sent < 0) {
        *puiLen = 0;
        return COS_ERR;
    }
    *puiLen = static_cast<uint32_t>(sent);
    return COS_OK;
}

uint32_t Tras_GetServiceChannelUserData(uint64_t llidPeerCid, uint32_t uiChannelId, void **ppvUserValue) {
    COS_CHECK_PTR(TRAS_LOGSTR, ppvUserValue);
    return WithServiceChannel(llidPeerCid, uiChannelId, [&](stru_TRAS_BASE *, stru_TRAS_PEER *, stru_TRAS_CHANNEL *ch) {
        *ppvUserValue = ch->pvUserValue;
        return COS_OK;
    });
}

uint32_t Tras_GetServiceChannelServiceId(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t *puiServiceId) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiServiceId);
    return WithServiceChannel(llidPeerCid, uiChannelId, [&](stru_TRAS_BASE *, stru_TRAS_PEER *, stru_TRAS_CHANNEL *ch) {
        *puiServiceId = ch->uiServiceId;
        return COS_OK;
    });
}

uint32_t Tras_GetServiceChannelText(uint64_t llidPeerCid, uint32_t uiChannelId, char *pucText, uint32_t uiSize) {
    COS_CHECK_PTR(TRAS_LOGSTR, pucText);
    if (uiSize == 0) return COS_ERR_PARAM;
    return WithServiceChannel(llidPeerCid, uiChannelId, [&](stru_TRAS_BASE *, stru_TRAS_PEER *, stru_TRAS_CHANNEL *ch) {
        const size_t n = strnlen(ch->aucPeerVersion, sizeof(ch->aucPeerVersion) - 1);
        const size_t take = n < uiSize - 1 ? n : uiSize - 1;
        std::memcpy(pucText, ch->aucPeerVersion, take);
        pucText[take] = '\0';
        return COS_OK;
    });
}

uint32_t Tras_CloseChannel(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiCloseTag) {
    COS_LOG_INFO(TRAS_LOGSTR, "PeerCid is %llu, Close Channel %d CloseTag is %d",
                 static_cast<unsigned long long>(llidPeerCid), static_cast<int>(uiChannelId),
                 static_cast<int>(uiCloseTag));
    return WithPeer(llidPeerCid, [&](stru_TRAS_BASE *, stru_TRAS_PEER *peer) -> uint32_t {
        CosLockGuard lock(&peer->hChannelMutex);
        stru_TRAS_CHANNEL *ch = TrasChannel_FindById(peer, uiChannelId);
        if (ch == nullptr) return COS_ERR;
        return TrasChannel_SetClose(ch, static_cast<uint8_t>(uiCloseTag));
    });
}

uint32_t Tras_FreeServiceChannel(uint64_t llidPeerCid, uint32_t uiChannelId) {
    COS_LOG_INFO(TRAS_LOGSTR, "Free Channel %d \n", static_cast<int>(uiChannelId));
    return Tras_CloseChannel(llidPeerCid, uiChannelId, kFreeCloseTag);
}
