// The test peer's media receiver (written from the packet tables alone) fed
// with packets made here: live nodes from the real stream caches on both
// channel kinds, a lost middle fragment, and a recording cut into pieces with
// its end markers. Its .h264 and .aac files are read back by ffprobe and
// decoded by ffmpeg.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <thread>
#include <vector>

#include "cos_mem.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "medt.h"
#include "tras_media_clip.h"
#include "tras_media_live.h"
#include "tras_stream_pkt.h"
#include "tras_media_loop.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One packet as sent: its media type, flags, and the video frame it belongs to.
struct Sent {
    uint8_t type;
    uint8_t flags;
    size_t frame;
};

class MediaPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Cos_MemInit(), 0u);
        ASSERT_EQ(Medt_Init(), 0u);
    }
    void TearDown() override {
        Medt_Destroy();
        Cos_MemDeInit();
    }

    // Every live packet of the clip, headed in the nodes, into one file.
    std::vector<Sent> LivePackets(const TrasClip &clip, uint8_t kind, const std::string &path, size_t *audio) {
        TrasLiveSource src(clip);
        EXPECT_TRUE(src.ok());
        stru_TRAS_MEDIA_TX tx{11, 3, kind, 0, 0};
        Bytes wire;
        std::vector<Sent> sent;
        for (size_t v = 0; v < clip.video.size(); ++v) {
            EXPECT_TRUE(src.Write(v));
            src.Drain([&](stru_MEDT_NODE *n, uint8_t a) {
                const uint32_t len = TrasStream_PutNodeHead(&tx, n, a);
                const uint8_t *p = TrasStream_NodePacket(n);
                wire.insert(wire.end(), p, p + len);
                sent.push_back({p[11], p[14], v});
                ++(a ? tx.usAudioSeq : tx.usVideoSeq);
            });
        }
        *audio = src.AudioWritten();
        CosWriteFile(path, wire);
        return sent;
    }

    // Runs the receiver; its JSON summary is kept in a file for jq.
    // in: a file of messages, or "--connect PORT".
    void Receive(const std::string &in, uint8_t kind, const std::string &extra = "") {
        summary_ = dir_.Sub("summary.json");
        const std::string from = in.rfind("--", 0) == 0 ? in : "--in " + in;
        const CosToolResult r = CosRunTool("python3 " + std::string(TRAS_SERVERS_DIR) + "/media_receiver.py " +
                                               from + " --kind " + std::to_string(kind) + " --out " + dir_.path() + " " +
                                               extra + " > " + summary_,
                                           {.withErr = true});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    std::string Field(const std::string &jqPath) { return CosRunTool("jq -c '" + jqPath + "' " + summary_).out; }

    // The files play: h264 640x480 with the frame count, aac at 48 kHz, and
    // a decode that prints nothing.
    void ExpectPlayable(size_t videoFrames) {
        const std::string h264 = dir_.Sub("live.h264");
        const std::string aac = dir_.Sub("live.aac");
        EXPECT_EQ(CosRunTool("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                             "-of csv=p=0 " + h264).out,
                  "h264,640,480");
        EXPECT_EQ(CosRunTool("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate "
                             "-of csv=p=0 " + aac).out,
                  "aac,48000");
        const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + h264 + " -f null -", {.withErr = true});
        EXPECT_EQ(dec.status, 0);
        EXPECT_EQ(dec.out, "");
        EXPECT_EQ(CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                             "-of csv=p=0 " + h264).out,
                  std::to_string(videoFrames));
        EXPECT_EQ(CosRunTool("ffmpeg -v error -i " + aac + " -f null -", {.withErr = true}).out, "");
    }

    CosTestDir dir_;
    std::string summary_;
};

TEST_F(MediaPeer, LiveStreamPlaysAfterReassemblyOnBothKinds) {
    const TrasClip &clip = TrasMediaClip(4);
    ASSERT_EQ(clip.video.size(), 100u);
    for (uint8_t kind : {1, 2}) {
        SCOPED_TRACE(int(kind));
        const std::string in = dir_.Sub("live" + std::to_string(kind) + ".bin");
        size_t audio = 0;
        LivePackets(clip, kind, in, &audio);
        Receive(in, kind);
        EXPECT_EQ(Field(".video_frames"), "100");
        EXPECT_EQ(Field(".idr_frames"), "4");
        EXPECT_EQ(Field(".audio_frames"), std::to_string(audio));
        EXPECT_EQ(Field(".video_losses"), "0");
        EXPECT_EQ(Field(".audio_losses"), "0");
        ExpectPlayable(100);
    }
}

// A middle fragment of a P-frame in the second second never arrives: that
// frame and the rest of its group are lost, the next IDR plays on.
TEST_F(MediaPeer, ALostMiddleFragmentCostsTheFramesUpToTheNextIdr) {
    const TrasClip &clip = TrasMediaClip(4);
    const std::string in = dir_.Sub("live.bin");
    size_t audio = 0;
    const std::vector<Sent> sent = LivePackets(clip, 2, in, &audio);
    size_t drop = sent.size();
    for (size_t i = 0; i < sent.size() && drop == sent.size(); ++i) {
        const Sent &s = sent[i];
        if (s.type == TRAS_MEDIA_VIDEO && s.frame >= 30 && (s.flags & TRAS_MEDIA_FLAG_FOLLOW) &&
            !(s.flags & TRAS_MEDIA_FLAG_LAST) && (s.flags & TRAS_MEDIA_FLAG_TYPE) != TRAS_MEDIA_NAL_IDR) {
            drop = i;
        }
    }
    ASSERT_LT(drop, sent.size()) << "no P-frame of three pieces or more";
    const size_t lostFrom = sent[drop].frame;
    const size_t kept = 100 - (50 - lostFrom);
    // Dropped, or corrupted so that its media length cannot hold: the same.
    for (const char *how : {"--drop ", "--corrupt "}) {
        SCOPED_TRACE(how);
        Receive(in, 2, how + std::to_string(drop));
        EXPECT_EQ(Field(".video_frames"), std::to_string(kept));
        EXPECT_EQ(Field(".video_losses"), "1");
        EXPECT_EQ(Field(".audio_frames"), std::to_string(audio));
        ExpectPlayable(kept);
    }
}

// A peer that stops reading for three seconds: the sender's socket fills,
// its passes block (holding one packet, nothing lost), and when the peer
// reads again every frame arrives and plays. The pause is long beside the
// time a loaded machine takes to fill the socket, so the block shows.
TEST_F(MediaPeer, APeerThatStopsReadingHoldsTheSenderBackWithoutLoss) {
    const TrasClip &clip = TrasMediaClip(4);
    const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof(a);
    ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(lst, 1), 0);
    ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr *>(&a), &al), 0);
    std::thread peer([&] {
        Receive("--connect " + std::to_string(ntohs(a.sin_port)), 2, "--stop-after 60 --pause 3");
    });
    pollfd waitPeer{lst, POLLIN, 0};
    const int fd = ::poll(&waitPeer, 1, 20000) == 1 ? ::accept(lst, nullptr, nullptr) : -1;
    ::close(lst);
    if (fd < 0) peer.join();  // the peer never came: it has failed on its own
    ASSERT_GE(fd, 0);
    const int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct Fd {
        static int32_t Write(void *ctx, const uint8_t *d, uint32_t n) {
            const ssize_t r = ::send(*static_cast<int *>(ctx), d, n, MSG_NOSIGNAL);
            if (r >= 0) return static_cast<int32_t>(r);
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    };
    double longestBlock = 0;
    {
        TrasLiveSource src(clip);
        ASSERT_TRUE(src.ok());
        stru_TRAS_LIVE_TX live = src.Tx();
        int ctx = fd;
        longestBlock = TrasSendLiveFramesTo(src, &live, &Fd::Write, &ctx, fd, clip.video.size());
    }
    ::close(fd);
    peer.join();
    EXPECT_GT(longestBlock, 0.5);
    EXPECT_EQ(Field(".video_frames"), "100");
    EXPECT_EQ(Field(".video_losses"), "0");
    EXPECT_EQ(Field(".audio_losses"), "0");
    ExpectPlayable(100);
}

// A recording: every NAL unit cut into 1400-byte pieces and a rest with the
// flags of the cut, the frames byte for byte, and the two end markers.
TEST_F(MediaPeer, RecordingArrivesInPiecesWithItsEndMarkers) {
    const TrasClip &clip = TrasMediaClip(2);
    stru_TRAS_MEDIA_TX tx{11, 3, 2, 0, 0};
    static stru_TRAS_FILE_HANDLE f;
    Bytes wire;
    Bytes videoOut;
    std::string want;  // [type, payload, flags] of every piece, as the cut makes them
    auto packFrame = [&](const TrasClipFrame &fr, bool video, uint32_t stamp) {
        f = {};
        Bytes buf;
        std::vector<std::pair<size_t, uint32_t>> pieces;
        for (const Bytes &u : fr.nalus) {
            f.auiNaluLen[f.uiNaluNum++] = static_cast<uint32_t>(u.size());
            buf.insert(buf.end(), u.begin(), u.end());
            for (size_t off = 0; off < u.size(); off += TRAS_MEDIA_PIECE_MAX) {
                const size_t n = std::min<size_t>(TRAS_MEDIA_PIECE_MAX, u.size() - off);
                pieces.emplace_back(n, off + n < u.size() ? 0x20u : 0u);
            }
        }
        for (size_t k = 0; k < pieces.size(); ++k) {
            const uint32_t flags = pieces[k].second | (k > 0 ? 0x40u : 0u) | (k + 1 == pieces.size() ? 0x80u : 0u) |
                                   (fr.idr ? 5u : 0u);
            want += (want.empty() ? "" : ",") + std::string("[") + (video ? "0," : "32,") +
                    std::to_string(pieces[k].first) + "," + std::to_string(flags) + "]";
        }
        f.pucFrame = buf.data();
        f.uiFrameBufLen = f.uiFrameLen = static_cast<uint32_t>(buf.size());
        f.ucMediaKind = video ? 1 : 0;
        f.ucKeyFrame = fr.idr ? 1 : 0;
        f.uiTimeStamp = stamp;
        f.enFileState = EN_TRAS_FILE_STATE_PACKING;
        while (f.enFileState == EN_TRAS_FILE_STATE_PACKING) {
            const uint32_t n = TrasStream_PackFileFrame(&tx, &f);
            ASSERT_GT(n, 0u);
            wire.insert(wire.end(), f.aucPacket + f.uiPacketOff, f.aucPacket + f.uiPacketOff + n);
        }
        if (video) videoOut.insert(videoOut.end(), buf.begin(), buf.end());
    };
    size_t a = 0;
    for (size_t v = 0; v < clip.video.size(); ++v) {
        packFrame(clip.video[v], true, static_cast<uint32_t>(40 * v));
        for (; a < clip.audio.size() && a * 1024 * 25 <= v * 48000; ++a) packFrame(clip.audio[a], false, 0);
    }
    f = {};
    const uint32_t endLen = TrasStream_PackFileEnd(&tx, &f, 1);
    wire.insert(wire.end(), f.aucPacket, f.aucPacket + endLen);
    const std::string in = dir_.Sub("rec.bin");
    CosWriteFile(in, wire);
    Receive(in, 2, "--pieces");
    EXPECT_EQ(Field(".ends"), "[[0,1],[32,1]]");
    EXPECT_EQ(Field(".video_frames"), std::to_string(clip.video.size()));
    EXPECT_EQ(Field(".audio_frames"), std::to_string(a));
    EXPECT_EQ(CosReadFile<Bytes>(dir_.Sub("live.h264")), videoOut);
    EXPECT_EQ(Field(".pieces"), "[" + want + "]");
}

}  // namespace
