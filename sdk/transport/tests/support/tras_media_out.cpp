// The play-cache writer of tras_media_out.h.
#include "tras_media_out.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "medt_playcache.h"
#include "tras_media_stamps.h"

namespace {

// Per-channel reader state; every pointer stays null until Drain creates it, and Close puts all
// fields back to their defaults, idr included.
struct Out {
    stru_MEDT_PLAY_READ_HANDLE *v = nullptr;
    stru_MEDT_PLAY_READ_HANDLE *a = nullptr;
    std::FILE *vf = nullptr;
    std::FILE *af = nullptr;
    bool idr = false;  // video is written from the first I-frame
};

std::mutex g_mu;
std::set<uint32_t> g_open;    // channels reported open (under g_mu)
std::set<uint32_t> g_closed;  // ... and closed since (under g_mu)
// Set by Start before the thread is made, then only read by that thread.
std::string g_dir;
std::thread g_thread;
// Cleared by Stop to end Run's loop; Run then drains and closes every channel it still holds
// before returning.
std::atomic<bool> g_run{false};

// Resetting to {} lets a later Drain on the same Out make new handles and reopen the files with
// "wb", which empties them.
void Close(Out &o) {
    if (o.v != nullptr) Medt_VPlay_DeleteReadHandle(o.v);
    if (o.a != nullptr) Medt_APlay_DeleteReadHandle(o.a);
    if (o.vf != nullptr) std::fclose(o.vf);
    if (o.af != nullptr) std::fclose(o.af);
    o = {};
}

// Reads what the channel's caches hold now; false when nothing was there.
bool Drain(uint32_t ch, Out &o) {
    // Handles and files are made lazily on each pass, so one that could not be made is tried again
    // next pass; a null handle skips that kind's loop.
    if (o.v == nullptr) o.v = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, ch);
    if (o.a == nullptr) o.a = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, ch);
    const std::string base = g_dir + "/" + std::to_string(ch);
    if (o.vf == nullptr) o.vf = std::fopen((base + ".h264").c_str(), "wb");
    if (o.af == nullptr) o.af = std::fopen((base + ".aac").c_str(), "wb");
    bool any = false;
    // At most 64 frames of each kind per pass, so one busy channel cannot hold up the others or
    // the closed list; continued 1003 reads count toward the 64.
    for (int i = 0; i < 64 && o.v != nullptr; ++i) {
        uint8_t *data = nullptr;
        uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
        const int32_t r = Medt_VPlay_ReadFrame(o.v, &data, &len, &t1, &t2, &type, &fill, &err);
        if (r < 0 && err == 1003) continue;  // a new description: read on
        // Any other failure or an empty frame ends this kind for the pass.
        if (r < 0 || len == 0 || data == nullptr) break;
        any = true;
        // Only video is stamped; the MD5 key pairs these 'r' lines with the feed's 'w' lines.
        if (TrasMediaStamps_IsOpen()) {
            const int64_t now = TrasMediaStamps_Now();
            TrasMediaStamps_Note('r', ch, TrasMediaStamps_Key(data, len), now);
        }
        // idr stays true until Close, so frames before the first I-frame are read and stamped but
        // not written, and every later frame is written.
        if (type == MEDT_PLAY_FRAME_I) o.idr = true;
        if (o.idr && o.vf != nullptr) std::fwrite(data, 1, len, o.vf);
    }
    for (int i = 0; i < 64 && o.a != nullptr; ++i) {
        uint8_t *data = nullptr;
        uint32_t len = 0, t1 = 0, t2 = 0, fill = 0, err = 0;
        const int32_t r = Medt_APlay_ReadFrame(o.a, &data, &len, &t1, &t2, &fill, &err);
        if (r < 0 && err == 1003) continue;
        if (r < 0 || len == 0 || data == nullptr) break;
        any = true;
        if (o.af != nullptr) std::fwrite(data, 1, len, o.af);
    }
    return any;
}

// The sets are copied (g_closed emptied by the swap) under the lock, and draining runs outside it
// so OnState never waits on file writes.
void Run() {
    std::map<uint32_t, Out> outs;
    while (g_run.load()) {
        std::set<uint32_t> open, closed;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            open = g_open;
            closed.swap(g_closed);
        }
        bool any = false;
        // outs[ch] makes a default Out for a channel seen open for the first time.
        for (uint32_t ch : open) any |= Drain(ch, outs[ch]);
        // A channel closed before any pass made its entry is skipped and gets no files; one closed
        // and reopened between passes is in both sets, so it is closed and erased here and the
        // next pass reopens, and empties, its files.
        for (uint32_t ch : closed) {
            auto it = outs.find(ch);
            if (it == outs.end()) continue;
            Drain(ch, it->second);
            Close(it->second);
            outs.erase(it);
        }
        // Sleeps 5 ms only when no open channel gave a frame this pass.
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto &kv : outs) {
        Drain(kv.first, kv.second);
        Close(kv.second);
    }
}

}  // namespace

// Stopping first lets a second Start switch to a new directory; the probe file is made and removed
// only to learn that DIR can be written.
uint32_t TrasMediaOut_Start(const std::string &dir) {
    TrasMediaOut_Stop();
    std::FILE *probe = std::fopen((dir + "/.probe").c_str(), "wb");
    if (probe == nullptr) return 1;
    std::fclose(probe);
    std::remove((dir + "/.probe").c_str());
    g_dir = dir;
    g_run.store(true);
    g_thread = std::thread(Run);
    return 0;
}

// A repeated state 2 changes nothing; a 4 for a channel not in g_open is ignored.
void TrasMediaOut_OnState(uint32_t uiChannelId, uint32_t uiState) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (uiState == 2) {
        g_open.insert(uiChannelId);
    } else if (uiState == 4 && g_open.erase(uiChannelId) != 0) {
        g_closed.insert(uiChannelId);
    }
}

// Returns at once when no thread runs; the sets are cleared after the join, so the next Start
// begins with no channels.
void TrasMediaOut_Stop() {
    if (!g_thread.joinable()) return;
    g_run.store(false);
    g_thread.join();
    std::lock_guard<std::mutex> lock(g_mu);
    g_open.clear();
    g_closed.clear();
}
