// Configuration blocks in process, second part: the device-information
// read rules, timestamps, the attention list, the business support list
// with its generations and notices, the paid packages and their assist
// file, the bounds on both lists, and the SUPPORT content sent to peers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "mecf_doubles.h"
#include "mecf_test_util.h"

namespace {

// Module ids used by the set-up and the tests. Listener notices for units print these ids, as in
// "listener_support(7,0)" for B_SENSOR.
constexpr uint32_t kTiming = 4, kSensor = 7;

// The peer store with business modules 4 and 7 registered in the own record.
class MecfSupportTest : public MecfPeerTest {
protected:
    // Registers both modules before the records are fetched, so the own record's support list
    // already holds B_TIMERECORD and B_SENSOR with their module ids when a test starts.
    void SetUp() override {
        MecfPeerTest::SetUp();
        ASSERT_EQ(mecf_doubles::RegisterModule(kTiming, "B_TIMERECORD", ""), COS_OK);
        ASSERT_EQ(mecf_doubles::RegisterModule(kSensor, "B_SENSOR", ""), COS_OK);
        own_ = Mecf_MemKeyIdGet(MECF_KEYID_OWNER);
        peer_ = Mecf_MemKeyIdGet(kPeer);
        // Drains the recorded calls of the set-up, so each test counts only the notices its own
        // steps cause.
        MecfCalls();
    }
    void TearDown() override {
        MecfPeerTest::TearDown();
        // Modules are reset after the base tear-down, so the registrations do not carry into the
        // next test.
        mecf_doubles::ResetModules();
    }
    // Looks up a paid package by id in a record's assist list. Returns null when no package has
    // that id.
    stru_MECF_CHARGE *Charge(stru_MECF_KEYID_INF *p, uint32_t id) {
        return Mecf_ListFind<stru_MECF_CHARGE>(&p->stAssistInf.stChargeList,
                                               [&](stru_MECF_CHARGE *c) { return c->package_id == id; });
    }
    // Looks up a support unit by exact name in a record's support list. Returns null when no unit
    // has that name.
    stru_MECF_SUPPORT *Unit(stru_MECF_KEYID_INF *p, const char *name) {
        return Mecf_ListFind<stru_MECF_SUPPORT>(&p->stSupportList,
                                                [&](stru_MECF_SUPPORT *s) { return strcmp(s->aucName, name) == 0; });
    }
    stru_MECF_KEYID_INF *own_ = nullptr;
    stru_MECF_KEYID_INF *peer_ = nullptr;
};

// ---- device information ----

TEST_F(MecfSupportTest, DeviceInfoParseMatrix) {
    // Carries every device member, "bind_mid" among them, with values that differ from the stored
    // ones ("9.9", "newdev", "US"). A test can then see which members are taken.
    const std::string withMid =
        R"({"sign":"7","app_version":"9.9","os_version":"os9","deviceid":"newdev","country_id":"US","area_id":"A",)"
        R"("ip":"10.0.0.9","language":"2","name":"N1","bind_mid":"mid1"})";
    // Has no "bind_mid", no "sign" and no address members. It shows when a missing mid clears the
    // stored one and when it leaves it alone.
    const std::string noMid =
        R"({"app_version":"9.9","deviceid":"newdev","country_id":"US","language":"2","name":"N1"})";
    struct Row {
        const char *what;
        bool peer;
        uint32_t load, cmd, service;
        const char *storedCountry;
        const std::string &text;
        const char *app, *dev, *country, *mid;
    };
    // Each row sets load, command and service flags and a stored country. It then names the app
    // version, device id, country and mid that must remain. Row 2 against row 3: a server answer
    // keeps "old" and "olddev". It fills the country ("US") only while the stored country is
    // empty; a known "CN" stays. Rows 4 and 5: without a mid, the own record clears "mid0" when
    // service is 0 and keeps it when service is 1.
    const Row rows[] = {
        {"own from its file", false, 1, 0, 0, "CN", withMid, "9.9", "newdev", "US", "mid1"},
        {"own from server, no location yet", false, 0, 0, 0, "", withMid, "old", "olddev", "US", "mid1"},
        {"own from server, location known", false, 0, 0, 0, "CN", withMid, "old", "olddev", "CN", "mid1"},
        {"own streamer from server without mid", false, 0, 0, 0, "CN", noMid, "old", "olddev", "CN", ""},
        {"viewer's own record without mid", false, 0, 0, 1, "CN", noMid, "old", "olddev", "CN", "mid0"},
        {"peer from server without mid", true, 0, 0, 0, "CN", noMid, "9.9", "newdev", "US", ""},
        {"peer command without mid", true, 0, 1, 0, "CN", noMid, "9.9", "newdev", "US", "mid0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        stru_MECF_KEYID_INF *p = r.peer ? peer_ : own_;
        stru_MECF_DEVINF &d = p->stDevInf;
        // Every row starts from the same stored values ("old", "olddev", "mid0", sign 100), so
        // each expectation depends only on the row's flags.
        d = stru_MECF_DEVINF{};
        d.sign = 100;
        snprintf(d.app_version, MECF_TEXT_LEN, "old");
        snprintf(d.deviceid, MECF_TEXT_LEN, "olddev");
        snprintf(d.country_id, MECF_TEXT_LEN, "%s", r.storedCountry);
        snprintf(d.bind_mid, MECF_TEXT_LEN, "mid0");
        // Service is set on the record itself, so it must be put back to 0 after the loop before
        // the own record is used again.
        p->stCertificate.service = r.service;
        MecfCalls();
        EXPECT_EQ(MecfOnTree(r.text, [&](const ITRD_JSON *t) {
                      return Mecf_Parse_DeviceInfo(t, p, r.load, r.peer ? 1 : 0, r.cmd);
                  }),
                  COS_OK);
        EXPECT_STREQ(d.app_version, r.app);
        EXPECT_STREQ(d.deviceid, r.dev);
        EXPECT_STREQ(d.country_id, r.country);
        EXPECT_STREQ(d.bind_mid, r.mid);
        EXPECT_STREQ(d.name, "N1");
        EXPECT_EQ(d.language, 2u);
        // Each accepted parse gives exactly one change notice for the record's key, whatever the
        // row's flags.
        EXPECT_EQ(MecfCount(MecfCalls(), "listener_change(" + std::to_string(p->ullKeyId) + ",5,0)"), 1u);
    }
    own_->stCertificate.service = 0;
    // Refused whole: no node, a node that is no object, a text that does not parse.
    EXPECT_EQ(Mecf_Parse_DeviceInfo(nullptr, own_, 1, 0, 0), COS_ERR_PARAM);
    EXPECT_TRUE(log_.Has("(_VOID *)(hRoot)"));
    // A top-level array is a parsed tree but no object. It is refused with COS_ERR, not
    // COS_ERR_PARAM.
    EXPECT_EQ(MecfOnTree("[1]", [&](const ITRD_JSON *t) { return Mecf_Parse_DeviceInfo(t, own_, 1, 0, 0); }), COS_ERR);
    // A text cut off after a member name fails to parse.
    EXPECT_EQ(Mecf_Parse_DeviceInfoBuf("{\"name\":", own_), COS_ERR);
    EXPECT_EQ(Mecf_Parse_DeviceInfoBuf(nullptr, own_), COS_ERR_PARAM);
    // The refusals left the record alone: the name from the last table row is still there.
    EXPECT_STREQ(own_->stDevInf.name, "N1");
}

TEST_F(MecfSupportTest, DeviceInfoBuildsAndReadsBack) {
    snprintf(own_->stDevInf.name, MECF_TEXT_LEN, "cam \"1\"\\");
    snprintf(own_->stDevInf.ip, MECF_TEXT_LEN, "10.1.2.3");
    // The own key with a null record and the all-items mask builds the file form. The escaped
    // quote and backslash in the name must parse back byte for byte.
    const std::string file = MecfBuild([&](uint32_t n, char *b) {
        return Mecf_Build_DeviceInfo(nullptr, MECF_KEYID_OWNER, 1, MECF_DEVINF_MASK_ALL, n, b);
    });
    stru_MECF_KEYID_INF copy{};
    copy.ullKeyId = MECF_KEYID_OWNER;
    ASSERT_EQ(Mecf_Parse_DeviceInfoBuf(file.c_str(), &copy), COS_OK);
    // Comparing the whole struct needs the copy to get every member, including the sign, from the
    // file read.
    EXPECT_EQ(memcmp(&copy.stDevInf, &own_->stDevInf, sizeof(stru_MECF_DEVINF)), 0) << file;
    // Item 5 alone, and an item index past the last.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_DeviceInfo(own_, MECF_KEYID_OWNER, 0, 1u << 12, n, b); }),
              R"({"sign":"100","ip":"10.1.2.3"})");
    char work[MECF_DEVINF_ITEM_BUF_LEN];
    // Index 13 is past the last item, so nothing is written and 0 is returned.
    EXPECT_EQ(Mecf_Build_DeviceInfoItem(own_, 13, work), 0u);
    EXPECT_EQ(Mecf_Build_DeviceInfoItem(own_, 12, work), 15u);
    EXPECT_STREQ(work, R"("ip":"10.1.2.3")");
    // A peer's file form without sign flag has no "sign".
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_DeviceInfo(nullptr, kPeer, 0, 8, n, b); }),
              R"({"name":""})");
}

TEST_F(MecfSupportTest, TimestampsRoundTripAndEmptyStampKept) {
    stru_MECF_TSINF &t = own_->stTsInf;
    snprintf(t.s_dev, MECF_TEXT_LEN, "dev-stamp");
    t.l_bus = 77;
    t.m_dev = 1700000000;
    // All twelve members are written in a fixed order: texts first, then the l_ and m_ numbers.
    // Numbers are quoted and empty stamps are written as "".
    const std::string text = MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_TsInf(own_, MECF_KEYID_OWNER, n, b); });
    EXPECT_EQ(text,
              R"({"s_spt":"","s_dev":"dev-stamp","s_abi":"","s_srv":"","s_bus":"","l_spt":"0","l_srvspt":"0",)"
              R"("l_dev":"0","l_abi":"0","l_srv":"0","l_bus":"77","m_dev":"1700000000"})");
    stru_MECF_KEYID_INF copy{};
    ASSERT_EQ(Mecf_Parse_TsInfBuf(text.c_str(), &copy), COS_OK);
    EXPECT_EQ(memcmp(&copy.stTsInf, &t, sizeof(t)), 0);
    // Merge read: an empty s_dev does not overwrite "dev-stamp", l_abi is taken from a bare
    // number, and members not named (l_bus) keep their values.
    ASSERT_EQ(Mecf_Parse_TsInfBuf(R"({"s_dev":"","s_abi":"abi","l_abi":5})", &copy), COS_OK);
    EXPECT_STREQ(copy.stTsInf.s_dev, "dev-stamp");
    EXPECT_STREQ(copy.stTsInf.s_abi, "abi");
    EXPECT_EQ(copy.stTsInf.l_abi, 5u);
    EXPECT_EQ(copy.stTsInf.l_bus, 77u);
}

// ---- attention list ----

std::vector<uint64_t> AttentionKeys() {
    // Copies the keys of the shared attention list under the store lock, in list order.
    std::vector<uint64_t> out;
    MecfLockGuard lock;
    Mecf_ListEach<stru_MECF_ATTENTION>(&g_stMecfMgr.stAttentionList,
                                       [&](stru_MECF_ATTENTION *a) { out.push_back(a->ullKeyId); });
    return out;
}

TEST_F(MecfSupportTest, AttentionRoundTripAndLimits) {
    {
        MecfLockGuard lock;  // the peer of the set-up is on the list
        Mecf_MemFreeAttention(&g_stMecfMgr);
    }
    // With the list emptied, the size query returns 0 and logs the empty list.
    EXPECT_EQ(Mecf_Build_Attention(0, nullptr), 0u);
    EXPECT_TRUE(log_.Has("Attention List Is Empty"));
    // The middle key sits near the top of the 64-bit range. It must be written as its full decimal
    // text, not cut to 32 bits.
    for (uint64_t k : {11ull, 18446744073709551614ull, 33ull}) Mecf_MemAttentionAdd(k, 5, 1);
    const std::string text = MecfBuild([](uint32_t n, char *b) { return Mecf_Build_Attention(n, b); });
    EXPECT_EQ(text, R"({"cidlist":[{"cid":"11"},{"cid":"18446744073709551614"},{"cid":"33"}]})");
    {
        MecfLockGuard lock;
        Mecf_MemFreeAttention(&g_stMecfMgr);
    }
    // The parse stamps each entry it adds with the current clock. A fixed time lets the first
    // entry's last-online value be checked.
    clock_.Set(1800000000);
    ASSERT_EQ(Mecf_Parse_AttentionBuf(text.c_str()), COS_OK);
    EXPECT_EQ(AttentionKeys(), (std::vector<uint64_t>{11, 18446744073709551614ull, 33}));
    {
        MecfLockGuard lock;
        auto *first = Mecf_ListFind<stru_MECF_ATTENTION>(&g_stMecfMgr.stAttentionList,
                                                         [](stru_MECF_ATTENTION *) { return true; });
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->uiLastOnline, 1800000000u);
        Mecf_MemFreeAttention(&g_stMecfMgr);
    }
    // 300 objects: the first 256 enter; unusable CIDs are skipped.
    std::string many = R"({"cidlist":[{"cid":""},{"cid":"x1"},{"cid":5},{"cid":"0"},)";
    // Adds objects 5 to 304 with CIDs 1001 to 1300. Reading stops after 256 objects. The four
    // unusable ones take the first four places, so objects 5 to 256 give CIDs 1001 to 1252.
    for (int i = 1; i <= 300; ++i) many += (i > 1 ? "," : "") + std::string(R"({"cid":")") + std::to_string(1000 + i) + "\"}";
    many += "]}";
    ASSERT_EQ(Mecf_Parse_AttentionBuf(many.c_str()), COS_OK);
    const std::vector<uint64_t> keys = AttentionKeys();
    ASSERT_EQ(keys.size(), 252u);  // 256 read, four of them unusable
    // Order is kept: the first usable CID leads and the 256th object's CID ends the list.
    EXPECT_EQ(keys.front(), 1001u);
    EXPECT_EQ(keys.back(), 1252u);
    // Not JSON, or no list: nothing changes.
    EXPECT_EQ(Mecf_Parse_AttentionBuf(R"({"cidlist":[{"cid":"9"})"), COS_ERR);
    EXPECT_EQ(Mecf_Parse_AttentionBuf(R"({"cidlist":{"cid":"9"}})"), COS_ERR);
    EXPECT_EQ(Mecf_Parse_AttentionBuf(nullptr), COS_ERR_PARAM);
    // The three refusals left the 252 entries in place.
    EXPECT_EQ(AttentionKeys().size(), 252u);
}

// ---- support list ----

const char *const kBoth = R"({"business":{"B_TIMERECORD":{},"B_SENSOR":{"S_PUSH":{"interval":"30"}}}})";
// Names only B_TIMERECORD. Parsing it after kBoth takes B_SENSOR's support away. It also gives
// B_TIMERECORD cloud, cloud-view and message items, with a cloud flag of "1".
const char *const kTimingOnly =
    R"({"business":{"B_TIMERECORD":{"S_CLOUD":{"flag":"1","expire_date":"2027-01-01"},)"
    R"("S_CLOUD_VIEW":{"flag":"0","days":"7","count":"3"},"S_MESSAGE":{"interval":"60"}}}})";

TEST_F(MecfSupportTest, SupportChangesToldOncePerChange) {
    // The first parse turns both registered units on. Each gets one support notice, and the record
    // gets one change notice.
    ASSERT_EQ(Mecf_Parse_Support(kBoth, own_), COS_OK);
    std::vector<std::string> calls = MecfCalls();
    EXPECT_EQ(MecfCount(calls, "listener_support(4,1)"), 1u);
    EXPECT_EQ(MecfCount(calls, "listener_support(7,1)"), 1u);
    EXPECT_EQ(MecfCount(calls, "listener_change(" + kOwnKey + ",7,0)"), 1u);
    EXPECT_TRUE(log_.Has("SUPPORT-INF BUSS:B_SENSOR PID:7 [SUPPORT]"));
    EXPECT_EQ(Unit(own_, "B_SENSOR")->stItem.stPush.uiInterval, 30u);

    // Only the unit whose state changed is told: B_SENSOR goes from 1 to 0, and B_TIMERECORD,
    // still supported, gives no notice.
    ASSERT_EQ(Mecf_Parse_Support(kTimingOnly, own_), COS_OK);
    calls = MecfCalls();
    EXPECT_EQ(MecfCount(calls, "listener_support("), 1u);
    EXPECT_EQ(MecfCount(calls, "listener_support(7,0)"), 1u);
    // Items are replaced whole: the sensor's push item went with its unit.
    const stru_MECF_SUPPORT_ITEM &it = Unit(own_, "B_TIMERECORD")->stItem;
    EXPECT_EQ(it.stCloud.uiPresent, 1u);
    EXPECT_STREQ(it.stCloud.expire_date, "2027-01-01");
    EXPECT_EQ(it.stCloudView.uiDays, 7u);
    EXPECT_EQ(it.stMessage.uiInterval, 60u);
    EXPECT_EQ(Mecf_ModuleIsSupport(kSensor), 0u);
    EXPECT_EQ(Mecf_ModuleIsSupport(kTiming), 1u);

    // An identical list changes no unit, so no support notice follows. The parse count still
    // rises.
    ASSERT_EQ(Mecf_Parse_Support(kTimingOnly, own_), COS_OK);
    EXPECT_EQ(MecfCount(MecfCalls(), "listener_support("), 0u);
    // Every accepted parse adds one, and three were made.
    EXPECT_EQ(own_->uiSupportParseCnt, 3u);
    // The request member lists only the units that are supported now. B_SENSOR stays on the list
    // but is left out.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_BusSupport(nullptr, MECF_KEYID_OWNER, n, b); }),
              R"("business":["B_TIMERECORD"])");
}

TEST_F(MecfSupportTest, UnitRulesAndRefusals) {
    // A unit nobody registered; a cloud flag that is no number.
    ASSERT_EQ(Mecf_Parse_Support(
                  R"({"business":{"B_TIMERECORD":{"S_CLOUD":{"flag":"abc","expire_date":"2030-01-01"}},"B_NEW":{}}})",
                  own_),
              COS_OK);
    // An unregistered unit is still added, with module id 0 and this log line.
    EXPECT_TRUE(log_.Has("SUPPORT-INF BUSS:B_NEW [SUPPORT] But Have No PID Info"));
    EXPECT_EQ(Unit(own_, "B_NEW")->uiModuleId, 0u);
    const stru_MECF_SUPPORT_ITEM &it = Unit(own_, "B_TIMERECORD")->stItem;
    // A cloud flag that does not read as a number leaves the item marked not present, while its
    // expire date is still taken.
    EXPECT_EQ(it.stCloud.uiPresent, 0u);
    EXPECT_STREQ(it.stCloud.expire_date, "2030-01-01");
    // Refused whole: not JSON, no business object. Nothing changes.
    const uint32_t cnt = own_->uiSupportParseCnt;
    EXPECT_EQ(Mecf_Parse_Support("{\"business\":", own_), COS_ERR);
    EXPECT_TRUE(log_.Has("iTrd_Json_Parse"));
    EXPECT_EQ(Mecf_Parse_Support(R"({"business":["B_SENSOR"]})", own_), COS_ERR);
    EXPECT_EQ(Mecf_Parse_Support(R"({"other":{}})", own_), COS_ERR);
    EXPECT_EQ(Mecf_Parse_Support(nullptr, own_), COS_ERR_PARAM);
    // A refused parse does not count.
    EXPECT_EQ(own_->uiSupportParseCnt, cnt);
    EXPECT_EQ(Mecf_ModuleIsSupport(kTiming), 1u);
    // A unit name past its field is cut; a long name twice is one unit.
    const std::string longName(100, 'L');
    // A 100-character unit name is longer than the name field.
    const std::string t = R"({"business":{")" + longName + R"(":{}}})";
    ASSERT_EQ(Mecf_Parse_Support(t.c_str(), own_), COS_OK);
    ASSERT_EQ(Mecf_Parse_Support(t.c_str(), own_), COS_OK);
    // Count 4: B_TIMERECORD, B_SENSOR, B_NEW and one entry for the long name. The second parse
    // matched the name as stored after the cut, rather than adding a second unit.
    EXPECT_EQ(own_->stSupportList.uiCount, 4u);
}

TEST_F(MecfSupportTest, PeerUnitsGetOwnIdsAndHooks) {
    // B_OTHER is not registered. The test expects it in the peer's list with module id 0.
    ASSERT_EQ(Mecf_Parse_Support(R"({"business":{"B_SENSOR":{},"B_OTHER":{}}})", peer_), COS_OK);
    const std::vector<std::string> calls = MecfCalls();
    EXPECT_EQ(MecfCount(calls, "listener_support("), 0u);  // only the own units are told
    EXPECT_EQ(MecfCount(calls, "listener_change(300,7,0)"), 1u);
    stru_MECF_SUPPORT *s = Unit(peer_, "B_SENSOR");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->uiModuleId, kSensor);
    EXPECT_EQ(s->ullSupport, 1u);
    stru_MECF_SUPPORT *o = Unit(own_, "B_SENSOR");
    // A peer's unit for a registered module takes the own unit's download and upload hooks.
    EXPECT_EQ(s->pfunCfgDl, o->pfunCfgDl);
    EXPECT_EQ(s->pfunCfgUl, o->pfunCfgUl);
    EXPECT_EQ(Unit(peer_, "B_OTHER")->uiModuleId, 0u);
}

TEST_F(MecfSupportTest, CloudSecretRenewedAfterUserChange) {
    const char *cloud = R"({"business":{"B_TIMERECORD":{"S_CLOUD":{"flag":"0"}}}})";
    // The user-change count at 1 is the state the support parse moves on from.
    own_->uiUserChangeCnt = 1;
    ASSERT_EQ(Mecf_Parse_Support(cloud, own_), COS_OK);
    // The cloud unit is supported but the record has no cloud service. The count moves to 2, and
    // no secret renewal is asked for.
    EXPECT_EQ(own_->uiUserChangeCnt, 2u);
    EXPECT_TRUE(log_.Has("User Changed And Have Support Cloud Bus,But Not Support Cloud Service :2 "));
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecs_SetUpdateSecret"), 0u);
    // Marking the cloud service supported on the own key lets the next parse renew the secret.
    ASSERT_EQ(Mecf_ServiceSupportPut(MECF_KEYID_OWNER, EN_MECF_SRV_CONTENT_CLOUD), COS_OK);
    ASSERT_EQ(Mecf_Parse_Support(cloud, own_), COS_OK);
    // With both the cloud unit and the cloud service, the parse asks once for secret renewal and
    // clears the count.
    EXPECT_EQ(own_->uiUserChangeCnt, 0u);
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecs_SetUpdateSecret"), 1u);
}

// ---- paid packages ----

std::string ChargeList(const std::string &packages) {
    // Wraps package objects in a support list with one plain unit and a B_CHARGE array.
    return R"({"business":{"B_TIMERECORD":{},"B_CHARGE":[)" + packages + "]}}";
}

TEST_F(MecfSupportTest, ChargeFlagSignChangeToldOnce) {
    const std::string p1 = R"({"package_id":"11","flag":"-1","mid":"m","expire_date":"2027","pay_platform":"pp"})";
    const std::string p2 = R"({"package_id":"12","flag":"1"})";
    // Package 11 has flag -1 with all texts and package 12 has flag 1.
    ASSERT_EQ(Mecf_Parse_Support(ChargeList(p1 + "," + p2).c_str(), own_), COS_OK);
    std::vector<std::string> calls = MecfCalls();
    EXPECT_EQ(MecfCount(calls, "listener_change(" + kOwnKey + ",10,"), 1u);  // the new package of flag 1
    // The only notice names package 12. Package 11, new with a negative flag, gives none.
    EXPECT_EQ(MecfCount(calls, "listener_change(" + kOwnKey + ",10,12)"), 1u);
    ASSERT_NE(Charge(own_, 11), nullptr);
    EXPECT_EQ(Charge(own_, 11)->uiInUse, 1u);
    // Flag -1 is stored as status 2, and the package is marked in use.
    EXPECT_EQ(Charge(own_, 11)->status, 2u);
    EXPECT_STREQ(Charge(own_, 11)->mid, "m");

    const std::string p1b = R"({"package_id":"11","flag":"1"})";
    const std::string p2b = R"({"package_id":"12","flag":"2"})";
    ASSERT_EQ(Mecf_Parse_Support(ChargeList(p1b + "," + p2b).c_str(), own_), COS_OK);
    calls = MecfCalls();
    // Package 11 goes from -1 to 1, a sign change, and is told. Package 12 goes from 1 to 2, same
    // sign, and is not.
    EXPECT_EQ(MecfCount(calls, "listener_change(" + kOwnKey + ",10,"), 1u);
    EXPECT_EQ(MecfCount(calls, "listener_change(" + kOwnKey + ",10,11)"), 1u);
    EXPECT_STREQ(Charge(own_, 11)->mid, "");  // missing texts count as empty
    // No notices while the base information is being replaced, nor for peers.
    own_->uiBaseInfChanged = 1;
    // Flag -5 flips package 11's sign back while uiBaseInfChanged is set, so no notice may follow.
    ASSERT_EQ(Mecf_Parse_Support(ChargeList(R"({"package_id":"11","flag":"-5"},)" + p2b).c_str(), own_), COS_OK);
    own_->uiBaseInfChanged = 0;
    // A peer record's new package with a positive flag also gives no notice.
    ASSERT_EQ(Mecf_Parse_Support(ChargeList(R"({"package_id":"21","flag":"3"})").c_str(), peer_), COS_OK);
    calls = MecfCalls();
    EXPECT_EQ(MecfCount(calls, "listener_change(" + kOwnKey + ",10,"), 0u);
}

TEST_F(MecfSupportTest, MissingPackageStopsAndRefreshes) {
    ASSERT_EQ(Mecf_Parse_Support(ChargeList(R"({"package_id":"1","flag":"1"},{"package_id":"2","flag":"1"})").c_str(),
                                 own_),
              COS_OK);
    // Takes the assist file's dirty mark before the list that drops package 1.
    const uint32_t dirty = own_->auiDirty[EN_MECF_FILE_ASSIST];
    MecfCalls();
    // Package 1 is missing and the second object has no package_id.
    ASSERT_EQ(Mecf_Parse_Support(ChargeList(R"({"package_id":"2","flag":"1"},{"mid":"no id"})").c_str(), own_), COS_OK);
    EXPECT_EQ(Charge(own_, 1)->uiInUse, 0u);
    EXPECT_EQ(Charge(own_, 2)->uiInUse, 1u);
    // Package 1 is marked not in use, and the assist file is marked dirty, so the change is
    // written.
    EXPECT_GT(own_->auiDirty[EN_MECF_FILE_ASSIST], dirty);
    EXPECT_TRUE(log_.Has(kOwnKey + " Support Charge Not Match Need Refresh Support"));
    // Two refresh queries for the own key are recorded by this parse.
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecf_NtyQuery(" + kOwnKey), 2u);
    // A list without B_CHARGE: every package stops being in use.
    ASSERT_EQ(Mecf_Parse_Support(kBoth, own_), COS_OK);
    // Package 2 was still in use before this list.
    EXPECT_EQ(Charge(own_, 2)->uiInUse, 0u);
    EXPECT_TRUE(log_.Has(kOwnKey + " Support Charge Have No Json Need Clean May Be Service migration "));
    // The assist text holds only packages in use. With none left, only the ready flag is written.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_AssistInf(own_, MECF_KEYID_OWNER, n, b); }),
              R"({"cfgbready":"0"})");
}

TEST_F(MecfSupportTest, AssistTextAndMergedReadBack) {
    // The expire date holds an escaped quote, and package 6 has only an id and flag 3.
    ASSERT_EQ(Mecf_Parse_Support(
                  ChargeList(R"({"package_id":"5","flag":"-1","expire_date":"e\"1","mid":"m1","pay_platform":"p1"},)"
                             R"({"package_id":"6","flag":"3"})")
                      .c_str(),
                  own_),
              COS_OK);
    own_->stAssistInf.cfgbready = 1;
    const std::string text =
        MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_AssistInf(nullptr, MECF_KEYID_OWNER, n, b); });
    // Texts are written for each package, missing ones as "". The flag is a bare signed number
    // while status is quoted, and both flags 3 and -1 map to status 2.
    EXPECT_EQ(text,
              R"({"cfgbready":"1","B_CHARGE":[{"package_id":"5","expire_date":"e\"1","mid":"m1","pay_platform":"p1",)"
              R"("flag":-1,"status":"2"},{"package_id":"6","expire_date":"","mid":"","pay_platform":"","flag":3,)"
              R"("status":"2"}]})");
    // Read back into an empty record; a package listed twice is one package.
    stru_MECF_KEYID_INF copy{};
    copy.ullKeyId = kPeer;
    // Package 5 is listed twice with different values. The third object has no package_id.
    const std::string dup = R"({"cfgbready":"1","B_CHARGE":[{"package_id":"5","flag":-1,"status":"2"},)"
                            R"({"package_id":"5","flag":4,"status":"1"},{"flag":1}]})";
    ASSERT_EQ(Mecf_Parse_AssistInfBuf(dup.c_str(), &copy), COS_OK);
    EXPECT_EQ(copy.stAssistInf.stChargeList.uiCount, 1u);
    // The later duplicate's values replace the first one's. The object without an id adds nothing,
    // so the count is 1.
    EXPECT_EQ(Charge(&copy, 5)->flag, 4);
    EXPECT_EQ(Charge(&copy, 5)->status, 1u);
    EXPECT_EQ(copy.stAssistInf.cfgbready, 1u);
    // Reading the full text into the copy that already holds package 5 must give the same build as
    // the own record.
    ASSERT_EQ(Mecf_Parse_AssistInfBuf(text.c_str(), &copy), COS_OK);
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_AssistInf(&copy, kPeer, n, b); }), text);
    // A B_CHARGE that is an object and not an array is refused.
    EXPECT_EQ(Mecf_Parse_AssistInfBuf(R"({"B_CHARGE":{}})", &copy), COS_ERR);
    // The copy lives on the stack, so its lists must be freed here.
    Mecf_MemFreeRecordLists(&copy);
}

TEST_F(MecfSupportTest, FreshListsStayBounded) {
    // Each run names a new unit and a new package. Without a bound both lists would grow by one
    // per run.
    const int runs = 10000;
    for (int i = 0; i < runs; ++i) {
        const std::string t = R"({"business":{"B_U)" + std::to_string(i) + R"(":{},"B_CHARGE":[{"package_id":")" +
                              std::to_string(100000 + i) + R"(","flag":"-1"}]}})";
        ASSERT_EQ(Mecf_Parse_Support(t.c_str(), peer_), COS_OK);
    }
    // Both peer lists stop at 64 entries after 10000 distinct additions.
    EXPECT_EQ(peer_->stSupportList.uiCount, 64u);
    EXPECT_EQ(peer_->stAssistInf.stChargeList.uiCount, 64u);
    // The newest of each is kept and in use.
    EXPECT_EQ(Unit(peer_, ("B_U" + std::to_string(runs - 1)).c_str())->ullSupport, 1u);
    EXPECT_EQ(Charge(peer_, 100000 + runs - 1)->uiInUse, 1u);
    // Registered own units are never pushed out: the own list refuses instead.
    for (int i = 0; i < 70; ++i) {
        // Seventy registered modules, more than the 64-entry bound, fill the own list with units
        // that must stay.
        ASSERT_EQ(Mecf_RegCfgFun(100 + i, ("B_R" + std::to_string(i)).c_str(), nullptr, nullptr, nullptr), COS_OK);
    }
    const uint32_t n = own_->stSupportList.uiCount;
    ASSERT_EQ(Mecf_Parse_Support(R"({"business":{"B_FRESH":{}}})", own_), COS_OK);
    // The own count does not move: the new unit is refused, with a log line, and no registered
    // unit is dropped.
    EXPECT_EQ(own_->stSupportList.uiCount, n);
    EXPECT_TRUE(log_.Has("Support List Full"));
}

// ---- SUPPORT content for peers ----

TEST_F(MecfSupportTest, PushBusSupportCopiesTheOwnFile) {
    char buf[256] = {};
    // With no support file for the key, 0 is returned and the key's "No Support" line is logged.
    EXPECT_EQ(Mecf_Build_PushBusSupport(kPeer, sizeof(buf), buf), 0u);
    EXPECT_TRUE(log_.Has("300 No Support"));
    EXPECT_EQ(Mecf_Build_PushBusSupport(MECF_KEYID_OWNER, sizeof(buf), buf), 0u);
    EXPECT_TRUE(log_.Has(kOwnKey + " No Support"));

    ASSERT_EQ(Cos_CfgFileInit(), COS_OK);
    char dir[MECF_PATH_LEN];
    ASSERT_EQ(Mecf_GetPath(MECF_KEYID_OWNER, EN_MECF_CFG_KIND_ENG, dir), COS_OK);
    const std::string text = kTimingOnly;
    std::vector<unsigned char> enc(text.begin(), text.end());
    // Eight extra bytes leave room for growth from encryption. The encrypted length is read from
    // the return value.
    enc.resize(text.size() + 8);
    // A non-positive return would mean nothing usable to save.
    const int32_t n = Cos_CfgFileEncrBuf(enc.data(), static_cast<int32_t>(text.size()));
    ASSERT_GT(n, 0);
    // Only the backup: it is read.
    ASSERT_EQ(Cos_FileSave((std::string(dir) + "/cfg_eng_support.bak").c_str(), enc.data(), static_cast<uint32_t>(n)),
              COS_OK);
    // The backup is decrypted and copied out as the plain text. Its length is returned.
    EXPECT_EQ(Mecf_Build_PushBusSupport(MECF_KEYID_OWNER, sizeof(buf), buf), text.size());
    EXPECT_EQ(std::string(buf), text);
    // A damaged ".db" falls back to the backup; a small buffer gets no text.
    ASSERT_EQ(Cos_FileSave((std::string(dir) + "/cfg_eng_support.db").c_str(), "seven b", 7), COS_OK);
    // Seven bytes that are not an encrypted file make the main file unreadable, so the backup's
    // text is returned again.
    EXPECT_EQ(Mecf_Build_PushBusSupport(MECF_KEYID_OWNER, sizeof(buf), buf), text.size());
    // A buffer of 10 bytes still gets the full length back, but only an empty string is written.
    EXPECT_EQ(Mecf_Build_PushBusSupport(MECF_KEYID_OWNER, 10, buf), text.size());
    EXPECT_EQ(buf[0], '\0');
    Cos_CfgFileDeInit();
}

}  // namespace
