// Fuzz entry of the viewers' custom commands, for the fuzz target and the
// tests only. Defined in server_communicator_cmd.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes as one custom-data buffer from a viewer, handled by a
// communicator of its own (never started: the commands read the defaults, a
// video port checks what it is handed, replies are kept). 1 answered, 0
// dropped; -1 when a rule breaks: a value handed to the video port that no
// command may pass on, more than one reply, a reply that is not JSON, names
// another answer, echoes another request id or has a status other than 0
// or -1.
int32_t Communicator_Cmd_FuzzOne(const uint8_t *pucData, size_t size);
