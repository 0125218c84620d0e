// Certificate and ability accessors: every setter with a new value then the
// same value, refusals, the special setters, and what never reaches the log.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "mecf_doubles.h"
#include "mecf_test_util.h"

namespace {

constexpr uint64_t kPeer = 300;  // a peer of unknown version (class 0)
const std::string kPeerKey = std::to_string(kPeer);

// Signs and dirty counters of a record, to see exactly what a call raised.
struct Counters {
    std::array<uint32_t, 7> signs{};
    std::array<uint32_t, EN_MECF_FILE_NUM> dirty{};
    bool operator==(const Counters &) const = default;
};

// kNoSign equals the size of signs (7) and is never used as an index; a row uses it to say that no
// sign rises.
enum SignIx { kCert, kCam, kMic, kStorage, kWlan, kDevInf, kService, kNoSign };

// Reads a record's signs and dirty counters under the lock. The record pointer is used unchecked,
// so only keys with a record, the owner and kPeer, may be passed.
Counters Snapshot(uint64_t key) {
    MecfLockGuard lock;
    stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(key);
    Counters c;
    c.signs = {p->stCertificate.sign,    p->stAbility.cam_sign,  p->stAbility.mic_sign, p->stAbility.storage_sign,
               p->stAbility.wlan_sign,   p->stDevInf.sign,       p->stService.sign};
    for (uint32_t i = 0; i < EN_MECF_FILE_NUM; ++i) c.dirty[i] = p->auiDirty[i];
    return c;
}

using MecfParamTest = MecfPeerTest;

// What a routed change of the own record (UI) queues, and the same for the
// class-0 peer: push and upload.
std::vector<std::string> Routed(uint64_t key, uint32_t type, uint32_t content = 0) {
    // Expected calls for a routed change: a push, then an upload of the type with the given
    // content. The upload's need is 13 for the own record and 11 for the peer, so Routed(kPeer, 1)
    // gives "Mecf_CmdAdd(300,1,1,1,0,0)" and "Mecf_SyncAdd(300,1,0,11)".
    const std::string k = key == MECF_KEYID_OWNER ? kOwnKey : std::to_string(key);
    const std::string need = key == MECF_KEYID_OWNER ? "13" : "11";
    return {"Mecf_CmdAdd(" + k + ",1,1," + std::to_string(type) + ",0,0)",
            "Mecf_SyncAdd(" + k + "," + std::to_string(type) + "," + std::to_string(content) + "," + need + ")"};
}

// The listener call queued when a value of the given type changes, with 0 as its last argument.
std::vector<std::string> Change(uint64_t key, uint32_t type) {
    const std::string k = key == MECF_KEYID_OWNER ? kOwnKey : std::to_string(key);
    return {"listener_change(" + k + "," + std::to_string(type) + ",0)"};
}

// a is taken by value, so the result is a new list and neither input changes.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rows run in order on the same records, so each "From" value is what an earlier row left.
// OsType200 own changes from 3 to 4 because OsType own set 3, and CamCount200 peer starts from the
// peer's count of 1. Each setter runs twice. The first call must raise exactly its sign and dirty
// counter and queue its calls; the second must change nothing and queue nothing.
TEST_F(MecfParamTest, EverySetterNewThenSame) {
    const uint64_t own = MECF_KEYID_OWNER;
    const struct Row {
        const char *name;
        uint64_t key;
        std::function<uint32_t()> set;
        int sign;        // SignIx raised by 1, or kNoSign
        uint32_t file;   // dirty counter raised
        uint32_t dirty;  // by this much
        std::vector<std::string> calls;
        const char *changeText;  // logged on the change (nullptr: none checked)
        const char *sameText;    // logged on the repeat (nullptr: nothing)
    } rows[] = {
        {"Symbol", own, [] { return Mecf_ParamSet_Symbol("sym1"); }, kCert, 0, 1, Change(own, 8),
         "CFG_OP Owner Symbol:sym1", "CFG_OP Owner Symbol:sym1"},
        {"CompanyId", own, [] { return Mecf_ParamSet_CompanyId("co1"); }, kNoSign, 0, 0, {},
         "CFG_OP Owner pucCompanyId:co1", "CFG_OP Owner pucCompanyId:co1"},
        {"CompanyKey", own, [] { return Mecf_ParamSet_CompanyKey("key1"); }, kNoSign, 0, 0, {}, "CFG_OP ", nullptr},
        {"AppId", own, [] { return Mecf_ParamSet_AppId("app1"); }, kNoSign, 0, 1, {}, "CFG_OP ", nullptr},
        {"AuthChangeFlag", own, [] { return Mecf_ParamSet_AuthChangeFlag(1); }, kCert, 0, 5, Routed(own, 0),
         "CFG_OP AuthChangeFlag Change From:0 To:1", "CFG_OP Set The Same AuthChangeFlag:1"},
        {"OsType own", own, [] { return Mecf_ParamSet_OsType(MECF_KEYID_OWNER, 3); }, kCert, 0, 1, Routed(own, 0),
         "OsType Change From:0 To:3", "Set The Same OsType:3"},
        {"OsType peer", kPeer, [] { return Mecf_ParamSet_OsType(kPeer, 3); }, kNoSign, 0, 1, {},
         "OsType Change From:0 To:3", "Set The Same OsType:3"},
        {"OsType200 own", own, [] { return Mecf_ParamSet200_OsType(MECF_KEYID_OWNER, 4); }, kCert, 0, 1, {},
         "CFG_OP OsType Change From:3 To:4", "CFG_OP Set The Same OsType:4"},
        {"Region own", own, [] { return Mecf_ParamSet_Region(MECF_KEYID_OWNER, 2, 3); }, kCert, 0, 1,
         Routed(own, 0), "Region Change From 0 0 To 2 3", "CFG_OP Set The Same Region:2  3"},
        {"Region peer", kPeer, [] { return Mecf_ParamSet_Region(kPeer, 2, 3); }, kCert, 0, 1, Routed(kPeer, 0),
         "Region Change From 0 0 To 2 3", "CFG_OP Set The Same Region:2  3"},
        {"CloudAddr", own, [] { return Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, "c.example"); }, kCert, 0, 1,
         Routed(own, 0), "Set CloudAddr From: To c.example", "Set The Same Cloud Addr :c.example"},
        {"InfoAddr peer", kPeer, [] { return Mecf_ParamSet_InfoAddr(kPeer, "i.example"); }, kNoSign, 0, 1,
         Routed(kPeer, 0), "Set :i.example", nullptr},
        {"AuthAddr", own, [] { return Mecf_ParamSet_AuthAddr(MECF_KEYID_OWNER, "a.example"); }, kCert, 0, 1,
         Routed(own, 0), "Set :a.example", nullptr},
        {"CommAddr", own, [] { return Mecf_ParamSet_CommAddr(MECF_KEYID_OWNER, "m.example"); }, kCert, 0, 1,
         Routed(own, 0), "Set :m.example", nullptr},
        {"UserAddr", own, [] { return Mecf_ParamSet_UserAddr(MECF_KEYID_OWNER, "u.example"); }, kCert, 0, 1,
         Routed(own, 0), "Set :u.example", nullptr},
        {"PushAddr", own, [] { return Mecf_ParamSet_PushAddr(MECF_KEYID_OWNER, "p.example"); }, kCert, 0, 1,
         Routed(own, 0), "Set :p.example", nullptr},
        {"RegistFlag", own, [] { return Mecf_ParamSet_RegistFlag(1); }, kCert, 0, 5, Routed(own, 0),
         "CFG_OP RegistFlag Change From:0 To:1", nullptr},
        {"CamCount", own, [] { return Mecf_ParamSet_CamCount(3); }, kCam, 1, 1, Routed(own, 1),
         "CFG_OP Cam Count Change From 1 To 3", "CFG_OP Set The Same Cam Count:3 "},
        {"CamCount200 peer", kPeer, [] { return Mecf_ParamSet200_CamCount(kPeer, 2); }, kNoSign, 1, 1, {},
         "CFG_OP Cam Count Change From 1 To 2", "CFG_OP Set The Same Cam Count:2 "},
        {"CamName own", own, [] { return Mecf_ParamSet_CamName(MECF_KEYID_OWNER, 1, "door"); }, kCam, 1, 1,
         Routed(own, 1), "Cam[1] Name Change From  To door", "Set The Same Cam[1] Name:door. "},
        {"CamName peer", kPeer, [] { return Mecf_ParamSet_CamName(kPeer, 1, "yard"); }, kNoSign, 1, 1,
         Routed(kPeer, 1), "Cam[1] Name Change From  To yard", "Set The Same Cam[1] Name:yard. "},
        {"CamName200 own", own, [] { return Mecf_ParamSet200_CamName(MECF_KEYID_OWNER, 2, "hall"); }, kCam, 1, 1,
         {}, "Cam[2] Name Change From  To hall", "Set The Same Cam[2] Name:hall. "},
        {"CamStreamCount", own, [] { return Mecf_ParamSet_CamStreamCount(7, 2); }, kCam, 1, 1, Routed(own, 1),
         "CFG_OP Cam[7] Stream Count Change From 0 To 2", "CFG_OP Set The Same Cam[7] Stream Count:2 "},
        {"CamStreamCount200 peer", kPeer, [] { return Mecf_ParamSet200_CamStreamCount(kPeer, 0, 1); }, kNoSign, 1,
         1, {}, "Cam[0] Stream Count Change From 0 To 1", "Set The Same Cam[0] Stream Count:1 "},
        {"CamDefinition", own, [] { return Mecf_ParamSet_CamDefinition(5, 9); }, kCam, 1, 1, Routed(own, 1),
         "CFG_OP Cam[5] Definition Change From 0 To 9", "CFG_OP Set The Same Cam[5] Definition:9 "},
        {"CamProperty", own, [] { return Mecf_ParamSet_CamProperty(0, 1, 0, 0, 0, 0); }, kCam, 1, 1,
         Routed(own, 1), "PTZMOVE:[0->1] TORCH:[0->0]", "CFG_OP Set The Same Cam[0] PTZMOVE:1 TORCH:0"},
        {"CamPtzMove", own, [] { return Mecf_ParamSet_CamPtzMove(1, 1); }, kCam, 1, 1, Routed(own, 1),
         "CFG_OP Cam[1] PTZMOVE:[0->1]", "CFG_OP Set The Same Cam[1] PTZMOVE:1"},
        {"CamTorchMode", own, [] { return Mecf_ParamSet_CamTorchMode(1, 1); }, kCam, 1, 1, Routed(own, 1),
         "CFG_OP Cam[1] TORCH:[0->1]", "CFG_OP Set The Same Cam[1] TORCH:1"},
        {"CamRotateMode", own, [] { return Mecf_ParamSet_CamRotateMode(1, 2); }, kCam, 1, 1, Routed(own, 1),
         "CFG_OP Cam[1] ROTATE:[0->2]", "CFG_OP Set The Same Cam[1] ROTATE:2"},
        {"CamStreamType", own, [] { return Mecf_ParamSet_CamStreamType(1, 3); }, kCam, 1, 1, Routed(own, 1),
         "CFG_OP Cam[1] STREAM:[0->3]", "CFG_OP Set The Same Cam[1] STREAM:3"},
        {"CamYUV420Mode", own, [] { return Mecf_ParamSet_CamYUV420Mode(1, 1); }, kCam, 1, 1, Routed(own, 1),
         "CFG_OP Cam[1] YUV:[0->1]", "CFG_OP Set The Same Cam[1] YUV:1"},
        {"MicCount", own, [] { return Mecf_ParamSet_MicCount(0); }, kMic, 1, 1, Routed(own, 2),
         "CFG_OP Mic Count Change From 1 To 0", "CFG_OP Set The Same Mic Count:0 "},
        {"StorageMode", own, [] { return Mecf_ParamSet_StorageMode(1); }, kStorage, 1, 1, Routed(own, 3),
         "CFG_OP Storage Mode Change From 2 To 1", "CFG_OP Set The Same Storage Mode:1 "},
        {"WLANMode", own, [] { return Mecf_ParamSet_WLANMode(2); }, kWlan, 1, 1, Routed(own, 4),
         "CFG_OP WLAN Mode Change From 0 To 2", "CFG_OP Set The Same WLAN Mode:2 "},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The expected counters start from the record as it is now, so values left by earlier rows
        // cancel out.
        Counters want = Snapshot(r.key);
        if (r.sign != kNoSign) ++want.signs[static_cast<size_t>(r.sign)];
        want.dirty[r.file] += r.dirty;
        // A queued upload of an engine block is noted in the engine-status
        // table (its counter rises by 5).
        for (const std::string &c : r.calls) {
            // Only upload calls count here, and rfind at position 0 is a prefix test. The type is
            // read after the first comma: "Mecf_SyncAdd(300,1,0,11)" gives 1, because stoi stops
            // at the next comma.
            if (c.rfind("Mecf_SyncAdd(", 0) != 0) continue;
            const int type = std::stoi(c.substr(c.find(',') + 1));
            if (type >= static_cast<int>(EN_MECF_CFG_TYPE_CAMINFO) && type <= static_cast<int>(EN_MECF_CFG_TYPE_SERVICE)) {
                want.dirty[EN_MECF_FILE_ENGSTATUS] += 5;
            }
        }
        // The log is cleared before each call, so the change text must come from this call.
        log_.Clear();
        EXPECT_EQ(r.set(), COS_OK);
        EXPECT_EQ(Snapshot(r.key), want);
        EXPECT_EQ(MecfCalls(), r.calls);
        if (r.changeText != nullptr) {
            EXPECT_TRUE(log_.Has(r.changeText)) << r.changeText;
        }
        log_.Clear();
        EXPECT_EQ(r.set(), COS_OK);
        EXPECT_EQ(Snapshot(r.key), want);
        EXPECT_TRUE(MecfCalls().empty());
        if (r.sameText != nullptr) {
            EXPECT_TRUE(log_.Has(r.sameText)) << r.sameText;
        } else if (std::string(r.changeText) != "CFG_OP ") {
            EXPECT_FALSE(log_.Has(r.changeText));
        }
    }
}

// Each call is refused with its code (1 or 2) and, where one is given, its log line. Together they
// must leave both records' signs and dirty counters as they were and queue no call. "CamName at
// count" shows that an index equal to the camera count is refused. The peer user setter refuses
// the owner key with 1.
TEST_F(MecfParamTest, RefusalsLeaveRecordsUnchanged) {
    const Counters own = Snapshot(MECF_KEYID_OWNER);
    const Counters peer = Snapshot(kPeer);
    const struct {
        const char *name;
        std::function<uint32_t()> call;
        uint32_t rc;
        const char *line;
    } cases[] = {
        {"Cid NULL", [] { return Mecf_ParamSet_Cid(1, nullptr); }, 2, "(_VOID *)(pucCPass)"},
        {"Symbol NULL", [] { return Mecf_ParamSet_Symbol(nullptr); }, 2, "(_VOID *)(pucsymbol)"},
        {"SDKVersion no record", [] { return Mecf_ParamSet_SDKVersion(999, "3.0.0"); }, 2, "(_VOID *)(pstInf)"},
        {"SDKVersion NULL", [] { return Mecf_ParamSet_SDKVersion(kPeer, nullptr); }, 2, "(_VOID *)(pucVersion)"},
        {"PeerUser own", [] { return Mecf_ParamSet_PeerUser(MECF_KEYID_OWNER, "u", "p"); }, 1, nullptr},
        {"User NULL", [] { return Mecf_ParamSet_User("u", nullptr); }, 2, "(_VOID *)(pucPwd)"},
        {"CloudAddr NULL", [] { return Mecf_ParamSet_CloudAddr(kPeer, nullptr); }, 2, "(_VOID *)(pucAddr)"},
        {"CamCount 9", [] { return Mecf_ParamSet_CamCount(9); }, 2, "CFG_OP Cam Count:9 "},
        {"CamName at count", [] { return Mecf_ParamSet_CamName(kPeer, 1, "x"); }, 1,
         "Set Cam[1] Name:x. But Cam Count is 1 "},
        {"StreamCount 8,1", [] { return Mecf_ParamSet_CamStreamCount(8, 1); }, 2, "CFG_OP Cam Index:8 StreamCount:1"},
        {"StreamCount 0,3", [] { return Mecf_ParamSet_CamStreamCount(0, 3); }, 2, "CFG_OP Cam Index:0 StreamCount:3"},
        {"Definition 8", [] { return Mecf_ParamSet_CamDefinition(8, 1); }, 2, "CFG_OP Cam Index:8 "},
        {"Property 8", [] { return Mecf_ParamSet_CamProperty(8, 1, 1, 1, 1, 1); }, 2, "CFG_OP Cam Index:8 "},
        {"PtzMove 9", [] { return Mecf_ParamSet_CamPtzMove(9, 1); }, 2, "CFG_OP Cam Index:9 "},
        {"MicCount 2", [] { return Mecf_ParamSet_MicCount(2); }, 2, "CFG_OP Mic Count:2 "},
        {"OsType no record", [] { return Mecf_ParamSet_OsType(999, 1); }, 2, "(_VOID *)(pstInf)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        EXPECT_EQ(c.call(), c.rc);
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.Has(c.line));
        }
    }
    EXPECT_EQ(Snapshot(MECF_KEYID_OWNER), own);
    EXPECT_EQ(Snapshot(kPeer), peer);
    EXPECT_TRUE(MecfCalls().empty());
}

// The sign of type 8 reads "0" and the sign of type 0 reads "100". Type 9 is refused, and the
// output keeps its "x". A stream-count read for index 8 is refused. The peer has one camera, so
// its name at index 1 is null.
TEST_F(MecfParamTest, GettersAndTheirRefusals) {
    uint32_t v = 77, w = 77;
    char sign[16] = "x";
    EXPECT_EQ(Mecf_ParamGet_Sign(MECF_KEYID_OWNER, 8, sign), COS_OK);
    EXPECT_STREQ(sign, "0");
    EXPECT_EQ(Mecf_ParamGet_Sign(MECF_KEYID_OWNER, 0, sign), COS_OK);
    EXPECT_STREQ(sign, "100");
    strcpy(sign, "x");
    EXPECT_EQ(Mecf_ParamGet_Sign(MECF_KEYID_OWNER, 9, sign), COS_ERR);
    EXPECT_STREQ(sign, "x");
    EXPECT_EQ(Mecf_ParamGet_CamStreamCount(MECF_KEYID_OWNER, 5, &v), COS_OK);  // beyond the count: no complaint
    EXPECT_EQ(Mecf_ParamGet_CamStreamCount(MECF_KEYID_OWNER, 8, &v), COS_ERR_PARAM);
    EXPECT_EQ(Mecf_ParamGet_CamCount(MECF_KEYID_OWNER, nullptr), COS_ERR_PARAM);
    EXPECT_EQ(Mecf_ParamGet_CamName(kPeer, 1), nullptr);
    ASSERT_NE(Mecf_ParamGet_CamName(kPeer, 0), nullptr);
    EXPECT_EQ(Mecf_ParamGet_Region(kPeer, &v, &w), COS_OK);
    EXPECT_EQ(Mecf_ParamGet_SDKType(kPeer, &v), COS_OK);
    EXPECT_EQ(v, EN_MECF_SERVICE_TYPE_VIEWER);
    uint32_t a = 9, b = 9, c = 9, d = 9;
    // A null stream-type output is refused before any output is written: a keeps 9, and the log
    // names the null pointer.
    EXPECT_EQ(Mecf_ParamGet_CamProperty(MECF_KEYID_OWNER, 0, &a, &b, &c, nullptr, &d), COS_ERR_PARAM);
    EXPECT_TRUE(log_.Has("(_VOID *)(puiStreamType)"));
    EXPECT_EQ(a, 9u);
    EXPECT_EQ(Mecf_ParamBStorage(), 1u);
    // Modes 0, 2 and 3 all give 1, just as the starting mode did; only mode 1 gives 0.
    for (uint32_t mode : {0u, 2u, 3u}) {
        Mecf_ParamSet_StorageMode(mode);
        EXPECT_EQ(Mecf_ParamBStorage(), 1u) << mode;
    }
    Mecf_ParamSet_StorageMode(1);
    EXPECT_EQ(Mecf_ParamBStorage(), 0u);
    EXPECT_EQ(Mecf_ParamGet_Cid(), 0u);
    EXPECT_STREQ(Mecf_ParamGet_InfoAddr(MECF_KEYID_OWNER), "");
    EXPECT_EQ(Mecf_ParamGet_InfoAddr(999), nullptr);
}

// A count of 8 is accepted. A count of 12 written straight into the record still reads back as 8,
// and a name at index 8 is refused, so camera indices run from 0 to 7. A property call that
// changes only the third mode raises the camera sign by 1, and that mode reads back as 1 in m[2].
TEST_F(MecfParamTest, CamCountLimitsAndPropertyOneModeDifferent) {
    EXPECT_EQ(Mecf_ParamSet_CamCount(8), COS_OK);
    uint32_t v = 0;
    EXPECT_EQ(Mecf_ParamGet_CamCount(MECF_KEYID_OWNER, &v), COS_OK);
    EXPECT_EQ(v, 8u);
    {
        MecfLockGuard lock;  // a count beyond the table (from a file) is never reported
        g_stMecfMgr.stOwnerInf.stAbility.cam_count = 12;
    }
    EXPECT_EQ(Mecf_ParamGet_CamCount(MECF_KEYID_OWNER, &v), COS_OK);
    EXPECT_EQ(v, 8u);
    EXPECT_EQ(Mecf_ParamSet_CamName(MECF_KEYID_OWNER, 8, "x"), COS_ERR);  // outside the table whatever the count
    MecfCalls();
    const Counters before = Snapshot(MECF_KEYID_OWNER);
    EXPECT_EQ(Mecf_ParamSet_CamProperty(3, 0, 0, 1, 0, 0), COS_OK);
    EXPECT_EQ(Snapshot(MECF_KEYID_OWNER).signs[kCam], before.signs[kCam] + 1);
    uint32_t m[5];
    EXPECT_EQ(Mecf_ParamGet_CamProperty(MECF_KEYID_OWNER, 3, &m[0], &m[1], &m[2], &m[3], &m[4]), COS_OK);
    EXPECT_EQ(m[2], 1u);
}

// A 100-character symbol is kept as its first 63 characters, and a 300-character push address as
// its first 255. The counters are taken only after the calls are drained, so the repeat is judged
// on its own.
TEST_F(MecfParamTest, TextsCutToTheirFields) {
    const std::string longName(100, 'n');
    const std::string longAddr(300, 'a');
    EXPECT_EQ(Mecf_ParamSet_Symbol(longName.c_str()), COS_OK);
    EXPECT_EQ(std::string(Mecf_ParamGet_Symbol()), longName.substr(0, 63));
    EXPECT_EQ(Mecf_ParamSet_PushAddr(MECF_KEYID_OWNER, longAddr.c_str()), COS_OK);
    EXPECT_EQ(std::string(Mecf_ParamGet_PushAddr(MECF_KEYID_OWNER)), longAddr.substr(0, 255));
    MecfCalls();
    const Counters before = Snapshot(MECF_KEYID_OWNER);
    // The same long texts again are the same values as stored.
    EXPECT_EQ(Mecf_ParamSet_Symbol(longName.c_str()), COS_OK);
    EXPECT_EQ(Mecf_ParamSet_PushAddr(MECF_KEYID_OWNER, longAddr.c_str()), COS_OK);
    EXPECT_EQ(Snapshot(MECF_KEYID_OWNER), before);
    EXPECT_TRUE(MecfCalls().empty());
}

// RegistFlag 3 withdraws the registration: cid, symbol, auth time, auth status and dev_regist all
// end up zero or empty. A repeat is not treated as the same value. Each of the two calls adds 5 to
// the certificate dirty counter (10 in all) and queues listener_change on the owner with type 8,
// while the certificate sign stays.
TEST_F(MecfParamTest, RegistrationWithdrawnTwice) {
    ASSERT_EQ(Mecf_ParamSet_Cid(4242, "cidpass"), COS_OK);
    ASSERT_EQ(Mecf_ParamSet_Symbol("sym"), COS_OK);
    ASSERT_EQ(Mecf_ParamSet_RegistFlag(1), COS_OK);
    {
        MecfLockGuard lock;
        g_stMecfMgr.stOwnerInf.stCertificate.auth_status = 7;
        g_stMecfMgr.stOwnerInf.stCertificate.auth_time = 1234;
    }
    MecfCalls();
    const Counters before = Snapshot(MECF_KEYID_OWNER);
    EXPECT_EQ(Mecf_ParamSet_RegistFlag(3), COS_OK);
    EXPECT_EQ(Mecf_ParamSet_RegistFlag(3), COS_OK);
    const auto &c = g_stMecfMgr.stOwnerInf.stCertificate;
    EXPECT_EQ(c.cid, 0u);
    EXPECT_STREQ(c.symbol, "");
    EXPECT_EQ(c.auth_time, 0u);
    EXPECT_EQ(c.auth_status, 0u);
    EXPECT_EQ(c.dev_regist, 0u);
    Counters want = before;
    want.dirty[EN_MECF_FILE_CERT] += 10;
    EXPECT_EQ(Snapshot(MECF_KEYID_OWNER), want);
    EXPECT_EQ(MecfCalls(), Cat(Change(MECF_KEYID_OWNER, 8), Change(MECF_KEYID_OWNER, 8)));
}

TEST_F(MecfParamTest, SdkVersionOwnAndPeer) {
    // The first own version asks nothing of the transport; a later change does.
    ASSERT_EQ(Mecf_ParamSet_SDKVersion(MECF_KEYID_OWNER, "3.3.1"), COS_OK);
    EXPECT_EQ(MecfCalls(), Cat(Routed(MECF_KEYID_OWNER, 0), Change(MECF_KEYID_OWNER, 0)));
    EXPECT_EQ(g_stMecfMgr.stOwnerInf.uiVersionChangeCnt, 1u);
    EXPECT_EQ(g_stMecfMgr.stOwnerInf.uiBaseInfChanged, 0u);
    // Changing from one own version to another calls Tras_SetDevBaseInfChgFlag before the routed
    // calls and sets uiBaseInfChanged. Version 3.3.2 puts the owner in version class 4.
    ASSERT_EQ(Mecf_ParamSet_SDKVersion(MECF_KEYID_OWNER, "3.3.2"), COS_OK);
    EXPECT_EQ(MecfCalls(), Cat(Cat({"Tras_SetDevBaseInfChgFlag()"}, Routed(MECF_KEYID_OWNER, 0)),
                               Change(MECF_KEYID_OWNER, 0)));
    EXPECT_EQ(g_stMecfMgr.stOwnerInf.uiBaseInfChanged, 1u);
    EXPECT_EQ(g_stMecfMgr.stOwnerInf.stCertificate.version_class, 4u);

    // An online 3.3.0 peer gets a handshake. An online 3.2.99 peer and an offline 3.3.1 peer both
    // get a BUSINESS query, so being offline rules out the handshake. Each change raises only the
    // peer's certificate dirty counter, by 1, and queues listener_change with type 0. Repeating
    // 3.3.1 logs and queues nothing.
    const struct {
        const char *version;
        uint32_t online;
        const char *call;
    } peers[] = {{"3.3.0", 1, "Mecf_Cmd_HandShake(300)"},
                 {"3.2.99", 1, "Mecf_NtyQuery(300,BUSINESS)"},
                 {"3.3.1", 0, "Mecf_NtyQuery(300,BUSINESS)"}};
    for (const auto &p : peers) {
        {
            MecfLockGuard lock;
            // The online status is set under the lock before each version change, because the
            // queued call depends on it.
            Mecf_AtomicSet(Mecf_MemKeyIdGet(kPeer)->uiOnlineStatus, p.online);
        }
        const Counters before = Snapshot(kPeer);
        ASSERT_EQ(Mecf_ParamSet_SDKVersion(kPeer, p.version), COS_OK);
        EXPECT_EQ(MecfCalls(), Cat({p.call}, Change(kPeer, 0))) << p.version;
        Counters want = before;
        ++want.dirty[EN_MECF_FILE_CERT];
        EXPECT_EQ(Snapshot(kPeer), want);  // a peer's sign stays
    }
    EXPECT_EQ(Mecf_ParamSet_SDKVersion(kPeer, "3.3.1"), COS_OK);
    EXPECT_TRUE(log_.Has("CFG_OP [300] Set The Same SDK Version:3.3.1"));
    EXPECT_TRUE(MecfCalls().empty());
}

// A new user passes the name and a masked password to Tras_SetUsrInfo, and uiUserChangeCnt counts
// the change. Without cloud support, the setter logs that. Once cloud support is set in the own
// service, a new password for the same name also calls Mecs_SetUpdateSecret, and the counter stays
// at 0. The same pair again queues nothing.
TEST_F(MecfParamTest, UserChangeWithAndWithoutCloud) {
    ASSERT_EQ(Mecf_ParamSet_User("alice", "pw-one"), COS_OK);
    EXPECT_EQ(MecfCalls(), Cat({"Tras_SetUsrInfo(alice,***)"}, Change(MECF_KEYID_OWNER, 0)));
    EXPECT_EQ(g_stMecfMgr.stOwnerInf.uiUserChangeCnt, 1u);
    EXPECT_TRUE(log_.Has("CFG_OP User Changed But Have Not Support Cloud"));
    // The same name with a new password is a change.
    {
        MecfLockGuard lock;
        g_stMecfMgr.stOwnerInf.stService.stCloud.uiSupport = 1;  // S_CLOUD in the own service list
        g_stMecfMgr.stOwnerInf.uiUserChangeCnt = 0;
    }
    ASSERT_EQ(Mecf_ParamSet_User("alice", "pw-two"), COS_OK);
    EXPECT_EQ(MecfCalls(), Cat({"Tras_SetUsrInfo(alice,***)", "Mecs_SetUpdateSecret()"},
                               Change(MECF_KEYID_OWNER, 0)));
    EXPECT_EQ(g_stMecfMgr.stOwnerInf.uiUserChangeCnt, 0u);
    ASSERT_EQ(Mecf_ParamSet_User("alice", "pw-two"), COS_OK);
    EXPECT_TRUE(MecfCalls().empty());
}

// Every password and key given contains "secret", so a zero count shows that none of them reached
// the log, while the names and the masked CPASS:*** and Pwd:*** texts do appear. The getters still
// return the real stored values.
TEST_F(MecfParamTest, NoSecretInTheRunLog) {
    ASSERT_EQ(Mecf_ParamSet_Cid(99, "cid-secret-1"), COS_OK);
    ASSERT_EQ(Mecf_ParamSet_User("alice", "user-secret-1"), COS_OK);
    ASSERT_EQ(Mecf_ParamSet_User("bob", "user-secret-2"), COS_OK);
    ASSERT_EQ(Mecf_ParamSet_User("bob", "user-secret-2"), COS_OK);
    ASSERT_EQ(Mecf_ParamSet_PeerUser(kPeer, "carol", "peer-secret-1"), COS_OK);
    ASSERT_EQ(Mecf_ParamSet_PeerUser(kPeer, "carol", "peer-secret-1"), COS_OK);
    ASSERT_EQ(Mecf_ParamSet_CompanyKey("company-secret-1"), COS_OK);
    const char *u = nullptr;
    const char *p = nullptr;
    ASSERT_EQ(Mecf_ParamGet_User(MECF_KEYID_OWNER, &u, &p), COS_OK);
    EXPECT_STREQ(p, "user-secret-2");
    ASSERT_EQ(Mecf_ParamGet_User(kPeer, &u, &p), COS_OK);
    EXPECT_STREQ(u, "carol");
    EXPECT_EQ(log_.Count("secret"), 0u);
    for (const char *name : {"alice", "bob", "carol", "CPASS:***", "Pwd:***"}) EXPECT_TRUE(log_.Has(name)) << name;
}

}  // namespace
