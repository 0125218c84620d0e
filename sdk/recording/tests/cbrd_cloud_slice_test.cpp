// The stream slicer over the real cloud-storage client, against the local
// HTTP service's cloud API and the TLS upload server: slice sizes, exact
// slice bodies (packets, the big-endian "idex" block, filler), the
// slice-information posts, the exceed rule, key-frame entries and slice
// ends across a day change; a recorded event sent whole and read back by
// the python slice reader (cbrd_slice_check.py) and ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "cbrd_cloud.h"
#include "cbrd_cloud_event_file.h"
#include "cbrd_cloud_slice.h"
#include "cbrd_int.h"
#include "cbrd_tool_util.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "mecf_int.h"
#include "cos_inetmgr.h"
#include "mecs.h"
#include "mecs_int.h"
#include "merd_data.h"
#include "merd_test_util.h"
#include "tras_http.h"
#include "tras_services.h"
#include "tras_test_store.h"

namespace {

constexpr const char *kKey = "slicekey82";
constexpr uint32_t kDay = 1700000000;  // a base time; the slicer only compares pairs

struct Pkt {
    std::string bytes;
    uint32_t time;
    uint32_t stamp;
    bool key;
};


uint32_t Be32(const std::string &s, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) | static_cast<uint8_t>(s[at + 3]);
}

std::string Bytes(uint32_t n, uint32_t seed) {
    std::string b(n, '\0');
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed * 31 + i * 7 + 1);
    return b;
}

class CbrdSlice : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), "", dir_.Sub("up"));
        ASSERT_GT(svc_->httpPort, 0);
        ASSERT_FALSE(svc_->caFile.empty());
        TrasTestStore_Reset();
        TrasTestStore_SetCid(4242, "");
        TrasTestStore_SetUser(MECF_KEYID_OWNER, "alice", "pw1");
        TrasTestStore_SetText(MECF_KEYID_OWNER, "cloud_serv",
                              "http://127.0.0.1:" + std::to_string(svc_->httpPort) + "/cloud");
        // Cloud storage on for the alarm-recording business.
        ASSERT_EQ(Mecf_ServiceSupportPut(MECF_KEYID_OWNER, EN_MECF_SRV_CONTENT_CLOUD), 0u);
        ASSERT_EQ(Mecf_ParamSet_ServiceCloudFlag(MECF_KEYID_OWNER, 1), 0u);
        ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_ALARMRECORD", 33, 1, 0), 0u);
        stru_MECF_SUPPORT_ITEM item{};
        item.stCloud.uiPresent = 1;
        ASSERT_EQ(Mecf_SupportItemPut(MECF_KEYID_OWNER, 33, item), 0u);
        iTrd_Ssl_SetCaFile(svc_->caFile.c_str());
        ASSERT_EQ(Tras_Httpclient_SetBodyKey(kKey), 0u);
        ASSERT_EQ(Tras_Httpclient_Init("cbrd_test", "1.0"), 0u);
        ASSERT_EQ(Cos_InetMgrInit(), 0u);
        ASSERT_EQ(Mecs_Init(), 0u);
        // The resource manager prefetches the upload URIs the slices go to.
        ASSERT_EQ(Mecs_ResStart(), 0u);
    }
    void TearDown() override {
        if (stream_ != nullptr) Cbrd_StreamClose(stream_);
        Mecs_Destroy();
        Mecs_ResStop();
        Tras_Httpclient_Destroy();
        Cos_InetMgrDeInit();
        TrasTestStore_Stop();
        iTrd_Ssl_SetCaFile(nullptr);
        svc_.reset();
    }
    void Open(uint32_t w, uint32_t h) {
        stream_ = Cbrd_StreamOpen(0, 0, w, h, nullptr, nullptr);
        ASSERT_NE(stream_, nullptr);
        struct_MEDT_AV_DES d{};
        d.stVideoDes = {1, w, h};
        d.stAudioDes = {3, 8000, 1, 16};
        des_ = d;
    }
    // Sends as the file node does: ends the slice when a packet would not fit.
    void Send(const Pkt &p) {
        if (Cbrd_StreamSliceLenExceed(stream_, static_cast<uint32_t>(p.bytes.size())) != 0) {
            ASSERT_EQ(Cbrd_StreamSendLastData(stream_), 0u);
            slices_.emplace_back();
        }
        if (slices_.empty()) slices_.emplace_back();
        ASSERT_EQ(Cbrd_StreamSendPacket(stream_, reinterpret_cast<const uint8_t *>(p.bytes.data()),
                                        static_cast<uint32_t>(p.bytes.size()), p.time, p.stamp, p.key ? 1 : 0),
                  0u);
        slices_.back().push_back(p);
    }
    std::vector<std::string> Lines(const std::string &file, const std::string &has) const {
        std::vector<std::string> out;
        std::ifstream f(file);
        for (std::string l; std::getline(f, l);)
            if (l.find(has) != std::string::npos) out.push_back(l);
        return out;
    }
    std::vector<std::string> Puts() const { return Lines(dir_.Sub("up") + "/upload.jsonl", "\"PUT\""); }
    std::vector<std::string> FileInfos() const {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog())
            if (l.find("/upload/v3/fileinfo") != std::string::npos && l.find("\"body\"") != std::string::npos)
                out.push_back(CbrdJq(l, ".body | fromjson"));
        return out;
    }
    std::string Stored(const std::string &put) const {
        std::string name = CbrdJq(put, ".file");
        name = name.substr(1, name.size() - 2);
        std::ifstream f(dir_.Sub("up") + "/store/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Waits until every closed slice is confirmed and its information posted.
    void Drain(size_t slices) {
        ASSERT_TRUE(CbrdWaitFor([&] { return Cbrd_StreamNeedWaitSend(stream_) == 0; }));
        ASSERT_TRUE(CbrdWaitFor([&] { return FileInfos().size() >= slices; }));
        ASSERT_EQ(Puts().size(), slices);
    }

    CosTestDir dir_;
    CosLogCapture log_;
    std::unique_ptr<TrasServices> svc_;
    CBRD_STREAM stream_ = nullptr;
    struct_MEDT_AV_DES des_{};
    std::vector<std::vector<Pkt>> slices_;
};

TEST(CbrdSliceSize, TableAndWrap) {
    const struct {
        uint32_t w, h, size;
    } rows[] = {{320, 240, 524288}, {640, 480, 1228800}, {1280, 720, 3686400}, {1, 1, 524288},
                {362, 363, 532480},  // 525,624 rounds up to 65 x 8192
                {65536, 16384, 0},   // exactly 2^32: does not fit
                {65536, 65536, 0}};
    for (const auto &r : rows) EXPECT_EQ(Cbrd_StreamCalcSliceSize(r.w, r.h), r.size) << r.w << "x" << r.h;
    CosLogCapture log;
    EXPECT_EQ(Cbrd_StreamOpen(33, 0, 65536, 65536, nullptr, nullptr), nullptr);
    // NULL slicers: 2 for operations, 0 for queries.
    EXPECT_EQ(Cbrd_StreamSendLastData(nullptr), 2u);
    EXPECT_EQ(Cbrd_StreamClose(nullptr), 2u);
    EXPECT_EQ(Cbrd_StreamSendPacket(nullptr, nullptr, 0, 0, 0, 0), 2u);
    EXPECT_EQ(Cbrd_StreamGetSliceSize(nullptr), 0u);
    EXPECT_EQ(Cbrd_StreamGetSendLen(nullptr), 0u);
    EXPECT_EQ(Cbrd_StreamNeedWaitSend(nullptr), 0u);
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(hStream)) == COS_NULL"));
}

// Three slices of 320x240 (524,288 bytes): key frames every 500 ms (the
// second of each pair within a second adds no entry), a day change whose
// late packet does not move the slice end back, and a last slice without
// key frames.
TEST_F(CbrdSlice, SlicesCarryPacketsIndexAndFiller) {
    Open(320, 240);
    ASSERT_EQ(Cbrd_StreamGetSliceSize(stream_), 524288u);
    // Empty slice: nothing is closed.
    EXPECT_EQ(Cbrd_StreamSendLastData(stream_), 0u);
    EXPECT_TRUE(log_.Has("slice len is zero"));
    uint32_t time = kDay;
    uint32_t stamp = 86400000 - 3000;  // 3 s before the day ends
    uint32_t seq = 0;
    uint64_t total = 0;
    while (total < 2 * 524288 + 1000) {
        const bool key = seq % 12 == 0;
        const uint32_t len = key ? 20000 : 4000 + (seq % 5) * 333;
        Send({Bytes(len, seq), time, stamp, key});
        total += len;
        ++seq;
        stamp += 40;
        if (stamp >= 86400000) {  // the day changes: a new base time
            time += 86400;
            stamp -= 86400000;
            // a late packet of the old day (audio, say) after the change
            Send({Bytes(100, 999), time - 86400, 86399990, false});
        }
    }
    // The last slice: packets without key frames.
    ASSERT_EQ(Cbrd_StreamSendLastData(stream_), 0u);
    slices_.emplace_back();
    for (uint32_t i = 0; i < 5; ++i) Send({Bytes(1000, i), time, stamp + i * 40, false});
    ASSERT_EQ(Cbrd_StreamSendLastData(stream_), 0u);
    const size_t n = slices_.size();
    ASSERT_GE(n, 4u);
    EXPECT_EQ(Cbrd_StreamGetSendLen(stream_), n * 524288u);
    Drain(n);

    auto puts = Puts();
    auto infos = FileInfos();
    bool sawDayChange = false;
    for (size_t s = 0; s < n; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(CbrdJq(puts[s], ".len"), "524288");
        EXPECT_EQ(CbrdJq(puts[s], ".complete"), "true");
        const std::string body = Stored(puts[s]);
        ASSERT_EQ(body.size(), 524288u);
        // packets in order, then "idex"
        std::string expect;
        std::vector<std::pair<uint32_t, const Pkt *>> keys;
        uint64_t last = 0;
        const Pkt *endPkt = nullptr;
        for (const Pkt &p : slices_[s]) {
            const uint64_t at = static_cast<uint64_t>(p.time) * 1000 + p.stamp;
            if (p.key && (keys.empty() || at - (static_cast<uint64_t>(keys.back().second->time) * 1000 +
                                                keys.back().second->stamp) >= 1000))
                keys.emplace_back(static_cast<uint32_t>(expect.size()), &p);
            if (endPkt == nullptr || at > last) {
                last = at;
                endPkt = &p;
            }
            expect += p.bytes;
        }
        const uint32_t pos = static_cast<uint32_t>(expect.size());
        ASSERT_EQ(body.compare(0, pos, expect), 0);
        ASSERT_EQ(body.substr(pos, 4), "idex");
        ASSERT_EQ(Be32(body, pos + 4), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(Be32(body, pos + 8 + 12 * i), keys[i].second->stamp);
            EXPECT_EQ(Be32(body, pos + 12 + 12 * i), keys[i].second->time);
            EXPECT_EQ(Be32(body, pos + 16 + 12 * i), keys[i].first);
        }
        const uint32_t isize = 8 + 12 * static_cast<uint32_t>(keys.size());
        EXPECT_EQ(body.find_first_not_of('\0', pos + isize), std::string::npos);
        // the slice information: keys in order, pairs and description
        const std::string &info = infos[s];
        EXPECT_EQ(CbrdJq(info, "[.type, .filesize, .cid]"), "[2,524288,4242]");
        EXPECT_EQ(CbrdJq(info, ".extension | keys_unsorted"),
                  "[\"indexpos\",\"indexsize\",\"starttime\",\"startstamp\",\"endtime\",\"endstamp\","
                  "\"audio_type\",\"channel\",\"audio_depth\",\"sample_rate\",\"video_type\",\"video_width\","
                  "\"video_height\"]");
        EXPECT_EQ(CbrdJq(info, "[.extension.indexpos, .extension.indexsize]"),
                  "[" + std::to_string(pos) + "," + std::to_string(isize) + "]");
        const Pkt &first = slices_[s].front();
        EXPECT_EQ(CbrdJq(info, "[.extension.starttime, .extension.startstamp, .extension.endtime, .extension.endstamp]"),
                  "[" + std::to_string(first.time) + "," + std::to_string(first.stamp) + "," +
                      std::to_string(endPkt->time) + "," + std::to_string(endPkt->stamp) + "]");
        if (first.time != endPkt->time) sawDayChange = true;
        EXPECT_EQ(CbrdJq(info, "(keys_unsorted | .[0:3]), (.fid|type), (.name|type)"),
                  "[\"type\",\"filesize\",\"cid\"]\n\"string\"\n\"string\"");
    }
    EXPECT_TRUE(sawDayChange);
    EXPECT_TRUE(log_.Has("frameseq is empty"));
}

// A packet that fits exactly stays in the slice; one byte more ends it.
TEST_F(CbrdSlice, ExceedEdge) {
    Open(320, 240);
    const uint32_t size = Cbrd_StreamGetSliceSize(stream_);
    Send({Bytes(1000, 1), kDay, 0, true});  // one entry held
    const uint32_t room = size - 1000 - 12 * 1 - 20;
    EXPECT_EQ(Cbrd_StreamSliceLenExceed(stream_, room), 0u);
    EXPECT_EQ(Cbrd_StreamSliceLenExceed(stream_, room + 1), 1u);
    Send({Bytes(room, 2), kDay, 40, false});
    EXPECT_EQ(Cbrd_StreamSliceSendlen(stream_), size - 32);
    Send({Bytes(1, 3), kDay, 80, false});  // ends the first slice
    EXPECT_EQ(Cbrd_StreamSliceSendlen(stream_), 1u);
    ASSERT_EQ(Cbrd_StreamSendLastData(stream_), 0u);
    Drain(2);
    const std::string body = Stored(Puts()[0]);
    EXPECT_EQ(body.substr(size - 32, 4), "idex");
    EXPECT_EQ(Be32(body, size - 28), 1u);
    EXPECT_EQ(CbrdJq(FileInfos()[0], ".extension.indexsize"), "20");
    // A packet larger than a slice is refused whole; the slicer stays usable.
    const std::string big(size, 'b');
    const uint8_t head[4] = {'$', 0, 0, 0};
    EXPECT_EQ(Cbrd_StreamSendOnePacket(stream_, head, 4, reinterpret_cast<const uint8_t *>(big.data()), size, kDay,
                                       200),
              1u);
    EXPECT_EQ(Cbrd_StreamIsBroken(stream_), 0u);
    EXPECT_EQ(Cbrd_StreamSliceSendlen(stream_), 0u);
    EXPECT_EQ(Cbrd_StreamGetSendLen(stream_), 2 * size);
}

// The client refuses a slice information: the slicer frees the object (no
// leak under LeakSanitizer), reports the failure and sends nothing more to
// the task, whose slice accounting is now off.
TEST_F(CbrdSlice, RefusedSliceInformationLeaksNothing) {
    Open(320, 240);
    CosSlot refuse(Cbrd_GetStreamFuns().pfunSendSliceInfo, +[](MECS_TASK, ITRD_JSON *) -> uint32_t { return 1; });
    Send({Bytes(3000, 1), kDay, 0, true});
    EXPECT_EQ(Cbrd_StreamSendLastData(stream_), 1u);
    EXPECT_TRUE(log_.Has("failed to add sliceinfo"));
    EXPECT_EQ(Cbrd_StreamIsBroken(stream_), 1u);
    const std::string more = Bytes(100, 2);
    EXPECT_EQ(Cbrd_StreamSendPacket(stream_, reinterpret_cast<const uint8_t *>(more.data()), 100, kDay, 40, 0), 1u);
    EXPECT_EQ(Cbrd_StreamSendLastData(stream_), 1u);
    EXPECT_EQ(Cbrd_StreamGetSendLen(stream_), Cbrd_StreamGetSliceSize(stream_)) << "one slice's bytes, no more";
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Live frames: the store's packet task cuts them; the key frame's entry
// points at its first packet.
TEST_F(CbrdSlice, LiveFramesArePacketised) {
    Open(320, 240);
    stru_MERD_PKT_TASK *task = Merd_Data_StartPacket(1);
    ASSERT_NE(task, nullptr);
    std::vector<std::string> pieces = {Bytes(1200, 1), Bytes(800, 2), Bytes(64, 3)};
    std::vector<std::vector<uint8_t>> room(pieces.size());
    std::vector<stru_MEDT_AVFRAME> frames(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        room[i].assign(pieces[i].size() + 64, 0);
        std::copy(pieces[i].begin(), pieces[i].end(), room[i].begin() + 32);
        frames[i].ucStartCode = i == 0 ? 1 : 0;
        frames[i].usLen = static_cast<uint16_t>(pieces[i].size());
        frames[i].pucData = room[i].data() + 32;
        frames[i].pstNext = i + 1 < pieces.size() ? &frames[i + 1] : nullptr;
    }
    ASSERT_EQ(Cbrd_StreamSendVFrame(stream_, task, &frames[0], 3, kDay, 0, 1), 0u);
    const uint32_t afterKey = Cbrd_StreamSliceSendlen(stream_);
    EXPECT_GT(afterKey, 2064u);  // bodies plus heads
    ASSERT_EQ(Cbrd_StreamSendVFrame(stream_, task, &frames[0], 3, kDay, 40, 0), 0u);
    ASSERT_EQ(Cbrd_StreamSendLastData(stream_), 0u);
    Merd_Data_StopPacket(task);
    Drain(1);
    const std::string body = Stored(Puts()[0]);
    const uint32_t pos = 2 * afterKey;
    ASSERT_EQ(body.substr(pos, 4), "idex");
    ASSERT_EQ(Be32(body, pos + 4), 1u);
    EXPECT_EQ(Be32(body, pos + 16), 0u);
    EXPECT_EQ(body[0], '$');
    // The head carries the store's key frame type 1.
    EXPECT_NE(body.find(pieces[0]), std::string::npos);
}

// Key frames closer than a second to the last entry add none, also across a
// day change (stamp reset); a second or more adds one.
TEST_F(CbrdSlice, KeyFrameEntriesEverySecond) {
    Open(320, 240);
    const struct {
        uint32_t time, stamp;
        bool entry;
    } rows[] = {{kDay, 0, true},
                {kDay, 999, false},
                {kDay, 1000, true},
                {kDay, 86399500, true},
                {kDay + 86400, 499, false},  // 999 ms later, stamp smaller
                {kDay + 86400, 500, true}};
    std::vector<uint32_t> offsets;
    for (const auto &r : rows) {
        if (r.entry) offsets.push_back(Cbrd_StreamSliceSendlen(stream_));
        Send({Bytes(700, r.stamp), r.time, r.stamp, true});
    }
    ASSERT_EQ(Cbrd_StreamSendLastData(stream_), 0u);
    Drain(1);
    const std::string body = Stored(Puts()[0]);
    const uint32_t pos = 700 * static_cast<uint32_t>(std::size(rows));
    ASSERT_EQ(body.substr(pos, 4), "idex");
    ASSERT_EQ(Be32(body, pos + 4), offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(Be32(body, pos + 16 + 12 * i), offsets[i]) << i;
    EXPECT_EQ(CbrdJq(FileInfos()[0], "[.extension.endtime, .extension.endstamp]"),
              "[" + std::to_string(kDay + 86400) + ",500]");
}

// A recorded event: the store's writer fed ffmpeg-made H.264 (640x480, a
// key frame every second) through the stream caches; its packets read back
// and sent as the cloud node does, ending slices where a packet would not fit.
class CbrdSliceEvent : public CbrdSlice {
protected:
    void SetUp() override {
        CbrdSlice::SetUp();
        ASSERT_EQ(Cos_MemInit(), 0u);
        ASSERT_EQ(Medt_Init(), 0u);
        Medt_Hook_Reset();
        ASSERT_EQ(Merd_Data_Init(), 0u);
    }
    void TearDown() override {
        Merd_Data_Destory();
        Medt_Destroy();
        Medt_Hook_Reset();
        Cos_MemDeInit();
        CbrdSlice::TearDown();
    }
};

TEST_F(CbrdSliceEvent, RecordedEventReadsBackFromItsSlices) {
    constexpr uint32_t kFrames = 125;  // five seconds, five key frames
    const std::string h264 = dir_.Sub("event.h264");
    // Noise keeps the frames large enough for a few slices.
    CosToolResult made = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -vf "
                                    "noise=alls=6:allf=t -frames:v " + std::to_string(kFrames) +
                                        " -c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p "
                                        "-g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -f h264 " + h264,
                                    {.withErr = true});
    ASSERT_EQ(made.status, 0) << made.out;
    const auto frames = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(h264));
    ASSERT_EQ(frames.size(), kFrames);
    uint32_t keyFrames = 0;
    for (const auto &f : frames) keyFrames += f.idr ? 1 : 0;
    ASSERT_EQ(keyFrames, 5u);

    const struct_MEDT_AV_DES des = MerdDes(640, 480, false);
    const uint32_t writer = Merd_Data_OpenWriter(&des);
    ASSERT_NE(writer, 0u);
    const std::string data = dir_.Sub("1.data");
    uint32_t written = 0;
    MerdCacheFeed::Sink sink = [&](uint32_t kind, stru_MEDT_AVFRAME *piece, uint32_t cnt, uint32_t type, uint32_t day,
                                   uint32_t stamp) {
        int32_t off = 0;
        uint32_t l = 0, h = 0;
        ASSERT_GT(Merd_Data_WriteFrame(writer, data.c_str(), kind, piece, cnt, type, stamp, day, &off, &l, &h), 0);
        written += kind == 1 ? 1 : 0;
    };
    {
        MerdCacheFeed feed;
        uint32_t stamp = 0;
        for (const auto &f : frames) {
            feed.Video(f, stamp += 40);
            feed.Drain(sink);
        }
    }
    ASSERT_EQ(Merd_Data_CloseWriter(writer), 0);
    ASSERT_EQ(written, kFrames);

    Open(640, 480);
    ASSERT_EQ(Cbrd_StreamGetSliceSize(stream_), 1228800u);
    const uint32_t reader = Merd_OpenDataReader(data.c_str(), 1);
    ASSERT_NE(reader, 0u);
    ASSERT_EQ(Cbrd_StreamSetParaSv(stream_, reader), 0u);
    std::vector<uint8_t> buf(1536);
    uint32_t time = 0, stamp = 0, slices = 1;
    for (int idle = 0;;) {
        uint32_t kind = 0, headLen = 0, pos = 0, nal = 0;
        const int32_t n = Merd_ReadOnePackect(reader, buf.data(), 1504, &kind, &headLen, &pos, &nal);
        if (n < 0) {
            ASSERT_EQ(n, MERD_READ_END);
            break;
        }
        if (n <= 1) {
            ASSERT_LT(++idle, 1000) << "a finished file hands out every packet";
            continue;
        }
        uint32_t type = 0;
        const bool start = pos == 0 || pos == 1;
        if (start) {
            uint32_t frameLen = 0, changed = 0;
            ASSERT_EQ(Merd_GetPacketInfo(reader, &frameLen, &time, &stamp, &type, &changed), 0u);
        }
        if (Cbrd_StreamSliceLenExceed(stream_, static_cast<uint32_t>(n)) != 0) {
            ASSERT_EQ(Cbrd_StreamSendLastData(stream_), 0u);
            ++slices;
        }
        ASSERT_EQ(Cbrd_StreamSendPacket(stream_, buf.data(), static_cast<uint32_t>(n), time, stamp,
                                        kind == 1 && start && type == 1 ? 1 : 0),
                  0u);
    }
    ASSERT_EQ(Merd_CloseDataReader(reader), 0u);
    ASSERT_EQ(Cbrd_StreamSendLastData(stream_), 0u);
    ASSERT_GE(slices, 2u);
    Drain(slices);

    // Every PUT body is exactly one slice, stored whole.
    const auto puts = Puts();
    std::string files;
    for (const std::string &put : puts) {
        EXPECT_EQ(CbrdJq(put, "[.len, .complete]"), "[1228800,true]");
        std::string name = CbrdJq(put, ".file");
        files += " " + dir_.Sub("up") + "/store/" + name.substr(1, name.size() - 2);
    }
    const std::string video = dir_.Sub("slices.h264");
    const CosToolResult chk = CosRunTool(CosPython() + " " + CosTestSourceDir() +
                                         "/cbrd_slice_check.py --size 1228800 --video " + video + files + " 2>&1");
    ASSERT_EQ(chk.status, 0) << chk.out;
    std::istringstream lines(chk.out);
    std::vector<std::string> rows;
    for (std::string l; std::getline(lines, l);) rows.push_back(l);
    ASSERT_EQ(rows.size(), slices + 1) << chk.out;
    EXPECT_EQ(rows.back(), "ok slices=" + std::to_string(slices) + " video=" + std::to_string(kFrames) +
                               " keys=5 entries=5");

    const CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + video + " -f null - 2>&1");
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    const CosToolResult probe = CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 " + video);
    EXPECT_EQ(probe.out, std::to_string(kFrames));

    // The slice informations as posted: keys in order, index as in the bodies.
    const auto infos = FileInfos();
    ASSERT_EQ(infos.size(), slices);
    for (uint32_t i = 0; i < slices; ++i) {
        SCOPED_TRACE(i);
        std::istringstream row(rows[i]);
        std::string word;
        uint32_t index = 0, pos = 0, size = 0;
        row >> word >> index >> pos >> size;
        const std::string filter =
            "(keys_unsorted | .[0:4] == [\"type\",\"filesize\",\"cid\",\"extension\"]) and .type == 2 and "
            ".filesize == 1228800 and .cid == 4242 and (.extension | keys_unsorted == [\"indexpos\",\"indexsize\","
            "\"starttime\",\"startstamp\",\"endtime\",\"endstamp\",\"audio_type\",\"channel\","
            "\"audio_depth\",\"sample_rate\",\"video_type\",\"video_width\",\"video_height\"]) and "
            ".extension.indexpos == " + std::to_string(pos) + " and .extension.indexsize == " + std::to_string(size) +
            " and .extension.video_width == 640 and .extension.video_height == 480";
        const CosToolResult jq = CosRunTool("printf '%s' '" + infos[i] + "' | jq -e '" + filter + "' 2>&1");
        EXPECT_EQ(jq.status, 0) << infos[i] << "\n" << jq.out;
    }
}

// Repair at start: the cloud event of an uploading record is deleted through
// the client; once the service has taken the deletion the record is pending
// again with its eid zeroed.
TEST_F(CbrdSlice, RepairDeletesTheCloudEvent) {
    mkdir(dir_.Sub("cache").c_str(), 0700);
    ASSERT_EQ(Cos_SetCachePath(dir_.Sub("cache").c_str()), 0u);
    stru_COS_SYSTIME today{};
    Cos_GetSysTime(&today);
    stru_CBRD_CLOUD_EVENT e{};
    std::snprintf(e.aucName, sizeof(e.aucName), "%s", "7-1700000000000-30-0-alarm.event");
    e.ullEventTime = static_cast<uint64_t>(Cos_Time()) - 60;
    ASSERT_EQ(Cbrd_Cloud_AddEvent(&e, 0), 0u);
    ASSERT_EQ(Cbrd_Cloud_SetEvent(&today, 0, 0, "E77x"), 0u);
    ASSERT_EQ(Cbrd_CloudRepairDayFile(&today, 0), 0u);
    EXPECT_TRUE(CbrdWaitFor([&] {
        for (const std::string &l : svc_->HttpLog())
            if (l.find("/delete/v3/event") != std::string::npos && l.find("E77x") != std::string::npos) return true;
        return false;
    }));
    uint32_t pos = 0;
    stru_CBRD_CLOUD_EVENT back{};
    ASSERT_TRUE(CbrdWaitFor([&] {
        pos = 0;
        return Cbrd_Cloud_GetEvent(&today, 0, &pos, &back) == 0;
    }));
    EXPECT_EQ(back.ucState, EN_CBRD_CLOUD_EVENT_PENDING);
    EXPECT_EQ(std::string(back.aucEid, sizeof(back.aucEid)), std::string(sizeof(back.aucEid), '\0'));
    Cos_SetCachePath(nullptr);
}

}  // namespace
