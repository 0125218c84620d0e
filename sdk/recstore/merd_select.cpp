// Record selections: the walk over a camera's days (channel index) and a
// day's data files (day index), and the per-record rules that turn event
// records into list items with a start and a stop.
//
// Read-only, on the caller's thread, without locks: each index or event file
// is read whole into the store's memory owner (Merd_Malloc) and its records
// are used up to the first torn or damaged one, so a record the manager is
// still appending simply is not there yet. Nothing is repaired or removed.
// Result heads and items are zeroed allocations the caller frees with
// Merd_FreeSelectList; temporaries (file buffers, the reverse selections'
// per-day stop list) are freed before the call returns. A failed
// allocation frees everything taken and the selection gives NULL.
#include "merd_select.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "merd_cfg_int.h"
#include "merd_mgr.h"

namespace {

constexpr uint32_t kPruneEvery = 100;          // stops of a reverse day list between prunes
constexpr uint32_t kDaySeconds = 86400;        // a calendar must span at least a day
constexpr uint32_t kSignLimit = 0x7FFFFFFF;    // Ex sign ids lie below it
constexpr uint32_t kMarkerSign = 0xFFFFFFFF;   // a describe with this sign marks a break
constexpr uint32_t kRecLen = sizeof(stru_MERD_EVENT);
constexpr uint32_t kDayLen = sizeof(stru_MERD_DATE_ENTRY);
constexpr uint32_t kChanLen = sizeof(stru_MERD_CHANNEL_ENTRY);

enum : uint32_t { kModeForward = 0, kModeReverse = 1 };
enum : uint32_t { kSelData = 0, kSelEvent = 1, kSelDescribe = 2 };

// The selection context: filters and paging, updated as records are taken.
struct stru_MERD_SELECT {
    uint32_t uiCamId;
    int32_t iStreamId;      // -1 any stream
    int32_t iSignId;        // -1 any sign
    uint32_t uiKind;        // 1 events, 2 describes, 0 recorded data
    uint64_t ullSkip;       // countable records passed over (64-bit: a peer's page index cannot wrap it)
    uint64_t ullEnd;        // only logged
    uint64_t ullCounter;    // countable records seen
    uint32_t uiWanted;
    uint32_t uiAdded;
    uint32_t uiNoMem;       // an allocation failed: the result is dropped
    stru_COS_LIST *pstList;
};

// A whole index or event file in the store's memory: the head, then the
// whole records that were there when it was read.
class RecFile {
public:
    enum class Load { Ok, Missing, Failed, NoMem };
    RecFile() = default;
    RecFile(const RecFile &) = delete;
    RecFile &operator=(const RecFile &) = delete;
    ~RecFile() { Merd_Free(buf_); }

    Load Read(const char *path, uint32_t recLen) {
        rec_ = recLen;
        COS_FILE h = nullptr;
        if (Cos_FileOpen(path, MERD_CFG_FLAG_READ, &h) != COS_OK) return Load::Missing;
        Load r = Load::Failed;
        uint32_t size = 0;
        if (Cos_FileSize(h, &size) == COS_OK && size >= MERD_CFG_HEAD_LEN) {
            size_ = size;
            const uint32_t body = (size - MERD_CFG_HEAD_LEN) / recLen * recLen;
            if (body == 0) {
                r = Load::Ok;
            } else if ((buf_ = static_cast<uint8_t *>(Merd_Malloc(MERD_CFG_HEAD_LEN + body))) == nullptr) {
                r = Load::NoMem;
            } else {
                uint32_t n = MERD_CFG_HEAD_LEN + body;
                if (Cos_FileRead(h, buf_, &n) == COS_OK && n >= MERD_CFG_HEAD_LEN) {
                    count_ = (n - MERD_CFG_HEAD_LEN) / recLen;
                    r = Load::Ok;
                }
            }
        }
        Cos_FileClose(h);
        return r;
    }
    uint32_t Size() const { return size_; }
    uint32_t Count() const { return count_; }
    // The records before the first damaged one.
    uint32_t GoodCount() const {
        uint32_t i = 0;
        while (i < count_ && Good(i)) i++;
        return i;
    }
    bool Good(uint32_t i) const { return Merd_CfgRecordOk(Rec(i), rec_); }
    template <class T>
    T At(uint32_t i) const {
        static_assert(std::is_trivially_copyable_v<T>);
        T v;
        memcpy(&v, Rec(i), sizeof(T));
        return v;
    }

private:
    const uint8_t *Rec(uint32_t i) const { return buf_ + MERD_CFG_HEAD_LEN + size_t(i) * rec_; }
    uint8_t *buf_ = nullptr;
    uint32_t rec_ = 0;
    uint32_t size_ = 0;
    uint32_t count_ = 0;
};

// A stop of the reverse selections' per-day list.
struct Stop {
    uint64_t eid;
    uint64_t ts;
    uint32_t time;
};

// The per-day stop list, in ascending file order, in the store's memory.
class StopList {
public:
    StopList() = default;
    StopList(const StopList &) = delete;
    StopList &operator=(const StopList &) = delete;
    ~StopList() { Merd_Free(stops_); }
    uint32_t Count() const { return count_; }
    const Stop &At(uint32_t i) const { return stops_[i]; }
    void Clear() { count_ = 0; }
    // Puts an older file's stops in front; false when memory ran out.
    bool Prepend(const Stop *front, uint32_t n) {
        if (n == 0) return true;
        if (count_ + n > cap_) {
            const uint32_t cap = std::max(count_ + n, cap_ * 2);
            auto *grown = static_cast<Stop *>(Merd_Malloc(cap * sizeof(Stop)));
            if (grown == nullptr) return false;
            if (count_ > 0) memcpy(grown + n, stops_, count_ * sizeof(Stop));
            Merd_Free(stops_);
            stops_ = grown;
            cap_ = cap;
        } else if (count_ > 0) {
            memmove(stops_ + n, stops_, count_ * sizeof(Stop));
        }
        memcpy(stops_, front, n * sizeof(Stop));
        count_ += n;
        return true;
    }
    void Remove(uint32_t i) {
        memmove(stops_ + i, stops_ + i + 1, (count_ - i - 1) * sizeof(Stop));
        count_--;
    }
    // Stops of the same id nearest the end go first.
    void RemoveLast(uint64_t eid) {
        for (uint32_t i = count_; i > 0; i--)
            if (stops_[i - 1].eid == eid) {
                Remove(i - 1);
                return;
            }
    }
    // Drops every event stop after the first default stop: that default
    // stop closes whatever they would. The number removed.
    uint32_t Prune() {
        uint32_t i = 0;
        while (i < count_ && stops_[i].eid != 0) i++;
        uint32_t out = i;
        for (; i < count_; i++)
            if (stops_[i].eid == 0) stops_[out++] = stops_[i];
        const uint32_t removed = count_ - out;
        count_ = out;
        return removed;
    }

private:
    Stop *stops_ = nullptr;
    uint32_t count_ = 0;
    uint32_t cap_ = 0;
};

bool NoMem(stru_MERD_SELECT *sel, const char *text) {
    COS_LOG_ERR(MERD_LOGSTR, "%s", text);
    sel->uiNoMem = 1;
    return false;
}

// A zeroed node appended at the tail; the head is made on first use.
template <class T>
T *AddNode(stru_MERD_SELECT *sel, const char *noMemText) {
    if (sel->pstList == nullptr) {
        sel->pstList = static_cast<stru_COS_LIST *>(COS_MALLOCCLR(sizeof(stru_COS_LIST)));
        if (sel->pstList == nullptr) return NoMem(sel, noMemText), nullptr;
    }
    T *node = static_cast<T *>(COS_MALLOCCLR(sizeof(T)));
    if (node == nullptr) return NoMem(sel, noMemText), nullptr;
    Cos_list_NodeInit(&node->stNode, node);
    Cos_List_NodeAddTail(sel->pstList, &node->stNode);
    return node;
}

stru_CBRD_EVENT_INF *ItemAt(stru_COS_LIST_NODE *node) {
    return &static_cast<stru_MERD_EVENT_NODE *>(node->pvData)->stInf;
}
stru_CBRD_EVENT_INF *Tail(const stru_MERD_SELECT *sel) {
    return sel->pstList != nullptr && sel->pstList->pstTail != nullptr ? ItemAt(sel->pstList->pstTail) : nullptr;
}

void TakeStop(stru_CBRD_EVENT_INF *inf, uint64_t ts, uint32_t time) {
    inf->ullStopTs = ts;
    inf->uiStopTime = time;
}

bool IsDefaultStop(const stru_MERD_EVENT &e) { return e.ullEventId == 0 && e.uiStartFlag == 0; }

bool StreamPasses(const stru_MERD_SELECT *sel, const stru_MERD_EVENT &e) {
    return sel->iStreamId < 0 || e.uiStreamId == static_cast<uint32_t>(sel->iStreamId);
}

bool Passes(const stru_MERD_SELECT *sel, const stru_MERD_EVENT &e) {
    return StreamPasses(sel, e) && (sel->iSignId == -1 || e.uiSignId == static_cast<uint32_t>(sel->iSignId));
}

// Records counted towards pages and counts: session starts and clips, and
// for describes and data the describe records.
bool Countable(uint32_t selKind, const stru_MERD_EVENT &e) {
    if (e.ullEventId == 0) return false;
    const bool session = e.uiStartFlag == 1 && e.uiKind == EN_MERD_EVENT_SESSION;
    const bool clip = e.uiKind == EN_MERD_EVENT_MP4;
    const bool describe = e.uiKind == EN_MERD_EVENT_DESCRIBE && e.uiStartFlag == 0;
    if (selKind == kSelEvent) return session || clip;
    if (selKind == kSelDescribe) return describe || clip;
    return session || clip || describe;
}

// Appends the item of a record (Merd_SelectAddEvent); a clip carries its
// stop from its duration.
stru_CBRD_EVENT_INF *Merd_SelectAddEvent(stru_MERD_SELECT *sel, const stru_MERD_EVENT &e) {
    auto *node = AddNode<stru_MERD_EVENT_NODE>(sel, "No Mem");
    if (node == nullptr) return nullptr;
    stru_CBRD_EVENT_INF &inf = node->stInf;
    inf.ullEventId = e.ullEventId;
    inf.ullDataPos = e.ullPos;
    inf.ullStartTs = e.ullTs;
    inf.uiCamId = sel->uiCamId;
    inf.uiStreamId = e.uiStreamId;
    inf.uiSignId = e.uiSignId;
    inf.uiProperty = e.uiProperty;
    inf.uiStartTime = e.uiTime;
    inf.uiKind = e.uiKind;
    memcpy(inf.aucName, e.aucName, strnlen(e.aucName, sizeof(inf.aucName) - 1));
    if (e.uiKind == EN_MERD_EVENT_MP4) TakeStop(&inf, e.ullTs + e.uiDuration, e.uiTime + e.uiDuration / 1000);
    return &inf;
}

// A stop closes the open item of its id, or a default stop every open item.
void CloseItems(stru_MERD_SELECT *sel, const stru_MERD_EVENT &stop) {
    if (sel->pstList == nullptr) return;
    for (stru_COS_LIST_NODE *n = sel->pstList->pstTail; n != nullptr; n = n->pstPrev) {
        stru_CBRD_EVENT_INF *inf = ItemAt(n);
        if (stop.ullEventId != 0) {
            if (inf->ullEventId != stop.ullEventId) continue;
            TakeStop(inf, stop.ullTs, stop.uiTime);
            sel->uiAdded++;
            return;
        }
        if (inf->uiStopTime != 0) continue;
        TakeStop(inf, stop.ullTs, stop.uiTime);
        sel->uiAdded++;
    }
}

// Counts a considered record; true while it is among those passed over.
bool Skipped(stru_MERD_SELECT *sel, const stru_MERD_EVENT &e) {
    if (Countable(sel->uiKind, e)) sel->ullCounter++;
    return sel->ullCounter <= sel->ullSkip;
}

void ForwardDone(stru_MERD_SELECT *sel, bool *done) {
    if (sel->uiAdded < sel->uiWanted) return;
    COS_LOG_INFO(MERD_LOGSTR, "Select End Select Count:%u", sel->uiAdded);
    *done = true;
}

// Forward events: starts and clips become items, stops close them. The
// continuation records of a session running on take part in nothing, and
// a default stop is one whatever kind it was copied with.
void Merd_CfgEventSelectAddInfo(stru_MERD_SELECT *sel, const stru_MERD_EVENT &e, bool *done) {
    if (e.uiStartFlag > 1) return;
    const bool stop = IsDefaultStop(e);
    const bool kindOk = e.uiKind == sel->uiKind || e.uiKind == EN_MERD_EVENT_MP4;
    if (!stop && !(e.uiValid && Passes(sel, e) && kindOk)) return;
    if (Skipped(sel, e)) return;
    if (stop || (e.uiStartFlag == 0 && e.uiKind != EN_MERD_EVENT_MP4)) CloseItems(sel, e);
    else if (Merd_SelectAddEvent(sel, e) == nullptr) return void(*done = true);
    ForwardDone(sel, done);
}

// Forward data: sessions, describes and clips of any sign; a describe ends
// the one before it.
void Merd_CfgEventDataSelectAddInfo(stru_MERD_SELECT *sel, const stru_MERD_EVENT &e, bool *done) {
    if (e.uiStartFlag > 1) return;
    const bool stop = IsDefaultStop(e);
    if (!stop && !(e.uiValid && e.ullEventId != 0 && StreamPasses(sel, e))) return;
    if (Skipped(sel, e)) return;
    if (stop || (e.uiStartFlag == 0 && e.uiKind == EN_MERD_EVENT_SESSION)) {
        CloseItems(sel, e);
    } else if (e.uiStartFlag == 1 || e.uiKind == EN_MERD_EVENT_DESCRIBE || e.uiKind == EN_MERD_EVENT_MP4) {
        if (e.uiKind == EN_MERD_EVENT_DESCRIBE && sel->pstList != nullptr) {
            for (stru_COS_LIST_NODE *n = sel->pstList->pstTail; n != nullptr; n = n->pstPrev) {
                stru_CBRD_EVENT_INF *inf = ItemAt(n);
                if (inf->uiKind != EN_MERD_EVENT_DESCRIBE || inf->uiStopTime != 0) continue;
                TakeStop(inf, e.ullTs, e.uiTime);
                sel->uiAdded++;
                break;
            }
        }
        if (Merd_SelectAddEvent(sel, e) == nullptr) return void(*done = true);
    }
    ForwardDone(sel, done);
}

// Describe selections take describes and clips of the filters, and markers:
// default stops, deleted describes and describes signed 0xFFFFFFFF, which
// end the describe before them.
bool DescribeConsidered(const stru_MERD_SELECT *sel, const stru_MERD_EVENT &e, bool *marker) {
    if (e.uiStartFlag > 1) return false;
    const bool match = (e.uiKind == EN_MERD_EVENT_DESCRIBE || e.uiKind == EN_MERD_EVENT_MP4) && Passes(sel, e);
    *marker = IsDefaultStop(e) || (match && !e.uiValid) ||
              (e.uiKind == EN_MERD_EVENT_DESCRIBE && e.uiSignId == kMarkerSign && e.uiStartFlag == 0);
    return *marker || (match && (e.uiStartFlag == 1 || e.ullEventId != 0));
}

stru_CBRD_EVENT_INF *AddDescribe(stru_MERD_SELECT *sel, const stru_MERD_EVENT &e, bool marker) {
    stru_CBRD_EVENT_INF *inf = Merd_SelectAddEvent(sel, e);
    if (inf == nullptr) return nullptr;
    if (marker) inf->ullEventId = 0;
    if (inf->ullEventId != 0) sel->uiAdded++;
    return inf;
}

void Merd_CfgDescribeSelectAddInfo(stru_MERD_SELECT *sel, const stru_MERD_EVENT &e, bool *done) {
    bool marker = false;
    if (!DescribeConsidered(sel, e, &marker)) return;
    if (!marker && Skipped(sel, e)) return;
    if (marker && sel->ullCounter <= sel->ullSkip) return;
    // The item before ends where this one starts (a clip keeps its own end).
    stru_CBRD_EVENT_INF *prev = Tail(sel);
    if (prev != nullptr && prev->ullDataPos != 0 && prev->uiStopTime == 0) TakeStop(prev, e.ullTs, e.uiTime);
    if (AddDescribe(sel, e, marker) == nullptr) return void(*done = true);
    ForwardDone(sel, done);
}

using PFUN_RECORD = void (*)(stru_MERD_SELECT *, const stru_MERD_EVENT &, bool *);
// A file function: day directory, file number, context, the day's stop list
// (reverse events and data), done flag.
using PFUN_FILE = uint32_t (*)(const char *, uint32_t, stru_MERD_SELECT *, StopList *, bool *);
// A day function: day directory, context, range, done flag.
using PFUN_DAY = uint32_t (*)(const char *, stru_MERD_SELECT *, uint32_t, uint32_t, bool *);

bool EventPath(const char *dayPath, uint32_t num, char *out) {
    return Merd_PathFormat(out, "%s/%u.%s", dayPath, num, MERD_EXT_EVENT);
}

// Loads an event file; false (logged, no-memory noted) when it cannot be.
bool LoadEvents(const char *path, stru_MERD_SELECT *sel, RecFile *f) {
    switch (f->Read(path, kRecLen)) {
    case RecFile::Load::Ok: return true;
    case RecFile::Load::NoMem: return NoMem(sel, "No Mem");
    case RecFile::Load::Missing: COS_LOG_ERR(MERD_LOGSTR, "Event File:%s Not Exist", path); return false;
    default: COS_LOG_ERR(MERD_LOGSTR, "Read File Err "); return false;
    }
}

// The event file of a data file, read whole; false when it cannot be read
// (a lack of memory also ends the selection). *good: the records before
// the first damaged one, which is logged.
bool OpenEvents(const char *dayPath, uint32_t num, stru_MERD_SELECT *sel, bool *done, RecFile *f, uint32_t *good) {
    char path[MERD_PATH_LEN];
    if (!EventPath(dayPath, num, path) || !LoadEvents(path, sel, f)) {
        if (sel->uiNoMem) *done = true;
        return false;
    }
    *good = f->GoodCount();
    if (*good < f->Count()) COS_LOG_ERR(MERD_LOGSTR, "File:%s End Check Err ", path);
    return true;
}

// One event file forward, record by record until done.
uint32_t ForwardFile(const char *dayPath, uint32_t num, stru_MERD_SELECT *sel, bool *done, PFUN_RECORD rule) {
    RecFile f;
    uint32_t good = 0;
    if (!OpenEvents(dayPath, num, sel, done, &f, &good)) return COS_ERR;
    for (uint32_t i = 0; i < good && !*done; i++) rule(sel, f.At<stru_MERD_EVENT>(i), done);
    return good < f.Count() ? COS_ERR : COS_OK;
}

template <PFUN_RECORD Rule>
uint32_t ForwardFileOf(const char *dayPath, uint32_t num, stru_MERD_SELECT *sel, StopList *, bool *done) {
    return ForwardFile(dayPath, num, sel, done, Rule);
}

// The forward file functions: one rule each over the file's records.
constexpr PFUN_FILE Merd_CfgEventSelect = ForwardFileOf<Merd_CfgEventSelectAddInfo>;
constexpr PFUN_FILE Merd_CfgEventDataSelect = ForwardFileOf<Merd_CfgEventDataSelectAddInfo>;
constexpr PFUN_FILE Merd_CfgDescribeSelect = ForwardFileOf<Merd_CfgDescribeSelectAddInfo>;

// Reverse describes: the considered records of a file newest first; each
// item ends where the next newer one starts. Done one item past wanted, so
// the caller can see the page ends there.
uint32_t Merd_CfgDescribeSelectReverse(const char *pucDayPath, uint32_t uiFileNum, stru_MERD_SELECT *pstSel,
                                       StopList *, bool *pbDone) {
    RecFile f;
    uint32_t good = 0;
    if (!OpenEvents(pucDayPath, uiFileNum, pstSel, pbDone, &f, &good)) return COS_ERR;
    for (uint32_t i = good; i > 0 && !*pbDone; i--) {
        const auto e = f.At<stru_MERD_EVENT>(i - 1);
        bool marker = false;
        if (!DescribeConsidered(pstSel, e, &marker)) continue;
        if (!marker && Countable(pstSel->uiKind, e)) pstSel->ullCounter++;
        if (pstSel->ullCounter < pstSel->ullSkip || (pstSel->ullCounter == pstSel->ullSkip && !marker)) continue;
        stru_CBRD_EVENT_INF *newer = Tail(pstSel);
        stru_CBRD_EVENT_INF *inf = AddDescribe(pstSel, e, marker);
        if (inf == nullptr) {
            *pbDone = true;
            break;
        }
        if (newer != nullptr && inf->ullDataPos != 0 && inf->uiStopTime == 0)
            TakeStop(inf, newer->ullStartTs, newer->uiStartTime);
        if (pstSel->uiAdded > pstSel->uiWanted) {
            COS_LOG_INFO(MERD_LOGSTR, "Select End Select Count:%u DesCount:%u Need Select Count:%u  Start:%u Stop:%u",
                         pstSel->uiAdded, static_cast<uint32_t>(pstSel->ullCounter), pstSel->uiWanted,
                         static_cast<uint32_t>(pstSel->ullSkip), static_cast<uint32_t>(pstSel->ullEnd));
            *pbDone = true;
        }
    }
    return good < f.Count() ? COS_ERR : COS_OK;
}

// Reverse events and data: a file's starts newest first, each closed by a
// stop of its id or a default stop at or after it from this or a newer
// file of the day.
uint32_t ReverseFile(const char *dayPath, uint32_t num, stru_MERD_SELECT *sel, StopList *stops, bool *done) {
    const bool data = sel->uiKind == kSelData;
    RecFile f;
    uint32_t good = 0;
    if (!OpenEvents(dayPath, num, sel, done, &f, &good)) return COS_ERR;
    auto isStop = [&](const stru_MERD_EVENT &e) {
        if (IsDefaultStop(e)) return true;
        return e.uiValid && e.ullEventId != 0 && e.uiStartFlag == 0 && e.uiKind == EN_MERD_EVENT_SESSION &&
               (data || Passes(sel, e));
    };
    auto isStart = [&](const stru_MERD_EVENT &e) {
        if (!e.uiValid || e.ullEventId == 0 || e.uiStartFlag > 1) return false;
        if (data) return e.uiStartFlag == 1 || e.uiKind == EN_MERD_EVENT_DESCRIBE || e.uiKind == EN_MERD_EVENT_MP4;
        return ((e.uiStartFlag == 1 && e.uiKind == EN_MERD_EVENT_SESSION) || e.uiKind == EN_MERD_EVENT_MP4) &&
               Passes(sel, e);
    };
    // This file's stops go in front of those of the newer files.
    uint32_t nStops = 0;
    for (uint32_t i = 0; i < good; i++) nStops += isStop(f.At<stru_MERD_EVENT>(i)) ? 1 : 0;
    if (nStops > 0) {
        auto *mine = static_cast<Stop *>(Merd_Malloc(nStops * sizeof(Stop)));
        if (mine == nullptr) return NoMem(sel, "No Mem"), *done = true, COS_ERR;
        uint32_t k = 0;
        for (uint32_t i = 0; i < good; i++) {
            const auto e = f.At<stru_MERD_EVENT>(i);
            if (isStop(e)) mine[k++] = Stop{e.ullEventId, e.ullTs, e.uiTime};
        }
        const bool ok = stops->Prepend(mine, nStops);
        Merd_Free(mine);
        if (!ok) return NoMem(sel, "No Mem"), *done = true, COS_ERR;
    }
    for (uint32_t i = good; i > 0 && !*done; i--) {
        const auto e = f.At<stru_MERD_EVENT>(i - 1);
        if (!isStart(e)) continue;
        const bool clip = e.uiKind == EN_MERD_EVENT_MP4, describe = e.uiKind == EN_MERD_EVENT_DESCRIBE;
        if (stops->Count() == 0 && (data ? e.uiKind == EN_MERD_EVENT_SESSION : !clip)) continue;
        if (Countable(sel->uiKind, e)) sel->ullCounter++;
        if (sel->ullCounter <= sel->ullSkip) {
            stops->RemoveLast(e.ullEventId);
            continue;
        }
        bool added = false;
        if (clip) {
            if (Merd_SelectAddEvent(sel, e) == nullptr) return *done = true, COS_ERR;
            added = true;
        } else if (data && describe) {
            stru_CBRD_EVENT_INF *newer = nullptr;
            for (stru_COS_LIST_NODE *n = sel->pstList != nullptr ? sel->pstList->pstTail : nullptr; n != nullptr;
                 n = n->pstPrev)
                if (ItemAt(n)->uiKind == EN_MERD_EVENT_DESCRIBE) {
                    newer = ItemAt(n);
                    break;
                }
            const Stop *oldestDefault = nullptr;
            for (uint32_t s = 0; s < stops->Count() && newer == nullptr; s++)
                if (stops->At(s).eid == 0) {
                    oldestDefault = &stops->At(s);
                    break;
                }
            const uint64_t newerTs = newer != nullptr ? newer->ullStartTs : 0;
            const uint32_t newerTime = newer != nullptr ? newer->uiStartTime : 0;
            stru_CBRD_EVENT_INF *inf = Merd_SelectAddEvent(sel, e);
            if (inf == nullptr) return *done = true, COS_ERR;
            if (newer != nullptr) {
                TakeStop(inf, newerTs, newerTime);
                sel->uiAdded++;
            } else if (oldestDefault != nullptr && oldestDefault->time >= e.uiTime) {
                TakeStop(inf, oldestDefault->ts, oldestDefault->time);
                sel->uiAdded++;
            }
            added = true;
        } else {
            uint32_t s = 0;
            for (; s < stops->Count(); s++) {
                const Stop &st = stops->At(s);
                if ((st.eid == e.ullEventId || st.eid == 0) && st.time >= e.uiTime) break;
            }
            if (s == stops->Count()) continue;
            const Stop st = stops->At(s);
            stru_CBRD_EVENT_INF *inf = Merd_SelectAddEvent(sel, e);
            if (inf == nullptr) return *done = true, COS_ERR;
            TakeStop(inf, st.ts, st.time);
            if (st.eid != 0) stops->Remove(s);
            added = true;
        }
        if (!added) continue;
        if (clip || !(data && describe)) sel->uiAdded++;
        if (stops->Count() % kPruneEvery == 0) {
            const uint32_t removed = stops->Prune();
            if (removed > 0) COS_LOG_INFO(MERD_LOGSTR, "Rmv The %u StopEvent Total:%u ", removed, stops->Count());
        }
        if (sel->uiAdded >= sel->uiWanted) {
            COS_LOG_INFO(MERD_LOGSTR, "Select End Select Count:%u  RstCount:%u StopListCount:%u ", sel->uiAdded,
                         static_cast<uint32_t>(sel->ullCounter), stops->Count());
            *done = true;
        }
    }
    return good < f.Count() ? COS_ERR : COS_OK;
}

// Events and data share the reverse walk; the selection kind tells them apart.
constexpr PFUN_FILE Merd_CfgEventSelectReverse = ReverseFile;
constexpr PFUN_FILE Merd_CfgEventDataSelectReverse = ReverseFile;

// Counting: the countable records of the file that pass the filters.
uint32_t Merd_CfgEventSelectCount(const char *pucDayPath, uint32_t uiFileNum, stru_MERD_SELECT *pstSel, StopList *,
                                  bool *pbDone) {
    RecFile f;
    uint32_t good = 0;
    if (!OpenEvents(pucDayPath, uiFileNum, pstSel, pbDone, &f, &good)) return COS_ERR;
    for (uint32_t i = 0; i < good; i++) {
        const auto e = f.At<stru_MERD_EVENT>(i);
        bool marker = false;
        if (e.uiValid && Passes(pstSel, e) && Countable(pstSel->uiKind, e) &&
            (pstSel->uiKind != kSelDescribe || (DescribeConsidered(pstSel, e, &marker) && !marker)))
            pstSel->ullCounter++;
    }
    return COS_OK;
}

bool Meets(const stru_MERD_DATE_ENTRY &d, uint32_t start, uint32_t stop) {
    return d.uiStopTime >= start && d.uiStartTime <= stop;
}

// Loads a day index; false (logged) when missing or unreadable.
bool LoadDay(const char *dayPath, stru_MERD_SELECT *sel, uint32_t start, uint32_t stop, RecFile *f, char *index) {
    if (start >= stop) {
        COS_LOG_ERR(MERD_LOGSTR, "Path:%s Start:%u > Stop:%u", dayPath, start, stop);
        return false;
    }
    if (!Merd_CfgIndexPath(dayPath, index)) return false;
    switch (f->Read(index, kDayLen)) {
    case RecFile::Load::Ok: return true;
    case RecFile::Load::NoMem: return NoMem(sel, "No Mem");
    case RecFile::Load::Missing: COS_LOG_ERR(MERD_LOGSTR, "Date File:%s Not Exist", index); return false;
    default: COS_LOG_ERR(MERD_LOGSTR, "Read File Err "); return false;
    }
}

// The data files of a day whose spans meet the range, in index order or
// newest first, until done.
uint32_t WalkDay(const char *dayPath, stru_MERD_SELECT *sel, uint32_t start, uint32_t stop, bool reverse,
                 PFUN_FILE fn, bool *done) {
    char index[MERD_PATH_LEN];
    RecFile f;
    if (!LoadDay(dayPath, sel, start, stop, &f, index)) {
        if (sel->uiNoMem) *done = true;
        return COS_ERR;
    }
    StopList stops;  // reverse events and data: this day's stops
    const uint32_t good = f.GoodCount();
    for (uint32_t k = 0; k < good && !*done; k++) {
        const auto d = f.At<stru_MERD_DATE_ENTRY>(reverse ? good - 1 - k : k);
        if (d.uiValid && Meets(d, start, stop)) fn(dayPath, d.uiFileNum, sel, &stops, done);
    }
    if (good < f.Count()) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s End Check Err ", index);
        return COS_ERR;
    }
    return COS_OK;
}

template <bool Reverse, PFUN_FILE File>
uint32_t DayWalk(const char *dayPath, stru_MERD_SELECT *sel, uint32_t start, uint32_t stop, bool *done) {
    return WalkDay(dayPath, sel, start, stop, Reverse, File, done);
}

// The day functions: a walk over the day's files, forward or newest first.
constexpr PFUN_DAY Merd_CfgDateSelectEvent = DayWalk<false, Merd_CfgEventSelect>;
constexpr PFUN_DAY Merd_CfgDateSelectEventReverse = DayWalk<true, Merd_CfgEventSelectReverse>;
constexpr PFUN_DAY Merd_CfgDateSelectDescribe = DayWalk<false, Merd_CfgDescribeSelect>;
constexpr PFUN_DAY Merd_CfgDateSelectDescribeReserve = DayWalk<true, Merd_CfgDescribeSelectReverse>;
constexpr PFUN_DAY Merd_CfgDateSelect = DayWalk<false, Merd_CfgEventDataSelect>;
constexpr PFUN_DAY Merd_CfgDateSelectReverse = DayWalk<true, Merd_CfgEventDataSelectReverse>;
constexpr PFUN_DAY Merd_CfgDateSelectEventCount = DayWalk<false, Merd_CfgEventSelectCount>;

// Time axis of a day: spans of consecutive files within the range, joined
// across pauses until a deleted file.
uint32_t Merd_CfgDateSelectTimeAxis(const char *pucDayPath, stru_MERD_SELECT *pstSel, uint32_t uiStart,
                                    uint32_t uiStop, bool *pbDone) {
    char index[MERD_PATH_LEN];
    RecFile f;
    if (!LoadDay(pucDayPath, pstSel, uiStart, uiStop, &f, index)) {
        if (pstSel->uiNoMem) *pbDone = true;
        return COS_ERR;
    }
    bool open = false;
    uint64_t from = 0, to = 0;
    auto close = [&]() {
        if (!open) return true;
        open = false;
        auto *node = AddNode<stru_MERD_TIMEAXIS_NODE>(pstSel, "No Mem ");
        if (node == nullptr) return *pbDone = true, false;
        node->ullStartTime = from;
        node->ullStopTime = to;
        return true;
    };
    const uint32_t good = f.GoodCount();
    for (uint32_t i = 0; i < good; i++) {
        const auto d = f.At<stru_MERD_DATE_ENTRY>(i);
        if (!d.uiValid) {
            if (!close()) return COS_ERR;
            continue;
        }
        if (!Meets(d, uiStart, uiStop)) continue;
        if (!open) from = std::max(uiStart, d.uiStartTime);
        to = std::min(d.uiStopTime, uiStop);
        open = true;
    }
    if (!close()) return COS_ERR;
    if (good < f.Count()) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s End Check Err ", index);
        return COS_ERR;
    }
    return COS_OK;
}

// Local date of a time as YYYYMMDD.
uint32_t DateOf(uint32_t t) {
    const int64_t tt = t;
    stru_COS_SYSTIME st{};
    if (Cos_TimetoSysTime(&tt, &st) != COS_OK) return 0;
    return st.usYear * 10000u + st.usMonth * 100u + st.usDay;
}

// The channel index of a camera; false (logged) when it cannot be used.
bool LoadChannel(uint32_t cam, stru_MERD_SELECT *sel, char *camPath, RecFile *f) {
    char index[MERD_PATH_LEN];
    if (Merd_GetChannelCheckPath(cam, camPath) != COS_OK || !Merd_CfgIndexPath(camPath, index)) return false;
    const RecFile::Load r = f->Read(index, kChanLen);
    if (r == RecFile::Load::NoMem) return NoMem(sel, "No Mem ");
    if (r == RecFile::Load::Missing) {
        COS_LOG_ERR(MERD_LOGSTR, "Channel File:%s Not Exist", index);
        return false;
    }
    if (r != RecFile::Load::Ok) {
        COS_LOG_ERR(MERD_LOGSTR, "Read File Err ");
        return false;
    }
    return true;
}

// Walks the days of a camera within the range, oldest or newest first,
// until a day function reports done.
uint32_t Merd_CfgSelect(uint32_t uiCamId, uint32_t uiMode, stru_MERD_SELECT *pstSel, uint32_t uiStart,
                        uint32_t uiStop, PFUN_DAY pfunDay) {
    char camPath[MERD_PATH_LEN];
    RecFile f;
    if (!LoadChannel(uiCamId, pstSel, camPath, &f)) return COS_ERR;
    if (f.Size() <= MERD_CFG_HEAD_LEN) {
        COS_LOG_ERR(MERD_LOGSTR, "Describe Size:%d ", static_cast<int>(f.Size()));
        return COS_ERR;
    }
    const uint32_t first = DateOf(uiStart), last = DateOf(uiStop);
    const uint32_t good = f.GoodCount();
    bool done = false;
    for (uint32_t k = 0; k < good && !done; k++) {
        const auto c = f.At<stru_MERD_CHANNEL_ENTRY>(uiMode == kModeReverse ? good - 1 - k : k);
        char name[sizeof(c.aucDate) + 1] = {};
        memcpy(name, c.aucDate, sizeof(c.aucDate));
        uint32_t day = 0;
        if (!c.uiValid || !Merd_DayNameValue(name, &day) || day < first || day > last) continue;
        char dayPath[MERD_PATH_LEN];
        if (!Merd_PathFormat(dayPath, "%s/%s", camPath, name)) continue;
        pfunDay(dayPath, pstSel, uiStart, uiStop, &done);
        if (done && !pstSel->uiNoMem) COS_LOG_INFO(MERD_LOGSTR, "Selete Complete ");
    }
    if (good < f.Count()) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s Broken ", camPath);
        return COS_ERR;
    }
    return COS_OK;
}

// Counting walks every day of the range forward.
uint32_t Merd_CfgSelectCount(uint32_t uiCamId, stru_MERD_SELECT *pstSel, uint32_t uiStart, uint32_t uiStop,
                             uint64_t *pullCount) {
    const uint32_t r = Merd_CfgSelect(uiCamId, kModeForward, pstSel, uiStart, uiStop, Merd_CfgDateSelectEventCount);
    *pullCount = pstSel->ullCounter;
    return r;
}

// Calendar: every valid day with its marker, in index order; damaged
// entries are passed over.
uint32_t Merd_CfgCalendarGetList(uint32_t uiCamId, stru_MERD_SELECT *pstSel) {
    char camPath[MERD_PATH_LEN];
    RecFile f;
    if (!LoadChannel(uiCamId, pstSel, camPath, &f)) return COS_ERR;
    for (uint32_t i = 0; i < f.Count(); i++) {
        if (!f.Good(i)) continue;
        const auto c = f.At<stru_MERD_CHANNEL_ENTRY>(i);
        if (!c.uiValid) continue;
        auto *node = AddNode<stru_MERD_DATE_NODE>(pstSel, "No Mem ");
        if (node == nullptr) return COS_ERR;
        memcpy(node->aucDate, c.aucDate, sizeof(c.aucDate));
    }
    return COS_OK;
}

}  // namespace

uint32_t Merd_FreeSelectList(stru_COS_LIST *pstList) {
    if (pstList == nullptr) {
        COS_LOG_ERR(MERD_LOGSTR, "PARAM ERR ");
        return COS_ERR_PARAM;
    }
    while (pstList->pstHead != nullptr) COS_FREE(Cos_list_NodeRmvHead(pstList));
    COS_FREE(pstList);
    return COS_OK;
}

namespace {

// The checks every public selection makes first: a started store, the range
// clamped to [0, now], a known camera (and stream when one is given).
bool Front(uint32_t cam, int32_t stream, int64_t *start, int64_t *stop) {
    if (!Merd_IsReadable()) {
        COS_LOG_ERR(MERD_LOGSTR, "Module Not Start ");
        return false;
    }
    if (*start < 0) *start = 0;
    const int64_t now = Cos_Time();
    if (*stop > now) *stop = now;
    return Merd_CheckChannelInfo(cam, stream < 0 ? 0 : static_cast<uint32_t>(stream)) == COS_OK;
}

bool RangeOk(int64_t start, int64_t stop) {
    if (start < stop) return true;
    COS_LOG_ERR(MERD_LOGSTR, "Param Err %u %u ", static_cast<uint32_t>(start), static_cast<uint32_t>(stop));
    return false;
}

bool SignOk(uint32_t sign) {
    if (sign < kSignLimit) return true;
    COS_LOG_ERR(MERD_LOGSTR, "uiSignId :%d", static_cast<int>(sign));
    return false;
}

// The list of a finished selection, or NULL when it failed for memory.
stru_COS_LIST *Result(stru_MERD_SELECT *sel) {
    if (sel->uiNoMem && sel->pstList != nullptr) {
        Merd_FreeSelectList(sel->pstList);
        sel->pstList = nullptr;
    }
    return sel->pstList;
}

stru_MERD_SELECT NewSelect(uint32_t cam, int32_t stream, int32_t sign, uint32_t kind) {
    stru_MERD_SELECT sel{};
    sel.uiCamId = cam;
    sel.iStreamId = stream;
    sel.iSignId = sign;
    sel.uiKind = kind;
    return sel;
}

stru_COS_LIST *SelectPage(uint32_t cam, int32_t stream, int32_t sign, uint32_t kind, uint32_t mode, int64_t start,
                          int64_t stop, uint32_t size, uint32_t index) {
    if (!Front(cam, stream, &start, &stop)) return nullptr;
    if (mode != kModeForward && mode != kModeReverse) {
        COS_LOG_ERR(MERD_LOGSTR, "Err Mode<%d>", static_cast<int>(mode));
        return nullptr;
    }
    if (!RangeOk(start, stop)) return nullptr;
    if (size > MERD_SELECT_PAGE_MAX) {
        COS_LOG_ERR(MERD_LOGSTR, "PARAM Page:%u Index:%u ", size, index);
        return nullptr;
    }
    stru_MERD_SELECT sel = NewSelect(cam, stream, sign, kind);
    sel.ullSkip = uint64_t(size) * index;
    sel.ullEnd = sel.ullSkip + size == 0 ? MERD_SELECT_PAGE_MAX : sel.ullSkip + size;
    sel.uiWanted = size != 0 ? size : MERD_SELECT_PAGE_MAX;
    static constexpr PFUN_DAY kDays[3][2] = {
        {Merd_CfgDateSelect, Merd_CfgDateSelectReverse},
        {Merd_CfgDateSelectEvent, Merd_CfgDateSelectEventReverse},
        {Merd_CfgDateSelectDescribe, Merd_CfgDateSelectDescribeReserve},
    };
    Merd_CfgSelect(cam, mode, &sel, static_cast<uint32_t>(start), static_cast<uint32_t>(stop), kDays[kind][mode]);
    return Result(&sel);
}

uint32_t Count(uint32_t cam, int32_t stream, int32_t sign, uint32_t kind, int64_t start, int64_t stop) {
    if (!Front(cam, stream, &start, &stop) || !RangeOk(start, stop)) return 0;
    stru_MERD_SELECT sel = NewSelect(cam, stream, sign, kind);
    uint64_t count = 0;
    Merd_CfgSelectCount(cam, &sel, static_cast<uint32_t>(start), static_cast<uint32_t>(stop), &count);
    return sel.uiNoMem ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
}

void LogPage(uint32_t cam, uint32_t mode, uint32_t size, uint32_t index) {
    COS_LOG_INFO(MERD_LOGSTR, "%u Select Mode:%u PageSize:%u Index:%u", cam, mode, size, index);
}

void LogPageEx(uint32_t cam, int32_t stream, uint32_t sign, uint32_t mode, uint32_t size, uint32_t index) {
    COS_LOG_INFO(MERD_LOGSTR, "%u_%u Select Sign:%u Mode:%u PageSize:%u Index:%u", cam, static_cast<uint32_t>(stream),
                 sign, mode, size, index);
}

}  // namespace

stru_COS_LIST *Merd_SelectCalendar(uint32_t uiCamId, int64_t llStart, int64_t llStop) {
    if (!Front(uiCamId, -1, &llStart, &llStop)) return nullptr;
    if (llStop < llStart + kDaySeconds) {
        COS_LOG_ERR(MERD_LOGSTR, "Param Err %u %u ", static_cast<uint32_t>(llStart), static_cast<uint32_t>(llStop));
        return nullptr;
    }
    stru_MERD_SELECT sel = NewSelect(uiCamId, -1, -1, kSelData);
    Merd_CfgCalendarGetList(uiCamId, &sel);
    return Result(&sel);
}

stru_COS_LIST *Merd_SelectTimeAxis(uint32_t uiCamId, int64_t llStart, int64_t llStop) {
    if (!Front(uiCamId, -1, &llStart, &llStop) || !RangeOk(llStart, llStop)) return nullptr;
    stru_MERD_SELECT sel = NewSelect(uiCamId, -1, -1, kSelData);
    Merd_CfgSelect(uiCamId, kModeForward, &sel, static_cast<uint32_t>(llStart), static_cast<uint32_t>(llStop),
                   Merd_CfgDateSelectTimeAxis);
    return Result(&sel);
}

stru_COS_LIST *Merd_SelectEvent(uint32_t uiCamId, uint32_t uiMode, int64_t llStart, int64_t llStop,
                                uint32_t uiPageSize, uint32_t uiPageIndex) {
    LogPage(uiCamId, uiMode, uiPageSize, uiPageIndex);
    return SelectPage(uiCamId, -1, -1, kSelEvent, uiMode, llStart, llStop, uiPageSize, uiPageIndex);
}

stru_COS_LIST *Merd_SelectEventEx(uint32_t uiCamId, int32_t iStreamId, uint32_t uiSignId, uint32_t uiMode,
                                  int64_t llStart, int64_t llStop, uint32_t uiPageSize, uint32_t uiPageIndex) {
    LogPageEx(uiCamId, iStreamId, uiSignId, uiMode, uiPageSize, uiPageIndex);
    if (!SignOk(uiSignId)) return nullptr;
    return SelectPage(uiCamId, iStreamId, static_cast<int32_t>(uiSignId), kSelEvent, uiMode, llStart, llStop,
                      uiPageSize, uiPageIndex);
}

stru_COS_LIST *Merd_SelectDescribe(uint32_t uiCamId, uint32_t uiMode, int64_t llStart, int64_t llStop,
                                   uint32_t uiPageSize, uint32_t uiPageIndex) {
    LogPage(uiCamId, uiMode, uiPageSize, uiPageIndex);
    return SelectPage(uiCamId, -1, -1, kSelDescribe, uiMode, llStart, llStop, uiPageSize, uiPageIndex);
}

stru_COS_LIST *Merd_SelectDescribeEx(uint32_t uiCamId, int32_t iStreamId, int32_t iSignId, uint32_t uiMode,
                                     int64_t llStart, int64_t llStop, uint32_t uiPageSize, uint32_t uiPageIndex) {
    LogPageEx(uiCamId, iStreamId, static_cast<uint32_t>(iSignId), uiMode, uiPageSize, uiPageIndex);
    return SelectPage(uiCamId, iStreamId, iSignId, kSelDescribe, uiMode, llStart, llStop, uiPageSize, uiPageIndex);
}

stru_COS_LIST *Merd_SelectRd(uint32_t uiCamId, uint32_t uiMode, int64_t llStart, int64_t llStop, uint32_t uiPageSize,
                             uint32_t uiPageIndex) {
    LogPage(uiCamId, uiMode, uiPageSize, uiPageIndex);
    return SelectPage(uiCamId, -1, -1, kSelData, uiMode, llStart, llStop, uiPageSize, uiPageIndex);
}

uint32_t Merd_GetEventCount(uint32_t uiCamId, int64_t llStart, int64_t llStop) {
    return Count(uiCamId, -1, -1, kSelEvent, llStart, llStop);
}

uint32_t Merd_GetEventCountEx(uint32_t uiCamId, int32_t iStreamId, uint32_t uiSignId, int64_t llStart,
                              int64_t llStop) {
    if (!SignOk(uiSignId)) return 0;
    return Count(uiCamId, iStreamId, static_cast<int32_t>(uiSignId), kSelEvent, llStart, llStop);
}

uint32_t Merd_GetDescribeCount(uint32_t uiCamId, int64_t llStart, int64_t llStop) {
    return Count(uiCamId, -1, -1, kSelDescribe, llStart, llStop);
}

uint32_t Merd_GetDescribeCountEx(uint32_t uiCamId, int32_t iStreamId, uint32_t uiSignId, int64_t llStart,
                                 int64_t llStop) {
    if (!SignOk(uiSignId)) return 0;
    return Count(uiCamId, iStreamId, static_cast<int32_t>(uiSignId), kSelDescribe, llStart, llStop);
}
