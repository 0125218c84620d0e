// Checked-handle table: numeric handles that name a record only while the
// record is the one they were given for.
//
// A table has a fixed number of slots (at most COS_HANDLE_SLOTS_MAX, set at
// init). Each slot keeps one record, allocated zeroed the first time the slot
// is taken and kept across reuse, so a late caller never touches memory that
// went back to the system while the table lives; the table's destroy frees
// every record through the owner's free function. A handle is the slot plus
// the slot count times the slot's reuse count, so it is never 0, and a handle
// kept after its record was released (or released and taken again) finds
// nothing.
//
// Locking: the table's lock is held while a slot is taken, looked up or
// released and while the table is destroyed; the owner's reset and free
// functions run under it and must not call back into the table. A lookup
// hands the record back after the lock is left: the owner serialises use of
// one record with its release (one thread per handle, as the callers do).
//
// The table logs nothing; its owner logs in its own words.
#pragma once

#include <cstdint>

#include "cos_thread.h"

// Room for the largest table a module keeps without a second allocation; a
// table's own slot count is given at init.
constexpr uint32_t COS_HANDLE_SLOTS_MAX = 256;

enum EN_COS_HANDLE_RESULT : uint32_t {
    EN_COS_HANDLE_OK = 0,
    EN_COS_HANDLE_NOT_INIT = 1,  // also: the lock could not be made at init
    EN_COS_HANDLE_BAD_PARAM = 2,
    EN_COS_HANDLE_NO_MEMORY = 3,
    EN_COS_HANDLE_FULL = 4,
};

struct stru_COS_HANDLE_SLOT {
    void *pvRec;        // NULL until the slot is first taken
    uint32_t uiReuse;   // opens of the slot, 1.. while in use
    uint8_t ucInUse;
};

struct stru_COS_HANDLE_TABLE {
    uint32_t uiSlots;
    uint32_t uiRecLen;
    void (*pfunFree)(void *pvRec);  // frees a record and what it holds
    uint8_t ucInit;
    stru_COS_MUTEX stLock;
    stru_COS_HANDLE_SLOT astSlot[COS_HANDLE_SLOTS_MAX];
};

// 0; 2 for a slot count outside 1..COS_HANDLE_SLOTS_MAX, a zero record length
// or no free function; 1 when the lock cannot be made. A table already init
// is left as it is (0).
uint32_t Cos_HandleTableInit(stru_COS_HANDLE_TABLE *pstTable, uint32_t uiSlots, uint32_t uiRecLen,
                             void (*pfunFree)(void *pvRec));
// Frees every record (whether in use or not): 0, or 1 when not init.
uint32_t Cos_HandleTableDestroy(stru_COS_HANDLE_TABLE *pstTable);
// Takes the first free slot: pfunReset (may be NULL) clears the kept record
// for its new use, then the slot gets its next handle. Sets *puiHandle and
// *ppvRec only on success; returns one of EN_COS_HANDLE_RESULT.
uint32_t Cos_HandleTake(stru_COS_HANDLE_TABLE *pstTable, void (*pfunReset)(void *pvRec), uint32_t *puiHandle,
                        void **ppvRec);
// The record of a handle in use, or NULL (stale, never given, table not init).
void *Cos_HandleFind(stru_COS_HANDLE_TABLE *pstTable, uint32_t uiHandle);
// Releases a handle in use: 0, or 1 when it names nothing.
uint32_t Cos_HandleRelease(stru_COS_HANDLE_TABLE *pstTable, uint32_t uiHandle);
