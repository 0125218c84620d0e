// The record store's recording engine: the manager record and its message
// record, record channels (one per camera) with their sessions and
// describes, and the channel step that turns a camera's stream into record
// data files and event records.
//
// Threads: everything here runs on the manager thread "[MERD MGR]" (tests
// drive it from one test thread), except Merd_SsMgrGetSessionCount and
// Merd_MgrNewSessionId, which take the manager mutex; the channel and
// session lists are changed only under that mutex too, so the count read is
// safe from other threads. Session callbacks run on the manager thread and
// must not wait on the store. Channel and session records stay allocated
// until Merd_MgrTearDown.
#pragma once

#include <cstdint>

#include "cos_list.h"
#include "cos_thread.h"
#include "merd.h"

constexpr uint32_t MERD_MGR_MAGIC = 0x6D657264;
constexpr uint32_t MERD_MSG_BUSY_MAX = 15;       // queued requests
constexpr uint32_t MERD_CHANNEL_MAX = 8;         // channel records, busy and free
constexpr uint32_t MERD_SESSION_MAX = 8;         // sessions of one channel
constexpr uint32_t MERD_NAME_LEN = 32;
constexpr uint32_t MERD_MSG_TEXT_LEN = 32;      // names shorter than 32 characters travel whole

enum EN_MERD_MSG_TYPE : uint32_t {
    EN_MERD_MSG_NONE = 0,
    EN_MERD_MSG_SESSION_START = 1,
    EN_MERD_MSG_SESSION_STOP = 2,
    EN_MERD_MSG_DEL_TIME = 3,
    EN_MERD_MSG_DEL_EID = 4,
    EN_MERD_MSG_ADD_DESCRIBE = 5,
    EN_MERD_MSG_SET_PROPERTY = 6,
    EN_MERD_MSG_DEL_OLD = 7,       // space reclaim; the caller waits for its result
    EN_MERD_MSG_COMPATIBLE = 8,    // import of an old clip; the caller waits
};

// The result slot of a caller that waits for its message (types 7 and 8);
// written under the manager mutex.
struct stru_MERD_MSG_WAIT {
    uint32_t uiDone;
    uint32_t uiFailed;
    uint64_t ullResult;
};

enum EN_MERD_SESSION_KIND : uint32_t {
    EN_MERD_KIND_EVENT = 1,
    EN_MERD_KIND_DESCRIBE = 2,
};

// One queued request.
struct stru_MERD_MSG {
    uint32_t uiType;
    uint32_t uiCamId;
    uint32_t uiStreamId;
    void *pfunCallback;            // type 1: PFUN_MERD_SESSION_STATUS; type 3: PFUN_MERD_DELTIME
    void *pvUserData;
    uint32_t uiKind;
    uint32_t uiPreRecord;
    uint32_t uiDuration;
    uint32_t uiIconMode;
    uint32_t uiSessionId;
    uint32_t uiTimeTakenNow;
    uint64_t ullDelFrom;
    uint64_t ullDelTo;
    uint32_t uiDelUserValue;
    uint64_t ullEventId;
    uint64_t ullDataPos;
    uint32_t uiSignId;
    uint32_t uiProperty;
    char aucText[MERD_MSG_TEXT_LEN];
    uint64_t ullNeedBytes;         // type 7
    const char *pucOldDir;         // type 8: the waiting caller's strings
    const char *pucOldName;
    uint32_t uiStartTime;          // type 8
    stru_MERD_MSG_WAIT *pstWait;   // types 7 and 8
    stru_COS_LIST_NODE stNode;
};

// The module state.
struct stru_MERD_MGR {
    uint32_t uiMagic;
    uint32_t uiStarted;
    uint32_t uiRun;
    void *hThread;
    void *hMemOwner;
    char aucBasePath[MERD_PATH_LEN];
    uint32_t uiSessionCounter;     // mutex
    stru_COS_MUTEX stMutex;
    stru_COS_LIST stBusyMsgs;      // mutex
    stru_COS_LIST stFreeMsgs;      // mutex
    stru_COS_LIST stChannels;      // mutex for links; records: manager thread
    stru_COS_LIST stFreeChannels;
    stru_COS_LIST stFreeSessions;
};

// Set-up and teardown of a manager record's mutex and lists (the store's
// start and stop run them; tests make a record of their own).
uint32_t Merd_MgrSetUp(stru_MERD_MGR *pstMgr);
void Merd_MgrTearDown(stru_MERD_MGR *pstMgr);
// Next session number: 1, 2, 3 ...; never 0.
uint32_t Merd_MgrNewSessionId(stru_MERD_MGR *pstMgr);

uint32_t Merd_SsMgrSessionSetStart(stru_MERD_MGR *pstMgr, const stru_MERD_MSG *pstMsg);
uint32_t Merd_SsMgrSessionSetStop(stru_MERD_MGR *pstMgr, uint32_t uiSessionId);
uint32_t Merd_SsMgrSessionAddDescribe(stru_MERD_MGR *pstMgr, const stru_MERD_MSG *pstMsg);
uint32_t Merd_SsMgrGetSessionCount(stru_MERD_MGR *pstMgr, uint32_t uiCamId, uint32_t uiStreamId);

struct stru_MERD_CHANNEL;
// One step of a channel: 0 when it did work and may be repeated, 1 when
// there is nothing more to do now.
uint32_t Merd_MgrProcChannel(stru_MERD_MGR *pstMgr, stru_MERD_CHANNEL *pstChannel);
// One pass of the manager loop: the waiting messages in arrival order, then
// the channel steps; the number of channel calls that reported more work.
// The thread runs it; tests may call it in its place.
uint32_t Merd_MgrPass(stru_MERD_MGR *pstMgr);
// Test hooks: while held, the loop makes no passes (requests stay queued
// and a test may run the passes itself); the started record or NULL.
void Merd_MgrHold(bool bHold);
// Whether the store is started (any thread).
bool Merd_MgrIsStarted();
stru_MERD_MGR *Merd_MgrGet();
// Closes every channel (the manager thread's way out).
void Merd_MgrCloseChannel(stru_MERD_MGR *pstMgr);
// Steps every channel of the list as the manager loop does (at most 5
// calls per channel); the number of calls that reported more work.
uint32_t Merd_MgrProcChannels(stru_MERD_MGR *pstMgr);
