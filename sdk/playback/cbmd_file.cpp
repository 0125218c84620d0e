// Picture and file transfer over media channels: the streamer's task slots
// and its send thread, the viewer's client records and reassembly.
#include "cbmd_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "cos_log.h"
#include "cos_msg.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "medt.h"
#include "mefc_lcr.h"
#include "tras.h"

namespace {

// One packet on the wire: a CBMD_FILE_HEAD header followed by up to CBMD_FILE_PAYLOAD data bytes,
// so each task's aucPacket holds exactly one whole outgoing packet.
constexpr uint32_t kPacket = CBMD_FILE_HEAD + CBMD_FILE_PAYLOAD;
constexpr uint32_t kNameField = 256;         // the file name field, NUL included
constexpr uint32_t kTextMax = 512;           // longest request text taken
// Largest picture taken from Medt_GetOneJpg; a longer answer is treated as a failure and frees the
// task.
constexpr uint32_t kMaxJpeg = 1000000;
// Destination and source ids of the message that GetWholeName sends to resolve a recording name.
constexpr uint32_t kRecordingPid = 4;
constexpr uint32_t kOwnPid = 11;
constexpr const char *kThreadName = "SendSingleMediaThread";
constexpr const char *kLog = CBMD_FILE_LOGSTR;

// A task moves Free -> Requested (filled and published by the intake under the lock) -> Sending
// (set by the send thread once data is ready) -> Free (done, failed or timed out).
enum : uint8_t { kFree = 0, kRequested = 1, kSending = 2 };
// A live task sends a picture copied into the shared jpeg buffer; a file task streams a recording
// from disk.
enum : uint8_t { kKindLive = 1, kKindFile = 2 };

// One streamer-side transfer slot; the intake fills it while it is Free and the send thread owns
// it from Requested on.
struct stru_CBMD_FILE_TASK {
    std::atomic<uint8_t> ucState{kFree};
    uint8_t ucKind = 0;
    uint8_t ucPictureFlag = 0;
    int32_t iCameraId = 0;
    int32_t iStreamId = 0;
    char aucFileName[kNameField] = {};
    // Nonzero while aucPacket holds a built packet that has not yet gone out whole; the value is
    // that packet's full length.
    uint32_t uiPending = 0;
    uint64_t llidPeerCid = 0;
    uint32_t uiUserId = 0;
    uint32_t uiStartTick = 0;
    uint32_t uiTotal = 0;
    // Payload bytes already placed into packets, counted when a packet is built and not when it is
    // sent.
    uint32_t uiSent = 0;
    FILE *pFile = nullptr;
    uint8_t aucPacket[kPacket] = {};
};

// One viewer-side request record; it lives until the last byte arrives, the send fails, or it is
// older than CBMD_FILE_TIMEOUT_MS.
struct stru_CBMD_FILE_CLIENT {
    // Its remainder modulo CBMD_FILE_SLOTS is always the slot index, and it rises by
    // CBMD_FILE_SLOTS on each reuse, so a late packet for an earlier use no longer matches.
    uint32_t uiUserId = 0;
    uint8_t ucInUse = 0;
    uint8_t ucIsLive = 0;
    uint8_t ucPictureFlag = 0;
    uint64_t llidPeerCid = 0;
    int32_t iCameraId = 0;
    int32_t iStreamId = 0;
    uint32_t uiStartTick = 0;
    uint64_t ullReqId = 0;
    uint32_t uiTotal = 0;     // 0 until the first packet fixes it
    uint32_t uiReceived = 0;  // distinct payload bytes
    std::vector<uint8_t> buf;
    std::vector<bool> have;   // which bytes arrived, so duplicates count once
    PFUN_CBMD_FILE_RECV pfunRecv = nullptr;
};

struct FileState {
    std::mutex lock;  // the two slot tables, the init flag
    std::atomic<uint8_t> ucInit{0};
    // Made under the lock, read by the send thread without it; freed only
    // while the thread is stopped.
    std::array<std::atomic<stru_CBMD_FILE_TASK *>, CBMD_FILE_SLOTS> tasks{};
    std::array<std::unique_ptr<stru_CBMD_FILE_CLIENT>, CBMD_FILE_SLOTS> clients;
    // Handed out and then incremented by TakeClientLocked, giving each request the id passed back
    // to its callback.
    uint64_t ullNextReqId = CBMD_FILE_REQID_BASE;
    // The send thread's own: the one live JPEG in flight.
    std::vector<uint8_t> jpeg;
    // Set while a live task owns the jpeg buffer; Pass keeps other live tasks waiting in Requested
    // until EndTask clears it.
    uint8_t ucJpegBusy = 0;
    // Cleared by Cbmd_File_Destory to make the send loop end; set again by the next Publish.
    std::atomic<uint8_t> ucRunning{0};
    COS_THREAD hThread = nullptr;
    // Called with each media-channel packet that does not start with 0xFF; only the first non-null
    // hook given to Cbmd_File_SendOldData is kept.
    std::atomic<PFUN_CBMD_FILE_OLDDATA> pfunOldData{nullptr};
    // When set, replaces Cos_GetTickCount for every timeout and start tick in this file.
    std::atomic<uint32_t (*)()> pfunTick{nullptr};
};
FileState g_stFile;

uint32_t Tick() {
    uint32_t (*f)() = g_stFile.pfunTick.load();
    return f != nullptr ? f() : Cos_GetTickCount();
}

// Offsets and totals travel big-endian; the user id does not, because it is copied with memcpy in
// host order both ways.
uint32_t GetBE32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBE32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// ---------------------------------------------------------------- server

uint32_t Thread(void *);

// A free task (state still 0: the caller fills it and then publishes it).
stru_CBMD_FILE_TASK *TakeTaskLocked() {
    // Slots are created front to back and never freed one by one, so the first null slot marks the
    // end of the used ones (Pass relies on this).
    for (auto &slot : g_stFile.tasks) {
        stru_CBMD_FILE_TASK *t = slot.load(std::memory_order_relaxed);
        if (t == nullptr) {
            t = new (std::nothrow) stru_CBMD_FILE_TASK();
            if (t == nullptr) return nullptr;
            // The release store lets the send thread, which loads without the lock, see a fully
            // constructed object.
            slot.store(t, std::memory_order_release);
        }
        // A task found in any other state belongs to the send thread and is skipped; with all
        // slots busy the request is refused.
        if (t->ucState.load(std::memory_order_acquire) == kFree) return t;
    }
    return nullptr;
}

void StartThreadLocked() {
    // Called under the lock, so two requests cannot both start the thread; a failed create leaves
    // the flag clear and the next Publish tries again.
    if (g_stFile.ucRunning.load() != 0) return;
    g_stFile.ucRunning.store(1);
    if (Cos_ThreadCreate(kThreadName, EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, Thread, nullptr, nullptr,
                         &g_stFile.hThread) != COS_OK) {
        g_stFile.ucRunning.store(0);
        g_stFile.hThread = nullptr;
        COS_LOG_ERR(kLog, "create Cbmd_File_Thread fail");
        return;
    }
    COS_LOG_INFO(kLog, "create Cbmd_File_Thread");
}

// Publishes a filled task: the thread sees every field once it sees state 1.
uint32_t Publish(stru_CBMD_FILE_TASK *t) {
    // The timeout counts from publication, so the waiting for the jpeg buffer and the sending both
    // fall within one CBMD_FILE_TIMEOUT_MS.
    t->uiStartTick = Tick();
    t->uiPending = 0;
    t->uiTotal = 0;
    t->uiSent = 0;
    t->pFile = nullptr;
    // Must come after every field is set: the thread's acquire load of the state is what makes
    // those fields visible to it.
    t->ucState.store(kRequested, std::memory_order_release);
    StartThreadLocked();
    return COS_OK;
}

// Only while the send thread is stopped.
void FreeTasks() {
    for (auto &slot : g_stFile.tasks) {
        // Exchanging to null first makes a concurrent slot scan stop at this slot instead of
        // touching a deleted task.
        stru_CBMD_FILE_TASK *t = slot.exchange(nullptr);
        if (t != nullptr && t->pFile != nullptr) fclose(t->pFile);
        delete t;
    }
}

void EndTask(stru_CBMD_FILE_TASK *t) {
    // Only a live task that reached Sending holds the jpeg buffer; a Requested live task never set
    // ucJpegBusy and must not clear it.
    if (t->ucKind == kKindLive && t->ucState.load(std::memory_order_relaxed) == kSending) g_stFile.ucJpegBusy = 0;
    if (t->pFile != nullptr) {
        fclose(t->pFile);
        t->pFile = nullptr;
    }
    t->uiPending = 0;
    t->ucState.store(kFree, std::memory_order_release);
}

bool TimedOut(stru_CBMD_FILE_TASK *t, uint32_t now) {
    // Unsigned subtraction stays right across a tick wrap: start 0xFFFFFF00 and now 0x00000100
    // give 0x200, that is 512 ms.
    if (now - t->uiStartTick <= CBMD_FILE_TIMEOUT_MS) return false;
    COS_LOG_ERR(kLog, "task[%p], llidPeerCid[%llu] time out", static_cast<void *>(t),
                static_cast<unsigned long long>(t->llidPeerCid));
    EndTask(t);
    return true;
}

// The full path of a recording's icon from the recording module, or NULL.
char *GetWholeName(const char *pucName) {
    // The recording module answers with a pointer to a heap path packed into the 64-bit result.
    stru_COS_MSG *msg = Cos_MsgAlloc(kOwnPid, kRecordingPid, 0, 0, 0);
    if (msg == nullptr) return nullptr;
    Cos_MsgAddStr(msg, 0, pucName);
    uint64_t out = 0;
    const uint32_t ret = Cos_MsgDRun(msg, &out);
    char *path = ret == COS_OK ? reinterpret_cast<char *>(static_cast<uintptr_t>(out)) : nullptr;
    // On failure any returned path is freed here; on success the caller owns it and GetData frees
    // it.
    if (ret != COS_OK && out != 0) free(reinterpret_cast<char *>(static_cast<uintptr_t>(out)));
    COS_LOG_INFO(kLog, "pucFileInName = %s, pucOutFileName = %s", pucName, path != nullptr ? path : "");
    return path;
}

uint32_t OpenFile(stru_CBMD_FILE_TASK *t, const char *path) {
    FILE *f = fopen(path, "rb");
    struct stat st {};
    // Only a regular, non-empty file no larger than CBMD_FILE_MAX_TOTAL is sent, so uiTotal fits
    // the 32-bit header total.
    if (f == nullptr || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > CBMD_FILE_MAX_TOTAL) {
        if (f != nullptr) fclose(f);
        COS_LOG_ERR(kLog, "open file %s", path);
        // Failure frees the slot straight away; the peer gets no data and its own record expires
        // on its side.
        t->ucState.store(kFree, std::memory_order_release);
        return COS_ERR;
    }
    t->pFile = f;
    t->uiTotal = static_cast<uint32_t>(st.st_size);
    t->ucState.store(kSending, std::memory_order_relaxed);
    COS_LOG_INFO(kLog, "req file %s", path);
    return COS_OK;
}

// 11 when the task's data was prepared (or failed), else 0.
uint32_t GetData(stru_CBMD_FILE_TASK *t) {
    if (t->ucKind == kKindFile) {
        // Only recording names reach here; the recording module resolves them.
        char *path = GetWholeName(t->aucFileName);
        if (path == nullptr) {
            COS_LOG_ERR(kLog, "not get file %s", t->aucFileName);
            t->ucState.store(kFree, std::memory_order_release);
            return 0;
        }
        // Returns 11 whether or not the file opened, since either way the task has left Requested
        // this pass.
        OpenFile(t, path);
        free(path);
        return 11;
    }
    // Preset, so a hook that answers 0 without a picture yields none.
    uint8_t *jpeg = nullptr;
    uint32_t len = 0;
    if (Medt_GetOneJpg(t->iCameraId, t->iStreamId, t->ucPictureFlag, &jpeg, &len) != COS_OK || jpeg == nullptr ||
        len == 0 || len > kMaxJpeg) {
        COS_LOG_ERR(kLog, "task[%p] get one jpeg fail", static_cast<void *>(t));
        t->ucState.store(kFree, std::memory_order_release);
        return 0;
    }
    // The hook's bytes are its own only until it is asked again: copy now.
    if (g_stFile.jpeg.size() < len) {
        try {
            g_stFile.jpeg.assign(len + len / 2, 0);
        } catch (const std::bad_alloc &) {
            COS_LOG_ERR(kLog, "malloc pucJpegBuf %d", static_cast<int>(len));
            g_stFile.jpeg.clear();
            t->ucState.store(kFree, std::memory_order_release);
            return 0;
        }
    }
    memcpy(g_stFile.jpeg.data(), jpeg, len);
    t->uiTotal = len;
    // Claims the single buffer for this task until EndTask releases it.
    g_stFile.ucJpegBusy = 1;
    t->ucState.store(kSending, std::memory_order_relaxed);
    return 11;
}

void SendOk(stru_CBMD_FILE_TASK *t) {
    COS_LOG_INFO(kLog, "task[%p], llidPeerCid[%llu] send ok", static_cast<void *>(t),
                 static_cast<unsigned long long>(t->llidPeerCid));
    EndTask(t);
}

// One send of the pending packet: true when it went whole.
bool SendPending(stru_CBMD_FILE_TASK *t) {
    // The transport may take fewer bytes than offered and reports the count back through len.
    uint32_t len = t->uiPending;
    if (Tras_SendMediaChannelData(t->llidPeerCid, t->aucPacket, &len, 0) != COS_OK) {
        COS_LOG_ERR(kLog, "file send[%p]channel error peercid[%llu], uiSendLen[%d]", static_cast<void *>(t),
                    static_cast<unsigned long long>(t->llidPeerCid), static_cast<int>(t->uiPending));
        EndTask(t);
        return false;
    }
    // The packet stays pending and unchanged, so the next pass resends it whole; the receiver's
    // byte map keeps the repeated bytes from counting twice.
    if (len != t->uiPending) return false;  // taken in part: again whole next pass
    t->uiPending = 0;
    // Completion is judged only after the last packet went out whole, because uiSent already
    // counts bytes still pending.
    if (t->uiSent >= t->uiTotal) SendOk(t);
    return true;
}

void SendStep(stru_CBMD_FILE_TASK *t) {
    if (t->uiPending != 0) {
        SendPending(t);
        return;
    }
    // For example a 10000-byte total with 4000 already sent gives the smaller of CBMD_FILE_PAYLOAD
    // and 6000.
    uint32_t m = std::min(CBMD_FILE_PAYLOAD, t->uiTotal - t->uiSent);
    uint8_t *payload = t->aucPacket + CBMD_FILE_HEAD;
    if (t->ucKind == kKindFile) {
        // A short read sends what was read; a read of zero means the file ended and the task is
        // done.
        m = static_cast<uint32_t>(fread(payload, 1, m, t->pFile));
        if (m == 0) {
            SendOk(t);
            return;
        }
    } else if (m != 0) {
        memcpy(payload, g_stFile.jpeg.data() + t->uiSent, m);
    }
    // Reached only by a live task with nothing left to copy.
    if (m == 0) {
        COS_LOG_ERR(kLog, "send error peercid[%llu], uiLeftPacketSize[%u], uiPackeHeadtLen[5u]",
                    static_cast<unsigned long long>(t->llidPeerCid), t->uiTotal - t->uiSent);
        EndTask(t);
        return;
    }
    uint8_t *h = t->aucPacket;
    h[0] = 0xFF;
    h[1] = 1;
    // The length field counts the bytes after the first four and holds 16 bits, so CBMD_FILE_HEAD
    // - 4 + CBMD_FILE_PAYLOAD must stay below 65536; the receiver checks it equals the packet
    // length minus 4.
    const uint32_t field = CBMD_FILE_HEAD - 4 + m;
    h[2] = static_cast<uint8_t>(field >> 8);
    h[3] = static_cast<uint8_t>(field);
    PutBE32(h + 4, t->uiSent);
    PutBE32(h + 8, t->uiTotal);
    // Echoes the viewer's id from its request so the viewer can find its record without parsing
    // more.
    memcpy(h + 12, &t->uiUserId, 4);
    // Advanced before sending, so a partial send does not rebuild the packet from new data.
    t->uiSent += m;
    t->uiPending = CBMD_FILE_HEAD + m;
    SendPending(t);
}

uint32_t Pass(uint32_t now) {
    uint32_t w = 0;
    for (auto &slot : g_stFile.tasks) {
        stru_CBMD_FILE_TASK *t = slot.load(std::memory_order_acquire);
        // Relies on the front-to-back creation in TakeTaskLocked.
        if (t == nullptr) break;  // slots are made in order: none after this
        const uint8_t st = t->ucState.load(std::memory_order_acquire);
        if (st == kRequested) {
            if (TimedOut(t, now)) continue;
            // Another live task is still sending from the shared buffer; this one keeps its place
            // and its timeout keeps running.
            if (t->ucKind == kKindLive && g_stFile.ucJpegBusy != 0) continue;  // waits for the buffer
            w += GetData(t);
        } else if (st == kSending) {
            if (TimedOut(t, now)) continue;
            // Bytes still to send, the pending packet included.
            const uint32_t left = t->uiTotal - t->uiSent + t->uiPending;
            // A large remainder forces the busy value; small ones add one each, so any active task
            // keeps the thread on the shorter wait.
            w = left > 4096 ? 11 : w + 1;
            SendStep(t);
        }
    }
    return w;
}

uint32_t Thread(void *) {
    while (g_stFile.ucRunning.load() != 0) {
        const uint32_t w = Pass(Tick());
        // Any work this pass, or any preparing or sending task, selects the shorter wait; an idle
        // pass selects the longer one.
        if (w >= 1) {
            Cos_WorkModuleWait(1, 400, 20);
        } else {
            Cos_WorkModuleWait(1, 2000, 400);
        }
    }
    COS_LOG_INFO(kLog, "destory Cbmd_File_Thread");
    return COS_OK;
}

// The request text, bounded and NUL-terminated; false for a bad packet.
bool RequestText(const uint8_t *p, uint32_t len, char *text, uint32_t *pn) {
    // A request is at least 8 bytes: marker, type, 2-byte length and the 4-byte user id, then the
    // text.
    if (len < 8) return false;
    const uint32_t field = static_cast<uint32_t>(p[2]) << 8 | p[3];
    // The length counts the id and text: 30 text bytes give a field of 34 and a 38-byte packet; a
    // field claiming more than was received is refused.
    if (field < 4 || field + 4 > len) return false;
    const uint32_t n = field - 4;
    // Leaves room for the terminating NUL in the caller's kTextMax buffer.
    if (n >= kTextMax) return false;
    memcpy(text, p + 8, n);
    text[n] = '\0';
    *pn = n;
    return true;
}

// The decimal value after key: -1 when the key is missing, 0 when no digits follow.
int32_t NumberAfter(std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return -1;
    size_t i = at + key.size();
    bool neg = false;
    if (i < text.size() && text[i] == '-') {
        neg = true;
        ++i;
    }
    int64_t v = 0;
    // At most ten digits are read, so v fits int64 and the INT32_MAX check below catches e.g.
    // 9999999999; a lone minus sign gives 0.
    for (uint32_t d = 0; i < text.size() && text[i] >= '0' && text[i] <= '9' && d < 10; ++i, ++d) {
        v = v * 10 + (text[i] - '0');
    }
    if (v > INT32_MAX) return -1;
    return static_cast<int32_t>(neg ? -v : v);
}

// -------------------------------------------------------------- viewer

void FreeClient(stru_CBMD_FILE_CLIENT *c) {
    c->ucInUse = 0;
    c->pfunRecv = nullptr;
    c->uiTotal = 0;
    c->uiReceived = 0;
    // Swapping with empty vectors releases the memory, not only the size.
    std::vector<uint8_t>().swap(c->buf);
    std::vector<bool>().swap(c->have);
}

// A timed-out request's callback and id, collected under the lock and called after it is released.
struct Expired {
    PFUN_CBMD_FILE_RECV f;
    uint64_t id;
};

// Expires the records older than 10 s (their callbacks are called by the
// caller, outside the lock); true when a live twin is pending.
bool CheckSameLocked(uint64_t peer, int32_t cam, int32_t stream, uint8_t flag, bool live,
                     std::vector<Expired> *expired) {
    const uint32_t now = Tick();
    bool twin = false;
    for (auto &slot : g_stFile.clients) {
        stru_CBMD_FILE_CLIENT *c = slot.get();
        if (c == nullptr || c->ucInUse == 0) continue;
        // An expired record gets its callback called with no data and zero length by CallExpired.
        if (now - c->uiStartTick > CBMD_FILE_TIMEOUT_MS) {
            expired->push_back({c->pfunRecv, c->ullReqId});
            FreeClient(c);
            continue;
        }
        if (live && c->ucIsLive && c->llidPeerCid == peer && c->iCameraId == cam && c->iStreamId == stream &&
            c->ucPictureFlag == flag) {
            twin = true;
        }
    }
    return twin;
}

void CallExpired(const std::vector<Expired> &expired) {
    for (const Expired &e : expired) {
        if (e.f != nullptr) e.f(e.id, nullptr, 0);
    }
}

stru_CBMD_FILE_CLIENT *TakeClientLocked() {
    // Records are made lazily; a new slot i starts at id i so that the first use of it hands out i
    // plus CBMD_FILE_SLOTS.
    for (uint32_t i = 0; i < CBMD_FILE_SLOTS; ++i) {
        auto &slot = g_stFile.clients[i];
        if (!slot) {
            slot = std::make_unique<stru_CBMD_FILE_CLIENT>();
            slot->uiUserId = i;
        }
        stru_CBMD_FILE_CLIENT *c = slot.get();
        // The modulo test holds for every record made here, so in effect the first free slot is
        // taken.
        if (c->ucInUse == 0 && c->uiUserId % CBMD_FILE_SLOTS == i) {
            c->uiUserId += CBMD_FILE_SLOTS;
            c->ucInUse = 1;
            c->uiStartTick = Tick();
            c->uiTotal = 0;
            c->uiReceived = 0;
            c->ullReqId = g_stFile.ullNextReqId++;
            return c;
        }
    }
    return nullptr;
}

stru_CBMD_FILE_CLIENT *FindClientLocked(uint32_t id) {
    // The id picks its slot directly; the exact id match then rejects packets aimed at an earlier
    // use of the same slot.
    stru_CBMD_FILE_CLIENT *c = g_stFile.clients[id % CBMD_FILE_SLOTS].get();
    if (c == nullptr || c->ucInUse == 0 || c->uiUserId != id) {
        COS_LOG_ERR(kLog, "can't find pstCbmdFileClient uiUserId[%u]", id);
        return nullptr;
    }
    return c;
}

// Sends a request for a taken record; frees it when the send fails.
uint32_t SendRequest(stru_CBMD_FILE_CLIENT *c, const char *text, uint32_t n) {
    // Long enough for any text under kTextMax plus the 8-byte head; both callers keep their text
    // well below that.
    uint8_t pkt[8 + kTextMax];
    pkt[0] = 0xFF;
    pkt[1] = 0;
    pkt[2] = static_cast<uint8_t>((n + 4) >> 8);
    pkt[3] = static_cast<uint8_t>(n + 4);
    // The user id goes out in host order and comes back the same way in every data packet.
    memcpy(pkt + 4, &c->uiUserId, 4);
    memcpy(pkt + 8, text, n);
    uint32_t len = 8 + n;
    const uint32_t ret = Tras_SendMediaChannelData(c->llidPeerCid, pkt, &len, 0);
    if (ret != COS_OK || len != 8 + n) {
        COS_LOG_ERR(kLog, "Tras_SendMediaChannelData %d %d %s", static_cast<int>(ret), static_cast<int>(len), text);
        // The caller no longer holds the lock, so it is taken here just to free the record.
        std::lock_guard<std::mutex> lock(g_stFile.lock);
        FreeClient(c);
        return COS_ERR;
    }
    return COS_OK;
}

}  // namespace

// ------------------------------------------------------------ life cycle

void Cbmd_File_SetTickFun(uint32_t (*pfunTick)()) { g_stFile.pfunTick.store(pfunTick); }

uint32_t Cbmd_File_Init() {
    {
        std::lock_guard<std::mutex> lock(g_stFile.lock);
        if (g_stFile.ucInit.load() != 0) {
            COS_LOG_WARN(kLog, "have init");
            return COS_ERR;
        }
        // Clears anything left from an earlier run before the flag is set again.
        FreeTasks();
        for (auto &c : g_stFile.clients) c.reset();
        std::vector<uint8_t>().swap(g_stFile.jpeg);
        g_stFile.ucJpegBusy = 0;
        g_stFile.ullNextReqId = CBMD_FILE_REQID_BASE;
        g_stFile.ucInit.store(1);
    }
    // Registered outside the lock, once the tables are ready for the first packet.
    Tras_SetMediaChannelCallback(Cbmd_File_Recv);
    COS_LOG_INFO(kLog, "init ok");
    return COS_OK;
}

uint32_t Cbmd_File_Destory() {
    COS_THREAD h = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_stFile.lock);
        if (g_stFile.ucInit.load() == 0) {
            COS_LOG_WARN(kLog, "not init");
            return COS_ERR;
        }
        // Both flags drop under the lock, so intake paths that recheck ucInit under the lock stop
        // creating tasks and records.
        g_stFile.ucInit.store(0);
        g_stFile.ucRunning.store(0);
        h = g_stFile.hThread;
        g_stFile.hThread = nullptr;
    }
    // The handle is taken under the lock but deleted outside it.
    if (h != nullptr) Cos_ThreadDelete(h);
    // Tasks, records and the buffer are freed only after the thread has been deleted.
    std::lock_guard<std::mutex> lock(g_stFile.lock);
    FreeTasks();
    for (auto &c : g_stFile.clients) c.reset();
    std::vector<uint8_t>().swap(g_stFile.jpeg);
    g_stFile.ucJpegBusy = 0;
    g_stFile.pfunOldData.store(nullptr);
    COS_LOG_INFO(kLog, "destory ok");
    return COS_OK;
}

// --------------------------------------------------------------- intake

void Cbmd_File_Recv(uint64_t llidPeerCid, const uint8_t *pucData, int32_t iLen, stru_TRAS_PEER *pstPeer) {
    if (g_stFile.ucInit.load() == 0) {
        COS_LOG_ERR(kLog, "not init");
        return;
    }
    if (pucData == nullptr) {
        COS_LOG_ERR(kLog, "inparam err (%s) == %s", "(_VOID *)(pucData)", "COS_NULL");
        return;
    }
    if (iLen <= 0) return;
    const uint32_t len = static_cast<uint32_t>(iLen);
    // 0xFF marks this module's packets: type 1 is data for a viewer, type 0 a request for the
    // streamer.
    if (pucData[0] == 0xFF) {
        if (len < 2) return;
        if (pucData[1] == 1) {
            Cbmd_File_RecvData(llidPeerCid, pucData, len);
        } else if (pucData[1] == 0) {
            Cbmd_File_RecvReq(llidPeerCid, pucData, len);
        } else {
            COS_LOG_ERR(kLog, "recv data %d %d", pucData[0], pucData[1]);
        }
        return;
    }
    // Any other packet belongs to the hook set through Cbmd_File_SendOldData, and is dropped when
    // none is set.
    PFUN_CBMD_FILE_OLDDATA f = g_stFile.pfunOldData.load();
    if (f != nullptr) f(llidPeerCid, pucData, iLen, pstPeer);
}

uint32_t Cbmd_File_RecvReq(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen) {
    char text[kTextMax];
    uint32_t n = 0;
    if (pucData == nullptr || !RequestText(pucData, uiLen, text, &n)) {
        COS_LOG_ERR(kLog, "err req length %u", uiLen);
        return COS_ERR;
    }
    const std::string_view sv(text, n);
    // The sender ends every request with this terminator; a text without it is refused.
    if (sv.find("&\r\n\r\n") == std::string_view::npos) {
        COS_LOG_ERR(kLog, "err req no end");
        return COS_ERR;
    }
    uint32_t uiUserId = 0;
    // RequestText has already made sure these four bytes exist.
    memcpy(&uiUserId, pucData + 4, 4);
    const size_t file = sv.find("filerecord@");
    if (file != std::string_view::npos) {
        // A text naming both kinds is handled as a file request, since this branch is checked
        // first.
        const size_t key = sv.find("filename=", file);
        if (key == std::string_view::npos) {
            COS_LOG_INFO(kLog, "err req");
            return COS_ERR;
        }
        // The name runs from after the nine bytes of "filename=" to the next '&' or the end of the
        // text.
        const std::string_view rest = sv.substr(key + 9);
        const std::string_view name = rest.substr(0, rest.find('&'));
        char aucName[kNameField] = {};
        // Refusing an embedded NUL keeps the NUL-terminated copy equal to the parsed name.
        if (name.size() >= kNameField || name.find('\0') != std::string_view::npos) {
            COS_LOG_ERR(kLog, "refuse file name of %u bytes", static_cast<uint32_t>(name.size()));
            return COS_ERR;
        }
        memcpy(aucName, name.data(), name.size());
        // Viewers name recordings only: never a path of this device.
        if (!Mefc_LCR_NameValid(aucName)) {
            COS_LOG_ERR(kLog, "refuse file name %s", aucName);
            return COS_ERR;
        }
        std::lock_guard<std::mutex> lock(g_stFile.lock);
        // ucInit is checked again under the lock, since destruction may have run after
        // Cbmd_File_Recv checked it.
        stru_CBMD_FILE_TASK *t = g_stFile.ucInit.load() != 0 ? TakeTaskLocked() : nullptr;
        if (t == nullptr) {
            COS_LOG_ERR(kLog, "pstCbmdFileServer malloc");
            return COS_ERR;
        }
        t->ucKind = kKindFile;
        t->llidPeerCid = llidPeerCid;
        t->uiUserId = uiUserId;
        memcpy(t->aucFileName, aucName, kNameField);
        COS_LOG_INFO(kLog, "task[%p] get a jpeg file %s llcid[%llu]", static_cast<void *>(t), aucName,
                     static_cast<unsigned long long>(llidPeerCid));
        return Publish(t);
    }
    if (sv.find("livestream") != std::string_view::npos) {
        const int32_t cam = NumberAfter(sv, "cameraid=");
        const int32_t stream = NumberAfter(sv, "streamid=");
        const size_t f = sv.find("flag=");
        // The flag is the one byte after "flag=", or 0xFF when the key is missing or ends the
        // text.
        const uint8_t flag = f != std::string_view::npos && f + 5 < sv.size() ? static_cast<uint8_t>(sv[f + 5]) : 0xFF;
        // A missing key gives -1 and a negative number is refused too, so only ids of 0 and up
        // make a task.
        if (cam < 0 || stream < 0) {
            COS_LOG_ERR(kLog, "iCameraId%d iStreamId%d", cam, stream);
            return COS_ERR;
        }
        std::lock_guard<std::mutex> lock(g_stFile.lock);
        stru_CBMD_FILE_TASK *t = g_stFile.ucInit.load() != 0 ? TakeTaskLocked() : nullptr;
        if (t == nullptr) {
            COS_LOG_ERR(kLog, "pstCbmdFileServer malloc");
            return COS_ERR;
        }
        t->ucKind = kKindLive;
        t->llidPeerCid = llidPeerCid;
        t->iCameraId = cam;
        t->iStreamId = stream;
        t->ucPictureFlag = flag;
        t->uiUserId = uiUserId;
        COS_LOG_INFO(kLog, "task[%p] get a live jpeg cam[%d] streamid[%d] llcid[%llu]", static_cast<void *>(t), cam,
                     stream, static_cast<unsigned long long>(llidPeerCid));
        return Publish(t);
    }
    COS_LOG_ERR(kLog, "req is not file or stream");
    return COS_ERR;
}

// --------------------------------------------------------------- viewer

uint32_t Cbmd_Viewer_CheckSameReq(uint64_t llidPeerCid, int32_t iCameraId, int32_t iStreamId, uint8_t ucPictureFlag) {
    // Expired callbacks run after the lock is released, so they may call back into this module.
    std::vector<Expired> expired;
    bool twin = false;
    {
        std::lock_guard<std::mutex> lock(g_stFile.lock);
        twin = CheckSameLocked(llidPeerCid, iCameraId, iStreamId, ucPictureFlag, true, &expired);
    }
    CallExpired(expired);
    return twin ? 1 : 0;
}

uint32_t Cbmd_File_GetLiveJpeg(uint64_t llidPeerCid, int32_t iCameraId, int32_t iStreamId, uint8_t ucPictureFlag,
                               PFUN_CBMD_FILE_RECV pfunOnRecvMemFile, uint64_t *pullReqId) {
    if (g_stFile.ucInit.load() == 0) {
        COS_LOG_ERR(kLog, "not init");
        return COS_ERR;
    }
    if (pfunOnRecvMemFile == nullptr) {
        COS_LOG_ERR(kLog, "inparam err (%s) == %s", "(_VOID *)(pfunOnRecvMemFile)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    std::vector<Expired> expired;
    stru_CBMD_FILE_CLIENT *c = nullptr;
    bool twin = false;
    uint32_t uiUserId = 0;
    uint64_t ullReqId = 0;
    {
        std::lock_guard<std::mutex> lock(g_stFile.lock);
        // A live request equal to one still pending from the same peer is refused rather than sent
        // twice.
        twin = CheckSameLocked(llidPeerCid, iCameraId, iStreamId, ucPictureFlag, true, &expired);
        if (!twin && (c = TakeClientLocked()) != nullptr) {
            c->ucIsLive = 1;
            c->pfunRecv = pfunOnRecvMemFile;
            c->llidPeerCid = llidPeerCid;
            c->iCameraId = iCameraId;
            c->iStreamId = iStreamId;
            c->ucPictureFlag = ucPictureFlag;
            uiUserId = c->uiUserId;
            ullReqId = c->ullReqId;
        }
    }
    CallExpired(expired);
    if (twin) {
        COS_LOG_ERR(kLog, "have send the same req in 10s");
        return COS_ERR;
    }
    if (c == nullptr) {
        COS_LOG_ERR(kLog, "Cbmd_Viewer_SingleMediaAlloc");
        return COS_ERR;
    }
    if (pullReqId != nullptr) *pullReqId = ullReqId;
    char text[kTextMax];
    // snprintf returns the untruncated length, hence the clamp to 247 bytes actually written.
    const int n = snprintf(text, 248, "livestream@cameraid=%d&streamid=%d&flag=%c&\r\n\r\n", iCameraId, iStreamId,
                           static_cast<char>(ucPictureFlag));
    (void)uiUserId;
    if (SendRequest(c, text, static_cast<uint32_t>(std::min(n, 247))) != COS_OK) return COS_ERR;
    COS_LOG_INFO(kLog, "plluReqId[%llu], llidPeerCid[%llu], iCameraId[%d], iStreamId[%d], ucPictureFlag[%d]",
                 static_cast<unsigned long long>(ullReqId), static_cast<unsigned long long>(llidPeerCid), iCameraId,
                 iStreamId, ucPictureFlag);
    return COS_OK;
}

uint32_t Cbmd_File_GetFileToMem(uint64_t llidPeerCid, const char *pucFileName, PFUN_CBMD_FILE_RECV pfunOnRecvMemFile,
                                uint64_t *pullReqId) {
    if (g_stFile.ucInit.load() == 0) {
        COS_LOG_ERR(kLog, "not init");
        return COS_ERR;
    }
    if (pfunOnRecvMemFile == nullptr || pucFileName == nullptr) {
        COS_LOG_ERR(kLog, "inparam err (%s) == %s",
                    pucFileName == nullptr ? "(_VOID *)(pucFileName)" : "(_VOID *)(pfunOnRecvMemFile)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    // Names of 1 to 200 bytes only, which keeps the request text well within kTextMax.
    const size_t nameLen = strnlen(pucFileName, 201);
    if (nameLen == 0 || nameLen > 200) {
        COS_LOG_ERR(kLog, "ERRON jpeg filename len %d", static_cast<int>(nameLen));
        return COS_ERR;
    }
    std::vector<Expired> expired;
    stru_CBMD_FILE_CLIENT *c = nullptr;
    uint64_t ullReqId = 0;
    {
        std::lock_guard<std::mutex> lock(g_stFile.lock);
        // Called only to expire old records; file requests are never refused as duplicates.
        CheckSameLocked(llidPeerCid, 0, 0, 0, false, &expired);
        if ((c = TakeClientLocked()) != nullptr) {
            c->ucIsLive = 0;
            c->pfunRecv = pfunOnRecvMemFile;
            c->llidPeerCid = llidPeerCid;
            ullReqId = c->ullReqId;
        }
    }
    CallExpired(expired);
    if (c == nullptr) {
        COS_LOG_ERR(kLog, "pstCbmdFileClient malloc");
        return COS_ERR;
    }
    if (pullReqId != nullptr) *pullReqId = ullReqId;
    char text[kTextMax];
    const int n = snprintf(text, sizeof(text), "filerecord@filename=%s&\r\n\r\n", pucFileName);
    COS_LOG_INFO(kLog, "send req [%p][%d]", static_cast<void *>(c), static_cast<int>(c->uiUserId));
    if (SendRequest(c, text, static_cast<uint32_t>(n)) != COS_OK) {
        COS_LOG_ERR(kLog, "ERRON jpeg filename  %s send error", pucFileName);
        return COS_ERR;
    }
    COS_LOG_INFO(kLog, "plluReqId[%llu], llidPeerCid[%llu], pucFileName %s", static_cast<unsigned long long>(ullReqId),
                 static_cast<unsigned long long>(llidPeerCid), pucFileName);
    return COS_OK;
}

uint32_t Cbmd_File_RecvData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen) {
    if (pucData == nullptr) return COS_ERR_PARAM;
    if (uiLen < CBMD_FILE_HEAD) {
        COS_LOG_ERR(kLog, "uiLength[%d]", static_cast<int>(uiLen));
        return COS_ERR;
    }
    if (pucData[1] != 1) return COS_ERR;
    // Same header layout SendStep writes: length field, big-endian offset and total, then the user
    // id.
    const uint32_t field = static_cast<uint32_t>(pucData[2]) << 8 | pucData[3];
    const uint32_t offset = GetBE32(pucData + 4);
    const uint32_t total = GetBE32(pucData + 8);
    uint32_t uiUserId = 0;
    memcpy(&uiUserId, pucData + 12, 4);
    if (uiLen != field + 4) {
        COS_LOG_ERR(kLog, " SingleMediaRecv data %d != %d + 4", static_cast<int>(uiLen), static_cast<int>(field));
        return COS_ERR;
    }
    // Payload bytes in this packet; offset plus payload is checked in 64 bits so an offset near
    // 2^32 cannot wrap past total.
    const uint32_t m = uiLen - CBMD_FILE_HEAD;
    // In 64 bits: a peer-chosen offset near 2^32 must not wrap.
    if (m == 0 || total == 0 || total > CBMD_FILE_MAX_TOTAL ||
        static_cast<uint64_t>(offset) + m > static_cast<uint64_t>(total)) {
        COS_LOG_ERR(kLog, " stFilePacket.uiOffset = %u uiLength = %u stFilePacket.uiTotalLen = %u", offset, uiLen,
                    total);
        return COS_ERR;
    }
    PFUN_CBMD_FILE_RECV f = nullptr;
    uint64_t id = 0;
    std::vector<uint8_t> whole;
    {
        std::lock_guard<std::mutex> lock(g_stFile.lock);
        if (g_stFile.ucInit.load() == 0) return COS_ERR;
        stru_CBMD_FILE_CLIENT *c = FindClientLocked(uiUserId);
        // The answer must come from the streamer that was asked.
        if (c == nullptr || c->llidPeerCid != llidPeerCid) return COS_ERR;
        // The first packet fixes the total and sizes the buffer; every later packet must name the
        // same total.
        if (c->uiTotal == 0) {
            try {
                c->buf.assign(total, 0);
                c->have.assign(total, false);
            } catch (const std::bad_alloc &) {
                return COS_ERR;
            }
            c->uiTotal = total;
        } else if (c->uiTotal != total) {
            COS_LOG_ERR(kLog, "total %u != %u", total, c->uiTotal);
            return COS_ERR;
        }
        memcpy(c->buf.data() + offset, pucData + CBMD_FILE_HEAD, m);
        // Counts only bytes not seen before, so a resent or overlapping packet cannot finish the
        // transfer early.
        for (uint32_t i = offset; i < offset + m; ++i) {
            if (!c->have[i]) {
                c->have[i] = true;
                ++c->uiReceived;
            }
        }
        // Finished only when every byte from 0 to total - 1 has arrived, in whatever order.
        if (c->uiReceived < c->uiTotal) return COS_OK;
        f = c->pfunRecv;
        id = c->ullReqId;
        // The buffer is moved out before the record is freed, so the callback gets the data while
        // the slot is already reusable.
        whole.swap(c->buf);
        FreeClient(c);
    }
    // Outside the lock: the callback may ask again.
    if (f != nullptr) f(id, whole.data(), static_cast<uint32_t>(whole.size()));
    return COS_OK;
}

uint32_t Cbmd_File_SendOldData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen,
                               PFUN_CBMD_FILE_OLDDATA pfunOldData) {
    if (g_stFile.ucInit.load() == 0) {
        COS_LOG_ERR(kLog, "not init");
        return COS_ERR;
    }
    PFUN_CBMD_FILE_OLDDATA none = nullptr;
    // The hook is installed only when none is set; a later different hook is ignored until
    // Cbmd_File_Destory clears it.
    if (pfunOldData != nullptr) g_stFile.pfunOldData.compare_exchange_strong(none, pfunOldData);
    uint32_t len = uiLen;
    // A send that takes only part of the data counts as a failure.
    if (Tras_SendMediaChannelData(llidPeerCid, pucData, &len, 0) != COS_OK || len != uiLen) return COS_ERR;
    return COS_OK;
}
