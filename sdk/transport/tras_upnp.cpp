// UPnP port mapping over miniupnpc: one attempt per request on a thread of
// its own (the flow thread never waits for a gateway), and the transport's
// result callback that stores what the gateway gave.
//
// Threads and locks: Tras_UpnpMapStart makes the request record and a
// mapping thread; the thread owns and frees the record and calls the result
// callback. Finished mapping threads are joined by the next start and by
// the transport's destroy (their handles sit in a list under
// g_threadMutex). The result callback holds the base (TrasBaseHold) and
// writes its address fields under hAddrMutex, which the publications read
// under the same mutex.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "tras_base.h"
#include "tras_int.h"

namespace {

constexpr int kDiscoverMs = 2000;          // SSDP wait for gateways
constexpr unsigned char kDiscoverTtl = 2;  // multicast hops of the search
constexpr uint32_t kThreadStack = 64 * 1024;
constexpr uint32_t kThreadPrio = 2;
constexpr uint32_t kAddrLen = 40;          // address texts miniupnpc fills
constexpr const char *kNoExtAddr = "127.0.0.1";
constexpr uint32_t kEndWaitMs = 3000;      // one discovery wait and the gateway's answers
constexpr uint32_t kEndPollMs = 20;

std::mutex g_threadMutex;
std::vector<COS_THREAD> g_threads;  // mapping threads not joined yet
std::atomic<uint32_t> g_running{0};

// Joins the mapping threads once none runs.
void JoinEnded() {
    std::lock_guard<std::mutex> lock(g_threadMutex);
    if (g_running.load() == 0) {
        for (COS_THREAD t : g_threads) Cos_ThreadDelete(t);
        g_threads.clear();
    }
}

uint32_t MapThread(void *pvArg) {
    Tras_UpnpMapProc(static_cast<stru_TRAS_UPNP_REQ *>(pvArg));
    g_running.fetch_sub(1);
    return COS_OK;
}

}  // namespace

const char *Tras_UpnpCheckProto(const stru_TRAS_UPNP_REQ *pstReq) {
    if (pstReq == nullptr) return nullptr;
    if (Cos_StrCaseCmp(pstReq->acProto, "TCP") == 0) return "TCP";
    if (Cos_StrCaseCmp(pstReq->acProto, "UDP") == 0) return "UDP";
    return nullptr;
}

uint32_t Tras_UpnpMapProc(stru_TRAS_UPNP_REQ *pstReq) {
    if (pstReq == nullptr) return COS_ERR_PARAM;
    char inPort[8];
    char extPort[8];
    Cos_Vsnprintf(inPort, sizeof(inPort), "%u", pstReq->uiInPort);
    Cos_Vsnprintf(extPort, sizeof(extPort), "%u", pstReq->uiExtPort);
    char lanAddr[kAddrLen] = {};
    char extAddr[kAddrLen] = {};
    int32_t result = 0;
    int err = 0;
    UPNPDev *devs = upnpDiscover(kDiscoverMs, nullptr, nullptr, 0, 0, kDiscoverTtl, &err);
    UPNPUrls urls{};
    IGDdatas data{};
    bool haveUrls = false;
    const char *proto = nullptr;
    if (devs == nullptr) {
        result = 1;
    } else if (UPNP_GetValidIGD(devs, &urls, &data, lanAddr, sizeof(lanAddr)) == 0) {
        result = 2;
    } else if (haveUrls = true, (proto = Tras_UpnpCheckProto(pstReq)) == nullptr) {
        std::fprintf(stderr, "invalid protocol\n");
        result = 12;
    } else {
        const char *ctl = urls.controlURL;
        const char *svc = data.first.servicetype;
        result = UPNP_GetExternalIPAddress(ctl, svc, extAddr) == 0 && extAddr[0] != '\0' ? 0 : 13;
        const int add = UPNP_AddPortMapping(ctl, svc, extPort, inPort, lanAddr, "miniupnp", proto, nullptr, nullptr);
        if (add != 0) result = add;
        char intClient[kAddrLen] = {};
        char intPort[8] = {};
        char duration[16] = {};
        const int check = UPNP_GetSpecificPortMappingEntry(ctl, svc, extPort, proto, nullptr, intClient, intPort,
                                                           nullptr, nullptr, duration);
        if (check != 0) result = check;
        if (intClient[0] != '\0') {
            std::printf("InternalIP:Port = %s:%s\n", intClient, intPort);
            std::printf("external %s:%s %s is redirected to internal %s:%s (duration=%s)\n", extAddr, extPort, proto,
                        intClient, intPort, duration);
        }
    }
    if (result != 0) Cos_Vsnprintf(extAddr, sizeof(extAddr), "%s", kNoExtAddr);
    if (haveUrls) FreeUPNPUrls(&urls);
    if (devs != nullptr) freeUPNPDevlist(devs);
    if (pstReq->pfunResult != nullptr) {
        pstReq->pfunResult(result, lanAddr, extAddr, pstReq->uiInPort, pstReq->uiExtPort, pstReq->uiUserData);
    }
    COS_FREE(pstReq);
    return COS_OK;
}

uint32_t Tras_UpnpMapStart(const char *pucProto, uint32_t uiInPort, uint32_t uiExtPort, uint32_t uiUserData,
                           PFUN_TRAS_UPNP_RESULT pfunResult) {
    JoinEnded();
    auto *req = static_cast<stru_TRAS_UPNP_REQ *>(COS_MALLOC(sizeof(stru_TRAS_UPNP_REQ)));
    if (req == nullptr) return 0;
    std::memset(req, 0, sizeof(*req));
    Cos_Vsnprintf(req->acProto, sizeof(req->acProto), "%s", pucProto != nullptr ? pucProto : "");
    req->uiInPort = uiInPort;
    req->uiExtPort = uiExtPort;
    req->uiUserData = uiUserData;
    req->pfunResult = pfunResult;
    g_running.fetch_add(1);
    COS_THREAD t = nullptr;
    if (Cos_ThreadCreate("TrasUpnpMap", kThreadPrio, kThreadStack, MapThread, req, nullptr, &t) != COS_OK) {
        g_running.fetch_sub(1);
        COS_FREE(req);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_threadMutex);
    g_threads.push_back(t);
    return 1;
}

uint32_t Tras_UpnpAddMap(const char *pucProto, uint16_t usInPort, uint16_t usExtPort, uint32_t uiUserValue,
                         PFUN_TRAS_UPNP_RESULT pfunResult) {
    return Tras_UpnpMapStart(pucProto, usInPort, usExtPort, uiUserValue, pfunResult) == 1 ? COS_OK : COS_ERR;
}

void TrasBase_OnUpnpResult(int32_t iResult, const char *pucLanAddr, const char *pucExtAddr, uint32_t uiInPort,
                           uint32_t uiExtPort, uint32_t) {
    // On the mapping thread, which the destruction does not stop: the hold
    // keeps the base from being freed under these writes.
    TrasBaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return;
    if (iResult != 0) {
        b->ucUpnpMapped.store(0, std::memory_order_release);
    } else {
        CosLockGuard lock(&b->hAddrMutex);
        std::memset(b->acLocalIp, 0, 32);
        std::memset(b->acUpnpExtIp, 0, 32);
        Cos_Vsnprintf(b->acLocalIp, 32, "%s", pucLanAddr != nullptr ? pucLanAddr : "");
        Cos_Vsnprintf(b->acUpnpExtIp, 32, "%s", pucExtAddr != nullptr ? pucExtAddr : "");
        b->usListenPort = static_cast<uint16_t>(uiInPort);
        b->usExtPort = static_cast<uint16_t>(uiExtPort);
        b->ucUpnpMapped.store(1, std::memory_order_release);
    }
    b->ucInfoPubState.store(1, std::memory_order_release);
}

void Tras_UpnpEnd() {
    // An attempt in flight finishes first (its result finds no base and is
    // dropped); one still running after the wait is left to end on its own.
    for (uint32_t waited = 0; g_running.load() != 0 && waited < kEndWaitMs; waited += kEndPollMs) Cos_Sleep(kEndPollMs);
    JoinEnded();
}
