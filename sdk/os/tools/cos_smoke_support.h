// Helpers shared by the OS start-up smoke program and its tests: the names
// of the process's threads, and a thread-create slot that refuses one name.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cos_platform.h"
#include "cos_thread.h"

// The comm names of every thread of this process, main thread included.
inline std::vector<std::string> CosSmokeThreadNames() {
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(dir);
    return names;
}

inline bool CosSmokeHasThread(const std::string &name) {
    const auto names = CosSmokeThreadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Waits (bounded) until every one of the names is present (or, with
// `present` false, none is). A new thread names itself once it runs, which
// a busy machine may delay past the return of its create; a detached thread
// leaves the task list shortly after its procedure returns.
inline bool CosSmokeWaitThreads(const std::vector<std::string> &names, bool present, int maxMs = 3000) {
    for (int waited = 0;; waited += 10) {
        bool settled = true;
        for (const auto &n : names) settled = settled && CosSmokeHasThread(n) == present;
        if (settled) return true;
        if (waited >= maxMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline bool CosSmokeThreadsRunning(const std::vector<std::string> &names, int maxMs = 3000) {
    return CosSmokeWaitThreads(names, true, maxMs);
}

inline bool CosSmokeThreadsGone(const std::vector<std::string> &names, int maxMs = 3000) {
    return CosSmokeWaitThreads(names, false, maxMs);
}

// The threads the OS layer's start makes.
inline const std::vector<std::string> &CosSmokeSdkThreads() {
    static const std::vector<std::string> names = {"COS_TIMER", "COS_PID_MGR", "Cos_InetMgr"};
    return names;
}

// Thread-create slot that refuses one thread name and passes every other
// to the platform's function. Install it once the tables are loaded.
struct CosSmokeThreadRefusal {
    static inline std::string refused;
    static inline PFUN_COS_SYS_THREAD_CREATE real = nullptr;

    static uint32_t Create(stru_COS_THREAD *pstThread, uint32_t uiPrio, uint32_t uiStack) {
        if (pstThread != nullptr && pstThread->pucName != nullptr && refused == pstThread->pucName) return 1;
        return real != nullptr ? real(pstThread, uiPrio, uiStack) : 1;
    }
    static void Install(const std::string &name) {
        refused = name;
        real = Cos_GetThreadFuns().pfunThreadCreate.exchange(&Create);
    }
    static void Remove() {
        if (real != nullptr) Cos_GetThreadFuns().pfunThreadCreate.store(real);
        real = nullptr;
    }
};
