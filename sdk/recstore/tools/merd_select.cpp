// Prints one selection of a recording tree as JSON lines (one object per
// item, printed through the JSON adapter; 64-bit values as decimal strings).
// Opens the tree under the base path for reading only (no start-up load or
// repair, no byte written, no lock: a recorder may be writing the same tree
// from another process meanwhile) with a configuration of two cameras of
// two streams in a temporary work folder, run logs included, removed at the
// end. Local time follows TZ.
//
// usage: merd_select BASE KIND CAM MODE START STOP SIZE INDEX [STREAM SIGN]
//        merd_select BASE -     (one selection per input line, "KIND CAM ..."
//                                as above; each answer ends with a line "--")
//   KIND: calendar, timeaxis, event, eventex, describe, describeex, data,
//         count-event, count-eventex, count-describe, count-describeex
//   exit status 0 (also for an empty answer), 1 for bad arguments or set-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cos_file.h"
#include "cos_mem.h"
#include "cos_log.h"
#include "cos_platform.h"
#include "itrd_json.h"
#include "mecf.h"
#include "medt.h"
#include "merd.h"
#include "merd_data.h"
#include "merd_select.h"

namespace {

constexpr uint32_t kCams = 2;
constexpr uint32_t kStreams = 2;

int Fail(const char *what) {
    fprintf(stderr, "merd_select: %s\n", what);
    return 1;
}

// Prints an object and frees it.
void PrintLine(ITRD_JSON *obj) {
    char *text = iTrd_Json_Print(obj);
    if (text != nullptr) {
        printf("%s\n", text);
        iTrd_Json_Free(text);
    }
    iTrd_Json_Delete(obj);
}

void AddU64(ITRD_JSON *obj, const char *key, uint64_t v) {
    iTrd_Json_AddItemToObject(obj, key, iTrd_Json_CreateString(std::to_string(v).c_str()));
}

void AddU32(ITRD_JSON *obj, const char *key, uint32_t v) {
    iTrd_Json_AddItemToObject(obj, key, iTrd_Json_CreateNumber(v));
}

void PrintEvents(stru_COS_LIST *list) {
    for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext) {
        const stru_CBRD_EVENT_INF &i = static_cast<stru_MERD_EVENT_NODE *>(n->pvData)->stInf;
        ITRD_JSON *o = iTrd_Json_CreateObject();
        AddU64(o, "eid", i.ullEventId);
        AddU64(o, "pos", i.ullDataPos);
        AddU64(o, "startTs", i.ullStartTs);
        AddU64(o, "stopTs", i.ullStopTs);
        AddU32(o, "cam", i.uiCamId);
        AddU32(o, "stream", i.uiStreamId);
        AddU32(o, "sign", i.uiSignId);
        AddU32(o, "property", i.uiProperty);
        AddU32(o, "start", i.uiStartTime);
        AddU32(o, "stop", i.uiStopTime);
        AddU32(o, "kind", i.uiKind);
        char name[sizeof(i.aucName) + 1] = {};
        memcpy(name, i.aucName, sizeof(i.aucName));
        iTrd_Json_AddItemToObject(o, "name", iTrd_Json_CreateString(name));
        PrintLine(o);
    }
}

int Select(const std::string &kind, uint32_t cam, uint32_t mode, int64_t start, int64_t stop, uint32_t size,
           uint32_t index, int32_t stream, int32_t sign) {
    stru_COS_LIST *list = nullptr;
    int64_t count = -1;
    if (kind == "calendar") list = Merd_SelectCalendar(cam, start, stop);
    else if (kind == "timeaxis") list = Merd_SelectTimeAxis(cam, start, stop);
    else if (kind == "event") list = Merd_SelectEvent(cam, mode, start, stop, size, index);
    else if (kind == "eventex")
        list = Merd_SelectEventEx(cam, stream, static_cast<uint32_t>(sign), mode, start, stop, size, index);
    else if (kind == "describe") list = Merd_SelectDescribe(cam, mode, start, stop, size, index);
    else if (kind == "describeex") list = Merd_SelectDescribeEx(cam, stream, sign, mode, start, stop, size, index);
    else if (kind == "data") list = Merd_SelectRd(cam, mode, start, stop, size, index);
    else if (kind == "count-event") count = Merd_GetEventCount(cam, start, stop);
    else if (kind == "count-eventex")
        count = Merd_GetEventCountEx(cam, stream, static_cast<uint32_t>(sign), start, stop);
    else if (kind == "count-describe") count = Merd_GetDescribeCount(cam, start, stop);
    else if (kind == "count-describeex")
        count = Merd_GetDescribeCountEx(cam, stream, static_cast<uint32_t>(sign), start, stop);
    else return Fail("unknown kind");
    if (count >= 0) {
        ITRD_JSON *o = iTrd_Json_CreateObject();
        AddU32(o, "count", static_cast<uint32_t>(count));
        PrintLine(o);
        return 0;
    }
    if (list == nullptr) return 0;
    if (kind == "calendar") {
        for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext) {
            ITRD_JSON *o = iTrd_Json_CreateObject();
            const char *day = static_cast<stru_MERD_DATE_NODE *>(n->pvData)->aucDate;
            iTrd_Json_AddItemToObject(o, "day", iTrd_Json_CreateString(day));
            PrintLine(o);
        }
    } else if (kind == "timeaxis") {
        for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext) {
            const auto *t = static_cast<stru_MERD_TIMEAXIS_NODE *>(n->pvData);
            ITRD_JSON *o = iTrd_Json_CreateObject();
            AddU32(o, "start", static_cast<uint32_t>(t->ullStartTime));
            AddU32(o, "stop", static_cast<uint32_t>(t->ullStopTime));
            PrintLine(o);
        }
    } else {
        PrintEvents(list);
    }
    Merd_FreeSelectList(list);
    return 0;
}


// One selection from its words (KIND CAM MODE START STOP SIZE INDEX
// [STREAM SIGN]).
int SelectArgs(const std::vector<std::string> &w) {
    if (w.size() != 7 && w.size() != 9) return Fail("bad selection");
    const uint32_t cam = static_cast<uint32_t>(strtoul(w[1].c_str(), nullptr, 10));
    const uint32_t mode = static_cast<uint32_t>(strtoul(w[2].c_str(), nullptr, 10));
    const int64_t start = strtoll(w[3].c_str(), nullptr, 10), stop = strtoll(w[4].c_str(), nullptr, 10);
    const uint32_t size = static_cast<uint32_t>(strtoul(w[5].c_str(), nullptr, 10));
    const uint32_t index = static_cast<uint32_t>(strtoul(w[6].c_str(), nullptr, 10));
    const int32_t stream = w.size() == 9 ? static_cast<int32_t>(strtol(w[7].c_str(), nullptr, 10)) : -1;
    const int32_t sign = w.size() == 9 ? static_cast<int32_t>(strtoll(w[8].c_str(), nullptr, 10)) : -1;
    return Select(w[0], cam, mode, start, stop, size, index, stream, sign);
}

// Every line of the standard input as a selection.
int SelectLines() {
    int rc = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
        if (words.empty()) continue;
        rc |= SelectArgs(words);
        printf("--\n");
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    const bool lines = argc == 3 && strcmp(argv[2], "-") == 0;
    if (argc != 9 && argc != 11 && !lines)
        return Fail("usage: merd_select BASE KIND CAM MODE START STOP SIZE INDEX [STREAM SIGN] | BASE -");
    const std::string base = argv[1];
    const char *tmp = getenv("TMPDIR");
    std::string work = std::string(tmp != nullptr ? tmp : "/tmp") + "/merd_select_XXXXXX";
    if (mkdtemp(work.data()) == nullptr) return Fail("work folder");
    int rc = 1;
    if (Cos_SetCachePath(work.c_str()) == 0 && Cos_SetWorkPath(work.c_str()) == 0 && Cos_LogInit() == 0 &&
        Cos_MemInit() == 0 && Medt_Init() == 0 && Merd_Data_Init() == 0) {
        if (Mecf_Init(0, "COMPANY", "APP", nullptr) == 0 && Mecf_ParamSet_CamCount(kCams) == 0 &&
            Mecf_ParamSet_CamStreamCount(0, kStreams) == 0 && Mecf_ParamSet_CamStreamCount(1, kStreams) == 0 &&
            Merd_StartRead(base.c_str()) == 0) {
            rc = lines ? SelectLines() : SelectArgs(std::vector<std::string>(argv + 2, argv + argc));
            Merd_StopRead();
        } else {
            Fail("store open");
        }
        Mecf_Destroy();
        Merd_Data_Destory();
        Medt_Destroy();
        Cos_MemDeInit();
        Cos_LogDeInit();
    } else {
        Fail("set-up");
    }
    Cos_DirRecurRmv(work.c_str());
    return rc;
}
