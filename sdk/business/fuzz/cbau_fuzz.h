// Fuzz entry of the account files' readers, for the fuzz target and the
// tests only. Defined in cbau_cfg.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes as "cbau.cfg" (read without and with the full flag) and as
// "cbau.tmp", each into an emptied record (no peers, no session), then the
// temporary list over the account file's peers. The store must be started
// (the peers' key ids go to it). The number of reads that took the text;
// -1 when a record breaks a rule it must keep: more peers than the cap, a
// peer listed twice or without CID, a text not ended within its field.
int32_t Cbau_Cfg_FuzzOne(const uint8_t *pucData, size_t size);
