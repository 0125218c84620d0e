// The tools' JSON lines: one mutex keeps lines of several threads whole.
#include "tras_tool_json.h"

#include <cstdio>
#include <mutex>

namespace {
// One lock for the whole process.
std::mutex g_outMutex;
}  // namespace

// The text is built outside the lock; only printing and flushing hold it. A null print gives "{}".
void TrasToolEmit(ITRD_JSON *obj) {
    char *text = iTrd_Json_Print(obj);
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::printf("%s\n", text ? text : "{}");
    std::fflush(stdout);
    iTrd_Json_Free(text);
}

void TrasToolAddNum(ITRD_JSON *obj, const char *name, double v) {
    iTrd_Json_AddItemToObject(obj, name, iTrd_Json_CreateNumber(v));
}

void TrasToolAddStr(ITRD_JSON *obj, const char *name, const char *v) {
    iTrd_Json_AddItemToObject(obj, name, iTrd_Json_CreateString(v));
}

// The caller owns the object and adds further members to it before emitting it.
TrasToolJson TrasToolAnswer(const std::string &cmd, uint32_t ret) {
    TrasToolJson obj(iTrd_Json_CreateObject());
    TrasToolAddStr(obj.get(), "cmd", cmd.c_str());
    TrasToolAddNum(obj.get(), "ret", ret);
    return obj;
}
