/*
 * Turns command-line flag pairs either into edits of the caller's deployment record, which is held
 * by reference and changed at once, or into seeds: closures that write store values later, once
 * the store is up. Take is called for each pair; Finish is called once after the last one and
 * appends the user and CID seeds, so these come after every seed that Take added. TrasToolSetValue
 * sends a "--set" pair to the numeric or the text setter of the store.
 */
#include "tras_tool_flags.h"

#include <cstdio>
#include <cstdlib>

#include "cos_sys.h"
#include "mecf.h"
#include "tras_test_store.h"

void TrasToolSetValue(uint64_t keyId, const std::string &field, const std::string &value) {
    // These must match the names that SetNum knows. Any other name goes to SetText, which fails on
    // an unknown one.
    static const char *const kNums[] = {"language", "auth_status", "auth_time", "os_type",
                                        "auth_region", "request_region", "regist"};
    for (const char *n : kNums) {
        if (field == n) {
            // "now" gives the current time, for example for auth_time. Anything else is read as
            // decimal; text that is not a number gives 0.
            const uint32_t v = value == "now" ? static_cast<uint32_t>(Cos_Time())
                                              : static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
            TrasTestStore_SetNum(keyId, field, v);
            return;
        }
    }
    TrasTestStore_SetText(keyId, field, value);
}

bool TrasToolFlags::Take(const std::string &a, const char *v, Seeds &seeds) {
    if (a == "--lookup-host") {
        // Each host array has two slots. A third host is refused, just as an unknown flag is.
        if (lookupHosts_ >= 2) return false;
        // snprintf cuts the host to TRAS_HOST_LEN and always ends it with a NUL.
        std::snprintf(cfg_.acLookupHost[lookupHosts_++], TRAS_HOST_LEN, "%s", v);
    } else if (a == "--lookup-ip") {
        std::snprintf(cfg_.acLookupIp, TRAS_HOST_LEN, "%s", v);
    } else if (a == "--lookup-port") {
        // A port that is not a number gives 0; one above 65535 wraps, so 70000 becomes 4464.
        cfg_.usLookupPort = static_cast<uint16_t>(std::atoi(v));
    } else if (a == "--auth-host") {
        if (authHosts_ >= 2) return false;
        std::snprintf(cfg_.acAuthHost[authHosts_++], TRAS_HOST_LEN, "%s", v);
    } else if (a == "--auth-port") {
        cfg_.usAuthPort = static_cast<uint16_t>(std::atoi(v));
    } else if (a == "--user") {
        user_ = v;
    } else if (a == "--pwd") {
        pwd_ = v;
    } else if (a == "--cid") {
        cid_ = std::strtoull(v, nullptr, 10);
    } else if (a == "--cpass") {
        cpass_ = v;
    } else if (a == "--country") {
        // The value is copied into the closure because the seed runs after Take has returned.
        seeds.push_back([t = std::string(v)] { TrasTestStore_SetCountryId(MECF_KEYID_OWNER, t); });
    } else if (a == "--language") {
        seeds.push_back([n = static_cast<uint32_t>(std::atoi(v))] { TrasTestStore_SetLanguage(MECF_KEYID_OWNER, n); });
    } else if (a == "--upnp") {
        // Any nonzero number is stored as 1.
        cfg_.ucUpnpEnable = static_cast<uint8_t>(std::atoi(v) != 0);
    } else if (a == "--comm-addr") {
        seeds.push_back([t = std::string(v)] { TrasTestStore_SetText(MECF_KEYID_OWNER, "comm_serv", t); });
    } else if (a == "--authed") {
        // Authenticated before (status 1 now): the auther is ready without
        // the auth server, as on a restart.
        if (std::atoi(v) != 0) {
            // Added only for a nonzero value; "--authed 0" seeds nothing.
            seeds.push_back([] {
                Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, static_cast<uint32_t>(Cos_Time()));
                TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, "127.0.0.1:9");
            });
        }
    } else if (a == "--lan-broadcast") {
        std::snprintf(cfg_.acLanBroadcast, sizeof(cfg_.acLanBroadcast), "%s", v);
    } else if (a == "--name") {
        seeds.push_back([t = std::string(v)] { Mecf_ParamSet_DevName(MECF_KEYID_OWNER, t.c_str()); });
    } else if (a == "--set") {
        const std::string kv = v;
        const size_t eq = kv.find('=');
        // A value without '=' is refused. "a=b=c" splits at the first '=', giving field "a" and
        // value "b=c".
        if (eq == std::string::npos) return false;
        seeds.push_back([f = kv.substr(0, eq), val = kv.substr(eq + 1)] { TrasToolSetValue(MECF_KEYID_OWNER, f, val); });
    } else {
        return false;
    }
    return true;
}

void TrasToolFlags::Finish(Seeds &seeds) const {
    // The user seed is always added, with empty strings when no --user or --pwd was given. The CID
    // seed is added only for a nonzero CID.
    seeds.push_back([user = user_, pwd = pwd_] { TrasTestStore_SetUser(MECF_KEYID_OWNER, user, pwd); });
    if (cid_ != 0) seeds.push_back([cid = cid_, cpass = cpass_] { TrasTestStore_SetCid(cid, cpass); });
}
