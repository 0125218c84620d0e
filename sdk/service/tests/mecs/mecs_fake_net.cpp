// Recording stand-ins for the transport's address re-query and the HTTP
// client's synchronous POST (see the header). One mutex guards the record;
// a held POST waits on a condition until its handle is cancelled.
#include "mecs_fake_net.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "itrd_json.h"
#include "tras_addr.h"
#include "tras_http.h"

namespace {
// Guards the post record, responder, expire, hold flag, waiting count, cancel generation and next
// id; the condition wakes held posts.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<MecsFakePost> g_posts;
MecsResponder g_responder;
int32_t g_expire = 3600;
bool g_hold = false;
uint32_t g_holding = 0;
// Bumped by each cancel. A held post notes its value on entry and leaves cancelled once it
// changes, so one cancel, whatever its handle, releases every post then held.
uint32_t g_cancelGen = 0;
// Grows by 16 per default reply, so successive replies get disjoint ids while num stays at most
// 16: the first gives f1, the next starts at f17.
uint32_t g_nextFid = 1;
std::atomic<uint32_t> g_addrState{0};
std::atomic<uint32_t> g_addrAsks{0};

int32_t Num(const std::string &body, const char *key) {
    ITRD_JSON *j = iTrd_Json_Parse(body.c_str());
    int32_t v = 0;
    iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, key), &v);
    iTrd_Json_Delete(j);
    return v;
}
bool EndsWith(const std::string &s, const std::string &t) {
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}
}  // namespace

namespace mecs_fake {
// The next id, cancel generation and waiting count are kept, so ids keep growing across tests.
void Reset() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_posts.clear();
    g_responder = nullptr;
    g_expire = 3600;
    g_hold = false;
    g_addrState.store(0);
    g_addrAsks.store(0);
}
void ClearPosts() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_posts.clear();
}
std::vector<MecsFakePost> Posts() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_posts;
}
std::vector<MecsFakePost> PostsTo(const std::string &suffix) {
    std::vector<MecsFakePost> out;
    for (auto &p : Posts()) {
        if (EndsWith(p.url, suffix)) out.push_back(p);
    }
    return out;
}
void SetResponder(MecsResponder r) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_responder = std::move(r);
}
void SetExpire(int32_t s) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_expire = s;
}
// Never fails: "/uri" gets num file URLs, "/eventid" gets num event ids, each carrying the current
// expire; any other path gets a bare status 0.
bool DefaultReply(const MecsFakePost &p, std::string *rsp, uint8_t *) {
    int32_t expire = 0;
    uint32_t fid = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        expire = g_expire;
        fid = g_nextFid;
        g_nextFid += 16;
    }
    // With num 2 and fid 1, a "/uri" post gets entries f1 and f2.
    const int32_t num = Num(p.body, "num");
    if (EndsWith(p.url, "/uri")) {
        std::string urls;
        for (int32_t i = 0; i < num; ++i) {
            const std::string f = "f" + std::to_string(fid + i);
            urls += (i ? "," : "") + std::string("{\"fid\":\"") + f + "\",\"uri\":\"https://localhost/b/" + f +
                    ".mp4?token=TOKEN" + f + "\"}";
        }
        *rsp = "{\"status\":0,\"expire\":" + std::to_string(expire) + ",\"store_type\":1,\"urls\":[" + urls + "]}";
    } else if (EndsWith(p.url, "/eventid")) {
        std::string list;
        for (int32_t i = 0; i < num; ++i) {
            const std::string e = "e" + std::to_string(fid + i);
            list += (i ? "," : "") + std::string("{\"eid\":\"") + e + "\",\"expire\":" + std::to_string(expire) +
                    ",\"uri\":\"https://localhost/p/" + e + ".jpg?token=TOKEN" + e + "\"}";
        }
        *rsp = "{\"status\":0,\"store_type\":2,\"eid_list\":[" + list + "]}";
    } else {
        *rsp = "{\"status\":0}";
    }
    return true;
}
// Waking the held posts lets them see the hold lifted and go on to a normal reply.
void SetHold(bool on) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_hold = on;
    g_cv.notify_all();
}
uint32_t Holding() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_holding;
}
void SetAddrState(uint32_t s) { g_addrState.store(s); }
uint32_t AddrAsks() { return g_addrAsks.load(); }
}  // namespace mecs_fake

uint32_t Tras_SetGetCloudServAddr(uint64_t) {
    g_addrAsks.fetch_add(1);
    return 0;
}
uint32_t Tras_GetCloudServAddrState(uint64_t, uint32_t *puiState) {
    *puiState = g_addrState.load();
    return 0;
}
uint32_t Tras_HttpCreateSyncHandleID() { return 7; }
uint32_t Tras_Httpclient_CancelSyncRequest(uint32_t) {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_cancelGen;
    g_cv.notify_all();
    return 0;
}
uint32_t Tras_Httpclient_SendSyncPostRequest(uint32_t, const char *pucHost, uint16_t usPort, const char *pucUrl,
                                             const uint8_t *pucBody, uint32_t uiBodyLen, uint32_t,
                                             char **ppucRsp, uint32_t *puiRspLen, uint8_t *pucStatus) {
    // Recorded before any hold, so Posts shows held posts too.
    MecsFakePost p{pucHost, usPort, pucUrl, std::string(reinterpret_cast<const char *>(pucBody), uiBodyLen)};
    MecsResponder r;
    {
        std::unique_lock<std::mutex> lock(g_mu);
        g_posts.push_back(p);
        if (g_hold) {
            const uint32_t gen = g_cancelGen;
            ++g_holding;
            g_cv.wait(lock, [&] { return g_cancelGen != gen || !g_hold; });
            --g_holding;
            // A cancel wins even when the hold was also lifted.
            if (g_cancelGen != gen) {
                *pucStatus = EN_TRAS_HTTP_CANCELLED;
                return 1;
            }
        }
        // Copied under the lock but called outside it, since a responder may call DefaultReply,
        // which takes g_mu itself.
        r = g_responder;
    }
    std::string rsp;
    uint8_t err = 0;
    const bool ok = r ? r(p, &rsp, &err) : mecs_fake::DefaultReply(p, &rsp, &err);
    // On failure the responder's code goes to the status, the call returns 1 and no reply text is
    // set.
    if (!ok) {
        *pucStatus = err;
        return 1;
    }
    *ppucRsp = strdup(rsp.c_str());
    *puiRspLen = static_cast<uint32_t>(rsp.size());
    return 0;
}
