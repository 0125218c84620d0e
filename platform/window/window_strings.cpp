// See window_strings.h. The motion interval formats take, in order, the
// start hour and minute, the end hour and minute (ints) and the
// sensitivity text.
#include "window_strings.h"

#include <array>
#include <string_view>

namespace {

// One row of the table: a lookup key with its English and simplified Chinese text, held as
// string_views over literals so the whole table can be constexpr.
struct Entry {
    std::string_view key;
    std::string_view en;
    std::string_view zh;
};

// Searched front to back, so on a duplicate key the first row wins; the motion interval rows must
// keep the argument order given at the top of the file, since callers format with them.
constexpr std::array kTable = {
    Entry{"server_connect_status_connected", "Connected", "已连接"},
    Entry{"server_connect_status_connecting", "Connecting...", "正在连接..."},
    Entry{"status_record_on", "Recording", "正在录像"},
    Entry{"status_record_off", "Not recording", "未录像"},
    Entry{"status_on", "On", "开"},
    Entry{"status_off", "Off", "关"},
    Entry{"motion_level_high_str", "high", "高"},
    Entry{"motion_level_normal_str", "normal", "中"},
    Entry{"motion_level_low_str", "low", "低"},
    Entry{"motion_interval_str1", "%02d:%02d~%02d:%02d (sensitivity %s)", "%02d:%02d~%02d:%02d（灵敏度 %s）"},
    Entry{"motion_interval_str2", "%02d:%02d~%02d:%02d (sensitivity %s)", "%02d:%02d~%02d:%02d（灵敏度 %s）"},
    Entry{"upgrade_title", "Software update", "软件更新"},
    Entry{"upgrade_later", "Later", "以后再说"},
    Entry{"upgrade_now", "Update now", "立即更新"},
    Entry{"upgrade_force_content", "This version is no longer supported. Please update to the latest version.",
          "此版本已不再支持，请更新到最新版本。"},
    Entry{"window_title", "Camera Streamer", "摄像头推流"},
    Entry{"caption_server", "Server", "服务器"},
    Entry{"caption_record", "Recording", "录像"},
    Entry{"caption_schedule1", "Schedule 1", "录像时段 1"},
    Entry{"caption_schedule2", "Schedule 2", "录像时段 2"},
    Entry{"caption_motion", "Motion alarm", "移动侦测"},
    Entry{"caption_push", "Push notices", "推送通知"},
    Entry{"caption_email", "E-mail notices", "邮件通知"},
    Entry{"caption_motion1", "Motion 1", "侦测时段 1"},
    Entry{"caption_motion2", "Motion 2", "侦测时段 2"},
    Entry{"caption_video_path", "Recordings", "录像目录"},
    Entry{"caption_streamer_name", "Device name", "设备名称"},
    Entry{"caption_user", "User name", "用户名"},
    Entry{"caption_password", "Password", "密码"},
    Entry{"caption_camera_name", "Camera name", "摄像头名称"},
    Entry{"button_save", "Save", "保存"},
    Entry{"button_open_recordings", "Show recordings", "打开录像目录"},
    Entry{"button_goto_internet", "Open website", "打开网站"},
};

}  // namespace

std::string Window_LocalizedString(const std::string &key, int32_t lang) {
    // Codes 1 and 3 both read the simplified Chinese column; every other code, 5 and 7 included,
    // reads English.
    const bool zh = lang == 1 || lang == 3;
    // Linear scan comparing whole keys, e.g. "status_on" with lang 2 returns "On" and with lang 3
    // returns the zh column.
    for (const Entry &e : kTable)
        if (e.key == key) return std::string(zh ? e.zh : e.en);
    // A key no row has comes back unchanged, e.g. "caption_foo" reads as "caption_foo", so a
    // missing entry shows its key in the window rather than failing.
    return key;
}
