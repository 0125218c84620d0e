// cbbs_tool's commands of the peer command module:
//   cmd CID TEXT                          TEXT (the rest of the line) and its zero byte to
//                                         Cbcd_OnRecvCmd, as the transport would hand it over
//   submit CID MSGID TYPE STATUS          Cbcd_SubmitResult
//   submittime CID MSGID SYNC TZ TIME     Cbcd_SubmitLocalTime (TIME: the rest of the line)
//   custom CID HEX                        Cbcd_SendCustomData
//   ptzhook on|off|fail                   the application's PTZ hook (answers 0 or 1) or none
// Every answer module 6 sends prints {"event":"rsp","cid","len","hex","text"}
// (text: the bytes before the final zero) before it goes to the transport;
// custom data from a peer prints {"event":"custom","cid","len","hex"}, a
// PTZ hook call {"event":"ptz","cid","camera","type","x","y","z"}.
#include "cbbs_tool_cbcd.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cbcd.h"
#include "itrd_json.h"
#include "tras.h"

namespace {

void Emit(ITRD_JSON *o) {
    char *text = iTrd_Json_Print(o);
    std::printf("%s\n", text != nullptr ? text : "{}");  // one call: one whole line
    std::fflush(stdout);
    iTrd_Json_Free(text);
    iTrd_Json_Delete(o);
}
void AddNum(ITRD_JSON *o, const char *n, double v) { iTrd_Json_AddItemToObject(o, n, iTrd_Json_CreateNumber(v)); }
void AddStr(ITRD_JSON *o, const char *n, const std::string &v) {
    iTrd_Json_AddItemToObject(o, n, iTrd_Json_CreateString(v.c_str()));
}
std::string Hex(const uint8_t *p, uint32_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}
ITRD_JSON *Event(const char *name, uint64_t cid) {
    ITRD_JSON *o = iTrd_Json_CreateObject();
    AddStr(o, "event", name);
    AddStr(o, "cid", std::to_string(cid));
    return o;
}

uint32_t Send(uint64_t cid, const uint8_t *data, uint32_t *len, uint64_t flags) {
    ITRD_JSON *o = Event("rsp", cid);
    AddNum(o, "len", *len);
    AddStr(o, "hex", Hex(data, *len));
    AddStr(o, "text", std::string(reinterpret_cast<const char *>(data), *len != 0 ? *len - 1 : 0));
    Emit(o);
    return Tras_SendCmdChannelData(cid, data, len, flags);
}

uint32_t OnCustom(uint64_t cid, const uint8_t *data, uint32_t len) {
    ITRD_JSON *o = Event("custom", cid);
    AddNum(o, "len", len);
    AddStr(o, "hex", Hex(data, len));
    Emit(o);
    return 0;
}

std::atomic<uint32_t> g_ptzResult{0};  // set by the main thread, read on "COS_PID_MGR"
uint32_t OnPtz(uint64_t cid, uint32_t cam, uint32_t type, uint32_t x, uint32_t y, uint32_t z) {
    ITRD_JSON *o = Event("ptz", cid);
    AddNum(o, "camera", cam);
    AddNum(o, "type", type);
    AddNum(o, "x", x);
    AddNum(o, "y", y);
    AddNum(o, "z", z);
    Emit(o);
    return g_ptzResult.load();
}

uint64_t Cid(const std::string &s) { return std::strtoull(s.c_str(), nullptr, 10); }

std::string Rest(std::istringstream &in) {
    std::string rest;
    std::getline(in >> std::ws, rest);
    return rest;
}

void Answer(const std::string &cmd, uint32_t ret) {
    ITRD_JSON *o = iTrd_Json_CreateObject();
    AddStr(o, "cmd", cmd);
    AddNum(o, "ret", ret);
    Emit(o);
}

}  // namespace

void CbbsToolCbcdUp() {
    Cbcd_SetRspSender(&Send);
    Cbcd_Init();
    Cbcd_SetFunOnRecvCustomData(&OnCustom);
}

void CbbsToolCbcdDown() {
    Cbcd_SetFunOnRecvCustomData(nullptr);
    Cbcd_CB_SetPtzMove(nullptr);
    Cbcd_Destroy();
    Cbcd_SetRspSender(nullptr);
}

bool CbbsToolCbcdCmd(const std::string &cmd, std::istringstream &in) {
    std::string cid;
    if (cmd == "cmd") {
        in >> cid;
        const std::string text = Rest(in);
        Cbcd_OnRecvCmd(Cid(cid), reinterpret_cast<const uint8_t *>(text.c_str()),
                       static_cast<int32_t>(text.size() + 1), nullptr);
        Answer(cmd, 0);
    } else if (cmd == "submit") {
        std::string id;
        uint32_t type = 0;
        int32_t status = 0;
        in >> cid >> id >> type >> status;
        Answer(cmd, Cbcd_SubmitResult(Cid(cid), Cid(id), type, status));
    } else if (cmd == "submittime") {
        std::string id;
        int32_t sync = 0, tz = 0;
        in >> cid >> id >> sync >> tz;
        const std::string time = Rest(in);
        Answer(cmd, Cbcd_SubmitLocalTime(Cid(cid), Cid(id), sync, tz, time.c_str()));
    } else if (cmd == "custom") {
        std::string hex;
        in >> cid >> hex;
        std::vector<uint8_t> data;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            data.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
        Answer(cmd, Cbcd_SendCustomData(Cid(cid), data.data(), static_cast<uint32_t>(data.size())));
    } else if (cmd == "ptzhook") {
        std::string mode;
        in >> mode;
        g_ptzResult.store(mode == "fail" ? 1 : 0);
        Cbcd_CB_SetPtzMove(mode == "off" ? nullptr : &OnPtz);
        Answer(cmd, 0);
    } else {
        return false;
    }
    return true;
}
