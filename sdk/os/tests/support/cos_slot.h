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
