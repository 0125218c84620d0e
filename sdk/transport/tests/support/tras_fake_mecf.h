// In-memory stand-in for the configuration store operations the transport
// calls, with the store's names and signatures, until the store library is
// linked. Records: the own device (key id -1, always there) and peers added
// with Mecf_AddKeyId or a seed. Texts live in fixed fields that getters hand
// out, as the store does. One mutex guards everything; the neighbour table
// registered through Mecf_SetExtFuncs is kept for tests to call and read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tras_mecf.h"

// Back to an empty own record, no peers, no registered neighbour functions.
void TrasFakeMecf_Reset();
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
