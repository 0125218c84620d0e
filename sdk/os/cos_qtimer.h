// Timers: one-shot and repeating timers in 100 ms steps, owned by a module
// id. An expiry is a message from module 2 "PID_TIMER" to the owner with the
// timer's message id, handled on the message manager thread like any other.
//
// The queue timer holds a fixed array of timers and of time nodes (one node
// per due tick; timers due at the same tick share it; one node more than
// timers, so a running timer always finds one). Its mutex guards every list,
// count and timer record. Expiry messages are sent with the mutex released,
// so a handler may start, stop or delete timers; a timer stopped, restarted
// or deleted while its expiry is being sent is not re-armed behind the
// caller's back.
//
// Time is the monotonic millisecond tick, compared wrap-safe: timers keep
// their schedule across the 32-bit wrap. Lengths are limited to
// COS_TIMER_MAX_LEN so that wrap-safe order holds.
//
// The manager thread "COS_TIMER" checks every 50 ms (work-mode wait) while
// any timer runs and otherwise sleeps on a semaphore that a start or the stop
// posts. Cos_TimerInit / Cos_TimerDeInit are called by the OS start-up and
// teardown, before the message manager starts and before it stops.
#pragma once

#include <cstdint>

#include "cos_list.h"
#include "cos_thread.h"

constexpr uint32_t COS_QTIMER_MAX_TMRS = 1000;   // most timers a queue timer can hold
constexpr uint32_t COS_TIMER_NUM = 900;           // timers of the process
constexpr uint32_t COS_TIMER_STEP_MS = 100;       // timer resolution
constexpr uint32_t COS_TIMER_CHECK_MS = 50;       // manager pace while timers run
constexpr uint32_t COS_TIMER_WAIT_TIMEOUT_MS = 1000;
constexpr uint32_t COS_TIMER_MAX_LEN = 0x7FFFFF00;  // ~24.8 days: wrap-safe compare limit

enum EN_COS_TIMER_STATE : uint32_t {
    EN_COS_TIMER_STATE_FREE = 0,
    EN_COS_TIMER_STATE_IDLE = 1,
    EN_COS_TIMER_STATE_RUNNING = 2,
};

struct stru_COS_QTIMER_NODE {
    uint32_t uiDueTick;     // meaningful only while the node is in the active list
    stru_COS_LIST stTmrList;  // running timers due at this tick
    stru_COS_LIST_NODE stNode;  // in the free or the active list
};

struct stru_COS_QTIMER_TMR {
    uint32_t uiState;    // EN_COS_TIMER_STATE
    uint32_t uiRepeat;   // 1 repeats, else one-shot
    uint32_t uiOwnerPid;
    uint32_t uiMsgId;
    uint32_t uiLen;        // ms, a multiple of 100
    uint32_t uiStartTick;  // rounded tick of the last (re)start
    stru_COS_QTIMER_TMR *pstSelf;  // the handle; set for every timer of the array
    stru_COS_QTIMER_NODE *pstTNode;  // node it waits in while running
    uint32_t uiRearm;    // 1 while an expiry is being sent and nobody touched the timer
    stru_COS_LIST_NODE stNode;  // in the free timer list or its node's list
};
using COS_TIMER = stru_COS_QTIMER_TMR *;

struct stru_COS_QTIMER {
    uint32_t uiNodeNum;
    uint32_t uiTmrNum;
    uint32_t uiUsedNum;
    uint32_t uiRunNum;
    stru_COS_QTIMER_NODE *pstNodes;
    stru_COS_QTIMER_TMR *pstTmrs;
    stru_COS_MUTEX stMutex;
    stru_COS_LIST stFreeNodeList;
    stru_COS_LIST stActiveList;  // by due tick, earliest first
    stru_COS_LIST stFreeTmrList;
    uint32_t uiPrevTick;  // tick of the previous check
};

// Rounding to 100 ms steps: 1..99 -> 100, else down to a multiple of 100.
uint32_t Cos_QTimerRoundTick(uint32_t uiTick);

// Queue timer (used by the manager; tests drive it directly).
uint32_t Cos_QTimerCreate(stru_COS_QTIMER *pstQTimer, uint32_t uiTmrNum);
void Cos_QTimerDelete(stru_COS_QTIMER *pstQTimer);
COS_TIMER Cos_QTimerTmrCreate(stru_COS_QTIMER *pstQTimer, uint32_t uiOwnerPid, uint32_t uiRepeat);
uint32_t Cos_QTimerTmrDelete(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer);
uint32_t Cos_QTimerTmrGetState(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer, uint32_t *uiState);
uint32_t Cos_QTimerTmrStart(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer, uint32_t uiMsgId, uint32_t uiLen);
uint32_t Cos_QTimerTmrStop(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer);
uint32_t Cos_QTimerTmrInsert(stru_COS_QTIMER *pstQTimer, COS_TIMER hTimer);
// Fires every due timer (expiry messages sent with the mutex released) and
// re-arms the repeating ones. 0, or 1 when the due list cannot be allocated.
uint32_t Cos_QTimerCheck(stru_COS_QTIMER *pstQTimer);
uint32_t Cos_QTimerOutNtf(uint32_t uiOwnerPid, uint32_t uiMsgId);
uint32_t Cos_QTimerGetRunNum(stru_COS_QTIMER *pstQTimer);
uint32_t Cos_QTimerGetUsedNum(stru_COS_QTIMER *pstQTimer);

// Timer manager: the operations modules use.
uint32_t Cos_TimerInit();
uint32_t Cos_TimerDeInit();
COS_TIMER Cos_TimerCreate(uint32_t uiOwnerPid, uint32_t uiRepeat);
uint32_t Cos_TimerDelete(COS_TIMER hTimer);
uint32_t Cos_TimerStart(COS_TIMER hTimer, uint32_t uiMsgId, uint32_t uiLen);
uint32_t Cos_TimerStop(COS_TIMER hTimer);
uint32_t Cos_TimerIsRunning(COS_TIMER hTimer);
uint32_t Cos_TimerGetRunNum();
uint32_t Cos_TimerGetUsedNum();
