// The SDK base: start and teardown of the whole SDK over the engine step
// table, run control of the business modules (direct-run start and stop
// from module 0), the support listener, the identity entries, the clean
// bind and the store forwarders.
//
// The base record and its support list change only under the base's
// recursive mutex; the mutex is held across the direct-run a change sends,
// so a module sees its starts and stops strictly alternate. The engine
// set-up and teardown run without it (the store's thread may call the
// support listener meanwhile, which then answers 1).
#include <atomic>
#include <cstring>
#include <mutex>

#include "cbbs_int.h"
#include "cos_cfgfile.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_platform.h"
#include "cos_sys.h"
#include "itrd_json.h"
#include "itrd_ssl.h"
#include "meau.h"
#include "meau_req.h"
#include "mecf.h"
#include "mecs.h"
#include "medt.h"
#include "medt_playcache.h"
#include "medt_shv.h"
#include "medt_vraw.h"
#include "mefc_lcr.h"
#include "mefc_mp4demuxer.h"
#include "mefc_mp4muxer.h"
#include "merd_data.h"
#include "tras.h"
#include "tras_http.h"

namespace {

// Build description printed by Cbbs_EngineSet's success log next to CBBS_BUILD_TIME; nothing else
// here reads it.
constexpr const char *kBuildDesc =
    "; time=Wed Nov 30 13:58:03 CST 2016; revision=Unversioned directory; "
    "ZEDARU_VERSION_3.3.1.1.2016.11.28_9658_Beta";
// Cbbs_GetSdkVersion passes on stored codes 0 to this value; any larger code yields 0 and COS_ERR.
constexpr uint32_t kSdkVersionMax = 4;  // highest numeric SDK version code

// The one base record: bInit and bStart gate start, stop and the support listener, and
// stSupportList holds one node per module pid the store has reported.
stru_CBBS_BASE g_base;
std::once_flag g_mutexOnce;
stru_COS_MUTEX g_mutex;

// The base's mutex: made on first use, lives with the process.
stru_COS_MUTEX *BaseMutex() {
    // call_once makes a single Cos_MutexCreate even when several threads make the first call
    // together; every later call only returns the address.
    std::call_once(g_mutexOnce, [] { Cos_MutexCreate(&g_mutex); });
    return &g_mutex;
}

// ---- engine steps ----
uint32_t StepMecfInit(const stru_CBBS_IDENTITY *id) {
    const uint32_t ret = Mecf_Init(id->uiServiceType, id->pucCompanyId, id->pucAppId, nullptr);
    // The version goes in as soon as the store runs, so that the HTTP client
    // (a later step) sends it in its User-Agent even on a first start.
    if (ret == COS_OK) Mecf_ParamSet_SDKVersion(MECF_KEYID_OWNER, CBBS_SDK_VERSION);
    return ret;
}
uint32_t StepHttpInit(const stru_CBBS_IDENTITY *) {
    // A NULL version from the store becomes an empty string, so Tras_Httpclient_Init is never
    // handed NULL as its version.
    const char *ver = Mecf_ParamGet_SDKVersion(MECF_KEYID_OWNER);
    return Tras_Httpclient_Init(CBBS_SDK_PRODUCT, ver != nullptr ? ver : "");
}
// The cast keeps only the low 8 bits of the service type.
uint32_t StepTrasInit(const stru_CBBS_IDENTITY *id) { return Tras_Init(static_cast<uint8_t>(id->uiServiceType)); }
// Writes the four identity texts into the store, so it has to come after Mecf_Init in the table;
// it always returns COS_OK and is unguarded, so it can never end the set-up.
uint32_t StepAuthInf(const stru_CBBS_IDENTITY *id) {
    return Cbbs_SetAuthInf(id->pucCompanyId, id->pucCompanyKey, id->pucAppId, id->pucSymbol);
}
// Hooks Cbbs_SupportListen into the store; this is the same call Cbbs_RegSupportChangeFun makes.
uint32_t StepRegSupport(const stru_CBBS_IDENTITY *) { return Mecf_RegSupportChangeFun(&Cbbs_SupportListen); }
// Sets the version again at the end of the set-up; its result is ignored because the step is
// unguarded.
uint32_t StepVersion(const stru_CBBS_IDENTITY *) {
    return Mecf_ParamSet_SDKVersion(MECF_KEYID_OWNER, CBBS_SDK_VERSION);
}
// Adapts Medt_Destroy, which gives no result, to the table's teardown signature; it always reports
// COS_OK.
uint32_t MedtDestroy() {
    Medt_Destroy();
    return COS_OK;
}
// Adapts a no-argument init to the step signature and ignores the identity. Each instantiation is
// its own plain function, so its address can sit in the constexpr table.
template <uint32_t (*F)()>
uint32_t Plain(const stru_CBBS_IDENTITY *) {
    return F();
}

// Start order is table order. The last field is the teardown place, so teardown follows those
// numbers rather than reverse table order: Cbbs_NtfDestroy (0) runs first, then Meau_AUC_Destroy
// (1) and Tras_Destroy (2), and Mecf_Destroy (15) runs last, after Mecf_Cmd_Destroy (14) and
// Medt_Destroy (13). Entries with a NULL teardown carry place 0, and Teardown skips them. The
// streamer entry runs only for the streamer service type.
constexpr stru_CBBS_ENGINE_STEP kSteps[] = {
    {"Mefc_Mp4Muxer_Init", Plain<Mefc_Mp4Muxer_Init>, EN_CBBS_STEP_GUARDED, Mefc_Mp4Muxer_Destory, 5},
    {"Meau_AUC_Init", Plain<Meau_AUC_Init>, EN_CBBS_STEP_GUARDED, Meau_AUC_Destroy, 1},
    {"Mefc_Mp4DeMuxer_Init", Plain<Mefc_Mp4DeMuxer_Init>, EN_CBBS_STEP_GUARDED, Mefc_Mp4DeMuxer_Destory, 6},
    {"Mefc_LCR_Init", Plain<Mefc_LCR_Init>, EN_CBBS_STEP_GUARDED, Mefc_LCR_Destory, 4},
    {"Cbbs_NtfInit", Plain<Cbbs_NtfInit>, EN_CBBS_STEP_GUARDED, Cbbs_NtfDestroy, 0},
    {"Mecf_Init", StepMecfInit, EN_CBBS_STEP_GUARDED, Mecf_Destroy, 15},
    {"Cbbs_SetAuthInf", StepAuthInf, EN_CBBS_STEP_UNGUARDED, nullptr, 0},
    {"Medt_Init", Plain<Medt_Init>, EN_CBBS_STEP_UNGUARDED, MedtDestroy, 13},
    {"Medt_Vraw_Init", Plain<Medt_Vraw_Init>, EN_CBBS_STEP_UNGUARDED, Medt_Vraw_Destroy, 11},
    {"Medt_ShvR_Init", Plain<Medt_ShvR_Init>, EN_CBBS_STEP_UNGUARDED, Medt_ShvR_Destroy, 10},
    {"Medt_VideoPlayCache_Init", Plain<Medt_VideoPlayCache_Init>, EN_CBBS_STEP_UNGUARDED,
     Medt_VideoPlayCache_Destroyed, 8},
    {"Medt_AudioPlayCache_Init", Plain<Medt_AudioPlayCache_Init>, EN_CBBS_STEP_UNGUARDED,
     Medt_AudioPlayCache_Destroyed, 7},
    {"Merd_Data_Init", Plain<Merd_Data_Init>, EN_CBBS_STEP_UNGUARDED, Merd_Data_Destory, 9},
    {"Tras_Httpclient_Init", StepHttpInit, EN_CBBS_STEP_GUARDED, Tras_Httpclient_Destroy, 12},
    {"Tras_Init", StepTrasInit, EN_CBBS_STEP_GUARDED, Tras_Destroy, 2},
    {"Mecf_Cmd_Init", Plain<Mecf_Cmd_Init>, EN_CBBS_STEP_GUARDED, Mecf_Cmd_Destroy, 14},
    {"Mecf_RegSupportChangeFun", StepRegSupport, EN_CBBS_STEP_UNGUARDED, nullptr, 0},
    {"Mecf_ParamSet_SDKVersion", StepVersion, EN_CBBS_STEP_UNGUARDED, nullptr, 0},
    {"Mecs_Init", Plain<Mecs_Init>, EN_CBBS_STEP_STREAMER, Mecs_Destroy, 3},
};
// Each table index owns one bit of the 64-bit done mask in Cbbs_EngineSet, so a table may hold at
// most kStepMax entries; the static_assert enforces this for the default table.
constexpr uint32_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);
constexpr uint32_t kStepMax = 64;  // the done mask's width
static_assert(kStepCount <= kStepMax);

// Atomic so that a test can swap the table, the count or the allocator while other threads read
// them; each holds the default until Cbbs_SetEngineSteps or Cbbs_SetMsgAlloc changes it.
std::atomic<const stru_CBBS_ENGINE_STEP *> g_steps{kSteps};
std::atomic<uint32_t> g_stepCount{kStepCount};
std::atomic<PFUN_CBBS_MSGALLOC> g_msgAlloc{&Cos_MsgAlloc};

// Teardown of the steps whose bit is set, lowest teardown place first.
void Teardown(const stru_CBBS_ENGINE_STEP *steps, uint32_t count, uint64_t done) {
    // Finds the highest teardown place, then sweeps places 0 to that maximum. Each sweep calls
    // every done step with that place, in table order. Worked: with done = 0b101 over places
    // {5,1,0}, step 2 (place 0) runs first, then step 0 (place 5); step 1 is skipped because its
    // bit is clear.
    uint32_t maxOrder = 0;
    for (uint32_t i = 0; i < count; ++i) maxOrder = steps[i].uiDownOrder > maxOrder ? steps[i].uiDownOrder : maxOrder;
    for (uint32_t order = 0; order <= maxOrder; ++order) {
        for (uint32_t i = 0; i < count; ++i) {
            if ((done >> i & 1u) != 0 && steps[i].pfunDestroy != nullptr && steps[i].uiDownOrder == order) {
                steps[i].pfunDestroy();
            }
        }
    }
}

// Frees the node records one by one, then resets the list head to empty so a later add starts
// clean; callers hold BaseMutex.
void FreeSupportList() {
    while (g_base.stSupportList.pstHead != nullptr) {
        COS_FREE(Cos_list_NodeRmvHead(&g_base.stSupportList));
    }
    g_base.stSupportList = stru_COS_LIST{};
}

// Linear scan that returns the first node with the pid, or nullptr. Pids stay unique because
// Cbbs_SupportOnChangeFun adds a node only after this finds none; the caller holds BaseMutex.
stru_CBBS_SUPPORT_NODE *FindNode(uint32_t uiPid) {
    stru_COS_LIST_ITER it{};
    for (auto *n = static_cast<stru_CBBS_SUPPORT_NODE *>(Cos_ListLoopHead(&g_base.stSupportList, &it)); n != nullptr;
         n = static_cast<stru_CBBS_SUPPORT_NODE *>(Cos_ListLoopNext(&g_base.stSupportList, &it))) {
        if (n->uiPid == uiPid) return n;
    }
    return nullptr;
}

}  // namespace

const stru_CBBS_ENGINE_STEP *Cbbs_EngineSteps(uint32_t *puiCount) {
    // puiCount may be NULL when only the table is wanted.
    if (puiCount != nullptr) *puiCount = g_stepCount.load();
    return g_steps.load();
}

void Cbbs_SetEngineSteps(const stru_CBBS_ENGINE_STEP *pstSteps, uint32_t uiCount) {
    // A table longer than kStepMax would overrun the 64-bit done mask, so it falls back to the
    // default table, as NULL does.
    if (pstSteps == nullptr || uiCount > kStepMax) {  // back to the engine's own
        pstSteps = kSteps;
        uiCount = kStepCount;
    }
    g_steps.store(pstSteps);
    g_stepCount.store(uiCount);
}

// NULL restores Cos_MsgAlloc, so g_msgAlloc never holds NULL and Cbbs_MsgAlloc can call it
// unchecked.
void Cbbs_SetMsgAlloc(PFUN_CBBS_MSGALLOC pfunAlloc) { g_msgAlloc.store(pfunAlloc ? pfunAlloc : &Cos_MsgAlloc); }

stru_COS_MSG *Cbbs_MsgAlloc(uint32_t uiSrcPid, uint32_t uiDstPid, uint32_t uiMsgId) {
    // Both sub ids go out as 0; a NULL allocation reaches the caller, and each caller checks for
    // it.
    return g_msgAlloc.load()(uiSrcPid, uiDstPid, 0, 0, uiMsgId);
}

// ---- settings before the start ----
uint32_t Cbbs_SetPreStartCfg(const stru_CBBS_PRESTART_CFG *pstCfg) {
    // A NULL config is rejected before the lock is taken.
    COS_CHECK_PTR(COS_LOGSTR, pstCfg);
    {
        CosLockGuard lock(BaseMutex());
        // Once the SDK is initialised these settings are refused with COS_ERR and nothing is
        // applied.
        if (g_base.bInit != 0) {
            COS_LOG_ERR(CBBS_LOGSTR, "pre-start settings refused: sdk initialised");
            return COS_ERR;
        }
    }
    // A key counts as given only when both its pointer and length are set, or, for the body key,
    // when its text is non-empty; an absent key leaves the current one untouched.
    const bool cfgKey = pstCfg->pucCfgFileKey != nullptr && pstCfg->uiCfgFileKeyLen != 0;
    const bool bodyKey = pstCfg->pucHttpBodyKey != nullptr && pstCfg->pucHttpBodyKey[0] != '\0';
    // Every length is checked before anything is taken.
    if ((cfgKey && pstCfg->uiCfgFileKeyLen > COS_CFGFILE_KEY_MAX) ||
        (bodyKey && std::strlen(pstCfg->pucHttpBodyKey) > TRAS_HTTP_BODY_KEY_MAX)) {
        COS_LOG_ERR(CBBS_LOGSTR, "pre-start settings refused: key length");
        return COS_ERR_PARAM;
    }
    // Each part is applied on its own; NULL or empty parts are skipped, not cleared.
    if (cfgKey) Cos_CfgFileSetKey(pstCfg->pucCfgFileKey, pstCfg->uiCfgFileKeyLen);
    if (pstCfg->pstDeploy != nullptr) Tras_SetDeployCfg(pstCfg->pstDeploy);
    if (bodyKey) Tras_Httpclient_SetBodyKey(pstCfg->pucHttpBodyKey);
    if (pstCfg->pucCaFile != nullptr && pstCfg->pucCaFile[0] != '\0') iTrd_Ssl_SetCaFile(pstCfg->pucCaFile);
    if (pstCfg->pucCloudSecretWord != nullptr && pstCfg->pucCloudSecretWord[0] != '\0') {
        Mecs_SetDefaultSecretWord(pstCfg->pucCloudSecretWord);
    }
    // Only 0/1 flags for which parts were given are logged, never the keys or words themselves.
    COS_LOG_INFO(CBBS_LOGSTR, "pre-start settings taken (cfg key:%u deploy:%u body key:%u ca:%u cloud word:%u)",
                 cfgKey ? 1u : 0u, pstCfg->pstDeploy != nullptr ? 1u : 0u, bodyKey ? 1u : 0u,
                 pstCfg->pucCaFile != nullptr && pstCfg->pucCaFile[0] != '\0' ? 1u : 0u,
                 pstCfg->pucCloudSecretWord != nullptr && pstCfg->pucCloudSecretWord[0] != '\0' ? 1u : 0u);
    return COS_OK;
}

// ---- start and teardown ----
uint32_t Cbbs_SysInit(uint32_t uiServiceType, const char *pucWorkPath, const char *pucCachePath,
                      const char *pucCompanyId, const char *pucCompanyKey, const char *pucAppId,
                      const char *pucSymbol) {
    {
        CosLockGuard lock(BaseMutex());
        if (g_base.bInit != 0) {
            // A second start would start every thread twice: it changes nothing.
            COS_LOG_WARN(CBBS_LOGSTR, "sdk already initialised");
            return COS_OK;
        }
    }
    // Recorded before Cos_SysInit, so a failed engine set-up knows whether the OS layer is its own
    // to take down.
    const bool osWasUp = Cos_SysIsInit() != 0;
    uint32_t ret = Cos_SysInit(pucWorkPath, pucCachePath);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBBS_LOGSTR, "Cos_SysInit", ret);
        return COS_ERR;
    }
    {
        CosLockGuard lock(BaseMutex());
        // Must be stored before Cbbs_EngineSet, which reads the service type from g_base to decide
        // whether the streamer step runs.
        g_base.uiServiceType = uiServiceType;
    }
    // On failure, the steps already done have been torn down inside Cbbs_EngineSet before it
    // returns.
    ret = Cbbs_EngineSet(pucCompanyId, pucCompanyKey, pucAppId, pucSymbol);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBBS_LOGSTR, "Cbbs_EngineSet", ret);
        // The OS layer goes again with the engine, unless it ran before us.
        if (!osWasUp) Cos_SysDeInit();
        return COS_ERR;
    }
    COS_LOG_INFO(CBBS_LOGSTR, "sdk init Service:%d WorkPath:%s CachePath:%s", static_cast<int>(uiServiceType),
                 pucWorkPath, pucCachePath);
    CosLockGuard lock(BaseMutex());
    // Drops any leftover nodes and marks the SDK initialised but not started; Cbbs_Start must
    // follow before any module gets a start message.
    FreeSupportList();
    g_base.bStart = 0;
    g_base.bInit = 1;
    return COS_OK;
}

uint32_t Cbbs_EngineSet(const char *pucCompanyId, const char *pucCompanyKey, const char *pucAppId,
                        const char *pucSymbol) {
    // One identity record on the stack is handed to every step; its texts are the caller's
    // pointers and must stay valid for the whole set-up.
    const stru_CBBS_IDENTITY id = {g_base.uiServiceType, pucCompanyId, pucCompanyKey, pucAppId, pucSymbol};
    uint32_t count = 0;
    const stru_CBBS_ENGINE_STEP *steps = Cbbs_EngineSteps(&count);
    uint64_t done = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const stru_CBBS_ENGINE_STEP &s = steps[i];
        // A skipped streamer step gets no done bit, so a rollback never tears it down.
        if (s.uiGuard == EN_CBBS_STEP_STREAMER && id.uiServiceType != EN_MECF_SERVICE_TYPE_STREAMER) continue;
        const uint32_t ret = s.pfunInit(&id);
        // An unguarded step's failure is ignored and its bit is still set, so its teardown runs on
        // rollback as after a success. Worked: if Tras_Init (index 14) fails, bits 0 to 13 are
        // set, and their teardowns run by place, Cbbs_NtfDestroy first and Mecf_Destroy last.
        if (ret != COS_OK && s.uiGuard != EN_CBBS_STEP_UNGUARDED) {
            COS_LOG_CALLERR(CBBS_LOGSTR, s.pucName, ret);
            // Nothing stays half up: the steps done go again, in teardown order.
            Teardown(steps, count, done);
            return COS_ERR;
        }
        done |= uint64_t{1} << i;
    }
    COS_LOG_INFO(CBBS_LOGSTR, "sdk[%s] init succeeded [%s]", kBuildDesc, CBBS_BUILD_TIME);
    return COS_OK;
}

uint32_t Cbbs_SetAuthInf(const char *pucCompanyId, const char *pucCompanyKey, const char *pucAppId,
                         const char *pucSymbol) {
    COS_LOG_INFO(CBBS_LOGSTR, "Set Auth Inf ");
    // Each setter's result is ignored; the function always returns COS_OK.
    Mecf_ParamSet_CompanyId(pucCompanyId);
    Mecf_ParamSet_CompanyKey(pucCompanyKey);
    Mecf_ParamSet_AppId(pucAppId);
    Mecf_ParamSet_Symbol(pucSymbol);
    return COS_OK;
}

uint32_t Cbbs_SysDestroy() {
    {
        CosLockGuard lock(BaseMutex());
        // bInit drops under the lock first, so a second destroy and the support listener see an
        // uninitialised SDK from here on.
        if (g_base.bInit == 0) return COS_ERR;
        g_base.bInit = 0;
        COS_LOG_INFO(CBBS_LOGSTR, "sdk destroy entered ");
        // The listeners are unregistered and the list freed before the lock is released, so no
        // change notice or list change follows once teardown begins.
        Cbbs_NtfDestroy();
        FreeSupportList();
    }
    Cos_PidUnRegister(CBBS_PID_BASE);
    uint32_t count = 0;
    const stru_CBBS_ENGINE_STEP *steps = Cbbs_EngineSteps(&count);
    // The all-ones mask asks Teardown to run every entry that has a teardown, in place order.
    Teardown(steps, count, ~uint64_t{0});
    COS_LOG_INFO(CBBS_LOGSTR, "sdk destroy succeeded");
    // The OS layer goes down last, after every engine teardown.
    Cos_SysDeInit();
    return COS_OK;
}

// ---- run control ----
uint32_t Cbbs_NtyModuleRun(uint32_t uiPid, uint32_t bStart) {
    const uint32_t msgId = bStart != 0 ? CBBS_MSG_MODULE_START : CBBS_MSG_MODULE_STOP;
    COS_LOG_INFO(CBBS_LOGSTR, "Cbbs direct run  taskid{%d] uiMsg[%d]", static_cast<int>(uiPid),
                 static_cast<int>(msgId));
    stru_COS_MSG *msg = Cbbs_MsgAlloc(CBBS_PID_BASE, uiPid, msgId);
    if (msg == nullptr) {
        COS_LOG_ERR(CBBS_LOGSTR, "malloc err");
        return COS_ERR;
    }
    uint64_t out = 0;
    // Runs the message at once in the target module. The result written to out is not read, so
    // COS_OK here means only that the message was allocated and run.
    Cos_MsgDRun(msg, &out);
    return COS_OK;
}

uint32_t Cbbs_Start() {
    CosLockGuard lock(BaseMutex());
    // Starting before Cbbs_SysInit returns COS_ERR; a second start is a logged no-op that returns
    // COS_OK.
    if (g_base.bInit == 0) return COS_ERR;
    if (g_base.bStart != 0) {
        COS_LOG_INFO(CBBS_LOGSTR, "Module already Start ");
        return COS_OK;
    }
    g_base.bStart = 1;
    COS_LOG_INFO(CBBS_LOGSTR, " Start ");
    // On the viewer side only CBBS_PID_VIEWER_CMD gets a start, and the support list is not
    // walked.
    if (g_base.uiServiceType != EN_MECF_SERVICE_TYPE_STREAMER) {
        Cbbs_NtyModuleRun(CBBS_PID_VIEWER_CMD, 1);
        return COS_OK;
    }
    // On the streamer side CBBS_PID_CBCD starts first, then each module the store reports as
    // supported that is not yet marked started.
    Cbbs_NtyModuleRun(CBBS_PID_CBCD, 1);
    stru_COS_LIST_ITER it{};
    for (auto *n = static_cast<stru_CBBS_SUPPORT_NODE *>(Cos_ListLoopHead(&g_base.stSupportList, &it)); n != nullptr;
         n = static_cast<stru_CBBS_SUPPORT_NODE *>(Cos_ListLoopNext(&g_base.stSupportList, &it))) {
        // The flag records what the module was told, so it changes only once
        // the message went out.
        if (n->uiSupport == 1 && n->uiStart == 0 && Cbbs_NtyModuleRun(n->uiPid, 1) == COS_OK) n->uiStart = 1;
    }
    return COS_OK;
}

namespace {
// false when the base was not started.
bool StopModules() {
    // The caller holds BaseMutex; a stop without a start is a logged no-op.
    if (g_base.bStart == 0) {
        COS_LOG_INFO(CBBS_LOGSTR, "Module Not Start ");
        return false;
    }
    g_base.bStart = 0;
    COS_LOG_INFO(CBBS_LOGSTR, " Stop ");
    // The side's own module is stopped first, as Cbbs_Start started it first, then every node
    // still marked started.
    Cbbs_NtyModuleRun(g_base.uiServiceType != EN_MECF_SERVICE_TYPE_STREAMER ? CBBS_PID_VIEWER_CMD : CBBS_PID_CBCD, 0);
    stru_COS_LIST_ITER it{};
    for (auto *n = static_cast<stru_CBBS_SUPPORT_NODE *>(Cos_ListLoopHead(&g_base.stSupportList, &it)); n != nullptr;
         n = static_cast<stru_CBBS_SUPPORT_NODE *>(Cos_ListLoopNext(&g_base.stSupportList, &it))) {
        // A started module is stopped even when its support went and its stop
        // could not be sent then.
        if (n->uiStart == 1 && Cbbs_NtyModuleRun(n->uiPid, 0) == COS_OK) n->uiStart = 0;
    }
    return true;
}
}  // namespace

uint32_t Cbbs_Stop() {
    {
        CosLockGuard lock(BaseMutex());
        // The flush runs after the lock is released; a stop that was a no-op returns before
        // reaching it.
        if (!StopModules()) return COS_OK;
    }
    // What the modules changed on their way out reaches the files now.
    Mecf_SyncFileFlushDirty();
    return COS_OK;
}

uint32_t Cbbs_SupportOnChangeFun(uint32_t uiPid, uint64_t ullSupport) {
    CosLockGuard lock(BaseMutex());
    const uint32_t started = g_base.bStart;
    if (g_base.bInit == 0) return COS_ERR;
    const bool on = ullSupport != 0;
    if (on) {
        COS_LOG_INFO(CBBS_LOGSTR, "Listen Support... %u Support Haha", uiPid);
    } else {
        COS_LOG_INFO(CBBS_LOGSTR, "Listen Support... %u Not Support", uiPid);
    }
    // Worked: pid 7 reported on while started and unknown gets a new node with uiStart 1; reported
    // off later, the node stays with uiSupport 0 and gets a stop; reported on again, it gets a
    // start. Nodes are removed only by FreeSupportList.
    stru_CBBS_SUPPORT_NODE *node = FindNode(uiPid);
    if (node != nullptr) {
        node->uiSupport = on ? 1 : 0;
        // Before Cbbs_Start only the support bit is recorded; Cbbs_Start sends the start later by
        // walking the list.
        if (started == 0) return COS_OK;
        if (on && node->uiStart == 0) {
            if (Cbbs_NtyModuleRun(uiPid, 1) == COS_OK) node->uiStart = 1;
        } else if (!on && node->uiStart == 1) {
            if (Cbbs_NtyModuleRun(uiPid, 0) == COS_OK) node->uiStart = 0;
        }
        return COS_OK;
    }
    // An off notice for an unknown pid needs no node, because nothing was ever started for it.
    if (!on) return COS_OK;
    auto *pstData = static_cast<stru_CBBS_SUPPORT_NODE *>(COS_MALLOCCLR(sizeof(stru_CBBS_SUPPORT_NODE)));
    if (pstData == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pstData)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    pstData->uiSupport = 1;
    pstData->uiPid = uiPid;
    // COS_MALLOCCLR left uiStart at 0, so a node added before Cbbs_Start stays unstarted until
    // Cbbs_Start walks the list.
    if (started != 0 && Cbbs_NtyModuleRun(uiPid, 1) == COS_OK) pstData->uiStart = 1;
    Cos_list_NodeInit(&pstData->stNode, pstData);
    Cos_List_NodeAddTail(&g_base.stSupportList, &pstData->stNode);
    return COS_OK;
}

// Adapts the handler to the store's void listener signature; errors such as an uninitialised SDK
// are dropped.
void Cbbs_SupportListen(uint32_t uiPid, uint64_t ullSupport) { Cbbs_SupportOnChangeFun(uiPid, ullSupport); }

uint32_t Cbbs_RegSupportChangeFun() { return Mecf_RegSupportChangeFun(&Cbbs_SupportListen); }

// ---- identity entries ----
const char *Cbbs_GetVersion() { return Mecf_ParamGet_SDKVersion(MECF_KEYID_OWNER); }

const char *Cbbs_GetBuildTime() { return CBBS_BUILD_TIME; }

// Always returns nullptr; the flag goes straight to the OS layer.
void *Cbbs_SetDebugMode(uint32_t uiFlag) {
    Cos_SetDebugPrint(uiFlag);
    return nullptr;
}

uint32_t Cbbs_SysSetDeviceAbility(uint32_t uiLevel) {
    COS_LOG_INFO(CBBS_LOGSTR, "Set Device Ability:%d ", static_cast<int>(uiLevel));
    // Levels above 2 are ignored, yet the call still returns COS_OK.
    if (uiLevel <= 2) Cos_SetDeviceAbility(uiLevel);
    return COS_OK;
}

uint32_t Cbbs_GetSdkVersion(uint64_t ullKeyId, uint32_t *penVersion) {
    COS_CHECK_PTR(COS_LOGSTR, penVersion);
    uint32_t code = 0;
    const uint32_t ret = Mecf_GetSdkVersion(ullKeyId, &code);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBBS_LOGSTR, "Cbbs_GetSdkVersion", ret);
        return COS_ERR;
    }
    if (code > kSdkVersionMax) {
        *penVersion = 0;
        return COS_ERR;
    }
    *penVersion = code;
    return COS_OK;
}

// ---- clean bind ----
uint32_t Cbbs_CleanBBind() {
    const uint64_t cid = Mecf_ParamGet_Cid();
    const char *mid = Mecf_ParamGet_BindMid(MECF_KEYID_OWNER);
    // With no bound mid there is nothing to unbind, and no request is made.
    if (mid == nullptr || mid[0] == '\0') return COS_ERR;
    // The mid is copied before the request, so the request and the log use one fixed text even if
    // the store's text is replaced meanwhile; snprintf truncates it to MECF_TEXT_LEN-1 characters.
    char midCopy[MECF_TEXT_LEN] = {};
    std::snprintf(midCopy, sizeof(midCopy), "%s", mid);
    const uint32_t reqId = Meau_GetOneEventId();
    // The answer arrives later through Cbbs_OnUnBindRsp under this reqId; the value returned here
    // only says whether the request was issued.
    const uint32_t ret = Meau_INF_UnBindCid(reqId, cid, midCopy, &Cbbs_OnUnBindRsp, nullptr);
    COS_LOG_INFO(CBBS_LOGSTR, "Clean Bind :%u Mid:%s ", reqId, midCopy);
    return ret;
}

// Result codes of the answer that the service reply cannot give.
constexpr uint32_t kUnbindOk = 1000;        // the service's success code
constexpr uint32_t kUnbindUnreadable = 2013;  // SDK code: the reply could not be read

uint32_t Cbbs_OnUnBindRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *) {
    uint32_t result = 0;
    // A body means the service answered. With no body, the HTTP error status recorded for this
    // reqId is mapped instead.
    if (pucBody != nullptr && uiLen != 0) {
        ITRD_JSON *root = iTrd_Json_Parse(pucBody);
        uint32_t code = 0;
        if (root == nullptr || iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(root, "code"), &code) != COS_OK) {
            // An answer without a readable code is no proof the bind is gone.
            result = kUnbindUnreadable;
        } else {
            result = Meau_ServerCodeToErrCode(code);
            // Only the success code clears the stored mid and pushes the device info; any other
            // code leaves the bind as stored.
            if (code == kUnbindOk) {
                Mecf_ParamSet_BindMid(MECF_KEYID_OWNER, "");
                Mecf_NtyPushDevInf();
            }
        }
        iTrd_Json_Delete(root);
    } else {
        uint32_t status = 0;
        Meau_GetUsrNodeHttpErr(uiReqId, &status);
        result = Meau_HttpErrToErrCode(status);
    }
    // Every path ends here, so the object interface always hears a result for the request; the
    // callback itself always returns COS_OK.
    Cbbs_ProcUnBindRsp(uiReqId, result);
    return COS_OK;
}

uint32_t Cbbs_ProcUnBindRsp(uint32_t uiReqId, uint32_t uiResult) {
    // Unlike the module starts, this message goes out through Cos_MsgSend to CBBS_PID_SA and
    // carries only the result code.
    stru_COS_MSG *msg = Cbbs_MsgAlloc(CBBS_PID_BASE, CBBS_PID_SA, EN_CBBS_SAMSG_UNBINDRSP);
    if (msg == nullptr) {
        COS_LOG_ERR(CBBS_LOGSTR, "Alloc Msg Error ");
        return COS_ERR_PARAM;
    }
    Cos_MsgAddUI(msg, EN_CBBS_SAMSG_KEY_CODE, uiResult);
    COS_LOG_INFO(CBBS_LOGSTR, "Clear Bind :%u Code:%u ", uiReqId, uiResult);
    Cos_MsgSend(msg);
    return COS_OK;
}

// ---- store forwarders ----
uint32_t Cbbs_BusBHaveCloud(uint64_t ullKeyId) { return Mecf_BusBHaveCloud(ullKeyId); }
uint32_t Cbbs_BusBHaveCloudView(uint64_t ullKeyId) { return Mecf_BusBHaveCloudView(ullKeyId); }
uint32_t Cbbs_BusBHavePush(uint64_t ullKeyId) { return Mecf_BusBHavePush(ullKeyId); }
uint32_t Cbbs_BusBHaveEmail(uint64_t ullKeyId) { return Mecf_BusBHaveEmail(ullKeyId); }
uint32_t Cbbs_BusBHaveMessage(uint64_t ullKeyId) { return Mecf_BusBHaveMessage(ullKeyId); }
uint32_t Cbbs_GetDeviceBBind(uint64_t ullKeyId, uint64_t *pbBind, uint64_t *pbSelf, const char **ppucBindMid) {
    return Mecf_GetDeviceBBind(ullKeyId, pbBind, pbSelf, ppucBindMid);
}
uint32_t Cbbs_SetBCharge(uint64_t ullKeyId, uint32_t uiPackageId, int32_t iFlag, const char *pucExpireDate,
                         const char *pucMid, const char *pucPayPlatform) {
    // The third store argument is fixed at 1; all the others pass through as given.
    return Mecf_SetBCharge(ullKeyId, uiPackageId, 1, iFlag, pucExpireDate, pucMid, pucPayPlatform);
}
uint32_t Cbbs_GetChargeById(uint64_t ullKeyId, uint32_t uiPackageId, stru_MECF_CHARGE_INF *pstInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pstInfo);
    return Mecf_GetChargeById(ullKeyId, uiPackageId, pstInfo);
}
stru_COS_LIST *Cbbs_GetBCharge(uint64_t ullKeyId) { return Mecf_GetBCharge(ullKeyId); }
uint32_t Cbbs_FreeBChargeList(stru_COS_LIST *pstList) { return Mecf_FreeBChargeList(pstList); }
uint32_t Cbbs_RefreshSupport(uint64_t ullKeyId) { return Mecf_RefreshSupport(ullKeyId); }
uint32_t Cbbs_RefreshCfg(uint64_t ullKeyId) { return Mecf_RefreshCfg(ullKeyId); }
uint32_t Cbbs_SetAttentionInfo(uint32_t uiMaxCount, uint32_t uiOffLineInterval) {
    return Mecf_SetAttentionInfo(uiMaxCount, uiOffLineInterval);
}
