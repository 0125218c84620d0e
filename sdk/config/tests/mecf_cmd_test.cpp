// Peer configuration commands and their jobs, driven in process: the
// received texts go through Mecf_CmdParseRecv from a chosen sender, the
// sends land in a capturing channel double, the command pass runs on the
// fake clock.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mecf_test_util.h"

namespace {

// The device's own CID, set in SetUp together with the cpass "cp"; every text the device builds
// about itself carries it as "CID":"1001".
constexpr uint64_t kOwnCid = 1001;
constexpr uint64_t kViewer = 2002;   // known, authenticated
constexpr uint64_t kGuest = 2003;    // known, not authenticated
// Has no record, so RightsTable expects a push from it to queue no answer at all.
constexpr uint64_t kStranger = 4004; // no record here

// The channel double: every send is kept; sends fail while fail is set.
struct Sent {
    // The key id the send was addressed to, which tests use to group sends by peer.
    uint64_t to;
    // Exactly *len bytes copied from the send buffer, so the text needs no terminator and holds
    // any padding the sender passed.
    std::string text;
};
// Taken by both CaptureSend and TakeSent, so the list and the attempt counts are read and swapped
// as one step.
std::mutex g_mu;
std::vector<Sent> g_sent;
bool g_fail = false;
// Counted before g_fail is checked, so failed sends are counted too; RetryScheduleAndGiveUp
// compares it before and after each pass to find the passes at which a job tried to send.
std::map<uint64_t, uint32_t> g_attempts;  // sends tried, by peer

// Stands in for Tras_SendCfgChannelData: it counts the try, returns COS_ERR while g_fail is set
// without keeping anything, and otherwise keeps a copy of the text. Every send these tests make is
// expected to pass flags 0.
uint32_t CaptureSend(uint64_t to, const unsigned char *data, uint32_t *len, uint64_t flags) {
    EXPECT_EQ(flags, 0u);
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_attempts[to];
    if (g_fail) return COS_ERR;
    g_sent.push_back({to, std::string(reinterpret_cast<const char *>(data), *len)});
    return COS_OK;
}
// Accepts the receive-callback registration and drops it; received texts reach the module through
// Recv or Mecf_Cmd_Recv instead.
uint32_t SetCallback(PFUN_MECF_CFG_CHANNEL) { return COS_OK; }

// A function-local static, so the same address is handed to Mecf_SetExtFuncs in SetUp and to
// Mecf_ClearExtFuncs in TearDown. Members other than the two assigned here keep the zero value of
// static storage.
const stru_MECF_EXT_FUNCS &ChanTable() {
    static stru_MECF_EXT_FUNCS t;
    t.Tras_SendCfgChannelData = &CaptureSend;
    t.Tras_SetCfgChannelCallback = &SetCallback;
    return t;
}

// Hands back every send kept since the last call and leaves the list empty; SetUp calls it to drop
// sends from earlier tests.
std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<Sent> out;
    out.swap(g_sent);
    return out;
}

// A member of a sent command text ("" when missing).
std::string Member(const std::string &text, const char *key) {
    ITRD_JSON *root = iTrd_Json_Parse(text.c_str());
    std::string out;
    const ITRD_JSON *item = iTrd_Json_GetObjectItem(root, key);
    if (iTrd_Json_ItemType(item) == EN_ITRD_JSON_STRING) {
        const char *s = nullptr;
        iTrd_Json_GetString(item, &s);
        out = s != nullptr ? s : "";
    } else if (item != nullptr) {
        // The printed buffer is copied into out before it is freed, and the parsed tree is deleted
        // before returning.
        char *p = iTrd_Json_Print(item);
        out = p != nullptr ? p : "";
        iTrd_Json_Free(p);
    }
    iTrd_Json_Delete(root);
    return out;
}

// Copies each queued job while the module lock is held, so tests read snapshots after the lock is
// released; changing a copy does not touch the queue.
std::vector<stru_MECF_CMD> Jobs() {
    std::vector<stru_MECF_CMD> out;
    MecfLockGuard lock;
    Mecf_ListEach<stru_MECF_CMD>(&g_stMecfMgr.stCmdList, [&](stru_MECF_CMD *j) { out.push_back(*j); });
    return out;
}

// Each test starts with the own CID set, two known peers (kViewer authenticated, kGuest not), the
// command part initialised, and no jobs, sends or recorded calls left over.
class MecfCmdTest : public MecfPeerTest {
protected:
    // The order matters. The channel table must be installed before Mecf_Cmd_Init. The peers and
    // the auth status must exist before anything is received. ClearJobs and MecfCalls come last,
    // to discard whatever setup itself queued or recorded.
    void SetUp() override {
        MecfPeerTest::SetUp();
        TakeSent();
        g_fail = false;
        Mecf_SetExtFuncs(&ChanTable());
        ASSERT_EQ(Mecf_ParamSet_Cid(kOwnCid, "cp"), COS_OK);
        for (uint64_t k : {kViewer, kGuest}) ASSERT_NE(AddPeer(k, "3.3.1"), nullptr);
        ASSERT_EQ(Mecf_SetAuthStatus(kViewer, 1, 0), COS_OK);
        ASSERT_EQ(Mecf_Cmd_Init(), COS_OK);
        ClearJobs();
        MecfCalls();
    }
    // Undoes SetUp in reverse order: the command part is destroyed before its channel functions
    // are removed, and the module doubles are reset before the base fixture tears down.
    void TearDown() override {
        Mecf_Cmd_Destroy();
        Mecf_ClearExtFuncs(&ChanTable());
        mecf_doubles::ResetModules();
        MecfPeerTest::TearDown();
    }
    // Removes the head node until the list is empty, freeing each job, all under the module lock.
    static void ClearJobs() {
        MecfLockGuard lock;
        while (void *p = Cos_list_NodeRmvHead(&g_stMecfMgr.stCmdList)) COS_FREE(p);
    }
    // The sender is the key id whose rights and record decide the outcome; a fresh zeroed info
    // struct is used for each call, and only the parser's return code is kept.
    static uint32_t Recv(uint64_t from, const std::string &text) {
        stru_MECF_CMD_INF inf{};
        return Mecf_CmdParseRecv(from, text.c_str(), &inf);
    }
    // Each iteration runs one command pass. A newly queued job first sends at the second pass (see
    // RetryScheduleAndGiveUp), which is why tests run Pass(2) after queuing.
    static void Pass(uint32_t n = 1) {
        for (uint32_t i = 0; i < n; ++i) Mecf_CmdProc(&g_stMecfMgr);
    }
    // The one job of that method (and key id), or a job with method 0.
    static stru_MECF_CMD JobOf(uint32_t method, uint64_t key) {
        for (const stru_MECF_CMD &j : Jobs()) {
            if (j.uiMethod == method && j.ullKeyId == key) return j;
        }
        return stru_MECF_CMD{};
    }
    // Builds a PUSH: MD 1, RT "1", the block type as UT and the message id as ID. ct is pasted in
    // unquoted, so it must already be JSON object text. The default id 5 is the uiMsgId
    // RightsTable expects in each answer.
    static std::string Push(uint64_t cid, uint32_t type, const std::string &ct, uint32_t id = 5) {
        return "{\"MD\":1,\"CID\":\"" + std::to_string(cid) + "\",\"ID\":\"" + std::to_string(id) + "\",\"UT\":\"" +
               std::to_string(type) + "\",\"RT\":\"1\",\"CT\":" + ct + "}";
    }
};

// ---- builders ----

TEST_F(MecfCmdTest, BuildersWriteTheWireForms) {
    // Each builder below is checked against its exact wire text, so member order and quoting are
    // part of the contract.
    char out[MECF_CMD_BUF_LEN];
    // The content's escaped quote survives as written; the type 5 goes into UT and the message id
    // 12 into ID.
    ASSERT_EQ(Mecf_CmdBuildEngPush(77, 5, EN_MECF_CMD_METHOD_PUSH, 12, R"({"name":"a\"b"})", out), COS_OK);
    EXPECT_STREQ(out, R"({"MD":1,"CID":"77","ID":"12","UT":"5","RT":"1","CT":{"name":"a\"b"}})");
    // The bus builder takes bare members without braces and wraps them as the CT object; the
    // module id 9 goes into PID and ID is "0".
    ASSERT_EQ(Mecf_CmdBuildBusPush(77, 9, 0, R"("x":"1")", out), COS_OK);
    EXPECT_STREQ(out, R"({"MD":1,"CID":"77","ID":"0","PID":"9","RT":"1","CT":{"x":"1"}})");
    stru_MECF_CMD_INF inf{};
    inf.ullKeyId = 77;
    inf.uiMsgId = 4;
    inf.uiCfgType = 6;
    inf.uiRspType = 7;
    // An answer to a push is MD 2 with PID "0" and no CT; the cfg type goes into UT and the
    // response type into RT.
    ASSERT_EQ(Mecf_CmdBuildPushRes(&inf, out), COS_OK);
    EXPECT_STREQ(out, R"({"MD":2,"CID":"77","ID":"4","UT":"6","PID":"0","RT":"7"})");
    // The GET builders put the own SDK version into PV, so it is set first.
    ASSERT_EQ(Mecf_ParamSet_SDKVersion(MECF_KEYID_OWNER, "3.3.1"), COS_OK);
    // A GET always carries the own CID 1001, not a target's; HS carries the sign that the peer
    // compares.
    ASSERT_EQ(Mecf_CmdBuildEngGet(3, 8, "101", out), COS_OK);
    EXPECT_STREQ(out, R"({"MD":4,"CID":"1001","ID":"8","UT":"3","PV":"3.3.1","HS":"101"})");
    ASSERT_EQ(Mecf_CmdBuildBusGet(9, 8, "s1", out), COS_OK);
    EXPECT_STREQ(out, R"({"MD":4,"CID":"1001","ID":"8","PID":"9","PV":"3.3.1","HS":"s1"})");
    inf.uiModuleId = 9;
    // With nullptr content the answer has no CT member, the form used when a GET is refused with
    // RT 3.
    ASSERT_EQ(Mecf_CmdBuildBusGetRes(&inf, 3, nullptr, out), COS_OK);
    EXPECT_STREQ(out, R"({"MD":5,"CID":"77","ID":"4","PID":"9","RT":"3"})");
    ASSERT_EQ(Mecf_CmdBuildEngGetRsp(77, 2, EN_MECF_CMD_METHOD_GET_RSP, 4, 1, R"({"a":"1"})", out), COS_OK);
    EXPECT_STREQ(out, R"({"MD":5,"CID":"77","ID":"4","UT":"2","RT":"1","CT":{"a":"1"}})");
    inf.uiCfgType = 2;
    ASSERT_EQ(Mecf_CmdBuildEngGetRes(&inf, 1, R"({"a":"1"})", out), COS_OK);
    EXPECT_STREQ(out, R"({"MD":5,"CID":"1001","ID":"4","UT":"2","RT":"1","CT":"{\"a\":\"1\"}"})");
    // Refused: NULL arguments, a content that is no object.
    EXPECT_EQ(Mecf_CmdBuildEngPush(77, 5, 1, 0, nullptr, out), COS_ERR_PARAM);
    EXPECT_EQ(Mecf_CmdBuildEngPush(77, 5, 1, 0, "[1]", out), COS_ERR);
    // Members that do not complete an object once wrapped in braces are refused too.
    EXPECT_EQ(Mecf_CmdBuildBusPush(77, 9, 0, R"("x":)", out), COS_ERR);
}

// The same bus push is built with values one byte apart, so the whole text lands at exactly 3999
// and 4000 characters.
TEST_F(MecfCmdTest, ATextThatWouldReach4000IsNotBuilt) {
    // {"MD":1,"CID":"77","ID":"0","PID":"9","RT":"1","CT":{"x":"..."}} is 61 characters plus the value.
    char out[MECF_CMD_BUF_LEN];
    // head plus the closing quote are counted in the 61 characters, so valueLen 3938 gives a
    // 3999-character text and 3939 gives 4000.
    const std::string head = R"("x":")";
    for (const auto &[valueLen, want] : {std::pair<size_t, uint32_t>{3999 - 61, COS_OK}, {4000 - 61, COS_ERR}}) {
        const std::string members = head + std::string(valueLen, 'v') + "\"";
        EXPECT_EQ(Mecf_CmdBuildBusPush(77, 9, 0, members.c_str(), out), want) << valueLen;
        if (want == COS_OK) {
            // The accepted text fills exactly 3999 characters, so the limit is strict at 4000.
            EXPECT_EQ(strlen(out), 3999u);
        }
    }
    // The refused build is logged rather than cut short.
    EXPECT_GT(log_.Count("MECF_CMD CMD Have Extra Content"), 0u);
}

// ---- parsing and the sender ----

TEST_F(MecfCmdTest, ParseTable) {
    // Every case is sent from kViewer, and CID "2002" is kViewer's own, so the GETs are about the
    // sender. UT 9 names no block, while 0 to 6 are the engine blocks the handshake asks for. An
    // RT 3 answer to a GET returns COS_OK but is only logged.
    const struct {
        const char *text;
        uint32_t rc;
    } cases[] = {
        {"not json", COS_ERR},
        {R"({"CID":"2002","ID":"1"})", COS_ERR},                               // no MD
        {R"({"MD":3,"CID":"2002","ID":"1"})", COS_ERR},                        // 3 is no method
        {R"({"MD":6,"CID":"2002","ID":"1"})", COS_ERR},
        {R"({"MD":4,"ID":"1","UT":"1","HS":"1"})", COS_ERR},                   // no CID
        {R"({"MD":4,"CID":"2002","UT":"1","HS":"1"})", COS_ERR},               // no ID
        {R"({"MD":4,"CID":"2002","ID":"1","UT":"1"})", COS_ERR},               // no HS
        {R"({"MD":4,"CID":"2002","ID":"1","UT":"1","HS":""})", COS_ERR},       // empty HS
        {R"({"MD":4,"CID":"2002","ID":"1","UT":"9","HS":"1"})", COS_ERR},      // no such block
        {R"({"MD":4,"CID":"2002","ID":"1","UT":"1","HS":"1"})", COS_OK},
        {R"({"MD":"4","CID":"2002","ID":1,"UT":1,"HS":"1"})", COS_OK},         // numbers in either form
        {R"({"MD":1,"CID":"2002","ID":"1","UT":"5","RT":"1"})", COS_ERR},      // PUSH without CT
        {R"({"MD":2,"CID":"2002","ID":"1","UT":"5"})", COS_ERR},               // PUSH-RSP without RT
        {R"({"MD":2,"CID":"2002","ID":"1","UT":"5","RT":"0"})", COS_OK},
        {R"({"MD":5,"CID":"2002","ID":"1","UT":"5","RT":"1"})", COS_ERR},      // GET-RSP without CT
        {R"({"MD":5,"CID":"2002","ID":"1","UT":"5","RT":"3"})", COS_OK},       // refused: only logged
    };
    // Each text is judged on its own; the failure message shows the text of a failing case.
    for (const auto &c : cases) EXPECT_EQ(Recv(kViewer, c.text), c.rc) << c.text;
    // Format errors are logged with the content.
    EXPECT_GT(log_.Count("MECF_CMD Recv Cmd Format Err!Content:"), 0u);
    // The refused GET answer with RT 3 leaves a log line, not a job.
    EXPECT_GT(log_.Count("GET RSP Forbiden"), 0u);
}

// Texts of 4000 bytes or more are dropped before parsing, and so are a negative length and a NULL
// buffer.
TEST_F(MecfCmdTest, ReceivedLengthLimit) {
    // A GET padded with blanks to exactly 3999 and 4000 bytes.
    const std::string get = R"({"MD":4,"CID":"2002","ID":"1","UT":"5","HS":"1"})";
    for (const auto &[len, jobs] : {std::pair<size_t, size_t>{3999, 1}, {4000, 0}}) {
        ClearJobs();
        // Trailing blanks pad the valid JSON to the exact length without changing its members.
        std::string t = get + std::string(len - get.size(), ' ');
        Mecf_Cmd_Recv(kViewer, reinterpret_cast<const unsigned char *>(t.data()), static_cast<int32_t>(t.size()),
                      nullptr);
        EXPECT_EQ(Jobs().size(), jobs) << len;
    }
    // A negative length and, on the next line, a NULL buffer both queue nothing, as the final
    // check shows.
    Mecf_Cmd_Recv(kViewer, reinterpret_cast<const unsigned char *>(get.data()), -1, nullptr);
    Mecf_Cmd_Recv(kViewer, nullptr, 10, nullptr);
    EXPECT_EQ(Jobs().size(), 0u);
}

// Who may change what: each push from a sender, the answer queued and what
// changed.
TEST_F(MecfCmdTest, RightsTable) {
    // With one own camera, only the first camera name can be taken from a push.
    ASSERT_EQ(Mecf_ParamSet_CamCount(1), COS_OK);
    // Only content push is marked supported, so S_PUSH can be applied while S_EMAIL cannot.
    ASSERT_EQ(Mecf_ServiceSupportPut(MECF_KEYID_OWNER, EN_MECF_SRV_CONTENT_PUSH), COS_OK);
    ClearJobs();
    // No case uses UINT32_MAX as a response type, so it marks the cases that must queue no job at
    // all.
    const uint64_t none = UINT32_MAX;  // no answer expected
    const struct {
        const char *what;
        uint64_t from;
        uint64_t cid;
        uint32_t type;
        std::string ct;
        uint64_t rt;
    } cases[] = {
        {"devinfo", kViewer, kOwnCid, 5, R"({"name":"hall","language":"3","bind_mid":"m9","country_id":"c9"})", 0},
        {"cam names", kViewer, kOwnCid, 1, R"({"camera_info":{"count":"3","infos":[{"name":"door"},{"name":"x"}]}})",
         0},
        {"service", kViewer, kOwnCid, 6,
         R"({"service":{"S_PUSH":{"flag":"1","token":"tok-secret"},"S_EMAIL":{"flag":"1","email":"e@x"}}})", 0},
        {"auth", kViewer, kOwnCid, 0, R"({"cpass":"stolen","user":"eve","dev_regist":"0"})", 3},
        {"support", kViewer, kOwnCid, 7, R"({"business":{}})", 3},
        {"mic", kViewer, kOwnCid, 2, R"({"mic_info":{"count":"1"}})", 3},
        {"storage", kViewer, kOwnCid, 3, R"({"storage":{"record_mode":"1"}})", 3},
        {"wlan", kViewer, kOwnCid, 4, R"({"wlan_info":{"type":"1"}})", 3},
        {"not authenticated", kGuest, kOwnCid, 5, R"({"name":"guest"})", 7},
        {"other peer", kViewer, kGuest, 5, R"({"name":"over"})", none},
        {"all bits", kViewer, MECF_KEYID_OWNER, 5, R"({"name":"all"})", none},
        {"zero", kViewer, 0, 5, R"({"name":"zero"})", none},
        {"stranger", kStranger, kOwnCid, 5, R"({"name":"stranger"})", none},
    };
    // Reading the table: RT 0 applies the push; RT 3 refuses blocks 0, 7, 2, 3 and 4 even from an
    // authenticated peer; RT 7 answers the unauthenticated guest. A push naming another peer, all
    // bits, zero, or coming from an unknown sender gets no answer.
    for (const auto &c : cases) {
        ClearJobs();
        Recv(c.from, Push(c.cid, c.type, c.ct));
        // The answer job is keyed by the sender, not by the CID the push named.
        const stru_MECF_CMD rsp = JobOf(EN_MECF_CMD_METHOD_PUSH_RSP, c.from);
        if (c.rt == none) {
            EXPECT_TRUE(Jobs().empty()) << c.what;
        } else {
            EXPECT_EQ(rsp.uiMethod, EN_MECF_CMD_METHOD_PUSH_RSP) << c.what;
            EXPECT_EQ(rsp.uiRspType, c.rt) << c.what;
            EXPECT_EQ(rsp.uiMsgId, 5u) << c.what;
            // uiContent echoes the block type, so each answer names the block it settles.
            EXPECT_EQ(rsp.uiContent, c.type) << c.what;
        }
    }
    // Only members a viewer may set were written. Of the devinfo, name and language changed, but
    // bind_mid and country_id did not. Only camera 0 was renamed, and the pushed count 3 did not
    // raise cam_count. The push flag and token were taken, while e-mail, unsupported here, stayed
    // empty. cpass is still SetUp's "cp".
    stru_MECF_KEYID_INF &own = g_stMecfMgr.stOwnerInf;
    EXPECT_STREQ(own.stDevInf.name, "hall");
    EXPECT_EQ(own.stDevInf.language, 3u);
    EXPECT_STREQ(own.stDevInf.bind_mid, "");
    EXPECT_STREQ(own.stDevInf.country_id, "");
    EXPECT_STREQ(own.stAbility.astCam[0].name, "door");
    EXPECT_STREQ(own.stAbility.astCam[1].name, "");  // above the own camera count
    EXPECT_EQ(own.stAbility.cam_count, 1u);
    EXPECT_EQ(own.stService.stPush.uiUser, 1u);
    EXPECT_STREQ(own.stService.push_token, "tok-secret");
    EXPECT_EQ(own.stService.stEmail.uiSupport, 0u);  // not supported here: untouched
    EXPECT_STREQ(own.stService.email, "");
    EXPECT_STREQ(own.stCertificate.cpass, "cp");
    EXPECT_STREQ(own.stCertificate.user, "");
    // The token never reaches the run log.
    EXPECT_EQ(log_.Count("tok-secret"), 0u);
}

// A peer known only from its own word (a direct connection's slot test) is
// refused the own settings, leaves nothing on disk, and is bounded apart;
// once vouched for, its pushes work.
TEST_F(MecfCmdTest, APeerNobodyVouchedForHasNoRightsAndNoFiles) {
    // A direct peer's key id, added as unvouched; it is used to show that pushes about the own
    // device are refused and that nothing it sends reaches the disk.
    constexpr uint64_t kDirect = 2004;
    ASSERT_EQ(Mecf_ParamSet_CamCount(1), COS_OK);
    ASSERT_EQ(Mecf_AddUnvouchedKeyId(kDirect, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    EXPECT_EQ(Mecf_KeyIdIsUnvouched(kDirect), 1u);
    // An unvouched record cannot be marked authenticated, so its pushes meet the same RT 7 as the
    // unauthenticated guest's.
    EXPECT_NE(Mecf_SetAuthStatus(kDirect, 1, 0), COS_OK);
    const struct {
        uint32_t type;
        const char *ct;
    } pushes[] = {{5, R"({"name":"PWNED"})"}, {1, R"({"camera_info":{"infos":[{"name":"PWNED"}]}})"}};
    for (const auto &p : pushes) {
        ClearJobs();
        Recv(kDirect, Push(kOwnCid, p.type, p.ct));
        EXPECT_EQ(JobOf(EN_MECF_CMD_METHOD_PUSH_RSP, kDirect).uiRspType, 7u) << p.type;
    }
    stru_MECF_KEYID_INF &own = g_stMecfMgr.stOwnerInf;
    EXPECT_STRNE(own.stDevInf.name, "PWNED");
    EXPECT_STRNE(own.stAbility.astCam[0].name, "PWNED");
    // What it says of itself stays in memory.
    Recv(kDirect, Push(kDirect, 5, R"({"name":"mine"})"));
    char path[MECF_PATH_LEN] = {};
    ASSERT_EQ(Mecf_GetKeyIdPath(kDirect, path), COS_OK);
    EXPECT_FALSE(std::filesystem::exists(path));

    // More of them push out only their own oldest, never a vouched peer.
    for (uint64_t k = 70000; k < 70000 + MECF_KEYID_UNVOUCHED_MAX; ++k) {
        ASSERT_EQ(Mecf_AddUnvouchedKeyId(k, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    }
    EXPECT_EQ(Mecf_MemKeyIdIsExist(kDirect), 0u);
    EXPECT_EQ(Mecf_MemKeyIdIsExist(70000 + MECF_KEYID_UNVOUCHED_MAX - 1), 1u);
    EXPECT_EQ(Mecf_MemKeyIdIsExist(kViewer), 1u);
    EXPECT_EQ(Mecf_MemKeyIdIsExist(kGuest), 1u);

    // Vouched for: a full record whose pushes work.
    ASSERT_EQ(Mecf_AddKeyId(70001, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    EXPECT_EQ(Mecf_KeyIdIsUnvouched(70001), 0u);
    ASSERT_EQ(Mecf_SetAuthStatus(70001, 1, 0), COS_OK);
    ClearJobs();
    Recv(70001, Push(kOwnCid, 5, R"({"name":"hall2"})"));
    EXPECT_EQ(JobOf(EN_MECF_CMD_METHOD_PUSH_RSP, 70001).uiRspType, 0u);
    EXPECT_STREQ(own.stDevInf.name, "hall2");
}

// A record made only for a visit leaves memory (and the attention list)
// when the visit is over, and so does one nobody vouched for; a record a
// keeper vouched for stays, whichever add came first, and so does the own
// record.
TEST_F(MecfCmdTest, AVisitsRecordGoesWhenTheVisitIsOverAKeepersStays) {
    constexpr uint64_t kVisitor = 81001, kKept = 81002, kKeptLater = 81003, kDirect = 81004;
    // Taken as a baseline, since the base fixture may already hold entries in the attention list.
    const uint32_t attention = Mecf_MemAttentionCount();
    ASSERT_EQ(Mecf_AddVisitorKeyId(kVisitor, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    ASSERT_EQ(Mecf_AddKeyId(kKept, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    ASSERT_EQ(Mecf_AddVisitorKeyId(kKept, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    ASSERT_EQ(Mecf_AddVisitorKeyId(kKeptLater, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    ASSERT_EQ(Mecf_AddKeyId(kKeptLater, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    ASSERT_EQ(Mecf_AddUnvouchedKeyId(kDirect, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    EXPECT_EQ(Mecf_MemAttentionCount(), attention + 3);

    const struct {
        uint64_t key;
        uint32_t rc;
        uint32_t exists;
    } ends[] = {{kVisitor, COS_OK, 0}, {kKept, COS_ERR, 1}, {kKeptLater, COS_ERR, 1},
                {kDirect, COS_OK, 0},  {9999, COS_ERR, 0},  {MECF_KEYID_OWNER, COS_ERR, 0}};
    // Ending a visit removes only a visitor-only or unvouched record. A record also added by
    // Mecf_AddKeyId stays in either order of adds, and an unknown id and the owner are refused.
    // The owner's existence is not checked through Mecf_MemKeyIdIsExist.
    for (const auto &e : ends) {
        EXPECT_EQ(Mecf_RmvVisitorKeyId(e.key), e.rc) << e.key;
        if (e.key != MECF_KEYID_OWNER) EXPECT_EQ(Mecf_MemKeyIdIsExist(e.key), e.exists) << e.key;
    }
    // Two above the baseline: the kept records remain counted after the visits end.
    EXPECT_EQ(Mecf_MemAttentionCount(), attention + 2);
    // Back for another visit: a record of its own again.
    ASSERT_EQ(Mecf_AddVisitorKeyId(kVisitor, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    EXPECT_EQ(Mecf_MemKeyIdIsExist(kVisitor), 1u);
    EXPECT_EQ(Mecf_RmvVisitorKeyId(kVisitor), COS_OK);
}

// Made-up peers that come and go hold a bounded number of records, whether
// a few CIDs come back in turn or each is new; the removed record of a
// vouched visitor still waits out its dirty age, then goes with the rest.
TEST_F(MecfCmdTest, MadeUpPeersHoldBoundedRecordsAVouchedVisitorsWaitsItsAge) {
    constexpr uint64_t kVisitor = 82001;
    // Ending this visit does not free the record at once; it is moved to the dirty list, which
    // waiting scans under the lock.
    ASSERT_EQ(Mecf_AddVisitorKeyId(kVisitor, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    ASSERT_EQ(Mecf_RmvVisitorKeyId(kVisitor), COS_OK);
    auto waiting = [](uint64_t key) {
        MecfLockGuard lock;
        bool found = false;
        Mecf_ListEach<stru_MECF_KEYID_INF>(&g_stMecfMgr.stDirtyList,
                                           [&](stru_MECF_KEYID_INF *p) { found = found || p->ullKeyId == key; });
        return found;
    };
    ASSERT_TRUE(waiting(kVisitor));
    // Baselines for the bounds below, since earlier records count toward both lists.
    const uint32_t live = Mecf_MemKeyIdCount(), dirty = Mecf_MemDirtyCount();

    const struct {
        const char *name;
        uint64_t first, cycle;  // CIDs first .. first + cycle - 1 in turn
    } floods[] = {{"48 in turn", 90000, 48}, {"each new", 100000, 4000}};
    for (const auto &f : floods) {
        for (uint64_t i = 0; i < 4000; ++i) {
            // For example, with cycle 48, i = 50 gives CID 90002, which was already added at i =
            // 2.
            const uint64_t cid = f.first + i % f.cycle;
            ASSERT_EQ(Mecf_AddUnvouchedKeyId(cid, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
            // Every second add is followed by ending its visit, which feeds the dirty list.
            if (i % 2 == 0) EXPECT_EQ(Mecf_RmvVisitorKeyId(cid), COS_OK);  // this one's peer went
        }
        // Both the live and the dirty records of unvouched ids stay within their caps over the
        // baselines, whichever flood ran.
        EXPECT_LE(Mecf_MemKeyIdCount(), live + MECF_KEYID_UNVOUCHED_MAX) << f.name;
        EXPECT_LE(Mecf_MemDirtyCount(), dirty + MECF_DIRTY_UNVOUCHED_MAX) << f.name;
        // The flood's evictions never reach the vouched visitor's dirty record.
        EXPECT_TRUE(waiting(kVisitor)) << f.name;
    }
    // The dirty passes free the rest once they are old enough, as before.
    for (uint32_t i = 0; i <= MECF_DIRTY_AGE_MAX; ++i) Mecf_MemDirtyRmvProc(&g_stMecfMgr);
    EXPECT_TRUE(waiting(kVisitor));
    // One more pass frees every dirty record, the visitor's included, so the dirty count falls to
    // 0.
    Mecf_MemDirtyRmvProc(&g_stMecfMgr);
    EXPECT_EQ(Mecf_MemDirtyCount(), 0u);
    // Back for another visit: served as before.
    ASSERT_EQ(Mecf_AddVisitorKeyId(kVisitor, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    EXPECT_EQ(Mecf_MemKeyIdIsExist(kVisitor), 1u);
}

// A made-up peer's record stays in memory also when it is written after the
// cap or a visit's end took it out (the key id then has no record), and its
// coming on line enters nothing in the attention list.
TEST_F(MecfCmdTest, AMadeUpPeersRecordNeverReachesTheDisk) {
    constexpr uint64_t kDirect = 83001;
    const uint32_t attention = Mecf_MemAttentionCount();
    ASSERT_EQ(Mecf_AddUnvouchedKeyId(kDirect, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    // Coming on line must leave the attention list count unchanged for an unvouched id.
    EXPECT_EQ(Mecf_SetOnlineStatus(kDirect, EN_MECF_ONLINE_STATUS_ONLINE), COS_OK);
    EXPECT_EQ(Mecf_MemAttentionCount(), attention);
    {
        // Holds the record the way a writer does, so it is still in hand after the key id's record
        // is removed below.
        const MecfRecordHold r(kDirect);  // as a writer holds it
        ASSERT_TRUE(r);
        ASSERT_EQ(Mecf_RmvVisitorKeyId(kDirect), COS_OK);
        ASSERT_EQ(Mecf_MemKeyIdIsExist(kDirect), 0u);
        // Writing a held record whose key id no longer exists in memory is refused by both file
        // syncs.
        EXPECT_NE(Mecf_SyncFileEngServiceInf(r.get()), COS_OK);
        EXPECT_NE(Mecf_SyncFileBusStatus(r.get()), COS_OK);
    }
    char path[MECF_PATH_LEN] = {};
    ASSERT_EQ(Mecf_GetKeyIdPath(kDirect, path), COS_OK);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MecfCmdTest, AppliedOwnChangeIsRoutedOnAndAnswered) {
    // Message id 44 is chosen so that the answer can be told apart by its ID.
    Recv(kViewer, Push(kOwnCid, 5, R"({"name":"hall"})", 44));
    const std::vector<std::string> calls = MecfCalls();
    // The apply step is recorded as one command add and one sync add for the own key; each is
    // counted exactly once.
    EXPECT_EQ(MecfCount(calls, "Mecf_CmdAdd(" + kOwnKey + ",1,1,5,0,0)"), 1u);
    EXPECT_EQ(MecfCount(calls, "Mecf_SyncAdd(" + kOwnKey + ",5,8191,13)"), 1u);
    Pass(2);
    std::map<uint64_t, std::vector<std::string>> by;
    for (const Sent &s : TakeSent()) by[s.to].push_back(s.text);
    ASSERT_FALSE(by[kViewer].empty());
    // The sender's first send is the answer: MD 2 with the own CID, the push's ID 44, and RT 0.
    EXPECT_EQ(by[kViewer][0], R"({"MD":2,"CID":"1001","ID":"44","UT":"5","PID":"0","RT":"0"})");
    // The broadcast reaches every peer, the sender included.
    for (uint64_t k : {kViewer, kGuest, kPeer}) {
        bool pushed = false;
        for (const std::string &t : by[k]) pushed = pushed || (Member(t, "MD") == "1" && Member(t, "UT") == "5");
        EXPECT_TRUE(pushed) << k;
    }
}

TEST_F(MecfCmdTest, PeerCertificateTakesOnlyItsPushMembers) {
    {
        // Preset values that the push below tries to change, to show that they are kept.
        MecfLockGuard lock;
        stru_MECF_CERTIFICATE &c = Mecf_MemKeyIdGet(kViewer)->stCertificate;
        snprintf(c.user, sizeof(c.user), "alice");
        c.auth_status = 1;
        c.dev_regist = 1;
    }
    // A type 0 push about the sender itself, naming a different cid and a set of certificate
    // members.
    Recv(kViewer, Push(kViewer, 0,
                       R"({"cid":"9","app_id":"app2","info_serv":"i2","user":"eve","user_pwd":"pw","dev_regist":"0",)"
                       R"("auth_status":"0","cpass":"cp2"})"));
    MecfLockGuard lock;
    const stru_MECF_CERTIFICATE &c = Mecf_MemKeyIdGet(kViewer)->stCertificate;
    // Only app_id and info_serv are taken. The user, password, cpass, auth status and registration
    // stay as they were, and cid becomes the record's own key, not "9".
    EXPECT_STREQ(c.app_id, "app2");
    EXPECT_STREQ(c.info_serv, "i2");
    EXPECT_STREQ(c.user, "alice");
    EXPECT_STREQ(c.user_pwd, "");
    EXPECT_STREQ(c.cpass, "");
    EXPECT_EQ(c.auth_status, 1u);
    EXPECT_EQ(c.dev_regist, 1u);
    EXPECT_EQ(c.cid, kViewer);
    EXPECT_TRUE(Jobs().empty());  // about itself: no answer
}

TEST_F(MecfCmdTest, GetIsAnsweredOnlyForAnotherSign) {
    char sign[MECF_CMD_SIGN_LEN];
    // A GET whose HS equals the own sign for block 5 needs no answer, and none is queued.
    ASSERT_EQ(Mecf_ParamGet_Sign(MECF_KEYID_OWNER, 5, sign), COS_OK);
    const std::string same =
        std::string(R"({"MD":4,"CID":"2002","ID":"3","UT":"5","PV":"3.3.2","HS":")") + sign + "\"}";
    EXPECT_EQ(Recv(kViewer, same), COS_OK);
    EXPECT_TRUE(Jobs().empty());
    // The peer's PV is still recorded as its SDK version.
    EXPECT_STREQ(Mecf_ParamGet_SDKVersion(kViewer), "3.3.2");
    EXPECT_EQ(Recv(kViewer, R"({"MD":4,"CID":"2002","ID":"3","UT":"5","HS":"0"})"), COS_OK);
    // HS "0" differs from the own sign, so one answer goes out: MD 5 to the viewer, with the same
    // ID 3, RT 1, and a CT holding the own cid.
    Pass(2);
    const std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kViewer);
    EXPECT_EQ(Member(sent[0].text, "MD"), "5");
    EXPECT_EQ(Member(sent[0].text, "ID"), "3");
    EXPECT_EQ(Member(sent[0].text, "RT"), "1");
    EXPECT_NE(Member(sent[0].text, "CT").find("\"cid\":\"1001\""), std::string::npos);
    // A GET about another device is no GET of the sender's.
    EXPECT_EQ(Recv(kViewer, R"({"MD":4,"CID":"2003","ID":"3","UT":"5","HS":"0"})"), COS_ERR);
}

TEST_F(MecfCmdTest, BusinessPushGoesToTheModuleHook) {
    // The module double answers for id 40 with the members "on":"1".
    ASSERT_EQ(mecf_doubles::RegisterModule(40, "B_TIMERECORD", R"("on":"1")"), COS_OK);
    // Marks module 40 as supported for the own device, the precondition for the push to reach its
    // hook.
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_TIMERECORD", 40, 1, 0), COS_OK);
    MecfCalls();
    // A bus push names the module in PID and carries its members in CT.
    Recv(kViewer, R"({"MD":1,"CID":"1001","ID":"8","PID":"40","RT":"1","CT":{"on":"0"}})");
    const std::vector<std::string> calls = MecfCalls();
    // The hook receives the module id, the own key and the CT object as printed text.
    EXPECT_EQ(MecfCount(calls, "hook_dl(40," + kOwnKey + ",0,1,{\"on\":\"0\"})"), 1u);
    EXPECT_EQ(JobOf(EN_MECF_CMD_METHOD_PUSH_RSP, kViewer).uiRspType, 0u);
    // A unit this device does not support is answered 3 and not handed on.
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_TIMERECORD", 40, 0, 0), COS_OK);
    ClearJobs();
    MecfCalls();
    Recv(kViewer, R"({"MD":1,"CID":"1001","ID":"9","PID":"40","RT":"1","CT":{"on":"1"}})");
    EXPECT_EQ(MecfCount(MecfCalls(), "hook_dl("), 0u);
    EXPECT_EQ(JobOf(EN_MECF_CMD_METHOD_PUSH_RSP, kViewer).uiRspType, 3u);
}

TEST_F(MecfCmdTest, BusinessGetComparesTheModulesSign) {
    // The module double writes the same text as its sign and as its members.
    ASSERT_EQ(mecf_doubles::RegisterModule(40, "B_TIMERECORD", R"("on":"1")"), COS_OK);
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_TIMERECORD", 40, 1, 0), COS_OK);
    ClearJobs();
    // HS equal to the module's text counts as the same sign, so no job is queued.
    EXPECT_EQ(Recv(kViewer, R"({"MD":4,"CID":"2002","ID":"3","PID":"40","HS":"\"on\":\"1\""})"), COS_OK);
    EXPECT_TRUE(Jobs().empty());
    // A sign that only starts like the module's is another sign.
    EXPECT_EQ(Recv(kViewer, R"({"MD":4,"CID":"2002","ID":"4","PID":"40","HS":"\"on\":\"1\"x"})"), COS_OK);
    Pass(2);
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The answer carries the own CID, the GET's ID 4, PID 40, RT 1, and the module's members
    // wrapped as CT.
    EXPECT_EQ(sent[0].text, R"({"MD":5,"CID":"1001","ID":"4","PID":"40","RT":"1","CT":{"on":"1"}})");
    // Not supported here: answered 3, without content.
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_TIMERECORD", 40, 0, 0), COS_OK);
    // Any HS gets RT 3 once the module is unsupported.
    EXPECT_EQ(Recv(kViewer, R"({"MD":4,"CID":"2002","ID":"5","PID":"40","HS":"x"})"), COS_OK);
    Pass(2);
    sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, R"({"MD":5,"CID":"1001","ID":"5","PID":"40","RT":"3"})");
}

TEST_F(MecfCmdTest, GetAnswerFillsOnlyTheSendersCopy) {
    // An answer about the sender itself updates the sender's copy of the device name.
    EXPECT_EQ(Recv(kViewer, R"({"MD":5,"CID":"2002","ID":"3","UT":"5","RT":"1","CT":{"name":"viewer-2"}})"),
              COS_OK);
    EXPECT_STREQ(Mecf_ParamGet_DevName(kViewer), "viewer-2");
    // An answer naming kGuest's CID, sent by kViewer, is refused and leaves kGuest's name empty.
    EXPECT_EQ(Recv(kViewer, R"({"MD":5,"CID":"2003","ID":"3","UT":"5","RT":"1","CT":{"name":"guest-2"}})"),
              COS_ERR);
    EXPECT_STREQ(Mecf_ParamGet_DevName(kGuest), "");
    EXPECT_TRUE(Jobs().empty());  // nothing answers an answer
}

// ---- handshake ----

TEST_F(MecfCmdTest, HandshakeQueuesEngineAndUnitGets) {
    ASSERT_EQ(mecf_doubles::RegisterModule(40, "B_TIMERECORD", "x"), COS_OK);
    ASSERT_EQ(mecf_doubles::RegisterModule(41, "B_SENSOR", "y"), COS_OK);
    // One GET is queued for each engine block and each registered module.
    ASSERT_EQ(Mecf_Cmd_HandShake(kViewer), COS_OK);
    std::vector<uint32_t> eng, bus;
    for (const stru_MECF_CMD &j : Jobs()) {
        EXPECT_EQ(j.uiMethod, EN_MECF_CMD_METHOD_GET);
        EXPECT_EQ(j.ullKeyId, kViewer);
        (j.uiKind == EN_MECF_CFG_KIND_ENG ? eng : bus).push_back(j.uiContent);
    }
    // Engine blocks 0 through 6, in queue order.
    EXPECT_EQ(eng, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(bus, (std::vector<uint32_t>{40, 41}));
    // Queued again: merged, not doubled.
    ASSERT_EQ(Mecf_Cmd_HandShake(kViewer), COS_OK);
    EXPECT_EQ(Jobs().size(), 9u);
}

// ---- jobs ----

TEST_F(MecfCmdTest, RetryScheduleAndGiveUp) {
    // Every send fails from here on, so each try only shows up as a count in g_attempts.
    g_fail = true;
    g_attempts.clear();
    ASSERT_EQ(Mecf_CmdAdd(kViewer, EN_MECF_CMD_METHOD_GET, EN_MECF_CFG_KIND_ENG, 5, 0, 0), COS_OK);
    ASSERT_EQ(Mecf_CmdAdd(kGuest, EN_MECF_CMD_METHOD_PUSH, EN_MECF_CFG_KIND_ENG, 5, 0, 0), COS_OK);
    // Passes at which each job tried to send.
    std::map<uint64_t, std::vector<uint32_t>> tries;
    // Over 4100 passes the GET tries at passes 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024 and 2024,
    // then is dropped. The push goes on at 3024 and 4024; its next try, at 5024, falls after the
    // last pass.
    for (uint32_t pass = 1; pass <= 4100; ++pass) {
        const std::map<uint64_t, uint32_t> before = g_attempts;
        Pass();
        for (uint64_t k : {kViewer, kGuest}) {
            if (g_attempts[k] != (before.count(k) ? before.at(k) : 0u)) tries[k].push_back(pass);
        }
    }
    auto gaps = [](const std::vector<uint32_t> &v) {
        std::vector<uint32_t> g;
        for (size_t i = 1; i < v.size(); ++i) g.push_back(v[i] - v[i - 1]);
        return g;
    };
    // The wait doubles from 2 until 512, then is capped at 1000.
    const std::vector<uint32_t> want = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1000};
    ASSERT_FALSE(tries[kViewer].empty());
    EXPECT_EQ(tries[kViewer].front(), 2u);  // a new job goes out at the second pass
    EXPECT_EQ(gaps(tries[kViewer]), want);
    // The GET to the off-line peer was given up; the push keeps its retries.
    EXPECT_EQ(JobOf(EN_MECF_CMD_METHOD_GET, kViewer).uiMethod, 0u);
    std::vector<uint32_t> pushWant = want;
    // The push keeps retrying at the cap: two more gaps of 1000 fit in the window.
    pushWant.insert(pushWant.end(), {1000, 1000});
    EXPECT_EQ(gaps(tries[kGuest]), pushWant);
    EXPECT_EQ(JobOf(EN_MECF_CMD_METHOD_PUSH, kGuest).uiState, EN_MECF_TASK_STATE_NEED);
    EXPECT_GT(log_.Count("Retry Many Times And Peer OFF Line Not Need Restart"), 0u);
}

TEST_F(MecfCmdTest, UnansweredPushGoesAgainAfter120sAndRt3EndsIt) {
    ASSERT_EQ(Mecf_CmdAdd(kViewer, EN_MECF_CMD_METHOD_PUSH, EN_MECF_CFG_KIND_ENG, 5, 0, 0), COS_OK);
    // The push is sent once and then waits in DONE for its answer.
    Pass(2);
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Member(sent[0].text, "CID"), "2002");
    EXPECT_EQ(JobOf(EN_MECF_CMD_METHOD_PUSH, kViewer).uiState, EN_MECF_TASK_STATE_DONE);
    // No resend within 119 seconds.
    MecfFakeClock::Advance(119);
    Pass();
    EXPECT_TRUE(TakeSent().empty());
    // At 120 seconds the pass raises notice 5 for the peer and queues the push again; the pass
    // after that sends it.
    MecfFakeClock::Advance(1);
    Pass();  // time-out: notice 5, queued again
    EXPECT_EQ(MecfCount(MecfCalls(), "listener_err(2002,0,0,5)"), 1u);
    Pass();
    sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The resend's ID is read from the text, so the answer below matches it.
    const uint32_t id = static_cast<uint32_t>(std::stoul(Member(sent[0].text, "ID")));
    // Not supported there: the push ends with one notice 6.
    EXPECT_EQ(Recv(kViewer, R"({"MD":2,"CID":"2002","ID":")" + std::to_string(id) + R"(","UT":"5","RT":"3"})"),
              COS_OK);
    EXPECT_EQ(MecfCount(MecfCalls(), "listener_err(2002,0,0,6)"), 1u);
    // Later passes send nothing, leave no job, and raise no further notice.
    MecfFakeClock::Advance(500);
    Pass(3);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_TRUE(Jobs().empty());
    EXPECT_EQ(MecfCount(MecfCalls(), "listener_err("), 0u);
}

// Mecf_CmdPushSetOver by job state, response type and message id.
TEST_F(MecfCmdTest, SettleMatrix) {
    const struct {
        uint32_t state;
        uint32_t rt;
        bool sameId;
        uint32_t wantState;
        int notice;  // 0 none
        bool restarted;
    } cases[] = {
        {EN_MECF_TASK_STATE_DONE, 0, true, EN_MECF_TASK_STATE_OVER, 0, false},
        {EN_MECF_TASK_STATE_DONE, 0, false, EN_MECF_TASK_STATE_DONE, 0, false},
        {EN_MECF_TASK_STATE_NEED, 0, true, EN_MECF_TASK_STATE_NEED, 0, false},
        {EN_MECF_TASK_STATE_BUSY, 0, true, EN_MECF_TASK_STATE_OVER, 0, false},  // answered before the send returned
        {EN_MECF_TASK_STATE_BUSY, 0, false, EN_MECF_TASK_STATE_BUSY, 0, false},
        {EN_MECF_TASK_STATE_DONE, 7, true, EN_MECF_TASK_STATE_NEED, 7, true},
        {EN_MECF_TASK_STATE_DONE, 7, false, EN_MECF_TASK_STATE_NEED, 7, true},
        {EN_MECF_TASK_STATE_BUSY, 7, true, EN_MECF_TASK_STATE_NEED, 7, true},
        {EN_MECF_TASK_STATE_NEED, 7, true, EN_MECF_TASK_STATE_NEED, 7, false},
        {EN_MECF_TASK_STATE_OVER, 7, true, EN_MECF_TASK_STATE_OVER, 7, false},
        {EN_MECF_TASK_STATE_DONE, 3, true, EN_MECF_TASK_STATE_OVER, 6, false},
        {EN_MECF_TASK_STATE_NEED, 3, false, EN_MECF_TASK_STATE_OVER, 6, false},
    };
    for (const auto &c : cases) {
        ClearJobs();
        ASSERT_EQ(Mecf_CmdAdd(kViewer, EN_MECF_CMD_METHOD_PUSH, EN_MECF_CFG_KIND_ENG, 5, 0, 0), COS_OK);
        {
            MecfLockGuard lock;
            // The job just added is the list's only node.
            auto *j = static_cast<stru_MECF_CMD *>(g_stMecfMgr.stCmdList.pstHead->pvData);
            // Preset values, so that a restart shows as interval MECF_CMD_INTERVAL_MAX and tick 0
            // instead of 995 and 4.
            j->uiState = c.state;
            j->uiMsgId = 30;
            j->uiTick = 4;
            j->uiInterval = 995;
        }
        MecfCalls();
        // Settles for kViewer, kind 0 and block 5, with id 30 to match the preset message id or 31
        // not to.
        ASSERT_EQ(Mecf_CmdPushSetOver(kViewer, 0, 5, c.rt, c.sameId ? 30 : 31), COS_OK);
        const stru_MECF_CMD j = Jobs().at(0);
        EXPECT_EQ(j.uiState, c.wantState) << c.state << " " << c.rt << " " << c.sameId;
        EXPECT_EQ(j.uiInterval, c.restarted ? MECF_CMD_INTERVAL_MAX : 995u) << c.state << " " << c.rt;
        EXPECT_EQ(j.uiTick, c.restarted ? 0u : 4u);
        EXPECT_EQ(MecfCount(MecfCalls(), "listener_err(2002,0,0,"), c.notice != 0 ? 1u : 0u);
    }
    // An answer about another peer's push settles nothing of this one.
    ClearJobs();
    ASSERT_EQ(Mecf_CmdAdd(kViewer, EN_MECF_CMD_METHOD_PUSH, EN_MECF_CFG_KIND_ENG, 5, 0, 0), COS_OK);
    // The RT 3 answer comes from kGuest about kViewer's CID, so it is refused and the job stays
    // NEED.
    EXPECT_EQ(Recv(kGuest, R"({"MD":2,"CID":"2002","ID":"0","UT":"5","RT":"3"})"), COS_ERR);
    EXPECT_EQ(Jobs().at(0).uiState, EN_MECF_TASK_STATE_NEED);
}

TEST_F(MecfCmdTest, BroadcastMessageIds) {
    ASSERT_EQ(mecf_doubles::RegisterModule(40, "B_TIMERECORD", R"("on":"1")"), COS_OK);
    // Naming the owner key as target makes each add a broadcast to every peer.
    ASSERT_EQ(Mecf_CmdAdd(MECF_KEYID_OWNER, EN_MECF_CMD_METHOD_PUSH, EN_MECF_CFG_KIND_BUS, 40, 0, 0), COS_OK);
    ASSERT_EQ(Mecf_CmdAdd(MECF_KEYID_OWNER, EN_MECF_CMD_METHOD_PUSH, EN_MECF_CFG_KIND_ENG, 5, 0, 0), COS_OK);
    Pass(2);
    std::map<uint64_t, int> busTo;
    std::vector<std::string> engIds;
    for (const Sent &s : TakeSent()) {
        EXPECT_EQ(Member(s.text, "CID"), "1001");
        if (Member(s.text, "PID") == "40") {
            // Bus pushes carry ID "0" and the module's members.
            EXPECT_EQ(Member(s.text, "ID"), "0");
            EXPECT_EQ(Member(s.text, "CT"), R"({"on":"1"})");
            ++busTo[s.to];
        } else {
            EXPECT_EQ(Member(s.text, "UT"), "5");
            engIds.push_back(Member(s.text, "ID"));
        }
    }
    // Each of the three peers receives exactly one bus push.
    EXPECT_EQ(busTo, (std::map<uint64_t, int>{{kPeer, 1}, {kViewer, 1}, {kGuest, 1}}));
    ASSERT_EQ(engIds.size(), 3u);
    std::sort(engIds.begin(), engIds.end());
    // The three engine pushes of the broadcast carry three distinct message ids.
    EXPECT_EQ(std::unique(engIds.begin(), engIds.end()), engIds.end());
    EXPECT_TRUE(Jobs().empty());  // broadcasts wait for no answer
}

TEST_F(MecfCmdTest, AnOversizedPushIsNotSent) {
    // 3990 bytes of value push the built text past the 4000 limit, so no build succeeds.
    ASSERT_EQ(mecf_doubles::RegisterModule(40, "B_TIMERECORD", "\"big\":\"" + std::string(3990, 'b') + "\""),
              COS_OK);
    ASSERT_EQ(Mecf_CmdAdd(kViewer, EN_MECF_CMD_METHOD_PUSH, EN_MECF_CFG_KIND_BUS, 40, 0, 0), COS_OK);
    ASSERT_EQ(Mecf_CmdAdd(MECF_KEYID_OWNER, EN_MECF_CMD_METHOD_PUSH, EN_MECF_CFG_KIND_BUS, 40, 0, 0), COS_OK);
    Pass(2);
    EXPECT_TRUE(TakeSent().empty());
    // The push to one peer stays to be retried; the broadcast skipped every peer.
    EXPECT_EQ(JobOf(EN_MECF_CMD_METHOD_PUSH, kViewer).uiState, EN_MECF_TASK_STATE_NEED);
    EXPECT_EQ(JobOf(EN_MECF_CMD_METHOD_PUSH, MECF_KEYID_OWNER).uiMethod, 0u);
}

TEST_F(MecfCmdTest, VersionNoticeSendsTheOwnCertificateOnce) {
    {
        MecfLockGuard lock;
        // Presets that make the next pass send a version notice to kViewer alone.
        g_stMecfMgr.stOwnerInf.uiVersionNtyCnt = 1;
        Mecf_MemKeyIdGet(kViewer)->uiVersionNtyPending = 1;
    }
    ASSERT_EQ(Mecf_ParamSet_User("alice", "pw-secret"), COS_OK);
    Pass(2);
    const std::vector<Sent> sent = TakeSent();
    // One send, UT 0 with the own CID, and it contains neither the password just set nor a cpass
    // member.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kViewer);
    EXPECT_EQ(Member(sent[0].text, "UT"), "0");
    EXPECT_EQ(Member(sent[0].text, "CID"), "1001");
    EXPECT_EQ(sent[0].text.find("pw-secret"), std::string::npos);
    EXPECT_EQ(sent[0].text.find("cpass"), std::string::npos);
}

TEST_F(MecfCmdTest, NoPassBeforeInitOrAfterDestroy) {
    // While destroyed, a job can still be queued, but no pass sends it.
    Mecf_Cmd_Destroy();
    ASSERT_EQ(Mecf_CmdAdd(kViewer, EN_MECF_CMD_METHOD_GET, EN_MECF_CFG_KIND_ENG, 5, 0, 0), COS_OK);
    Pass(3);
    EXPECT_TRUE(TakeSent().empty());
    ASSERT_EQ(Mecf_Cmd_Init(), COS_OK);
    // After a new init, the job queued before it goes out within two passes.
    Pass(2);
    EXPECT_EQ(TakeSent().size(), 1u);
    // Method 3 is refused by the add, just as MD 3 is refused when parsed.
    EXPECT_EQ(Mecf_CmdAdd(kViewer, 3, EN_MECF_CFG_KIND_ENG, 5, 0, 0), COS_ERR);
    // A bus job for module 99, which no test here registers, is refused with COS_ERR_PARAM.
    EXPECT_EQ(Mecf_CmdAdd(kViewer, EN_MECF_CMD_METHOD_GET, EN_MECF_CFG_KIND_BUS, 99, 0, 0), COS_ERR_PARAM);
}

}  // namespace
