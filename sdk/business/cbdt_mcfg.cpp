// Alarm-record settings: the block's description for the shared store
// (cbcfg_store.cpp owns the locks, files and life) and its entry points.
// The compact text ends with "] }" (a blank before the last brace), and the
// long form has its own member order; readers of older texts expect both.
#include <algorithm>
#include <cstddef>
#include <string>

#include "cbcfg_int.h"
#include "cbdt_cfg.h"
#include "cos_log.h"
#include "cos_types.h"
#include "fuzz/cbcfg_fuzz.h"

namespace {

// Puts every scalar back to its default constant and empties each camera's schedule table by
// zeroing only its count. The schedule entries themselves are left as they are; every reader stops
// at uiCount, so stale entries past it are never seen. The store reaches this function only
// through the kDesc slot.
void Defaults(void *pv) {
    auto *c = static_cast<stru_CBDT_MCFG *>(pv);
    c->uiCloudFlag = CBDT_MCFG_CLOUD_DEFAULT;
    c->uiRecordFlag = CBDT_MCFG_RECORD_DEFAULT;
    c->uiAutoDel = CBDT_MCFG_AUTODEL_DEFAULT;
    c->uiDelDays = CBDT_MCFG_DELDAYS_DEFAULT;
    c->uiMaxTime = CBDT_MCFG_DURATION_DEFAULT;
    for (stru_CBBS_SCHEDULE_TABLE &t : c->astCamInf) t.uiCount = 0;
}

// In the compact text every value is written as a quoted decimal string, so an auto_del of 1
// becomes "auto_del":"1". The comma after cloud_flag separates it from the tables that
// Cbcfg_BuildTables writes next, before the closing " }" is appended.
void BuildBody(const void *pv, uint32_t uiCamCount, CbcfgText &text) {
    const auto *c = static_cast<const stru_CBDT_MCFG *>(pv);
    text.Put(
        "\"auto_del\":\"%u\",\"del_days\":\"%u\",\"max_time\":\"%u\","
        "\"alarmrecord_flag\":\"%u\","
        "\"cloud_flag\":\"%u\",",
        c->uiAutoDel, c->uiDelDays, c->uiMaxTime, c->uiRecordFlag, c->uiCloudFlag);
    Cbcfg_BuildTables(c->astCamInf, uiCamCount, text);
    text.Put(" }");
}

// The adds are chained with &&, so the first add that fails stops the rest and the tree build
// reports false. "sign" is added second, and only when bSign is set. Unlike the compact text, this
// form puts cloud_flag before alarmrecord_flag.
bool BuildTree(const void *pv, uint32_t uiCamCount, bool bSign, ITRD_JSON *hObj) {
    const auto *c = static_cast<const stru_CBDT_MCFG *>(pv);
    return Cbcfg_AddNum(hObj, "auto_del", c->uiAutoDel) && (!bSign || Cbcfg_AddNum(hObj, "sign", c->stHead.uiSign)) &&
           Cbcfg_AddNum(hObj, "del_days", c->uiDelDays) && Cbcfg_AddNum(hObj, "max_time", c->uiMaxTime) &&
           Cbcfg_AddNum(hObj, "cloud_flag", c->uiCloudFlag) &&
           Cbcfg_AddNum(hObj, "alarmrecord_flag", c->uiRecordFlag) &&
           Cbcfg_BuildTablesTree(c->astCamInf, uiCamCount, hObj);
}

// Each member is read on its own, so the order of these reads does not matter. The sign is not
// read here.
void ParseValues(void *pv, const ITRD_JSON *hObj) {
    auto *c = static_cast<stru_CBDT_MCFG *>(pv);
    Mecf_Parse_UI(hObj, "auto_del", &c->uiAutoDel);
    Mecf_Parse_UI(hObj, "del_days", &c->uiDelDays);
    Mecf_Parse_UI(hObj, "max_time", &c->uiMaxTime);
    Mecf_Parse_UI(hObj, "alarmrecord_flag", &c->uiRecordFlag);
    Mecf_Parse_UI(hObj, "cloud_flag", &c->uiCloudFlag);
    Cbcfg_ParseTables(hObj, c->astCamInf);
}

// Adapters that turn the store's untyped record pointer back into a stru_CBDT_MCFG, so the typed
// 3.20 parsers fit the descriptor's function slots.
uint32_t Parse320Common(void *pv, const ITRD_JSON *hRoot) {
    return Cbdt_MCfg_Parse320CommonJson(static_cast<stru_CBDT_MCFG *>(pv), hRoot);
}
uint32_t Parse320Cfg(void *pv, const ITRD_JSON *hRoot) {
    return Cbdt_MCfg_Parse320CfgJson(static_cast<stru_CBDT_MCFG *>(pv), hRoot);
}

// Returns the named member only when it is a JSON object. Anything else gives nullptr, which both
// 3.20 parsers turn into COS_ERR_PARAM without touching the record.
const ITRD_JSON *Member320(const ITRD_JSON *hRoot, const char *name) {
    const ITRD_JSON *m = iTrd_Json_GetObjectItem(hRoot, name);
    if (iTrd_Json_ItemType(m) == EN_ITRD_JSON_OBJECT) return m;
    COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(hRoot)", "COS_NULL");
    return nullptr;
}

// The initialisation is positional, so each entry must stay in the order of stru_CBCFG_DESC's
// members. The record size and the offset of stNode tell the shared store how large a record is
// and where its list node sits.
constexpr stru_CBCFG_DESC kDesc = {
    CBDT_MCFG_LOGSTR,
    "B_ALARMRECORD",
    "bus_motion.db",
    "bus_motion.bak",
    "(_VOID *)(pstCbdtMCfgMgr)",
    CBDT_MCFG_TYPE,
    2,
    sizeof(stru_CBDT_MCFG),
    offsetof(stru_CBDT_MCFG, stNode),
    &Defaults,
    &BuildBody,
    &BuildTree,
    &ParseValues,
    false,
    &Parse320Common,
    &Parse320Cfg,
    &Cbdt_MCfg_DlFun,
    &Cbdt_MCfg_UlFun,
    &Cbdt_MCfg_DelFun,
    "[%llu] Cant No Cam Infos",
    "[%llu] Set Schedules But No Change",
    true,
};

// pstCbdtMCfgMgr lives in here.
stru_CBCFG_STORE g_store{&kDesc, {nullptr}, {0}};

// uint64_t is not unsigned long long on every platform, so values are cast before they go to a
// %llu format.
unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// True when at least one of the first count entries has bEnable exactly 1. A count of 0 gives
// false.
bool AnyEnabled(uint32_t count, const stru_CBBS_SCHEDULE_INF *s) {
    return std::any_of(s, s + count, [](const stru_CBBS_SCHEDULE_INF &i) { return i.bEnable == 1; });
}

}  // namespace

// Each entry point binds the shared store routine to this block's g_store, which holds the per-key
// records.
uint32_t Cbdt_MCfg_Init() { return Cbcfg_Init(&g_store); }
uint32_t Cbdt_MCfg_Destory() { return Cbcfg_Destroy(&g_store); }
uint32_t Cbdt_MCfg_ListenChange(PFUN_CBCFG_LISTEN_CHANGE pfunListen) {
    return Cbcfg_ListenChange(&g_store, pfunListen);
}
uint32_t Cbdt_MCfg_Lock() { return Cbcfg_Lock(&g_store); }
uint32_t Cbdt_MCfg_UnLock() { return Cbcfg_UnLock(&g_store); }
uint32_t Cbdt_MCfg_IsInit() { return Cbcfg_IsInit(&g_store); }
uint32_t Cbdt_MCfg_GetCfgType() { return Cbcfg_GetCfgType(&g_store); }

// These three are also placed in kDesc, so the store and outside callers reach the same download,
// upload and delete paths.
uint32_t Cbdt_MCfg_DlFun(uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc, const char *pucBuf) {
    return Cbcfg_DlFun(&g_store, ullKeyId, uiFlag, uiSrc, pucBuf);
}
uint32_t Cbdt_MCfg_UlFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf) {
    return Cbcfg_UlFun(&g_store, ullKeyId, uiType, uiSize, pucBuf);
}
uint32_t Cbdt_MCfg_DelFun(uint64_t ullKeyId) { return Cbcfg_DelFun(&g_store, ullKeyId); }

stru_CBDT_MCFG *Cbdt_MCfg_GetKeyIdInf(uint64_t ullKeyId) {
    return static_cast<stru_CBDT_MCFG *>(Cbcfg_GetKeyIdInf(&g_store, ullKeyId));
}
uint32_t Cbdt_MCfg_Save(uint64_t ullKeyId, stru_CBDT_MCFG *pstInf) { return Cbcfg_Save(&g_store, ullKeyId, pstInf); }
// Load, parse and build work on a record the caller supplies, so they take only the descriptor and
// not g_store.
uint32_t Cbdt_MCfg_Load(stru_CBDT_MCFG *pstInf) { return Cbcfg_Load(&kDesc, pstInf); }
uint32_t Cbdt_MCfg_Load_320(stru_CBDT_MCFG *pstInf) { return Cbcfg_Load_320(&kDesc, pstInf); }
uint32_t Cbdt_MCfg_ParseBuf(stru_CBDT_MCFG *pstInf, const char *pucBuf, uint32_t uiFromFile) {
    return Cbcfg_ParseBuf(&kDesc, pstInf, pucBuf, uiFromFile);
}
uint32_t Cbdt_MCfg_ParseJson(stru_CBDT_MCFG *pstInf, const ITRD_JSON *hRoot, uint32_t uiFromFile, uint32_t uiPeer) {
    return Cbcfg_ParseJson(&kDesc, pstInf, hRoot, uiFromFile, uiPeer);
}
uint32_t Cbdt_MCfg_Parse320Buf(stru_CBDT_MCFG *pstInf, const char *pucBuf) {
    return Cbcfg_Parse320Buf(&kDesc, pstInf, pucBuf);
}

// 3.20: "del_days", "alarmrecord_flag" and "cloud_flag" from "B_COMMON".
uint32_t Cbdt_MCfg_Parse320CommonJson(stru_CBDT_MCFG *pstInf, const ITRD_JSON *hRoot) {
    // pstInf is checked before the root, so a null record is refused even when hRoot is valid.
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    const ITRD_JSON *m = Member320(hRoot, "B_COMMON");
    if (m == nullptr) return COS_ERR_PARAM;
    Mecf_Parse_UI(m, "del_days", &pstInf->uiDelDays);
    Mecf_Parse_UI(m, "alarmrecord_flag", &pstInf->uiRecordFlag);
    Mecf_Parse_UI(m, "cloud_flag", &pstInf->uiCloudFlag);
    return COS_OK;
}

// 3.20: "max_time" and "infos" from "B_ALARMRECORD"; sign and auto delete stay.
uint32_t Cbdt_MCfg_Parse320CfgJson(stru_CBDT_MCFG *pstInf, const ITRD_JSON *hRoot) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    // max_time and the camera tables come from B_ALARMRECORD, while the other three values are
    // read from B_COMMON by the common parser.
    const ITRD_JSON *m = Member320(hRoot, "B_ALARMRECORD");
    if (m == nullptr) return COS_ERR_PARAM;
    Mecf_Parse_UI(m, "max_time", &pstInf->uiMaxTime);
    Cbcfg_ParseTables(m, pstInf->astCamInf);
    return COS_OK;
}

uint32_t Cbdt_MCfg_RmvKeyIdInf(uint64_t ullKeyId) { return Cbcfg_RmvKeyIdInf(&g_store, ullKeyId); }
uint32_t Cbdt_MCfg_FreeDirty() { return Cbcfg_FreeDirty(&g_store); }
uint32_t Cbdt_MCfg_GetCfgSign(uint64_t ullKeyId, uint32_t *puiSign) {
    return Cbcfg_GetCfgSign(&g_store, ullKeyId, puiSign);
}
uint32_t Cbdt_MCfg_GetCloudSupportInf(uint64_t ullKeyId, int32_t *piCloudFlag, const char **ppucExpireDate) {
    return Cbcfg_GetCloudSupportInf(&g_store, ullKeyId, piCloudFlag, ppucExpireDate);
}

uint32_t Cbdt_MBuild_Buf(const stru_CBDT_MCFG *pstInf, uint32_t bSign, uint32_t bMember, uint32_t uiSize,
                         char *pucBuf) {
    return Cbcfg_BuildBuf(&kDesc, pstInf, bSign, bMember, uiSize, pucBuf);
}
char *Cbdt_MBuild_BufMalloc(const stru_CBDT_MCFG *pstInf, uint32_t bSign) {
    return Cbcfg_BuildBufMalloc(&kDesc, pstInf, bSign);
}
// The sign text is built without the descriptor; only the record is passed.
uint32_t Cbdt_MBuild_SignBuf(const stru_CBDT_MCFG *pstInf, uint32_t uiSize, char *pucBuf) {
    return Cbcfg_BuildSignBuf(pstInf, uiSize, pucBuf);
}

// ---- values ----

#define CBDT_MCFG_U32(NAME, FIELD, OUT)                                                                           \
    uint32_t Cbdt_MCfg_Get##NAME(uint64_t ullKeyId, uint32_t *OUT) {                                              \
        COS_CHECK_PTR(COS_LOGSTR, OUT);                                                                           \
        return Cbcfg_GetU32(&g_store, ullKeyId, offsetof(stru_CBDT_MCFG, FIELD), OUT, "[%llu] Get " #NAME ":%u"); \
    }                                                                                                             \
    uint32_t Cbdt_MCfg_Set##NAME(uint64_t ullKeyId, uint32_t uiValue) {                                           \
        static constexpr size_t kOff[] = {offsetof(stru_CBDT_MCFG, FIELD)};                                       \
        static constexpr const char *kText[] = {"[%llu] Set " #NAME " From:%u To %u "};                           \
        return Cbcfg_SetU32s(&g_store, ullKeyId, 1, kOff, &uiValue, kText);                                       \
    }

// Each line makes a Get/Set pair for one field. For example, Duration gives Cbdt_MCfg_GetDuration
// and Cbdt_MCfg_SetDuration on uiMaxTime. Set passes one-element offset and text arrays, so the
// batch setter Cbcfg_SetU32s handles a single value.
CBDT_MCFG_U32(AutoDelFlag, uiAutoDel, puiFlag)
CBDT_MCFG_U32(DelNDayFlag, uiDelDays, puiFlag)
CBDT_MCFG_U32(RecordFlag, uiRecordFlag, puiFlag)
CBDT_MCFG_U32(CloudFlag, uiCloudFlag, puiFlag)
CBDT_MCFG_U32(Duration, uiMaxTime, puiDuration)

#undef CBDT_MCFG_U32

uint32_t Cbdt_MCfg_GetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBDT_ALARMRECORDINFO *pstMotionInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pstMotionInfo);
    return Cbcfg_GetSchedules(&g_store, ullKeyId, offsetof(stru_CBDT_MCFG, astCamInf), uiCamIndex,
                              &pstMotionInfo->iCamIndex, &pstMotionInfo->uiCount, pstMotionInfo->astSchedules,
                              "[%llu] Cam%u Get Schedules:%u");
}
// This is the same store call as Cbdt_MCfg_GetSchedules; only the log text and the trailing true
// passed to Cbcfg_GetSchedules differ.
uint32_t Cbdt_MCfg_GetMotionInfo(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBDT_ALARMRECORDINFO *pstMotionInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pstMotionInfo);
    return Cbcfg_GetSchedules(&g_store, ullKeyId, offsetof(stru_CBDT_MCFG, astCamInf), uiCamIndex,
                              &pstMotionInfo->iCamIndex, &pstMotionInfo->uiCount, pstMotionInfo->astSchedules,
                              "[%llu] Cam%u Get MotionInfo :%u", true);
}
uint32_t Cbdt_MCfg_SetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, uint32_t uiCount,
                                const stru_CBBS_SCHEDULE_INF *pstschedules) {
    // Only the pointer is checked here. The count and camera-index checks of
    // Cbdt_MCfg_SetMotionInfo are not made on this path.
    COS_CHECK_PTR(COS_LOGSTR, pstschedules);
    return Cbcfg_SetSchedules(&g_store, ullKeyId, offsetof(stru_CBDT_MCFG, astCamInf), uiCamIndex, uiCount,
                              pstschedules);
}

uint32_t Cbdt_MCfg_SetMotionInfo(uint64_t ullKeyId, uint32_t uiCamIndex, uint32_t uiCount,
                                 const stru_CBBS_SCHEDULE_INF *pstschedules) {
    // An oversized count is refused before the pointer check, so such a call fails with
    // COS_ERR_PARAM even when the pointer is null.
    if (uiCount > CBBS_SCHEDULE_MAX) {
        COS_LOG_ERR(CBDT_MCFG_LOGSTR, " Cid:%llu %d", Ull(ullKeyId), static_cast<int32_t>(uiCount));
        return COS_ERR_PARAM;
    }
    COS_CHECK_PTR(COS_LOGSTR, pstschedules);
    if (Cbdt_MCfg_IsInit() == 0) {
        COS_LOG_WARN(CBDT_MCFG_LOGSTR, "Module Not Init Cant Operate The Cfg");
        return COS_ERR;
    }
    // The camera index is checked before the sensor flag may change, so a
    // refused call changes and uploads nothing.
    uint32_t cams = 0;
    if (Mecf_ParamGet_CamCount(ullKeyId, &cams) != COS_OK) {
        COS_LOG_ERR(CBDT_MCFG_LOGSTR, "[%llu] Cant No Cam Infos", Ull(ullKeyId));
        return COS_ERR;
    }
    // When the device reports more cameras than CBBS_CFG_CAM_MAX, the count is capped, so any
    // index at or past the cap is refused and cannot reach past astCamInf.
    cams = std::min(cams, CBBS_CFG_CAM_MAX);
    if (uiCamIndex >= cams) {
        COS_LOG_ERR(CBDT_MCFG_LOGSTR, "[%llu] CamIndex :%u > Cam Count:%u ", Ull(ullKeyId), uiCamIndex, cams);
        return COS_ERR;
    }
    uint32_t flags = 0;
    const uint32_t frc = Cbdt_SCfg_GetSensorIsSetFlag(ullKeyId, &flags);
    if (frc != COS_OK) {
        COS_LOG_CALLERR(CBDT_MCFG_LOGSTR, "Cbdt_SCfg_GetSensorIsSetFlag", frc);
        return COS_ERR;
    }
    // The flag is read before the store changes. It marks a first set only when no sensor or
    // motion schedule was flagged yet and the new list enables at least one entry; a list with
    // every entry disabled never sets it.
    const bool first = flags == 0 && AnyEnabled(uiCount, pstschedules);
    const uint32_t rc = Cbdt_MCfg_SetSchedules(ullKeyId, uiCamIndex, uiCount, pstschedules);
    // Stored (0, or 10 when the block is not supported): now the flag.
    if (first && (rc == COS_OK || rc == MECF_ERR_NOT_SUPPORT)) {
        COS_LOG_INFO(CBDT_MCFG_LOGSTR, " Cid:%llu The Frist Time Set Sensor&Motion", Ull(ullKeyId));
        // The setter's result is not checked. The caller always gets the schedule store's own
        // result in rc.
        Cbdt_SCfg_SetSensorSetFlag(ullKeyId, 1);
    }
    return rc;
}

uint32_t Cbdt_MCfg_GetMotionSetStatus(uint64_t ullKeyId, uint32_t *puiStatus) {
    COS_CHECK_PTR(COS_LOGSTR, puiStatus);
    *puiStatus = 0;
    uint32_t cams = 0;
    const uint32_t rc = Mecf_ParamGet_CamCount(ullKeyId, &cams);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(CBDT_MCFG_LOGSTR, "Cbbs_Viewer_GetStreamerCamCount", rc);
        return COS_ERR;
    }
    cams = std::min(cams, CBBS_CFG_CAM_MAX);
    // The loop does not stop at the first hit, and a camera whose read fails is skipped rather
    // than ending the call. The status becomes 1 when any camera holds between 1 and
    // CBBS_SCHEDULE_MAX schedules with one of them enabled.
    for (uint32_t i = 0; i < cams; ++i) {
        stru_CBDT_ALARMRECORDINFO inf{};
        if (Cbdt_MCfg_GetSchedules(ullKeyId, i, &inf) != COS_OK) continue;
        if (inf.uiCount >= 1 && inf.uiCount <= CBBS_SCHEDULE_MAX && AnyEnabled(inf.uiCount, inf.astSchedules)) {
            *puiStatus = 1;
        }
    }
    // Runs once after the walk, whatever the individual reads returned.
    Cbdt_MCfg_FreeDirty();
    return COS_OK;
}

// Hands raw bytes to the shared fuzz parser together with this block's descriptor.
int32_t Cbdt_MCfg_FuzzOne(const uint8_t *pucData, size_t size) { return Cbcfg_FuzzParse(&kDesc, pucData, size); }
