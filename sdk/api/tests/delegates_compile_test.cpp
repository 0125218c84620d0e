// An application implementing all seven public delegate interfaces, every
// method marked override: a later change of a signature fails this build.
#include <gtest/gtest.h>

#include <vector>

#include "kiv_streamer_cmd.h"
#include "kiv_streamer_types.h"

namespace {

// App derives from all seven interfaces, so one object can be handed to the command object and
// reached through any base reference; only some callbacks record a tag, so the test can see which
// overrides a call landed in.
class App final : public Kiv_Streamer_Delegate,
                  public Kiv_Streamer_Cmd_Delegate,
                  public Kiv_Streamer_Media_RevStream_Delegate,
                  public Kiv_Streamer_Media_Record_Delegate,
                  public Kiv_Streamer_Media_AV_Delegate,
                  public Kiv_Streamer_Media_MotionDetect_Delegate,
                  public Kiv_Streamer_Media_H264Encoder_Delegate {
public:
    // Tags in the order the calls arrive; the methods with empty bodies add nothing.
    std::vector<const char *> heard;

    void onAuthResultWithAuthState(int32_t, int32_t) override { heard.push_back("auth"); }
    void onRemoteViewer(uint64_t, int32_t, int32_t) override { heard.push_back("viewer"); }
    void onUpdateCID(uint64_t) override { heard.push_back("cid"); }
    void onDeviceNameChange(const char *) override { heard.push_back("name"); }
    void onUpdateUserName(const char *, const char *) override { heard.push_back("user"); }
    void onUpdateSymbol(const char *) override { heard.push_back("symbol"); }
    void onValueAddedServiceStateChange(int32_t) override { heard.push_back("vas"); }
    void onLoginResultWithLoginState(int32_t, int32_t, int32_t) override { heard.push_back("login"); }
    void onSession(uint64_t, int32_t) override { heard.push_back("session"); }

    // These bodies are empty; onRecvData is the only one in this group that records, and it is the
    // one the test dispatches through the command object.
    void onPtzMoveCtrlWithPeerCID(uint64_t, uint64_t, int32_t, int64_t, int64_t, int64_t) override {}
    void onEmailSettingsWithPeerCID(uint64_t, bool, const char *) override {}
    void onPushSettingWithPeerCID(uint64_t, bool) override {}
    void onSwitchCameraStreamWithPeerCID(uint64_t, uint64_t) override {}
    void onSwitchTorchWithPeerCID(uint64_t, uint64_t) override {}
    void onRecvData(const uint8_t *, uint64_t, uint64_t) override { heard.push_back("data"); }

    void onRevStreamDataToPlay(const uint8_t *, uint64_t, int32_t, uint64_t) override {}
    // Returns 0 only because the signature needs a value; the tests never call it.
    int64_t onRevStreamStatus(uint64_t, const char *, uint64_t) override { return 0; }

    void onRecordStart() override {}
    void onRecordStop() override {}
    void onScheduledRecordSettingUpdate(const std::vector<KivTimeRecordSetting> &, uint64_t) override {}

    void onMediaChannelState(uint64_t, int32_t, uint64_t) override {}
    void onKeyFrameRequiredForCamera(uint64_t, uint64_t) override {}
    void onGetJpegFrame(uint8_t **, uint64_t *, int32_t, uint64_t, uint64_t) override {}
    void onAdjustVideoBitrate(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void onVideoCollectFlagNotify(int32_t, uint64_t, uint64_t) override {}
    void onAudioCollectFlagNotify(int32_t, uint64_t) override {}
    void onRawVideoCollectFlagNotify(int32_t, uint64_t, uint64_t) override {}

    void onMotionDetectStart() override {}
    void onMotionDetectStop() override {}
    void onMotionDetectSettingUpdate(const std::vector<KivMotionDetectSetting> &, uint64_t) override {}
    void onMotionDetectAlarmOut(uint64_t) override {}

    // Returning this lets the test check that a call through an encoder-interface reference
    // reached App's override.
    void *onVideoEncoderCreateWithWidth(uint64_t, uint64_t) override { return this; }
    int64_t onVideoEncodeFrameWithHandle(void *, bool *, const uint8_t *, uint64_t, uint8_t **,
                                         uint64_t *) override {
        return 2;
    }
    int64_t onVideoEncoderCloseWithHandle(void *) override { return 0; }
};

// Two calls take different routes: one through the pointer cmd.delegate() returns, one through a
// Kiv_Streamer_Delegate reference. The order "data", "cid" shows that each reached App's own
// override.
TEST(PublicDelegates, AnApplicationImplementsAllSeven) {
    App app;
    Kiv_Streamer_Cmd cmd;
    cmd.setDelegate(&app);
    ASSERT_EQ(&app, cmd.delegate());
    cmd.delegate()->onRecvData(nullptr, 0, 0);
    // The cast makes the call go through the Kiv_Streamer_Delegate base, not App's own type.
    static_cast<Kiv_Streamer_Delegate &>(app).onUpdateCID(1);
    EXPECT_EQ((std::vector<const char *>{"data", "cid"}), app.heard);
    Kiv_Streamer_Media_H264Encoder_Delegate &enc = app;
    EXPECT_EQ(&app, enc.onVideoEncoderCreateWithWidth(640, 480));
}

// The defaults answer "not handled".
TEST(PublicDelegates, DefaultsDoNothing) {
    // The encoder interface is instantiated on its own here, so it must be a concrete class whose
    // default bodies the next checks read.
    Kiv_Streamer_Media_H264Encoder_Delegate enc;
    // The flag gets a real address, so the default encode is called with a valid flag pointer.
    bool key = true;
    EXPECT_EQ(nullptr, enc.onVideoEncoderCreateWithWidth(640, 480));
    EXPECT_EQ(0, enc.onVideoEncodeFrameWithHandle(nullptr, &key, nullptr, 0, nullptr, nullptr));
}

}  // namespace
