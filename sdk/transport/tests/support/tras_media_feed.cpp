// The media feed of tras_media_feed.h: one thread writes both caches (one
// writer per cache channel), video frames every 1/fps s and AAC frames
// every 1024 samples, interleaved by their stamps, until stopped.
#include "tras_media_feed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "medt_astream.h"
#include "medt_types.h"
#include "medt_vstream.h"
#include "tras_media_stamps.h"
#include "cos_test_file.h"

namespace {

// Turns an audio frame count into its stamp in Run: at 48000 Hz frame ai is due at ai * 1024 *
// 1000 / 48000 ms, so frame 3 is due at 64 ms (64000 / 1000, truncated).
constexpr uint32_t kAacSamples = 1024;  // samples per AAC frame
constexpr uint32_t kAudioDepth = 16;
// Indexed by the 4-bit ADTS sampling frequency index, so index 3 gives 48000; indexes 13 to 15
// fall outside the table and SplitAdts rejects them.
constexpr uint32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

// One access unit, or one whole ADTS frame; key is set only for a video unit that holds an IDR
// slice (NAL type 5).
struct Frame {
    std::vector<uint8_t> data;
    bool key = false;
};

// Serialises Start, StartG711, GoG711 and Stop, so at most one feed thread exists; the feed
// threads read g_run without it, hence the atomic. g_vch stays null while a G.711 feed runs, which
// GoG711 uses to tell the two feeds apart.
std::mutex g_mutex;
std::thread g_thread;
std::atomic<bool> g_run{false};
stru_MEDT_VWRITE_CHANNEL *g_vch = nullptr;
stru_MEDT_AWRITE_CHANNEL *g_ach = nullptr;

// An empty file counts as a failure, so Start and StartG711 refuse it.
bool ReadAll(const std::string &path, std::vector<uint8_t> *out) {
    *out = CosReadFile<std::vector<uint8_t>>(path);
    return !out->empty();
}

// Exp-Golomb reader over an RBSP (emulation bytes removed).
class Bits {
public:
    explicit Bits(std::vector<uint8_t> b) : m_b(std::move(b)) {}
    // Reads n bits, most significant first.
    uint32_t U(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
        return v;
    }
    // Counts leading zeros, then reads that many more bits: 00111 gives two zeros (the 1 is
    // consumed), U(2) = 3, and (1 << 2) - 1 + 3 = 6. The 32-zero cap stops a run of zeros, such as
    // reads past the end, from shifting out of range; it returns 0.
    uint32_t Ue() {
        int zeros = 0;
        while (Bit() == 0 && zeros < 32) ++zeros;
        return zeros >= 32 ? 0 : ((1u << zeros) - 1) + U(zeros);
    }
    // Maps codes to signed values: 1 gives 1, 2 gives -1, 3 gives 2.
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    // Reads past the end yield zero bits rather than failing, so callers check this once after
    // parsing; ending exactly on the last bit still passes.
    bool Ok() const { return m_pos <= m_b.size() * 8; }

private:
    uint32_t Bit() {
        const size_t byte = m_pos / 8;
        const uint32_t v = byte < m_b.size() ? (m_b[byte] >> (7 - m_pos % 8)) & 1 : 0;
        ++m_pos;
        return v;
    }
    std::vector<uint8_t> m_b;
    size_t m_pos = 0;
};

// Drops each 0x03 that follows two zero bytes (emulation prevention), so 00 00 03 01 becomes 00 00
// 01.
std::vector<uint8_t> Rbsp(const uint8_t *p, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
        if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
        out.push_back(p[i]);
    }
    return out;
}

// Picture size from a sequence parameter set (after its NAL header byte).
bool SpsSize(const uint8_t *p, size_t n, uint32_t *w, uint32_t *h) {
    // Fields read only to be skipped are still read, because each Exp-Golomb field's length
    // depends on its value.
    Bits b(Rbsp(p, n));
    const uint32_t profile = b.U(8);
    b.U(16);  // constraint flags, level
    b.Ue();   // sps id
    uint32_t chroma = 1;
    // Only these profiles carry chroma format, bit depths and scaling lists; baseline (66) skips
    // them and keeps chroma 1, that is 4:2:0.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        chroma = b.Ue();
        // Separate colour plane flag for 4:4:4, then luma and chroma bit depths and the transform
        // bypass flag; the next bit says whether scaling lists follow.
        if (chroma == 3) b.U(1);
        b.Ue();
        b.Ue();
        b.U(1);
        if (b.U(1) != 0) {
            // Eight lists, or twelve for 4:4:4; the first six are 4x4 (16 entries), the rest 8x8
            // (64). Once next reaches 0, the rest of a list's deltas are not read.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (b.U(1) == 0) continue;
                int32_t last = 8;
                int32_t next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
                    if (next != 0) next = (last + b.Se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    b.Ue();  // log2 max frame num
    // Picture order count type 0 adds one field, type 1 a flag, two offsets and a cycle of offsets
    // (read at most 256); type 2 adds nothing.
    const uint32_t poc = b.Ue();
    if (poc == 0) {
        b.Ue();
    } else if (poc == 1) {
        b.U(1);
        b.Se();
        b.Se();
        const uint32_t cycle = b.Ue();
        for (uint32_t i = 0; i < cycle && i < 256; ++i) b.Se();
    }
    // Reference frame count and the gaps flag.
    b.Ue();
    b.U(1);
    // Width in macroblocks and height in map units; without frame_mbs_only a map unit is a
    // macroblock pair, hence the (2 - frameOnly) factor below.
    const uint32_t wMbs = b.Ue() + 1;
    const uint32_t hMaps = b.Ue() + 1;
    const uint32_t frameOnly = b.U(1);
    if (frameOnly == 0) b.U(1);
    b.U(1);
    uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (b.U(1) != 0) {
        cl = b.Ue();
        cr = b.Ue();
        ct = b.Ue();
        cb = b.Ue();
    }
    // Crop offsets count in chroma samples: for 4:2:0 progressive one unit is 2 pixels each way,
    // so a 1920x1088 coded size with a bottom crop of 4 gives 1088 - 8 = 1080.
    const uint32_t subW = chroma == 3 ? 1 : 2;
    const uint32_t subH = chroma == 1 ? 2 : 1;
    const uint32_t unitX = chroma == 0 ? 1 : subW;
    const uint32_t unitY = (chroma == 0 ? 1 : subH) * (2 - frameOnly);
    const uint64_t width = static_cast<uint64_t>(wMbs) * 16;
    const uint64_t height = static_cast<uint64_t>(2 - frameOnly) * hMaps * 16;
    // Rejects a truncated SPS, sizes above 16384, and crops that would leave no picture.
    if (!b.Ok() || width > 16384 || height > 16384 || (cl + cr) * unitX >= width || (ct + cb) * unitY >= height) {
        return false;
    }
    *w = static_cast<uint32_t>(width - (cl + cr) * unitX);
    *h = static_cast<uint32_t>(height - (ct + cb) * unitY);
    return true;
}

// Access units of an Annex-B stream: parameter sets and SEI travel with the
// next picture; one slice per picture.
bool SplitH264(const std::vector<uint8_t> &s, std::vector<Frame> *frames, uint32_t *w, uint32_t *h) {
    // A four-byte start code is found at its last three bytes; its extra zero is trimmed off the
    // previous unit below. Skipping two bytes after a match stops a scan inside the code itself.
    std::vector<size_t> starts;  // offsets of the NAL headers
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    Frame cur;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t from = starts[k];
        size_t to = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (to > from && s[to - 1] == 0) --to;  // a 4-byte start code's leading zero
        if (to <= from) continue;
        const uint8_t type = s[from] & 0x1F;
        // Only the first SPS sets the size, since *w must still be 0; Start passes a zeroed info,
        // and a later SPS is copied but not parsed.
        if (type == 7 && *w == 0 && !SpsSize(&s[from + 1], to - from - 1, w, h)) return false;
        static const uint8_t kStart[] = {0, 0, 0, 1};
        // Every unit is rewritten with a four-byte start code, whatever length it had in the file.
        cur.data.insert(cur.data.end(), kStart, kStart + 4);
        cur.data.insert(cur.data.end(), s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(to));
        if (type == 5) cur.key = true;
        // A slice closes the access unit, so units that follow the last slice of the file are
        // dropped.
        if (type == 1 || type == 5) {
            frames->push_back(std::move(cur));
            cur = Frame{};
        }
    }
    return !frames->empty() && *w != 0;
}

// Any bad sync word or length beyond the file fails the whole file; a tail shorter than a header
// is ignored. Rate and channels come from the first header only.
bool SplitAdts(const std::vector<uint8_t> &s, std::vector<Frame> *frames, uint32_t *rate, uint32_t *channels) {
    size_t off = 0;
    while (off + 7 <= s.size()) {
        const uint8_t *p = &s[off];
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;
        const uint32_t len = ((p[3] & 3u) << 11) | (static_cast<uint32_t>(p[4]) << 3) | (p[5] >> 5);
        if (len < 7 || off + len > s.size()) return false;
        if (frames->empty()) {
            const uint32_t idx = (p[2] >> 2) & 0xF;
            if (idx >= sizeof(kSampleRates) / sizeof(kSampleRates[0])) return false;
            *rate = kSampleRates[idx];
            *channels = ((p[2] & 1u) << 2) | (p[3] >> 6);
        }
        frames->push_back({std::vector<uint8_t>(p, p + len), false});
        off += len;
    }
    // Channel configuration 0 (layout given in-band) is rejected.
    return !frames->empty() && *channels != 0;
}

// keys: each video frame's stamp key while a stamp file is open (made
// before the first write, so that noting costs the feed no hashing).
void Run(std::vector<Frame> video, std::vector<Frame> audio, std::vector<std::string> keys, uint32_t fps,
         uint32_t rate) {
    using Clock = std::chrono::steady_clock;
    // Frames are due at offsets from one start, and sleep_until takes an absolute time, so a late
    // frame does not delay the ones after it.
    const auto start = Clock::now();
    uint64_t vi = 0;
    uint64_t ai = 0;
    while (g_run.load()) {
        // Video goes first on a tie. At 25 fps and 48000 Hz the order is video 0 at 0, audio 0 at
        // 0, audio 1 at 21, video 1 at 40, audio 2 at 42, audio 3 at 64, video 2 at 80.
        const uint64_t vMs = vi * 1000 / fps;
        const uint64_t aMs = ai * kAacSamples * 1000 / rate;
        const uint64_t due = vMs <= aMs ? vMs : aMs;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(due));
        if (vMs <= aMs) {
            // The index wraps over the clip while the stamp keeps rising, so the loop reads as one
            // unbroken stream.
            Frame &f = video[vi % video.size()];
            // keys has one entry per video frame, so the same index picks this frame's key; it is
            // noted before the write.
            if (!keys.empty()) TrasMediaStamps_Note('w', 0, keys[vi % keys.size()], TrasMediaStamps_Now());
            Medt_VStream_WriteBitStream(g_vch, MEDT_SRC_APP, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                        static_cast<uint32_t>(vMs), f.key ? MEDT_FRAME_TYPE_I : 0);
            ++vi;
        } else {
            Frame &f = audio[ai % audio.size()];
            Medt_AStream_WriteBitStream(g_ach, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                        static_cast<uint32_t>(aMs));
            ++ai;
        }
    }
}

}  // namespace

uint32_t TrasMediaFeed_Start(const std::string &h264, const std::string &aac, int32_t iCam, int32_t iStream,
                             int32_t iMic, uint32_t uiFps, TrasMediaFeedInfo *pstInfo) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An fps of 0 would divide by zero in Run. A running feed of either kind makes this fail;
    // StartG711 stops it instead.
    if (g_run.load() || uiFps == 0 || uiFps > 120) return 1;
    std::vector<uint8_t> vraw;
    std::vector<uint8_t> araw;
    TrasMediaFeedInfo info;
    std::vector<Frame> video;
    std::vector<Frame> audio;
    if (!ReadAll(h264, &vraw) || !ReadAll(aac, &araw) || !SplitH264(vraw, &video, &info.uiWidth, &info.uiHeight) ||
        !SplitAdts(araw, &audio, &info.uiSampleRate, &info.uiChannels)) {
        return 1;
    }
    info.uiVideoFrames = static_cast<uint32_t>(video.size());
    info.uiAudioFrames = static_cast<uint32_t>(audio.size());
    // Channels open only after both files parse; on any failure both are closed and the globals
    // cleared, so a later Stop closes nothing twice.
    g_vch = Medt_VStream_OpenWriteChannel(iCam, iStream, MEDT_VIDEO_H264);
    g_ach = Medt_AStream_OpenWriteChannel(iMic, MEDT_AUDIO_AAC);
    if (g_vch == nullptr || g_ach == nullptr ||
        Medt_VStream_SetParameter(g_vch, info.uiWidth, info.uiHeight, MEDT_VIDEO_H264) != 0 ||
        Medt_AStream_SetParameter(g_ach, info.uiSampleRate, info.uiChannels, kAudioDepth, MEDT_AUDIO_AAC) != 0) {
        if (g_vch != nullptr) Medt_VStream_CloseWriteChannel(g_vch);
        if (g_ach != nullptr) Medt_AStream_CloseWriteChannel(g_ach);
        g_vch = nullptr;
        g_ach = nullptr;
        return 1;
    }
    std::vector<std::string> keys;
    // Keys are made only when a stamp file is open at start; one opened later gets no notes from
    // this feed.
    if (TrasMediaStamps_IsOpen()) {
        for (const Frame &f : video) keys.push_back(TrasMediaStamps_Key(f.data.data(), f.data.size()));
    }
    g_run.store(true);
    // g_run is set before the thread starts, or Run's loop would end at once.
    g_thread = std::thread(Run, std::move(video), std::move(audio), std::move(keys), uiFps, info.uiSampleRate);
    if (pstInfo != nullptr) *pstInfo = info;
    return 0;
}

namespace {

// Set by TrasMediaFeed_GoG711 for the G.711 feed's thread: the go, and what
// it calls once all is written.
std::mutex g_goMutex;
// g_go and g_done are guarded by g_goMutex, and the wait predicates also read g_run under it.
std::condition_variable g_goCv;
bool g_go = false;
std::function<void(uint32_t, uint32_t)> g_done;

// g_mutex held.
void StopLocked() {
    {
        // Under the go lock: a G.711 feed between its check and its wait
        // cannot miss the stop.
        std::lock_guard<std::mutex> go(g_goMutex);
        // The exchange makes a second stop return without joining. g_run must be false before the
        // join, or the thread would never leave its loop.
        if (!g_run.exchange(false)) return;
        g_goCv.notify_all();
    }
    g_thread.join();
    // Closed only after the join, so the thread never writes a closed channel.
    if (g_vch != nullptr) Medt_VStream_CloseWriteChannel(g_vch);
    if (g_ach != nullptr) Medt_AStream_CloseWriteChannel(g_ach);
    g_vch = nullptr;
    g_ach = nullptr;
}

// The G.711 feed: nothing until the go (the talk-back channel reads the
// cache by then: a frame written before it has no reader and is refused),
// then paced 20 ms frames, or everything at once in frames as large as the
// cache takes, as a phone pushes once its channel is open. Then the done
// call with the frames taken and refused, and the wait for the stop (the
// channel stays open so that its reader finishes).
void RunG711(std::vector<uint8_t> data, bool burst) {
    constexpr uint32_t kFrameBytes = 160;  // 20 ms at 8 kHz
    std::function<void(uint32_t, uint32_t)> done;
    {
        std::unique_lock<std::mutex> lock(g_goMutex);
        // A stop before the go also wakes it, and the write loop then writes nothing because g_run
        // is false.
        g_goCv.wait(lock, [] { return g_go || !g_run.load(); });
        done = std::move(g_done);
    }
    // In burst, pieces are MEDT_AFRAME_MAX bytes; the last piece carries what is left.
    const uint32_t piece = burst ? MEDT_AFRAME_MAX : kFrameBytes;
    const auto start = std::chrono::steady_clock::now();
    uint32_t ms = 0, written = 0, refused = 0;
    for (size_t off = 0; off < data.size() && g_run.load(); off += piece) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - off));
        if (!burst) std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        (Medt_AStream_WriteBitStream(g_ach, data.data() + off, n, ms) == 0 ? written : refused) += 1;
        // Stamps advance by n / 8 ms, one byte per sample at 8 kHz: 160 bytes gives 20 ms.
        ms += n / 8;
    }
    // done is skipped when a stop cut the feed short. The thread then blocks until the stop, so
    // StopLocked's join waits on it.
    if (done && g_run.load()) done(written, refused);
    std::unique_lock<std::mutex> lock(g_goMutex);
    g_goCv.wait(lock, [] { return !g_run.load(); });
}

}  // namespace

uint32_t TrasMediaFeed_StartG711(const std::string &path, uint32_t uiAudioType, int32_t iMic, bool bBurst,
                                 uint32_t *puiBytes, uint32_t *puiMs) {
    constexpr uint32_t kRate = 8000;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Any running feed is stopped even when the new file turns out unreadable.
    StopLocked();
    std::vector<uint8_t> data;
    if (!Medt_IsG711Type(uiAudioType) || !ReadAll(path, &data)) return 1;
    g_ach = Medt_AStream_OpenWriteChannel(iMic, uiAudioType);
    if (g_ach == nullptr || Medt_AStream_SetParameter(g_ach, kRate, 1, kAudioDepth, uiAudioType) != 0) {
        if (g_ach != nullptr) Medt_AStream_CloseWriteChannel(g_ach);
        g_ach = nullptr;
        return 1;
    }
    if (puiBytes != nullptr) *puiBytes = static_cast<uint32_t>(data.size());
    // Bytes over 8 per ms: 16000 bytes gives 2000 ms.
    if (puiMs != nullptr) *puiMs = static_cast<uint32_t>(data.size() / (kRate / 1000));
    {
        // Cleared before the thread starts, so a go left from an earlier feed cannot release this
        // one.
        std::lock_guard<std::mutex> go(g_goMutex);
        g_go = false;
        g_done = nullptr;
    }
    g_run.store(true);
    g_thread = std::thread(RunG711, std::move(data), bBurst);
    return 0;
}

uint32_t TrasMediaFeed_GoG711(std::function<void(uint32_t uiWritten, uint32_t uiRefused)> done) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::lock_guard<std::mutex> go(g_goMutex);
    // A set g_vch marks the H.264 and AAC feed; a set g_go means this feed was already released.
    if (!g_run.load() || g_vch != nullptr || g_go) return 1;  // no G.711 feed waiting
    g_go = true;
    g_done = std::move(done);
    g_goCv.notify_all();
    return 0;
}

// Does nothing when no feed runs.
void TrasMediaFeed_Stop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    StopLocked();
}
