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

uint32_t TrasStream_Free(stru_TRAS_STREAM *pstStream) {
    COS_FREE(pstStream);
    return COS_OK;
}

uint32_t TrasStream_FreeFileHandle(stru_TRAS_FILEHANDLE *pstHandle) {
    COS_FREE(pstHandle);
    return COS_OK;
}
