// Module registry (ids 0 to 63), the message manager thread "COS_PID_MGR"
// and the ferry thread "FerryThread".
//
// Registry: 64 slots indexed by module id, each with a recursive slot mutex
// that guards registration, unregistration, the setters and the reads of the
// message and direct-run handlers. Handler and hook fields are atomic, so the
// getters that read without the mutex never see a torn pointer. A slot's
// mutex is made at its first registration and kept for the process, so a
// reader racing an unregistration never locks a destroyed mutex.
//
// Manager and ferry: each is one consumer thread over one FIFO queue with a
// wake-up semaphore. Any thread may send; handlers run one message at a time
// in queue order (FIFO per sender) and each message is freed after its
// handler. Queues are unbounded (a push fails only when memory is
// exhausted). Stop wakes the queue with its stop flag: messages queued before
// the stop are still handled; messages sent after the thread ended are freed
// without being handled (by the stop, or by a thread that outlived the stop's
// wait when it ends); later sends get 1. Sends racing a stop
// are counted in and waited for, so none lands in a deleted queue.
//
// Messages to id 3 go through its send hook (Cos_FerryThreadSendMsg) to the
// ferry, so every upward event runs on "FerryThread".
//
// Lock order: a slot mutex is never held while a handler runs or while
// another slot mutex is taken.
#pragma once

#include <cstdint>

#include "cos_msg.h"

constexpr uint32_t COS_PID_MAX = 64;          // module ids 0..63
constexpr uint32_t COS_PID_TIMER = 2;         // source of timer expiries
constexpr uint32_t COS_PID_SA = 3;            // object interface, served by the ferry
constexpr uint32_t COS_MSG_SLOW_MS = 100;     // handlers above this are logged
constexpr uint32_t COS_PID_NAME_BUF = 64;     // names copied for log lines are cut here

using PFUN_COS_PIDSEND = uint32_t (*)(stru_COS_MSG *pstMsg);
using PFUN_COS_PIDMSGPROC = uint32_t (*)(stru_COS_MSG *pstMsg);
using PFUN_COS_PIDFILTER = uint32_t (*)(stru_COS_MSG *pstMsg);
using PFUN_COS_PIDDRUN = uint32_t (*)(stru_COS_MSG *pstMsg, uint64_t *pxxlOut);
using PFUN_COS_CUSFREE = void (*)(uint32_t uiMsgId, uint32_t uiKey, void *pvMemAddr);

// Ferry callbacks, all optional: start and end are called with 0 on the
// ferry thread; dispatch takes each message instead of the default dispatch,
// with 1 when the destination has no message handler, else 0 (its result is
// ignored; the ferry frees the message afterwards).
using PFUN_COS_FERRY_START = void (*)(uint32_t uiFlag);
using PFUN_COS_FERRY_DISPATCH = uint32_t (*)(uint32_t uiNoHandler, stru_COS_MSG *pstMsg);
using PFUN_COS_FERRY_END = void (*)(uint32_t uiFlag);

// Registry. Register: 2 for an id above 63 or a NULL name, 1 when the id is
// already registered (the first registration stays) or its mutex cannot be
// made, 3 when the name cannot be copied.
uint32_t Cos_PidRegister(uint32_t uiPid, const char *pucName, PFUN_COS_PIDDRUN pfunDRun,
                         PFUN_COS_PIDMSGPROC pfunMsgProc);
void Cos_PidUnRegister(uint32_t uiPid);
// The slot's name, "PID_NULL" for a free slot, NULL above 63. The pointer is
// valid while the module stays registered.
const char *Cos_PidGetName(uint32_t uiPid);
// Copies the module's name for a log line; never NULL ("PID_NULL" for a free
// slot or a bad id). pucBuf holds COS_PID_NAME_BUF bytes.
const char *Cos_PidCopyName(uint32_t uiPid, char *pucBuf);

// Setters: 2 for an id above 63, 4 when the slot is not registered, else 0.
uint32_t Cos_PidSetSendFun(uint32_t uiPid, PFUN_COS_PIDSEND pfunSend);
uint32_t Cos_PidSetFilterFun(uint32_t uiPid, PFUN_COS_PIDFILTER pfunFilter);
uint32_t Cos_PidSetCusFreeFun(uint32_t uiPid, PFUN_COS_CUSFREE pfunCusFree);
// Getters: NULL for an id above 63 or a slot without the function.
PFUN_COS_PIDMSGPROC Cos_PidGetMsgFun(uint32_t uiPid);
PFUN_COS_PIDDRUN Cos_PidGetDRunFun(uint32_t uiPid);
PFUN_COS_PIDSEND Cos_PidGetSendFun(uint32_t uiPid);
PFUN_COS_PIDFILTER Cos_PidGetFilterFun(uint32_t uiPid);
PFUN_COS_CUSFREE Cos_PidGetCusFreeFun(uint32_t uiPid);
// Take and release a registered slot's mutex; 1 for a free slot or bad id.
uint32_t Cos_PidLock(uint32_t uiPid);
uint32_t Cos_PidUnLock(uint32_t uiPid);

// Message manager ("COS_PID_MGR"). Start: 0, or 1 with nothing left made.
uint32_t Cos_PidMgrStart();
void Cos_PidMgrStop();
// Delivery step of Cos_MsgSend: the destination's send hook when set (its
// result), else the manager queue (0; 1 no queue; 3 no memory). On a
// non-zero result the caller still owns the message.
uint32_t Cos_PidMgrSendMsg(stru_COS_MSG *pstMsg);
// Step of Cos_MsgDRun: runs the direct-run handler and frees the message.
uint32_t Cos_PidMgrDRunMsg(stru_COS_MSG *pstMsg, uint64_t *pxxlOut);
uint32_t Cos_PidMgrLock();
uint32_t Cos_PidMgrUnLock();

// Ferry ("FerryThread"). Start: 0; 5 when the queue cannot be made; 1 when
// the thread cannot be made (or the ferry already runs).
uint32_t Cos_FerryThreadStart(PFUN_COS_FERRY_START pfunStart, PFUN_COS_FERRY_DISPATCH pfunDispatch,
                              PFUN_COS_FERRY_END pfunEnd);
uint32_t Cos_FerryThreadStop();
// Send hook of id 3: queues the message on the ferry (0; 1 no queue; 3 no
// memory; 2 NULL). On a non-zero result the caller still owns the message.
uint32_t Cos_FerryThreadSendMsg(stru_COS_MSG *pstMsg);
// Default dispatch: the destination's ferry filter when set, else its message
// handler; 1 when it has neither, else the called function's result.
uint32_t Cos_FerryThreadDispatchMsg(stru_COS_MSG *pstMsg);
