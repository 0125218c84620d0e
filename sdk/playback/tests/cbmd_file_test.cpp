// Picture and file transfer over media channels against the transport's
// test peer on loopback: the streamer side answers the peer's requests (a
// live JPEG from the JPEG hook, a recording's icon through module 4) and the
// peer's output is reassembled by the outside reassembler; the viewer side
// asks the peer, which answers with scripted data packets; a fixed-seed
// mutation loop runs over both parsers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "cbmd_file.h"
#include "cbmd_stream_fixture.h"
#include "cos_run_tool.h"
#include "cos_test_file.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

// The channel class the test peer sends its fixed messages on.
constexpr uint16_t kMediaClass = 0x2000;

// The JPEG hook's picture.
std::mutex g_jpegMu;
std::vector<uint8_t> g_jpeg;
// The returned pointer is g_jpeg's own storage, which stays valid only until a test assigns g_jpeg
// again.
int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **pp, uint32_t *pn) {
    std::lock_guard<std::mutex> lock(g_jpegMu);
    if (g_jpeg.empty()) return 0;  // "no picture", with the outputs left as preset
    *pp = g_jpeg.data();
    *pn = static_cast<uint32_t>(g_jpeg.size());
    return 0;
}

// Module 4 stand-in: the icon path of a recording name.
std::string g_iconPath;
// The recording name is the message's first string. Without it, or without out, the call returns
// 1; otherwise every name maps to the one icon file.
uint32_t IconPath(stru_COS_MSG *msg, uint64_t *out) {
    const char *name = nullptr;
    Cos_MsgGetStr(msg, 0, &name);
    if (out == nullptr || name == nullptr) return 1;
    char *p = static_cast<char *>(calloc(256, 1));
    snprintf(p, 256, "%s", g_iconPath.c_str());
    *out = reinterpret_cast<uintptr_t>(p);
    return 0;
}

// Viewer callbacks (the transport's receive thread).
struct Answer {
    uint64_t id;
    bool data;
    std::vector<uint8_t> bytes;
};
std::mutex g_ansMu;
std::condition_variable g_ansCv;
std::vector<Answer> g_answers;
// A null p is recorded as data == false, which is how a request that expired without bytes shows
// up.
void OnAnswer(uint64_t id, uint8_t *p, uint32_t n) {
    std::lock_guard<std::mutex> lock(g_ansMu);
    g_answers.push_back({id, p != nullptr, p != nullptr ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>()});
    g_ansCv.notify_all();
}
bool WaitAnswers(size_t n) {
    std::unique_lock<std::mutex> lock(g_ansMu);
    return g_ansCv.wait_for(lock, std::chrono::seconds(20), [&] { return g_answers.size() >= n; });
}

// Installed through Cbmd_File_SetTickFun, so a test can move the module's clock past a timeout
// without waiting.
std::atomic<uint32_t> g_tick{100000};
uint32_t FakeTick() { return g_tick.load(); }

std::string Hex(const std::vector<uint8_t> &v) { return CosHex(v.data(), v.size()); }

// lenDelta makes the length field disagree with the bytes that follow; it is used to build the
// "err req length" case.
std::vector<uint8_t> Request(uint32_t userId, const std::string &text, int lenDelta = 0) {
    std::vector<uint8_t> p = {0xFF, 0, 0, 0};
    const uint32_t f = static_cast<uint32_t>(4 + text.size() + lenDelta);
    p[2] = static_cast<uint8_t>(f >> 8);
    p[3] = static_cast<uint8_t>(f);
    p.insert(p.end(), reinterpret_cast<uint8_t *>(&userId), reinterpret_cast<uint8_t *>(&userId) + 4);
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

// Offset and total are big-endian, the user id is in host order at byte 12, and the length field
// counts 12 header bytes plus the payload. A 2032-byte payload gives 2044, that is 0x07 0xFC.
std::vector<uint8_t> Data(uint32_t userId, uint32_t off, uint32_t total, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> p(16);
    p[0] = 0xFF;
    p[1] = 1;
    const uint32_t f = static_cast<uint32_t>(12 + payload.size());
    p[2] = static_cast<uint8_t>(f >> 8);
    p[3] = static_cast<uint8_t>(f);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(off >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    }
    memcpy(p.data() + 12, &userId, 4);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::vector<uint8_t> Blob(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) b = static_cast<uint8_t>(r());
    return v;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
    return CosReadFile<std::vector<uint8_t>>(path);
}

class CbmdFileTest : public CbmdStreamTest {
protected:
    static constexpr uint64_t kViewer = 3003;
    static constexpr uint64_t kOther = 3004;

    void SetUp() override {
        CbmdStreamTest::SetUp();
        Cbmd_SetJpegPutFun(Jpeg);
        ASSERT_EQ(0u, Cos_PidRegister(4, "PID_TEST_RECORD", IconPath, nullptr));
        std::lock_guard<std::mutex> lock(g_ansMu);
        g_answers.clear();
    }
    void TearDown() override {
        Cbmd_File_SetTickFun(nullptr);
        Cos_PidUnRegister(4);
        CbmdStreamTest::TearDown();
        std::lock_guard<std::mutex> lock(g_jpegMu);
        g_jpeg.clear();
    }
    // Has the test peer send body, hex-encoded in its JSON command, as one fixed message of class
    // kMediaClass to this module.
    static void SendFixed(CbmdViewer &v, const std::vector<uint8_t> &body) {
        v.peer.Ok("{\"op\":\"chan_fixed\",\"cls\":" + std::to_string(kMediaClass) + ",\"hex\":\"" + Hex(body) + "\"}");
    }
    // The media-class messages the peer reads until `total` payload bytes of
    // data packets came (or nothing more comes), as tunnel messages.
    static std::vector<TrasPeerMsg> ReadData(CbmdViewer &v, uint64_t total) {
        std::vector<TrasPeerMsg> out;
        uint64_t got = 0;
        while (got < total) {
            const auto msgs = v.peer.Read(1, 5);
            if (msgs.empty()) break;
            for (const TrasPeerMsg &m : msgs) {
                if (m.type != 0x1000 || m.bytes.size() < 27 || m.bytes[4] != 0x20 || m.bytes[10] != 0xFF) continue;
                got += m.bytes.size() - 11 - 16;
                out.push_back(m);
            }
        }
        return out;
    }
    // The outside reassembler over those messages: its summary line; the
    // file it wrote is `out`.
    static std::string Reassemble(const std::vector<TrasPeerMsg> &msgs, const std::string &in, const std::string &out) {
        std::ofstream f(in);
        for (const TrasPeerMsg &m : msgs) f << Hex(m.bytes) << "\n";
        f.close();
        return CosRunTool(CosPython() + " " + CosTestSourceDir() + "/../../transport/tests/servers/file_reassembler.py " +
                          in + " " + out)
            .out;
    }
    CosTestDir dir_;
};

TEST_F(CbmdFileTest, LiveJpegGoesOutInPacketsAndReassemblesToTheHooksBytes) {
    // ffmpeg makes a real 320x240 JPEG, so the reassembled copy can be checked by decoding, not
    // only by comparing bytes.
    const auto made = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 " +
                                 dir_.Sub("src.jpg"), {.withErr = true});
    ASSERT_EQ(0, made.status) << made.out;
    CbmdViewer &v = Connect(kViewer);
    struct Case {
        std::vector<uint8_t> jpeg;
        bool check;  // a real picture: ffmpeg decodes it
    };
    const Case cases[] = {{ReadFile(dir_.Sub("src.jpg")), true}, {Blob(5000, 7), false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.jpeg.size());
        {
            std::lock_guard<std::mutex> lock(g_jpegMu);
            g_jpeg = c.jpeg;
        }
        SendFixed(v, Request(0x11223344, std::string("livestream@cameraid=0&streamid=0&flag=") + '\1' + "&\r\n\r\n"));
        const auto msgs = ReadData(v, c.jpeg.size());
        const std::string summary = Reassemble(msgs, dir_.Sub("in.txt"), dir_.Sub("live.jpg"));
        EXPECT_NE(std::string::npos, summary.find("\"ok\": true")) << summary;
        EXPECT_EQ(c.jpeg, ReadFile(dir_.Sub("live.jpg")));
        EXPECT_EQ(0, CosRunTool("cmp " + dir_.Sub("live.jpg") + " " + dir_.Sub(c.check ? "src.jpg" : "live.jpg")).status);
        if (c.check) {
            const auto dec = CosRunTool("ffmpeg -v error -i " + dir_.Sub("live.jpg") + " -f null -", {.withErr = true});
            EXPECT_EQ(0, dec.status);
            EXPECT_EQ("", dec.out);
        } else {
            // Each packet carries at most 2032 payload bytes after its 16-byte header: 5000 = 2032
            // + 2032 + 936, shown as packet sizes 2048, 2048 and 952 at offsets 0, 2032 and 4064.
            EXPECT_EQ("{\"ok\": true, \"total\": 5000, \"packets\": [[0, 2048], [2032, 2048], [4064, 952]]}", summary);
        }
        // Byte 22 is the packet's user id field (10 + 12); the id comes back in the byte order it
        // arrived in.
        for (const TrasPeerMsg &m : msgs) EXPECT_EQ(0, memcmp(m.bytes.data() + 22, "\x44\x33\x22\x11", 4));
    }
    // 200 KB over loopback: about one packet per 20 ms pass.
    {
        std::lock_guard<std::mutex> lock(g_jpegMu);
        g_jpeg = Blob(200 * 1024, 9);
    }
    const auto t0 = std::chrono::steady_clock::now();
    SendFixed(v, Request(5, "livestream@cameraid=0&streamid=0&flag=1&\r\n\r\n"));
    const auto big = ReadData(v, 200 * 1024);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    Reassemble(big, dir_.Sub("in.txt"), dir_.Sub("big.bin"));
    EXPECT_EQ(g_jpeg, ReadFile(dir_.Sub("big.bin")));
    // The time is only printed, not asserted.
    printf("200 KB live picture in %lld ms\n", static_cast<long long>(ms.count()));
}

TEST_F(CbmdFileTest, RecordingIconIsServedAndBadRequestsAreRefused) {
    g_iconPath = dir_.Sub("icon.jpg");
    const std::vector<uint8_t> icon = Blob(3000, 3);
    std::ofstream(g_iconPath, std::ios::binary).write(reinterpret_cast<const char *>(icon.data()), icon.size());
    CbmdViewer &v = Connect(kViewer);
    const std::string good = "1700-1700000000-30-0-alarm.event";
    struct Bad {
        std::vector<uint8_t> pkt;
        std::string log;
    };
    // Refused in turn: a name with "..", an absolute path, a 256-byte name, a name not ending in
    // .event, a request without its terminator, and a length field one more than the bytes.
    const Bad bad[] = {
        {Request(1, "filerecord@filename=../x&\r\n\r\n"), "refuse file name ../x"},
        {Request(2, "filerecord@filename=" + g_iconPath + "&\r\n\r\n"), "refuse file name " + g_iconPath},
        {Request(3, "filerecord@filename=" + std::string(256, '1') + "&\r\n\r\n"), "refuse file name of 256 bytes"},
        {Request(4, "filerecord@filename=picture.jpg&\r\n\r\n"), "refuse file name picture.jpg"},
        {Request(5, "filerecord@filename=" + good), "err req no end"},
        {Request(6, "filerecord@filename=" + good + "&\r\n\r\n", 1), "err req length"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.log);
        log_.Clear();
        SendFixed(v, b.pkt);
        // Polls for up to about 10 s, because the refusal is logged on the module's own thread.
        for (int i = 0; i < 2000 && log_.Count(b.log) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(1u, log_.Count(b.log));
        EXPECT_EQ(0u, log_.Count("get a jpeg file"));
    }
    // Nothing was sent for them: the first data to come is the good one's.
    SendFixed(v, Request(77, "filerecord@filename=" + good + "&\r\n\r\n"));
    const auto msgs = ReadData(v, icon.size());
    ASSERT_FALSE(msgs.empty());
    // The low byte of user id 77; any packet left from a refused request would carry another id.
    for (const TrasPeerMsg &m : msgs) EXPECT_EQ(77, m.bytes[22]);
    const std::string summary = Reassemble(msgs, dir_.Sub("in.txt"), dir_.Sub("icon.out"));
    EXPECT_NE(std::string::npos, summary.find("\"ok\": true")) << summary;
    EXPECT_EQ(0, CosRunTool("cmp " + g_iconPath + " " + dir_.Sub("icon.out")).status);
}

TEST_F(CbmdFileTest, ViewerReassemblesAndRefusesTwinsStrangersAndStaleRequests) {
    CbmdViewer &v = Connect(kViewer);
    CbmdViewer &other = Connect(kOther);
    // A request as the peer reads it: its user id and text.
    auto readReq = [&](std::string *text) {
        for (int i = 0; i < 8; ++i) {
            for (const TrasPeerMsg &m : v.peer.Read(1, 5)) {
                if (m.type != 0x1000 || m.bytes.size() < 19 || m.bytes[4] != 0x20 || m.bytes[10] != 0xFF) continue;
                *text = std::string(m.bytes.begin() + 18, m.bytes.end() - 1);
                uint32_t id = 0;
                memcpy(&id, m.bytes.data() + 14, 4);
                return id;
            }
        }
        return 0u;
    };
    uint64_t req = 0;
    // The first request gets id 130000000, and the peer sees slot user id 64.
    ASSERT_EQ(0u, Cbmd_File_GetLiveJpeg(kViewer, 0, 1, '2', OnAnswer, &req));
    EXPECT_EQ(130000000u, req);
    std::string text;
    const uint32_t id = readReq(&text);
    EXPECT_EQ(64u, id);  // slot 0, first use
    EXPECT_EQ("livestream@cameraid=0&streamid=1&flag=2&\r\n\r\n", text);
    // The same live request within 10 s is refused with 1 while the first is pending.
    EXPECT_EQ(1u, Cbmd_File_GetLiveJpeg(kViewer, 0, 1, '2', OnAnswer, nullptr));
    EXPECT_TRUE(log_.Has("have send the same req in 10s"));

    const std::vector<uint8_t> pic = Blob(4500, 1);
    auto part = [&](uint32_t off, uint32_t n) { return std::vector<uint8_t>(pic.begin() + off, pic.begin() + off + n); };
    // 2032 + 2032 + 436 = 4500 completes the picture. The repeated first part and the other
    // viewer's bytes must not complete it or change it.
    SendFixed(v, Data(id, 0, 4500, part(0, 2032)));
    SendFixed(v, Data(id, 0, 4500, part(0, 2032)));  // a duplicate counts once
    SendFixed(other, Data(id, 2032, 4500, part(2032, 2468)));  // a stranger's bytes are ignored
    SendFixed(v, Data(id, 2032, 4500, part(2032, 2032)));
    SendFixed(v, Data(id, 4064, 4500, part(4064, 436)));
    ASSERT_TRUE(WaitAnswers(1));
    {
        std::lock_guard<std::mutex> lock(g_ansMu);
        EXPECT_EQ(req, g_answers[0].id);
        EXPECT_EQ(pic, g_answers[0].bytes);
    }

    // An icon, then a request left unanswered expires at the next request.
    uint64_t fileReq = 0;
    ASSERT_EQ(0u, Cbmd_File_GetFileToMem(kViewer, "1-2-3-0-a.event", OnAnswer, &fileReq));
    const uint32_t fid = readReq(&text);
    EXPECT_EQ("filerecord@filename=1-2-3-0-a.event&\r\n\r\n", text);
    const std::vector<uint8_t> icon = Blob(100, 2);
    SendFixed(v, Data(fid, 0, 100, icon));
    ASSERT_TRUE(WaitAnswers(2));

    // From here the module's time comes from g_tick. Moving it past CBMD_FILE_TIMEOUT_MS lets the
    // identical request through, and the first is answered with no data.
    Cbmd_File_SetTickFun(FakeTick);
    uint64_t stale = 0;
    ASSERT_EQ(0u, Cbmd_File_GetLiveJpeg(kViewer, 0, 0, '1', OnAnswer, &stale));
    g_tick.fetch_add(CBMD_FILE_TIMEOUT_MS + 1);
    ASSERT_EQ(0u, Cbmd_File_GetLiveJpeg(kViewer, 0, 0, '1', OnAnswer, nullptr));  // no twin: it expired
    ASSERT_TRUE(WaitAnswers(3));
    std::lock_guard<std::mutex> lock(g_ansMu);
    EXPECT_EQ(fileReq, g_answers[1].id);
    EXPECT_EQ(icon, g_answers[1].bytes);
    EXPECT_EQ(stale, g_answers[2].id);
    EXPECT_FALSE(g_answers[2].data);
}

std::mutex g_oldMu;
std::condition_variable g_oldCv;
std::vector<std::vector<uint8_t>> g_old;
// Receives bytes of the older protocol unchanged; the lock and notify let the test thread wait for
// them.
void OnOld(uint64_t, const uint8_t *p, int32_t n, stru_TRAS_PEER *) {
    std::lock_guard<std::mutex> lock(g_oldMu);
    g_old.emplace_back(p, p + n);
    g_oldCv.notify_all();
}

TEST_F(CbmdFileTest, OlderProtocolBytesPassAsTheyAreBothWays) {
    CbmdViewer &v = Connect(kViewer);
    const std::vector<uint8_t> out = {1, 2, 3};
    // The three bytes go out raw: the peer sees them at bytes 10 to 12 of a 14-byte message, with
    // no 0xFF packet header.
    ASSERT_EQ(0u, Cbmd_File_SendOldData(kViewer, out.data(), 3, OnOld));
    bool seen = false;
    for (int i = 0; i < 8 && !seen; ++i) {
        for (const TrasPeerMsg &m : v.peer.Read(1, 5)) {
            seen = seen || (m.type == 0x1000 && m.bytes.size() == 14 && m.bytes[4] == 0x20 && m.bytes[10] == 1 &&
                            m.bytes[11] == 2 && m.bytes[12] == 3);
        }
    }
    EXPECT_TRUE(seen);
    // A body starting 0x7E instead of 0xFF is not a request or data packet, and it reaches OnOld
    // as it is.
    SendFixed(v, {0x7E, 0xFF});
    std::unique_lock<std::mutex> lock(g_oldMu);
    ASSERT_TRUE(g_oldCv.wait_for(lock, std::chrono::seconds(20), [] { return !g_old.empty(); }));
    EXPECT_EQ((std::vector<uint8_t>{0x7E, 0xFF}), g_old[0]);
}

TEST_F(CbmdFileTest, MutatedRequestsAndDataPacketsAreTakenSafely) {
    CbmdViewer &v = Connect(kViewer);
    (void)v;
    // The fixed seed makes every run feed the same 20000 mutated packets, so a failure can be
    // reproduced.
    std::mt19937 rng(20261213);
    const std::vector<std::vector<uint8_t>> seeds = {
        Request(9, "livestream@cameraid=0&streamid=0&flag=1&\r\n\r\n"),
        Request(9, "filerecord@filename=1-2-3-0-a.event&\r\n\r\n"),
        Data(64, 0, 3000, Blob(2032, 4)),
        Data(64, 2032, 3000, Blob(968, 5)),
    };
    for (int i = 0; i < 20000; ++i) {
        // Opening a file request every 500 rounds keeps a pending slot, so the mutated data
        // packets aimed at id 64 can reach the reassembly path and not only the stranger check.
        if (i % 500 == 0) Cbmd_File_GetFileToMem(kViewer, "1-2-3-0-a.event", OnAnswer, nullptr);
        std::vector<uint8_t> p = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0: p[rng() % p.size()] = static_cast<uint8_t>(rng()); break;
            case 1: p.resize(rng() % (p.size() + 1)); break;
            case 2: p.push_back(static_cast<uint8_t>(rng())); break;
            // Sets a byte of the offset or total fields to 0xFF, which drives those values far
            // past the payload.
            default: if (p.size() > 12) p[4 + rng() % 8] = 0xFF; break;
            }
            // An emptied packet is refilled with a lone 0xFF, so data() never points at zero
            // bytes.
            if (p.empty()) p.push_back(0xFF);
        }
        // There are no expectations: the test passes if every call returns.
        Cbmd_File_Recv(kViewer, p.data(), static_cast<int32_t>(p.size()), nullptr);
    }
}

}  // namespace
