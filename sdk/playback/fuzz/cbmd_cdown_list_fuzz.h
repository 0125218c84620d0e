// Fuzz entry of the cloud event lists' reply reader, for the fuzz target and
// the tests only. Defined in cbmd_cdown_list.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the bytes as one deciphered event-list reply into a day of three
// known events, as the player thread does when a query answered: the first
// byte picks the request's shape (page, page size, camera, status filter,
// with or without the newer-events marker), the rest is the reply. The day
// stays within its bounds (at most 4,320 events, whole texts), the page
// within its size. Returns the reader's result (-2 .. 1).
int32_t Cbmd_CDown_List_FuzzOne(const uint8_t *pucData, size_t size);
