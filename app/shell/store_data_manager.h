// The three capture preferences the application owns (resolution, video
// quality level, night vision), kept in the preferences store where they
// survive a restart.
//
// Threads: read on the SDK's callback queue and the encoder queues, set on
// the main queue. The fields are atomics; a set stores the field and then
// writes the store through (the store has its own lock), so the last value
// set is the one read at the next launch.
#pragma once

#include <atomic>
#include <cstdint>

class PrefsStore;

inline constexpr const char *kStoreUseBrightnessAdjust = "STOREDATA_USEBRIGHTNESSADJUST";
inline constexpr const char *kStoreCurDefinition = "STOREDATA_CURDEFINITION";
inline constexpr const char *kStoreCurVideoQualityLevel = "STOREDATA_CURVIDEOQUALITYLEVEL";

class StoreDataManager {
public:
    // Values when a key is absent.
    static constexpr bool kDefaultUseBrightnessAdjust = false;
    static constexpr int32_t kDefaultCurDefinition = 1;  // 640x480 (4 is 1280x720)
    static constexpr int32_t kDefaultCurVideoQualityLevel = 1;

    // The process's manager on the standard preferences, loaded on first use
    // and never destroyed.
    static StoreDataManager &shareManager();

    // Loads from the given store at once.
    explicit StoreDataManager(PrefsStore &store);
    StoreDataManager(const StoreDataManager &) = delete;
    StoreDataManager &operator=(const StoreDataManager &) = delete;

    void loadData();
    // Writes each preference the store does not hold yet with the value in
    // use (its default), so that the file lists all three from the first
    // launch on. The application calls it at start; readers never write.
    void storeMissing();

    bool useBrightnessAdjust() const { return useBrightnessAdjust_.load(); }
    void setUseBrightnessAdjust(bool v);
    int32_t curDefinition() const { return curDefinition_.load(); }
    void setCurDefinition(int32_t v);
    int32_t curVideoQualityLevle() const { return curVideoQualityLevle_.load(); }
    void setCurVideoQualityLevle(int32_t v);

private:
    PrefsStore &store_;
    std::atomic<bool> useBrightnessAdjust_{kDefaultUseBrightnessAdjust};
    std::atomic<int32_t> curDefinition_{kDefaultCurDefinition};
    std::atomic<int32_t> curVideoQualityLevle_{kDefaultCurVideoQualityLevel};
};
