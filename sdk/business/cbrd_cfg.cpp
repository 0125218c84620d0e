// Timing-record settings: the block's description for the shared store
// (cbcfg_store.cpp owns the locks, files and life) and its entry points.
// Texts are made from numbers only, so the compact form is printf pieces.
#include <algorithm>
#include <cstddef>
#include <string>

#include "cbcfg_int.h"
#include "cbrd_cfg.h"
#include "cos_log.h"
#include "cos_types.h"
#include "fuzz/cbcfg_fuzz.h"

namespace {

// Each camera table is emptied by setting its count to 0; its interval entries are not cleared.
void Defaults(void *pv) {
    auto *c = static_cast<stru_CBRD_CFG *>(pv);
    c->uiAutoDel = CBRD_CFG_AUTODEL_DEFAULT;
    c->uiDelDays = CBRD_CFG_DELDAYS_DEFAULT;
    c->uiMaxTime = CBRD_CFG_DURATION_DEFAULT;
    for (stru_CBBS_SCHEDULE_TABLE &t : c->astCamInf) t.uiCount = 0;
}

void BuildBody(const void *pv, uint32_t uiCamCount, CbcfgText &text) {
    const auto *c = static_cast<const stru_CBRD_CFG *>(pv);
    // The trailing comma after max_time lets Cbcfg_BuildTables follow directly. The final "}"
    // closes an object brace that this function never opened.
    text.Put("\"auto_del\":\"%u\",\"del_days\":\"%u\",\"max_time\":\"%u\",", c->uiAutoDel, c->uiDelDays, c->uiMaxTime);
    // uiCamCount, as passed in, sets how many camera tables are written.
    Cbcfg_BuildTables(c->astCamInf, uiCamCount, text);
    text.Put("}");
}

bool BuildTree(const void *pv, uint32_t uiCamCount, bool bSign, ITRD_JSON *hObj) {
    const auto *c = static_cast<const stru_CBRD_CFG *>(pv);
    // The && chain stops at the first member that fails. "sign" is added only when bSign is set,
    // and the camera tables come last.
    return (!bSign || Cbcfg_AddNum(hObj, "sign", c->stHead.uiSign)) && Cbcfg_AddNum(hObj, "auto_del", c->uiAutoDel) &&
           Cbcfg_AddNum(hObj, "del_days", c->uiDelDays) && Cbcfg_AddNum(hObj, "max_time", c->uiMaxTime) &&
           Cbcfg_BuildTablesTree(c->astCamInf, uiCamCount, hObj);
}

void ParseValues(void *pv, const ITRD_JSON *hObj) {
    auto *c = static_cast<stru_CBRD_CFG *>(pv);
    // Reads the keys BuildBody writes, in the same order, with the camera tables last.
    Mecf_Parse_UI(hObj, "auto_del", &c->uiAutoDel);
    Mecf_Parse_UI(hObj, "del_days", &c->uiDelDays);
    Mecf_Parse_UI(hObj, "max_time", &c->uiMaxTime);
    Cbcfg_ParseTables(hObj, c->astCamInf);
}

// Adapters from the store's void-pointer hooks to the typed 3.20 parsers.
uint32_t Parse320Common(void *pv, const ITRD_JSON *hRoot) {
    return Cbrd_Cfg_Parse320CommonJson(static_cast<stru_CBRD_CFG *>(pv), hRoot);
}
uint32_t Parse320Cfg(void *pv, const ITRD_JSON *hRoot) {
    return Cbrd_Cfg_Parse320CfgJson(static_cast<stru_CBRD_CFG *>(pv), hRoot);
}

// The member of a 3.20 root, or NULL with the "inparam err" line.
const ITRD_JSON *Member320(const ITRD_JSON *hRoot, const char *name) {
    const ITRD_JSON *m = iTrd_Json_GetObjectItem(hRoot, name);
    // Any non-object member logs the same fixed text, whatever name was asked.
    if (iTrd_Json_ItemType(m) == EN_ITRD_JSON_OBJECT) return m;
    COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(hRoot)", "COS_NULL");
    return nullptr;
}

// Positional initializer in stru_CBCFG_DESC field order. The two log texts sit in the places that
// the sensor block leaves null.
constexpr stru_CBCFG_DESC kDesc = {
    CBRD_CFG_LOGSTR,
    "B_TIMERECORD",
    "bus_timing.db",
    "bus_timing.bak",
    "(_VOID *)(pstCbrdCfgMgr)",
    CBRD_CFG_TYPE,
    1,
    sizeof(stru_CBRD_CFG),
    offsetof(stru_CBRD_CFG, stNode),
    &Defaults,
    &BuildBody,
    &BuildTree,
    &ParseValues,
    false,
    &Parse320Common,
    &Parse320Cfg,
    &Cbrd_Cfg_DlFun,
    &Cbrd_Cfg_UlFun,
    &Cbrd_Cfg_DelFun,
    "[%llu] No Cam Infos",
    "[%llu] Set Schedules But Have No Change ",
    false,
};

// pstCbrdCfgMgr lives in here.
stru_CBCFG_STORE g_store{&kDesc, {nullptr}, {0}};

}  // namespace

// Each entry point hands this file's g_store to the shared store code.
uint32_t Cbrd_Cfg_Init() { return Cbcfg_Init(&g_store); }
uint32_t Cbrd_Cfg_Destory() { return Cbcfg_Destroy(&g_store); }
uint32_t Cbrd_Cfg_ListenChange(PFUN_CBCFG_LISTEN_CHANGE pfunListen) {
    return Cbcfg_ListenChange(&g_store, pfunListen);
}
uint32_t Cbrd_Cfg_Lock() { return Cbcfg_Lock(&g_store); }
uint32_t Cbrd_Cfg_UnLock() { return Cbcfg_UnLock(&g_store); }
uint32_t Cbrd_Cfg_IsInit() { return Cbcfg_IsInit(&g_store); }
uint32_t Cbrd_Cfg_GetCfgType() { return Cbcfg_GetCfgType(&g_store); }

// kDesc points at these three wrappers, so calls the store makes through the descriptor come back
// here with g_store.
uint32_t Cbrd_Cfg_DlFun(uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc, const char *pucBuf) {
    return Cbcfg_DlFun(&g_store, ullKeyId, uiFlag, uiSrc, pucBuf);
}
uint32_t Cbrd_Cfg_UlFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf) {
    return Cbcfg_UlFun(&g_store, ullKeyId, uiType, uiSize, pucBuf);
}
uint32_t Cbrd_Cfg_DelFun(uint64_t ullKeyId) { return Cbcfg_DelFun(&g_store, ullKeyId); }

stru_CBRD_CFG *Cbrd_Cfg_GetKeyIdInf(uint64_t ullKeyId) {
    return static_cast<stru_CBRD_CFG *>(Cbcfg_GetKeyIdInf(&g_store, ullKeyId));
}
uint32_t Cbrd_Cfg_Save(uint64_t ullKeyId, stru_CBRD_CFG *pstInf) { return Cbcfg_Save(&g_store, ullKeyId, pstInf); }
// The load and parse calls take only kDesc and fill the record passed in.
uint32_t Cbrd_Cfg_Load(stru_CBRD_CFG *pstInf) { return Cbcfg_Load(&kDesc, pstInf); }
uint32_t Cbrd_Cfg_Load_320(stru_CBRD_CFG *pstInf) { return Cbcfg_Load_320(&kDesc, pstInf); }
uint32_t Cbrd_Cfg_ParseBuf(stru_CBRD_CFG *pstInf, const char *pucBuf, uint32_t uiFromFile) {
    return Cbcfg_ParseBuf(&kDesc, pstInf, pucBuf, uiFromFile);
}
uint32_t Cbrd_Cfg_ParseJson(stru_CBRD_CFG *pstInf, const ITRD_JSON *hRoot, uint32_t uiFromFile, uint32_t uiPeer) {
    return Cbcfg_ParseJson(&kDesc, pstInf, hRoot, uiFromFile, uiPeer);
}
uint32_t Cbrd_Cfg_Parse320Buf(stru_CBRD_CFG *pstInf, const char *pucBuf) {
    return Cbcfg_Parse320Buf(&kDesc, pstInf, pucBuf);
}

// 3.20: "del_days" from "B_COMMON".
uint32_t Cbrd_Cfg_Parse320CommonJson(stru_CBRD_CFG *pstInf, const ITRD_JSON *hRoot) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    const ITRD_JSON *m = Member320(hRoot, "B_COMMON");
    // A missing or non-object "B_COMMON" returns COS_ERR_PARAM and leaves the record unchanged.
    if (m == nullptr) return COS_ERR_PARAM;
    Mecf_Parse_UI(m, "del_days", &pstInf->uiDelDays);
    return COS_OK;
}

// 3.20: "max_time" and "infos" from "B_TIMERECORD"; sign and auto delete stay.
uint32_t Cbrd_Cfg_Parse320CfgJson(stru_CBRD_CFG *pstInf, const ITRD_JSON *hRoot) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    const ITRD_JSON *m = Member320(hRoot, "B_TIMERECORD");
    // A missing or non-object "B_TIMERECORD" returns COS_ERR_PARAM before any field is read.
    if (m == nullptr) return COS_ERR_PARAM;
    Mecf_Parse_UI(m, "max_time", &pstInf->uiMaxTime);
    // The camera tables are read into astCamInf by the same parser that the current form uses.
    Cbcfg_ParseTables(m, pstInf->astCamInf);
    return COS_OK;
}

uint32_t Cbrd_Cfg_RmvKeyIdInf(uint64_t ullKeyId) { return Cbcfg_RmvKeyIdInf(&g_store, ullKeyId); }
uint32_t Cbrd_Cfg_FreeDirty() { return Cbcfg_FreeDirty(&g_store); }
uint32_t Cbrd_Cfg_GetCfgSign(uint64_t ullKeyId, uint32_t *puiSign) {
    return Cbcfg_GetCfgSign(&g_store, ullKeyId, puiSign);
}
uint32_t Cbrd_Cfg_GetCloudSupportInf(uint64_t ullKeyId, int32_t *piCloudFlag, const char **ppucExpireDate) {
    return Cbcfg_GetCloudSupportInf(&g_store, ullKeyId, piCloudFlag, ppucExpireDate);
}

uint32_t Cbrd_Build_Buf(const stru_CBRD_CFG *pstInf, uint32_t bSign, uint32_t bMember, uint32_t uiSize,
                        char *pucBuf) {
    return Cbcfg_BuildBuf(&kDesc, pstInf, bSign, bMember, uiSize, pucBuf);
}
char *Cbrd_Build_BufMalloc(const stru_CBRD_CFG *pstInf, uint32_t bSign) {
    return Cbcfg_BuildBufMalloc(&kDesc, pstInf, bSign);
}
uint32_t Cbrd_Build_SignBuf(const stru_CBRD_CFG *pstInf, uint32_t uiSize, char *pucBuf) {
    return Cbcfg_BuildSignBuf(pstInf, uiSize, pucBuf);
}

// ---- values ----

uint32_t Cbrd_Cfg_GetAutoDelFlag(uint64_t ullKeyId, uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    // Cbcfg_GetU32 reads the 32-bit value at this offset, so the offset must name a uint32_t
    // field.
    return Cbcfg_GetU32(&g_store, ullKeyId, offsetof(stru_CBRD_CFG, uiAutoDel), puiFlag, "[%llu] Get AutoDelFlag:%u");
}
uint32_t Cbrd_Cfg_SetAutoDelFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    // One offset, one text and the count 1 go together in Cbcfg_SetU32s; the other setters follow
    // the same pattern.
    static constexpr size_t kOff[] = {offsetof(stru_CBRD_CFG, uiAutoDel)};
    static constexpr const char *kText[] = {"[%llu] Set AutoDelFlag From:%u To %u "};
    return Cbcfg_SetU32s(&g_store, ullKeyId, 1, kOff, &uiFlag, kText);
}
uint32_t Cbrd_Cfg_GetDelNDayFlag(uint64_t ullKeyId, uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    return Cbcfg_GetU32(&g_store, ullKeyId, offsetof(stru_CBRD_CFG, uiDelDays), puiFlag, "[%llu] Get DelNDayFlag:%u");
}
uint32_t Cbrd_Cfg_SetDelNDayFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    static constexpr size_t kOff[] = {offsetof(stru_CBRD_CFG, uiDelDays)};
    static constexpr const char *kText[] = {"[%llu] Set DelNDayFlag From:%u To %u "};
    return Cbcfg_SetU32s(&g_store, ullKeyId, 1, kOff, &uiFlag, kText);
}
uint32_t Cbrd_Cfg_GetDuration(uint64_t ullKeyId, uint32_t *puiDuration) {
    COS_CHECK_PTR(COS_LOGSTR, puiDuration);
    return Cbcfg_GetU32(&g_store, ullKeyId, offsetof(stru_CBRD_CFG, uiMaxTime), puiDuration, "[%llu] Get Duration:%u");
}
uint32_t Cbrd_Cfg_SetDuration(uint64_t ullKeyId, uint32_t uiDuration) {
    static constexpr size_t kOff[] = {offsetof(stru_CBRD_CFG, uiMaxTime)};
    static constexpr const char *kText[] = {"[%llu] Set Duration From:%u To %u "};
    return Cbcfg_SetU32s(&g_store, ullKeyId, 1, kOff, &uiDuration, kText);
}

uint32_t Cbrd_Cfg_GetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBRD_TIMERECORDINFO *pstTimeRecordInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pstTimeRecordInfo);
    // The offset of astCamInf tells the store where the camera tables start. The store writes the
    // camera index, the interval count and the intervals into the three fields passed.
    return Cbcfg_GetSchedules(&g_store, ullKeyId, offsetof(stru_CBRD_CFG, astCamInf), uiCamIndex,
                              &pstTimeRecordInfo->iCamIndex, &pstTimeRecordInfo->uiCount,
                              pstTimeRecordInfo->astSchedules, "[%llu] Cam%u Get Schedules:%u");
}
uint32_t Cbrd_Cfg_SetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, uint32_t uiCount,
                               const stru_CBBS_SCHEDULE_INF *pstschedules) {
    COS_CHECK_PTR(COS_LOGSTR, pstschedules);
    // Only pstschedules is checked here; the camera index and the count are passed on unchecked.
    return Cbcfg_SetSchedules(&g_store, ullKeyId, offsetof(stru_CBRD_CFG, astCamInf), uiCamIndex, uiCount,
                              pstschedules);
}

int32_t Cbrd_Cfg_FuzzOne(const uint8_t *pucData, size_t size) {
    // The generic fuzz parse result is kept unless a table check below sets -1.
    int32_t rc = Cbcfg_FuzzParse(&kDesc, pucData, size);
    // The tables themselves: parse once more into a record and check them.
    stru_CBRD_CFG c{};
    // The record is value-initialized on the stack and then given the key UINT64_MAX.
    c.stHead.ullKeyId = UINT64_MAX;
    // Copying into a std::string gives the parser a terminated text; the parser sees the bytes
    // only up to the first zero.
    const std::string text(reinterpret_cast<const char *>(pucData), size);
    Cbrd_Cfg_ParseBuf(&c, text.c_str(), 1);
    // Every camera table in the array is checked, whatever camera count the text gave.
    for (const stru_CBBS_SCHEDULE_TABLE &t : c.astCamInf) {
        if (t.uiCount > CBBS_SCHEDULE_MAX) rc = -1;
    }
    return rc;
}
