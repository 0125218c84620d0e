// Fuzz entry of the peer-command receive path, for the fuzz target and the
// tests only: no caller of the configuration library sees it. Defined in
// mecf_cmd.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The key id the fuzzed commands come from; the caller makes it a known,
// authenticated peer of a started store.
constexpr uint64_t MECF_CMD_FUZZ_PEER = 77;

// Runs the text through the receive path as received from that peer
// (answers stay queued as jobs). 1 when it was handled, 0 when refused.
int32_t Mecf_Cmd_FuzzOne(const uint8_t *pucData, size_t size);
