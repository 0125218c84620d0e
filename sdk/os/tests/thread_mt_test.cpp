// Many producers through one queue to one consumer, named threads, and the
// priority fallback of an unprivileged process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cos_log_capture.h"
#include "cos_thread.h"

namespace {

// Eight producers of 5000 items each give the 40000 items the consumer must count for an exchange
// to pass.
constexpr int kProducers = 8;
constexpr int kItemsEach = 5000;

// State for one exchange; only the consumer writes consumed, lastPerProducer and ordered, and
// RunExchange reads them after deleting the threads.
struct Shared {
    COS_QUEUE queue;
    // Counts producers still running; the one that takes it from 1 to 0 is the last and sends the
    // stop wake, so the consumer's pop returns null once the queue is drained.
    std::atomic<int> producersLeft{kProducers};
    std::atomic<bool> namesSeen{false};
    long consumed = 0;
    // Last sequence seen per producer, starting at -1 so each producer's first item, seq 0, is the
    // expected next one.
    std::vector<int> lastPerProducer = std::vector<int>(kProducers, -1);
    bool ordered = true;
};

struct ItemMsg {
    int producer;
    int seq;
};

struct ProducerArg {
    Shared *shared;
    int id;
};

uint32_t Produce(void *arg) {
    auto *pa = static_cast<ProducerArg *>(arg);
    // Each message is heap-allocated; the consumer deletes it after popping.
    for (int i = 0; i < kItemsEach; ++i) Cos_QueuePush(pa->shared->queue, new ItemMsg{pa->id, i});
    // Stay alive until the test has seen every thread's name.
    while (!pa->shared->namesSeen.load()) Cos_Sleep(1);
    // fetch_sub returns the old value, so only the last producer sends the wake; an earlier wake
    // would stop the consumer while items were still coming.
    if (pa->shared->producersLeft.fetch_sub(1) == 1) Cos_QueueWake(pa->shared->queue, 1);
    return 0;
}

uint32_t Consume(void *arg) {
    auto *s = static_cast<Shared *>(arg);
    while (void *p = Cos_QueuePop(s->queue)) {
        auto *m = static_cast<ItemMsg *>(p);
        // Checks per-producer order: after seq 41 from producer 3, that producer's next popped
        // item must be 42, and any gap or swap clears ordered for good.
        if (m->seq != s->lastPerProducer[m->producer] + 1) s->ordered = false;
        s->lastPerProducer[m->producer] = m->seq;
        ++s->consumed;
        delete m;
    }
    return 0;
}

std::set<std::string> ThreadNames() {
    std::set<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        // Skips the . and .. entries of the task folder.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        names.insert(n);
    }
    closedir(d);
    return names;
}

// Runs the whole exchange; returns true when every item arrived in order.
bool RunExchange(bool checkNames) {
    Shared s;
    // Made with 1, so the consumer's pop waits for an item or a wake; a queue made with 0 returns
    // null at once when empty.
    s.queue = Cos_QueueCreate(1);
    COS_THREAD consumer = nullptr;
    if (Cos_ThreadCreate("QueueConsumer", 2, COS_THREAD_STACK_DEFAULT, &Consume, &s, nullptr, &consumer) != 0)
        return false;
    std::vector<COS_THREAD> producers(kProducers);
    std::vector<ProducerArg> args(kProducers);
    for (int i = 0; i < kProducers; ++i) {
        args[i] = {&s, i};
        std::string name = "QueueProducer" + std::to_string(i);
        if (Cos_ThreadCreate(name.c_str(), 2, COS_THREAD_STACK_DEFAULT, &Produce, &args[i], nullptr, &producers[i]) != 0)
            return false;
    }
    bool names = true;
    if (checkNames) {
        // Up to 500 tries 2 ms apart, since a new thread's name may show up only after its create
        // returns.
        for (int tries = 0; tries < 500; ++tries) {
            auto seen = ThreadNames();
            names = seen.count("QueueConsumer") == 1;
            for (int i = 0; i < kProducers; ++i) names = names && seen.count("QueueProducer" + std::to_string(i)) == 1;
            if (names) break;
            Cos_Sleep(2);
        }
    }
    // Set even when the name check is skipped or failed; otherwise producers would spin for ever
    // and the deletes below would wait on them.
    s.namesSeen = true;
    for (COS_THREAD t : producers) Cos_ThreadDelete(t);
    Cos_ThreadDelete(consumer);
    // The queue goes only after every thread that uses it has been deleted.
    Cos_QueueDelete(s.queue);
    return names && s.ordered && s.consumed == long{kProducers} * kItemsEach;
}

TEST(CosThreadsQueue, EightNamedProducersOneConsumer) {
    CosLogCapture log;
    EXPECT_TRUE(RunExchange(true));
    // The deletes must not log the slow-exit warning that the delete tests raise for a thread
    // still running after 200 ms.
    EXPECT_EQ(0u, log.Count("exit need time"));
}

// Without CAP_SYS_NICE the round-robin priority is refused: threads still
// start, with the inherited policy, and the fallback is logged once.
TEST(CosThreadsQueue, UnprivilegedProcessFallsBackToInheritedPolicy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    // The priority check runs in a forked child so the test process itself keeps root; exit code 3
    // marks a failed switch of ids.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The caller's temporary folder may be closed to that user.
        setenv("TMPDIR", "/tmp", 1);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fallbacks = 0;
        bool ok;
        {
            CosLogCapture log;
            ok = RunExchange(false);
            // One fallback line is expected for all nine threads together, not one per thread.
            fallbacks = static_cast<int>(log.Count("threads use the inherited policy"));
        }
        // _exit ends the child without running the exit handlers of the test runtime inherited
        // from the parent.
        _exit(ok && fallbacks == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
