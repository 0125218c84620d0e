// The auther's answer handlers on "HttpClientThread" racing the flow and
// event passes: the whole authentication run a few times over.
#include <gtest/gtest.h>

#include "auther_fixture.h"

namespace {

TEST_F(AutherFlow, HandlersRaceTheFlowPass) {
    Tras_Start();
    ASSERT_TRUE(RunUntil(EN_TRAS_AUTHER_STATE_REGIST));
    // Keep the periodic work going while re-queries are answered.
    stru_TRAS_BASE *b = TrasBase_Get();
    for (int i = 0; i < 3; ++i) {
        Tras_SetGetMsgServAddr();
        Tras_SetGetInfServAddr(MECF_KEYID_OWNER);
        Tras_SetDevBaseInfChgFlag();
        Advance(61);
        for (int k = 0; k < 50; ++k) {
            TrasBase_FlowPass(b);
            TrasBase_EventPass(b);
            Cos_Sleep(5);
        }
    }
    uint32_t st = 0;
    EXPECT_EQ(0u, Tras_GetMsgServAddrState(&st));
    EXPECT_EQ(EN_TRAS_AUTHER_STATE_REGIST, b->ucAutherState.load());
}

}  // namespace
