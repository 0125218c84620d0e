// Cloud event deletion: a queue of day and event-list deletions, each sent
// as one synchronous POST on the block thread (one per pass), ending in one
// result message; the local lists change only after the service confirmed.
//
// Threads: callers queue on any thread and the block thread takes the
// oldest task, both under the hub mutex only around the queue.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cbmd.h"
#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_types.h"
#include "itrd_json.h"
#include "mecf.h"
#include "tras_addr.h"
#include "tras_http.h"

namespace {

// Log tag for every line of this file except the one "not support" line in DelDay, which logs
// under its own tag.
constexpr const char *kLog = "PID_CBMD_DEL";
// Seconds one synchronous delete POST may take, so one pass of the block thread can be held this
// long by a single task.
constexpr uint32_t kTimeoutS = 30;

// One queued deletion, made with new by the two Process entry points. It is deleted by the block
// thread after its result message, or by Cbmd_CDown_DelDestory while still queued. ucDelType picks
// the fields used: a day deletion reads aucDay and uiFileType, and an event-list deletion reads
// eids, whose entries carry their own file type and create time.
struct DelTask {
    uint64_t llidPeerCid = 0;
    uint64_t lluReqId = 0;
    uint8_t ucDelType = 0;  // 1 one day, 2 a list of events
    // Eight date characters from the caller; the zeroed ninth byte keeps it a terminated string
    // for the JSON body and the logs.
    char aucDay[9]{};
    uint32_t uiFileType = 0;
    // A copy of the caller's array, so the caller may release its own as soon as the Process call
    // returns.
    std::vector<stru_CBMD_DEL_EID> eids;
};

// State shared by the caller threads and the block thread; only the queue is touched under the hub
// mutex.
struct DelModule {
    // Set by Cbmd_CDown_DelInit and cleared by Cbmd_CDown_DelDestory; each of them refuses to run
    // twice in the same state.
    uint8_t ucInit = 0;
    // Next request id to hand out. Init starts it at 115100000, so one run hands out 115100000,
    // 115100001 and so on in queue order.
    uint64_t lluNextId = 0;
    std::deque<DelTask *> queue;  // under the hub mutex
    // Synchronous HTTP handle used by every POST; Destory cancels it so that a block thread
    // waiting inside a request returns.
    uint32_t uiHandle = 0;
};

DelModule g_del;

// Posts one EN_CBMD_SAMSG_CLOUDDEL message from CBMD_PID to COS_PID_SA carrying the request id and
// the task's result, which is 1 or 0 as returned by DelDay or DelEidList. If the message can't be
// allocated, the result is only logged and never reaches the receiver.
void SendMsg(uint64_t lluReqId, uint32_t uiResult) {
    stru_COS_MSG *msg = Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, EN_CBMD_SAMSG_CLOUDDEL);
    if (msg == nullptr) {
        COS_LOG_ERR(kLog, "msg malloc fail");
        return;
    }
    Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_REQID, lluReqId);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_CLOUDDELRESULT, uiResult);
    Cos_MsgSend(msg);
}

// The body with the hash hidden, for logs.
std::string Shown(const std::string &body, const char *hash) {
    std::string s = body;
    const size_t at = s.find(hash);
    // Only the first occurrence of the hash is masked. An empty hash would be found at position 0,
    // and the hash[0] check leaves the body unchanged in that case.
    if (at != std::string::npos && hash[0] != '\0') s.replace(at, std::strlen(hash), "***");
    return s;
}

// Compact JSON text of an object built in key order; integers stay integers.
struct Json {
    // Items added to o belong to it, and the destructor deletes the whole tree. Text() returns an
    // empty string if printing fails.
    ITRD_JSON *o = iTrd_Json_CreateObject();
    ~Json() { iTrd_Json_Delete(o); }
    std::string Text() const {
        char *t = iTrd_Json_Print(o);
        std::string s = t != nullptr ? t : "";
        iTrd_Json_Free(t);
        return s;
    }
};

// Resolves the server of the peer, posts the body on the module's sync handle, and returns true
// only when the reply parses as JSON with an integer "status" equal to 0. Every path, success or
// not, frees the reply.
bool SendDelReq(const std::string &url, const std::string &body, const char *hash, uint64_t cid) {
    char host[CBMD_CDOWN_HOST_LEN] = {0};
    uint16_t port = 80;
    // Masked once, up front, because each log line below prints the body and the raw body carries
    // the peer's hash.
    const std::string shown = Shown(body, hash);
    if (Cbmd_CDown_GetServerAddr(cid, host, &port) != COS_OK) {
        COS_LOG_ERR(kLog, "llidPeerCid[%llu] get addr %s %s", static_cast<unsigned long long>(cid), url.c_str(),
                    shown.c_str());
        return false;
    }
    COS_LOG_INFO(kLog, "llidPeerCid[%llu] send %s %s", static_cast<unsigned long long>(cid), url.c_str(), shown.c_str());
    char *rsp = nullptr;
    uint32_t len = 0;
    uint8_t st = 0;
    // Blocks for up to kTimeoutS seconds. On return, rsp is a buffer this function frees with
    // std::free, len is its length, and st is the HTTP state that the failure branch inspects.
    const uint32_t ret = Tras_Httpclient_SendSyncPostRequest(g_del.uiHandle, host, port, url.c_str(),
                                                             reinterpret_cast<const uint8_t *>(body.data()),
                                                             static_cast<uint32_t>(body.size()), kTimeoutS, &rsp, &len, &st);
    if (ret != COS_OK || rsp == nullptr) {
        // A status in the timeout range makes the peer's cloud server address be asked for again,
        // so a later task may reach another server; other failures keep the address.
        if (st >= EN_TRAS_HTTP_TIMEOUT && st <= EN_TRAS_HTTP_CONNECT_TIMEOUT) Tras_SetGetCloudServAddr(cid);
        COS_LOG_ERR(kLog, "llidPeerCid[%llu] send fail %s %s", static_cast<unsigned long long>(cid), url.c_str(),
                    shown.c_str());
        // The reply may be non-null even when ret reports failure, so it is freed on this path
        // too.
        std::free(rsp);
        return false;
    }
    bool ok = false;
    // A reply that is not JSON leaves ok false, and no line is logged here for it.
    if (ITRD_JSON *j = iTrd_Json_Parse(rsp)) {
        int32_t s = -1;
        // A missing or non-integer "status" leaves s at -1, which the error line then prints.
        if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "status"), &s) == 0 && s == 0) {
            ok = true;
        } else {
            COS_LOG_ERR(kLog, "invalid 'status': %d", static_cast<int>(s));
        }
        iTrd_Json_Delete(j);
    }
    std::free(rsp);
    return ok;
}

// Requires the peer to have cloud service, a cloud URL, a service type and a hash, and sends
// nothing if any of these is missing. It then posts the day deletion. The result is 1 once the
// service has confirmed, even if the local deletion fails, and 0 in every other case.
uint32_t DelDay(const DelTask *t) {
    const char *url = Cbmd_CDown_GetCloudUrl(t->llidPeerCid);
    // A peer without cloud service counts as a failure, result 0, without any request being made.
    if (Mecf_BusBHaveCloud(t->llidPeerCid) == 0) {
        COS_LOG_INFO("PID_CBMD_FILE_ICON", "task[%p] not support", static_cast<const void *>(t));
        return 0;
    }
    uint32_t service = 0;
    if (url == nullptr || Mecf_GetServiceTypeByKey(t->llidPeerCid, &service) != COS_OK) {
        COS_LOG_ERR(kLog, "get config %p", static_cast<const void *>(url));
        return 0;
    }
    char hash[CBMD_CDOWN_HASH_LEN] = {0};
    if (Cbmd_CDown_GetHash(t->llidPeerCid, hash) != COS_OK) {
        COS_LOG_ERR(kLog, "llidPeerCid[%llu] get password failed", static_cast<unsigned long long>(t->llidPeerCid));
        return 0;
    }
    // Body keys in order: hash, type, date, service, cid. The cid goes out as a decimal string, so
    // 123 is sent as "123".
    Json b;
    iTrd_Json_AddItemToObject(b.o, "hash", iTrd_Json_CreateString(hash));
    iTrd_Json_AddItemToObject(b.o, "type", iTrd_Json_CreateNumber(t->uiFileType));
    iTrd_Json_AddItemToObject(b.o, "date", iTrd_Json_CreateString(t->aucDay));
    iTrd_Json_AddItemToObject(b.o, "service", iTrd_Json_CreateNumber(service));
    iTrd_Json_AddItemToObject(b.o, "cid", iTrd_Json_CreateString(std::to_string(t->llidPeerCid).c_str()));
    if (!SendDelReq(std::string(url) + "/delete/v3/eventbyday", b.Text(), hash, t->llidPeerCid)) {
        COS_LOG_ERR(kLog, "llidPeerCid[%llu] send del req fail", static_cast<unsigned long long>(t->llidPeerCid));
        return 0;
    }
    // The local lists are touched only after the service has confirmed. A failed local deletion is
    // logged but still reports 1, because the cloud copy is already gone.
    if (Cbmd_CDown_DelOneDayLocal(t->llidPeerCid, t->uiFileType, t->aucDay) != COS_OK) {
        COS_LOG_ERR(kLog, "cloud del local fail,llidPeerCid[%llu],day[%s]",
                    static_cast<unsigned long long>(t->llidPeerCid), t->aucDay);
    }
    return 1;
}

// Same configuration reads as DelDay but without the cloud-service check. All events go in one
// request, so the service accepts or rejects the whole list. On success each event is removed
// locally under its own file type and day.
uint32_t DelEidList(const DelTask *t) {
    const char *url = Cbmd_CDown_GetCloudUrl(t->llidPeerCid);
    if (url == nullptr) {
        COS_LOG_ERR(kLog, "ERROR pucServerUrl is error");
        return 0;
    }
    char hash[CBMD_CDOWN_HASH_LEN] = {0};
    if (Cbmd_CDown_GetHash(t->llidPeerCid, hash) != COS_OK) {
        COS_LOG_ERR(kLog, "llidPeerCid[%llu] get password failed", static_cast<unsigned long long>(t->llidPeerCid));
        return 0;
    }
    uint32_t service = 0;
    if (Mecf_GetServiceTypeByKey(t->llidPeerCid, &service) != COS_OK) {
        COS_LOG_ERR(kLog, "get config");
        return 0;
    }
    Json b;
    iTrd_Json_AddItemToObject(b.o, "hash", iTrd_Json_CreateString(hash));
    ITRD_JSON *list = iTrd_Json_CreateArray();
    for (const stru_CBMD_DEL_EID &e : t->eids) {
        ITRD_JSON *item = iTrd_Json_CreateObject();
        iTrd_Json_AddItemToObject(item, "eid", iTrd_Json_CreateString(e.aucEid));
        char ver[8];
        // The version text is "v" followed by ucVersion minus 95. For any uint8_t the result lies
        // between "v-95" and "v160", which fits the 8-byte buffer with its terminator.
        std::snprintf(ver, sizeof(ver), "v%d", static_cast<int>(e.ucVersion) - 95);
        iTrd_Json_AddItemToObject(item, "version", iTrd_Json_CreateString(ver));
        iTrd_Json_AddItemToArray(list, item);
    }
    iTrd_Json_AddItemToObject(b.o, "event_list", list);
    iTrd_Json_AddItemToObject(b.o, "cid", iTrd_Json_CreateString(std::to_string(t->llidPeerCid).c_str()));
    iTrd_Json_AddItemToObject(b.o, "service", iTrd_Json_CreateNumber(service));
    // On failure nothing local is changed and the task reports 0.
    if (!SendDelReq(std::string(url) + "/delete/v3/event", b.Text(), hash, t->llidPeerCid)) return 0;
    for (const stru_CBMD_DEL_EID &e : t->eids) {
        char day[9] = {0};
        // The day is the first 8 bytes of the entry's create time, terminated by the zeroed ninth
        // byte.
        std::memcpy(day, e.aucCreateTime, 8);
        // The local results are not checked, so the task reports 1 whatever these calls return.
        Cbmd_CDown_DelEidLocal(t->llidPeerCid, e.uiFileType, day, e.aucEid);
    }
    return 1;
}

// Under the hub mutex, the id is assigned, the task is appended, and the id is written to the
// caller. All of this happens before the unlock, because the block thread may take and delete t
// right after it. Ids therefore follow queue order. The function always returns COS_OK.
uint32_t Queue(DelTask *t, uint64_t *plluReqId) {
    Cbmd_CDown_Lock();
    t->lluReqId = g_del.lluNextId++;
    g_del.queue.push_back(t);
    *plluReqId = t->lluReqId;
    Cbmd_CDown_UnLock();
    return COS_OK;
}

}  // namespace

uint32_t Cbmd_CDown_DelInit() {
    if (g_del.ucInit != 0) {
        COS_LOG_WARN(kLog, "have init");
        return COS_ERR;
    }
    // Ids of every run start at the same value.
    g_del.lluNextId = 115100000;
    g_del.queue.clear();
    // One sync handle per init, shared by every task of this run.
    g_del.uiHandle = Tras_HttpCreateSyncHandleID();
    g_del.ucInit = 1;
    COS_LOG_INFO(kLog, "init ok");
    return COS_OK;
}

// The in-flight request is cancelled before the queue is emptied, so a block thread inside a POST
// can return. Queued tasks are deleted under the lock. A task the block thread has already taken
// is no longer in the queue, and that thread deletes it itself.
uint32_t Cbmd_CDown_DelDestory() {
    if (g_del.ucInit == 0) {
        COS_LOG_ERR(kLog, "not init");
        return COS_ERR;
    }
    Tras_Httpclient_CancelSyncRequest(g_del.uiHandle);
    g_del.lluNextId = 115100000;
    Cbmd_CDown_Lock();
    for (DelTask *t : g_del.queue) delete t;
    g_del.queue.clear();
    Cbmd_CDown_UnLock();
    g_del.ucInit = 0;
    COS_LOG_INFO(kLog, "destory ok");
    return COS_OK;
}

// Queues the deletion of one day of the peer's cloud events of one file type. Only the first 8
// characters of pucDay are used, and any further ones are ignored. The result arrives later as a
// message carrying the id written to plluReqId.
uint32_t Cbmd_CDown_DelOneDayProcess(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay,
                                     uint64_t *plluReqId) {
    // pucDay must be terminated, since strlen is taken; strings shorter than 8 characters are
    // refused with COS_ERR.
    if (pucDay == nullptr || plluReqId == nullptr || std::strlen(pucDay) < 8) {
        COS_LOG_ERR(kLog, "in parm");
        return COS_ERR;
    }
    auto *t = new DelTask;
    t->llidPeerCid = llidPeerCid;
    t->ucDelType = 1;
    t->uiFileType = uiFileType;
    std::memcpy(t->aucDay, pucDay, 8);
    // Logged from a copy: once queued, the task belongs to the block thread,
    // which may have run and freed it before the log line is written.
    char day[9] = {};
    std::memcpy(day, pucDay, 8);
    Queue(t, plluReqId);
    COS_LOG_INFO(kLog, "task[%p] create ok, llidPeerCid[%llu], uiFileType[%u] pucDay[%s]", static_cast<void *>(t),
                 static_cast<unsigned long long>(llidPeerCid), uiFileType, day);
    return COS_OK;
}

// Queues the deletion of uiDelNum events of the peer, given as a pointer and a count. A null
// array, a zero count or a null id pointer is refused with COS_ERR.
uint32_t Cbmd_CDown_DelEidProcess(uint64_t llidPeerCid, const stru_CBMD_DEL_EID *pstDelEid, uint32_t uiDelNum,
                                  uint64_t *plluReqId) {
    if (pstDelEid == nullptr || uiDelNum == 0 || plluReqId == nullptr) {
        COS_LOG_ERR(kLog, "in parm");
        return COS_ERR;
    }
    auto *t = new DelTask;
    t->llidPeerCid = llidPeerCid;
    t->ucDelType = 2;
    t->eids.assign(pstDelEid, pstDelEid + uiDelNum);
    // Each copied event id is forced to end in a terminator, because the request builder hands it
    // on as a string.
    for (stru_CBMD_DEL_EID &e : t->eids) e.aucEid[sizeof(e.aucEid) - 1] = '\0';
    Queue(t, plluReqId);
    COS_LOG_INFO(kLog, "task[%p] create ok, llidPeerCid[%llu], uiDelNum[%u]", static_cast<void *>(t),
                 static_cast<unsigned long long>(llidPeerCid), uiDelNum);
    return COS_OK;
}

// Runs at most one task per call, and does the network and local work outside the lock so callers
// can keep queueing. It returns 0 when the queue is empty and 100 after handling a task.
uint32_t Cbmd_CDown_DelBlockProcess() {
    DelTask *t = nullptr;
    Cbmd_CDown_Lock();
    if (!g_del.queue.empty()) {
        t = g_del.queue.front();
        g_del.queue.pop_front();
    }
    Cbmd_CDown_UnLock();
    if (t == nullptr) return 0;
    // Any type other than 1 goes to DelEidList; the two Process functions only ever set 1 or 2.
    const uint32_t uiResult = t->ucDelType == 1 ? DelDay(t) : DelEidList(t);
    // Every task that is taken gets exactly one result message, whether it succeeded or failed,
    // and is deleted only after that.
    SendMsg(t->lluReqId, uiResult);
    delete t;
    return 100;
}
