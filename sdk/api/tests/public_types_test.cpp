// The public value types and maps, the command part's send, the custom-data
// path from the command module to the delegate, and the assistor over the
// real watermark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "api_fakes.h"
#include "cos_log_capture.h"
#include "kiv_streamer_cmd.h"
#include "kiv_streamer_types.h"
#include "sa_streamer_adapters.h"

namespace {

using ApiFake::Arg;

class PublicTypes : public ::testing::Test {
protected:
    void SetUp() override { ApiFake::Reset(); }
    void TearDown() override { ApiFake::Reset(); }
};

TEST_F(PublicTypes, NewSettingsStartEmptyCapacityWithEchoCancel) {
    KivTimeRecordSetting rec;
    KivMotionDetectSetting motion;
    for (const KivScheduleSetting &s : {rec.schedule, motion.schedule}) {
        EXPECT_FALSE(s.enable);
        EXPECT_EQ(0u, s.seq + s.startPoint + s.endPoint + s.weekFlag);
    }
    EXPECT_EQ(0u, rec.param);
    EXPECT_EQ(0u, motion.sensitive);
    EXPECT_TRUE(Kiv_Streamer_Capacity().supportEchoCancel);
}

TEST_F(PublicTypes, AudioAndVideoTypeMaps) {
    const struct {
        uint64_t type;
        uint32_t code;
    } audio[] = {{1, 40100}, {2, 40201}, {3, 40202}, {4, 52000}, {0, 52000}, {5, 52000}, {UINT64_MAX, 52000}};
    for (const auto &c : audio) EXPECT_EQ(c.code, Kiv_AudioTypeToSdk(c.type)) << c.type;
    EXPECT_EQ(1, Kiv_AudioTypeFromSdk(40100));
    EXPECT_EQ(2, Kiv_AudioTypeFromSdk(40201));
    EXPECT_EQ(3, Kiv_AudioTypeFromSdk(40202));
    EXPECT_EQ(4, Kiv_AudioTypeFromSdk(52000));
    EXPECT_EQ(std::nullopt, Kiv_AudioTypeFromSdk(40101));
    EXPECT_EQ(std::nullopt, Kiv_AudioTypeFromSdk(0));
    for (uint64_t v : std::vector<uint64_t>{0, 2, 3, UINT64_MAX}) EXPECT_EQ(10100u, Kiv_VideoTypeToSdk(v)) << v;
    EXPECT_EQ(19010u, Kiv_VideoTypeToSdk(1));
}

TEST_F(PublicTypes, SendDataReportsARefusalAndRefusesWhatDoesNotFit) {
    CosLogCapture log;
    Kiv_Streamer_Cmd cmd;
    const uint8_t data[] = {'{', '}'};
    std::string sent = "Cbcd_SendCustomData(99," + Arg(static_cast<const void *>(data)) + ",2)";
    EXPECT_EQ(0, cmd.sendData(data, 2, 99));
    EXPECT_TRUE(log.Has("send custom data cid[99]"));
    ApiFake::SetResult("Cbcd_SendCustomData", 1);   // the transport refused
    EXPECT_EQ(-1, cmd.sendData(data, 2, 99));
    ApiFake::SetResult("Cbcd_SendCustomData", 2);
    EXPECT_EQ(-1, cmd.sendData(nullptr, 2, 99));
    EXPECT_EQ((std::vector<std::string>{sent, sent, "Cbcd_SendCustomData(99,null,2)"}), ApiFake::Calls());
    // A length the module's 32 bits cannot carry is refused before the call.
    ApiFake::Reset();
    EXPECT_EQ(-1, cmd.sendData(data, 0x100000002ULL, 99));
    EXPECT_TRUE(ApiFake::Calls().empty());
}

// The command delegate as the streamer object is: keeps what it was given.
class DataSink : public Sa_Streamer_Cmd_Delegate {
public:
    void onRecvData(const uint8_t *data, uint32_t length, uint64_t peer) override {
        pointer = data;
        bytes.assign(data, data + length);
        from = peer;
        ++calls;
    }
    const uint8_t *pointer = nullptr;
    std::vector<uint8_t> bytes;
    uint64_t from = 0;
    int calls = 0;
};

TEST_F(PublicTypes, CustomDataReachesTheDelegateAsItsOwnCopy) {
    Sa_Streamer_Cmd &cmd = Sa_Streamer_Cmd::defaultModule();
    DataSink sink;
    cmd.setDelegate(&sink);
    cmd.initModule();
    PFUN_CBCD_ONRECVCUSTOMDATA fun = ApiFake::CustomDataFun();
    ASSERT_NE(nullptr, fun);

    std::vector<uint8_t> transport = {'{', '"', 'a', '"', ':', '1', '}'};
    EXPECT_EQ(0u, fun(0xABCDEF, transport.data(), static_cast<uint32_t>(transport.size())));
    EXPECT_EQ(1, sink.calls);
    EXPECT_EQ(transport, sink.bytes);
    EXPECT_NE(transport.data(), sink.pointer);   // not the transport's buffer
    EXPECT_EQ(0xABCDEFu, sink.from);

    // Empty or missing data never reaches the delegate.
    EXPECT_EQ(2u, fun(1, transport.data(), 0));
    EXPECT_EQ(2u, fun(1, nullptr, 4));
    EXPECT_EQ(1, sink.calls);
    // Without a delegate the data goes nowhere.
    cmd.setDelegate(nullptr);
    EXPECT_EQ(0u, fun(1, transport.data(), 1));
    EXPECT_EQ(1, sink.calls);

    cmd.destroyModule();
    EXPECT_EQ(nullptr, ApiFake::CustomDataFun());
}

TEST_F(PublicTypes, AssistorAdjustsThroughItsFilterAndDrawsTheWatermark) {
    Sa_Streamer_Assistor &a = Sa_Streamer_Assistor::defaultModule();
    constexpr int kW = 320, kH = 240;
    std::vector<uint8_t> luma(kW * kH, 16);
    // Before set-up there is nothing to use.
    EXPECT_EQ(1u, a.brightnessAdjustWithYUVData(luma.data(), kW, kH));
    EXPECT_EQ(1u, a.addWaterMark(luma.data(), kW, kH));
    EXPECT_TRUE(ApiFake::Calls().empty());

    EXPECT_EQ(0u, a.initModule());
    // The real filter, measuring every frame: a dark plane (mean 16) is
    // lifted through the table built for 16 (step 6, start 0).
    EXPECT_EQ(0u, a.brightnessAdjustWithYUVData(luma.data(), kW, kH));
    for (uint8_t v : luma) ASSERT_EQ(96, v);
    // Mean 96 is bright: unchanged from now on.
    EXPECT_EQ(0u, a.brightnessAdjustWithYUVData(luma.data(), kW, kH));
    for (uint8_t v : luma) ASSERT_EQ(96, v);
    std::fill(luma.begin(), luma.end(), 16);

    // The real watermark draws its date-time text into the plane.
    EXPECT_EQ(0u, a.setWaterMarkPosition(0));
    EXPECT_EQ(0u, a.addWaterMark(luma.data(), kW, kH));
    size_t changed = 0;
    for (uint8_t v : luma) changed += v != 16;
    EXPECT_GT(changed, 0u);
    EXPECT_EQ(2u, a.addWaterMark(luma.data(), -kW, kH));

    EXPECT_EQ(0u, a.destroyModule());
    EXPECT_EQ(1u, a.brightnessAdjustWithYUVData(luma.data(), kW, kH));
}

}  // namespace
