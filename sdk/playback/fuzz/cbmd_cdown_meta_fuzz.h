// Fuzz entries of the cloud download's readers of service replies and
// cache files, for the fuzz target and the tests only. Defined in
// cbmd_cdown_eid.cpp and cbmd_cdown_icon.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes as an event-details reply, a file-URL reply and an ".inf"
// cache file (written under the cache path of a scratch peer 0, which the
// OS layer must have). The reply's entry count (or -1 unusable, -2 status
// 102, 0 none); -3 when an accepted entry or file breaks a rule it must
// keep (a negative or inverted range, an unsafe file id, a count that does
// not match the file's size).
int32_t Cbmd_CDown_Eid_FuzzOne(const uint8_t *pucData, size_t size);
// The bytes (at most 2,048) as a picture reply's head: 1 parsed, 0 no
// blank line, -1 for a result out of bounds.
int32_t Cbmd_CDown_IconHead_FuzzOne(const uint8_t *pucData, size_t size);
