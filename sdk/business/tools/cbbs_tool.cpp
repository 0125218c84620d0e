// cbbs_tool: runs the whole SDK as one program, started and stopped through
// the SDK base, against the local test services.
//
//   cbbs_tool --work DIR --cache DIR [--company-id C] [--company-key K]
//             [--app-id A] [--symbol S] [--service-type 0|1]
//             [--user U --pwd P] [--services FILE] [--body-key K]
//             [--cfg-key K] [--ca FILE] [--cloud-word W] [--user-system 0|1]
//             [--manual]
//
// --services FILE holds the lines the test services printed up to
// {"ready": true}: the lookup goes to 127.0.0.1 on the HTTP service's port
// (UPnP off, LAN broadcast 127.0.0.1) and the upload line's CA file is
// trusted. The settings go in through Cbbs_SetPreStartCfg. --manual puts
// the tool's clock in the time slot, steps detection by "pass" only and
// removes the account module's 1 s timer after each init, so that only
// "tick" runs the account steps.
//
// One command a line on standard input, one JSON line answer each:
//   init [COMPANY APP] | destroy         Cbbs_SysInit (with the stand-ins; the company and app
//                                        ids replaced when given), the device user (--user, --pwd)
//                                        into the store, Cbau_Init (--user-system, default 0), the
//                                        settings stores' Init | their Destory, Cbau_Destroy,
//                                        Cbbs_SysDestroy
//   restart                              destroy, then init on the same paths
//   bus OP BLOCK ...                     the business settings stores (tools/cbcfg_tool_cmds.cpp)
//   login | logout                       Cbau_Start | Cbau_Stop
//   support PID 0|1                      the support listener, called as the store would
//   storechange KEYID TYPE [VALUE]       a change the store reports (its change dispatchers)
//   storeerr KEYID TYPE MODULE CODE      an error the store reports (its error dispatchers)
//   version                              Cbbs_GetVersion
//   info auth|cam|mic|storage|wlan|dev|service [KEYID]   one information record
//   device NAME VALUE...                 one device accessor (name, camname, cameras, streams,
//                                        mics, definition, token, pushflag, emailflag, user,
//                                        appversion, osversion, language, ptz, torch, rotate,
//                                        streamtype, storage, wlan)
//   bindmid [MID]                        sets (or shows) the own bind mid
//   unbind                               Cbbs_CleanBBind
//   localip IP                           the transport's local address (Cbau_SetLocalIp)
//   threads                              the process's thread names
//   status                               auther and server-link states, listen port
//   store CMD ...                        one command of the store tool against this store
//   cmd, submit, submittime, custom, ptzhook   the peer command module (cbbs_tool_cbcd.cpp)
//   clock, pass, detect, camera          detection (tools/cbbs_tool_cbdt.cpp)
//   acct OP ARGS...                      one account operation (tools/cbbs_tool_acct.cpp)
//   peerstate CID STATE                  a peer sub-state as the transport reports it, on a thread of
//                                        its own (Cbau_PeerListProcSubStatus)
//   tick N                               N ticks of the account timer on the manager thread, each
//                                        followed by its requests' replies; the requests each tick
//                                        sent (tools/cbbs_tool_tick.cpp)
//   quit
// Stand-ins of the object interface (module 3 "PID_SA", on "FerryThread")
// and of the recording service (module 4 "PID_CBRD") print every message or
// direct-run they get as {"event":"msg"|"drun","src","dst","id","values":
// [{"key","kind","value"}]}. The transport's server, auther and regcid
// callbacks print "event" lines and hand the state on to the account
// module's callbacks (registered again after each login).
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cbau.h"
#include "cbbs.h"
#include "cbbs_tool_cbcd.h"
#include "cbbs_tool_cbdt.h"
#include "cbcfg_tool_cmds.h"
#include "cos_list.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "mecf.h"
#include "mecf_tool_cmds.h"
#include "tras.h"
#include "tras_base.h"

namespace {

std::mutex g_outMutex;

struct JsonDel {
    void operator()(ITRD_JSON *j) const { iTrd_Json_Delete(j); }
};
using Json = std::unique_ptr<ITRD_JSON, JsonDel>;

void Emit(ITRD_JSON *obj) {
    char *text = iTrd_Json_Print(obj);
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::printf("%s\n", text ? text : "{}");
    std::fflush(stdout);
    iTrd_Json_Free(text);
}
void AddNum(ITRD_JSON *o, const char *n, double v) { iTrd_Json_AddItemToObject(o, n, iTrd_Json_CreateNumber(v)); }
void AddStr(ITRD_JSON *o, const char *n, const char *v) {
    iTrd_Json_AddItemToObject(o, n, iTrd_Json_CreateString(v != nullptr ? v : ""));
}
Json Answer(const std::string &cmd, uint32_t ret) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "cmd", cmd.c_str());
    AddNum(o.get(), "ret", ret);
    return o;
}

// ---- stand-ins of modules 3 and 4 ----
void EmitMsg(const char *event, stru_COS_MSG *msg) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", event);
    AddNum(o.get(), "src", msg->uiSrcPid);
    AddNum(o.get(), "dst", msg->uiDstPid);
    AddNum(o.get(), "id", msg->uiMsgId);
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    stru_COS_LIST_ITER it{};
    for (auto *v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopHead(&msg->stValList, &it)); v != nullptr;
         v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopNext(&msg->stValList, &it))) {
        ITRD_JSON *vo = iTrd_Json_CreateObject();
        AddNum(vo, "key", v->uiKey);
        switch (v->ucType) {
            case EN_COS_MSG_VAL_UI:
                AddStr(vo, "kind", "ui");
                AddNum(vo, "value", v->unValue.uiValue);
                break;
            case EN_COS_MSG_VAL_XXLSIZE:
                // 64-bit values (CIDs) as decimal text: a JSON number would round them.
                AddStr(vo, "kind", "xxl");
                AddStr(vo, "value", std::to_string(v->unValue.xxlValue).c_str());
                break;
            case EN_COS_MSG_VAL_STR:
                AddStr(vo, "kind", "str");
                AddStr(vo, "value", v->unValue.pucStr);
                break;
            case EN_COS_MSG_VAL_STRUCT: {  // byte blocks (time records) in hex
                AddStr(vo, "kind", "blk");
                std::string hex;
                const auto *b = static_cast<const uint8_t *>(v->pvData);
                for (uint64_t i = 0; b != nullptr && i < v->unValue.xxlLen; ++i) {
                    hex += "0123456789abcdef"[b[i] >> 4];
                    hex += "0123456789abcdef"[b[i] & 15];
                }
                AddStr(vo, "value", hex.c_str());
                break;
            }
            default:
                AddStr(vo, "kind", "other");
                AddNum(vo, "value", v->ucType);
                break;
        }
        iTrd_Json_AddItemToArray(arr, vo);
    }
    iTrd_Json_AddItemToObject(o.get(), "values", arr);
    Emit(o.get());
}

uint32_t SaOnMsg(stru_COS_MSG *msg) {
    EmitMsg("msg", msg);
    return 0;
}
uint32_t SaOnDRun(stru_COS_MSG *msg, uint64_t *) {
    EmitMsg("drun", msg);
    return 0;
}
uint32_t CbrdOnDRun(stru_COS_MSG *msg, uint64_t *) {
    EmitMsg("drun", msg);
    return 0;
}
uint32_t CbrdOnMsg(stru_COS_MSG *msg) {
    EmitMsg("msg", msg);
    return 0;
}

bool g_standIns = false;
void StandInsUp() {
    if (g_standIns) return;
    g_standIns = true;
    Cos_FerryThreadStart(nullptr, nullptr, nullptr);
    Cos_PidRegister(CBBS_PID_SA, "PID_SA", &SaOnDRun, &SaOnMsg);
    Cos_PidSetSendFun(CBBS_PID_SA, &Cos_FerryThreadSendMsg);
    Cos_PidRegister(CBBS_PID_CBRD, "PID_CBRD", &CbrdOnDRun, &CbrdOnMsg);
    CbbsToolCbcdUp();  // the object interface sets up the command module
}
void StandInsDown() {
    if (!g_standIns) return;
    g_standIns = false;
    CbbsToolCbcdDown();
    Cos_FerryThreadStop();
    Cos_PidUnRegister(CBBS_PID_SA);
    Cos_PidUnRegister(CBBS_PID_CBRD);
}

// ---- transport callbacks ----
void OnServer(uint8_t state) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", "server");
    AddNum(o.get(), "state", state);
    Emit(o.get());
    Cbau_MediaServerStatus(state);
}
void OnAuther(uint8_t state, uint32_t err) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", "auther");
    AddNum(o.get(), "state", state);
    AddNum(o.get(), "err", err);
    Emit(o.get());
    Cbau_SelfDevAutherStatus(state, err);
}
void OnRegCid(uint64_t cid, const uint8_t *info) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", "regcid");
    AddStr(o.get(), "cid", std::to_string(cid).c_str());
    Emit(o.get());
    Cbau_RecvCidInfo(cid, info);
}

// ---- options ----
struct Options {
    std::string work = "/tmp/cbbs_tool_work";
    std::string cache = "/tmp/cbbs_tool_cache";
    std::string companyId, companyKey, appId, symbol;
    uint32_t serviceType = 0;
    uint32_t usrSystem = 0;
    std::string user, pwd;
    std::string bodyKey, cfgKey, caFile, cloudWord;
    bool manual = false;
    stru_TRAS_DEPLOY_CFG deploy{};
};

// The lines of the test services: the HTTP port names the lookup, the
// upload line its CA file.
bool ReadServices(const std::string &path, Options &opt) {
    std::ifstream f(path);
    if (!f) return false;
    std::snprintf(opt.deploy.acLookupHost[0], TRAS_HOST_LEN, "127.0.0.1");
    std::snprintf(opt.deploy.acLookupHost[1], TRAS_HOST_LEN, "127.0.0.1");
    std::string line;
    bool ready = false;
    opt.deploy.usLookupPort = 0;
    while (!ready && std::getline(f, line)) {
        Json j(iTrd_Json_Parse(line.c_str()));
        if (!j) continue;
        const char *name = nullptr;
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(j.get(), "service"), &name);
        int32_t port = 0;
        if (name != nullptr && std::strcmp(name, "http") == 0 &&
            iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j.get(), "port"), &port) == 0) {
            opt.deploy.usLookupPort = static_cast<uint16_t>(port);
        }
        const char *ca = nullptr;
        if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(j.get(), "ca"), &ca) == 0 && ca != nullptr) opt.caFile = ca;
        ready = iTrd_Json_GetObjectItem(j.get(), "ready") != nullptr;
    }
    return ready && opt.deploy.usLookupPort != 0;
}

bool ParseArgs(int argc, char **argv, Options &opt) {
    // A test driver stays on this machine: no gateway discovery, LAN search
    // answers only on loopback.
    Tras_DefaultDeployCfg(&opt.deploy);
    opt.deploy.ucUpnpEnable = 0;
    std::snprintf(opt.deploy.acLanBroadcast, sizeof(opt.deploy.acLanBroadcast), "127.0.0.1");
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--manual") {
            opt.manual = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--work") opt.work = v;
        else if (a == "--cache") opt.cache = v;
        else if (a == "--company-id") opt.companyId = v;
        else if (a == "--company-key") opt.companyKey = v;
        else if (a == "--app-id") opt.appId = v;
        else if (a == "--symbol") opt.symbol = v;
        else if (a == "--service-type") opt.serviceType = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--user") opt.user = v;
        else if (a == "--pwd") opt.pwd = v;
        else if (a == "--body-key") opt.bodyKey = v;
        else if (a == "--cfg-key") opt.cfgKey = v;
        else if (a == "--ca") opt.caFile = v;
        else if (a == "--cloud-word") opt.cloudWord = v;
        else if (a == "--user-system") opt.usrSystem = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--services") {
            if (!ReadServices(v, opt)) return false;
        } else {
            return false;
        }
    }
    return true;
}

uint32_t PreStart(const Options &opt) {
    stru_CBBS_PRESTART_CFG cfg{};
    cfg.pucCfgFileKey = reinterpret_cast<const unsigned char *>(opt.cfgKey.c_str());
    cfg.uiCfgFileKeyLen = static_cast<uint32_t>(opt.cfgKey.size());
    cfg.pstDeploy = &opt.deploy;
    cfg.pucHttpBodyKey = opt.bodyKey.c_str();
    cfg.pucCaFile = opt.caFile.c_str();
    cfg.pucCloudSecretWord = opt.cloudWord.c_str();
    return Cbbs_SetPreStartCfg(&cfg);
}

// ---- commands ----
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(f, n)) names.push_back(n);
    }
    closedir(d);
    return names;
}

void Threads(const std::string &cmd) {
    Json o = Answer(cmd, 0);
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    for (const std::string &n : ThreadNames()) iTrd_Json_AddItemToArray(arr, iTrd_Json_CreateString(n.c_str()));
    iTrd_Json_AddItemToObject(o.get(), "threads", arr);
    Emit(o.get());
}

void Status(const std::string &cmd) {
    stru_TRAS_BASE *b = TrasBase_Get();
    Json o = Answer(cmd, b != nullptr ? 0 : 1);
    if (b != nullptr) {
        AddNum(o.get(), "auther", b->ucAutherState.load());
        AddNum(o.get(), "autherErr", b->uiAutherErr.load());
        AddNum(o.get(), "server", b->enServerState.load());
        AddStr(o.get(), "cid", std::to_string(b->llidCid.load()).c_str());
        AddNum(o.get(), "listening", b->iListenSock.load() != COS_INVALID_SOCKET ? 1 : 0);
        uint16_t port = 0;
        {
            CosLockGuard lock(&b->hAddrMutex);
            port = b->usListenPort;
        }
        AddNum(o.get(), "listenPort", port);
    }
    Emit(o.get());
}

uint64_t KeyOf(std::istringstream &in) {
    std::string k;
    in >> k;
    if (k.empty() || k == "-1" || k == "owner") return MECF_KEYID_OWNER;
    return std::strtoull(k.c_str(), nullptr, 10);
}

void Info(const std::string &cmd, std::istringstream &in) {
    std::string what;
    in >> what;
    const uint64_t key = KeyOf(in);
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "cmd", cmd.c_str());
    AddStr(o.get(), "what", what.c_str());
    uint32_t ret = 2;
    ITRD_JSON *r = o.get();
    if (what == "auth") {
        stru_CBBS_NTY_AUTHINF inf{};
        ret = Cbbs_GetAuthInf(key, &inf);
        AddStr(r, "cid", std::to_string(inf.llidCid).c_str());
        AddNum(r, "osType", inf.uiOsType);
        AddStr(r, "sdkVersion", inf.pucSdkVersion);
        AddStr(r, "appId", inf.pucAppId);
        AddStr(r, "user", inf.pucUserName);
    } else if (what == "cam") {
        stru_CBBS_NTY_ABICAMINF inf{};
        ret = Cbbs_GetAbiCamInf(key, &inf);
        AddNum(r, "count", inf.uiCamCount);
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        for (uint32_t i = 0; i < inf.uiCamCount && i < CBBS_CAM_MAX; ++i) {
            const stru_CBBS_NTY_CAMINF &c = inf.stInf[i];
            ITRD_JSON *co = iTrd_Json_CreateObject();
            AddStr(co, "name", c.pucCamName);
            AddNum(co, "streams", c.uiStreamCount);
            AddNum(co, "streamType", c.uiStreamType);
            AddNum(co, "yuv", c.uiYUV420Mode);
            AddNum(co, "ptz", c.uiPtzMove);
            AddNum(co, "torch", c.uiTorch);
            AddNum(co, "rotate", c.uiRotate);
            AddNum(co, "definition", c.uiDefinition);
            iTrd_Json_AddItemToArray(arr, co);
        }
        iTrd_Json_AddItemToObject(r, "cams", arr);
    } else if (what == "mic") {
        stru_CBBS_NTY_ABIMICINF inf{};
        ret = Cbbs_GetAbiMicInf(key, &inf);
        AddNum(r, "count", inf.uiMicCount);
    } else if (what == "storage") {
        stru_CBBS_NTY_ABISTORAGEINF inf{};
        ret = Cbbs_GetAbiStorageInf(key, &inf);
        AddNum(r, "mode", inf.uiStorageMode);
    } else if (what == "wlan") {
        stru_CBBS_NTY_ABIWLANINF inf{};
        ret = Cbbs_GetAbiWlanInf(key, &inf);
        AddNum(r, "mode", inf.uiWlanMode);
    } else if (what == "dev") {
        stru_CBBS_NTY_DEVICEINF inf{};
        ret = Cbbs_GetDeviceInf(key, &inf);
        AddNum(r, "language", inf.uiLanguage);
        AddStr(r, "appVersion", inf.pucAppVersion);
        AddStr(r, "osVersion", inf.pucOsVersion);
        AddStr(r, "name", inf.pucDeviceName);
        AddStr(r, "deviceId", inf.pucDeviceID);
    } else if (what == "service") {
        stru_CBBS_NTY_SERVICE inf{};
        ret = Cbbs_GetService(key, &inf);
        const struct {
            const char *name;
            uint32_t support, flag;
            const char *text;
        } rows[] = {{"cloud", inf.stCloud.uiSupport, inf.stCloud.uiFlag, nullptr},
                    {"push", inf.stPush.uiSupport, inf.stPush.uiFlag, inf.stPush.pucToken},
                    {"email", inf.stEmail.uiSupport, inf.stEmail.uiFlag, inf.stEmail.pucEmail},
                    {"message", inf.stMessage.uiSupport, inf.stMessage.uiFlag, inf.stMessage.pucMobile}};
        for (const auto &row : rows) {
            ITRD_JSON *so = iTrd_Json_CreateObject();
            AddNum(so, "support", row.support);
            AddNum(so, "flag", row.flag);
            if (row.text != nullptr) AddStr(so, "text", row.text);
            iTrd_Json_AddItemToObject(r, row.name, so);
        }
    }
    AddNum(r, "ret", ret);
    Emit(r);
}

// device NAME VALUE...
void Device(const std::string &cmd, std::istringstream &in) {
    std::string name;
    in >> name;
    std::string a, b;
    in >> a >> b;
    const uint32_t na = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10));
    const uint32_t nb = static_cast<uint32_t>(std::strtoul(b.c_str(), nullptr, 10));
    uint32_t ret = 2;
    if (name == "name") ret = Cbbs_Device_SetName(a.c_str());
    else if (name == "camname") ret = Cbbs_Device_SetCamName(na, b.c_str());
    else if (name == "cameras") ret = Cbbs_Device_SetCameraCount(na);
    else if (name == "streams") ret = Cbbs_Device_SetStreamCount(na, nb);
    else if (name == "mics") ret = Cbbs_Device_SetMicCount(na);
    else if (name == "definition") ret = Cbbs_Device_SetDefinition(na, nb);
    else if (name == "token") ret = Cbbs_Device_SetToken(a.c_str());
    else if (name == "pushflag") ret = Cbbs_Device_SetPushFlag(na);
    else if (name == "emailflag") ret = Cbbs_Device_SetEmailFlag(na);
    else if (name == "user") ret = Cbbs_Device_SetUser(a.c_str(), b.c_str());
    else if (name == "appversion") ret = Cbbs_Device_SetAppVersion(a.c_str());
    else if (name == "osversion") ret = Cbbs_Device_SetOsVersion(a.c_str());
    else if (name == "language") ret = Cbbs_Device_SetLanguage(na);
    else if (name == "ptz") ret = Cbbs_Device_SetPtzMove(na, nb);
    else if (name == "torch") ret = Cbbs_Device_SetTorchMode(na, nb);
    else if (name == "rotate") ret = Cbbs_Device_SetRotateMode(na, nb);
    else if (name == "streamtype") ret = Cbbs_Device_SetStreamType(na, nb);
    else if (name == "storage") ret = Cbbs_Device_SetStorageMode(na);
    else if (name == "wlan") ret = Cbbs_Device_SetWlanMode(na);
    Json o = Answer(cmd, ret);
    AddStr(o.get(), "name", name.c_str());
    Emit(o.get());
}

}  // namespace

ITRD_JSON *CbauToolAcct(std::istringstream &in);
void CbbsToolTickSetUp();
void CbbsToolTickDropTimer();
ITRD_JSON *CbbsToolTick(uint32_t n);

int main(int argc, char **argv) {
    Options opt;
    if (!ParseArgs(argc, argv, opt)) {
        std::fprintf(stderr, "usage: cbbs_tool --work DIR --cache DIR [identity] [--services FILE] [settings]\n");
        return 2;
    }
    if (opt.manual) CbbsToolCbdtManual();
    CbbsToolTickSetUp();
    bool up = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty()) continue;
        if (cmd == "init" || cmd == "restart") {
            if (cmd == "restart") {
                CbbsToolCbdtDown();
                CbcfgTool_Destroy();
                Cbau_Destroy();
                StandInsDown();
                up = false;
                Cbbs_SysDestroy();
            }
            std::string company, app;
            if (in >> company >> app) {
                opt.companyId = company;
                opt.appId = app;
            }
            uint32_t ret = PreStart(opt);
            if (ret == 0 || up) {
                ret = Cbbs_SysInit(opt.serviceType, opt.work.c_str(), opt.cache.c_str(), opt.companyId.c_str(),
                                   opt.companyKey.c_str(), opt.appId.c_str(), opt.symbol.c_str());
            }
            if (ret == 0 && !up) {
                up = true;
                StandInsUp();
                if (!opt.user.empty()) Cbbs_Device_SetUser(opt.user.c_str(), opt.pwd.c_str());
                Cbau_Init(static_cast<uint8_t>(opt.usrSystem));
                if (opt.manual) CbbsToolTickDropTimer();
            }
            // The settings stores' owners are not linked here: the harness makes them.
            if (ret == 0) ret = CbcfgTool_Init(&Emit);
            Emit(Answer(cmd, ret).get());
        } else if (cmd == "destroy") {
            CbbsToolCbdtDown();
            CbcfgTool_Destroy();
            Cbau_Destroy();
            StandInsDown();
            up = false;
            Emit(Answer(cmd, Cbbs_SysDestroy()).get());
        } else if (cmd == "login") {
            const uint32_t ret = Cbau_Start();
            if (ret == 0) Tras_SetServerCallback(&OnServer, &OnAuther, &OnRegCid);
            Emit(Answer(cmd, ret).get());
        } else if (cmd == "logout") {
            Emit(Answer(cmd, Cbau_Stop()).get());
        } else if (cmd == "support") {
            uint32_t pid = 0;
            int on = 0;
            in >> pid >> on;
            Emit(Answer(cmd, Cbbs_SupportOnChangeFun(pid, on != 0 ? 1 : 0)).get());
        } else if (cmd == "storechange") {
            const uint64_t key = KeyOf(in);
            uint32_t type = 0, value = 0;
            in >> type >> value;
            const uint32_t ret = type == EN_MECF_CFG_TYPE_BUS      ? Mecf_CfgBusChangeFun(key, value)
                                 : type == EN_MECF_CFG_TYPE_CHARGE ? Mecf_CfgChargeChange(key, value)
                                                                   : Mecf_CfgChangeFun(key, type);
            Emit(Answer(cmd, ret).get());
        } else if (cmd == "storeerr") {
            const uint64_t key = KeyOf(in);
            uint32_t type = 0, module = 0, code = 0;
            in >> type >> module >> code;
            const uint32_t ret = type == EN_MECF_CFG_TYPE_BUS ? Mecf_BusCfgErrFun(key, module, code)
                                                              : Mecf_EngCfgErrFun(key, type, code);
            Emit(Answer(cmd, ret).get());
        } else if (cmd == "version") {
            const char *v = Cbbs_GetVersion();
            Json o = Answer(cmd, v != nullptr ? 0 : 1);
            AddStr(o.get(), "version", v);
            Emit(o.get());
        } else if (cmd == "info") {
            Info(cmd, in);
        } else if (cmd == "device") {
            Device(cmd, in);
        } else if (cmd == "bindmid") {
            std::string mid;
            in >> mid;
            const uint32_t ret = mid.empty() ? 0 : Mecf_ParamSet_BindMid(MECF_KEYID_OWNER, mid.c_str());
            const char *now = Mecf_ParamGet_BindMid(MECF_KEYID_OWNER);
            Json o = Answer(cmd, ret);
            AddStr(o.get(), "mid", now);
            Emit(o.get());
        } else if (cmd == "unbind") {
            Emit(Answer(cmd, Cbbs_CleanBBind()).get());
        } else if (cmd == "localip") {
            std::string ip;
            in >> ip;
            Emit(Answer(cmd, Cbau_SetLocalIp(ip.c_str())).get());
        } else if (cmd == "threads") {
            Threads(cmd);
        } else if (cmd == "status") {
            Status(cmd);
        } else if (cmd == "store") {
            std::string rest;
            std::getline(in >> std::ws, rest);
            MecfTool_RunHosted(rest, cmd);
        } else if (cmd == "acct") {
            Json o(CbauToolAcct(in));
            Emit(o.get());
        } else if (cmd == "tick") {
            uint32_t n = 0;
            in >> n;
            Json o(CbbsToolTick(n));
            Emit(o.get());
        } else if (cmd == "peerstate") {
            unsigned long long cid = 0;
            uint32_t state = 0;
            in >> cid >> state;
            std::thread cb([cid, state] { Cbau_PeerListProcSubStatus(cid, state); });
            cb.join();
            Emit(Answer(cmd, 0).get());
        } else if (cmd == "bus") {
            Json o(iTrd_Json_CreateObject());
            AddStr(o.get(), "cmd", cmd.c_str());
            CbcfgTool_Bus(in, o.get());
            Emit(o.get());
        } else if (cmd == "quit") {
            break;
        } else if (CbbsToolCbcdCmd(cmd, in)) {
        } else if (CbbsToolCbdtCmd(cmd, in)) {
        } else {
            Emit(Answer(cmd, 2).get());
        }
    }
    if (up) {
        CbbsToolCbdtDown();
        CbcfgTool_Destroy();
        Cbau_Stop();
        Cbau_Destroy();
        StandInsDown();
        Cbbs_SysDestroy();
    }
    return 0;
}
