// Sensor settings: the block's description for the shared store
// (cbcfg_store.cpp owns the locks, files and life) and its entry points.
// The sensor name is the one free text of the business blocks: it goes
// through the JSON adapter both ways, so quotes and backslashes are escaped,
// and a stored name always has its end mark (at most 63 bytes of text).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "cbcfg_int.h"
#include "cbdt_cfg.h"
#include "cos_log.h"
#include "cos_types.h"
#include "fuzz/cbcfg_fuzz.h"

namespace {

// Widens a key to unsigned long long so it always matches the %llu in the log texts, whatever type
// uint64_t is on the platform.
unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Only the notice flag gets a default (1) here; every other field keeps what the store's new
// record already holds.
void Defaults(void *pv) { static_cast<stru_CBDT_SCFG *>(pv)->uiNoticeFlag = 1; }

// The sensor's intervals as a schedule table (and back) for the shared
// interval builders and parser.
stru_CBBS_SCHEDULE_TABLE TableOf(const stru_CBDT_SENSOR &s) {
    // The table is value-initialized, so it starts zeroed before the copy.
    stru_CBBS_SCHEDULE_TABLE t{};
    // The count is clamped so the interval builders never walk past the table, even when a stored
    // sensor count is above CBBS_SCHEDULE_MAX. The entries are copied whole, including those past
    // the count.
    t.uiCount = std::min(s.uiCount, CBBS_SCHEDULE_MAX);
    std::copy(std::begin(s.astSchedules), std::end(s.astSchedules), t.astSchedules);
    return t;
}

// The name as a JSON string (quoted, escaped); "\"\"" on no memory.
std::string QuotedName(const char *name) {
    // The fallback is an empty JSON string. It is kept when the string node or its printing fails,
    // so BuildBody always has a value to embed. For the name a"b the result is "a\"b", with the
    // quotes around it.
    std::string out = "\"\"";
    ITRD_JSON *j = iTrd_Json_CreateString(name);
    char *text = j != nullptr ? iTrd_Json_Print(j) : nullptr;
    // The printed text is copied into out before it is freed, so the returned string owns its
    // bytes.
    if (text != nullptr) out = text;
    iTrd_Json_Free(text);
    iTrd_Json_Delete(j);
    return out;
}

// Loop bound for the sensor entries. A stored count above CBDT_SENSOR_MAX is read as
// CBDT_SENSOR_MAX, so no loop indexes past astSensors.
uint32_t Count(const stru_CBDT_SCFG *c) { return std::min(c->uiCount, CBDT_SENSOR_MAX); }

// The "count" member carries the raw uiCount, while the array holds only Count(c) entries, so the
// two differ when the stored count is above the maximum. The final "]}" closes the sensors array
// and one object brace that this function never opened.
void BuildBody(const void *pv, uint32_t, CbcfgText &text) {
    const auto *c = static_cast<const stru_CBDT_SCFG *>(pv);
    text.Put(
        "\"sensors_setflag\":\"%u\",\"noticecb_flag\":\"%u\",\"count\":\"%"
        "u\",\"sensors\":[",
        c->uiSetFlag, c->uiNoticeFlag, c->uiCount);
    for (uint32_t i = 0; i < Count(c); ++i) {
        const stru_CBDT_SENSOR &s = c->astSensors[i];
        const stru_CBBS_SCHEDULE_TABLE t = TableOf(s);
        // Every entry but the first is preceded by a comma. The name goes in through %s with no
        // quotes of its own, because QuotedName already supplies them. The entry's count is the
        // clamped one from TableOf.
        text.Put(
            "%s{\"index\":\"%u\",\"count\":\"%u\",\"type\":\"%u\",\"name\":%s,"
            "\"schedules\":[",
            i == 0 ? "" : ",", i, t.uiCount, s.uiType, QuotedName(s.aucName).c_str());
        // The intervals land between the "[" of "schedules" and the "]}" that closes the entry.
        Cbcfg_BuildIntervals(&t, text);
        text.Put("]}");
    }
    text.Put("]}");
}

// The && chain stops at the first member that fails. "sign" is added only when bSign is set, and
// the members appear in the order of the calls.
bool BuildTree(const void *pv, uint32_t, bool bSign, ITRD_JSON *hObj) {
    const auto *c = static_cast<const stru_CBDT_SCFG *>(pv);
    if (!((!bSign || Cbcfg_AddNum(hObj, "sign", c->stHead.uiSign)) &&
          Cbcfg_AddNum(hObj, "noticecb_flag", c->uiNoticeFlag) && Cbcfg_AddNum(hObj, "sensors_setflag", c->uiSetFlag) &&
          Cbcfg_AddNum(hObj, "count", c->uiCount))) {
        return false;
    }
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    if (arr == nullptr) return false;
    // Once attached, arr belongs to hObj. It is deleted here only because the attach failed, so
    // nothing else holds it.
    if (iTrd_Json_AddItemToObject(hObj, "sensors", arr) != 0) {
        iTrd_Json_Delete(arr);
        return false;
    }
    // Each node is attached to its parent right after it is made, so a later false return leaves
    // the partial tree under hObj. The deletes below are only of nodes that were never attached.
    for (uint32_t i = 0; i < Count(c); ++i) {
        const stru_CBDT_SENSOR &s = c->astSensors[i];
        const stru_CBBS_SCHEDULE_TABLE t = TableOf(s);
        ITRD_JSON *o = iTrd_Json_CreateObject();
        if (o == nullptr || iTrd_Json_AddItemToArray(arr, o) != 0) {
            iTrd_Json_Delete(o);
            return false;
        }
        // The name node is made before the numbers are added but attached after them, so it must
        // be deleted by hand if either number fails.
        ITRD_JSON *name = iTrd_Json_CreateString(s.aucName);
        if (!Cbcfg_AddNum(o, "count", t.uiCount) || !Cbcfg_AddNum(o, "type", s.uiType)) {
            iTrd_Json_Delete(name);
            return false;
        }
        if (name == nullptr || iTrd_Json_AddItemToObject(o, "name", name) != 0) {
            iTrd_Json_Delete(name);
            return false;
        }
        // The intervals come from the clamped table, the same count that went into this entry's
        // "count".
        ITRD_JSON *sched = Cbcfg_IntervalsTree(&t);
        if (sched == nullptr) return false;
        if (iTrd_Json_AddItemToObject(o, "schedules", sched) != 0) {
            iTrd_Json_Delete(sched);
            return false;
        }
    }
    return true;
}

// Length of a name kept in the 64-byte field: at most 63 bytes, cut before
// a character that would not fit whole.
size_t KeptLength(const char *name, size_t len) {
    // Names shorter than the field come back with their length unchanged.
    if (len < CBDT_SENSOR_NAME_LEN) return len;
    // Starts at the first byte that would not fit and steps back while that byte is a UTF-8
    // continuation byte (10xxxxxx). The cut therefore falls on the first byte of a character, and
    // that character is dropped whole. Example: a 3-byte character at bytes 62 to 64 makes byte 63
    // a continuation byte, so n steps back to 62 and 62 bytes are kept.
    size_t n = CBDT_SENSOR_NAME_LEN - 1;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return n;
}

void ParseSensors(stru_CBDT_SCFG *c, const ITRD_JSON *hObj) {
    // Starts from the stored count, so when the text has no "count" only the array size and the
    // maximum limit the result.
    uint32_t count = c->uiCount;
    Mecf_Parse_UI(hObj, "count", &count);
    const ITRD_JSON *arr = iTrd_Json_GetObjectItem(hObj, "sensors");
    // A missing "sensors" member, or one that is not an array, counts as zero items and so empties
    // the list.
    const uint32_t items = iTrd_Json_ItemType(arr) == EN_ITRD_JSON_ARRAY ? iTrd_Json_GetArraySize(arr) : 0;
    // The smallest of the three wins: "count":"5" with three array items gives 3, and no value can
    // exceed CBDT_SENSOR_MAX. Entries past the new count keep their old contents.
    c->uiCount = std::min({count, items, CBDT_SENSOR_MAX});
    for (uint32_t i = 0; i < c->uiCount; ++i) {
        const ITRD_JSON *item = iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(i));
        stru_CBDT_SENSOR &s = c->astSensors[i];
        Mecf_Parse_UI(item, "type", &s.uiType);
        const char *name = nullptr;
        // A missing, non-string or empty name keeps the stored name, so an update without a name
        // cannot blank it.
        if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(item, "name"), &name) == COS_OK && name != nullptr &&
            name[0] != '\0') {
            const size_t len = strlen(name);
            const size_t keep = KeptLength(name, len);
            if (keep != len) {
                COS_LOG_WARN(CBDT_SCFG_LOGSTR, "Sensor%u Name Of %u Bytes Cut To %u", i, static_cast<uint32_t>(len),
                             static_cast<uint32_t>(keep));
            }
            // After KeptLength, keep is at most 63, so the end mark always lands inside the
            // 64-byte field.
            memcpy(s.aucName, name, keep);
            s.aucName[keep] = '\0';
        }
        // The intervals are parsed into a table seeded from the sensor's current intervals, and
        // the whole table is then copied back into the sensor.
        stru_CBBS_SCHEDULE_TABLE t = TableOf(s);
        Cbcfg_ParseIntervals(item, &t);
        s.uiCount = t.uiCount;
        std::copy(std::begin(t.astSchedules), std::end(t.astSchedules), s.astSchedules);
    }
}

// Reads the keys BuildBody writes: the two flags first, then the sensor list.
void ParseValues(void *pv, const ITRD_JSON *hObj) {
    auto *c = static_cast<stru_CBDT_SCFG *>(pv);
    Mecf_Parse_UI(hObj, "noticecb_flag", &c->uiNoticeFlag);
    Mecf_Parse_UI(hObj, "sensors_setflag", &c->uiSetFlag);
    ParseSensors(c, hObj);
}

// Adapters that let the store's void-pointer hooks reach the typed 3.20 parsers below.
uint32_t Parse320Common(void *pv, const ITRD_JSON *hRoot) {
    return Cbdt_SCfg_Parse320CommonJson(static_cast<stru_CBDT_SCFG *>(pv), hRoot);
}
uint32_t Parse320Cfg(void *pv, const ITRD_JSON *hRoot) {
    return Cbdt_SCfg_Parse320CfgJson(static_cast<stru_CBDT_SCFG *>(pv), hRoot);
}

// Only an object member is returned. Anything else logs the fixed "inparam err" text, the same
// whatever name was asked, and gives null.
const ITRD_JSON *Member320(const ITRD_JSON *hRoot, const char *name) {
    const ITRD_JSON *m = iTrd_Json_GetObjectItem(hRoot, name);
    if (iTrd_Json_ItemType(m) == EN_ITRD_JSON_OBJECT) return m;
    COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(hRoot)", "COS_NULL");
    return nullptr;
}

// Positional initializer, so each value must stay in the order of the stru_CBCFG_DESC fields. The
// block name "B_SENSOR" and both file names are fixed here. The two log texts that the timing
// block fills are null for this block.
constexpr stru_CBCFG_DESC kDesc = {
    CBDT_SCFG_LOGSTR,
    "B_SENSOR",
    "bus_sensor.db",
    "bus_sensor.bak",
    "(_VOID *)(pstCbdtSCfgMgr)",
    CBDT_SCFG_TYPE,
    1,
    sizeof(stru_CBDT_SCFG),
    offsetof(stru_CBDT_SCFG, stNode),
    &Defaults,
    &BuildBody,
    &BuildTree,
    &ParseValues,
    false,
    &Parse320Common,
    &Parse320Cfg,
    &Cbdt_SCfg_DlFun,
    &Cbdt_SCfg_UlFun,
    &Cbdt_SCfg_DelFun,
    nullptr,
    nullptr,
    false,
};

// pstCbdtSCfgMgr lives in here.
stru_CBCFG_STORE g_store{&kDesc, {nullptr}, {0}};

// Typed views of the store's record pointer: the const one serves Cbcfg_Read callbacks, the other
// serves Cbcfg_Edit.
const stru_CBDT_SCFG &Rec(const void *pv) { return *static_cast<const stru_CBDT_SCFG *>(pv); }
stru_CBDT_SCFG &Rec(void *pv) { return *static_cast<stru_CBDT_SCFG *>(pv); }

// The index rules of the per-sensor entries: above 7 or not below the count.
bool IndexOk(uint64_t key, uint32_t index, const stru_CBDT_SCFG &c, const char *text) {
    // Checking CBDT_SENSOR_MAX as well as the count keeps the index inside astSensors even when
    // the stored count is above the array size. The caller picks the log text, which receives the
    // key, index and count in that order.
    if (index < CBDT_SENSOR_MAX && index < c.uiCount) return true;
    COS_LOG_ERR(CBDT_SCFG_LOGSTR, text, Ull(key), index, c.uiCount);
    return false;
}
// Shared log text for IndexOk; its three conversions match the key, index and count it is given.
constexpr const char *kIndexText = "[%llu] Index :%u >  Count:%u ";

// The type entries' rules: index 8 or more, then the sensor count.
bool TypeIndexOk(uint64_t key, uint32_t index, const stru_CBDT_SCFG &c) {
    // The maximum is checked before the count, and each failure logs its own text.
    if (index >= CBDT_SENSOR_MAX) {
        COS_LOG_ERR(CBDT_SCFG_LOGSTR, "Index %d >= Max Count:%u ", static_cast<int32_t>(index), CBDT_SENSOR_MAX);
        return false;
    }
    if (index >= c.uiCount) {
        COS_LOG_ERR(CBDT_SCFG_LOGSTR, "[%llu] Index:%u >= Sensor Count:%u", Ull(key), index, c.uiCount);
        return false;
    }
    return true;
}

// A name the setters take: 63 bytes of text at most, so it keeps its end mark.
bool NameFits(uint64_t key, const char *name) {
    // A null name passes, since Cbdt_SCfg_SetSchedules reads null as "keep the stored name".
    // strnlen stops at 64 bytes, so a 63-byte name passes and a longer one fails without being
    // read to its end.
    if (name == nullptr || strnlen(name, CBDT_SENSOR_NAME_LEN) < CBDT_SENSOR_NAME_LEN) return true;
    COS_LOG_ERR(CBDT_SCFG_LOGSTR, "[%llu] Sensor Name Of 64 Bytes Or More", Ull(key));
    return false;
}

bool AnyEnabled(uint32_t count, const stru_CBBS_SCHEDULE_INF *s) {
    // Only a bEnable of exactly 1 counts; a count of 0 gives false.
    return std::any_of(s, s + count, [](const stru_CBBS_SCHEDULE_INF &i) { return i.bEnable == 1; });
}

void FillInfo(uint32_t index, const stru_CBDT_SENSOR &s, stru_CBDT_SENSORINFO *out) {
    out->uiIndex = index;
    out->uiType = s.uiType;
    // The copy is bounded to 63 bytes and lands in a zero-filled field, so a stored name that
    // fills all 64 bytes loses its last byte.
    memset(out->aucName, 0, sizeof(out->aucName));
    memcpy(out->aucName, s.aucName, strnlen(s.aucName, CBDT_SENSOR_NAME_LEN - 1));
    // Only the clamped number of intervals is copied; the rest of out->astSchedules is left as it
    // was.
    out->uiCount = std::min(s.uiCount, CBBS_SCHEDULE_MAX);
    std::copy(s.astSchedules, s.astSchedules + out->uiCount, out->astSchedules);
}

}  // namespace

// Each of these entry points hands the same g_store to the shared store code.
uint32_t Cbdt_SCfg_Init() { return Cbcfg_Init(&g_store); }
uint32_t Cbdt_SCfg_Destory() { return Cbcfg_Destroy(&g_store); }
uint32_t Cbdt_SCfg_ListenChange(PFUN_CBCFG_LISTEN_CHANGE pfunListen) {
    return Cbcfg_ListenChange(&g_store, pfunListen);
}
uint32_t Cbdt_SCfg_Lock() { return Cbcfg_Lock(&g_store); }
uint32_t Cbdt_SCfg_UnLock() { return Cbcfg_UnLock(&g_store); }
uint32_t Cbdt_SCfg_IsInit() { return Cbcfg_IsInit(&g_store); }
uint32_t Cbdt_SCfg_GetCfgType() { return Cbcfg_GetCfgType(&g_store); }

// kDesc points at these three wrappers, so any call the store makes through the descriptor comes
// back here with g_store attached.
uint32_t Cbdt_SCfg_DlFun(uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc, const char *pucBuf) {
    return Cbcfg_DlFun(&g_store, ullKeyId, uiFlag, uiSrc, pucBuf);
}
uint32_t Cbdt_SCfg_UlFun(uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf) {
    return Cbcfg_UlFun(&g_store, ullKeyId, uiType, uiSize, pucBuf);
}
uint32_t Cbdt_SCfg_DelFun(uint64_t ullKeyId) { return Cbcfg_DelFun(&g_store, ullKeyId); }

stru_CBDT_SCFG *Cbdt_SCfg_GetKeyIdInf(uint64_t ullKeyId) {
    return static_cast<stru_CBDT_SCFG *>(Cbcfg_GetKeyIdInf(&g_store, ullKeyId));
}
uint32_t Cbdt_SCfg_Save(uint64_t ullKeyId, stru_CBDT_SCFG *pstInf) { return Cbcfg_Save(&g_store, ullKeyId, pstInf); }
// The load and parse calls take only kDesc, not g_store, and fill the record passed in.
uint32_t Cbdt_SCfg_Load(stru_CBDT_SCFG *pstInf) { return Cbcfg_Load(&kDesc, pstInf); }
uint32_t Cbdt_SCfg_Load_320(stru_CBDT_SCFG *pstInf) { return Cbcfg_Load_320(&kDesc, pstInf); }
uint32_t Cbdt_SCfg_ParseBuf(stru_CBDT_SCFG *pstInf, const char *pucBuf, uint32_t uiFromFile) {
    return Cbcfg_ParseBuf(&kDesc, pstInf, pucBuf, uiFromFile);
}
uint32_t Cbdt_SCfg_ParseJson(stru_CBDT_SCFG *pstInf, const ITRD_JSON *hRoot, uint32_t uiFromFile, uint32_t uiPeer) {
    return Cbcfg_ParseJson(&kDesc, pstInf, hRoot, uiFromFile, uiPeer);
}
uint32_t Cbdt_SCfg_Parse320Buf(stru_CBDT_SCFG *pstInf, const char *pucBuf) {
    return Cbcfg_Parse320Buf(&kDesc, pstInf, pucBuf);
}

// 3.20: "sensors_setflag" and "noticecb_flag" from "B_COMMON".
uint32_t Cbdt_SCfg_Parse320CommonJson(stru_CBDT_SCFG *pstInf, const ITRD_JSON *hRoot) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    const ITRD_JSON *m = Member320(hRoot, "B_COMMON");
    // A missing or non-object "B_COMMON" returns COS_ERR_PARAM and leaves the record unchanged.
    if (m == nullptr) return COS_ERR_PARAM;
    Mecf_Parse_UI(m, "sensors_setflag", &pstInf->uiSetFlag);
    Mecf_Parse_UI(m, "noticecb_flag", &pstInf->uiNoticeFlag);
    return COS_OK;
}

// 3.20: "count" and "sensors" from "B_SENSOR"; the sign stays.
uint32_t Cbdt_SCfg_Parse320CfgJson(stru_CBDT_SCFG *pstInf, const ITRD_JSON *hRoot) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    const ITRD_JSON *m = Member320(hRoot, "B_SENSOR");
    if (m == nullptr) return COS_ERR_PARAM;
    // The same clamping as the current form applies: the count is capped by the array items and
    // CBDT_SENSOR_MAX, and names are cut to 63 bytes.
    ParseSensors(pstInf, m);
    return COS_OK;
}

uint32_t Cbdt_SCfg_RmvKeyIdInf(uint64_t ullKeyId) { return Cbcfg_RmvKeyIdInf(&g_store, ullKeyId); }
uint32_t Cbdt_SCfg_FreeDirty() { return Cbcfg_FreeDirty(&g_store); }
uint32_t Cbdt_SCfg_GetCfgSign(uint64_t ullKeyId, uint32_t *puiSign) {
    return Cbcfg_GetCfgSign(&g_store, ullKeyId, puiSign);
}
uint32_t Cbdt_SCfg_GetCloudSupportInf(uint64_t ullKeyId, int32_t *piCloudFlag, const char **ppucExpireDate) {
    return Cbcfg_GetCloudSupportInf(&g_store, ullKeyId, piCloudFlag, ppucExpireDate);
}

uint32_t Cbdt_SBuild_Buf(const stru_CBDT_SCFG *pstInf, uint32_t bSign, uint32_t bMember, uint32_t uiSize,
                         char *pucBuf) {
    return Cbcfg_BuildBuf(&kDesc, pstInf, bSign, bMember, uiSize, pucBuf);
}
char *Cbdt_SBuild_BufMalloc(const stru_CBDT_SCFG *pstInf, uint32_t bSign) {
    return Cbcfg_BuildBufMalloc(&kDesc, pstInf, bSign);
}
uint32_t Cbdt_SBuild_SignBuf(const stru_CBDT_SCFG *pstInf, uint32_t uiSize, char *pucBuf) {
    return Cbcfg_BuildSignBuf(pstInf, uiSize, pucBuf);
}

// ---- values ----

uint32_t Cbdt_SCfg_GetSensorSetFlag(uint64_t ullKeyId, uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    // Cbcfg_GetU32 reads the 32-bit value at this offset of the stored record, so the offset must
    // name a uint32_t field.
    return Cbcfg_GetU32(&g_store, ullKeyId, offsetof(stru_CBDT_SCFG, uiSetFlag), puiFlag,
                        "[%llu] Get SensorSetFlag:%u");
}
uint32_t Cbdt_SCfg_SetSensorSetFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    // The offset array, the text array and the count 1 go together, because Cbcfg_SetU32s is given
    // one element of each. Being static constexpr, nothing is built per call.
    static constexpr size_t kOff[] = {offsetof(stru_CBDT_SCFG, uiSetFlag)};
    static constexpr const char *kText[] = {"[%llu] Set SensorSetFlag From:%u To %u "};
    return Cbcfg_SetU32s(&g_store, ullKeyId, 1, kOff, &uiFlag, kText);
}
uint32_t Cbdt_SCfg_GetNoticeFlag(uint64_t ullKeyId, uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    return Cbcfg_GetU32(&g_store, ullKeyId, offsetof(stru_CBDT_SCFG, uiNoticeFlag), puiFlag,
                        "[%llu] Get NoticeFlag:%u");
}
uint32_t Cbdt_SCfg_SetNoticeFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    static constexpr size_t kOff[] = {offsetof(stru_CBDT_SCFG, uiNoticeFlag)};
    static constexpr const char *kText[] = {"[%llu] Set NoticeFlag From:%u To %u "};
    return Cbcfg_SetU32s(&g_store, ullKeyId, 1, kOff, &uiFlag, kText);
}

uint32_t Cbdt_SCfg_GetSensorCount(uint64_t ullKeyId, uint32_t *puiCount) {
    COS_CHECK_PTR(COS_LOGSTR, puiCount);
    uint32_t n = 0;
    const uint32_t rc = Cbcfg_Read(&g_store, ullKeyId, [&](const void *pv) {
        // Count clamps here too, so a stored count above CBDT_SENSOR_MAX is reported as
        // CBDT_SENSOR_MAX.
        n = Count(&Rec(pv));
        return COS_OK;
    });
    // On failure the caller's value is left untouched and nothing is logged here.
    if (rc != COS_OK) return rc;
    *puiCount = n;
    COS_LOG_INFO(CBDT_SCFG_LOGSTR, "[%llu] Get SensorCount:%u", Ull(ullKeyId), n);
    return COS_OK;
}
uint32_t Cbdt_SCfg_SetSensorCount(uint64_t ullKeyId, uint32_t uiCount) {
    // CBDT_SENSOR_MAX itself is allowed. Only the count changes; any entries it newly covers keep
    // whatever astSensors already held.
    if (uiCount > CBDT_SENSOR_MAX) {
        COS_LOG_ERR(CBDT_SCFG_LOGSTR, " [%d] ", static_cast<int32_t>(uiCount));
        return COS_ERR;
    }
    static constexpr size_t kOff[] = {offsetof(stru_CBDT_SCFG, uiCount)};
    static constexpr const char *kText[] = {"[%llu] Set SensorCount From:%u To %u "};
    return Cbcfg_SetU32s(&g_store, ullKeyId, 1, kOff, &uiCount, kText);
}

uint32_t Cbdt_SCfg_GetSensorType(uint64_t ullKeyId, uint32_t uiIndex, uint32_t *puiType) {
    COS_CHECK_PTR(COS_LOGSTR, puiType);
    uint32_t type = 0;
    const uint32_t rc = Cbcfg_Read(&g_store, ullKeyId, [&](const void *pv) -> uint32_t {
        // Type reads use TypeIndexOk, so an index at or past the count fails with that function's
        // own log text.
        if (!TypeIndexOk(ullKeyId, uiIndex, Rec(pv))) return COS_ERR;
        type = Rec(pv).astSensors[uiIndex].uiType;
        return COS_OK;
    });
    if (rc != COS_OK) return rc;
    *puiType = type;
    COS_LOG_INFO(CBDT_SCFG_LOGSTR, "[%llu] Get SensorType:%u", Ull(ullKeyId), type);
    return COS_OK;
}
uint32_t Cbdt_SCfg_SetSensorType(uint64_t ullKeyId, uint32_t uiIndex, uint32_t uiType) {
    uint32_t old = 0;
    const uint32_t rc = Cbcfg_Edit(&g_store, ullKeyId, [&](void *pv, bool *changed) -> uint32_t {
        stru_CBDT_SCFG &c = Rec(pv);
        if (!TypeIndexOk(ullKeyId, uiIndex, c)) return COS_ERR;
        old = c.astSensors[uiIndex].uiType;
        *changed = old != uiType;
        c.astSensors[uiIndex].uiType = uiType;
        return COS_OK;
    });
    // This is logged even when the edit failed, in which case old may still be 0.
    COS_LOG_INFO(CBDT_SCFG_LOGSTR, "[%llu] Set SensorType From:%u To %u ", Ull(ullKeyId), old, uiType);
    return rc;
}

uint32_t Cbdt_SCfg_GetSchedules(uint64_t ullKeyId, uint32_t uiIndex, stru_CBDT_SENSORINFO *pstSensorInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pstSensorInfo);
    // Value-initialized, so any parts FillInfo does not write reach the caller as zero.
    stru_CBDT_SENSORINFO inf{};
    const uint32_t rc = Cbcfg_Read(&g_store, ullKeyId, [&](const void *pv) -> uint32_t {
        if (!IndexOk(ullKeyId, uiIndex, Rec(pv), kIndexText)) return COS_ERR;
        FillInfo(uiIndex, Rec(pv).astSensors[uiIndex], &inf);
        return COS_OK;
    });
    if (rc != COS_OK) return rc;
    *pstSensorInfo = inf;
    COS_LOG_INFO(CBDT_SCFG_LOGSTR, "[%llu] Sensor%u Type:%u Get Schedules:%u", Ull(ullKeyId), uiIndex, inf.uiType,
                 inf.uiCount);
    // One log line is written per copied interval.
    for (uint32_t i = 0; i < inf.uiCount; ++i) {
        const stru_CBBS_SCHEDULE_INF &s = inf.astSchedules[i];
        COS_LOG_INFO(CBDT_SCFG_LOGSTR, "Enable[%u] WeekFlag:[%u] TimeZone[%u-%u],Interval:%u",
                     static_cast<uint32_t>(s.bEnable), s.uiWeekFlag, s.uiStartTime, s.uiStopTime, s.uiInterval);
    }
    return COS_OK;
}

uint32_t Cbdt_SCfg_SetSchedules(uint64_t ullKeyId, uint32_t uiIndex, uint32_t uiType, const char *pucName,
                                uint32_t uiCount, const stru_CBBS_SCHEDULE_INF *pstschedules) {
    COS_CHECK_PTR(COS_LOGSTR, pstschedules);
    // Checked before the edit, so a too-long name is refused without touching the store.
    if (!NameFits(ullKeyId, pucName)) return COS_ERR;
    return Cbcfg_Edit(&g_store, ullKeyId, [&](void *pv, bool *changed) -> uint32_t {
        stru_CBDT_SCFG &c = Rec(pv);
        if (!IndexOk(ullKeyId, uiIndex, c, "[%llu] Index :%u > Count:%u ")) return COS_ERR;
        // A uiCount of exactly CBBS_SCHEDULE_MAX is allowed; anything above is refused before any
        // field is changed.
        if (uiCount > CBBS_SCHEDULE_MAX) {
            COS_LOG_ERR(CBDT_SCFG_LOGSTR, "[%llu] Mem Error", Ull(ullKeyId));
            return COS_ERR;
        }
        stru_CBDT_SENSOR &s = c.astSensors[uiIndex];
        const size_t bytes = sizeof(stru_CBBS_SCHEDULE_INF) * uiCount;
        // A write equal in count, type, name (or with a null name) and the first uiCount intervals
        // returns COS_OK without setting changed. With uiCount 0, no interval bytes are compared
        // or copied.
        const bool same = uiCount == s.uiCount && uiType == s.uiType &&
                          (pucName == nullptr || strcmp(pucName, s.aucName) == 0) &&
                          (bytes == 0 || memcmp(s.astSchedules, pstschedules, bytes) == 0);
        if (same) return COS_OK;
        s.uiCount = uiCount;
        s.uiType = uiType;
        // A null name keeps the stored one. Otherwise the field is zero-filled first, and since
        // NameFits limited the name to 63 bytes, the end mark stays.
        if (pucName != nullptr) {
            memset(s.aucName, 0, sizeof(s.aucName));
            memcpy(s.aucName, pucName, strlen(pucName));
        }
        // Intervals past uiCount keep their old contents.
        if (bytes != 0) memcpy(s.astSchedules, pstschedules, bytes);
        *changed = true;
        return COS_OK;
    });
}

uint32_t Cbdt_SCfg_SetName(uint64_t ullKeyId, uint32_t uiIndex, const char *pucName) {
    // Unlike Cbdt_SCfg_SetSchedules, this call refuses a null name.
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    if (!NameFits(ullKeyId, pucName)) return COS_ERR;
    return Cbcfg_Edit(&g_store, ullKeyId, [&](void *pv, bool *changed) -> uint32_t {
        stru_CBDT_SCFG &c = Rec(pv);
        if (!IndexOk(ullKeyId, uiIndex, c, kIndexText)) return COS_ERR;
        stru_CBDT_SENSOR &s = c.astSensors[uiIndex];
        // An identical name returns COS_OK and leaves changed unset.
        if (strcmp(pucName, s.aucName) == 0) return COS_OK;
        memset(s.aucName, 0, sizeof(s.aucName));
        memcpy(s.aucName, pucName, strlen(pucName));
        *changed = true;
        return COS_OK;
    });
}

uint32_t Cbdt_SCfg_GetName(uint64_t ullKeyId, uint32_t uiIndex, char *pucName) {
    // pucName must hold 64 bytes: at most 63 are copied, and the end mark goes after them.
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    return Cbcfg_Read(&g_store, ullKeyId, [&](const void *pv) -> uint32_t {
        if (!IndexOk(ullKeyId, uiIndex, Rec(pv), kIndexText)) return COS_ERR;
        const char *name = Rec(pv).astSensors[uiIndex].aucName;
        const size_t n = strnlen(name, CBDT_SENSOR_NAME_LEN - 1);
        memcpy(pucName, name, n);
        pucName[n] = '\0';
        return COS_OK;
    });
}

uint32_t Cbdt_SCfg_GetSensors(uint64_t ullKeyId, stru_CBDT_STREAMERINFO *pstStreamerInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pstStreamerInfo);
    // One lock hold: the count and the entries belong together.
    auto all = std::make_unique<stru_CBDT_STREAMERINFO>();
    // Separates a count above the maximum, which has its own warning, from other read failures,
    // which get the call-error log.
    bool tooMany = false;
    const uint32_t rc = Cbcfg_Read(&g_store, ullKeyId, [&](const void *pv) -> uint32_t {
        const stru_CBDT_SCFG &c = Rec(pv);
        // A stored count above CBDT_SENSOR_MAX fails the whole call instead of being clamped.
        if (c.uiCount > CBDT_SENSOR_MAX) {
            tooMany = true;
            COS_LOG_WARN(CBDT_SCFG_LOGSTR, "[%llu] Sensor Count :%u !", Ull(ullKeyId), c.uiCount);
            return COS_ERR;
        }
        all->uiCount = c.uiCount;
        for (uint32_t i = 0; i < c.uiCount; ++i) FillInfo(i, c.astSensors[i], &all->astSensors[i]);
        return COS_OK;
    });
    // The caller's structure is written only after a full read, so on failure it keeps its old
    // contents.
    if (rc != COS_OK) {
        if (!tooMany) COS_LOG_CALLERR(CBDT_SCFG_LOGSTR, "Cbdt_SCfg_GetSensorCount", rc);
        return COS_ERR;
    }
    *pstStreamerInfo = *all;
    return COS_OK;
}

uint32_t Cbdt_SCfg_GetSensorSetStatus(uint64_t ullKeyId, uint32_t *puiStatus) {
    COS_CHECK_PTR(COS_LOGSTR, puiStatus);
    *puiStatus = 0;
    // The status was preset to 0, so any failure of the read below reports 0.
    auto all = std::make_unique<stru_CBDT_STREAMERINFO>();
    const uint32_t rc = Cbdt_SCfg_GetSensors(ullKeyId, all.get());
    if (rc != COS_OK) {
        COS_LOG_CALLERR(CBDT_SCFG_LOGSTR, "Cbdt_SCfg_GetSensors", rc);
        return COS_ERR;
    }
    // The result is 1 when at least one sensor has between 1 and CBBS_SCHEDULE_MAX intervals with
    // one enabled, and 0 otherwise.
    for (uint32_t i = 0; i < all->uiCount && i < CBDT_SENSOR_MAX; ++i) {
        const stru_CBDT_SENSORINFO &s = all->astSensors[i];
        if (s.uiCount >= 1 && s.uiCount <= CBBS_SCHEDULE_MAX && AnyEnabled(s.uiCount, s.astSchedules)) *puiStatus = 1;
    }
    Cbdt_SCfg_FreeDirty();
    return COS_OK;
}

uint32_t Cbdt_SCfg_GetSensorIsSetFlag(uint64_t ullKeyId, uint32_t *puiIsSetFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiIsSetFlag);
    *puiIsSetFlag = 0;
    // If either query fails, the call returns COS_ERR with the flag left at 0.
    uint32_t motion = 0, sensor = 0;
    uint32_t rc = Cbdt_MCfg_GetMotionSetStatus(ullKeyId, &motion);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(CBDT_SCFG_LOGSTR, "Cbdt_MCfg_GetMotionSetStatus", rc);
        return COS_ERR;
    }
    // Bit 0 comes from the motion status and bit 1 from this block's status: motion only gives 1,
    // sensor only gives 2, and both give 3.
    rc = Cbdt_SCfg_GetSensorSetStatus(ullKeyId, &sensor);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(CBDT_SCFG_LOGSTR, "Cbdt_SCfg_GetSensorSetStatus", rc);
        return COS_ERR;
    }
    *puiIsSetFlag = (motion != 0 ? 1u : 0u) | (sensor != 0 ? 2u : 0u);
    Cbdt_SCfg_FreeDirty();
    COS_LOG_INFO(CBDT_SCFG_LOGSTR, " Cid:%llu MotionIsSet:%u SensorIsSet:%u", Ull(ullKeyId), motion, sensor);
    return COS_OK;
}

// Type comes before index here, the reverse of Cbdt_SCfg_SetSchedules; the call below passes them
// in that function's order. Both pointers are required, so a null name is refused.
uint32_t Cbdt_SCfg_SetSensorsInfo(uint64_t ullKeyId, uint32_t uiType, uint32_t uiIndex, const char *pucName,
                                  uint32_t uiCount, const stru_CBBS_SCHEDULE_INF *pstschedules) {
    COS_CHECK_PTR(COS_LOGSTR, pstschedules);
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    uint32_t flags = 0;
    // The flags are read before the write, so first reflects the state before this call.
    const uint32_t frc = Cbdt_SCfg_GetSensorIsSetFlag(ullKeyId, &flags);
    if (frc != COS_OK) {
        COS_LOG_CALLERR(CBDT_SCFG_LOGSTR, "Cbdt_SCfg_GetSensorIsSetFlag", frc);
        return COS_ERR;
    }
    // first is true only when neither motion nor sensor was set and the new intervals include an
    // enabled one. The uiCount bound keeps AnyEnabled within CBBS_SCHEDULE_MAX entries.
    const bool first = flags == 0 && uiCount <= CBBS_SCHEDULE_MAX && AnyEnabled(uiCount, pstschedules);
    const uint32_t rc = Cbdt_SCfg_SetSchedules(ullKeyId, uiIndex, uiType, pucName, uiCount, pstschedules);
    // Raised only once the sensor was stored, so a refused call changes nothing.
    if (first && (rc == COS_OK || rc == MECF_ERR_NOT_SUPPORT)) {
        // The flag is raised on MECF_ERR_NOT_SUPPORT as well as on COS_OK.
        COS_LOG_INFO(CBDT_SCFG_LOGSTR, " Cid:%llu The First Time Set Sensor&Motion", Ull(ullKeyId));
        Cbdt_SCfg_SetSensorSetFlag(ullKeyId, 1);
    }
    return rc;
}

int32_t Cbdt_SCfg_FuzzOne(const uint8_t *pucData, size_t size) {
    // The generic fuzz parse runs first; its result is replaced by -1 below if the record breaks a
    // limit.
    int32_t rc = Cbcfg_FuzzParse(&kDesc, pucData, size);
    // The stored names and counts themselves.
    auto c = std::make_unique<stru_CBDT_SCFG>();
    // make_unique value-initializes, so the record starts zeroed before its key is set to
    // UINT64_MAX.
    c->stHead.ullKeyId = UINT64_MAX;
    // Copying into a std::string gives the parser a terminated text; the parser sees the bytes
    // only up to the first zero.
    const std::string text(reinterpret_cast<const char *>(pucData), size);
    Cbdt_SCfg_ParseBuf(c.get(), text.c_str(), 1);
    if (c->uiCount > CBDT_SENSOR_MAX) rc = -1;
    // Every entry is checked, not only those under the count, for interval counts above
    // CBBS_SCHEDULE_MAX and for names with no end mark within 64 bytes.
    for (const stru_CBDT_SENSOR &s : c->astSensors) {
        if (s.uiCount > CBBS_SCHEDULE_MAX || strnlen(s.aucName, CBDT_SENSOR_NAME_LEN) >= CBDT_SENSOR_NAME_LEN) rc = -1;
    }
    return rc;
}
