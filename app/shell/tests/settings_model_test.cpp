// The settings model and the stored capture preferences: the initial
// values, entry lookups and updates by camera and index (out of range gives
// nothing and changes nothing), the derived time parts, value copies, and
// preferences that survive into a new manager on the same file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "prefs_store.h"
#include "store_data_manager.h"
#include "sys_log_capture.h"
#include "zel_config_data.h"

namespace {

// These tests build a model with one camera from OneCamera, whose one stream entry, two motion
// entries and two scheduled-recording entries give each array an in-range index and an index equal
// to its count. They check default values, lookups and setters addressed by camera and index,
// where an index outside the arrays finds nothing and leaves every entry as it was, and the hour,
// minute and second derived from a count of seconds. The preference tests write through a manager
// on a PrefsStore, read the JSON file with Python, then open a new store and manager on the same
// file to see what was kept.
CameraSettings OneCamera() {
    CameraSettings c;
    c.streamSettingsArray.resize(1);
    c.motionSettingsArray.resize(2);
    c.scheduleRecordingSettingsArray.resize(2);
    return c;
}

TEST(SettingsModel, InitialValues) {
    ZelConfigData d;
    EXPECT_EQ("", d.CIDNumber());
    EXPECT_EQ(0, d.cameraCount());
    EXPECT_EQ("0", d.versionNumber());
    EXPECT_EQ(0, d.ZELType());
    EXPECT_EQ("", d.emailAlertAddr());
    EXPECT_FALSE(d.emailAlertEnabled());
    EXPECT_FALSE(d.pushAlertEnabled());
    EXPECT_FALSE(d.autoDelRecordEndabled());
    EXPECT_EQ(0, d.autoDelDays());
    EXPECT_TRUE(d.CameraSettingsArray().empty());
    EXPECT_FALSE(d.streamAddressForCamera(0).has_value());
    EXPECT_FALSE(d.cameraNames().has_value());
    // sharedZelConfigData hands out one object, so two calls give the same address.
    EXPECT_EQ(&ZelConfigData::sharedZelConfigData(), &ZelConfigData::sharedZelConfigData());

    const CameraSettings c;
    EXPECT_EQ(0, c.cameraIndex);
    EXPECT_TRUE(c.motionSettingsArray.empty());
    const MotionSettings m;  // spans 00:00:00 to 23:59:00
    EXPECT_FALSE(m.motionEnabled);
    EXPECT_EQ(0, m.sensitivity);
    EXPECT_EQ(0, m.starttime);
    // 86340 = 23 × 3600 + 59 × 60, so the end parts read 23, 59 and 0.
    EXPECT_EQ(86340, m.endtime);
    EXPECT_EQ(23, m.etHour());
    EXPECT_EQ(59, m.etMinute());
    EXPECT_EQ(0, m.etSecond());
    const ScheduledRecordingSettings r;
    EXPECT_FALSE(r.recordingEnabled);
    EXPECT_EQ(86340, r.endtime);
    const StreamSettings s;
    EXPECT_EQ(0, s.streamIndex);
    EXPECT_EQ(0, s.streamQuality);
}

TEST(SettingsModel, EntriesByCameraAndIndex) {
    ZelConfigData d;
    d.addCameraSettings(OneCamera());
    MotionSettings m;
    m.motionEnabled = true;
    m.sensitivity = 80;
    // A start of 1 h 2 min 3 s gives 3600 + 120 + 3 = 3723 seconds, and an end of 4 h 5 min 6 s
    // gives 14400 + 300 + 6 = 14706.
    m.setStartTime(1, 2, 3);
    m.setEndTime(4, 5, 6);
    ScheduledRecordingSettings r;
    r.recordingEnabled = true;
    r.starttime = 60;

    // In range: copied into the existing entry and read back.
    d.setMotionSettingsForCamera(0, 1, m);
    d.setScheduledRecordingForCamera(0, 1, r);
    d.setStreamSettingsForCamera(0, 0, 3);
    ASSERT_TRUE(d.motionSettingForCamera(0, 1).has_value());
    EXPECT_TRUE(d.motionSettingForCamera(0, 1)->motionEnabled);
    EXPECT_EQ(80, d.motionSettingForCamera(0, 1)->sensitivity);
    EXPECT_EQ(3723, d.motionSettingForCamera(0, 1)->starttime);
    EXPECT_EQ(14706, d.motionSettingForCamera(0, 1)->endtime);
    EXPECT_EQ(60, d.scheduledRecordingForCamera(0, 1)->starttime);
    EXPECT_EQ(3, d.streamSettingsForCamera(0, 0)->streamQuality);
    EXPECT_FALSE(d.motionSettingForCamera(0, 0)->motionEnabled) << "only the addressed entry changes";

    // Out of range, each way: nothing found, nothing changed.
    const std::vector<CameraSettings> before = d.CameraSettingsArray();
    // Each side is probed: camera -1, camera 1 (equal to the one-camera count), index -1, index 2
    // (equal to the two motion entries), and INT64_MIN, which must not wrap into range.
    const struct {
        int64_t camera, index;
    } outside[] = {{-1, 0}, {1, 0}, {0, -1}, {0, 2}, {INT64_MIN, 0}};
    for (const auto &o : outside) {
        SCOPED_TRACE(std::to_string(o.camera) + "/" + std::to_string(o.index));
        EXPECT_FALSE(d.motionSettingForCamera(o.camera, o.index).has_value());
        EXPECT_FALSE(d.scheduledRecordingForCamera(o.camera, o.index).has_value());
        d.setMotionSettingsForCamera(o.camera, o.index, MotionSettings());
        d.setScheduledRecordingForCamera(o.camera, o.index, ScheduledRecordingSettings());
    }
    // The single stream entry makes index 1 equal to the count.
    EXPECT_FALSE(d.streamSettingsForCamera(0, 1).has_value()) << "index = count";
    EXPECT_FALSE(d.streamSettingsForCamera(-1, 0).has_value());
    d.setStreamSettingsForCamera(0, 1, 9);
    d.setStreamSettingsForCamera(-1, 0, 9);
    const std::vector<CameraSettings> after = d.CameraSettingsArray();
    ASSERT_EQ(before.size(), after.size());
    // Quality 3 from the in-range call survives both out-of-range writes of 9.
    EXPECT_EQ(3, after[0].streamSettingsArray[0].streamQuality);
    EXPECT_EQ(before[0].motionSettingsArray[1].sensitivity, after[0].motionSettingsArray[1].sensitivity);
    EXPECT_EQ(before[0].motionSettingsArray[0].endtime, after[0].motionSettingsArray[0].endtime);
    EXPECT_EQ(before[0].scheduleRecordingSettingsArray[1].starttime, after[0].scheduleRecordingSettingsArray[1].starttime);

    // What a getter hands out is a copy.
    MotionSettings copy = *d.motionSettingForCamera(0, 1);
    copy.sensitivity = 1;
    EXPECT_EQ(80, d.motionSettingForCamera(0, 1)->sensitivity);
    EXPECT_EQ(1, copy.sensitivity);
}

TEST(SettingsModel, DerivedTimeParts) {
    // Hours wrap at a day: 90000 s is 25 h and reads as hour 1, and 86400 reads as 0; 3725 = 3600
    // + 2 × 60 + 5 gives 1, 2 and 5.
    const struct {
        int64_t t, hour, minute, second;
    } cases[] = {
        {90000, 1, 0, 0}, {3725, 1, 2, 5}, {0, 0, 0, 0}, {86340, 23, 59, 0}, {86399, 23, 59, 59}, {86400, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        MotionSettings m;
        m.starttime = c.t;
        ScheduledRecordingSettings r;
        r.endtime = c.t;
        EXPECT_EQ(c.hour, m.stHour());
        EXPECT_EQ(c.minute, m.stMinute());
        EXPECT_EQ(c.second, m.stSecond());
        EXPECT_EQ(c.hour, r.etHour());
        EXPECT_EQ(c.minute, r.etMinute());
        EXPECT_EQ(c.second, r.etSecond());
    }
    ScheduledRecordingSettings r;
    // 25 h 0 min 1 s is stored unreduced as 90001, and only the derived hour wraps, to 1.
    r.setStartTime(25, 0, 1);
    EXPECT_EQ(90001, r.starttime);
    EXPECT_EQ(1, r.stHour());
    ScheduledRecordingSettings c = r;  // a copy keeps every field
    // Changing the original after the copy was made must not reach the copy.
    r.setStartTime(0, 0, 0);
    EXPECT_EQ(90001, c.starttime);
    EXPECT_EQ(86340, c.endtime);
}

TEST(StoredPreferences, DefaultsThenValuesThatSurviveARestart) {
    CosTestDir dir;
    const std::string file = dir.Sub("camstreamer/preferences.json");
    // The capture must hold no log line by the end, so neither the defaults nor the writes may log
    // anything.
    SysLogCapture log;
    {
        // The store and the manager go out of scope before Python reads the file.
        PrefsStore store(file);
        StoreDataManager m(store);
        EXPECT_FALSE(m.useBrightnessAdjust());
        EXPECT_EQ(1, m.curDefinition());
        EXPECT_EQ(1, m.curVideoQualityLevle());
        m.setCurDefinition(0);
        m.setCurVideoQualityLevle(2);
        m.setUseBrightnessAdjust(true);
        EXPECT_EQ(0, m.curDefinition());
    }
    // repr prints a JSON boolean as True and a number plainly, so a boolean stored as a string or
    // a number would give a different line.
    const auto py = CosRunTool(CosPython() + " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                               "print(repr(d[\"STOREDATA_USEBRIGHTNESSADJUST\"]), d[\"STOREDATA_CURDEFINITION\"], "
                               "d[\"STOREDATA_CURVIDEOQUALITYLEVEL\"])' " + file);
    EXPECT_EQ("True 0 2", py.out) << "a boolean and two integer numbers";
    PrefsStore store(file);
    StoreDataManager again(store);
    EXPECT_TRUE(again.useBrightnessAdjust());
    EXPECT_EQ(0, again.curDefinition()) << "0 is kept, not replaced by the default";
    EXPECT_EQ(2, again.curVideoQualityLevle());
    EXPECT_TRUE(log.Lines().empty());
}

// The application's start lists every preference in the file, keeping
// those already stored; a reader alone writes nothing.
TEST(StoredPreferences, TheStartStoresTheMissingOnesWithTheirDefaults) {
    CosTestDir dir;
    const std::string file = dir.Sub("camstreamer/preferences.json");
    {
        PrefsStore store(file);
        StoreDataManager reader(store);
        // Constructing the store and a manager that only reads leaves the file absent.
        EXPECT_NE(0, access(file.c_str(), F_OK));
    }
    // The file holds only the definition, set to 4, which is not its default of 1.
    CosRunTool("mkdir -p " + dir.Sub("camstreamer") + " && echo '{\"STOREDATA_CURDEFINITION\": 4}' > " + file);
    PrefsStore store(file);
    StoreDataManager m(store);
    m.storeMissing();
    const auto py = CosRunTool(CosPython() + " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                               "print(repr(d[\"STOREDATA_USEBRIGHTNESSADJUST\"]), d[\"STOREDATA_CURDEFINITION\"], "
                               "d[\"STOREDATA_CURVIDEOQUALITYLEVEL\"])' " + file);
    // The stored 4 is kept, and the two absent keys are added with their defaults, false and 1.
    EXPECT_EQ("False 4 1", py.out);
}

}  // namespace
