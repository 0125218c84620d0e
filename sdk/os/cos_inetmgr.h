// The OS layer's socket side and its host-name cache.
//
// Cos_InetMgrInit starts the platform's sockets (inet slot 0), the TLS
// library and the thread "Cos_InetMgr"; Cos_InetMgrDeInit stops them in the
// reverse order. Name resolution never runs in the asking thread: callers of
// Cos_InetGetHostByName read the cache, and the thread resolves new names and
// refreshes old ones (every 2000 s) through inet slot 14.
//
// One lock guards the cache list, its entries and the local IP text; it is
// never held while a name is resolved (resolution fills a scratch array that
// is stored under the lock). Entries live until Cos_InetMgrDeInit; callers
// copy addresses out and never keep an entry.
#pragma once

#include <cstdint>

#include "cos_inet.h"
#include "cos_list.h"
#include "cos_types.h"

constexpr uint32_t COS_INET_LOCALIP_LEN = 128;     // text of at most 127 characters
constexpr uint32_t COS_INETMGR_WAIT_STEP_MS = 200; // a new name is awaited in such steps
constexpr uint32_t COS_INETMGR_WAIT_STEPS = 5;     // ... at most five: about one second
constexpr int64_t COS_INETMGR_REFRESH_S = 2000;    // a resolved name is resolved again after this

// A cached host name. Allocated zeroed with COS_MALLOCCLR, freed with free().
struct stru_COS_INET_HOSTNODE {
    char *pucName;                   // as the caller gave it (exact match, case included)
    int64_t tResolveTime;            // seconds since 1970; 0: no valid resolution
    stru_COS_INET_IPARRAY stIpArray;
    stru_COS_LIST_NODE stNode;
    // Monotonic ms tick of the last resolution: the refresh age counts from
    // it, so a step of the wall clock neither delays nor hurries a refresh.
    uint32_t uiResolveTick;
};

uint32_t Cos_InetMgrInit();
uint32_t Cos_InetMgrDeInit();
uint32_t Cos_InetSetLocalIp(const char *pucLocalIp);
// 0: the cached addresses, wait flag 0. 1: not resolved within about one
// second (wait flag 1), no memory, or the socket side not started. 2: NULL.
uint32_t Cos_InetGetHostByName(const char *pucName, stru_COS_INET_IPARRAY *pstIpArrayInfo, COS_BOOL *pbOutWait);
// Resolves one entry's name into its address array; 0 when an address was found.
uint32_t Cos_InetGetHostAddrNode(stru_COS_INET_HOSTNODE *pstNode);
// Body of "Cos_InetMgr".
uint32_t Cos_InetMgrProc(void *pvArg);

// For tests: the stored local IP text (copied into 128 bytes) and the number
// of cached names.
uint32_t Cos_InetGetLocalIpText(char *pucOut);
uint32_t Cos_InetMgrGetHostCount();
