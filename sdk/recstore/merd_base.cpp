// The store's base path holder, its memory owner and the record timestamp
// helpers. Set-up and teardown run on the thread that starts and stops the
// store; the path is published with release order and read with acquire.
#include <array>
#include <atomic>
#include <cstring>

#include "cos_log.h"
#include "cos_mem.h"
#include "merd.h"

namespace {

// Preferred pool sets of the owner: (unit bytes, pools at least).
constexpr uint32_t kSeas[][2] = {{48, 10}, {40, 300}, {128, 200}};

std::array<char, MERD_PATH_LEN> g_aucBase{};
std::atomic<bool> g_bHaveBase{false};
std::atomic<COS_MEM_OWNER> g_hOwner{nullptr};

}  // namespace

uint32_t Merd_SetBasePath(const char *pucPath) {
    if (pucPath == nullptr) {
        g_bHaveBase.store(false, std::memory_order_release);
        return COS_OK;
    }
    const size_t len = strlen(pucPath);
    if (len >= MERD_PATH_LEN) {
        COS_LOG_ERR(MERD_LOGSTR, "Path Len Err %d", static_cast<int>(len));
        return COS_ERR;
    }
    g_bHaveBase.store(false, std::memory_order_release);
    memcpy(g_aucBase.data(), pucPath, len + 1);
    g_bHaveBase.store(true, std::memory_order_release);
    return COS_OK;
}

const char *Merd_GetBasePath() { return g_bHaveBase.load(std::memory_order_acquire) ? g_aucBase.data() : ""; }

uint32_t Merd_MemInit() {
    if (g_hOwner.load() != nullptr) return COS_OK;
    COS_MEM_OWNER owner = Cos_MemOwnerCreate(nullptr, MERD_LOGSTR, MERD_MEM_LIMIT);
    if (owner == nullptr) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Cos_MemOwnerCreate", COS_ERR);
        return COS_ERR;
    }
    for (const auto &sea : kSeas) Cos_MemOwnerSetPriorSea(owner, sea[0], sea[1]);
    g_hOwner.store(owner);
    return COS_OK;
}

void Merd_MemDeInit() {
    COS_MEM_OWNER owner = g_hOwner.exchange(nullptr);
    if (owner != nullptr) Cos_MemOwnerDel(owner);
}

void *Merd_Malloc(uint32_t uiLen) {
    COS_MEM_OWNER owner = g_hOwner.load();
    return owner != nullptr ? Cos_MemAlloc(owner, uiLen) : nullptr;
}

void Merd_Free(void *pvBuf) {
    if (pvBuf != nullptr && g_hOwner.load() != nullptr) Cos_MemFree(pvBuf);
}

uint32_t Merd_RdTsToDataTs(uint64_t ullTs, uint32_t *puiHigh, uint32_t *puiLow) {
    COS_CHECK_PTR(COS_LOGSTR, puiHigh);
    COS_CHECK_PTR(COS_LOGSTR, puiLow);
    *puiHigh = static_cast<uint32_t>(ullTs >> 32);
    *puiLow = static_cast<uint32_t>(ullTs);
    return COS_OK;
}

uint32_t Merd_RdTsDiff(uint64_t ullFrom, uint64_t ullTo) {
    const uint32_t ah = static_cast<uint32_t>(ullFrom >> 32), al = static_cast<uint32_t>(ullFrom);
    const uint32_t bh = static_cast<uint32_t>(ullTo >> 32), bl = static_cast<uint32_t>(ullTo);
    if (bh < ah) return 0;
    if (bh == ah) return bl >= al ? bl - al : 0;
    return (bh - ah) * 1000u + bl - al;
}
