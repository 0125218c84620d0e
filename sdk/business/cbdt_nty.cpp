// Detection's outputs: messages to the object interface (module 3) and the
// recording service (module 4), and the push and e-mail alarm notices.
//
// Notice texts are built with the JSON adapter, so names with quotes or
// backslashes travel unchanged and the bodies stay valid JSON. The posts
// (synchronous, up to 15 s each) run on the notice worker "CbdtNotice":
// detection hands them over and goes on. Its queue holds a few posts; when
// it is full the oldest is dropped with a log line. Tokens and addresses
// are never logged, only the notice type and the body's length.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "cbdt_cfg.h"
#include "cbdt_int.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "mecf.h"
#include "memd.h"
#include "tras.h"

namespace {

// Owner key passed to every store and sensor-config lookup in this file.
constexpr uint64_t kOwn = MECF_KEYID_OWNER;
constexpr uint32_t kTimeLen = 20;
// Room for a parameter list of up to CBDT_PARAM_MAX characters plus its terminator, the same limit
// Cbdt_SendPush and Cbdt_SendEmail check their input against.
constexpr uint32_t kListBuf = CBDT_PARAM_MAX + 1;

// Narrows a value for the %d fields of the log lines below.
int I(uint32_t v) { return static_cast<int>(v); }

// Deleters so the adapter's trees and printed texts are released on every return path, including
// the early error returns.
struct JsonDel {
    void operator()(ITRD_JSON *j) const { iTrd_Json_Delete(j); }
};
using Json = std::unique_ptr<ITRD_JSON, JsonDel>;
struct TextDel {
    void operator()(char *p) const { iTrd_Json_Free(p); }
};
using Text = std::unique_ptr<char, TextDel>;

// Messages leave with CBDT_PID as sender; callers treat a null result as COS_ERR_PARAM and send
// nothing.
stru_COS_MSG *Alloc(uint32_t uiDst, uint32_t uiMsgId) {
    stru_COS_MSG *msg = Cos_MsgAlloc(CBDT_PID, uiDst, 0, 0, uiMsgId);
    if (msg == nullptr) COS_LOG_ERR(CBDT_LOGSTR, "Alloc Msg Error\n");
    return msg;
}

// Own texts copied under the store's lock: its pointers may be replaced the
// moment the lock is gone.
std::string OwnText(const char *(*get)(uint64_t), uint64_t key) {
    Mecf_Lock();
    const char *t = get(key);
    std::string s = t != nullptr ? t : "";
    Mecf_UnLock();
    return s;
}
// Same copy-under-lock pattern as OwnText, for one camera's name; an unset name becomes an empty
// string.
std::string CamName(uint32_t uiCam) {
    Mecf_Lock();
    const char *t = Mecf_ParamGet_CamName(kOwn, uiCam);
    std::string s = t != nullptr ? t : "";
    Mecf_UnLock();
    return s;
}
std::string AppId() {
    Mecf_Lock();
    const char *t = Mecf_ParamGet_AppId();
    std::string s = t != nullptr ? t : "";
    Mecf_UnLock();
    return s;
}

// Motion and CAMERA5 alarms are named after their camera; any other type uses the sensor name from
// the sensor config. A failed lookup gives an empty name, and the last byte is forced to zero so a
// full buffer still ends the string.
std::string SourceName(uint32_t uiAlarmId, uint32_t uiAlarmType) {
    if (uiAlarmType == CBDT_ALARMTYPE_MOTION || uiAlarmType == CBDT_ALARMTYPE_CAMERA5) return CamName(uiAlarmId);
    char name[CBDT_SENSOR_NAME_LEN] = {};
    if (Cbdt_SCfg_GetName(kOwn, uiAlarmId, name) != COS_OK) return "";
    name[sizeof(name) - 1] = '\0';
    return name;
}

// ---- notice worker ----
struct Post {
    uint32_t uiType;  // CBDT_NOTICE_PUSH or CBDT_NOTICE_EMAIL
    std::string param;
};

// Shared by the worker thread, QueuePost, start, stop and drain, all under mu. busy is 1 while a
// post runs outside the lock, so a drain also waits for that post; up is 1 only while a started
// worker accepts posts.
struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Post> queue;
    uint32_t busy = 0;
    uint32_t stop = 0;
    uint32_t up = 0;
    // A worker left behind in a long post by a stop (its thread given up on)
    // sees a newer generation and ends instead of serving the next start.
    uintptr_t gen = 0;
    COS_THREAD thread = nullptr;
};
// Never destroyed: a program that exits without stopping the module must not
// destroy the condition under the worker still waiting on it.
Worker &g_worker = *new Worker;
std::mutex g_workerRun;  // start and stop
// Counts only posts evicted from a full queue; posts cleared when the worker stops are logged but
// not counted here.
std::atomic<uint32_t> g_dropped{0};
// Seconds value from Cos_Time of the last notice sent; 0 lets the next one through.
std::atomic<int64_t> g_lastPush{0};  // last notice of Cbdt_MsgMotionPush

// An empty stored text is handed on as null, which makes the send functions build the default
// parameter list. Their results are not looked at.
void RunPost(const Post &p) {
    const char *param = p.param.empty() ? nullptr : p.param.c_str();
    if (p.uiType == CBDT_NOTICE_EMAIL) {
        Cbdt_SendEmail(p.uiType, param);
    } else {
        Cbdt_SendPush(p.uiType, param);
    }
}

// The generation passed at start identifies this worker. It takes one post at a time, runs it
// without the lock so callers can queue meanwhile, and on stop clears what is left.
uint32_t WorkerProc(void *pvGen) {
    const auto gen = reinterpret_cast<uintptr_t>(pvGen);
    std::unique_lock<std::mutex> lock(g_worker.mu);
    for (;;) {
        g_worker.cv.wait(lock, [&] { return g_worker.stop != 0 || g_worker.gen != gen || !g_worker.queue.empty(); });
        // The generation is checked before stop so an outdated worker leaves without clearing the
        // queue of a newer one.
        if (g_worker.gen != gen) return COS_OK;
        if (g_worker.stop != 0) break;
        Post p = std::move(g_worker.queue.front());
        g_worker.queue.pop_front();
        g_worker.busy = 1;
        lock.unlock();
        RunPost(p);
        lock.lock();
        // A start during this post made a newer worker the owner of busy and the queue, so this
        // one returns without touching them.
        if (g_worker.gen != gen) return COS_OK;
        g_worker.busy = 0;
        // Wakes Cbdt_NoticeDrain, which waits for an empty queue with busy at 0.
        g_worker.cv.notify_all();
    }
    // Posts still queued at stop are discarded, not sent.
    if (!g_worker.queue.empty()) {
        COS_LOG_WARN(CBDT_LOGSTR, "notice worker stopped, %u notices dropped",
                     static_cast<uint32_t>(g_worker.queue.size()));
        g_worker.queue.clear();
    }
    g_worker.busy = 0;
    g_worker.cv.notify_all();
    return COS_OK;
}

// Queues one post; the oldest is dropped with a log line when the queue is
// full. 1 when the worker is down (the caller then posts itself).
uint32_t QueuePost(uint32_t uiType, const char *pucParam) {
    std::lock_guard<std::mutex> lock(g_worker.mu);
    // A down worker yields COS_ERR so the caller sends in its own thread.
    if (g_worker.up == 0) return COS_ERR;
    // Eviction keeps the size bound: with the queue at CBDT_NOTICE_QUEUE_MAX, the front post is
    // removed before the new one goes at the back, so the size stays at the maximum.
    if (g_worker.queue.size() >= CBDT_NOTICE_QUEUE_MAX) {
        COS_LOG_WARN(CBDT_LOGSTR, "notice queue full, oldest notice (type %u) dropped", g_worker.queue.front().uiType);
        g_worker.queue.pop_front();
        g_dropped.fetch_add(1);
    }
    // The text is copied into the post; a null parameter is stored as an empty string, which
    // RunPost turns back into null.
    g_worker.queue.push_back({uiType, pucParam != nullptr ? pucParam : ""});
    g_worker.cv.notify_all();
    return COS_OK;
}

// Builds the list once, then queues it; only when the worker is down does the post run here,
// blocking the caller.
uint32_t PushOrMail(uint32_t uiType, const char *pucCamName, const char *pucDevName, const char *pucTime,
                    uint32_t uiAlarmId) {
    char list[kListBuf] = {};
    const uint32_t ret = Cbdt_BuildPushParamList(pucDevName, pucCamName, pucTime, uiAlarmId, list, sizeof(list));
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBDT_LOGSTR, "Cbdt_BuildPushParamList", ret);
        return COS_ERR;
    }
    if (QueuePost(uiType, list) == COS_OK) return COS_OK;
    return uiType == CBDT_NOTICE_EMAIL ? Cbdt_SendEmail(uiType, list) : Cbdt_SendPush(uiType, list);
}

// The notice's three texts and the alarm's source, then push and e-mail.
void SendNotices(uint32_t uiAlarmId, uint32_t uiAlarmType) {
    const std::string source = SourceName(uiAlarmId, uiAlarmType);
    const std::string dev = OwnText(&Mecf_ParamGet_DevName, kOwn);
    // The buffer holds exactly "YYYY-MM-DD HH:MM:SS" from Cbdt_GetTimeStr: 4+1+2+1+2+1+2+1+2+1+2 =
    // 19 characters plus the terminator makes kTimeLen 20.
    char time[kTimeLen] = {};
    Cbdt_GetTimeStr(time, sizeof(time));
    Cbdt_PushMotionAlert(source.c_str(), dev.c_str(), time, uiAlarmId);
    Cbdt_PushMotionMail(source.c_str(), dev.c_str(), time, uiAlarmId);
}

}  // namespace

// ---- notice worker ----
uint32_t Cbdt_NoticeStart() {
    // g_workerRun keeps start and stop from interleaving; the worker's own mutex is not held while
    // the thread is created.
    std::lock_guard<std::mutex> run(g_workerRun);
    uintptr_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(g_worker.mu);
        if (g_worker.up != 0) return COS_OK;
        g_worker.stop = 0;
        g_worker.busy = 0;
        // Raising the generation before the thread exists makes any worker left from an earlier
        // start end when it next wakes.
        gen = ++g_worker.gen;
    }
    COS_THREAD h = nullptr;
    if (Cos_ThreadCreate("CbdtNotice", EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, &WorkerProc,
                         reinterpret_cast<void *>(gen), nullptr, &h) != COS_OK ||
        h == nullptr) {
        COS_LOG_ERR(CBDT_LOGSTR, "Thread Create");
        return COS_ERR;
    }
    // up is set only after the thread exists; until then, and after a failed create, QueuePost
    // refuses and callers send directly.
    std::lock_guard<std::mutex> lock(g_worker.mu);
    g_worker.thread = h;
    g_worker.up = 1;
    return COS_OK;
}

// Clearing up first sends new posts straight to the callers; stop wakes the worker to clear the
// queue and end.
void Cbdt_NoticeStop() {
    std::lock_guard<std::mutex> run(g_workerRun);
    COS_THREAD h = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_worker.mu);
        if (g_worker.up == 0) return;
        g_worker.up = 0;
        g_worker.stop = 1;
        h = g_worker.thread;
        g_worker.thread = nullptr;
        g_worker.cv.notify_all();
    }
    // The worker needs g_worker.mu to see stop, so the mutex is released before the handle goes to
    // Cos_ThreadDelete.
    Cos_ThreadDelete(h);
}


// Waits at most uiMs for an empty queue and no post in flight; COS_ERR on timeout. With uiMs 0 the
// condition is checked once.
uint32_t Cbdt_NoticeDrain(uint32_t uiMs) {
    std::unique_lock<std::mutex> lock(g_worker.mu);
    const bool ok = g_worker.cv.wait_for(lock, std::chrono::milliseconds(uiMs),
                                         [] { return g_worker.queue.empty() && g_worker.busy == 0; });
    return ok ? COS_OK : COS_ERR;
}

uint32_t Cbdt_NoticeDropped() { return g_dropped.load(); }
// After a reset the next Cbdt_MsgMotionPush that passes its sensor flag sends notices at once.
void Cbdt_NtyReset() { g_lastPush.store(0); }

// ---- messages ----
uint32_t Cbdt_NtySensorNameChange(uint32_t uiAlarmType, uint32_t uiAlarmId, const char *pucName) {
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    stru_COS_MSG *msg = Alloc(CBDT_PID_SA, EN_CBDT_SAMSG_SENSORNAMECHANGE);
    if (msg == nullptr) return COS_ERR_PARAM;
    Cos_MsgAddUI(msg, EN_CBDT_KEY_ALARMTYPE, uiAlarmType);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_ALARMID, uiAlarmId);
    Cos_MsgAddStr(msg, EN_CBDT_KEY_NAME, pucName);
    Cos_MsgSend(msg);
    COS_LOG_INFO(CBDT_LOGSTR, "OK. uiAlarmType:%d uiAlarmId:%d,pucName:%s", I(uiAlarmType), I(uiAlarmId), pucName);
    return COS_OK;
}

// Only motion values are mapped; other types pass through. Examples: 60 gives 3, 40 gives 2, 10
// gives 1, 0 gives 1, and 2 stays 2.
uint32_t Cbdt_ReportLevel(uint32_t uiAlarmType, uint32_t uiValue) {
    if (uiAlarmType != CBDT_ALARMTYPE_MOTION) return uiValue;
    if (uiValue > 50) return 3;
    if (uiValue >= 36) return 2;
    if (uiValue >= 4 || uiValue == 0) return 1;
    return uiValue;
}

// The threshold is sent mapped through Cbdt_ReportLevel while the log line shows the value as
// passed in.
uint32_t Cbdt_NtySensorDetectSchedules(uint32_t uiAlarmType, uint32_t uiAlarmId, uint32_t uiSeq,
                                       uint32_t uiStartTime, uint32_t uiStopTime, uint32_t uiThreshold,
                                       uint32_t uiEnable, uint32_t uiWeekFlag) {
    stru_COS_MSG *msg = Alloc(CBDT_PID_SA, EN_CBDT_SAMSG_SENSORDETECTSCHEDULES);
    if (msg == nullptr) return COS_ERR_PARAM;
    Cos_MsgAddUI(msg, EN_CBDT_KEY_ALARMTYPE, uiAlarmType);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_ALARMID, uiAlarmId);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_SEQ, uiSeq);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_STARTTIME, uiStartTime);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_STOPTIME, uiStopTime);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_THRESHOLD, Cbdt_ReportLevel(uiAlarmType, uiThreshold));
    Cos_MsgAddUI(msg, EN_CBDT_KEY_ENABLE, uiEnable);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_WEEKFLAG, uiWeekFlag);
    Cos_MsgSend(msg);
    COS_LOG_INFO(CBDT_LOGSTR,
                 "uiAlarmType:%d uiAlarmId:%d,uiSeq:%d,uiStartTime:%d,uiStopTime:%d,uiThreshold:%d,uiEnable:%d,"
                 "uiWeekFlag:%d",
                 I(uiAlarmType), I(uiAlarmId), I(uiSeq), I(uiStartTime), I(uiStopTime), I(uiThreshold), I(uiEnable),
                 I(uiWeekFlag));
    return COS_OK;
}

// Reports one detection result for an alarm source to the object interface.
uint32_t Cbdt_NtyDetectRet(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus) {
    stru_COS_MSG *msg = Alloc(CBDT_PID_SA, EN_CBDT_SAMSG_DETECTRET);
    if (msg == nullptr) return COS_ERR_PARAM;
    Cos_MsgAddUI(msg, EN_CBDT_KEY_ALARMTYPE, uiAlarmType);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_ALARMID, uiAlarmId);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_RESULT, uiStatus);
    Cos_MsgSend(msg);
    COS_LOG_INFO(CBDT_LOGSTR, "OK, uiAlarmType:%d uiAlarmId:%d,uiStatus:%d", I(uiAlarmType), I(uiAlarmId),
                 I(uiStatus));
    return COS_OK;
}

// Reports a source's detection status; same message shape as the result, with the status key
// instead.
uint32_t Cbdt_NtyDetectStatus(uint32_t uiAlarmType, uint32_t uiAlarmId, uint32_t uiStatus) {
    stru_COS_MSG *msg = Alloc(CBDT_PID_SA, EN_CBDT_SAMSG_DETECTSTATUS);
    if (msg == nullptr) return COS_ERR_PARAM;
    Cos_MsgAddUI(msg, EN_CBDT_KEY_ALARMTYPE, uiAlarmType);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_ALARMID, uiAlarmId);
    Cos_MsgAddUI(msg, EN_CBDT_KEY_STATUS, uiStatus);
    Cos_MsgSend(msg);
    COS_LOG_INFO(CBDT_LOGSTR, "uiAlarmType:%d uiAlarmId:%d,enStatus:%d", I(uiAlarmType), I(uiAlarmId), I(uiStatus));
    return COS_OK;
}

// The recording service reads this message by numeric key; key 0 always carries 1, keys 1 to 3 the
// alarm, stream and status.
uint32_t Cbdt_NtyRecordStart(uint32_t uiAlarmId, uint32_t uiStreamId, uint32_t uiStatus) {
    stru_COS_MSG *msg = Alloc(CBDT_PID_CBRD, CBDT_MSG_RECORD);
    if (msg == nullptr) return COS_ERR_PARAM;
    Cos_MsgAddUI(msg, 0, 1);
    Cos_MsgAddUI(msg, 1, uiAlarmId);
    Cos_MsgAddUI(msg, 2, uiStreamId);
    Cos_MsgAddUI(msg, 3, uiStatus);
    Cos_MsgSend(msg);
    COS_LOG_INFO(CBDT_LOGSTR, " OK. uiAlarmId:%d,uiStreamId:%d,uiStatus:%d", I(uiAlarmId), I(uiStreamId),
                 I(uiStatus));
    return COS_OK;
}

// Sends the result message, then the notices without the sensor flag or time gate that
// Cbdt_MsgMotionPush applies; it returns COS_OK whatever those calls return.
uint32_t Cbdt_NtyMDetectRet(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus) {
    COS_LOG_INFO(CBDT_LOGSTR, "nty uiAlarmId:%d, uiAlarmType:%d, uiStatus: %d", I(uiAlarmId), I(uiAlarmType),
                 I(uiStatus));
    Cbdt_NtyDetectRet(uiAlarmId, uiAlarmType, uiStatus);
    Cbdt_PushMotionNotice(uiAlarmId, uiAlarmType, uiStatus);
    return COS_OK;
}

// ---- notices ----
uint32_t Cbdt_PushMotionNotice(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus) {
    COS_LOG_INFO(CBDT_LOGSTR, "  uiAlarmType:%d uiAlarmId:%d,uiStatus:%d", I(uiAlarmType), I(uiAlarmId), I(uiStatus));
    SendNotices(uiAlarmId, uiAlarmType);
    return COS_OK;
}

uint32_t Cbdt_PushMotionAlert(const char *pucCamName, const char *pucDevName, const char *pucTime,
                              uint32_t uiAlarmId) {
    return PushOrMail(CBDT_NOTICE_PUSH, pucCamName, pucDevName, pucTime, uiAlarmId);
}

uint32_t Cbdt_PushMotionMail(const char *pucCamName, const char *pucDevName, const char *pucTime,
                             uint32_t uiAlarmId) {
    return PushOrMail(CBDT_NOTICE_EMAIL, pucCamName, pucDevName, pucTime, uiAlarmId);
}

// If any of the three texts is null, all three are replaced by the device name, camera 0's name
// and the current time, and the alarm id becomes 0. The array is always dev, cam, time, cid, id,
// the last two as decimal strings.
uint32_t Cbdt_BuildPushParamList(const char *pucDevName, const char *pucCamName, const char *pucTime,
                                 uint32_t uiAlarmId, char *pucOutBuf, uint32_t uiBufSize) {
    COS_CHECK_PTR(COS_LOGSTR, pucOutBuf);
    std::string dev, cam, time;
    if (pucDevName == nullptr || pucCamName == nullptr || pucTime == nullptr) {
        dev = OwnText(&Mecf_ParamGet_DevName, kOwn);
        cam = CamName(0);
        char now[32] = {};
        Cbdt_GetTimeStr(now, sizeof(now));
        time = now;
        uiAlarmId = 0;
    } else {
        dev = pucDevName;
        cam = pucCamName;
        time = pucTime;
    }
    Json list(iTrd_Json_CreateArray());
    if (!list) return COS_ERR;
    const std::string cid = std::to_string(Mecf_ParamGet_Cid());
    const std::string id = std::to_string(uiAlarmId);
    for (const std::string *s : std::initializer_list<const std::string *>{&dev, &cam, &time, &cid, &id}) {
        iTrd_Json_AddItemToArray(list.get(), iTrd_Json_CreateString(s->c_str()));
    }
    Text text(iTrd_Json_Print(list.get()));
    // The printed text is never cut: it must leave a byte for the terminator, so a 10-character
    // text needs uiBufSize of at least 11.
    if (!text || uiBufSize == 0 || std::strlen(text.get()) >= uiBufSize) return COS_ERR;
    std::snprintf(pucOutBuf, uiBufSize, "%s", text.get());
    return COS_OK;
}

uint32_t Cbdt_SendPush(uint32_t uiType, const char *pucParam) {
    // The length check comes before the push flag, so an overlong list is COS_ERR_PARAM even when
    // push is off.
    if (pucParam != nullptr && pucParam[0] != '\0' && std::strlen(pucParam) > CBDT_PARAM_MAX) return COS_ERR_PARAM;
    uint32_t flag = 0;
    Mecf_ParamGet_ServicePushFlag(kOwn, &flag);
    if (flag == 0) return CBDT_RET_OFF;
    char list[kListBuf] = {};
    if (pucParam == nullptr || pucParam[0] == '\0') {
        const uint32_t ret = Cbdt_BuildPushParamList(nullptr, nullptr, nullptr, 0, list, sizeof(list));
        if (ret != COS_OK) {
            COS_LOG_CALLERR(CBDT_LOGSTR, "Cbdt_BuildPushParamList", ret);
            return COS_ERR;
        }
        pucParam = list;
    }
    // Wraps the list with the notice type into the push body; only the body's length is logged,
    // not its text.
    Text body(Mecf_Build_PushInfMalloc(uiType, pucParam));
    if (!body) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pucBuf)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    const auto len = static_cast<uint32_t>(std::strlen(body.get()));
    COS_LOG_INFO(CBDT_LOGSTR, "PUSH: type %u, %u bytes", uiType, len);
    const uint32_t tick = Cos_GetTickCount();
    const uint32_t ret = Tras_PushAlertV3(body.get());
    COS_LOG_INFO(CBDT_LOGSTR, "PUSH: type %u ret %u Need %u Ms", uiType, ret, Cos_GetTickCount() - tick);
    if (ret != COS_OK) {
        // After a failed post Mecf_SetGetMsgServAddr is called and the transport's own code is
        // returned to the caller.
        Mecf_SetGetMsgServAddr();
        return ret;
    }
    return COS_OK;
}

uint32_t Cbdt_SendEmail(uint32_t uiType, const char *pucParam) {
    // Order of checks: app id, list length, language, e-mail flag, address; an unset flag or
    // address gives CBDT_RET_OFF, not an error.
    const std::string appId = AppId();
    if (pucParam != nullptr && pucParam[0] != '\0' && std::strlen(pucParam) > CBDT_PARAM_MAX) return COS_ERR_PARAM;
    if (appId.empty()) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pucAppid)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    uint32_t language = 0;
    const uint32_t lret = Mecf_ParamGet_Language(kOwn, &language);
    if (lret != COS_OK) {
        COS_LOG_CALLERR(CBDT_LOGSTR, "Mecf_ParamGet_Language", lret);
        return COS_ERR;
    }
    uint32_t flag = 0;
    Mecf_ParamGet_ServiceEmailFlag(kOwn, &flag);
    if (flag == 0) return CBDT_RET_OFF;
    const std::string addr = OwnText(&Mecf_ParamGet_ServiceEmailAddr, kOwn);
    if (addr.empty()) return CBDT_RET_OFF;
    char list[kListBuf] = {};
    if (pucParam == nullptr || pucParam[0] == '\0') {
        const uint32_t ret = Cbdt_BuildPushParamList(nullptr, nullptr, nullptr, 0, list, sizeof(list));
        if (ret != COS_OK) {
            COS_LOG_CALLERR(CBDT_LOGSTR, "Cbdt_BuildPushParamList", ret);
            return COS_ERR;
        }
        pucParam = list;
    }
    // The list is parsed back into a tree so it nests in the body as an array rather than as a
    // string.
    Json params(iTrd_Json_Parse(pucParam));
    Json body(iTrd_Json_CreateObject());
    if (!params || !body) {
        COS_LOG_ERR(CBDT_LOGSTR, "EMAIL: type %u, parameter list is not JSON", uiType);
        return COS_ERR_PARAM;
    }
    iTrd_Json_AddItemToObject(body.get(), "email", iTrd_Json_CreateString(addr.c_str()));
    iTrd_Json_AddItemToObject(body.get(), "app_id", iTrd_Json_CreateString(appId.c_str()));
    iTrd_Json_AddItemToObject(body.get(), "language", iTrd_Json_CreateNumber(language));
    iTrd_Json_AddItemToObject(body.get(), "type", iTrd_Json_CreateNumber(uiType));
    // The parsed list is released to the body only after both trees exist; from here the body's
    // deleter frees it.
    iTrd_Json_AddItemToObject(body.get(), "param_list", params.release());
    Text text(iTrd_Json_Print(body.get()));
    if (!text) return COS_ERR;
    const auto len = static_cast<uint32_t>(std::strlen(text.get()));
    // A cut body would be broken JSON: one that does not fit is not sent.
    if (len > CBDT_EMAIL_BODY_MAX) {
        COS_LOG_ERR(CBDT_LOGSTR, "EMAIL: type %u, body of %u bytes too long, not sent", uiType, len);
        return COS_ERR_PARAM;
    }
    COS_LOG_INFO(CBDT_LOGSTR, "EMAIL: type %u, %u bytes", uiType, len);
    const uint32_t tick = Cos_GetTickCount();
    const uint32_t ret = Tras_MailAlertV3(text.get());
    COS_LOG_INFO(CBDT_LOGSTR, "Send EMAIL: type %u ret %u Need %u Ms", uiType, ret, Cos_GetTickCount() - tick);
    if (ret != COS_OK) {
        Mecf_SetGetMsgServAddr();
        return ret;
    }
    return COS_OK;
}

// Only alarm types 1, 2 and 5 with the cloud flag set reach the recording service; every other
// case still returns COS_OK.
uint32_t Cbdt_MsgNtyCloud(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus) {
    uint32_t flag = 0;
    Mecf_ParamGet_ServiceCloudFlag(kOwn, &flag);
    if (flag == 0 || (uiAlarmType != 1 && uiAlarmType != 2 && uiAlarmType != 5)) return COS_OK;
    uint32_t stream = 0;
    // stream starts at 0 and the selection's return code is not checked before the record message
    // goes out.
    Memd_SelectStreamID(uiAlarmId, nullptr, &stream);
    COS_LOG_INFO(CBDT_LOGSTR, "Cloud upload msg Type %u Id:%u Stream:%u", uiAlarmType, uiAlarmId, stream);
    Cbdt_NtyRecordStart(uiAlarmId, stream, uiStatus);
    return COS_OK;
}

// The sensor flag must be exactly 1. The cloud message is sent before the gate, so every alarm
// that passes the flag reaches the recording service, while notices are limited to one per
// CBDT_NOTICE_GATE_S seconds across all threads.
uint32_t Cbdt_MsgMotionPush(uint32_t uiAlarmId, uint32_t uiAlarmType, uint32_t uiStatus) {
    COS_LOG_INFO(CBDT_LOGSTR, "uiAlarmType:%d uiAlarmId:%d,uiStatus:%d", I(uiAlarmType), I(uiAlarmId), I(uiStatus));
    uint32_t flag = 0;
    Cbdt_SCfg_GetSensorSetFlag(kOwn, &flag);
    if (flag != 1) {
        COS_LOG_INFO(CBDT_LOGSTR, "uiSensor Flag:%d", I(flag));
        return CBDT_RET_OFF;
    }
    Cbdt_MsgNtyCloud(uiAlarmId, uiAlarmType, uiStatus);
    const int64_t now = Cos_Time();
    int64_t last = g_lastPush.load();
    for (;;) {
        // With last at 100, a call at 100 + CBDT_NOTICE_GATE_S - 1 is skipped, one at 100 +
        // CBDT_NOTICE_GATE_S sends. A clock that went back (now below last) also sends and resets
        // the gate.
        if (now >= last && now - last < CBDT_NOTICE_GATE_S) return COS_OK;
        // A failed exchange reloads last with the winner's time and the check repeats, so of
        // callers racing at once only one sends.
        if (g_lastPush.compare_exchange_weak(last, now)) break;
    }
    SendNotices(uiAlarmId, uiAlarmType);
    return COS_OK;
}

// Fills pucBuf with the local system time; snprintf cuts the text to fit a buffer shorter than 20
// bytes, and the result is always COS_OK once the pointer is set.
uint32_t Cbdt_GetTimeStr(char *pucBuf, uint32_t uiSize) {
    COS_CHECK_PTR(COS_LOGSTR, pucBuf);
    stru_COS_SYSTIME t{};
    Cos_GetSysTime(&t);
    std::snprintf(pucBuf, uiSize, "%04u-%02u-%02u %02u:%02u:%02u", t.usYear, t.usMonth, t.usDay, t.usHour, t.usMinute,
                  t.usSecond);
    return COS_OK;
}
