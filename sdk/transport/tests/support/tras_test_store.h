// The real configuration store under the transport's and the service
// clients' tests and the transport tool: started without its thread (no
// info-server queries, no peer commands) on the process's work folder (a
// temporary folder of the process when none is set), seeded and read back
// through the store's own setters and getters. Values are named by their
// certificate or device-information field, so a table of cases can name
// them; peers are added as key ids on first use.
#pragma once

#include <cstdint>
#include <string>

#include "mecf.h"

// A fresh store of that role (0 streamer, 1 viewer) with no values set.
// Before a base exists it also turns the gateway mapping off in the
// deployment settings: its discovery is a multicast on the host's network.
// A test that resets the store stops it at its end (after the transport,
// as the application does), so that the next test of the same process
// finds none running.
void TrasTestStore_Reset(uint32_t uiRole = EN_MECF_SERVICE_TYPE_STREAMER);
// Ends the store (the next Reset starts it again) and puts back the work
// folder and the deployment settings that the first Reset since the last
// Stop found. Harmless when no store runs.
void TrasTestStore_Stop();
// Texts: "company_id", "company_key", "app_id", "symbol", "plat_version",
// "auth_serv", "user_serv", "info_serv", "push_serv", "cloud_serv",
// "comm_serv", "country_id", "area_id", "region_id", "city_id",
// "county_id", "isp_id", "ip", "cpass" (read only; set with SetCid).
void TrasTestStore_SetText(uint64_t ullKeyId, const std::string &field, const std::string &value);
std::string TrasTestStore_Text(uint64_t ullKeyId, const std::string &field);
// Numbers: "language", "auth_status", "auth_time", "os_type",
// "auth_region", "request_region", "regist".
void TrasTestStore_SetNum(uint64_t ullKeyId, const std::string &field, uint32_t value);
uint32_t TrasTestStore_Num(uint64_t ullKeyId, const std::string &field);
void TrasTestStore_SetUser(uint64_t ullKeyId, const std::string &user, const std::string &pwd);
void TrasTestStore_SetCid(uint64_t llidCid, const std::string &cpass);
inline void TrasTestStore_SetCountryId(uint64_t k, const std::string &v) { TrasTestStore_SetText(k, "country_id", v); }
inline void TrasTestStore_SetLanguage(uint64_t k, uint32_t v) { TrasTestStore_SetNum(k, "language", v); }
inline void TrasTestStore_SetPushAddr(uint64_t k, const std::string &v) { TrasTestStore_SetText(k, "push_serv", v); }
inline void TrasTestStore_SetAuthAddr(uint64_t k, const std::string &v) { TrasTestStore_SetText(k, "auth_serv", v); }
inline void TrasTestStore_SetUserAddr(uint64_t k, const std::string &v) { TrasTestStore_SetText(k, "user_serv", v); }
inline void TrasTestStore_SetInfoAddr(uint64_t k, const std::string &v) { TrasTestStore_SetText(k, "info_serv", v); }
