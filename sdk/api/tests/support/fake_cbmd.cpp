// Stand-in of the media module's entry points that the media adapter calls:
// life cycle, hook setters and the player stop are recorded; the hook
// setters and the write channels also go straight to the real stream caches
// (as the module's own wrappers do), so frames can be read back and the
// caches' encode tasks call the adapter's encoder callbacks.
// With API_FAKE_MEDIA_DUMP=DIR set (the example program's media check) the
// init also starts the caches, and every frame written is read back from
// them at once into DIR/video.h264 and DIR/audio.aac.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "api_fakes.h"
#include "cbmd.h"
#include "cbmd_player.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_vraw.h"
#include "medt_vstream.h"

using ApiFake::Arg;
using ApiFake::Record;

namespace {
// Turns any function pointer into an untyped pointer so its address can be recorded as an Arg.
template <class F>
const void *Fn(F f) {
    return reinterpret_cast<const void *>(f);
}
// g_openedMu guards g_opened, which holds the address of the latest successful open of each
// channel kind.
std::mutex g_openedMu;
ApiFake::OpenedChannels g_opened;
// Frame type given to the latest video write of either kind; LastVideoFrameType reads it.
std::atomic<uint32_t> g_lastFrameType{0};

// Under the lock, stores a non-null handle's address in the chosen member of g_opened and returns
// the handle unchanged. A failed open therefore keeps the previous address.
template <class H>
H *Opened(H *h, uint64_t ApiFake::OpenedChannels::*field) {
    std::lock_guard<std::mutex> lock(g_openedMu);
    if (h != nullptr) g_opened.*field = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
    return h;
}
// The read-back of API_FAKE_MEDIA_DUMP.
struct Dump {
    // mu guards every field. While on is set, the dump owns the files and the media layer until
    // Cbmd_Destroy, and the read handles are created at the first open of each write channel.
    std::mutex mu;
    bool on = false;
    std::string dir;
    stru_MEDT_VREAD_HANDLE *video = nullptr;
    stru_MEDT_AREAD_HANDLE *audio = nullptr;
    FILE *videoFile = nullptr;
    FILE *audioFile = nullptr;
};
Dump g_dump;

// Writes each frame of the linked list in order, usLen bytes of pucData apiece.
void AppendFrames(stru_MEDT_AVFRAME *f, FILE *out) {
    for (; f != nullptr; f = f->pstNext) std::fwrite(f->pucData, 1, f->usLen, out);
}

// Holds the dump lock for the whole drain. It reads until the read fails or returns no frame, and
// marks each frame used after appending it.
void DrainVideo() {
    std::lock_guard<std::mutex> lock(g_dump.mu);
    if (g_dump.video == nullptr) return;
    for (;;) {
        stru_MEDT_AVFRAME *f = nullptr;
        uint32_t cnt = 0, day = 0, ts = 0, type = 0;
        if (Medt_VStream_ReadFrame(g_dump.video, &f, &cnt, &day, &ts, &type) != 0 || f == nullptr) return;
        AppendFrames(f, g_dump.videoFile);
        Medt_VStream_SetFrameUsed(g_dump.video);
    }
}

// The same loop as DrainVideo, on the audio read handle, whose read gives no frame type.
void DrainAudio() {
    std::lock_guard<std::mutex> lock(g_dump.mu);
    if (g_dump.audio == nullptr) return;
    for (;;) {
        stru_MEDT_AVFRAME *f = nullptr;
        uint32_t cnt = 0, day = 0, ts = 0;
        if (Medt_AStream_ReadFrame(g_dump.audio, &f, &cnt, &day, &ts) != 0 || f == nullptr) return;
        AppendFrames(f, g_dump.audioFile);
        Medt_AStream_SetFrameUsed(g_dump.audio);
    }
}
}  // namespace

ApiFake::OpenedChannels ApiFake::LastOpened() {
    std::lock_guard<std::mutex> lock(g_openedMu);
    return g_opened;
}

uint32_t ApiFake::LastVideoFrameType() { return g_lastFrameType.load(); }

uint32_t Cbmd_Init() {
    // The dump starts only without one running and after Medt_Init succeeds, so a second init is
    // ignored. Either fopen may fail and leave its file null; the matching open then never creates
    // that read handle.
    if (const char *dir = std::getenv("API_FAKE_MEDIA_DUMP")) {
        std::lock_guard<std::mutex> lock(g_dump.mu);
        if (!g_dump.on && Medt_Init() == 0) {
            g_dump.on = true;
            g_dump.dir = dir;
            g_dump.videoFile = std::fopen((g_dump.dir + "/video.h264").c_str(), "wb");
            g_dump.audioFile = std::fopen((g_dump.dir + "/audio.aac").c_str(), "wb");
        }
    }
    return Record(__func__, {});
}
uint32_t Cbmd_Destroy() {
    {
        std::lock_guard<std::mutex> lock(g_dump.mu);
        // Only a started dump is torn down. Clearing every field lets a later init start a new
        // one.
        if (g_dump.on) {
            if (g_dump.video != nullptr) Medt_VStream_DeleteReadHandle(g_dump.video);
            if (g_dump.audio != nullptr) Medt_AStream_DeleteReadHandle(g_dump.audio);
            std::fclose(g_dump.videoFile);
            std::fclose(g_dump.audioFile);
            Medt_Destroy();
            g_dump.on = false;
            g_dump.video = nullptr;
            g_dump.audio = nullptr;
            g_dump.videoFile = g_dump.audioFile = nullptr;
        }
    }
    return Record(__func__, {});
}

// Each hook setter installs the hook in the media layer first, then records its address.
uint32_t Cbmd_SetVideoEncoderFun(PFUN_MEDT_ENCODER_CREATE f) {
    Medt_Set_VideoEncoderFun(f);
    return Record(__func__, {Arg(Fn(f))});
}
uint32_t Cbmd_SetVideoEncodeFun(PFUN_MEDT_ENCODE_FRAME f) {
    Medt_Set_VideoEncodeFrameFun(f);
    return Record(__func__, {Arg(Fn(f))});
}
uint32_t Cbmd_SetVideoEncoderCloseFun(PFUN_MEDT_ENCODER_CLOSE f) {
    Medt_Set_VideoEncoderCloseFun(f);
    return Record(__func__, {Arg(Fn(f))});
}
uint32_t Cbmd_SetJpegPutFun(PFUN_MEDT_JPEG f) {
    Medt_Set_JpegFun(f);
    return Record(__func__, {Arg(Fn(f))});
}

uint32_t Cbmd_Player_StopStream(uint32_t id) { return Record(__func__, {Arg(id)}); }
// A short-video module with nothing to start; a pool without players.
uint32_t Cbsv_Init() { return 0; }
uint32_t Cbsv_Destroy() { return 0; }
// Returns 1 on every call: there are no players, so no raw audio is handed out.
uint32_t Cbmd_Player_GetAudioRaw(uint32_t, uint8_t **, uint32_t *, uint32_t *, uint32_t *) { return 1; }
namespace {
// Audio type code for Cbmd_Player_GetMediaDes; the initial 0 makes that call fail.
std::atomic<uint32_t> g_playerAudioCode{0};
}
void ApiFake::SetPlayerAudioCode(uint32_t sdkCode) { g_playerAudioCode.store(sdkCode); }
// Returns 1 while no code is set or des is null. Otherwise it fills only the audio description
// with the code, 8000 Hz, one channel and depth 16, and leaves the rest of des as it was.
uint32_t Cbmd_Player_GetMediaDes(uint32_t, struct_MEDT_AV_DES *des) {
    const uint32_t code = g_playerAudioCode.load();
    if (code == 0 || des == nullptr) return 1;
    des->stAudioDes.uiAudioType = code;
    des->stAudioDes.uiSampleRate = 8000;
    des->stAudioDes.uiChannel = 1;
    des->stAudioDes.uiDepth = 16;
    return 0;
}

stru_MEDT_VWRITE_CHANNEL *Cbmd_VStream_OpenWriteChannel(int32_t c, int32_t s, uint32_t t) {
    // One video read handle, of the live type, is made at the first successful open while dumping
    // with an open file. Later opens keep it, even for another channel.
    stru_MEDT_VWRITE_CHANNEL *h = Opened(Medt_VStream_OpenWriteChannel(c, s, t), &ApiFake::OpenedChannels::video);
    std::lock_guard<std::mutex> lock(g_dump.mu);
    if (g_dump.on && h != nullptr && g_dump.video == nullptr && g_dump.videoFile != nullptr)
        g_dump.video = Medt_VStream_CreateReadHandle(c, s, MEDT_VREAD_TYPE_LIVE);
    return h;
}
uint32_t Cbmd_VStream_SetParameter(stru_MEDT_VWRITE_CHANNEL *h, uint32_t w, uint32_t hgt, uint32_t t) {
    return Medt_VStream_SetParameter(h, w, hgt, t);
}
uint32_t Cbmd_VStream_CloseWriteChannel(stru_MEDT_VWRITE_CHANNEL *h) { return Medt_VStream_CloseWriteChannel(h); }
uint32_t Cbmd_VStream_WriteBitStream(stru_MEDT_VWRITE_CHANNEL *h, uint8_t *d, uint32_t l, uint32_t ts, uint8_t t) {
    // Stored before the write, so the type is kept even when the write fails.
    g_lastFrameType.store(t, std::memory_order_relaxed);
    uint32_t ret = Medt_VStream_WriteBitStream(h, CBMD_SRC_TYPE, d, l, ts, t);
    // Drained after every bit-stream write; without a read handle the drain returns at once.
    DrainVideo();
    return ret;
}
uint32_t Cbmd_VStream_WriteNaluStream(stru_MEDT_VWRITE_CHANNEL *h, uint8_t **n, uint32_t *l, uint32_t c, uint32_t ts,
                                      uint8_t t) {
    // NALU writes do not drain the dump here.
    g_lastFrameType.store(t, std::memory_order_relaxed);
    return Medt_VStream_WriteNaluStream(h, CBMD_SRC_TYPE, n, l, c, ts, t);
}
stru_MEDT_AWRITE_CHANNEL *Cbmd_AStream_OpenWriteChannel(int32_t m, uint32_t t) {
    stru_MEDT_AWRITE_CHANNEL *h = Opened(Medt_AStream_OpenWriteChannel(m, t), &ApiFake::OpenedChannels::audio);
    std::lock_guard<std::mutex> lock(g_dump.mu);
    // As on the video side, only the first audio channel opened while dumping gets a read handle.
    if (g_dump.on && h != nullptr && g_dump.audio == nullptr && g_dump.audioFile != nullptr)
        g_dump.audio = Medt_AStream_CreateReadHandle(m, 0);
    return h;
}
uint32_t Cbmd_AStream_SetParameter(stru_MEDT_AWRITE_CHANNEL *h, uint32_t r, uint32_t c, uint32_t d, uint32_t t) {
    return Medt_AStream_SetParameter(h, r, c, d, t);
}
uint32_t Cbmd_AStream_CloseWriteChannel(stru_MEDT_AWRITE_CHANNEL *h) { return Medt_AStream_CloseWriteChannel(h); }
uint32_t Cbmd_AStream_WriteBitStream(stru_MEDT_AWRITE_CHANNEL *h, uint8_t *d, uint32_t l, uint32_t ts) {
    uint32_t ret = Medt_AStream_WriteBitStream(h, d, l, ts);
    DrainAudio();
    return ret;
}
stru_MEDT_VRAW *Cbmd_VRaw_OpenWriteHandle(int32_t c, int32_t s, uint32_t t, uint32_t w, uint32_t h) {
    // This wrapper takes the type before width and height; the media layer takes width and height
    // before the type.
    return Opened(Medt_VRaw_OpenWriteHandle(c, s, w, h, t), &ApiFake::OpenedChannels::raw);
}
uint32_t Cbmd_VRaw_SetPictureInf(stru_MEDT_VRAW *h, uint32_t w, uint32_t hgt, uint32_t t) {
    return Medt_VRaw_RestSetPictureInf(h, w, hgt, t);
}
uint32_t Cbmd_VRaw_CloseWriteHandle(stru_MEDT_VRAW *h) { return Medt_VRaw_CloseWriteHandle(h); }
uint32_t Cbmd_VRaw_WriteData(stru_MEDT_VRAW *h, const uint8_t *d, uint32_t l, uint32_t ts) {
    return Medt_VRaw_WriteData(h, d, l, ts);
}
