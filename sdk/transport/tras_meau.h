// The account client's operations the transport calls. The account client
// lives in a layer above the transport, so it fills this table at its init
// (Meau_AUC_Init, which runs before Tras_Init) and clears it at its destroy.
// The table is static and outlives the transport base; an empty entry makes
// the transport count the request as refused.
#pragma once

#include <atomic>
#include <cstdint>

// The account client's handler types (its PFUN_MEAU_RSP and
// PFUN_MEAU_RESULT).
using PFUN_TRAS_MEAU_RSP = uint32_t (*)(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
using PFUN_TRAS_MEAU_RESULT = void (*)(uint32_t uiReqId, uint32_t uiErrCode, void *pvUserData);

struct stru_TRAS_MEAU_FUNCS {
    std::atomic<uint32_t (*)()> pfunMeau_GetOneEventId{nullptr};
    std::atomic<uint32_t (*)(uint32_t)> pfunMeau_CancelUsrNode{nullptr};
    std::atomic<uint32_t (*)(uint32_t, uint32_t *)> pfunMeau_GetUsrNodeHttpErr{nullptr};
    std::atomic<uint32_t (*)(uint32_t)> pfunMeau_HttpErrToErrCode{nullptr};
    std::atomic<uint32_t (*)(uint32_t)> pfunMeau_ServerCodeToErrCode{nullptr};
    std::atomic<uint32_t (*)(uint32_t, const char *, const char *, PFUN_TRAS_MEAU_RSP, void *)>
        pfunMeau_AUC_SelfDevRegist{nullptr};
    std::atomic<uint32_t (*)(uint32_t, PFUN_TRAS_MEAU_RSP, void *)> pfunMeau_AUC_SelfDevUpdate{nullptr};
    std::atomic<uint32_t (*)(uint32_t, const char *, const char *, PFUN_TRAS_MEAU_RSP, void *)>
        pfunMeau_AUC_SelfDevQuery{nullptr};
    std::atomic<uint32_t (*)(uint32_t, const uint64_t *, uint32_t, PFUN_TRAS_MEAU_RSP, void *)>
        pfunMeau_AUC_PeerDevQuery{nullptr};
    std::atomic<uint32_t (*)(uint32_t, uint64_t, uint32_t, PFUN_TRAS_MEAU_RESULT, void *)>
        pfunMeau_AUC_QueryServiceRouteInf{nullptr};
    std::atomic<uint32_t (*)(uint32_t, uint64_t, const char *, PFUN_TRAS_MEAU_RSP, void *)>
        pfunMeau_AUC_QueryRegistStatus{nullptr};
    std::atomic<uint32_t (*)(uint32_t, PFUN_TRAS_MEAU_RESULT)> pfunMeau_AUC_QueryAuthAddr{nullptr};
};

stru_TRAS_MEAU_FUNCS &Tras_GetMeauFuncs();
