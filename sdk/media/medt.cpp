// Start-up and teardown of the media caches, in the order their readers and
// writers depend on each other. The pieces the caches share live in
// medt_list.cpp; this file only calls each cache's own init and destroy.
#include "medt.h"

#include "medf_pool.h"
#include "medt_astream.h"
#include "medt_shv.h"
#include "medt_vencode.h"
#include "medt_vraw.h"
#include "medt_vstream.h"

namespace {
// How long the teardown waits for encode threads that their deletion gave up
// on (an encoder stuck in its hook over 3 s) before the raw cache goes.
constexpr uint32_t kEncodeEndWaitMs = 10000;
}  // namespace

uint32_t Medt_Init() {
    if (Medf_Init() != COS_OK) return COS_ERR;
    // A cache that cannot start undoes the ones started before it.
    if (Medt_VStreamCache_Init() == COS_OK) {
        if (Medt_AStreamCache_Init() == COS_OK) {
            if (Medt_Vraw_Init() == COS_OK) {
                if (Medt_ShvR_Init() == COS_OK) return COS_OK;
                Medt_Vraw_Destroy();
            }
            Medt_AStreamCache_Destroy();
        }
        Medt_VStreamCache_Destroy();
    }
    Medf_Destroy();
    return COS_ERR;
}

void Medt_Destroy() {
    // Readers of the raw cache (short-video handles, encode tasks) go first.
    Medt_ShvR_Destroy();
    Medt_VStreamCache_Destroy();
    // A deleted task's thread that was given up on still reads its raw read
    // handle and picture: the raw cache goes once it has ended.
    Medt_VEncode_WaitThreadsEnd(kEncodeEndWaitMs);
    Medt_Vraw_Destroy();
    Medt_AStreamCache_Destroy();
    Medf_Destroy();
}
