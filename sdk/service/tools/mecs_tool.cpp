// mecs_tool: drives the cloud-storage client from the command line, over the
// real HTTP client and TLS connections.
//
//   mecs_tool --work DIR --cache DIR --cloud-addr URL [--cid N] [--user U --pwd P]
//             [--body-key K] [--ca-file PEM] [--timeout S]
//
// Reads one command a line from standard input and answers each with one
// JSON line. Commands: start (the client and its resource manager), secret
// (the storage secret is sent again), alloc event TYPE [S] (the event's "eid"
// and the file name of its picture URI; the tool keeps the event for pic),
// alloc uri CAM TYPE [S] ("fid", file name, store type; the URI is given
// back); with S an empty pool is asked again for up to S seconds, as a
// caller that waits for the first prefetch would,
// pools (items left per event type and per camera and type), state (the
// manager's state and network interval), task open CAM TYPE SLICE, add FILE
// (the file's bytes as media pieces of mixed sizes), fill N, slice JSON (the
// slice's end with that slice information), close, wait [S] (until the task's
// slices are confirmed, at most S seconds, 30 by default), event
// up|update TEXT, event del EID, pic EID FILE, picwait [S] (until every
// picture handed to pic is sent or given up, at most S seconds, 30 by
// default), sleep MS (lets the threads work), destroy.
// Configuration values go to the real configuration store (started without
// its thread); the run logs go under the cache path.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cos_sys.h"
#include "itrd_json.h"
#include "itrd_ssl.h"
#include "mecs.h"
#include "mecs_chan.h"
#include "mecs_conn.h"
#include "mecs_int.h"
#include "tras_http.h"
#include "tras_test_store.h"

namespace {

constexpr uint32_t kPieceSizes[] = {1000, 439, 2000, 700, 1439, 90};  // media pieces of mixed sizes
constexpr int kWaitDefaultS = 30;
constexpr uint32_t kEventTypes[] = {1, 2, 3, 4};
constexpr uint32_t kUriCams = 4;
constexpr uint32_t kUriTypes = 2;

struct JsonDel {
    void operator()(ITRD_JSON *j) const { iTrd_Json_Delete(j); }
};
using Json = std::unique_ptr<ITRD_JSON, JsonDel>;

void Emit(ITRD_JSON *obj) {
    char *text = iTrd_Json_Print(obj);
    std::printf("%s\n", text ? text : "{}");
    std::fflush(stdout);
    iTrd_Json_Free(text);
}
void AddNum(ITRD_JSON *o, const char *k, double v) { iTrd_Json_AddItemToObject(o, k, iTrd_Json_CreateNumber(v)); }
void AddStr(ITRD_JSON *o, const char *k, const char *v) {
    iTrd_Json_AddItemToObject(o, k, iTrd_Json_CreateString(v != nullptr ? v : ""));
}
Json Answer(const std::string &cmd, uint32_t ret) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "cmd", cmd.c_str());
    AddNum(o.get(), "ret", ret);
    return o;
}

// The slice's event list: one event named by the slice's start time.
uint32_t EventList(void *, const stru_MECS_SLICE_TIME *t, ITRD_JSON **out) {
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    ITRD_JSON *e = iTrd_Json_CreateObject();
    AddStr(e, "eid", "tool-event");
    AddNum(e, "starttime", t->uiStartTime);
    iTrd_Json_AddItemToArray(arr, e);
    *out = arr;
    return 0;
}

// Takes from a pool until it gives or the patience (seconds) is over.
template <typename Take>
auto TakePatiently(uint32_t seconds, Take take) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto got = take();
    while (got == nullptr && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = take();
    }
    return got;
}

bool ReadFile(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

struct Options {
    std::string work = "/tmp/mecs_tool_work";
    std::string cache = "/tmp/mecs_tool_cache";
    std::string cloudAddr;
    uint64_t cid = 4242;
    std::string user;
    std::string pwd;
    std::string bodyKey;
    std::string caFile;
    uint32_t timeoutS = 0;
};

bool ParseArgs(int argc, char **argv, Options &o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--work") o.work = v;
        else if (a == "--cache") o.cache = v;
        else if (a == "--cloud-addr") o.cloudAddr = v;
        else if (a == "--cid") o.cid = std::strtoull(v, nullptr, 10);
        else if (a == "--user") o.user = v;
        else if (a == "--pwd") o.pwd = v;
        else if (a == "--body-key") o.bodyKey = v;
        else if (a == "--ca-file") o.caFile = v;
        else if (a == "--timeout") o.timeoutS = static_cast<uint32_t>(std::atoi(v));
        else return false;
    }
    return argc % 2 == 1;
}

class Tool {
public:
    void Run(const std::string &line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty()) return;
        if (cmd == "start") {
            Emit(Answer(cmd, Mecs_Init() | Mecs_ResStart()).get());
        } else if (cmd == "secret") {
            Emit(Answer(cmd, Mecs_SetUpdateSecret()).get());
        } else if (cmd == "alloc") {
            Alloc(cmd, in);
        } else if (cmd == "pools") {
            Pools(cmd);
        } else if (cmd == "state") {
            Json o = Answer(cmd, 0);
            AddNum(o.get(), "state", Mecs_ResGetState());
            AddNum(o.get(), "intervalMs", Mecs_ResNetIntervalMs());
            Emit(o.get());
        } else if (cmd == "task") {
            TaskCmd(cmd, in);
        } else if (cmd == "add") {
            Add(cmd, in);
        } else if (cmd == "fill") {
            uint32_t n = 0;
            in >> n;
            Emit(Answer(cmd, Mecs_ChanTaskFillData(task_, n)).get());
        } else if (cmd == "slice") {
            std::string text;
            std::getline(in >> std::ws, text);
            ITRD_JSON *info = iTrd_Json_Parse(text.c_str());
            const uint32_t ret = info != nullptr ? Mecs_ChanSendSliceInfo(task_, info) : 2;
            if (ret != 0) iTrd_Json_Delete(info);  // queued objects belong to the channel
            Emit(Answer(cmd, ret).get());
        } else if (cmd == "close") {
            Emit(Answer(cmd, Mecs_ChanTaskCloseAsync(task_)).get());
            task_ = nullptr;
        } else if (cmd == "wait") {
            Wait(cmd, in);
        } else if (cmd == "event") {
            EventCmd(cmd, in);
        } else if (cmd == "pic") {
            Pic(cmd, in);
        } else if (cmd == "picwait") {
            PicWait(cmd, in);
        } else if (cmd == "sleep") {
            uint32_t ms = 0;
            in >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            Emit(Answer(cmd, 0).get());
        } else if (cmd == "destroy") {
            for (auto &e : events_) Mecs_FreeEvent(e.second);
            events_.clear();
            Emit(Answer(cmd, Mecs_Destroy()).get());
        } else {
            Emit(Answer(cmd, 2).get());
        }
    }
    ~Tool() {
        for (auto &e : events_) Mecs_FreeEvent(e.second);
    }

private:
    void Alloc(const std::string &cmd, std::istringstream &in) {
        std::string what;
        in >> what;
        if (what == "event") {
            uint32_t type = 0;
            uint32_t patience = 0;
            in >> type >> patience;
            MECS_EVENT ev = TakePatiently(patience, [&] { return Mecs_ResAllocEvent(type); });
            Json o = Answer(cmd, ev != nullptr ? 0 : 1);
            if (ev != nullptr) {
                AddStr(o.get(), "eid", Mecs_EventGetEid(ev));
                AddStr(o.get(), "file", Mecs_EventGetFileName(ev));
                AddNum(o.get(), "storeType", Mecs_EventGetStoreType(ev));
                events_[Mecs_EventGetEid(ev)] = ev;
            }
            Emit(o.get());
        } else if (what == "uri") {
            uint32_t cam = 0;
            uint32_t type = 0;
            uint32_t patience = 0;
            in >> cam >> type >> patience;
            stru_MECS_URI *u = TakePatiently(patience, [&] { return Mecs_UriAlloc(cam, type); });
            Json o = Answer(cmd, u != nullptr ? 0 : 1);
            if (u != nullptr) {
                AddStr(o.get(), "fid", Mecs_UriGetFid(u));
                AddStr(o.get(), "file", Mecs_UriGetFileName(u));
                AddNum(o.get(), "storeType", Mecs_UriGetStoreType(u));
                Mecs_UriFree(u);
            }
            Emit(o.get());
        } else {
            Emit(Answer(cmd, 2).get());
        }
    }
    void Pools(const std::string &cmd) {
        Json o = Answer(cmd, 0);
        ITRD_JSON *ev = iTrd_Json_CreateObject();
        for (uint32_t t : kEventTypes) {
            const int32_t n = Mecs_ResEventPoolCount(t);
            if (n >= 0) AddNum(ev, std::to_string(t).c_str(), n);
        }
        iTrd_Json_AddItemToObject(o.get(), "events", ev);
        ITRD_JSON *uris = iTrd_Json_CreateObject();
        for (uint32_t cam = 0; cam < kUriCams; ++cam) {
            for (uint32_t type = 1; type <= kUriTypes; ++type) {
                const int32_t n = Mecs_ResUriPoolCount(cam, type);
                if (n >= 0) AddNum(uris, (std::to_string(cam) + "/" + std::to_string(type)).c_str(), n);
            }
        }
        iTrd_Json_AddItemToObject(o.get(), "uris", uris);
        Emit(o.get());
    }
    void TaskCmd(const std::string &cmd, std::istringstream &in) {
        std::string what;
        uint32_t cam = 0;
        uint32_t type = 0;
        uint32_t slice = 0;
        in >> what >> cam >> type >> slice;
        if (what != "open" || Mecs_Init() != 0 || Mecs_ChanStart() != 0) {
            Emit(Answer(cmd, 2).get());
            return;
        }
        task_ = Mecs_ChanTaskOpen(cam, type, slice, &EventList, nullptr);
        Emit(Answer(cmd, task_ != nullptr ? 0 : 1).get());
    }
    void Add(const std::string &cmd, std::istringstream &in) {
        std::string path;
        in >> path;
        std::string data;
        if (!ReadFile(path, &data)) {
            Emit(Answer(cmd, 2).get());
            return;
        }
        uint32_t ret = 0;
        size_t off = 0;
        for (size_t i = 0; off < data.size() && ret == 0; ++i) {
            const size_t n = std::min<size_t>(kPieceSizes[i % std::size(kPieceSizes)], data.size() - off);
            ret = Mecs_ChanTaskAddBuf(task_, 1, reinterpret_cast<const uint8_t *>(data.data() + off),
                                      static_cast<uint32_t>(n));
            if (ret == 0) off += n;
        }
        Json o = Answer(cmd, ret);
        AddNum(o.get(), "added", static_cast<double>(off));
        Emit(o.get());
    }
    void Wait(const std::string &cmd, std::istringstream &in) {
        int seconds = kWaitDefaultS;
        in >> seconds;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (task_ != nullptr && Mecs_ChanTaskSliceCount(task_) != 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Json o = Answer(cmd, task_ != nullptr ? 0 : 1);
        AddNum(o.get(), "slices", Mecs_ChanTaskSliceCount(task_));
        Emit(o.get());
    }
    void EventCmd(const std::string &cmd, std::istringstream &in) {
        std::string kind;
        std::string text;
        in >> kind;
        std::getline(in >> std::ws, text);
        if (Mecs_Init() != 0 || Mecs_ChanStart() != 0) {
            Emit(Answer(cmd, 1).get());
            return;
        }
        const auto len = static_cast<uint32_t>(text.size());
        uint32_t ret = 2;
        if (kind == "up") ret = Mecs_ChanUploadEvent(text.c_str(), len);
        else if (kind == "update") ret = Mecs_ChanUpdateEvent(text.c_str(), len);
        else if (kind == "del") ret = Mecs_ChanDelEvent(text.c_str());
        Emit(Answer(cmd, ret).get());
    }
    void Pic(const std::string &cmd, std::istringstream &in) {
        std::string eid;
        std::string path;
        in >> eid >> path;
        std::string data;
        const auto it = events_.find(eid);
        if (it == events_.end() || !ReadFile(path, &data) || Mecs_ChanStart() != 0) {
            Emit(Answer(cmd, 2).get());
            return;
        }
        const uint32_t ret = Mecs_ChanSendEx(it->second, reinterpret_cast<const uint8_t *>(data.data()),
                                             static_cast<uint32_t>(data.size()), &PicDone, &picsDone_);
        if (ret == 0) ++picsSent_;
        Emit(Answer(cmd, ret).get());
    }
    static void PicDone(void *arg) { static_cast<std::atomic<uint32_t> *>(arg)->fetch_add(1); }
    void PicWait(const std::string &cmd, std::istringstream &in) {
        int seconds = kWaitDefaultS;
        in >> seconds;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (picsDone_.load() < picsSent_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Json o = Answer(cmd, picsDone_.load() == picsSent_ ? 0 : 1);
        AddNum(o.get(), "done", picsDone_.load());
        Emit(o.get());
    }

    MECS_TASK task_ = nullptr;  // the open task; the channel frees it after close
    uint32_t picsSent_ = 0;
    std::atomic<uint32_t> picsDone_{0};  // counted on "MecsChan" as each picture ends
    std::map<std::string, MECS_EVENT> events_;
};

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!ParseArgs(argc, argv, opt) || opt.cloudAddr.empty()) {
        std::fprintf(stderr, "usage: mecs_tool --work DIR --cache DIR --cloud-addr URL [settings]\n");
        return 2;
    }
    if (Cos_SysInit(opt.work.c_str(), opt.cache.c_str()) != 0) {
        std::fprintf(stderr, "OS start failed\n");
        return 1;
    }
    TrasTestStore_Reset(EN_MECF_SERVICE_TYPE_STREAMER);
    TrasTestStore_SetCid(opt.cid, "");
    if (!opt.user.empty() || !opt.pwd.empty()) TrasTestStore_SetUser(MECF_KEYID_OWNER, opt.user, opt.pwd);
    TrasTestStore_SetText(MECF_KEYID_OWNER, "cloud_serv", opt.cloudAddr);
    if (!opt.caFile.empty()) iTrd_Ssl_SetCaFile(opt.caFile.c_str());
    if (opt.timeoutS != 0) Mecs_ConnSetTimeOutS(opt.timeoutS);
    if (!opt.bodyKey.empty()) Tras_Httpclient_SetBodyKey(opt.bodyKey.c_str());
    Tras_Httpclient_Init("mecs_tool", "1.0");
    {
        Tool tool;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "quit") break;
            tool.Run(line);
        }
        Mecs_Destroy();
    }
    Tras_Httpclient_Destroy();
    TrasTestStore_Stop();
    Cos_SysDeInit();
    return 0;
}
