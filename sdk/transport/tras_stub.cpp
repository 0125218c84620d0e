// Stand-ins for the entry points of the transport layers still to be built:
// each records its call (name and monotonic second) and answers the way the
// base needs to keep running quietly: a failed auth-address lookup, nothing
// to receive or send. Records they are handed go back where they belong so
// nothing leaks. Each layer removes its own stand-ins when it lands.
//
// The call record is a bounded list under one mutex; the oldest calls are
// dropped first.
#include <deque>
#include <mutex>

#include "cos_mem.h"
#include "tras_int.h"

namespace {

constexpr size_t kMaxCalls = 4096;  // record of stand-in calls kept for tests and the tool

std::mutex g_callMutex;
std::deque<TrasStubCall> g_calls;

}  // namespace

void Tras_StubRecord(const char *pucName) {
    const int64_t now = Tras_GetMonoSec();
    std::lock_guard<std::mutex> lock(g_callMutex);
    if (g_calls.size() >= kMaxCalls) g_calls.pop_front();
    g_calls.push_back({pucName, now});
}

std::vector<TrasStubCall> Tras_StubCalls() {
    std::lock_guard<std::mutex> lock(g_callMutex);
    return {g_calls.begin(), g_calls.end()};
}

void Tras_StubClear() {
    std::lock_guard<std::mutex> lock(g_callMutex);
    g_calls.clear();
}

#define TRAS_STUB(ret) \
    do {                                \
        Tras_StubRecord(__FUNCTION__);  \
        return (ret);                   \
    } while (0)

uint32_t TrasTunnel_ProcessState(stru_TRAS_BASE *, int64_t) { return COS_OK; }
uint32_t TrasTunnel_ProcessSlotState(stru_TRAS_BASE *, int64_t) { return COS_OK; }
int32_t TrasTunnel_ProcessRecv(stru_TRAS_BASE *, COS_FDSET, COS_FDSET) { return 0; }
int32_t TrasTunnel_ProcessSend(stru_TRAS_BASE *, uint32_t *) { return 0; }
uint32_t TrasTunnel_ProcessEvent(stru_TRAS_BASE *) { return COS_OK; }
uint32_t TrasTunnel_StopAll(stru_TRAS_BASE *, int64_t) { TRAS_STUB(COS_OK); }
uint32_t TrasChannel_SendUpdateNotice(stru_TRAS_PEER *, uint32_t) { TRAS_STUB(COS_OK); }
int32_t TrasChannel_ParseMsg(stru_TRAS_BASE *, stru_TRAS_PEER *, const uint8_t *, uint32_t) { TRAS_STUB(0); }
// No slot layer yet: the acceptor closes the connection.
uint32_t Tras_SlotCreateServer(COS_SOCKET, uint32_t, uint16_t, stru_TRAS_SLOT **) { TRAS_STUB(COS_ERR); }

uint32_t Tras_SlotClose(stru_TRAS_SLOT **ppstSlot) {
    Tras_StubRecord(__FUNCTION__);
    if (ppstSlot == nullptr || *ppstSlot == nullptr) return COS_ERR;
    if ((*ppstSlot)->iSock != COS_INVALID_SOCKET) Cos_SocketClose((*ppstSlot)->iSock);
    TrasBase_PushSlot(*ppstSlot);
    *ppstSlot = nullptr;
    return COS_OK;
}

uint32_t TrasChannel_Destroy(stru_TRAS_BASE *, stru_TRAS_PEER *pstPeer, stru_TRAS_CHANNEL *pstChannel) {
    Tras_StubRecord(__FUNCTION__);
    CosLockGuard lock(&pstPeer->hChannelMutex);
    Cos_list_NodeRmv(&pstPeer->stChannelList, &pstChannel->stNode);
    return TrasBase_PushChannel(pstChannel);
}

uint32_t TrasStream_Free(stru_TRAS_STREAM *pstStream) {
    COS_FREE(pstStream);
    return COS_OK;
}

uint32_t TrasStream_FreeFileHandle(stru_TRAS_FILEHANDLE *pstHandle) {
    COS_FREE(pstHandle);
    return COS_OK;
}
