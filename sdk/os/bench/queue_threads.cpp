// Runs 8 named producer threads pushing through one queue to a consumer,
// lists the process's thread names from /proc while they run, then deletes
// them. Log lines go to standard error. Exit 0 when every item arrived.
//
//   queue_threads            # as root: round-robin priority
//   setpriv --reuid=65534 --regid=65534 --clear-groups queue_threads
//                            # unprivileged: inherited policy, logged once
#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cos_thread.h"

namespace {

constexpr int kProducers = 8;
constexpr int kItems = 100000;

COS_QUEUE g_queue;
std::atomic<bool> g_listed{false};
std::atomic<int> g_left{kProducers};
std::atomic<int> g_pushing{kProducers};
long g_consumed = 0;

uint32_t Produce(void *) {
    static int token;
    for (int i = 0; i < kItems; ++i) Cos_QueuePush(g_queue, &token);
    g_pushing.fetch_sub(1);
    while (!g_listed.load()) Cos_Sleep(1);
    if (g_left.fetch_sub(1) == 1) Cos_QueueWake(g_queue, 1);
    return 0;
}

uint32_t Consume(void *) {
    while (Cos_QueuePop(g_queue)) ++g_consumed;
    return 0;
}

void ListThreads() {
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        printf("task %s: %s\n", e->d_name, name.c_str());
    }
    closedir(d);
}

}  // namespace

int main() {
    g_queue = Cos_QueueCreate(1);
    COS_THREAD consumer;
    std::vector<COS_THREAD> producers(kProducers);
    if (Cos_ThreadCreate("QueueConsumer", EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, &Consume, nullptr,
                         nullptr, &consumer) != 0)
        return 1;
    for (int i = 0; i < kProducers; ++i) {
        std::string name = "QueueProducer" + std::to_string(i);
        if (Cos_ThreadCreate(name.c_str(), EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, &Produce, nullptr,
                             nullptr, &producers[i]) != 0)
            return 1;
    }
    // Deletion only waits: let the producers finish their work first.
    while (g_pushing.load() > 0) Cos_Sleep(5);
    ListThreads();
    g_listed = true;
    for (COS_THREAD t : producers) Cos_ThreadDelete(t);
    Cos_ThreadDelete(consumer);
    Cos_QueueDelete(g_queue);
    printf("consumed %ld of %ld\n", g_consumed, long{kProducers} * kItems);
    return g_consumed == long{kProducers} * kItems ? 0 : 1;
}
