// Harness commands of the business settings stores:
//   bus get BLOCK FIELD                 a value of the own configuration ("value");
//                                       FIELD sign | auto_del | del_days | max_time (timing),
//                                       sign | cloud_flag | record_mode | duration | info (short
//                                       video; info gives "record_mode" and "duration")
//   bus set BLOCK FIELD VALUE [VALUE2]  the setter of that value (info: mode and duration)
//   bus sched BLOCK CAM [JSON]          with JSON (an array of {"enable", "weekday_flag",
//                                       "start_time", "stop_time", "interval"} numbers) the
//                                       camera's intervals are set; without, they are shown
//                                       ("count", "schedules")
//   bus ul BLOCK SIZE [TYPE [KEYID]]    the upload hook into a buffer of SIZE bytes: "ret" the
//                                       length, "text" what the buffer holds
//   bus dl BLOCK SRC TEXT...            the download hook (own key id, flag 0) with the rest of
//                                       the line as the text
//   bus del BLOCK KEYID                 the delete hook
// BLOCK is B_TIMERECORD or B_SHORTRECORD. Every save of the timing store
// prints {"event":"listen","block":"B_TIMERECORD","key":"..."}.
#include "cbcfg_tool_cmds.h"

#include <cstdlib>
#include <string>
#include <vector>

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

uint64_t ParseKey(const std::string &k) {
    if (k.empty() || k == "-1") return MECF_KEYID_OWNER;
    return std::strtoull(k.c_str(), nullptr, 10);
}
uint32_t U32(const std::string &s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

bool IsTiming(const std::string &b) { return b == "B_TIMERECORD"; }

uint32_t Get(const std::string &block, const std::string &field, ITRD_JSON *a) {
    const uint64_t k = MECF_KEYID_OWNER;
    uint32_t v = 0, v2 = 0, ret = 2;
    if (field == "sign") ret = IsTiming(block) ? Cbrd_Cfg_GetCfgSign(k, &v) : Cbsv_Cfg_GetCfgSign(k, &v);
    else if (IsTiming(block) && field == "auto_del") ret = Cbrd_Cfg_GetAutoDelFlag(k, &v);
    else if (IsTiming(block) && field == "del_days") ret = Cbrd_Cfg_GetDelNDayFlag(k, &v);
    else if (IsTiming(block) && field == "max_time") ret = Cbrd_Cfg_GetDuration(k, &v);
    else if (!IsTiming(block) && field == "cloud_flag") ret = Cbsv_Cfg_GetCloudFlag(k, &v);
    else if (!IsTiming(block) && field == "record_mode") ret = Cbsv_Cfg_GetRecordMode(k, &v);
    else if (!IsTiming(block) && field == "duration") ret = Cbsv_Cfg_GetDuration(k, &v);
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
    if (ret == 0) Cbrd_Cfg_ListenChange(&OnTimingChange);
    return ret;
}

void CbcfgTool_Destroy() {
    if (Cbrd_Cfg_IsInit() != 0) Cbrd_Cfg_Destory();
    if (Cbsv_Cfg_IsInit() != 0) Cbsv_Cfg_Destory();
}

void CbcfgTool_Bus(std::istringstream &in, ITRD_JSON *pstAnswer) {
    std::string op, block;
    in >> op >> block;
    AddStr(pstAnswer, "op", op);
    AddStr(pstAnswer, "block", block);
    uint32_t ret = 2;
    const bool timing = IsTiming(block);
    if (!timing && block != "B_SHORTRECORD") {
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
    } else if (op == "ul") {
        std::string size, type, key;
        in >> size >> type >> key;
        std::vector<char> buf(static_cast<size_t>(U32(size)) + 1, 0);
        const uint32_t t = type.empty() ? 0 : U32(type);
        ret = timing ? Cbrd_Cfg_UlFun(ParseKey(key), t, U32(size), buf.data())
                     : Cbsv_Cfg_UlFun(ParseKey(key), t, U32(size), buf.data());
        AddStr(pstAnswer, "text", std::string(buf.data()));
    } else if (op == "dl") {
        std::string src, text;
        in >> src;
        std::getline(in >> std::ws, text);
        ret = timing ? Cbrd_Cfg_DlFun(MECF_KEYID_OWNER, 0, U32(src), text.c_str())
                     : Cbsv_Cfg_DlFun(MECF_KEYID_OWNER, 0, U32(src), text.c_str());
    } else if (op == "del") {
        std::string key;
        in >> key;
        ret = timing ? Cbrd_Cfg_DelFun(ParseKey(key)) : Cbsv_Cfg_DelFun(ParseKey(key));
    }
    AddNum(pstAnswer, "ret", ret);
}
