// Smoke program of the OS layer's start-up:
//   cos_smoke WORK CACHE [THREAD | --exit-running]
// starts the OS layer on the two folders, prints the threads it runs, tears
// it down and prints the threads left. With THREAD, the platform refuses to
// create a thread of that name, so the start must fail cleanly. With
// --exit-running, it returns from main without the teardown, its threads
// still running, as a program that forgets it does.
// Exit: 0 ok; 1 the start failed (no SDK thread left); 2 usage; 3 SDK
// threads still running after teardown or after a failed start.
#include <cstdio>
#include <string>

#include "cos_smoke_support.h"
#include "cos_sys.h"

namespace {

std::string g_refuse;

uint32_t InstallRefusal(uint32_t uiStep) {
    if (uiStep == EN_COS_SYS_STEP_MEM) CosSmokeThreadRefusal::Install(g_refuse);
    return 0;
}

void PrintThreads(const char *label) {
    std::string line = label;
    for (const auto &n : CosSmokeThreadNames()) line += " " + n;
    printf("%s\n", line.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s WORK CACHE [REFUSED_THREAD | --exit-running]\n", argv[0]);
        return 2;
    }
    const bool exitRunning = argc == 4 && std::string(argv[3]) == "--exit-running";
    if (argc == 4 && !exitRunning) {
        g_refuse = argv[3];
        Cos_SysSetStepHook(&InstallRefusal);
    }
    const uint32_t ret = Cos_SysInit(argv[1], argv[2]);
    Cos_SysSetStepHook(nullptr);
    CosSmokeThreadRefusal::Remove();
    printf("init: %u\n", ret);
    if (ret != 0) {
        const bool gone = CosSmokeThreadsGone(CosSmokeSdkThreads());
        PrintThreads("threads after failure:");
        return gone ? 1 : 3;
    }
    CosSmokeThreadsRunning(CosSmokeSdkThreads());  // the line below shows any that never came
    PrintThreads("threads:");
    if (exitRunning) return 0;
    Cos_SysDeInit();
    const bool gone = CosSmokeThreadsGone(CosSmokeSdkThreads());
    PrintThreads("threads after deinit:");
    return gone && CosSmokeThreadNames().size() == 1 ? 0 : 3;
}
