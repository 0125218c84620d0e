// The account client's operations the transport calls. The account client
// lives in a layer above the transport, so it fills this table at its init
// (Meau_AUC_Init, which runs before Tras_Init) and clears it at its destroy.
// The table is static and outlives the transport base; an empty entry makes
// the transport count the request as refused.
#pragma once

#include <atomic>
#include <cstdint>

struct stru_TRAS_MEAU_FUNCS {
    std::atomic<uint32_t (*)()> pfunMeau_GetOneEventId{nullptr};
    std::atomic<uint32_t (*)(uint32_t)> pfunMeau_CancelUsrNode{nullptr};
    std::atomic<uint32_t (*)(uint32_t, uint32_t *)> pfunMeau_GetUsrNodeHttpErr{nullptr};
    std::atomic<uint32_t (*)(uint32_t)> pfunMeau_HttpErrToErrCode{nullptr};
    std::atomic<uint32_t (*)(uint32_t)> pfunMeau_ServerCodeToErrCode{nullptr};
};

stru_TRAS_MEAU_FUNCS &Tras_GetMeauFuncs();
