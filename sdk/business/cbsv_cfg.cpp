// Short-video settings: the block's description for the shared store
// (cbcfg_store.cpp owns the locks, files and life) and its entry points.
// The block has no change listener and no common part in the 3.20 layout.
#include <cstddef>
#include <string>

#include "cbcfg_int.h"
#include "cbsv_cfg.h"
#include "cos_log.h"
#include "cos_types.h"
#include "fuzz/cbcfg_fuzz.h"

namespace {

// Puts 0 into each of the three values. The store reaches it only through kDesc, so a default
// changed here changes every record the store fills through this slot.
void Defaults(void *pv) {
    auto *c = static_cast<stru_CBSV_CFG *>(pv);
    c->uiCloudFlag = 0;
    c->uiRecordMode = 0;
    c->uiDuration = 0;
}

// Writes the three values as quoted decimals, so cloud_flag 1, record_mode 2 and duration 30
// become "cloud_flag":"1","record_mode":"2","duration":"30"} with the closing brace. The text
// starts with a key, so the caller's text before it must open the object. The unnamed uint32_t
// argument is ignored.
void BuildBody(const void *pv, uint32_t, CbcfgText &text) {
    const auto *c = static_cast<const stru_CBSV_CFG *>(pv);
    text.Put("\"cloud_flag\":\"%u\",\"record_mode\":\"%u\",\"duration\":\"%u\"}", c->uiCloudFlag, c->uiRecordMode,
             c->uiDuration);
}

// The && chain stops at the first add that fails and returns false, which can leave hObj partly
// filled. "sign" goes first and only when bSign is set. Unlike BuildBody, the values go in as
// numbers through Cbcfg_AddNum.
bool BuildTree(const void *pv, uint32_t, bool bSign, ITRD_JSON *hObj) {
    const auto *c = static_cast<const stru_CBSV_CFG *>(pv);
    return (!bSign || Cbcfg_AddNum(hObj, "sign", c->stHead.uiSign)) &&
           Cbcfg_AddNum(hObj, "cloud_flag", c->uiCloudFlag) && Cbcfg_AddNum(hObj, "record_mode", c->uiRecordMode) &&
           Cbcfg_AddNum(hObj, "duration", c->uiDuration);
}

// The three results of Mecf_Parse_UI are ignored, so each key is read on its own and one absent or
// unreadable key does not stop the other two.
void ParseValues(void *pv, const ITRD_JSON *hObj) {
    auto *c = static_cast<stru_CBSV_CFG *>(pv);
    Mecf_Parse_UI(hObj, "cloud_flag", &c->uiCloudFlag);
    Mecf_Parse_UI(hObj, "record_mode", &c->uiRecordMode);
    Mecf_Parse_UI(hObj, "duration", &c->uiDuration);
}

// Bridges the descriptor's void-pointer slot to the typed 3.20 parser below.
uint32_t Parse320Cfg(void *pv, const ITRD_JSON *hRoot) {
    return Cbsv_Cfg_Parse320CfgJson(static_cast<stru_CBSV_CFG *>(pv), hRoot);
}

// Positional initialiser, so its order must follow stru_CBCFG_DESC member by member; the five
// leading texts share one type, so swapping two of them would still compile. The nullptr before
// &Parse320Cfg is the missing 3.20 common part. sizeof and the offset of stNode let the shared
// store allocate records and link them by their node.
constexpr stru_CBCFG_DESC kDesc = {
    CBSV_CFG_LOGSTR,
    "B_SHORTRECORD",
    "bus_shortvideo.db",
    "bus_shortvideo.bak",
    "(_VOID *)(pstCbsvCfgMgr)",
    CBSV_CFG_TYPE,
    0,
    sizeof(stru_CBSV_CFG),
    offsetof(stru_CBSV_CFG, stNode),
    &Defaults,
    &BuildBody,
    &BuildTree,
    &ParseValues,
    true,
    nullptr,
    &Parse320Cfg,
    &Cbsv_Cfg_DlFun,
    &Cbsv_Cfg_UlFun,
    &Cbsv_Cfg_DelFun,
    nullptr,
    nullptr,
    false,
};

// pstCbsvCfgMgr lives in here.
stru_CBCFG_STORE g_store{&kDesc, {nullptr}, {0}};

}  // namespace

// Every store entry passes the one g_store, so all of them share its lock and key-id records. The
// Load, Parse and Build entries below take only kDesc and work on the caller's record outside the
// store.
uint32_t Cbsv_Cfg_Init() { return Cbcfg_Init(&g_store); }
uint32_t Cbsv_Cfg_Destory() { return Cbcfg_Destroy(&g_store); }
uint32_t Cbsv_Cfg_Lock() { return Cbcfg_Lock(&g_store); }
uint32_t Cbsv_Cfg_UnLock() { return Cbcfg_UnLock(&g_store); }
uint32_t Cbsv_Cfg_IsInit() { return Cbcfg_IsInit(&g_store); }
uint32_t Cbsv_Cfg_GetCfgType() { return Cbcfg_GetCfgType(&g_store); }

// These three hooks are also named in kDesc, so the store reaches the same functions through the
// descriptor.
uint32_t Cbsv_Cfg_DlFun(uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc, const char *pucBuf) {
    return Cbcfg_DlFun(&g_store, ullKeyId, uiFlag, uiSrc, pucBuf);
}
uint32_t Cbsv_Cfg_UlFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf) {
    return Cbcfg_UlFun(&g_store, ullKeyId, uiType, uiSize, pucBuf);
}
uint32_t Cbsv_Cfg_DelFun(uint64_t ullKeyId) { return Cbcfg_DelFun(&g_store, ullKeyId); }

// The cast holds because kDesc gave the store sizeof(stru_CBSV_CFG) as the record size.
stru_CBSV_CFG *Cbsv_Cfg_GetKeyIdInf(uint64_t ullKeyId) {
    return static_cast<stru_CBSV_CFG *>(Cbcfg_GetKeyIdInf(&g_store, ullKeyId));
}
uint32_t Cbsv_Cfg_Save(uint64_t ullKeyId, stru_CBSV_CFG *pstInf) { return Cbcfg_Save(&g_store, ullKeyId, pstInf); }
uint32_t Cbsv_Cfg_Load(stru_CBSV_CFG *pstInf) { return Cbcfg_Load(&kDesc, pstInf); }
uint32_t Cbsv_Cfg_Load_320(stru_CBSV_CFG *pstInf) { return Cbcfg_Load_320(&kDesc, pstInf); }
uint32_t Cbsv_Cfg_ParseBuf(stru_CBSV_CFG *pstInf, const char *pucBuf, uint32_t uiFromFile) {
    return Cbcfg_ParseBuf(&kDesc, pstInf, pucBuf, uiFromFile);
}
uint32_t Cbsv_Cfg_ParseJson(stru_CBSV_CFG *pstInf, const ITRD_JSON *hRoot, uint32_t uiFromFile, uint32_t uiPeer) {
    return Cbcfg_ParseJson(&kDesc, pstInf, hRoot, uiFromFile, uiPeer);
}
uint32_t Cbsv_Cfg_Parse320Buf(stru_CBSV_CFG *pstInf, const char *pucBuf) {
    return Cbcfg_Parse320Buf(&kDesc, pstInf, pucBuf);
}

// 3.20: "duration", "cloud_flag" and "record_mode" from "B_SHORTRECORD".
uint32_t Cbsv_Cfg_Parse320CfgJson(stru_CBSV_CFG *pstInf, const ITRD_JSON *hRoot) {
    // COS_CHECK_PTR refuses a NULL pstInf. A root without an object under "B_SHORTRECORD" is
    // refused with COS_ERR_PARAM before any value is touched, so pstInf keeps what it had.
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    const ITRD_JSON *m = iTrd_Json_GetObjectItem(hRoot, "B_SHORTRECORD");
    if (iTrd_Json_ItemType(m) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(hRoot)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    // As in ParseValues, the results are ignored, so each of the three keys is taken on its own.
    Mecf_Parse_UI(m, "duration", &pstInf->uiDuration);
    Mecf_Parse_UI(m, "cloud_flag", &pstInf->uiCloudFlag);
    Mecf_Parse_UI(m, "record_mode", &pstInf->uiRecordMode);
    return COS_OK;
}

uint32_t Cbsv_Cfg_RmvKeyIdInf(uint64_t ullKeyId) { return Cbcfg_RmvKeyIdInf(&g_store, ullKeyId); }
uint32_t Cbsv_Cfg_FreeDirty() { return Cbcfg_FreeDirty(&g_store); }
uint32_t Cbsv_Cfg_GetCfgSign(uint64_t ullKeyId, uint32_t *puiSign) {
    return Cbcfg_GetCfgSign(&g_store, ullKeyId, puiSign);
}
uint32_t Cbsv_Cfg_GetCloudSupportInf(uint64_t ullKeyId, int32_t *piCloudFlag, const char **ppucExpireDate) {
    return Cbcfg_GetCloudSupportInf(&g_store, ullKeyId, piCloudFlag, ppucExpireDate);
}

uint32_t Cbsv_Build_Buf(const stru_CBSV_CFG *pstInf, uint32_t bSign, uint32_t bMember, uint32_t uiSize,
                        char *pucBuf) {
    return Cbcfg_BuildBuf(&kDesc, pstInf, bSign, bMember, uiSize, pucBuf);
}
char *Cbsv_Build_BufMalloc(const stru_CBSV_CFG *pstInf, uint32_t bSign) {
    return Cbcfg_BuildBufMalloc(&kDesc, pstInf, bSign);
}
// Only pstInf is passed, so the sign text is built without the block's description.
uint32_t Cbsv_Build_SignBuf(const stru_CBSV_CFG *pstInf, uint32_t uiSize, char *pucBuf) {
    return Cbcfg_BuildSignBuf(pstInf, uiSize, pucBuf);
}

// ---- values ----

namespace {
// Field offsets let the shared Cbcfg_GetU32 and Cbcfg_SetU32s reach a value without knowing
// stru_CBSV_CFG. The single and the paired setters use the same offset and the same log format
// (key id, old value, new value), so both write the same field and the same log line.
constexpr size_t kModeOff = offsetof(stru_CBSV_CFG, uiRecordMode);
constexpr size_t kDurOff = offsetof(stru_CBSV_CFG, uiDuration);
constexpr const char *kModeText = "[%llu] Set RecordMode From:%u To %u ";
constexpr const char *kDurText = "[%llu] Set Duration From:%u To %u ";
}  // namespace

// The pointer is checked here, before the store is asked.
uint32_t Cbsv_Cfg_GetCloudFlag(uint64_t ullKeyId, uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    return Cbcfg_GetU32(&g_store, ullKeyId, offsetof(stru_CBSV_CFG, uiCloudFlag), puiFlag, nullptr);
}
uint32_t Cbsv_Cfg_SetCloudFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    // One-element arrays: the count 1 makes Cbcfg_SetU32s use only kOff[0], uiFlag and kText[0].
    static constexpr size_t kOff[] = {offsetof(stru_CBSV_CFG, uiCloudFlag)};
    static constexpr const char *kText[] = {"[%llu] Set CloudFlag From:%u To %u "};
    return Cbcfg_SetU32s(&g_store, ullKeyId, 1, kOff, &uiFlag, kText);
}
uint32_t Cbsv_Cfg_GetRecordMode(uint64_t ullKeyId, uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    return Cbcfg_GetU32(&g_store, ullKeyId, kModeOff, puiFlag, nullptr);
}
uint32_t Cbsv_Cfg_SetRecordMode(uint64_t ullKeyId, uint32_t uiFlag) {
    // The address of one constant serves as a one-element array, and so does &kModeText for the
    // texts, so no local array is needed.
    return Cbcfg_SetU32s(&g_store, ullKeyId, 1, &kModeOff, &uiFlag, &kModeText);
}
uint32_t Cbsv_Cfg_GetDuration(uint64_t ullKeyId, uint32_t *puiDuration) {
    COS_CHECK_PTR(COS_LOGSTR, puiDuration);
    return Cbcfg_GetU32(&g_store, ullKeyId, kDurOff, puiDuration, nullptr);
}
uint32_t Cbsv_Cfg_SetDuration(uint64_t ullKeyId, uint32_t uiDuration) {
    return Cbcfg_SetU32s(&g_store, ullKeyId, 1, &kDurOff, &uiDuration, &kDurText);
}

// No lock is held across the two reads, so a setter that runs between them can give a mode and a
// duration from different moments. Any inner failure becomes COS_ERR. When the mode read fails,
// *puiDuration is left unwritten.
uint32_t Cbsv_Cfg_GetShortVideoInfo(uint64_t ullKeyId, uint32_t *puiRecordMode, uint32_t *puiDuration) {
    COS_CHECK_PTR(COS_LOGSTR, puiRecordMode);
    COS_CHECK_PTR(COS_LOGSTR, puiDuration);
    uint32_t rc = Cbsv_Cfg_GetRecordMode(ullKeyId, puiRecordMode);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(CBSV_CFG_LOGSTR, "Cbsv_Cfg_GetRecordMode", rc);
        return COS_ERR;
    }
    rc = Cbsv_Cfg_GetDuration(ullKeyId, puiDuration);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(CBSV_CFG_LOGSTR, "Cbsv_Cfg_GetDuration", rc);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cbsv_Cfg_SetShortVideoInfo(uint64_t ullKeyId, uint32_t uiRecordMode, uint32_t uiDuration) {
    // Parallel arrays: index 0 is the record mode and index 1 the duration. The count 2 passed
    // below must match their length.
    static constexpr size_t kOff[] = {kModeOff, kDurOff};
    static constexpr const char *kText[] = {kModeText, kDurText};
    const uint32_t values[] = {uiRecordMode, uiDuration};
    // A single call carries both values, so they change as a whole. Any nonzero result is logged
    // and returned as it is.
    const uint32_t rc = Cbcfg_SetU32s(&g_store, ullKeyId, 2, kOff, values, kText);
    if (rc != COS_OK) COS_LOG_CALLERR(CBSV_CFG_LOGSTR, "Cbsv_Cfg_SetShortVideoInfo", rc);
    return rc;
}

// Uses kDesc, not g_store, so it runs without Cbsv_Cfg_Init.
int32_t Cbsv_Cfg_FuzzOne(const uint8_t *pucData, size_t size) { return Cbcfg_FuzzParse(&kDesc, pucData, size); }
