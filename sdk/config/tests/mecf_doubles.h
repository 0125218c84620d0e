// Recording doubles of the store's neighbours, shared by the tests and the
// store tool: the listeners (change, error, support), the transport and
// cloud-client operations of the neighbour table, and business modules
// whose hooks record their calls and answer a scripted text.
//
// Every call goes into the store's call recorder. Business-module doubles
// occupy one of kMecfBusSlots fixed hook sets (a hook learns no module id,
// so each set is its own function instance).
#pragma once

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "mecf_int.h"

namespace mecf_doubles {

inline std::string N(uint64_t v) { return std::to_string(v); }

inline void OnChange(uint64_t k, uint32_t t, uint32_t v) { Mecf_RecordCall("listener_change", {N(k), N(t), N(v)}); }
inline void OnErr(uint64_t k, uint32_t t, uint32_t m, uint32_t c) {
    Mecf_RecordCall("listener_err", {N(k), N(t), N(m), N(c)});
}
inline void OnSupport(uint32_t m, uint64_t f) { Mecf_RecordCall("listener_support", {N(m), N(f)}); }

inline uint32_t SetUpdateState(uint64_t cid, uint32_t bits) {
    Mecf_RecordCall("Tras_SetUpdateState", {N(cid), N(bits)});
    return 0;
}
inline uint32_t SetDevBaseInfChgFlag() {
    Mecf_RecordCall("Tras_SetDevBaseInfChgFlag");
    return 0;
}
inline uint32_t SetUsrInfo(const char *user, const char *pwd) {
    // The password is a secret: only its presence is recorded.
    Mecf_RecordCall("Tras_SetUsrInfo", {user != nullptr ? user : "", pwd != nullptr ? "***" : ""});
    return 0;
}
inline uint32_t SetUpdateSecret() {
    Mecf_RecordCall("Mecs_SetUpdateSecret");
    return 0;
}

inline uint32_t SetGetMsgServAddr() {
    Mecf_RecordCall("Tras_SetGetMsgServAddr");
    return 0;
}

inline const stru_MECF_EXT_FUNCS &ExtTable() {
    static stru_MECF_EXT_FUNCS t;
    t.Tras_SetUpdateState = &SetUpdateState;
    t.Tras_SetDevBaseInfChgFlag = &SetDevBaseInfChgFlag;
    t.Tras_SetUsrInfo = &SetUsrInfo;
    t.Mecs_SetUpdateSecret = &SetUpdateSecret;
    t.Tras_SetGetMsgServAddr = &SetGetMsgServAddr;
    return t;
}

// Registers the listeners (the support listener needs a started store) and
// the neighbour doubles.
inline void Install() {
    Mecf_RegCfgChangeFun(&OnChange);
    Mecf_RegCfgErrFun(&OnErr);
    Mecf_RegSupportChangeFun(&OnSupport);
    Mecf_SetExtFuncs(&ExtTable());
}

inline void Remove() {
    Mecf_RegCfgChangeFun(nullptr);
    Mecf_RegCfgErrFun(nullptr);
    Mecf_ClearExtFuncs(&ExtTable());
}

// ---- business-module doubles ----
constexpr int kMecfBusSlots = 4;

struct BusSlot {
    uint32_t uiModuleId = 0;
    std::string ulText;  // what the upload hook writes
};
inline std::array<BusSlot, kMecfBusSlots> g_busSlots;

template <int S>
uint32_t Dl(uint64_t k, uint32_t flag, uint32_t src, const char *text) {
    Mecf_RecordCall("hook_dl", {N(g_busSlots[S].uiModuleId), N(k), N(flag), N(src), text != nullptr ? text : ""});
    return 0;
}
template <int S>
uint32_t Ul(uint64_t k, uint32_t type, uint32_t size, char *buf) {
    Mecf_RecordCall("hook_ul", {N(g_busSlots[S].uiModuleId), N(k), N(type), N(size)});
    const std::string &t = g_busSlots[S].ulText;
    if (buf == nullptr || size == 0 || t.size() >= size) return 0;
    memcpy(buf, t.c_str(), t.size() + 1);
    return static_cast<uint32_t>(t.size());
}
template <int S>
uint32_t Del(uint64_t k) {
    Mecf_RecordCall("hook_del", {N(g_busSlots[S].uiModuleId), N(k)});
    return 0;
}

struct Hooks {
    PFUN_MECF_CFG_DL dl;
    PFUN_MECF_CFG_UL ul;
    PFUN_MECF_CFG_DEL del;
};
constexpr std::array<Hooks, kMecfBusSlots> kHooks = {
    Hooks{&Dl<0>, &Ul<0>, &Del<0>}, Hooks{&Dl<1>, &Ul<1>, &Del<1>}, Hooks{&Dl<2>, &Ul<2>, &Del<2>},
    Hooks{&Dl<3>, &Ul<3>, &Del<3>}};

// Registers a module double (the slot of that module id, or a free one).
inline uint32_t RegisterModule(uint32_t uiModuleId, const char *pucName, const std::string &ulText) {
    int slot = -1;
    for (int i = 0; i < kMecfBusSlots && slot < 0; ++i) {
        if (g_busSlots[i].uiModuleId == uiModuleId) slot = i;
    }
    for (int i = 0; i < kMecfBusSlots && slot < 0; ++i) {
        if (g_busSlots[i].uiModuleId == 0) slot = i;
    }
    if (slot < 0) return COS_ERR;
    const Hooks &h = kHooks[static_cast<size_t>(slot)];
    const uint32_t rc = Mecf_RegCfgFun(uiModuleId, pucName, h.dl, h.ul, h.del);
    if (rc == COS_OK) g_busSlots[static_cast<size_t>(slot)] = {uiModuleId, ulText};
    return rc;
}

inline void ResetModules() { g_busSlots = {}; }

}  // namespace mecf_doubles
