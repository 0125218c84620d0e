// Message manager "COS_PID_MGR" and ferry "FerryThread": ordering and
// one-thread execution under several producers, the id-3 route, the slow
// handler and "has proced" lines, stop semantics and the ferry's callbacks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cos_log_capture.h"
#include "cos_pid.h"
#include "cos_slot.h"
#include "cos_thread.h"

namespace {

using namespace std::chrono_literals;

// Four senders of 25000 messages each: 100000 messages in the first phase of the ordering test,
// and the size of Seen::lastSeq.
constexpr uint32_t kSenders = 4;
constexpr uint32_t kPerSender = 25000;
// Three destination modules for the round-robin sends. kKeySender and kKeySeq are the UI field
// keys each produced message carries.
constexpr uint32_t kModA = 40, kModB = 41, kModC = 42;
constexpr uint32_t kKeySender = 1, kKeySeq = 2;
// Every condition wait is bounded by this, so a lost message fails the assertion instead of
// hanging the run.
constexpr auto kWait = 60s;

// Name of the calling thread. 16 bytes is the Linux limit for thread names, NUL included, so names
// like "COS_PID_MGR" fit whole.
std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// What the handlers saw; guarded by mu.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t handled = 0;
    uint64_t outOfOrder = 0;
    uint64_t wrongThread = 0;
    // Starts at -1 per sender so the first sequence number accepted as in order is 0.
    std::vector<int64_t> lastSeq = std::vector<int64_t>(kSenders, -1);
    std::string expectThread = "COS_PID_MGR";
    std::vector<std::string> threads;  // distinct thread names seen

    // Fields and thread name are read before taking the lock. Only counting, the order check and
    // the notify run under mu.
    void Note(stru_COS_MSG *msg) {
        uint32_t sender = 0, seq = 0;
        Cos_MsgGetUI(msg, kKeySender, &sender);
        Cos_MsgGetUI(msg, kKeySeq, &seq);
        std::string name = ThreadName();
        std::lock_guard<std::mutex> lock(mu);
        if (sender < kSenders) {
            // In order only if seq is exactly one more than the last one seen from that sender:
            // after 41, only 42 passes. A gap or a repeat adds one and resynchronises to the new
            // value.
            if (static_cast<int64_t>(seq) != lastSeq[sender] + 1) ++outOfOrder;
            lastSeq[sender] = seq;
        }
        if (name != expectThread) ++wrongThread;
        bool known = false;
        // Linear scan is enough: a phase should see one thread name, so the list stays tiny.
        for (auto &t : threads) known = known || t == name;
        if (!known) threads.push_back(name);
        ++handled;
        // Wakes WaitFor, which rechecks the handled count.
        cv.notify_all();
    }
    // False if fewer than n messages were handled within kWait.
    bool WaitFor(uint64_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kWait, [&] { return handled >= n; });
    }
    // Called between phases so the second phase's counts and its expected thread start fresh.
    void Reset(const std::string &thread) {
        std::lock_guard<std::mutex> lock(mu);
        handled = outOfOrder = wrongThread = 0;
        lastSeq.assign(kSenders, -1);
        expectThread = thread;
        threads.clear();
    }
};

// Global because handlers are plain function pointers with no context argument.
Seen g_seen;
uint32_t NoteHandler(stru_COS_MSG *msg) {
    g_seen.Note(msg);
    return 0;
}

// Sends count messages to the destinations in turn, each carrying its sender
// index and a per-sender sequence number.
void Produce(uint32_t sender, uint32_t count, std::vector<uint32_t> dsts) {
    // Message i goes to dsts[i % dsts.size()]. With three modules, seq 0, 3, 6… go to kModA, so
    // the per-sender check spans all modules sharing one queue.
    for (uint32_t i = 0; i < count; ++i) {
        stru_COS_MSG *msg = Cos_MsgAlloc(0, dsts[i % dsts.size()], 0, 0, 500);
        // An ASSERT here only returns from this function. The failure is still recorded for the
        // test.
        ASSERT_NE(nullptr, msg);
        Cos_MsgAddUI(msg, kKeySender, sender);
        Cos_MsgAddUI(msg, kKeySeq, i);
        ASSERT_EQ(0u, Cos_MsgSend(msg));
    }
}

void RunProducers(uint32_t perSender, const std::vector<uint32_t> &dsts) {
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so each producer gets its own copy of dsts.
    for (uint32_t s = 0; s < kSenders; ++s) threads.emplace_back(Produce, s, perSender, dsts);
    // All sends have returned before the caller starts waiting for the handled count.
    for (auto &t : threads) t.join();
}

// A barrier message through the manager: once it has been handled, every
// message queued before it has been handled and logged.
constexpr uint32_t kBarrier = 43;
std::mutex g_barrierMu;
std::condition_variable g_barrierCv;
uint64_t g_barriers = 0;
uint32_t BarrierHandler(stru_COS_MSG *) {
    std::lock_guard<std::mutex> lock(g_barrierMu);
    ++g_barriers;
    g_barrierCv.notify_all();
    return 0;
}
// Reads the barrier count before sending, so a barrier handled earlier cannot satisfy this wait.
void Drain() {
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(g_barrierMu);
        before = g_barriers;
    }
    // Source and destination are both the barrier module.
    ASSERT_EQ(0u, Cos_MsgSend(Cos_MsgAlloc(kBarrier, kBarrier, 0, 0, 0)));
    std::unique_lock<std::mutex> lock(g_barrierMu);
    ASSERT_TRUE(g_barrierCv.wait_for(lock, kWait, [&] { return g_barriers > before; }));
}

class PidDispatch : public ::testing::Test {
protected:
    // The barrier module is registered here so Drain works in every test. Reset restores the
    // manager thread as the expected handler thread.
    void SetUp() override {
        WorkModuleInit();
        ASSERT_EQ(0u, Cos_PidMgrStart());
        ASSERT_EQ(0u, Cos_PidRegister(kBarrier, "PID_BARRIER", nullptr, &BarrierHandler));
        g_seen.Reset("COS_PID_MGR");
    }
    void TearDown() override {
        // The ferry is stopped before the manager. Every id any test in this file registers is
        // then unregistered, so the next test starts from free slots.
        Cos_FerryThreadStop();
        Cos_PidMgrStop();
        for (uint32_t pid : {0u, 2u, 3u, 4u, kModA, kModB, kModC, kBarrier}) Cos_PidUnRegister(pid);
    }
};

TEST_F(PidDispatch, FourSendersThreeModulesOneThreadInOrder) {
    CosLogCapture log;
    for (uint32_t pid : {kModA, kModB, kModC}) ASSERT_EQ(0u, Cos_PidRegister(pid, "mod", nullptr, &NoteHandler));
    RunProducers(kPerSender, {kModA, kModB, kModC});
    // Waiting for the handled count alone is not enough for the log check. Drain makes sure the
    // "has proced" line of the last message is written too.
    ASSERT_TRUE(g_seen.WaitFor(kSenders * kPerSender));
    Drain();
    {
        std::lock_guard<std::mutex> lock(g_seen.mu);
        EXPECT_EQ(uint64_t{kSenders} * kPerSender, g_seen.handled);
        EXPECT_EQ(0u, g_seen.outOfOrder);
        EXPECT_EQ(0u, g_seen.wrongThread);
        // The last sequence number of each sender is kPerSender - 1, i.e. 24999.
        for (uint32_t s = 0; s < kSenders; ++s) EXPECT_EQ(int64_t{kPerSender} - 1, g_seen.lastSeq[s]);
    }
    // One line per message. Id 0 is not registered in this test, so the source shows as PID_NULL.
    EXPECT_EQ(size_t{kSenders} * kPerSender, log.Count("has proced  from PID_NULL"));

    // Module 3 behind its send hook: every message to it runs on the ferry.
    log.Clear();
    // Started with no start, dispatch or end callbacks.
    ASSERT_EQ(0u, Cos_FerryThreadStart(nullptr, nullptr, nullptr));
    ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &NoteHandler));
    // The send hook diverts messages for COS_PID_SA into the ferry instead of the manager's queue.
    ASSERT_EQ(0u, Cos_PidSetSendFun(COS_PID_SA, &Cos_FerryThreadSendMsg));
    g_seen.Reset("FerryThread");
    RunProducers(2000, {COS_PID_SA});
    ASSERT_TRUE(g_seen.WaitFor(kSenders * 2000));
    // Held to the end of the test so the checks see one consistent state.
    std::lock_guard<std::mutex> lock(g_seen.mu);
    EXPECT_EQ(0u, g_seen.outOfOrder);
    EXPECT_EQ(0u, g_seen.wrongThread);
    EXPECT_EQ(std::vector<std::string>{"FerryThread"}, g_seen.threads);
    EXPECT_EQ(0u, log.Count("-500 has proced"));  // the ferry leaves no such line
}

// Handlers that take a set time: by the tick slot, or by really sleeping.
std::atomic<uint32_t> g_tick{5000};
// g_tick starts at 5000. It only moves when TimedHandler adds g_advance, so a tick read before and
// after the handler differs by exactly g_advance.
uint32_t FakeTick() { return g_tick.load(); }
std::atomic<uint32_t> g_advance{0};
std::atomic<uint32_t> g_sleepMs{0};
uint32_t TimedHandler(stru_COS_MSG *msg) {
    g_tick += g_advance.load();
    // Real sleeping is separate from the fake tick. It is only used when the tick slot is not
    // replaced.
    if (g_sleepMs.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_sleepMs.load()));
    g_seen.Note(msg);
    return 0;
}

// Sends one message and waits until it has been handled.
void SendAndWait(uint32_t src, uint32_t dst, uint32_t msgId) {
    // Reads the handled count first so only this message can satisfy the wait. Drain afterwards
    // ensures its log lines are out before the caller counts them.
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(g_seen.mu);
        before = g_seen.handled;
    }
    ASSERT_EQ(0u, Cos_MsgSend(Cos_MsgAlloc(src, dst, 3, 0, msgId)));
    ASSERT_TRUE(g_seen.WaitFor(before + 1));
    Drain();
}

TEST_F(PidDispatch, SlowHandlerBoundaryByTheTickSlot) {
    ASSERT_EQ(0u, Cos_PidRegister(kModA, "PID_SLOWMOD", nullptr, &TimedHandler));
    // Registers id 0 only so the log line names the source as PID_BASE.
    ASSERT_EQ(0u, Cos_PidRegister(0, "PID_BASE", nullptr, nullptr));
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    CosLogCapture log;
    // 100 ticks is at the threshold and logs no " used " line. 101 is one over and logs exactly
    // one.
    g_advance = 100;
    SendAndWait(0, kModA, 11);
    EXPECT_EQ(0u, log.Count(" used "));
    g_advance = 101;
    SendAndWait(0, kModA, 12);
    EXPECT_EQ(1u, log.Count(" used "));
    EXPECT_EQ(1u, log.Count("PID_SLOWMOD WARN: [Cos_PidMgrProcMsg:"));
    EXPECT_EQ(1u, log.Count("-12 used 101 ms from PID_BASE(3)"));
    // Both messages get an INFO line. Only the one over the threshold adds the WARN line.
    EXPECT_EQ(2u, log.Count("PID_SLOWMOD INFO: [Cos_PidMgrProcMsg:"));
    // The globals outlive the test, so they are reset for later handlers.
    g_advance = 0;
}

TEST_F(PidDispatch, SlowHandlerByRealTime) {
    ASSERT_EQ(0u, Cos_PidRegister(kModA, "PID_SLOWMOD", nullptr, &TimedHandler));
    CosLogCapture log;
    // 50 ms real sleep stays under the threshold. 150 ms is over it, so only message 22 is
    // reported.
    g_sleepMs = 50;
    SendAndWait(0, kModA, 21);
    g_sleepMs = 150;
    SendAndWait(0, kModA, 22);
    g_sleepMs = 0;
    EXPECT_EQ(1u, log.Count(" used "));
    EXPECT_EQ(1u, log.Count("-22 used "));
}

TEST_F(PidDispatch, HasProcedLineExceptForTimerExpiries) {
    ASSERT_EQ(0u, Cos_PidRegister(kModA, "PID_DST", nullptr, &NoteHandler));
    ASSERT_EQ(0u, Cos_PidRegister(COS_PID_TIMER, "PID_TIMER", nullptr, nullptr));
    ASSERT_EQ(0u, Cos_PidRegister(0, "PID_BASE", nullptr, nullptr));
    CosLogCapture log;
    // An unregistered destination takes the message (0) and drops it silently.
    stru_COS_MSG *lost = Cos_MsgAlloc(0, 50, 0, 0, 99);
    Cos_MsgAddStr(lost, 1, "freed by the manager");
    EXPECT_EQ(0u, Cos_MsgSend(lost));
    // A message whose source is the timer module gets no "has proced" line.
    SendAndWait(COS_PID_TIMER, kModA, 31);
    stru_COS_MSG *msg = Cos_MsgAlloc(0, kModA, 0, 0, 32);
    char addr[16];
    // The pointer is formatted in hex and cast to 32 bits to match how the log line prints the
    // message address.
    snprintf(addr, sizeof(addr), "0x%x", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(msg)));
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(g_seen.mu);
        before = g_seen.handled;
    }
    ASSERT_EQ(0u, Cos_MsgSend(msg));
    ASSERT_TRUE(g_seen.WaitFor(before + 1));
    Drain();
    std::vector<std::string> lines;
    for (auto &l : log.Lines())
        if (l.find("msg-proc") != std::string::npos && l.find("PID_BARRIER") == std::string::npos) lines.push_back(l);
    // On failure the first unexpected line is printed.
    ASSERT_EQ(1u, lines.size()) << (lines.empty() ? "" : lines[0]);
    EXPECT_NE(std::string::npos, lines[0].find(std::string("PID_DST INFO: [Cos_PidMgrProcMsg:")));
    EXPECT_NE(std::string::npos, lines[0].find(std::string("msg-proc:") + addr + "-32 has proced  from PID_BASE"));
}

// Stop: messages queued before it are handled; sends after it are refused
// and freed.
std::mutex g_gateMu;
std::condition_variable g_gateCv;
bool g_gateOpen = false;
uint32_t GatedHandler(stru_COS_MSG *msg) {
    {
        std::unique_lock<std::mutex> lock(g_gateMu);
        // Blocks the manager thread inside the handler until the test opens the gate, so the other
        // messages stay queued.
        g_gateCv.wait(lock, [] { return g_gateOpen; });
    }
    g_seen.Note(msg);
    return 0;
}

TEST_F(PidDispatch, StopHandlesWhatWasQueuedBefore) {
    ASSERT_EQ(0u, Cos_PidRegister(kModA, "gated", nullptr, &GatedHandler));
    // The gate is a global shared with the next test, so it is closed explicitly first.
    g_gateOpen = false;
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(0u, Cos_MsgSend(Cos_MsgAlloc(0, kModA, 0, 0, i)));
    // The stop runs on its own thread so this thread is free to open the gate while the stop
    // waits.
    std::thread stopper([] { Cos_PidMgrStop(); });
    std::this_thread::sleep_for(20ms);  // let the stop flag land while the handler is blocked
    {
        std::lock_guard<std::mutex> lock(g_gateMu);
        g_gateOpen = true;
    }
    g_gateCv.notify_all();
    stopper.join();
    std::lock_guard<std::mutex> lock(g_seen.mu);
    // All five messages queued before the stop were handled, not dropped.
    EXPECT_EQ(5u, g_seen.handled);
}

// Whether a thread of this process carries the kernel name.
bool ThreadAlive(const std::string &name) {
    // Scans each task's comm file under /proc/self/task. Entries starting with '.' are "." and
    // "..".
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent *ent = readdir(dir)) {
        if (ent->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + ent->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    closedir(dir);
    return found;
}

// Set once the handler has started: the first message is then held in the handler and the second
// is still queued.
std::atomic<bool> g_gateEntered{false};
uint32_t EnteredGatedHandler(stru_COS_MSG *msg) {
    g_gateEntered = true;
    return GatedHandler(msg);
}

// A handler stuck past the deletion wait: the stop gives the thread up, and
// the thread, once free, still finds its queue alive, handles what was
// queued before the stop and ends.
TEST_F(PidDispatch, StopThatGivesUpAStuckHandlerKeepsItsQueueAlive) {
    ASSERT_EQ(0u, Cos_PidRegister(kModA, "gated", nullptr, &EnteredGatedHandler));
    g_gateOpen = false;
    g_gateEntered = false;
    for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(0u, Cos_MsgSend(Cos_MsgAlloc(0, kModA, 0, 0, i)));
    // Polls for up to about 6 seconds for the manager to enter the handler.
    for (int i = 0; i < 6000 && !g_gateEntered; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(g_gateEntered);
    {
        CosLogCapture log;
        // The sleep stub returns at once, so the stop's timed wait elapses without real waiting.
        CosSlot noSleep(Cos_GetThreadFuns().pfunSleep, +[](uint32_t) -> uint32_t { return 0; });
        Cos_PidMgrStop();  // the 3000 ms wait passes at once: the thread is given up
        EXPECT_TRUE(log.Has("thread:COS_PID_MGR exit need time 3000"));
    }
    {
        std::lock_guard<std::mutex> lock(g_gateMu);
        g_gateOpen = true;
    }
    g_gateCv.notify_all();
    // Both messages get handled even though the stop already gave the thread up.
    EXPECT_TRUE(g_seen.WaitFor(2));
    // Polls for up to about 6 seconds for the manager thread to exit after draining.
    for (int i = 0; i < 6000 && ThreadAlive("COS_PID_MGR"); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(ThreadAlive("COS_PID_MGR"));
    std::lock_guard<std::mutex> lock(g_seen.mu);
    EXPECT_EQ(2u, g_seen.handled);
}

TEST_F(PidDispatch, SendAfterStopRefusedAndFreed) {
    Cos_PidMgrStop();
    CosLogCapture log;
    stru_COS_MSG *msg = Cos_MsgAlloc(0, kModA, 0, 0, 1);
    Cos_MsgAddStr(msg, 1, "must not leak");
    // Refused with 1 after the stop. The manager frees the message and its string.
    EXPECT_EQ(1u, Cos_MsgSend(msg));
    EXPECT_TRUE(log.Has("Send Msg"));
    // Restarted so the fixture's TearDown stops a running manager.
    EXPECT_EQ(0u, Cos_PidMgrStart());  // the fixture stops it again
}

// ---- Ferry ----------------------------------------------------------------

struct FerryLog {
    // Events in arrival order from every thread, under mu.
    std::mutex mu;
    std::vector<std::string> events;
    void Add(const std::string &e) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(e);
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(mu);
        return events;
    }
};
FerryLog g_ferry;

void FerryStart(uint32_t flag) { g_ferry.Add("start" + std::to_string(flag) + "@" + ThreadName()); }
void FerryEnd(uint32_t flag) {
    g_ferry.Add("end" + std::to_string(flag) + "@" + ThreadName());
    // Sent after the ferry's loop ended: the stop frees them unhandled.
    for (uint32_t i = 0; i < 3; ++i) {
        // Ids 900 to 902. The send result is ignored here.
        stru_COS_MSG *msg = Cos_MsgAlloc(0, COS_PID_SA, 0, 0, 900 + i);
        Cos_MsgAddStr(msg, 1, "freed by the stop");
        Cos_MsgSend(msg);
    }
}
// Records the destination and the no-handler flag, then returns 0 without calling the module's
// handler. That is why the callback test lists no "handler" event.
uint32_t FerryDispatch(uint32_t noHandler, stru_COS_MSG *msg) {
    g_ferry.Add("dispatch" + std::to_string(msg->uiDstPid) + ":" + std::to_string(noHandler) + "@" + ThreadName());
    return 0;
}
uint32_t FerryHandler(stru_COS_MSG *msg) {
    g_ferry.Add("handler" + std::to_string(msg->uiMsgId));
    // 6 lets the test see that the default dispatch returns the handler's own result.
    return 6;
}
uint32_t FerryFilter(stru_COS_MSG *msg) {
    g_ferry.Add("filter" + std::to_string(msg->uiMsgId));
    // 8 lets the test see that the filter's result is returned instead of the handler's.
    return 8;
}

TEST_F(PidDispatch, FerryCallbacksAndLateMessages) {
    // Cleared without the lock; no other thread is running yet.
    g_ferry.events.clear();
    ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &FerryHandler));
    // Id 4 has no handler, so its dispatch gets noHandler = 1. COS_PID_SA has one and gets 0.
    ASSERT_EQ(0u, Cos_PidRegister(4, "PID_CBRD", nullptr, nullptr));
    ASSERT_EQ(0u, Cos_PidSetSendFun(COS_PID_SA, &Cos_FerryThreadSendMsg));
    ASSERT_EQ(0u, Cos_PidSetSendFun(4, &Cos_FerryThreadSendMsg));
    ASSERT_EQ(0u, Cos_FerryThreadStart(&FerryStart, &FerryDispatch, &FerryEnd));
    ASSERT_EQ(0u, Cos_MsgSend(Cos_MsgAlloc(0, COS_PID_SA, 0, 0, 1)));
    ASSERT_EQ(0u, Cos_MsgSend(Cos_MsgAlloc(0, 4, 0, 0, 2)));
    // The stop returns after the end callback. The three late messages in FerryEnd add no events.
    EXPECT_EQ(0u, Cos_FerryThreadStop());
    EXPECT_EQ((std::vector<std::string>{"start0@FerryThread", "dispatch3:0@FerryThread", "dispatch4:1@FerryThread",
                                        "end0@FerryThread"}),
              g_ferry.Get());
    // After the stop the hook finds no queue: refused and freed.
    EXPECT_EQ(1u, Cos_MsgSend(Cos_MsgAlloc(0, COS_PID_SA, 0, 0, 3)));
}

TEST_F(PidDispatch, FerryDefaultDispatchFilterAndHandler) {
    g_ferry.events.clear();
    ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &FerryHandler));
    ASSERT_EQ(0u, Cos_PidRegister(4, "PID_CBRD", nullptr, nullptr));
    CosLogCapture log;
    stru_COS_MSG *msg = Cos_MsgAlloc(0, COS_PID_SA, 0, 0, 5);
    // Called directly, with no ferry thread running. The handler runs and its 6 comes back.
    EXPECT_EQ(6u, Cos_FerryThreadDispatchMsg(msg));
    ASSERT_EQ(0u, Cos_PidSetFilterFun(COS_PID_SA, &FerryFilter));
    // With a filter set, only the filter runs (the event list ends "filter5") and its 8 is
    // returned.
    EXPECT_EQ(8u, Cos_FerryThreadDispatchMsg(msg));
    // The filter log line prints the message address in decimal.
    EXPECT_EQ(1u, log.Count("ferry msg filter:" + std::to_string(reinterpret_cast<intptr_t>(msg))));
    Cos_MsgFree(msg);
    msg = Cos_MsgAlloc(0, 4, 0, 0, 6);
    // 1 when the module has neither a filter nor a handler. The test still owns the message and
    // frees it.
    EXPECT_EQ(1u, Cos_FerryThreadDispatchMsg(msg));  // neither filter nor handler
    Cos_MsgFree(msg);
    // A null message gives 2 and an inparam error line.
    EXPECT_EQ(2u, Cos_FerryThreadSendMsg(nullptr));
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(pstMsg)) == COS_NULL"));
    EXPECT_EQ((std::vector<std::string>{"handler5", "filter5"}), g_ferry.Get());
}

TEST_F(PidDispatch, FerryThreadCreateFailure) {
    CosLogCapture log;
    CosSlot fail(Cos_GetThreadFuns().pfunThreadCreate,
                 +[](stru_COS_THREAD *, uint32_t, uint32_t) -> uint32_t { return 11; });
    EXPECT_EQ(1u, Cos_FerryThreadStart(nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.Has("ferry ThreadCreate err"));
    // The hook refuses without a queue; the sender still owns the message.
    stru_COS_MSG *msg = Cos_MsgAlloc(0, 3, 0, 0, 1);
    EXPECT_EQ(1u, Cos_FerryThreadSendMsg(msg));
    Cos_MsgFree(msg);
}

}  // namespace
