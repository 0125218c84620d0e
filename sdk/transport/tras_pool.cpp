// Pools of the transport base: socket buffers and the slot, channel, stream
// and file-handle records.
//
// Each record pool is a list of free records under its own mutex; an empty
// pool is refilled 5 records at a time, the socket-buffer pool 10 buffers at
// a time, so steady operation allocates nothing. Records are plain data,
// allocated zeroed with COS_MALLOCCLR and released with free() only when the
// base is destroyed (the Clear functions). A popped record is zeroed and
// belongs to its taker until it is pushed back.
#include <atomic>
#include <cstring>

#include "cos_log.h"
#include "cos_mem.h"
#include "tras_base.h"
#include "tras_int.h"
#include "tras_stream.h"

namespace {

// Counts refill events, not records: one per empty-pool batch in PopRecord and one per
// Tras_Malloc_SockBuf call, whatever its count; TrasBase_PoolAllocCount reports it. Relaxed order
// is enough because nothing else is ordered against this tally.
std::atomic<uint64_t> g_poolAllocs{0};

// Takes the head of a pool's free list. When the list is empty it first refills it with
// TRAS_RECORD_BATCH zeroed records, all under the pool's mutex. If an allocation fails mid-batch,
// pucErr is logged once and the records already made are kept; if not even one was made, the take
// finds nothing and the caller gets null. T needs a stNode field whose data pointer is the record
// itself.
template <class T>
T *PopRecord(stru_TRAS_POOL &pool, const char *pucErr) {
    T *rec = nullptr;
    {
        CosLockGuard lock(&pool.hMutex);
        if (pool.stFree.uiCount == 0) {
            g_poolAllocs.fetch_add(1, std::memory_order_relaxed);
            for (uint32_t i = 0; i < TRAS_RECORD_BATCH; ++i) {
                T *fresh = static_cast<T *>(COS_MALLOCCLR(sizeof(T)));
                if (fresh == nullptr) {
                    COS_LOG_ERR(TRAS_LOGSTR, "%s", pucErr);
                    break;
                }
                Cos_list_NodeInit(&fresh->stNode, fresh);
                Cos_List_NodeAddTail(&pool.stFree, &fresh->stNode);
            }
        }
        rec = static_cast<T *>(Cos_list_NodeTakeHead(&pool.stFree));
    }
    // Zeroing runs after the lock is released: the record is already off the free list, so only
    // the caller can reach it. It also wipes stNode and whatever the previous taker left behind.
    if (rec != nullptr) std::memset(static_cast<void *>(rec), 0, sizeof(T));
    return rec;
}

// Returns a record to the head of the free list, so the most recently freed record is handed out
// next. The node is initialised again because the taker may have linked it into another list or
// zeroed it. Nothing checks whether the record is already free, so each popped record must be
// pushed once.
template <class T>
void PushRecord(stru_TRAS_POOL &pool, T *rec) {
    CosLockGuard lock(&pool.hMutex);
    Cos_list_NodeInit(&rec->stNode, rec);
    Cos_List_NodeAddHead(&pool.stFree, &rec->stNode);
}

// Frees every record of a pool through the given release function.
template <class T, class F>
void ClearPool(stru_TRAS_POOL &pool, F release) {
    // Only records sitting in the free list are freed; records still held by takers are not on it
    // and stay allocated.
    CosLockGuard lock(&pool.hMutex);
    while (T *rec = static_cast<T *>(Cos_list_NodeTakeHead(&pool.stFree))) release(rec);
}

// Clears only the read window; pstNext and the data bytes are left as they are.
void ResetOne(stru_TRAS_SOCKBUF *pstBuf) {
    pstBuf->usOffset = 0;
    pstBuf->usLen = 0;
}

}  // namespace

uint64_t TrasBase_PoolAllocCount() { return g_poolAllocs.load(std::memory_order_relaxed); }

stru_TRAS_SLOT *TrasBase_PopSlot() {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return nullptr;
    // PopRecord left iSock at zero, which reads as descriptor 0, so a fresh slot is marked as
    // having no socket.
    stru_TRAS_SLOT *slot = PopRecord<stru_TRAS_SLOT>(base->stSlotPool, "Malloc Slot Pool Error.");
    if (slot != nullptr) slot->iSock = COS_INVALID_SOCKET;
    return slot;
}

uint32_t TrasBase_PushSlot(stru_TRAS_SLOT *pstSlot) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr || pstSlot == nullptr) return COS_ERR;
    PushRecord(base->stSlotPool, pstSlot);
    return COS_OK;
}

stru_TRAS_CHANNEL *TrasBase_PopChannel() {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return nullptr;
    stru_TRAS_CHANNEL *ch = PopRecord<stru_TRAS_CHANNEL>(base->stChannelPool, "Malloc Channel Pool Error.");
    // usChannelCount counts channel records taken from the pool; TrasChannel_Create refuses new
    // channels once it reaches TRAS_CHANNEL_TOTAL_MAX.
    if (ch != nullptr) base->usChannelCount.fetch_add(1, std::memory_order_relaxed);
    return ch;
}

uint32_t TrasBase_PushChannel(stru_TRAS_CHANNEL *pstChannel) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr || pstChannel == nullptr) return COS_ERR;
    PushRecord(base->stChannelPool, pstChannel);
    // Decrements with a floor at zero. compare_exchange_weak reloads n on failure, so the loop
    // retries against the current value, and a count already at 0 stays 0 instead of wrapping to
    // 65535.
    uint16_t n = base->usChannelCount.load(std::memory_order_relaxed);
    while (n > 0 && !base->usChannelCount.compare_exchange_weak(n, static_cast<uint16_t>(n - 1))) {
    }
    return COS_OK;
}

stru_TRAS_STREAM *TrasBase_PopStream() {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return nullptr;
    stru_TRAS_STREAM *st = PopRecord<stru_TRAS_STREAM>(base->stStreamPool, "Malloc Stream Channel Pool Error.");
    if (st != nullptr) base->uiStreamCount.fetch_add(1, std::memory_order_relaxed);
    return st;
}

uint32_t TrasBase_PushStream(stru_TRAS_STREAM *pstStream) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr || pstStream == nullptr) return COS_ERR;
    PushRecord(base->stStreamPool, pstStream);
    // The same floor-at-zero decrement as for channels, applied to the 32-bit stream count.
    uint32_t n = base->uiStreamCount.load(std::memory_order_relaxed);
    while (n > 0 && !base->uiStreamCount.compare_exchange_weak(n, n - 1)) {
    }
    return COS_OK;
}

stru_TRAS_FILEHANDLE *TrasBase_PopFileHandle() {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return nullptr;
    return PopRecord<stru_TRAS_FILEHANDLE>(base->stFileHandlePool, "Malloc Stream FileHandle Pool Error.");
}

uint32_t TrasBase_PushFileHandle(stru_TRAS_FILEHANDLE *pstHandle) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr || pstHandle == nullptr) return COS_ERR;
    pstHandle->ucReading = 0;  // a pooled handle reads nothing
    PushRecord(base->stFileHandlePool, pstHandle);
    return COS_OK;
}

void TrasBase_ClearSlotPool(stru_TRAS_BASE *pstBase) {
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    ClearPool<stru_TRAS_SLOT>(pstBase->stSlotPool, [](stru_TRAS_SLOT *s) { COS_FREE(s); });
}

void TrasBase_ClearChannelPool(stru_TRAS_BASE *pstBase) {
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    ClearPool<stru_TRAS_CHANNEL>(pstBase->stChannelPool, [](stru_TRAS_CHANNEL *c) { COS_FREE(c); });
}

void TrasBase_ClearStreamPool(stru_TRAS_BASE *pstBase) {
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    ClearPool<stru_TRAS_STREAM>(pstBase->stStreamPool, [](stru_TRAS_STREAM *s) { COS_FREE(s); });
}

void TrasBase_ClearFileHandlePool(stru_TRAS_BASE *pstBase) {
    COS_LOG_INFO(TRAS_LOGSTR, "[%s, %d]", __FUNCTION__, __LINE__);
    ClearPool<stru_TRAS_FILEHANDLE>(pstBase->stFileHandlePool, [](stru_TRAS_FILEHANDLE *h) { COS_FREE(h); });
}

// Frees a channel record outright: it does not go back to the pool and usChannelCount is not
// lowered.
uint32_t TrasBase_FreeChannel(stru_TRAS_CHANNEL *pstChannel) {
    if (pstChannel == nullptr) return COS_ERR;
    COS_FREE(pstChannel);
    return COS_OK;
}

// Socket buffers.

stru_TRAS_SOCKBUF *Tras_Malloc_SockBuf(uint32_t uiNum) {
    // Builds a singly linked chain by keeping a pointer to the last pstNext. On an allocation
    // failure it stops and returns the buffers made so far, which is null when the first one fails
    // or uiNum is 0.
    stru_TRAS_SOCKBUF *head = nullptr;
    stru_TRAS_SOCKBUF **tail = &head;
    for (uint32_t i = 0; i < uiNum; ++i) {
        auto *buf = static_cast<stru_TRAS_SOCKBUF *>(COS_MALLOCCLR(sizeof(stru_TRAS_SOCKBUF)));
        if (buf == nullptr) {
            COS_LOG_ERR(TRAS_LOGSTR, "Malloc SockBuf Error. Have Malloc %d/%d SockBuf", static_cast<int>(i),
                        static_cast<int>(uiNum));
            break;
        }
        *tail = buf;
        tail = &buf->pstNext;
    }
    g_poolAllocs.fetch_add(1, std::memory_order_relaxed);
    return head;
}

// Allocates uiNum buffers and hangs them after the last buffer of pstChain; a null chain returns
// null and allocates nothing.
stru_TRAS_SOCKBUF *Tras_Malloc_SockBuf_Follow(stru_TRAS_SOCKBUF *pstChain, uint32_t uiNum) {
    if (pstChain == nullptr) return nullptr;
    TrasBase_LinkSockBuf(pstChain, Tras_Malloc_SockBuf(uiNum));
    return pstChain;
}

// Walks to the last buffer, so the cost grows with the chain's length; pstTail may be null.
uint32_t TrasBase_LinkSockBuf(stru_TRAS_SOCKBUF *pstChain, stru_TRAS_SOCKBUF *pstTail) {
    if (pstChain == nullptr) return COS_ERR;
    while (pstChain->pstNext != nullptr) pstChain = pstChain->pstNext;
    pstChain->pstNext = pstTail;
    return COS_OK;
}

stru_TRAS_SOCKBUF *TrasBase_PopSockBuf(stru_TRAS_SOCKBUF **ppstPool) {
    if (ppstPool == nullptr || *ppstPool == nullptr) return nullptr;
    stru_TRAS_SOCKBUF *buf = *ppstPool;
    // Before the last buffer is popped, a fresh batch is hung behind it, so the pool stays
    // non-empty: a pool of one buffer hands that buffer out and keeps TRAS_SOCKBUF_BATCH new ones.
    // If that allocation fails, the pool becomes null and later pops return null.
    if (buf->pstNext == nullptr) buf->pstNext = Tras_Malloc_SockBuf(TRAS_SOCKBUF_BATCH);
    *ppstPool = buf->pstNext;
    buf->pstNext = nullptr;
    ResetOne(buf);
    return buf;
}

// Each buffer is pushed on the pool head in turn, so a chain A, B, C lands in the pool as C, B, A
// ahead of the old head.
uint32_t TrasBase_PushSockBuf(stru_TRAS_SOCKBUF **ppstPool, stru_TRAS_SOCKBUF *pstChain) {
    if (ppstPool == nullptr) return COS_ERR_PARAM;
    while (pstChain != nullptr) {
        stru_TRAS_SOCKBUF *next = pstChain->pstNext;
        ResetOne(pstChain);
        pstChain->pstNext = *ppstPool;
        *ppstPool = pstChain;
        pstChain = next;
    }
    return COS_OK;
}

// Keeps the first buffer, emptied, and frees every buffer after it.
uint32_t TrasBase_ResetSockBuf(stru_TRAS_SOCKBUF *pstChain) {
    if (pstChain == nullptr) return COS_ERR;
    ResetOne(pstChain);
    TrasBase_FreeSockBuf(&pstChain->pstNext);
    return COS_OK;
}

uint32_t TrasBase_FreeSockBuf(stru_TRAS_SOCKBUF **ppstChain) {
    if (ppstChain == nullptr) return COS_ERR_PARAM;
    stru_TRAS_SOCKBUF *buf = *ppstChain;
    while (buf != nullptr) {
        stru_TRAS_SOCKBUF *next = buf->pstNext;
        COS_FREE(buf);
        buf = next;
    }
    *ppstChain = nullptr;
    return COS_OK;
}

// PopSockBuf and PushSockBuf take no lock themselves; these two wrappers hold hSockBufMutex around
// the base's shared buffer pool.
stru_TRAS_SOCKBUF *TrasBase_TakeSockBuf(stru_TRAS_BASE *pstBase) {
    CosLockGuard lock(&pstBase->hSockBufMutex);
    return TrasBase_PopSockBuf(&pstBase->pstSockBufPool);
}

void TrasBase_GiveSockBuf(stru_TRAS_BASE *pstBase, stru_TRAS_SOCKBUF *pstChain) {
    CosLockGuard lock(&pstBase->hSockBufMutex);
    TrasBase_PushSockBuf(&pstBase->pstSockBufPool, pstChain);
}
