// Scoped replacement of one platform-table slot: the old function comes back
// when the guard leaves scope.
//
//   CosSlot guard(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
#pragma once

#include <atomic>

template <class F>
class CosSlot {
public:
    CosSlot(std::atomic<F> &slot, F fn) : slot_(slot), old_(slot.exchange(fn)) {}
    ~CosSlot() { slot_.store(old_); }
    CosSlot(const CosSlot &) = delete;
    CosSlot &operator=(const CosSlot &) = delete;
    F old() const { return old_; }

private:
    std::atomic<F> &slot_;
    F old_;
};
template <class F>
CosSlot(std::atomic<F> &, F) -> CosSlot<F>;

#include "cos_platform.h"

// While it lives, mutex creations through the platform slot succeed for the
// first `allowed` calls and fail after that: injects a failed creation at a
// chosen step of an init. One guard at a time.
class CosMutexCreateLimit {
public:
    using Fn = uint32_t (*)(stru_COS_MUTEX *);
    explicit CosMutexCreateLimit(int allowed) : slot_(Cos_GetMutexFuns().pfunMutexCreate, &Create) {
        real_ = slot_.old();
        left_ = allowed;
    }

private:
    static uint32_t Create(stru_COS_MUTEX *pstMutex) {
        if (left_ <= 0) return COS_ERR;
        --left_;
        return real_(pstMutex);
    }
    static inline Fn real_ = nullptr;
    static inline int left_ = 0;
    CosSlot<Fn> slot_;
};
