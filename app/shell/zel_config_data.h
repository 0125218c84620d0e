// The settings model of the application shell: the device as the window
// shows it (identity, recordings folder, alarm switches) and, per camera,
// the stream, motion-detection and recording-schedule entries. It is filled
// from the SDK at start and by its notices, read by the window, and never
// written to disk.
//
// Threads: written on the main queue, read there and on the SDK's callback
// and encoder queues. Numbers and switches are atomics; texts and the
// camera entries are copied in and out under one lock, so a reader on
// another thread always sees a whole value. The entry classes are plain
// values: what a getter hands out is a copy, and changes go back through
// the setters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A daily interval in seconds from midnight, with its derived parts.
class DailyInterval {
public:
    static constexpr int64_t kDefaultEndTime = 86340;  // 23:59:00

    int64_t starttime = 0;
    int64_t endtime = kDefaultEndTime;

    void setStartTime(uint64_t hours, uint64_t minutes, uint64_t seconds);
    void setEndTime(uint64_t hours, uint64_t minutes, uint64_t seconds);
    int64_t stHour() const { return Hour(starttime); }
    int64_t stMinute() const { return Minute(starttime); }
    int64_t stSecond() const { return Second(starttime); }
    int64_t etHour() const { return Hour(endtime); }
    int64_t etMinute() const { return Minute(endtime); }
    int64_t etSecond() const { return Second(endtime); }

private:
    // The hour within the day; truncating division.
    static int64_t Hour(int64_t t) { return t / 3600 - (t / 86400) * 24; }
    static int64_t Minute(int64_t t) { return (t % 3600) / 60; }
    static int64_t Second(int64_t t) { return t % 60; }
};

class MotionSettings : public DailyInterval {
public:
    bool motionEnabled = false;
    int64_t sensitivity = 0;
};

class ScheduledRecordingSettings : public DailyInterval {
public:
    bool recordingEnabled = false;
};

struct StreamRatio {
    double x = 0;
    double y = 0;
};

class StreamSettings {
public:
    int64_t streamIndex = 0;
    int64_t streamQuality = 0;
    int64_t streamWidth = 0;
    int64_t streamHeight = 0;
    StreamRatio streamRatio;
};

class CameraSettings {
public:
    int64_t cameraIndex = 0;
    std::string cameraName;
    std::vector<StreamSettings> streamSettingsArray;
    std::vector<MotionSettings> motionSettingsArray;
    std::vector<ScheduledRecordingSettings> scheduleRecordingSettingsArray;
};

// A recording file as a viewer list shows it.
class RecordInfo {
public:
    std::string recordFileName;
    std::string recordFullPath;
    std::chrono::system_clock::time_point createDate;
    uint64_t recordFileSize = 0;
};

class ZelConfigData {
public:
    // The process's model, made on first use and never destroyed.
    static ZelConfigData &sharedZelConfigData();

    ZelConfigData();
    ZelConfigData(const ZelConfigData &) = delete;
    ZelConfigData &operator=(const ZelConfigData &) = delete;

    std::string CIDNumber() const;
    void setCIDNumber(const std::string &v);
    int64_t cameraCount() const { return cameraCount_.load(); }
    void setCameraCount(int64_t v) { cameraCount_.store(v); }
    std::string versionNumber() const;
    void setVersionNumber(const std::string &v);
    int64_t ZELType() const { return ZELType_.load(); }
    void setZELType(int64_t v) { ZELType_.store(v); }
    std::string ZELName() const;
    void setZELName(const std::string &v);
    std::string userName() const;
    void setUserName(const std::string &v);
    std::string password() const;
    void setPassword(const std::string &v);
    std::string videoPath() const;
    void setVideoPath(const std::string &v);
    bool emailAlertEnabled() const { return emailAlertEnabled_.load(); }
    void setEmailAlertEnabled(bool v) { emailAlertEnabled_.store(v); }
    std::string emailAlertAddr() const;
    void setEmailAlertAddr(const std::string &v);
    bool pushAlertEnabled() const { return pushAlertEnabled_.load(); }
    void setPushAlertEnabled(bool v) { pushAlertEnabled_.store(v); }
    int64_t alarmReserve1() const { return alarmReserve1_.load(); }
    void setAlarmReserve1(int64_t v) { alarmReserve1_.store(v); }
    int64_t alarmReserve2() const { return alarmReserve2_.load(); }
    void setAlarmReserve2(int64_t v) { alarmReserve2_.store(v); }
    int64_t alarmReserve3() const { return alarmReserve3_.load(); }
    void setAlarmReserve3(int64_t v) { alarmReserve3_.store(v); }
    bool autoDelRecordEndabled() const { return autoDelRecordEndabled_.load(); }
    void setAutoDelRecordEndabled(bool v) { autoDelRecordEndabled_.store(v); }
    int64_t autoDelDays() const { return autoDelDays_.load(); }
    void setAutoDelDays(int64_t v) { autoDelDays_.store(v); }

    std::vector<CameraSettings> CameraSettingsArray() const;
    void setCameraSettingsArray(std::vector<CameraSettings> v);
    void addCameraSettings(const CameraSettings &v);

    // Entries by camera and index, both compared as unsigned against the
    // arrays' counts: nothing when either is out of range (a setter then
    // changes nothing).
    std::optional<MotionSettings> motionSettingForCamera(int64_t camera, int64_t motionIndex) const;
    // Copies the enable flag, sensitivity and both times into the entry.
    void setMotionSettingsForCamera(int64_t camera, int64_t motionIndex, const MotionSettings &motionSettings);
    std::optional<ScheduledRecordingSettings> scheduledRecordingForCamera(int64_t camera,
                                                                          int64_t recordingIndex) const;
    // Copies the enable flag and both times into the entry.
    void setScheduledRecordingForCamera(int64_t camera, int64_t recordingIndex,
                                        const ScheduledRecordingSettings &recordSetting);
    std::optional<StreamSettings> streamSettingsForCamera(int64_t camera, int64_t streamIndex) const;
    void setStreamSettingsForCamera(int64_t camera, int64_t streamIndex, int64_t streamQuality);
    // Neither is kept by this model: always nothing.
    std::optional<std::string> streamAddressForCamera(int64_t camera) const;
    std::optional<std::vector<std::string>> cameraNames() const;

private:
    std::string Text(const std::string ZelConfigData::*field) const;
    void SetText(std::string ZelConfigData::*field, const std::string &v);

    mutable std::mutex mu_;  // the texts and the camera entries
    std::string CIDNumber_;
    std::string versionNumber_ = "0";
    std::string ZELName_;
    std::string userName_;
    std::string password_;
    std::string videoPath_;
    std::string emailAlertAddr_;
    std::vector<CameraSettings> cameras_;
    std::atomic<int64_t> cameraCount_{0};
    std::atomic<int64_t> ZELType_{0};
    std::atomic<bool> emailAlertEnabled_{false};
    std::atomic<bool> pushAlertEnabled_{false};
    std::atomic<int64_t> alarmReserve1_{0};
    std::atomic<int64_t> alarmReserve2_{0};
    std::atomic<int64_t> alarmReserve3_{0};
    std::atomic<bool> autoDelRecordEndabled_{false};
    std::atomic<int64_t> autoDelDays_{0};
};
