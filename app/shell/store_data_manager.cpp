// Capture preferences over the preferences store (see store_data_manager.h).
#include "store_data_manager.h"

#include "prefs_store.h"

StoreDataManager &StoreDataManager::shareManager() {
    // The pointer is never deleted, so the manager outlives static destruction at exit, and the
    // function-local static is initialised only once even if several threads reach it first
    // together.
    static StoreDataManager *m = new StoreDataManager(PrefsStore::standard());
    return *m;
}

StoreDataManager::StoreDataManager(PrefsStore &store) : store_(store) { loadData(); }

void StoreDataManager::loadData() {
    // An absent key gives an empty value, so value_or puts the default in its place. Loading never
    // writes to the store; storeMissing does that.
    useBrightnessAdjust_.store(store_.getBool(kStoreUseBrightnessAdjust).value_or(kDefaultUseBrightnessAdjust));
    curDefinition_.store(store_.getInt(kStoreCurDefinition).value_or(kDefaultCurDefinition));
    curVideoQualityLevle_.store(store_.getInt(kStoreCurVideoQualityLevel).value_or(kDefaultCurVideoQualityLevel));
}

void StoreDataManager::setUseBrightnessAdjust(bool v) {
    // The atomic is set before the write-through, so readers on other threads see the new value
    // without waiting on the store.
    useBrightnessAdjust_.store(v);
    store_.setBool(kStoreUseBrightnessAdjust, v);
}

void StoreDataManager::setCurDefinition(int32_t v) {
    curDefinition_.store(v);
    store_.setInt(kStoreCurDefinition, v);
}

void StoreDataManager::setCurVideoQualityLevle(int32_t v) {
    curVideoQualityLevle_.store(v);
    store_.setInt(kStoreCurVideoQualityLevel, v);
}

void StoreDataManager::storeMissing() {
    // The test is on presence, not value, so a stored false or 0 counts as held and is left alone.
    if (!store_.getBool(kStoreUseBrightnessAdjust)) store_.setBool(kStoreUseBrightnessAdjust, useBrightnessAdjust());
    if (!store_.getInt(kStoreCurDefinition)) store_.setInt(kStoreCurDefinition, curDefinition());
    if (!store_.getInt(kStoreCurVideoQualityLevel)) store_.setInt(kStoreCurVideoQualityLevel, curVideoQualityLevle());
}
