// In-memory stand-in for the configuration store operations the transport
// and the account client call, with the store's names and signatures, until
// the store library is linked. Records: the own device (key id -1, always
// there) and peers added with Mecf_AddKeyId or a seed. Texts live in fixed
// 256-byte fields that getters hand out, as the store does. One mutex
// guards everything; the neighbour table registered through
// Mecf_SetExtFuncs is kept for tests to call and read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tras_mecf.h"

// Back to an empty own record, no peers, no registered neighbour functions.
void TrasFakeMecf_Reset();
// Any text value by its field name ("user", "pwd", "country_id", "isp_id",
// "auth_serv", "user_serv", "info_serv", "push_serv", "cloud_serv",
// "comm_serv", "company_id", "company_key", "app_id", "symbol", "cpass",
// "plat_version", "area_id", "region_id", "city_id", "county_id", "ip").
void TrasFakeMecf_SetText(uint64_t llidKeyId, const std::string &field, const std::string &value);
std::string TrasFakeMecf_Text(uint64_t llidKeyId, const std::string &field);
// Any number by its field name ("language", "auth_status", "auth_time",
// "regist", "os_type", "auth_region", "request_region", "service",
// "devinfo_ts").
void TrasFakeMecf_SetNum(uint64_t llidKeyId, const std::string &field, uint32_t value);
uint32_t TrasFakeMecf_Num(uint64_t llidKeyId, const std::string &field);
void TrasFakeMecf_SetUser(uint64_t llidKeyId, const std::string &user, const std::string &pwd);
void TrasFakeMecf_SetCid(uint64_t llidCid, const std::string &cpass);
void TrasFakeMecf_SetCountryId(uint64_t llidKeyId, const std::string &country);
void TrasFakeMecf_SetLanguage(uint64_t llidKeyId, uint32_t uiLanguage);
void TrasFakeMecf_SetPushAddr(uint64_t llidKeyId, const std::string &addr);
void TrasFakeMecf_SetAuthAddr(uint64_t llidKeyId, const std::string &addr);
void TrasFakeMecf_SetUserAddr(uint64_t llidKeyId, const std::string &addr);
void TrasFakeMecf_SetInfoAddr(uint64_t llidKeyId, const std::string &addr);
// Key ids added through Mecf_AddKeyId, in order.
std::vector<uint64_t> TrasFakeMecf_AddedKeyIds();
// The neighbour table as registered now.
stru_MECF_EXT_FUNCS &TrasFakeMecf_ExtFuncs();
