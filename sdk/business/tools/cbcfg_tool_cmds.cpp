// Harness commands of the business settings stores:
//   bus get BLOCK FIELD                 a value of the own configuration
//   ("value");
//                                       FIELD sign | auto_del | del_days |
//                                       max_time (timing), sign | cloud_flag |
//                                       record_mode | duration | info (short
//                                       video; info gives "record_mode" and
//                                       "duration")
//   bus set BLOCK FIELD VALUE [VALUE2]  the setter of that value (info: mode
//   and duration) bus sched BLOCK CAM [JSON]          with JSON (an array of
//   {"enable", "weekday_flag",
//                                       "start_time", "stop_time", "interval"}
//                                       numbers) the camera's intervals are
//                                       set; without, they are shown
//                                       ("count", "schedules")
//   bus ul BLOCK SIZE [TYPE [KEYID]]    the upload hook into a buffer of SIZE
//   bytes: "ret" the
//                                       length, "text" what the buffer holds
//   bus dl BLOCK SRC TEXT...            the download hook (own key id, flag 0)
//   with the rest of
//                                       the line as the text
//   bus del BLOCK KEYID                 the delete hook
//   bus sched B_ALARMRECORD CAM [JSON]  the same over the alarm-record store
//   (SetSchedules;
//                                       shown with GetMotionInfo)
//   bus motion B_ALARMRECORD CAM JSON   SetMotionInfo (raises the sensor set
//   flag the first time) bus sensor B_SENSOR INDEX [JSON]    with
//   {"type","name","schedules"} SetSensorsInfo; without,
//                                       the sensor is shown ("type", "name",
//                                       "count", "schedules")
//   bus listen BLOCK N                  registers the harness's listener N (0
//   to 2, distinct
//                                       functions; each save prints
//                                       {"event":"listen",
//                                       "block":"listener","n":N,"key":"..."})
// Alarm-record fields: sign | auto_del | del_days | max_time | alarmrecord_flag
// | cloud_flag | motion_status (get only). Sensor fields: sign |
// sensors_setflag | noticecb_flag | count | set_status | isset_flag (the last
// two get only). BLOCK is B_TIMERECORD, B_SHORTRECORD, B_ALARMRECORD or
// B_SENSOR. Every save of the timing store prints
// {"event":"listen","block":"B_TIMERECORD","key":"..."}.
#include "cbcfg_tool_cmds.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "cbdt.h"
#include "cbdt_cfg.h"
#include "cbrd_cfg.h"
#include "cbsv_cfg.h"
#include "mecf.h"

namespace {

PFUN_CBCFGTOOL_EMIT g_emit = nullptr;

void AddNum(ITRD_JSON *o, const char *n, double v) { iTrd_Json_AddItemToObject(o, n, iTrd_Json_CreateNumber(v)); }
void AddStr(ITRD_JSON *o, const char *n, const std::string &v) {
    iTrd_Json_AddItemToObject(o, n, iTrd_Json_CreateString(v.c_str()));
}

uint32_t OnTimingChange(uint64_t key, uint32_t) {
    if (g_emit == nullptr) return 0;
    ITRD_JSON *o = iTrd_Json_CreateObject();
    AddStr(o, "event", "listen");
    AddStr(o, "block", "B_TIMERECORD");
    AddStr(o, "key", std::to_string(key));
    g_emit(o);
    iTrd_Json_Delete(o);
    return 0;
}

// Listeners the harness can register by number (distinct functions), to
// show the slots of the alarm-record store.
template <int N>
uint32_t OnListen(uint64_t key, uint32_t) {
    if (g_emit == nullptr) return 0;
    ITRD_JSON *o = iTrd_Json_CreateObject();
    AddStr(o, "event", "listen");
    AddStr(o, "block", "listener");
    AddNum(o, "n", N);
    AddStr(o, "key", std::to_string(key));
    g_emit(o);
    iTrd_Json_Delete(o);
    return 0;
}
constexpr PFUN_CBCFG_LISTEN_CHANGE kListeners[] = {&OnListen<0>, &OnListen<1>, &OnListen<2>};

// The pattern's hooks of each block.
struct Block {
    const char *name;
    uint32_t (*dl)(uint64_t, uint32_t, uint32_t, const char *);
    uint32_t (*ul)(uint64_t, uint32_t, uint32_t, char *);
    uint32_t (*del)(uint64_t);
    uint32_t (*sign)(uint64_t, uint32_t *);
    uint32_t (*listen)(PFUN_CBCFG_LISTEN_CHANGE);
};
constexpr Block kBlocks[] = {
    {"B_TIMERECORD", &Cbrd_Cfg_DlFun, &Cbrd_Cfg_UlFun, &Cbrd_Cfg_DelFun, &Cbrd_Cfg_GetCfgSign, &Cbrd_Cfg_ListenChange},
    {"B_SHORTRECORD", &Cbsv_Cfg_DlFun, &Cbsv_Cfg_UlFun, &Cbsv_Cfg_DelFun, &Cbsv_Cfg_GetCfgSign, nullptr},
    {"B_ALARMRECORD", &Cbdt_MCfg_DlFun, &Cbdt_MCfg_UlFun, &Cbdt_MCfg_DelFun, &Cbdt_MCfg_GetCfgSign,
     &Cbdt_MCfg_ListenChange},
    {"B_SENSOR", &Cbdt_SCfg_DlFun, &Cbdt_SCfg_UlFun, &Cbdt_SCfg_DelFun, &Cbdt_SCfg_GetCfgSign, &Cbdt_SCfg_ListenChange},
};

const Block *FindBlock(const std::string &name) {
    for (const Block &b : kBlocks) {
        if (name == b.name) return &b;
    }
    return nullptr;
}

uint64_t ParseKey(const std::string &k) {
    if (k.empty() || k == "-1") return MECF_KEYID_OWNER;
    return std::strtoull(k.c_str(), nullptr, 10);
}
uint32_t U32(const std::string &s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

bool IsTiming(const std::string &b) { return b == "B_TIMERECORD"; }

uint32_t GetDetection(const std::string &block, const std::string &field, uint32_t *v) {
    const uint64_t k = MECF_KEYID_OWNER;
    if (block == "B_ALARMRECORD") {
        if (field == "auto_del") return Cbdt_MCfg_GetAutoDelFlag(k, v);
        if (field == "del_days") return Cbdt_MCfg_GetDelNDayFlag(k, v);
        if (field == "max_time") return Cbdt_MCfg_GetDuration(k, v);
        if (field == "alarmrecord_flag") return Cbdt_MCfg_GetRecordFlag(k, v);
        if (field == "cloud_flag") return Cbdt_MCfg_GetCloudFlag(k, v);
        if (field == "motion_status") return Cbdt_MCfg_GetMotionSetStatus(k, v);
        return 2;
    }
    if (field == "sensors_setflag") return Cbdt_SCfg_GetSensorSetFlag(k, v);
    if (field == "noticecb_flag") return Cbdt_SCfg_GetNoticeFlag(k, v);
    if (field == "count") return Cbdt_SCfg_GetSensorCount(k, v);
    if (field == "set_status") return Cbdt_SCfg_GetSensorSetStatus(k, v);
    if (field == "isset_flag") return Cbdt_SCfg_GetSensorIsSetFlag(k, v);
    return 2;
}

uint32_t SetDetection(const std::string &block, const std::string &field, uint32_t v) {
    const uint64_t k = MECF_KEYID_OWNER;
    if (block == "B_ALARMRECORD") {
        if (field == "auto_del") return Cbdt_MCfg_SetAutoDelFlag(k, v);
        if (field == "del_days") return Cbdt_MCfg_SetDelNDayFlag(k, v);
        if (field == "max_time") return Cbdt_MCfg_SetDuration(k, v);
        if (field == "alarmrecord_flag") return Cbdt_MCfg_SetRecordFlag(k, v);
        if (field == "cloud_flag") return Cbdt_MCfg_SetCloudFlag(k, v);
        return 2;
    }
    if (field == "sensors_setflag") return Cbdt_SCfg_SetSensorSetFlag(k, v);
    if (field == "noticecb_flag") return Cbdt_SCfg_SetNoticeFlag(k, v);
    if (field == "count") return Cbdt_SCfg_SetSensorCount(k, v);
    return 2;
}

bool IsDetection(const std::string &b) { return b == "B_ALARMRECORD" || b == "B_SENSOR"; }

uint32_t Get(const std::string &block, const std::string &field, ITRD_JSON *a) {
    const uint64_t k = MECF_KEYID_OWNER;
    uint32_t v = 0, v2 = 0, ret = 2;
    if (field == "sign")
        ret = FindBlock(block)->sign(k, &v);
    else if (IsDetection(block))
        ret = GetDetection(block, field, &v);
    else if (IsTiming(block) && field == "auto_del")
        ret = Cbrd_Cfg_GetAutoDelFlag(k, &v);
    else if (IsTiming(block) && field == "del_days")
        ret = Cbrd_Cfg_GetDelNDayFlag(k, &v);
    else if (IsTiming(block) && field == "max_time")
        ret = Cbrd_Cfg_GetDuration(k, &v);
    else if (!IsTiming(block) && field == "cloud_flag")
        ret = Cbsv_Cfg_GetCloudFlag(k, &v);
    else if (!IsTiming(block) && field == "record_mode")
        ret = Cbsv_Cfg_GetRecordMode(k, &v);
    else if (!IsTiming(block) && field == "duration")
        ret = Cbsv_Cfg_GetDuration(k, &v);
    else if (!IsTiming(block) && field == "info") {
        ret = Cbsv_Cfg_GetShortVideoInfo(k, &v, &v2);
        AddNum(a, "record_mode", v);
        AddNum(a, "duration", v2);
        return ret;
    }
    AddNum(a, "value", v);
    return ret;
}

uint32_t Set(const std::string &block, const std::string &field, uint32_t v, uint32_t v2) {
    const uint64_t k = MECF_KEYID_OWNER;
    if (IsDetection(block)) return SetDetection(block, field, v);
    if (IsTiming(block)) {
        if (field == "auto_del") return Cbrd_Cfg_SetAutoDelFlag(k, v);
        if (field == "del_days") return Cbrd_Cfg_SetDelNDayFlag(k, v);
        if (field == "max_time") return Cbrd_Cfg_SetDuration(k, v);
        return 2;
    }
    if (field == "cloud_flag") return Cbsv_Cfg_SetCloudFlag(k, v);
    if (field == "record_mode") return Cbsv_Cfg_SetRecordMode(k, v);
    if (field == "duration") return Cbsv_Cfg_SetDuration(k, v);
    if (field == "info") return Cbsv_Cfg_SetShortVideoInfo(k, v, v2);
    return 2;
}

void AddIntervals(ITRD_JSON *a, uint32_t count, const stru_CBBS_SCHEDULE_INF *list) {
    AddNum(a, "count", count);
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    for (uint32_t i = 0; i < count && i < CBBS_SCHEDULE_MAX; ++i) {
        const stru_CBBS_SCHEDULE_INF &s = list[i];
        ITRD_JSON *o = iTrd_Json_CreateObject();
        AddNum(o, "enable", static_cast<double>(s.bEnable));
        AddNum(o, "weekday_flag", s.uiWeekFlag);
        AddNum(o, "start_time", s.uiStartTime);
        AddNum(o, "stop_time", s.uiStopTime);
        AddNum(o, "interval", s.uiInterval);
        iTrd_Json_AddItemToArray(arr, o);
    }
    iTrd_Json_AddItemToObject(a, "schedules", arr);
}

// Up to 17 intervals of a JSON array, so that the stores' own limit can be
// seen; false when the text is no array.
bool ParseList(const ITRD_JSON *root, std::vector<stru_CBBS_SCHEDULE_INF> *list) {
    if (iTrd_Json_ItemType(root) != EN_ITRD_JSON_ARRAY) return false;
    const uint32_t n = iTrd_Json_GetArraySize(root);
    for (uint32_t i = 0; i < n && i <= CBBS_SCHEDULE_MAX; ++i) {
        const ITRD_JSON *o = iTrd_Json_GetArrayItem(root, static_cast<int32_t>(i));
        uint32_t v[5] = {};
        const char *keys[5] = {"enable", "weekday_flag", "start_time", "stop_time", "interval"};
        for (int j = 0; j < 5; ++j) iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(o, keys[j]), &v[j]);
        list->push_back({v[0], v[1], v[2], v[3], v[4]});
    }
    return true;
}

// Alarm-record schedules: shown without JSON; set with SetSchedules, or
// with SetMotionInfo (the first-time rule) when bMotion.
uint32_t AlarmSched(uint32_t cam, const std::string &json, bool bMotion, ITRD_JSON *a) {
    const uint64_t k = MECF_KEYID_OWNER;
    if (json.empty()) {
        stru_CBDT_ALARMRECORDINFO inf{};
        const uint32_t ret = Cbdt_MCfg_GetMotionInfo(k, cam, &inf);
        AddIntervals(a, inf.uiCount, inf.astSchedules);
        return ret;
    }
    ITRD_JSON *root = iTrd_Json_Parse(json.c_str());
    std::vector<stru_CBBS_SCHEDULE_INF> list;
    const bool ok = ParseList(root, &list);
    iTrd_Json_Delete(root);
    if (!ok) return 2;
    stru_CBBS_SCHEDULE_INF none{};
    const auto n = static_cast<uint32_t>(list.size());
    const stru_CBBS_SCHEDULE_INF *p = list.empty() ? &none : list.data();
    return bMotion ? Cbdt_MCfg_SetMotionInfo(k, cam, n, p) : Cbdt_MCfg_SetSchedules(k, cam, n, p);
}

// A sensor: shown without JSON ("type", "name", "count", "schedules");
// set from {"type":T,"name":"...","schedules":[...]} with SetSensorsInfo.
uint32_t Sensor(uint32_t index, const std::string &json, ITRD_JSON *a) {
    const uint64_t k = MECF_KEYID_OWNER;
    if (json.empty()) {
        stru_CBDT_SENSORINFO inf{};
        const uint32_t ret = Cbdt_SCfg_GetSchedules(k, index, &inf);
        AddNum(a, "type", inf.uiType);
        AddStr(a, "name", inf.aucName);
        AddIntervals(a, inf.uiCount, inf.astSchedules);
        return ret;
    }
    ITRD_JSON *root = iTrd_Json_Parse(json.c_str());
    uint32_t type = 0;
    iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(root, "type"), &type);
    const char *name = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(root, "name"), &name);
    const std::string nameText = name != nullptr ? name : "";
    std::vector<stru_CBBS_SCHEDULE_INF> list;
    const bool ok = ParseList(iTrd_Json_GetObjectItem(root, "schedules"), &list);
    iTrd_Json_Delete(root);
    if (!ok) return 2;
    stru_CBBS_SCHEDULE_INF none{};
    return Cbdt_SCfg_SetSensorsInfo(k, type, index, nameText.c_str(), static_cast<uint32_t>(list.size()),
                                    list.empty() ? &none : list.data());
}

uint32_t Sched(uint32_t cam, const std::string &json, ITRD_JSON *a) {
    const uint64_t k = MECF_KEYID_OWNER;
    if (json.empty()) {
        stru_CBRD_TIMERECORDINFO inf{};
        const uint32_t ret = Cbrd_Cfg_GetSchedules(k, cam, &inf);
        AddNum(a, "count", inf.uiCount);
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        for (uint32_t i = 0; i < inf.uiCount && i < CBBS_SCHEDULE_MAX; ++i) {
            const stru_CBBS_SCHEDULE_INF &s = inf.astSchedules[i];
            ITRD_JSON *o = iTrd_Json_CreateObject();
            AddNum(o, "enable", static_cast<double>(s.bEnable));
            AddNum(o, "weekday_flag", s.uiWeekFlag);
            AddNum(o, "start_time", s.uiStartTime);
            AddNum(o, "stop_time", s.uiStopTime);
            AddNum(o, "interval", s.uiInterval);
            iTrd_Json_AddItemToArray(arr, o);
        }
        iTrd_Json_AddItemToObject(a, "schedules", arr);
        return ret;
    }
    ITRD_JSON *root = iTrd_Json_Parse(json.c_str());
    if (iTrd_Json_ItemType(root) != EN_ITRD_JSON_ARRAY) {
        iTrd_Json_Delete(root);
        return 2;
    }
    // Up to 17 intervals, so that the store's own limit can be seen.
    std::vector<stru_CBBS_SCHEDULE_INF> list;
    const uint32_t n = iTrd_Json_GetArraySize(root);
    for (uint32_t i = 0; i < n && i <= CBBS_SCHEDULE_MAX; ++i) {
        const ITRD_JSON *o = iTrd_Json_GetArrayItem(root, static_cast<int32_t>(i));
        uint32_t v[5] = {};
        const char *keys[5] = {"enable", "weekday_flag", "start_time", "stop_time", "interval"};
        for (int j = 0; j < 5; ++j) iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(o, keys[j]), &v[j]);
        list.push_back({v[0], v[1], v[2], v[3], v[4]});
    }
    iTrd_Json_Delete(root);
    stru_CBBS_SCHEDULE_INF none{};
    return Cbrd_Cfg_SetSchedules(k, cam, static_cast<uint32_t>(list.size()), list.empty() ? &none : list.data());
}

}  // namespace

uint32_t CbcfgTool_Init(PFUN_CBCFGTOOL_EMIT pfunEmit) {
    g_emit = pfunEmit;
    uint32_t ret = Cbrd_Cfg_Init();
    const uint32_t sv = Cbsv_Cfg_Init();
    if (ret == 0) ret = sv;
    // Detection makes its two stores (and registers module 7) at its init.
    Cbdt_Init();
    if (ret == 0 && (Cbdt_MCfg_IsInit() == 0 || Cbdt_SCfg_IsInit() == 0)) ret = 1;
    if (ret == 0) Cbrd_Cfg_ListenChange(&OnTimingChange);
    return ret;
}

void CbcfgTool_Destroy() {
    if (Cbrd_Cfg_IsInit() != 0) Cbrd_Cfg_Destory();
    if (Cbsv_Cfg_IsInit() != 0) Cbsv_Cfg_Destory();
    Cbdt_Destroy();
}

void CbcfgTool_Bus(std::istringstream &in, ITRD_JSON *pstAnswer) {
    std::string op, block;
    in >> op >> block;
    AddStr(pstAnswer, "op", op);
    AddStr(pstAnswer, "block", block);
    uint32_t ret = 2;
    const bool timing = IsTiming(block);
    const Block *b = FindBlock(block);
    if (b == nullptr) {
        AddNum(pstAnswer, "ret", ret);
        return;
    }
    if (op == "get") {
        std::string field;
        in >> field;
        ret = Get(block, field, pstAnswer);
    } else if (op == "set") {
        std::string field, a, b;
        in >> field >> a >> b;
        ret = Set(block, field, U32(a), U32(b));
    } else if (op == "sched" && timing) {
        std::string cam, json;
        in >> cam;
        std::getline(in >> std::ws, json);
        ret = Sched(U32(cam), json, pstAnswer);
    } else if ((op == "sched" || op == "motion") && block == "B_ALARMRECORD") {
        std::string cam, json;
        in >> cam;
        std::getline(in >> std::ws, json);
        ret = AlarmSched(U32(cam), json, op == "motion", pstAnswer);
    } else if (op == "sensor" && block == "B_SENSOR") {
        std::string index, json;
        in >> index;
        std::getline(in >> std::ws, json);
        ret = Sensor(U32(index), json, pstAnswer);
    } else if (op == "listen" && b->listen != nullptr) {
        std::string n;
        in >> n;
        ret = b->listen(kListeners[U32(n) % 3]);
    } else if (op == "ul") {
        std::string size, type, key;
        in >> size >> type >> key;
        std::vector<char> buf(static_cast<size_t>(U32(size)) + 1, 0);
        const uint32_t t = type.empty() ? 0 : U32(type);
        ret = b->ul(ParseKey(key), t, U32(size), buf.data());
        AddStr(pstAnswer, "text", std::string(buf.data()));
    } else if (op == "dl") {
        std::string src, text;
        in >> src;
        std::getline(in >> std::ws, text);
        ret = b->dl(MECF_KEYID_OWNER, 0, U32(src), text.c_str());
    } else if (op == "del") {
        std::string key;
        in >> key;
        ret = b->del(ParseKey(key));
    }
    AddNum(pstAnswer, "ret", ret);
}
