// Shared by the streamer object's tests: an application that implements
// every delegate and records each call with the thread it ran on, a log tap
// that keeps every line (debug lines included) with its thread, messages
// from a C-side module, and a streamer started against the business
// stand-ins and the real OS layer.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_test_dir.h"
#include "kiv_streamer.h"
#include "sa_streamer_msg.h"

namespace streamer_test {

using namespace std::chrono_literals;
// The bound shared by WaitFor and Flush: a wait that reaches it returns false, so the test fails
// instead of hanging.
constexpr auto kLimit = 60s;   // generous bound for awaited events

// Returns the calling thread's name as set with pthread_setname_np. The 16-byte zero-filled buffer
// fits the Linux limit of 15 characters plus the terminator, and it yields an empty string if
// nothing is written.
inline std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Quotes real text and writes a bare null for a null pointer, so a recorded call tells an empty
// string ("") apart from no string (null).
inline std::string Q(const char *s) { return s == nullptr ? "null" : "\"" + std::string(s) + "\""; }

// Records "name(args)@thread" for every delegate call of the application.
class App : public Kiv_Streamer_Delegate,
            public Kiv_Streamer_Cmd_Delegate,
            public Kiv_Streamer_Media_AV_Delegate,
            public Kiv_Streamer_Media_RevStream_Delegate,
            public Kiv_Streamer_Media_Record_Delegate,
            public Kiv_Streamer_Media_MotionDetect_Delegate {
public:
    // Extra work a test runs inside every recorded call (after recording).
    std::function<void(const std::string &)> inside;

    void Add(const std::string &call) {
        // The thread suffix lets a test check which thread delivered the call, e.g.
        // "onRecordStart()@" followed by that thread's name.
        std::string full = call + "@" + ThreadName();
        {
            std::lock_guard<std::mutex> lock(mu_);
            calls_.push_back(full);
        }
        // The notify comes after the lock is released, so woken WaitFor callers can take the lock
        // at once.
        cv_.notify_all();
        // The hook runs outside the lock and gets the call without its thread suffix. It may
        // therefore call Calls, Take or WaitFor without deadlocking.
        if (inside) inside(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    // Hands over everything recorded so far and empties the record, so later checks see only calls
    // made after this point.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        out.swap(calls_);
        return out;
    }
    // Matches by prefix (rfind at position 0), so "onSession(" matches any onSession call on any
    // thread. It also finds calls recorded before the wait began, but not calls already removed by
    // Take. It returns false once kLimit passes.
    bool WaitFor(const std::string &call) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kLimit, [&] {
            for (const auto &c : calls_)
                if (c.rfind(call, 0) == 0) return true;
            return false;
        });
    }
    // N formats signed values and U unsigned ones; a bool passed to N prints as 0 or 1.
    static std::string N(int64_t v) { return std::to_string(v); }
    static std::string U(uint64_t v) { return std::to_string(v); }

    // Kiv_Streamer_Delegate
    void onAuthResultWithAuthState(int32_t s, int32_t e) override { Add("onAuthResult(" + N(s) + "," + N(e) + ")"); }
    void onRemoteViewer(uint64_t c, int32_t s, int32_t e) override {
        Add("onRemoteViewer(" + U(c) + "," + N(s) + "," + N(e) + ")");
    }
    void onUpdateCID(uint64_t c) override { Add("onUpdateCID(" + U(c) + ")"); }
    void onDeviceNameChange(const char *n) override { Add("onDeviceNameChange(" + Q(n) + ")"); }
    void onUpdateUserName(const char *u, const char *p) override { Add("onUpdateUserName(" + Q(u) + "," + Q(p) + ")"); }
    void onUpdateSymbol(const char *s) override { Add("onUpdateSymbol(" + Q(s) + ")"); }
    void onValueAddedServiceStateChange(int32_t s) override { Add("onValueAddedServiceStateChange(" + N(s) + ")"); }
    void onLoginResultWithLoginState(int32_t s, int32_t p, int32_t e) override {
        Add("onLoginResult(" + N(s) + "," + N(p) + "," + N(e) + ")");
    }
    void onSession(uint64_t c, int32_t s) override { Add("onSession(" + U(c) + "," + N(s) + ")"); }
    // Kiv_Streamer_Cmd_Delegate
    void onPtzMoveCtrlWithPeerCID(uint64_t p, uint64_t c, int32_t t, int64_t x, int64_t y, int64_t z) override {
        Add("onPtz(" + U(p) + "," + U(c) + "," + N(t) + "," + N(x) + "," + N(y) + "," + N(z) + ")");
    }
    void onEmailSettingsWithPeerCID(uint64_t p, bool a, const char *addr) override {
        Add("onEmailSettings(" + U(p) + "," + N(a) + "," + Q(addr) + ")");
    }
    void onPushSettingWithPeerCID(uint64_t p, bool a) override { Add("onPushSetting(" + U(p) + "," + N(a) + ")"); }
    void onSwitchCameraStreamWithPeerCID(uint64_t p, uint64_t c) override {
        Add("onSwitchCamera(" + U(p) + "," + U(c) + ")");
    }
    void onSwitchTorchWithPeerCID(uint64_t p, uint64_t c) override { Add("onSwitchTorch(" + U(p) + "," + U(c) + ")"); }
    void onRecvData(const uint8_t *d, uint64_t n, uint64_t p) override {
        // The received bytes are taken as text of exactly n bytes, so zero bytes inside the data
        // stay in the record.
        Add("onRecvData(" + std::string(reinterpret_cast<const char *>(d), n) + "," + U(p) + ")");
    }
    // Media delegates
    void onMediaChannelState(uint64_t p, int32_t s, uint64_t n) override {
        Add("onMediaChannelState(" + U(p) + "," + N(s) + "," + U(n) + ")");
    }
    void onKeyFrameRequiredForCamera(uint64_t c, uint64_t s) override {
        Add("onKeyFrameRequired(" + U(c) + "," + U(s) + ")");
    }
    void onAdjustVideoBitrate(uint64_t b, uint64_t f, uint64_t q, uint64_t i, uint64_t c, uint64_t s) override {
        Add("onAdjustVideoBitrate(" + U(b) + "," + U(f) + "," + U(q) + "," + U(i) + "," + U(c) + "," + U(s) + ")");
    }
    int64_t onRevStreamStatus(uint64_t p, const char *url, uint64_t s) override {
        Add("onRevStreamStatus(" + U(p) + "," + Q(url) + "," + U(s) + ")");
        // After recording, the streamer is always answered with 0.
        return 0;
    }
    void onRecordStart() override { Add("onRecordStart()"); }
    void onRecordStop() override { Add("onRecordStop()"); }
    void onScheduledRecordSettingUpdate(const std::vector<KivTimeRecordSetting> &v, uint64_t c) override {
        std::string s = "onScheduledRecordSettingUpdate([";
        // Each setting becomes {seq,enable,start,end,weekFlag,param}, with no separator between
        // entries: two settings give "[{...}{...}]".
        for (const auto &e : v)
            s += "{" + U(e.schedule.seq) + "," + N(e.schedule.enable) + "," + U(e.schedule.startPoint) + "," +
                 U(e.schedule.endPoint) + "," + U(e.schedule.weekFlag) + "," + U(e.param) + "}";
        Add(s + "]," + U(c) + ")");
    }
    void onMotionDetectStart() override { Add("onMotionDetectStart()"); }
    void onMotionDetectStop() override { Add("onMotionDetectStop()"); }
    void onMotionDetectSettingUpdate(const std::vector<KivMotionDetectSetting> &v, uint64_t c) override {
        std::string s = "onMotionDetectSettingUpdate([";
        // Same layout as the record settings, with the sensitivity in the last place.
        for (const auto &e : v)
            s += "{" + U(e.schedule.seq) + "," + N(e.schedule.enable) + "," + U(e.schedule.startPoint) + "," +
                 U(e.schedule.endPoint) + "," + U(e.schedule.weekFlag) + "," + U(e.sensitive) + "}";
        Add(s + "]," + U(c) + ")");
    }
    void onMotionDetectAlarmOut(uint64_t v) override { Add("onMotionDetectAlarmOut(" + U(v) + ")"); }

    // Registers this object as the delegate of the streamer and of its command and media parts.
    // Calls the streamer makes before this are not recorded here.
    void AttachTo(Kiv_Streamer &s) {
        s.setDelegate(this);
        s.streamerCmd().setDelegate(this);
        s.streamerMedia().setMediaDelegate(this);
        s.streamerMedia().setRevStreamDelegate(this);
        s.streamerMedia().setRecordDelegate(this);
        s.streamerMedia().setMotionDetectDelegate(this);
    }

private:
    // Guards calls_; cv_ is signalled after each Add.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

// Every logged line (all levels) with the name of the thread that wrote it,
// while in scope; needs a running log. One tap at a time.
class LogTap {
public:
    LogTap() {
        // Self is set before the callback is registered, so the first line that arrives already
        // has a target.
        Self() = this;
        // Registers Out for all four levels, debug included.
        Cos_LogAddCbOutPut(EN_COS_LOG_LVL_ERR | EN_COS_LOG_LVL_WARN | EN_COS_LOG_LVL_INFO | EN_COS_LOG_LVL_DBG, nullptr,
                           nullptr, &Out);
    }
    ~LogTap() {
        // The callback is removed before Self is cleared; Out drops any line that arrives while
        // Self is null.
        Cos_LogRmvCbOutPut(&Out);
        Self() = nullptr;
    }
    struct Line {
        std::string thread, text;
    };
    // Returns a copy, so Find and Count scan without holding the lock while other threads keep
    // logging.
    std::vector<Line> Lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    // The first line containing the text; empty thread when none.
    Line Find(const std::string &text) {
        for (const auto &l : Lines())
            if (l.text.find(text) != std::string::npos) return l;
        // An empty Line, with empty thread and empty text, means no line matched.
        return {};
    }
    size_t Count(const std::string &text) {
        size_t n = 0;
        // Counts lines, not occurrences: a line that contains the text twice adds 1.
        for (const auto &l : Lines()) n += l.text.find(text) != std::string::npos;
        return n;
    }

private:
    // A function-local static through which the static callback finds the live tap, since Out
    // receives no context pointer.
    static LogTap *&Self() {
        static LogTap *self = nullptr;
        return self;
    }
    // Runs on whichever thread writes the log; the text is copied by the given length.
    static void Out(const char *line, uint32_t len) {
        LogTap *t = Self();
        if (t == nullptr) return;
        std::lock_guard<std::mutex> lock(t->mu_);
        t->lines_.push_back({ThreadName(), std::string(line, len)});
    }
    std::mutex mu_;
    std::vector<Line> lines_;
};

// A message from a C-side module to the object interface.
class Msg {
public:
    // This object owns the message until Send hands it on; the destructor frees it otherwise.
    Msg(uint32_t src, uint32_t id) : m_(Cos_MsgAlloc(src, 3, 0, 0, id)) {}
    ~Msg() {
        if (m_ != nullptr) Cos_MsgFree(m_);
    }
    // Each adder returns *this through the comma operator so fields chain, e.g. Msg(src, id).UI(k,
    // 1).Str(k2, "x"). The result of the Cos_MsgAdd call is discarded.
    Msg &UI(uint32_t k, uint32_t v) { return Cos_MsgAddUI(m_, k, v), *this; }
    Msg &XXL(uint32_t k, uint64_t v) { return Cos_MsgAddXXLSize(m_, k, v), *this; }
    Msg &Str(uint32_t k, const char *v) { return Cos_MsgAddStr(m_, k, v), *this; }
    Msg &Handle(uint32_t k, uintptr_t v) { return Cos_MsgAddHandle(m_, k, reinterpret_cast<void *>(v)), *this; }
    // Handled by the object at once, on this thread.
    uint32_t Deliver(Kiv_Streamer &s) {
        // The wrapper shares the message without taking it over, so ~Msg still frees it after the
        // object has handled it.
        Sa_Streamer_Msg wrapped(m_);
        return s.onRecvMsg(wrapped);
    }
    // Sent through the message system (the ferry takes it over).
    uint32_t Send() {
        stru_COS_MSG *m = m_;
        // m_ is cleared before sending so the destructor does not free a message the message
        // system now owns.
        m_ = nullptr;
        return Cos_MsgSend(m);
    }

private:
    stru_COS_MSG *m_;
};

// Waits until every call queued on the callback queue so far has run.
inline bool Flush(Kiv_Streamer &s) {
    // The promise is shared with the queued lambda, so it stays alive even if the wait times out
    // and Flush returns first.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    // The queue runs calls in order, so this lambda runs only after every call queued before it.
    s.notifyMsgToUser([done] { done->set_value(); });
    // Returns false if the lambda has not run within kLimit.
    return f.wait_for(kLimit) == std::future_status::ready;
}

// Text of every run log under a folder.
inline std::string RunLogs(const std::string &dir) {
    std::string all;
    // The error_code form means a missing or unreadable folder ends the walk without throwing; an
    // absent folder gives "".
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        // Only regular files whose name contains qox_run are read. Their texts are joined in
        // directory-iteration order, which is unspecified.
        if (!e.is_regular_file() || e.path().filename().string().find("qox_run") == std::string::npos) continue;
        std::ifstream f(e.path());
        std::stringstream s;
        s << f.rdbuf();
        all += s.str();
    }
    return all;
}

// A streamer object started against the business stand-ins (whose base
// runs the real OS layer: log, ferry, messages).
struct Started {
    CosTestDir dir;
    // dir is declared first, so it is built before work and cache take their subfolders from it.
    std::string work = dir.Sub("work"), cache = dir.Sub("cache");
    std::unique_ptr<Kiv_Streamer> streamer = std::make_unique<Kiv_Streamer>();
    // Passing false leaves the streamer initialised but not logged in.
    explicit Started(bool start = true) {
        // Clears calls and results left by an earlier test; any result a test sets before
        // constructing Started is lost here.
        ApiFake::Reset();
        streamer->initStreamerWithWorkPath(work.c_str(), cache.c_str(), "1.2.3");
        if (start) {
            EXPECT_EQ(0, streamer->setLoginInfoWithCompanyID("co-id", "co-key-secret", "app-id", "sym"));
        }
    }
    ~Started() {
        // The streamer is destroyed first, so its teardown calls land in the record that Reset
        // then clears. Members are destroyed in reverse order afterwards, so dir goes last.
        streamer.reset();
        ApiFake::Reset();
    }
};

}  // namespace streamer_test
