// The configuration store with its own thread "PID_MECF", the HTTP client's
// thread "HttpClientThread" and a setter thread changing the device name
// and marking queries at once: every change reaches the info server (the
// last name is the last uploaded) and the support answer is applied.
#include <thread>

#include "tras_infoserver.h"

namespace {

using namespace tras_info;

class TrasInfoServerMtTest : public TrasHttpFixture {
protected:
    std::string Script() const override {
        return R"({"routes": {
  "/info/v3/config/support/0/business": {"body": {"code": 1000, "ts": "t1", "data": {"business":
    {"B_TIMERECORD": {"S_CLOUD": {"flag": "1", "expire_date": "2030-01-01"}}}}}},
  "/info/v3/device/0/update": {"body": {"code": 1000, "ts": "d"}, "delay": 0.05}
}, "default": {"body": {"code": 1004}}})";
    }
    void TearDown() override {
        StopStore();
        TrasHttpFixture::TearDown();
    }
};

TEST_F(TrasInfoServerMtTest, SetterStoreAndClientThreads) {
    constexpr int kChanges = 20;
    constexpr uint32_t kPauseMs = 40;
    ASSERT_NO_FATAL_FAILURE(StartStore(dir_.path(), Port(), true));
    ASSERT_EQ(Mecf_ParamSet_RegistFlag(1), 0u);
    std::thread setter([] {
        for (int i = 0; i < kChanges; ++i) {
            Mecf_ParamSet_DevName(MECF_KEYID_OWNER, ("name" + std::to_string(i)).c_str());
            if (i % 5 == 0) Mecf_NtyQuery(MECF_KEYID_OWNER, EN_MECF_QUERY_TYPE_BUSSUPPORT);
            Cos_Sleep(kPauseMs);
        }
    });
    setter.join();
    const std::string last = "\"name" + std::to_string(kChanges - 1) + "\"";
    EXPECT_TRUE(WaitFor([&] { return BodyJq("/info/v3/device/0/update", ".name") == last; }, 60000));
    EXPECT_TRUE(WaitFor([] { return Count("support(4,1)") == 1; }, 30000));
    EXPECT_GE(Logged("/info/v3/config/support/0/business\"").size(), 1u);
    EXPECT_TRUE(WaitFor([] { return Mecf_InfoServerBusy() == 0; }, 30000));
}

}  // namespace
