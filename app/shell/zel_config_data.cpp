// The settings model (see zel_config_data.h).
#include "zel_config_data.h"

// No range check: (1, 30, 0) gives 5400, and (25, 0, 0) gives 90000, which is past one day.
void DailyInterval::setStartTime(uint64_t hours, uint64_t minutes, uint64_t seconds) {
    starttime = static_cast<int64_t>(hours * 3600 + minutes * 60 + seconds);
}

void DailyInterval::setEndTime(uint64_t hours, uint64_t minutes, uint64_t seconds) {
    endtime = static_cast<int64_t>(hours * 3600 + minutes * 60 + seconds);
}

ZelConfigData &ZelConfigData::sharedZelConfigData() {
    // The heap object is never deleted, so no destructor runs at exit while other threads may
    // still hold the reference; the function-static pointer is initialised once, even under
    // concurrent first calls.
    static ZelConfigData *d = new ZelConfigData();
    return *d;
}

// Reserves room for two cameras but adds none: the size stays 0 until cameras are added.
ZelConfigData::ZelConfigData() { cameras_.reserve(2); }

// A pointer to member lets all seven text getters share this one locked read; the copy is made
// while the lock is held, so a concurrent SetText is never seen halfway through.
std::string ZelConfigData::Text(const std::string ZelConfigData::*field) const {
    std::lock_guard<std::mutex> lock(mu_);
    return this->*field;
}

void ZelConfigData::SetText(std::string ZelConfigData::*field, const std::string &v) {
    std::lock_guard<std::mutex> lock(mu_);
    this->*field = v;
}

std::string ZelConfigData::CIDNumber() const { return Text(&ZelConfigData::CIDNumber_); }
void ZelConfigData::setCIDNumber(const std::string &v) { SetText(&ZelConfigData::CIDNumber_, v); }
std::string ZelConfigData::versionNumber() const { return Text(&ZelConfigData::versionNumber_); }
void ZelConfigData::setVersionNumber(const std::string &v) { SetText(&ZelConfigData::versionNumber_, v); }
std::string ZelConfigData::ZELName() const { return Text(&ZelConfigData::ZELName_); }
void ZelConfigData::setZELName(const std::string &v) { SetText(&ZelConfigData::ZELName_, v); }
std::string ZelConfigData::userName() const { return Text(&ZelConfigData::userName_); }
void ZelConfigData::setUserName(const std::string &v) { SetText(&ZelConfigData::userName_, v); }
std::string ZelConfigData::password() const { return Text(&ZelConfigData::password_); }
void ZelConfigData::setPassword(const std::string &v) { SetText(&ZelConfigData::password_, v); }
std::string ZelConfigData::videoPath() const { return Text(&ZelConfigData::videoPath_); }
void ZelConfigData::setVideoPath(const std::string &v) { SetText(&ZelConfigData::videoPath_, v); }
std::string ZelConfigData::emailAlertAddr() const { return Text(&ZelConfigData::emailAlertAddr_); }
void ZelConfigData::setEmailAlertAddr(const std::string &v) { SetText(&ZelConfigData::emailAlertAddr_, v); }

// Returns the whole vector by copy, made under the lock. Editing the result does not change the
// model.
std::vector<CameraSettings> ZelConfigData::CameraSettingsArray() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cameras_;
}

// Takes the vector by value, so the caller's copy or move happens before the lock; only the move
// is done while the lock is held.
void ZelConfigData::setCameraSettingsArray(std::vector<CameraSettings> v) {
    std::lock_guard<std::mutex> lock(mu_);
    cameras_ = std::move(v);
}

// Appends even when an entry with the same cameraIndex exists; cameraCount_ is a separate atomic
// that this does not change.
void ZelConfigData::addCameraSettings(const CameraSettings &v) {
    std::lock_guard<std::mutex> lock(mu_);
    cameras_.push_back(v);
}

namespace {

// The entry, or NULL; a negative index converts to a huge unsigned one and
// is out of range like any other.
template <class V>
auto *At(V &v, int64_t index) {
    // The pointer refers into the vector's storage, so callers use it only while mu_ is held and
    // before any resize of that vector.
    return static_cast<uint64_t>(index) < v.size() ? &v[static_cast<size_t>(index)] : nullptr;
}

}  // namespace

// Both lookups and the copy happen under one lock, so the entry cannot move or vanish between
// finding it and copying it out.
std::optional<MotionSettings> ZelConfigData::motionSettingForCamera(int64_t camera, int64_t motionIndex) const {
    std::lock_guard<std::mutex> lock(mu_);
    const CameraSettings *c = At(cameras_, camera);
    const MotionSettings *m = c != nullptr ? At(c->motionSettingsArray, motionIndex) : nullptr;
    if (m == nullptr) return std::nullopt;
    return *m;
}

void ZelConfigData::setMotionSettingsForCamera(int64_t camera, int64_t motionIndex,
                                               const MotionSettings &motionSettings) {
    std::lock_guard<std::mutex> lock(mu_);
    CameraSettings *c = At(cameras_, camera);
    MotionSettings *m = c != nullptr ? At(c->motionSettingsArray, motionIndex) : nullptr;
    if (m == nullptr) return;
    // These four fields are all that MotionSettings carries; when either index is out of range,
    // the entry stays as it was.
    m->motionEnabled = motionSettings.motionEnabled;
    m->sensitivity = motionSettings.sensitivity;
    m->starttime = motionSettings.starttime;
    m->endtime = motionSettings.endtime;
}

std::optional<ScheduledRecordingSettings> ZelConfigData::scheduledRecordingForCamera(int64_t camera,
                                                                                     int64_t recordingIndex) const {
    std::lock_guard<std::mutex> lock(mu_);
    const CameraSettings *c = At(cameras_, camera);
    const ScheduledRecordingSettings *r = c != nullptr ? At(c->scheduleRecordingSettingsArray, recordingIndex) : nullptr;
    if (r == nullptr) return std::nullopt;
    return *r;
}

void ZelConfigData::setScheduledRecordingForCamera(int64_t camera, int64_t recordingIndex,
                                                   const ScheduledRecordingSettings &recordSetting) {
    std::lock_guard<std::mutex> lock(mu_);
    CameraSettings *c = At(cameras_, camera);
    ScheduledRecordingSettings *r = c != nullptr ? At(c->scheduleRecordingSettingsArray, recordingIndex) : nullptr;
    if (r == nullptr) return;
    // Copies the enable flag and both times, which are all the fields a ScheduledRecordingSettings
    // carries.
    r->recordingEnabled = recordSetting.recordingEnabled;
    r->starttime = recordSetting.starttime;
    r->endtime = recordSetting.endtime;
}

std::optional<StreamSettings> ZelConfigData::streamSettingsForCamera(int64_t camera, int64_t streamIndex) const {
    std::lock_guard<std::mutex> lock(mu_);
    const CameraSettings *c = At(cameras_, camera);
    const StreamSettings *s = c != nullptr ? At(c->streamSettingsArray, streamIndex) : nullptr;
    if (s == nullptr) return std::nullopt;
    return *s;
}

void ZelConfigData::setStreamSettingsForCamera(int64_t camera, int64_t streamIndex, int64_t streamQuality) {
    std::lock_guard<std::mutex> lock(mu_);
    CameraSettings *c = At(cameras_, camera);
    StreamSettings *s = c != nullptr ? At(c->streamSettingsArray, streamIndex) : nullptr;
    // Only the quality changes; the entry's index, width, height and ratio keep the values the SDK
    // filled in.
    if (s != nullptr) s->streamQuality = streamQuality;
}

// Returns nothing for any camera index, including valid ones.
std::optional<std::string> ZelConfigData::streamAddressForCamera(int64_t) const { return std::nullopt; }

std::optional<std::vector<std::string>> ZelConfigData::cameraNames() const { return std::nullopt; }
