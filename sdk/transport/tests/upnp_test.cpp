// UPnP mapping: the protocol check, the result callback's effect on the
// base, and one attempt inside a network namespace of its own (no gateway
// can answer there, and nothing reaches the host's network). The attempt
// runs this program again under "unshare -n" (root only; skipped otherwise).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cos_mem.h"
#include "cos_run_tool.h"
#include "tras_test_base.h"

namespace {

constexpr const char *kInnerEnv = "TRAS_UPNP_IN_NAMESPACE";

TEST(UpnpProto, OnlyTcpAndUdpInAnyCase) {
    struct Case {
        const char *proto;
        const char *want;
    };
    const Case cases[] = {{"TCP", "TCP"}, {"udp", "UDP"}, {"Tcp", "TCP"}, {"SCTP", nullptr}, {"", nullptr}};
    for (const Case &c : cases) {
        stru_TRAS_UPNP_REQ r{};
        std::snprintf(r.acProto, sizeof(r.acProto), "%s", c.proto);
        const char *got = Tras_UpnpCheckProto(&r);
        EXPECT_STREQ(c.want, got) << c.proto;
    }
}

class UpnpResult : public TrasManualBase {};

TEST_F(UpnpResult, MappedResultIsPublishedAndAFailureClearsTheFlag) {
    base_->ucInfoPubState.store(2);
    TrasBase_OnUpnpResult(0, "192.168.1.5", "203.0.113.7", 8623, 18623, 0);
    EXPECT_EQ(1, base_->ucUpnpMapped.load());
    EXPECT_STREQ("192.168.1.5", base_->acLocalIp);
    EXPECT_STREQ("203.0.113.7", base_->acUpnpExtIp);
    EXPECT_EQ(8623, base_->usListenPort);
    EXPECT_EQ(18623, base_->usExtPort);
    EXPECT_EQ(1, base_->ucInfoPubState.load());
    base_->ucInfoPubState.store(2);
    TrasBase_OnUpnpResult(13, "", "127.0.0.1", 8623, 18623, 0);
    EXPECT_EQ(0, base_->ucUpnpMapped.load());
    EXPECT_STREQ("203.0.113.7", base_->acUpnpExtIp);  // kept; the next publication carries flag 0
    EXPECT_EQ(1, base_->ucInfoPubState.load());
}

int g_result = -1;
std::string g_ext;
void OnResult(int32_t r, const char *, const char *ext, uint32_t, uint32_t, uint32_t) {
    g_result = r;
    g_ext = ext != nullptr ? ext : "";
}

TEST(UpnpNamespace, NoGatewayGivesResultOne) {
    if (std::getenv(kInnerEnv) != nullptr) {
        // Inside the namespace: only a loopback that is down.
        // The attempt frees the request through the SDK's allocator.
        auto *owned = static_cast<stru_TRAS_UPNP_REQ *>(COS_MALLOC(sizeof(stru_TRAS_UPNP_REQ)));
        ASSERT_NE(nullptr, owned);
        std::memset(owned, 0, sizeof(*owned));
        std::snprintf(owned->acProto, sizeof(owned->acProto), "TCP");
        owned->uiInPort = 8623;
        owned->uiExtPort = 8623;
        owned->pfunResult = OnResult;
        ASSERT_EQ(0u, Tras_UpnpMapProc(owned));
        EXPECT_EQ(1, g_result);
        EXPECT_EQ("127.0.0.1", g_ext);
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const CosToolResult r = CosRunTool(std::string(kInnerEnv) + "=1 unshare -n " + self +
                                           " --gtest_filter=UpnpNamespace.NoGatewayGivesResultOne",
                                       {.raw = true, .withErr = true});
    if (r.out.find("unshare failed") != std::string::npos) GTEST_SKIP() << r.out;
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;
}

}  // namespace
