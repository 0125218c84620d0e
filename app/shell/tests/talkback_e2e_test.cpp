// Talk-back the way a phone sends it, end to end on this machine: the run
// command starts the local services and the streamer (the synthetic camera,
// the silent microphone, a speaker that writes what it plays to a WAV
// file); the transport's viewer tool reaches the streamer through the P2P
// service and, on a duplex channel each, once the channel is open, pushes a
// one-second 1000 Hz tone as G.711 mu-law, then a 700 Hz tone as A-law;
// each channel closes once the speaker's file holds its tone. Then 200 KB
// of a 440 Hz tone pushed at once (25 writes of the 8,000 bytes the
// viewer's cache takes in one): the streamer plays what its playback
// buffer keeps and drops the rest; a 550 Hz mu-law tone after it shows it
// goes on. A Fourier transform of what the speaker played finds the three
// tones, in order, within 2 Hz, and the streamer stops cleanly (under the
// address sanitizer in that build).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>

#include "app_proc.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

constexpr int kOnlineMs = 180000;  // services, login and allocation on a busy machine (sanitizers)

TEST(TalkbackEndToEnd, AViewersG711TonesComeOutOfTheStreamersSpeaker) {
    CosTestDir dir;
    const std::string config = dir.Sub("home/.config/camstreamer");
    const std::string speaker = dir.Sub("speaker.wav");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + config).status);
    std::ofstream(config + "/settings.json")
        << "{\"camera\": \"synthetic\", \"audio\": \"null\", \"speaker_wav\": \"" << speaker
        << "\", \"services\": {\"lan_listen_port\": " << AppFreeUdpPort() << ", \"lan_reply_port\": "
        << AppFreeUdpPort() << "}}";
    // The tones as a phone's microphone would send them: 8 kHz G.711.
    const std::string ulaw = dir.Sub("tone1000.ul"), alaw = dir.Sub("tone700.al"), big = dir.Sub("big.ul"),
                      last = dir.Sub("tone550.ul");
    for (const std::string &make :
         {"-i sine=frequency=1000:sample_rate=8000:duration=1 -f mulaw " + ulaw,
          "-i sine=frequency=700:sample_rate=8000:duration=1 -f alaw " + alaw,
          "-i sine=frequency=440:sample_rate=8000:duration=25 -f mulaw " + big,
          "-i sine=frequency=550:sample_rate=8000:duration=1 -f mulaw " + last})
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi " + make, {.withErr = true}).status) << make;
    ASSERT_EQ("200000", CosRunTool("stat -c %s " + big).out);

    AppProc run(std::string("bash ") + SCRIPTS_DIR + "/run.sh --profile " + dir.path() + " --build-dir " + BUILD_ROOT);
    ASSERT_TRUE(run.waitFor("run: streaming as CID ", kOnlineMs)) << run.output();
    std::smatch m;
    const std::string out = run.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("run: streaming as CID ([0-9]+)")));
    const std::string cid = m[1];
    EXPECT_NE(std::string::npos, out.find("audio: using the null device (silent microphone)")) << out;
    const std::string p2p =
        CosRunTool("jq -r '.[] | select(.service == \"p2p\") | .port' " + dir.Sub("services/services.json")).out;

    // Each tone sent once its channel is open, each channel closed once the
    // speaker's file holds its tone.
    CosToolResult sent = CosRunTool(CosPython() + " " + SHELL_TESTS_DIR + "/talkback_send.py " + BUILD_ROOT +
                                        "/sdk/transport/tras_tool " + p2p + " " + cid + " " + dir.Sub("viewer") +
                                        " " + speaker + " " + ulaw + ":ulaw:1000 " + alaw + ":alaw:700 " + big +
                                        ":ulaw:440:burst " + last + ":ulaw:550",
                                    {.withErr = true});
    EXPECT_EQ(0, sent.status) << sent.out;
    std::printf("%s\n", sent.out.c_str());

    // The streamer survived the burst and stops in its order.
    run.signal(SIGINT);
    ASSERT_EQ(0, run.wait(kOnlineMs)) << run.output();
    EXPECT_NE(std::string::npos, run.output().find("run: stopped")) << run.output();
    EXPECT_EQ(std::string::npos, run.output().find("Sanitizer")) << run.output();
    CosToolResult tones = CosRunTool(
        CosPython() + " " + SHELL_TESTS_DIR + "/tone_check.py " + speaker + " 1000 700 550", {.withErr = true});
    EXPECT_EQ(0, tones.status) << tones.out << "\n" << run.output();
    std::printf("%s\n", tones.out.c_str());
}

}  // namespace
