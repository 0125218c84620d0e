// cbbs_tool's "acct" command: one account operation a line, with a fresh
// request id; its report reaches the module-3 stand-in, which prints it.
//
//   acct login email|mobile ACCOUNT PW | login code MOBILE CODE | login third SYMBOL ACCOUNT PW
//   acct logout | regist email ACCOUNT PW | regist mobile MOBILE PW CODE
//   acct vcode regist|service MOBILE | bind mobile|email TO CODE
//   acct findpw EMAIL | resetpw MOBILE NEWPW CODE | taskpoint ID | totalpoint
//   acct add CID USER PW | update CID USER PW | delete CID | refresh
//   acct bindcid CID | unbindcid CID | testmail ADDRESS [PARAM...] | transfer FROMCID TOCID
//   acct usrinf NICKNAME CITY SEX MARRIED | midacct MID
//   acct mempw 0|1 | autologin 0|1 | session SID
//   acct list        the peer list copy, without passwords
//   acct file        whether "cbau.cfg" and "cbau.tmp" exist
//   acct authed      whether the module saw the device registered (its timer runs only then)
// Answer: {"cmd":"acct","op":OP,"reqid":N,"ret":R} (plus "peers", the files or "authed").
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cbau.h"
#include "cos_mem.h"
#include "itrd_json.h"
#include "mecf.h"

namespace {

void Num(ITRD_JSON *o, const char *n, double v) { iTrd_Json_AddItemToObject(o, n, iTrd_Json_CreateNumber(v)); }
void Str(ITRD_JSON *o, const char *n, const std::string &v) {
    iTrd_Json_AddItemToObject(o, n, iTrd_Json_CreateString(v.c_str()));
}
uint64_t Cid(const std::string &s) { return std::strtoull(s.c_str(), nullptr, 10); }
uint32_t U32(const std::string &s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }
bool Exists(const char *name) {
    char c = 0;
    return Mecf_LoadBusCfg(MECF_KEYID_OWNER, name, 0, &c) != 0;
}
stru_CBAU_PEER_INF Peer(const std::vector<std::string> &a) {
    stru_CBAU_PEER_INF p{};
    p.llCid = Cid(a.size() > 0 ? a[0] : "");
    std::snprintf(p.aucUsr, sizeof(p.aucUsr), "%s", a.size() > 1 ? a[1].c_str() : "");
    std::snprintf(p.aucPasswd, sizeof(p.aucPasswd), "%s", a.size() > 2 ? a[2].c_str() : "");
    return p;
}

}  // namespace

ITRD_JSON *CbauToolAcct(std::istringstream &in) {
    std::string op;
    in >> op;
    std::vector<std::string> a;
    for (std::string w; in >> w;) a.push_back(w);
    while (a.size() < 5) a.emplace_back();
    const char *a0 = a[0].c_str(), *a1 = a[1].c_str(), *a2 = a[2].c_str(), *a3 = a[3].c_str();
    ITRD_JSON *o = iTrd_Json_CreateObject();
    Str(o, "cmd", "acct");
    Str(o, "op", op);
    uint32_t id = 0;
    Cbau_GetRequestId(&id);
    uint32_t ret = 0;
    if (op == "login") {
        if (a[0] == "email") ret = Cbau_UsrLoginByEmail(a1, a2, id);
        else if (a[0] == "mobile") ret = Cbau_UsrLoginByMobile(a1, a2, id);
        else if (a[0] == "code") ret = Cbau_UsrLoginByVerifycode(a1, a2, id);
        else if (a[0] == "third") ret = Cbau_UsrLoginByThirdSymBol(a1, a2, a3, id);
        else ret = 2;
    } else if (op == "logout") {
        ret = Cbau_UsrLogout(id);
    } else if (op == "regist") {
        ret = a[0] == "email" ? Cbau_UsrRegstByEmail(a1, a2, id) : Cbau_UsrRegstByMobile(a1, a2, a3, id);
    } else if (op == "vcode") {
        ret = a[0] == "regist" ? Cbau_UsrGetRegstVerifycode(a1, id) : Cbau_UsrGetServiceVerifycode(a1, id);
    } else if (op == "bind") {
        ret = a[0] == "mobile" ? Cbau_UsrBindMobile(a1, a2, id) : Cbau_UsrBindEmail(a1, a2, id);
    } else if (op == "findpw") {
        ret = Cbau_UsrFindPassWdByEmail(a0, id);
    } else if (op == "resetpw") {
        ret = Cbau_UsrRestPassWdByPhone(a0, a1, a2, id);
    } else if (op == "taskpoint") {
        ret = Cbau_UsrGetOneTaskPoint(U32(a[0]), id);
    } else if (op == "totalpoint") {
        ret = Cbau_SynTotalPoint(id);
    } else if (op == "add" || op == "update") {
        const stru_CBAU_PEER_INF p = Peer(a);
        ret = op == "add" ? Cbau_UsrAddPeerCid(id, &p) : Cbau_UsrUpdatePeerCid(id, &p);
    } else if (op == "delete") {
        ret = Cbau_UsrDeletePeerCid(Cid(a[0]), id);
    } else if (op == "refresh") {
        ret = Cbau_UsrFreshPeerCidlist(id);
    } else if (op == "bindcid") {
        ret = Cbau_BindZelCid(Cid(a[0]), id);
    } else if (op == "unbindcid") {
        ret = Cbau_UnBindZelCid(Cid(a[0]), id);
    } else if (op == "testmail") {
        std::vector<const char *> params;
        for (size_t i = 1; i < a.size(); ++i) {
            if (!a[i].empty()) params.push_back(a[i].c_str());
        }
        ret = Cbau_SendTestEmail(a0, params.data(), static_cast<uint32_t>(params.size()), id);
    } else if (op == "transfer") {
        ret = Cbau_TransferBusiness(Cid(a[0]), Cid(a[1]), id);
    } else if (op == "usrinf") {
        stru_CBAU_USR_INF u{};
        std::snprintf(u.aucNickname, sizeof(u.aucNickname), "%s", a0);
        std::snprintf(u.aucCity, sizeof(u.aucCity), "%s", a1);
        u.uiSex = U32(a[2]);
        u.uiMarried = U32(a[3]);
        ret = Cbau_SetUsrInf(id, &u);
    } else if (op == "midacct") {
        ret = Cbau_GetCidBindAccountInf(a0, id);
    } else if (op == "mempw") {
        ret = Cbau_SetMemoryUsrPasswdFlag(U32(a[0]));
    } else if (op == "autologin") {
        ret = Cbau_SetAutoLoginFlag(U32(a[0]));
    } else if (op == "session") {
        ret = Cbau_SetUsrSessionId(a0);
    } else if (op == "save") {
        ret = Cbau_SaveCfg(Cbau_GetMgr(), 1);
    } else if (op == "list") {
        stru_CBAU_PEER_INF *list = nullptr;
        uint32_t n = 0;
        ret = Cbau_GetPeerCidlist(&list, &n);
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        for (uint32_t i = 0; i < n; ++i) {
            ITRD_JSON *e = iTrd_Json_CreateObject();
            Str(e, "cid", std::to_string(list[i].llCid));
            Str(e, "usr", list[i].aucUsr);
            Num(e, "insys", list[i].uiInSysFlag);
            iTrd_Json_AddItemToArray(arr, e);
        }
        if (list != nullptr) COS_FREE(list);
        iTrd_Json_AddItemToObject(o, "peers", arr);
    } else if (op == "file") {
        Num(o, "cfg", Exists("cbau.cfg") ? 1 : 0);
        Num(o, "tmp", Exists("cbau.tmp") ? 1 : 0);
    } else if (op == "authed") {
        Num(o, "authed", Cbau_GetMgr()->ucAutherOk.load());
    } else {
        ret = 2;
    }
    Num(o, "reqid", id);
    Num(o, "ret", ret);
    return o;
}
