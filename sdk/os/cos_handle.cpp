// Checked-handle table (see cos_handle.h). State lives in the caller's table
// record; every slot change happens under its lock.
#include "cos_handle.h"

#include <cstring>

#include "cos_mem.h"

namespace {

// The slot a handle names, or NULL when it is in no slot in use with that
// reuse count. Called with the lock held.
stru_COS_HANDLE_SLOT *SlotOf(stru_COS_HANDLE_TABLE *t, uint32_t uiHandle) {
    const uint32_t uiSlot = uiHandle % t->uiSlots;
    stru_COS_HANDLE_SLOT *s = &t->astSlot[uiSlot];
    if (!s->ucInUse || uiHandle != uiSlot + t->uiSlots * s->uiReuse) return nullptr;
    return s;
}

}  // namespace

uint32_t Cos_HandleTableInit(stru_COS_HANDLE_TABLE *pstTable, uint32_t uiSlots, uint32_t uiRecLen,
                             void (*pfunFree)(void *pvRec)) {
    if (pstTable == nullptr || uiSlots == 0 || uiSlots > COS_HANDLE_SLOTS_MAX || uiRecLen == 0 ||
        pfunFree == nullptr) {
        return EN_COS_HANDLE_BAD_PARAM;
    }
    if (pstTable->ucInit) return EN_COS_HANDLE_OK;
    memset(pstTable->astSlot, 0, sizeof(pstTable->astSlot));
    if (Cos_MutexCreate(&pstTable->stLock) != 0) return EN_COS_HANDLE_NOT_INIT;
    pstTable->uiSlots = uiSlots;
    pstTable->uiRecLen = uiRecLen;
    pstTable->pfunFree = pfunFree;
    pstTable->ucInit = 1;
    return EN_COS_HANDLE_OK;
}

uint32_t Cos_HandleTableDestroy(stru_COS_HANDLE_TABLE *pstTable) {
    if (pstTable == nullptr || !pstTable->ucInit) return EN_COS_HANDLE_NOT_INIT;
    {
        CosLockGuard guard(&pstTable->stLock);
        for (uint32_t i = 0; i < pstTable->uiSlots; i++) {
            stru_COS_HANDLE_SLOT &s = pstTable->astSlot[i];
            if (s.pvRec != nullptr) pstTable->pfunFree(s.pvRec);
            s = stru_COS_HANDLE_SLOT{};
        }
        pstTable->ucInit = 0;
    }
    Cos_MutexDelete(&pstTable->stLock);
    return EN_COS_HANDLE_OK;
}

uint32_t Cos_HandleTake(stru_COS_HANDLE_TABLE *pstTable, void (*pfunReset)(void *pvRec), uint32_t *puiHandle,
                        void **ppvRec) {
    if (pstTable == nullptr || puiHandle == nullptr || ppvRec == nullptr) return EN_COS_HANDLE_BAD_PARAM;
    if (!pstTable->ucInit) return EN_COS_HANDLE_NOT_INIT;
    CosLockGuard guard(&pstTable->stLock);
    const uint32_t n = pstTable->uiSlots;
    for (uint32_t uiSlot = 0; uiSlot < n; uiSlot++) {
        stru_COS_HANDLE_SLOT &s = pstTable->astSlot[uiSlot];
        if (s.ucInUse) continue;
        if (s.pvRec == nullptr) {
            s.pvRec = COS_MALLOCCLR(pstTable->uiRecLen);
            if (s.pvRec == nullptr) return EN_COS_HANDLE_NO_MEMORY;
        }
        // The count starts again at 1 before the handle would pass 32 bits;
        // a handle kept through that many reopens of one slot is the one
        // case a stale handle could match again.
        s.uiReuse = s.uiReuse < (UINT32_MAX - uiSlot) / n ? s.uiReuse + 1 : 1;
        if (pfunReset != nullptr) pfunReset(s.pvRec);
        s.ucInUse = 1;
        *puiHandle = uiSlot + n * s.uiReuse;
        *ppvRec = s.pvRec;
        return EN_COS_HANDLE_OK;
    }
    return EN_COS_HANDLE_FULL;
}

void *Cos_HandleFind(stru_COS_HANDLE_TABLE *pstTable, uint32_t uiHandle) {
    if (pstTable == nullptr || !pstTable->ucInit) return nullptr;
    CosLockGuard guard(&pstTable->stLock);
    stru_COS_HANDLE_SLOT *s = SlotOf(pstTable, uiHandle);
    return s != nullptr ? s->pvRec : nullptr;
}

uint32_t Cos_HandleRelease(stru_COS_HANDLE_TABLE *pstTable, uint32_t uiHandle) {
    if (pstTable == nullptr || !pstTable->ucInit) return EN_COS_HANDLE_NOT_INIT;
    CosLockGuard guard(&pstTable->stLock);
    stru_COS_HANDLE_SLOT *s = SlotOf(pstTable, uiHandle);
    if (s == nullptr) return 1;
    s->ucInUse = 0;
    return EN_COS_HANDLE_OK;
}
