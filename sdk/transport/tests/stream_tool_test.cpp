// tras_tool as a streamer of live streams, fed from an ffmpeg-made H.264 and
// AAC pair, with the test peer as the viewer: the request is reported as
// state 1, the answer to "accept 1" describes what ffprobe finds in the
// sources, keep-alives are answered, the peer's close ends the stream with
// code 0, "accept 0" answers 401 and "close" ends an open stream with
// code 5, both closing the channel on the peer.
#include <gtest/gtest.h>

#include <string>

#include "cos_run_tool.h"
#include "itrd_json.h"
#include "tras_streamer_fixture.h"

namespace {

class StreamTool : public TrasStreamerTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeSources(2)); }
    // The peer's live request on a new MONITOR channel; the tool's id of it,
    // once reported as state 1.
    int Request(int peerCh) {
        peer_.Ok("{\"op\":\"chan_create\",\"svc\":11,\"ch\":" + TrasNum(peerCh) + ",\"name\":\"MONITOR\"}");
        const auto rsp = peer_.Read(1);
        EXPECT_EQ(1u, rsp.size());
        if (rsp.empty() || rsp[0].bytes.size() < 16) return -1;
        const int ch = rsp[0].bytes[14] << 8 | rsp[0].bytes[15];
        Ctrl(ch, "live_req", ",\"ids\":\"cameraid=0&streamid=0&micid=0&\"");
        EXPECT_TRUE(tool_->WaitFor(Event(ch, 1, 0)));
        return ch;
    }
    void Ctrl(int ch, const std::string &msg, const std::string &extra = "") {
        peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"msg\":\"" + msg + "\"" + extra + "}");
    }
    // The texts of the next control messages, and whether a destroy request came.
    std::vector<std::string> ReadCtrl(int count, bool *destroyed = nullptr, bool waitDestroy = false) {
        const std::string a = peer_.Cmd("{\"op\":\"ctrl_read\",\"count\":" + TrasNum(count) + ",\"timeout\":5" +
                                        (waitDestroy ? ",\"destroy\":true}" : "}"));
        std::vector<std::string> texts;
        ITRD_JSON *j = iTrd_Json_Parse(a.c_str());
        ITRD_JSON *arr = iTrd_Json_GetObjectItem(j, "ctrl");
        for (uint32_t i = 0; arr != nullptr && i < iTrd_Json_GetArraySize(arr); ++i) {
            const char *t = "";
            iTrd_Json_GetString(iTrd_Json_GetObjectItem(iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(i)), "text"),
                                &t);
            texts.emplace_back(t != nullptr ? t : "");
        }
        if (destroyed != nullptr) *destroyed = iTrd_Json_GetArraySize(iTrd_Json_GetObjectItem(j, "destroy")) > 0;
        iTrd_Json_Delete(j);
        return texts;
    }
    static std::string Key(const std::string &text, const std::string &key) {
        const size_t at = text.find(key + "=");
        if (at == std::string::npos) return "";
        const size_t from = at + key.size() + 1;
        return text.substr(from, text.find(';', from) - from);
    }

};

TEST_F(StreamTool, LiveStreamFromFedCachesDescribesTheSources) {
    const std::string vprobe = CosRunTool("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                          "-of csv=p=0 " + h264_).out;
    const std::string aprobe = CosRunTool("ffprobe -v error -select_streams a:0 -show_entries "
                                          "stream=sample_rate,channels -of csv=p=0 " + aac_).out;
    ASSERT_NO_FATAL_FAILURE(StartStreamer());
    const std::string fed = tool_->Cmd("feed " + h264_ + " " + aac_);
    ASSERT_EQ(0, JsonInt(fed, "ret")) << fed;

    const int ch = Request(5);
    ASSERT_GE(ch, 0);
    ASSERT_EQ(0, JsonInt(tool_->Cmd("accept 2002 " + TrasNum(ch) + " 1"), "ret"));
    auto texts = ReadCtrl(1);
    ASSERT_EQ(1u, texts.size());
    const std::string &d = texts[0];
    EXPECT_EQ(0u, d.find("QOX_RET_AV_DESCRIBE 200 QUELMO1.0\r\n")) << d;
    EXPECT_EQ(vprobe, Key(d, "v_w") + "," + Key(d, "v_h")) << d;
    // ffprobe writes sample_rate before channels.
    EXPECT_EQ(aprobe, Key(d, "a_sample") + "," + Key(d, "a_channel")) << d;
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 2, 0)));

    Ctrl(ch, "getparam_req", ",\"seq\":1");
    texts = ReadCtrl(1);
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("QOX_RET_GET_PARAM 200 QUELMO1.0\r\nseq:2\r\n\r\n", texts[0]);

    Ctrl(ch, "close_req", ",\"seq\":2");
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 4, 0)));
    bool destroyed = false;
    ReadCtrl(0, &destroyed, true);
    EXPECT_TRUE(destroyed);

    // Refused: 401, then both sides close.
    const int refused = Request(6);
    ASSERT_EQ(0, JsonInt(tool_->Cmd("accept 2002 " + TrasNum(refused) + " 0"), "ret"));
    texts = ReadCtrl(1, &destroyed);
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(0u, texts[0].find("QOX_RET_AV_DESCRIBE 401 QUELMO1.0\r\n")) << texts[0];
    EXPECT_TRUE(tool_->WaitFor(Event(refused, 4, 2)));
    if (!destroyed) ReadCtrl(0, &destroyed, true);
    EXPECT_TRUE(destroyed);

    // Closed here while open: 211 and the destroy request, code 5.
    const int closed = Request(7);
    ASSERT_EQ(0, JsonInt(tool_->Cmd("accept 2002 " + TrasNum(closed) + " 1"), "ret"));
    ASSERT_EQ(1u, ReadCtrl(1).size());
    ASSERT_TRUE(tool_->WaitFor(Event(closed, 2, 0)));
    ASSERT_EQ(0, JsonInt(tool_->Cmd("close 2002 " + TrasNum(closed)), "ret"));
    texts = ReadCtrl(1, &destroyed);
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("QOX_GET_PARAM QUELMO1.0\r\ntear_down_flag:3\r\nseq:1\r\n\r\n", texts[0]);
    EXPECT_TRUE(tool_->WaitFor(Event(closed, 4, 5)));
    if (!destroyed) ReadCtrl(0, &destroyed, true);
    EXPECT_TRUE(destroyed);
    tool_->Cmd("destroy");
}

}  // namespace
