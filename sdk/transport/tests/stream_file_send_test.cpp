// Recording sending from a reader: an MP4-like reader of the clip's frames
// and a private file's stored packets, written through short and blocked
// writes and put back together by the receiver; the end markers of a whole
// recording, of a read error and of an empty frame; a description change
// holding its packet; a private file's NAL units flagged where they go on,
// also when the reader has nothing yet in the middle of a frame; a slot
// switch restarting only a packet partly written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tras_channel_int.h"
#include "tras_media_rx_fixture.h"
#include "tras_slot.h"
#include "tras_stream.h"
#include "tras_tcp_pair.h"
#include "tras_test_base.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The clip's frames in play order (audio up to each video frame's time), as
// a demuxer gives them.
struct ClipReader {
    const TrasClip *clip = nullptr;
    std::vector<std::pair<bool, size_t>> order;  // video?, index
    size_t next = 0;
    size_t failAt = SIZE_MAX;   // read error at this frame
    size_t emptyAt = SIZE_MAX;  // a frame of no bytes here
    Bytes buf;

    explicit ClipReader(const TrasClip &c) : clip(&c) {
        size_t a = 0;
        for (size_t v = 0; v < c.video.size(); ++v) {
            order.emplace_back(true, v);
            for (; a < c.audio.size() && a * 1024 * 25 <= v * 48000; ++a) order.emplace_back(false, a);
        }
    }
    static int32_t ReadFrame(void *ctx, stru_TRAS_FILE_HANDLE *f) {
        ClipReader *r = static_cast<ClipReader *>(ctx);
        if (r->next == r->failAt) return 1;
        if (r->next >= r->order.size() || r->next == r->emptyAt) {
            f->uiNaluNum = 0;
            return 0;
        }
        const auto [video, i] = r->order[r->next++];
        const TrasClipFrame &fr = video ? r->clip->video[i] : r->clip->audio[i];
        r->buf.assign(16, 0);  // the reader's own head before the data
        for (const Bytes &u : fr.nalus) {
            f->auiNaluLen[f->uiNaluNum++] = static_cast<uint32_t>(u.size());
            r->buf.insert(r->buf.end(), u.begin(), u.end());
        }
        f->pucFrame = r->buf.data();
        f->uiFrameBufLen = static_cast<uint32_t>(r->buf.size());
        f->uiFrameStart = 16;
        f->ucMediaKind = video ? 1 : 0;
        f->ucKeyFrame = fr.idr ? 1 : 0;
        f->uiTimeStamp = static_cast<uint32_t>(40 * i);
        return 0;
    }
};

// A private file: each NAL unit of a frame stored as packets of at most 1000
// payload bytes behind a 12-byte stored head, the file's mark on every
// packet that begins a unit. The wire flags each packet should carry are
// noted beside: its place in the frame, 0x20 when its unit goes on in the
// next packet, type 5 on a key frame.
struct PrivateReader {
    struct Stored {
        Bytes bytes;
        stru_TRAS_PRIVATE_PACKET pkt;
        uint8_t wire;
    };
    std::vector<Stored> packets;
    size_t next = 0;
    bool stall = false;  // "nothing yet" before every packet
    bool stalled = false;

    PrivateReader(const TrasClip &clip, size_t changeAt) {
        for (size_t v = 0; v < clip.video.size(); ++v) {
            const size_t first = packets.size();
            for (const Bytes &u : clip.video[v].nalus) {
                for (size_t off = 0; off < u.size(); off += 1000) {
                    const size_t len = std::min<size_t>(1000, u.size() - off);
                    Stored s{};
                    s.bytes.assign(12, 0xEE);
                    s.bytes.insert(s.bytes.end(), u.begin() + static_cast<long>(off),
                                   u.begin() + static_cast<long>(off + len));
                    s.pkt.uiDataOff = 12;
                    s.pkt.uiDataLen = static_cast<uint32_t>(len);
                    s.pkt.ucKind = 1;
                    s.pkt.ucNalStart = off == 0 ? 1 : 0;
                    s.wire = off + len < u.size() ? 0x20 : 0;
                    packets.push_back(std::move(s));
                }
            }
            const size_t n = packets.size() - first;
            for (size_t k = 0; k < n; ++k) {
                Stored &s = packets[first + k];
                s.pkt.ucPosType = static_cast<uint8_t>(n == 1 ? 0 : k == 0 ? 1 : k + 1 == n ? 3 : 2);
                s.wire |= static_cast<uint8_t>((k == 0 ? 0 : 0x40) | (k + 1 == n ? 0x80 : 0) | (clip.video[v].idr ? 5 : 0));
                if (k != 0) continue;
                s.pkt.ucDesChanged = v == changeAt ? 1 : 0;
                s.pkt.ucKeyFrame = clip.video[v].idr ? 1 : 0;
                s.pkt.uiFrameLen = static_cast<uint32_t>(clip.video[v].data.size());
                s.pkt.uiTimeDay = 1765497600u;
                s.pkt.uiTimeStamp = static_cast<uint32_t>(40 * v);
            }
        }
    }
    static int32_t Read(void *ctx, stru_TRAS_FILE_HANDLE *, uint8_t *buf, uint32_t size,
                        stru_TRAS_PRIVATE_PACKET *pkt) {
        PrivateReader *r = static_cast<PrivateReader *>(ctx);
        if (r->stall && !r->stalled) {
            r->stalled = true;
            return 0;
        }
        r->stalled = false;
        if (r->next >= r->packets.size()) return -2;
        const Stored &s = r->packets[r->next++];
        if (s.bytes.size() > size) return -1;
        std::copy(s.bytes.begin(), s.bytes.end(), buf);
        *pkt = s.pkt;
        return static_cast<int32_t>(s.bytes.size());
    }
};

// Writes at most 500 bytes a call and blocks every third call.
struct SlowWriter {
    Bytes out;
    uint32_t calls = 0;
    static int32_t Write(void *ctx, const uint8_t *d, uint32_t n) {
        SlowWriter *w = static_cast<SlowWriter *>(ctx);
        if (++w->calls % 3 == 0) return 0;
        n = std::min(n, 500u);
        w->out.insert(w->out.end(), d, d + n);
        return static_cast<int32_t>(n);
    }
};

class FileSend : public TrasMediaRxFixture {
protected:
    void SetUp() override {
        TrasMediaRxFixture::SetUp();
        Restart();
    }
    // A fresh recording stream: record-type play caches, cleared records.
    void Restart() {
        Close();
        Open(2, 0, MEDT_PLAY_STREAM_TYPE_RECORD);
        w_ = {};
        file_ = {};
        ftx_ = {};
        flags_.clear();
        ftx_.stTx = {11, 0x0102, 2, 0, 0};
        ftx_.pstFile = &file_;
    }
    // Steps until the markers are out (or a step limit); every whole message
    // goes to the receiver. Returns the steps' results that were not 0.
    std::vector<int32_t> Run(const stru_TRAS_FILE_READER &rd, size_t maxSteps = 200000) {
        std::vector<int32_t> special;
        for (size_t i = 0; i < maxSteps; ++i) {
            const int32_t r = TrasStream_FileSendStep(&ftx_, &rd, &SlowWriter::Write, &w_);
            if (r < 0) special.push_back(r);
            for (const Bytes &m : TrasTakeMessages(&w_.out)) {
                if (m.size() > 16 && m[11] == TRAS_MEDIA_VIDEO) flags_.push_back(m[14]);
                EXPECT_GE(Feed(m), 0);
            }
            if (file_.enFileState == EN_TRAS_FILE_STATE_FINISHED && file_.uiPacketLeft == 0) break;
            if (ftx_.ucSrcChange) break;
        }
        return special;
    }

    static stru_TRAS_FILE_HANDLE file_;
    stru_TRAS_FILE_TX ftx_{};
    SlowWriter w_;
    Bytes flags_;  // of every video data packet sent
};
stru_TRAS_FILE_HANDLE FileSend::file_;

TEST_F(FileSend, AClipGoesOutFrameByFrameAndEndsWithBothMarkers) {
    const TrasClip &clip = TrasMediaClip();
    ClipReader reader(clip);
    const stru_TRAS_FILE_READER rd{&ClipReader::ReadFrame, nullptr, &reader};
    EXPECT_EQ(Run(rd), std::vector<int32_t>{-1});  // the reader's end: an empty frame, then the markers
    EXPECT_EQ(file_.enFileState, EN_TRAS_FILE_STATE_FINISHED);
    EXPECT_EQ(ftx_.ucClose, 0);
    EXPECT_EQ(rx_.ucEndReport.load(), TRAS_MEDIA_END_VIDEO | TRAS_MEDIA_END_AUDIO);
    const std::vector<TrasPlayFrame> v = Video();
    ASSERT_EQ(v.size(), clip.video.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].data, clip.video[i].data) << i;
    EXPECT_EQ(Audio().size(), reader.order.size() - clip.video.size());
    EXPECT_EQ(TrasStream_FileSendStep(&ftx_, &rd, &SlowWriter::Write, &w_), 0);  // nothing after the markers
}

TEST_F(FileSend, AReadErrorClosesWithTheErrorMarkerAndAnEmptyFrameEndsTheRecording) {
    const TrasClip &clip = TrasMediaClip();
    {
        ClipReader reader(clip);
        reader.failAt = 10;
        const stru_TRAS_FILE_READER rd{&ClipReader::ReadFrame, nullptr, &reader};
        EXPECT_EQ(Run(rd), std::vector<int32_t>{-1});
        EXPECT_EQ(ftx_.ucClose, 1);
        EXPECT_EQ(rx_.ucEndReport.load(), TRAS_MEDIA_END_ERROR);
    }
    Restart();
    ClipReader reader(clip);
    reader.emptyAt = 7;  // ends the recording early
    const stru_TRAS_FILE_READER rd{&ClipReader::ReadFrame, nullptr, &reader};
    EXPECT_EQ(Run(rd), std::vector<int32_t>{-1});
    EXPECT_EQ(ftx_.ucClose, 0);
    EXPECT_EQ(rx_.ucEndReport.load(), TRAS_MEDIA_END_VIDEO | TRAS_MEDIA_END_AUDIO);
}

TEST_F(FileSend, APrivateFileGoesOutPacketByPacketAndHoldsAtADescriptionChange) {
    const TrasClip &clip = TrasMediaClip();
    PrivateReader reader(clip, 25);
    file_.ucReaderKind = 1;
    const stru_TRAS_FILE_READER rd{nullptr, &PrivateReader::Read, &reader};
    Run(rd);
    ASSERT_EQ(ftx_.ucSrcChange, 1);
    EXPECT_GT(file_.uiPacketLeft, 0u);  // built, held
    EXPECT_EQ(Video().size(), 25u);
    ftx_.ucSrcChange = 0;  // the source change was answered
    Run(rd);
    EXPECT_EQ(rx_.ucEndReport.load(), TRAS_MEDIA_END_VIDEO | TRAS_MEDIA_END_AUDIO);
    const std::vector<TrasPlayFrame> v = Video();
    ASSERT_EQ(v.size(), clip.video.size() - 25);
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].data, clip.video[25 + i].data) << i;
        EXPECT_EQ(v[i].time1, 1765497600u);
    }
}

// The wire's 0x20 sits on the packet after which the unit goes on, though
// the file marks the packet that continues it: each packet inside a frame
// waits for the next one, also while the reader has nothing yet.
TEST_F(FileSend, APrivateFilesUnitsGoOnWhereTheNextPacketContinuesThem) {
    const TrasClip &clip = TrasMediaClip();
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "reader with nothing yet before every packet" : "reader with every packet at once");
        Restart();
        PrivateReader reader(clip, SIZE_MAX);
        reader.stall = stall;
        file_.ucReaderKind = 1;
        const stru_TRAS_FILE_READER rd{nullptr, &PrivateReader::Read, &reader};
        Run(rd);
        EXPECT_EQ(rx_.ucEndReport.load(), TRAS_MEDIA_END_VIDEO | TRAS_MEDIA_END_AUDIO);
        Bytes want;
        for (const PrivateReader::Stored &p : reader.packets) want.push_back(p.wire);
        EXPECT_EQ(flags_, want);
        const std::vector<TrasPlayFrame> v = Video();
        ASSERT_EQ(v.size(), clip.video.size());
        for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].data, clip.video[i].data) << i;
    }
}

// A slot switch starts a recording's half-written packet again from its
// first byte on the new slot; a packet built and not yet written waits as it
// is, and one written whole (or the end markers) is not sent a second time.
using FileSlotSwitch = TrasManualBase;
TEST_F(FileSlotSwitch, OnlyAPacketPartlyWrittenStartsAgain) {
    stru_TRAS_PEER *peer = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(77, &peer, &created));
    stru_TRAS_CHANNEL *ch = nullptr;
    ASSERT_EQ(0u, TrasChannel_Create(TrasServiceInfo_FindByName("MONITOR"), peer, &ch));
    stru_TRAS_STREAM *st = nullptr;
    ASSERT_EQ(0u, TrasChannel_CreateStream(ch, &st));
    static stru_TRAS_FILE_HANDLE file;
    st->stFileTx.pstFile = &file;
    const struct {
        uint32_t left, want, cut;  // cut: the switch left part of it on the old slot
    } cases[] = {{60, 100, 1}, {100, 100, 0}, {0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.left);
        file = {};
        file.uiPacketLen = 100;
        file.uiPacketLeft = c.left;
        peer->ucSlotSwitched.store(1);
        uint32_t unfinished = 9;
        ASSERT_EQ(c.cut, TrasTunnel_ContinueStreamSend(base_, peer, nullptr, &unfinished));
        EXPECT_EQ(file.uiPacketLeft, c.want);
        EXPECT_EQ(unfinished, 0u);
    }
    st->stFileTx.pstFile = nullptr;
}

}  // namespace
