// Device-information and service accessors beyond the golden run (what the
// getters hand out, the support gate of the service getters against the
// ungated setters), and the support, charge, bind and status queries over
// fixture support lists and packages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mecf_doubles.h"
#include "mecf_test_util.h"

namespace {

// The owner record's key; the log lines print it as 18446744073709551615, while the inherited
// kPeer shows up in them as 300.
constexpr uint64_t kOwn = MECF_KEYID_OWNER;
// SERVICE content bits, as Mecf_ServiceSupportPut takes them.
constexpr uint32_t kSCloud = 1, kSPush = 2, kSEmail = 4, kSMessage = 8, kSCloudView = 16;

class MecfServiceTest : public MecfPeerTest {
protected:
    // Dereferences the lookup with no check, so only pass keys that have a record: kPeer, kOwn, or
    // peers made by AddPeer.
    static stru_MECF_KEYID_INF &Rec(uint64_t key) { return *Mecf_MemKeyIdGet(key); }
};

// Text getters hand out pointers into the stored record, not copies. A 63-character name is kept
// whole, and an 80-character IP comes back cut to 63 characters.
TEST_F(MecfServiceTest, DeviceInfoGettersPointIntoTheRecord) {
    const std::string name63(63, 'n');
    ASSERT_EQ(Mecf_ParamSet_DevName(kPeer, name63.c_str()), COS_OK);
    // Pointer equality, not string equality, is what shows the getter returns the record's own
    // buffer.
    EXPECT_EQ(Mecf_ParamGet_DevName(kPeer), Rec(kPeer).stDevInf.name);
    EXPECT_EQ(std::string(Mecf_ParamGet_DevName(kPeer)), name63);  // stored whole
    // These setters go to kOwn, because a peer key is refused (see the next test).
    ASSERT_EQ(Mecf_ParamSet_OsVersion(kOwn, "13.1"), COS_OK);
    ASSERT_EQ(Mecf_ParamSet_DeviceIP(kOwn, std::string(80, '9').c_str()), COS_OK);
    EXPECT_EQ(std::string(Mecf_ParamGet_DeviceIP(kOwn)), std::string(63, '9'));  // cut to the field
    // Each row gives a getter, the value expected for kOwn and a log line it must write. Fields
    // never set read back as empty strings, not NULL.
    const struct {
        const char *name;
        std::function<const char *(uint64_t)> get;
        const char *want;
        const char *line;
    } texts[] = {
        {"OsVersion", Mecf_ParamGet_OsVersion, "13.1", "CFG_OP [18446744073709551615] OS Version Is:13.1 "},
        {"AppVersion", Mecf_ParamGet_AppVersion, "", "APP Version Is: "},
        {"DeviceId", Mecf_ParamGet_DeviceId, "", "Get DeviceId: "},
        {"BindMid", Mecf_ParamGet_BindMid, "", "Get Bind Mid: "},
        {"CountryId", Mecf_ParamGet_CountryId, "", "Get COUNTRY ID: "},
        {"AreaId", Mecf_ParamGet_AreaId, "", "Get AREA ID: "},
        {"RegionId", Mecf_ParamGet_RegionId, "", "Get REGION ID: "},
        {"CityId", Mecf_ParamGet_CityId, "", "Get CITY ID: "},
        {"CountyId", Mecf_ParamGet_CountyId, "", "Get COUNTY ID: "},
        {"ISPId", Mecf_ParamGet_ISPId, "", "Get ISP ID: "},
    };
    for (const auto &t : texts) {
        SCOPED_TRACE(t.name);
        // Clearing the log per row means Has only matches the line written by this row's getter.
        log_.Clear();
        const char *v = t.get(kOwn);
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, t.want);
        EXPECT_TRUE(log_.Has(t.line));
        // An unknown key gives NULL, unlike an unset field of a known record, which gives "".
        EXPECT_EQ(t.get(999), nullptr);
    }
    uint32_t lang = 77;
    // A NULL out pointer is refused, and the log names the checked pointer expression.
    EXPECT_EQ(Mecf_ParamGet_Language(kPeer, nullptr), COS_ERR_PARAM);
    EXPECT_TRUE(log_.Has("(_VOID *)(puiLanguane)"));
    EXPECT_EQ(Mecf_ParamGet_Language(999, &lang), COS_ERR_PARAM);
    // A refused lookup leaves the out value alone, so the 77 survives.
    EXPECT_EQ(lang, 77u);
    EXPECT_EQ(Mecf_ParamGet_Language(kPeer, &lang), COS_OK);
    EXPECT_EQ(lang, 0u);  // a new record's language
}

// Own-only setters check the key before the text. A peer key gives COS_ERR even with NULL text,
// and so does a missing record. Only the owner with NULL text gets as far as COS_ERR_PARAM.
TEST_F(MecfServiceTest, OwnOnlySettersRefusePeersBeforeAnything) {
    const std::vector<std::function<uint32_t(uint64_t, const char *)>> setters = {
        Mecf_ParamSet_OsVersion, Mecf_ParamSet_AppVersion, Mecf_ParamSet_DeviceId, Mecf_ParamSet_CountryId,
        Mecf_ParamSet_AreaId,    Mecf_ParamSet_RegionId,   Mecf_ParamSet_CityId,   Mecf_ParamSet_CountyId,
        Mecf_ParamSet_ISPId,     Mecf_ParamSet_DeviceIP};
    // A byte copy of the peer's device info, compared with memcmp afterwards to prove no refused
    // call wrote any field.
    const stru_MECF_DEVINF before = Rec(kPeer).stDevInf;
    for (size_t i = 0; i < setters.size(); ++i) {
        SCOPED_TRACE(i);
        // A peer, a missing record and NULL texts: all refused with 1.
        EXPECT_EQ(setters[i](kPeer, "x"), COS_ERR);
        EXPECT_EQ(setters[i](kPeer, nullptr), COS_ERR);
        EXPECT_EQ(setters[i](999, nullptr), COS_ERR);
        EXPECT_EQ(setters[i](kOwn, nullptr), COS_ERR_PARAM);
    }
    EXPECT_TRUE(log_.Has("CFG_OP 300 Cant Set APP Version"));
    EXPECT_EQ(memcmp(&before, &Rec(kPeer).stDevInf, sizeof(before)), 0);
    // No refused setter reaches the collaborators recorded by the doubles.
    EXPECT_TRUE(MecfCalls().empty());
}

// Flag getters of an unsupported service answer 10 and leave the out value;
// text getters give NULL; support getters always answer.
TEST_F(MecfServiceTest, ServiceGettersGatedBySupport) {
    // Each row is one service, with its content bit and its getters. Rows with no flag or text
    // getter skip those checks.
    const struct {
        const char *name;
        uint32_t bit;
        std::function<uint32_t(uint64_t, uint32_t *)> getFlag;
        std::function<const char *(uint64_t)> getText;  // may be empty
        std::function<uint32_t(uint64_t, uint32_t *)> getSupport;
    } services[] = {
        {"cloud", kSCloud, Mecf_ParamGet_ServiceCloudFlag, nullptr, Mecf_ParamGet_ServiceCloudSupport},
        {"push", kSPush, Mecf_ParamGet_ServicePushFlag, Mecf_ParamGet_ServicePushToken,
         Mecf_ParamGet_ServicePushSupport},
        {"email", kSEmail, Mecf_ParamGet_ServiceEmailFlag, Mecf_ParamGet_ServiceEmailAddr,
         Mecf_ParamGet_ServiceEmailSupport},
        {"message", kSMessage, Mecf_ParamGet_ServiceMessageFlag, Mecf_ParamGet_ServiceMessageMobile,
         Mecf_ParamGet_ServiceMessageSupport},
        {"cloud view", kSCloudView, nullptr, nullptr, Mecf_ParamGet_ServiceCloudViewSupport},
    };
    for (const auto &s : services) {
        SCOPED_TRACE(s.name);
        uint32_t v = 77;
        // Turns on every service but this one. For email, 31 & ~4 = 27 leaves cloud, push, message
        // and cloud view supported.
        ASSERT_EQ(Mecf_ServiceSupportPut(kPeer, 31 & ~s.bit), COS_OK);
        EXPECT_EQ(s.getSupport(kPeer, &v), COS_OK);
        // A support getter still answers COS_OK and writes 0 when the service is off, unlike the
        // flag getter.
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(s.getSupport(kPeer, nullptr), COS_ERR_PARAM);
        if (s.getFlag) {
            v = 77;
            // A flag getter of an unsupported service returns MECF_ERR_NOT_SUPPORT and does not
            // touch the out value.
            EXPECT_EQ(s.getFlag(kPeer, &v), MECF_ERR_NOT_SUPPORT);
            EXPECT_EQ(v, 77u);
            EXPECT_EQ(s.getFlag(kPeer, nullptr), COS_ERR_PARAM);
            // An unknown key is reported as COS_ERR_PARAM, not as unsupported.
            EXPECT_EQ(s.getFlag(999, &v), COS_ERR_PARAM);
        }
        if (s.getText) {
            EXPECT_EQ(s.getText(kPeer), nullptr);
        }
        // Now only this service's bit is on, so its own getters must open up.
        ASSERT_EQ(Mecf_ServiceSupportPut(kPeer, s.bit), COS_OK);
        EXPECT_EQ(s.getSupport(kPeer, &v), COS_OK);
        EXPECT_EQ(v, 1u);
        if (s.getFlag) {
            EXPECT_EQ(s.getFlag(kPeer, &v), COS_OK);
            // A viewer record's default flags are 0 for email and 1 for the others.
            EXPECT_EQ(v, s.bit == kSEmail ? 0u : 1u);  // a viewer's defaults
        }
        if (s.getText) {
            EXPECT_NE(s.getText(kPeer), nullptr);
        }
    }
    EXPECT_TRUE(log_.Has("CFG_OP [300] SERVICE MESSAGE Not Support"));
}

// The plain ParamSet setters store email values with no support check. The Set200 variants refuse
// with MECF_ERR_NOT_SUPPORT, and the getters withhold values until the bit is on.
TEST_F(MecfServiceTest, EmailWithoutSupportStoredOnlyByThePlainSetters) {
    uint32_t v = 77;
    EXPECT_EQ(Mecf_ParamGet_ServiceEmailFlag(kOwn, &v), MECF_ERR_NOT_SUPPORT);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(Mecf_ParamSet_ServiceEmailFlag(kOwn, 1), COS_OK);
    EXPECT_EQ(Rec(kOwn).stService.stEmail.uiUser, 1u);
    EXPECT_EQ(Mecf_ParamSet200_ServiceEmailFlag(kOwn, 0), MECF_ERR_NOT_SUPPORT);
    EXPECT_EQ(Mecf_ParamSet200_ServiceEmailAddr(kOwn, "a@example.org"), MECF_ERR_NOT_SUPPORT);
    EXPECT_EQ(Mecf_ParamSet_ServiceEmailAddr(kOwn, "b@example.org"), COS_OK);
    EXPECT_STREQ(Rec(kOwn).stService.email, "b@example.org");
    // uiUser is still 1, so the refused Set200 call with 0 wrote nothing.
    EXPECT_EQ(Rec(kOwn).stService.stEmail.uiUser, 1u);
    EXPECT_EQ(Mecf_ParamGet_ServiceEmailAddr(kOwn), nullptr);
    // Push: the token is stored, but not handed out without S_PUSH.
    EXPECT_EQ(Mecf_ParamSet_ServicePushToken(kOwn, "tok"), COS_OK);
    EXPECT_STREQ(Rec(kOwn).stService.push_token, "tok");
    EXPECT_EQ(Mecf_ParamGet_ServicePushToken(kOwn), nullptr);
    EXPECT_TRUE(log_.Has("CFG_OP [18446744073709551615] SERVICE PUSH Not Support"));
    // Once push and email are supported, the values stored earlier become visible: the token as
    // the record's own buffer, the flag as 1.
    ASSERT_EQ(Mecf_ServiceSupportPut(kOwn, kSPush | kSEmail), COS_OK);
    EXPECT_EQ(Mecf_ParamGet_ServicePushToken(kOwn), Rec(kOwn).stService.push_token);
    EXPECT_EQ(Mecf_ParamGet_ServiceEmailFlag(kOwn, &v), COS_OK);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(log_.Count("tok"), 0u);  // the token is never logged
}

// ---- support lists ----

// A fixture support list of the peer, units in this order:
//   4: S_CLOUD flag -1, S_PUSH, S_MESSAGE flag 0
//   7: S_CLOUD flag 0, S_EMAIL
//  20: S_CLOUD_VIEW flag 2 (7 days, 3 views), S_MESSAGE flag 1
//  33: no services
class MecfServiceUnits : public MecfServiceTest {
protected:
    // Puts the same four units B_4, B_7, B_20 and B_33 on both the peer and the owner. The fourth
    // argument is 0 only for unit 33, which gets no support item. Units 4, 7 and 20 then get the
    // service items listed above.
    void SetUp() override {
        MecfServiceTest::SetUp();
        for (uint64_t key : {kPeer, kOwn}) {
            for (uint32_t m : {4u, 7u, 20u, 33u}) {
                ASSERT_EQ(Mecf_SupportPut(key, ("B_" + std::to_string(m)).c_str(), m, m == 33 ? 0 : 1, 0), COS_OK);
            }
            stru_MECF_SUPPORT_ITEM i4{}, i7{}, i20{};
            i4.stCloud = {1, -1, "2030-01-01"};
            i4.stPush = {1, 60};
            i4.stMessage = {1, 0, 60, ""};
            i7.stCloud = {1, 0, "2031-02-02"};
            i7.stEmail = {1, 30};
            i20.stCloudView = {1, 2, 7, 3, "2032-03-03"};
            i20.stMessage = {1, 1, 60, ""};
            ASSERT_EQ(Mecf_SupportItemPut(key, 4, i4), COS_OK);
            ASSERT_EQ(Mecf_SupportItemPut(key, 7, i7), COS_OK);
            ASSERT_EQ(Mecf_SupportItemPut(key, 20, i20), COS_OK);
        }
        // Key 301 has a record but no units, so the Have queries can tell "no list" apart from "no
        // record" (999).
        ASSERT_NE(AddPeer(301), nullptr);  // a peer without a support list
    }
};

// Each Have query answers 1 if any unit of the key offers the service, and logs the first unit in
// list order that does. Cloud names 7, not 4, because unit 4's flag -1 means no cloud. Message
// names 20 because unit 4's message flag is 0. 301 logs Have[0] with unit 0. 999 answers 0 and
// logs the null record pointer.
TEST_F(MecfServiceUnits, ServicesOfAKeyIdNameTheFirstUnit) {
    const struct {
        const char *name;
        uint32_t (*have)(uint64_t);
        const char *line300;
        const char *line301;
    } rows[] = {
        {"cloud", Mecf_BusBHaveCloud, "[300] Have[1] 7 Cloud", "[301] Have[0] 0 Cloud"},
        {"cloud view", Mecf_BusBHaveCloudView, "[300] Have[1] 20 Cloud", "[301] Have[0] 0 Cloud"},
        {"push", Mecf_BusBHavePush, "[300] Have[1] 4 Push", "[301] Have[0] 0 Push"},
        {"email", Mecf_BusBHaveEmail, "[300] Have[1] 7 Email", "[301] Have[0] 0 Email"},
        {"message", Mecf_BusBHaveMessage, "[300] Have[1] 20 Message", "[301] Have[0] 0 Message"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        log_.Clear();
        EXPECT_EQ(r.have(kPeer), 1u);
        EXPECT_EQ(r.have(301), 0u);
        EXPECT_EQ(r.have(999), 0u);
        EXPECT_TRUE(log_.Has(r.line300));
        EXPECT_TRUE(log_.Has(r.line301));
        EXPECT_TRUE(log_.Has("(_VOID *)(pstInf)"));
    }
    // Without the unit that has message notices on, none remain (flag 0).
    stru_MECF_SUPPORT_ITEM none{};
    // Unit 20 was the only unit with message on and the only one with cloud view, so clearing its
    // item turns both queries to 0.
    ASSERT_EQ(Mecf_SupportItemPut(kPeer, 20, none), COS_OK);
    EXPECT_EQ(Mecf_BusBHaveMessage(kPeer), 0u);
    EXPECT_EQ(Mecf_BusBHaveCloudView(kPeer), 0u);
}

TEST_F(MecfServiceUnits, CloudOfAUnit) {
    int32_t flag = 55;
    const char *date = nullptr;
    // Unit 4 answers 0, yet still writes its flag -1 and its expire date.
    EXPECT_EQ(Mecf_ModuleSupportCloudInf(kPeer, 4, &flag, &date), 0u);  // flag -1: no cloud
    EXPECT_EQ(flag, -1);
    ASSERT_NE(date, nullptr);
    EXPECT_STREQ(date, "2030-01-01");
    EXPECT_TRUE(log_.Has("[300] Json:1 Flag:-1 ExpireDate:2030-01-01"));
    // Unit 7 has flag 0 with the cloud member set and counts as cloud. A NULL date pointer is
    // accepted.
    EXPECT_EQ(Mecf_ModuleSupportCloudInf(kPeer, 7, &flag, nullptr), 1u);  // flag 0 with the member: cloud
    EXPECT_EQ(flag, 0);
    flag = 55;
    // An unlisted unit answers 0 and resets the flag to 0.
    EXPECT_EQ(Mecf_ModuleSupportCloudInf(kPeer, 99, &flag, &date), 0u);  // not listed: flag reset only
    EXPECT_EQ(flag, 0);
    // An unknown key with NULL outs just answers 0.
    EXPECT_EQ(Mecf_ModuleSupportCloudInf(999, 7, nullptr, nullptr), 0u);
    EXPECT_EQ(Mecf_ModuleIsSupportCloud(4), 0u);
    EXPECT_EQ(Mecf_ModuleIsSupportCloud(7), 1u);
    EXPECT_EQ(Mecf_ModuleIsSupport(7), 1u);
    // Unit 33, which has no services, is the only listed unit here that Mecf_ModuleIsSupport
    // answers 0 for.
    EXPECT_EQ(Mecf_ModuleIsSupport(33), 0u);
    EXPECT_EQ(Mecf_ModuleIsSupport(99), 0u);

    uint32_t days = 0, count = 0;
    EXPECT_EQ(Mecf_ModuleIsSupportCloudView(20, &days, &count), 1u);
    EXPECT_EQ(days, 7u);
    EXPECT_EQ(count, 3u);
    days = count = 9;
    // Unit 4 has no cloud view, so the answer is 0 and both out values keep 9.
    EXPECT_EQ(Mecf_ModuleIsSupportCloudView(4, &days, &count), 0u);
    EXPECT_EQ(days, 9u);
    flag = 55;
    // The full cloud-view query fills days, count, flag and date from unit 20, and logs all of
    // them.
    EXPECT_EQ(Mecf_ModuleSupportCloudViewInf(kPeer, 20, &days, &count, &flag, &date), 1u);
    EXPECT_EQ(flag, 2);
    EXPECT_STREQ(date, "2032-03-03");
    EXPECT_TRUE(log_.Has("[300] Json:1 Flag:2 ExpireDate:2032-03-03 ViewDays:7 ViewCount:3"));
    // Unit 7 has no cloud view: it answers 0 and sets the flag to 0, and NULL for the other outs
    // is accepted.
    EXPECT_EQ(Mecf_ModuleSupportCloudViewInf(kPeer, 7, nullptr, nullptr, &flag, nullptr), 0u);
    EXPECT_EQ(flag, 0);
}

// After Mecf_Destroy the unit queries answer 0 and log the null manager. The service-type and bind
// queries return COS_ERR_PARAM and leave their outs unchanged.
TEST_F(MecfServiceUnits, StoppedStoreAnswersNothing) {
    Mecf_Destroy();
    log_.Clear();
    EXPECT_EQ(Mecf_ModuleIsSupport(7), 0u);
    EXPECT_EQ(Mecf_BusBHavePush(kPeer), 0u);
    EXPECT_EQ(Mecf_ModuleSupportCloudInf(kPeer, 7, nullptr, nullptr), 0u);
    EXPECT_TRUE(log_.Has("(_VOID *)(pstMgr)"));
    uint32_t t = 9;
    EXPECT_EQ(Mecf_GetServiceType(&t), COS_ERR_PARAM);
    uint64_t bound = 9;
    EXPECT_EQ(Mecf_CheckBind(&bound, &t), COS_ERR_PARAM);
    EXPECT_EQ(t, 9u);
}

// ---- packages ----

TEST_F(MecfServiceTest, PackagesKeepStatusTwoAndAskForTheSupportList) {
    const uint32_t assist = Rec(kPeer).auiDirty[EN_MECF_FILE_ASSIST];
    // Arguments as the checks below read them: key, package id, status, flag, expire date, mid,
    // pay platform. Every call asks the peer for its support list.
    ASSERT_EQ(Mecf_SetBCharge(kPeer, 11, 2, 1, "2030-01-01", "mid-a", "store"), COS_OK);
    ASSERT_EQ(Mecf_SetBCharge(kPeer, 12, 1, 0, "", nullptr, nullptr), COS_OK);
    ASSERT_EQ(Mecf_SetBCharge(kPeer, 11, 1, 5, "2031-06-30", nullptr, "web"), COS_OK);
    EXPECT_EQ(MecfCalls(), std::vector<std::string>(3, "Mecf_NtyQuery(300,BUS-SUPPORT)"));
    // The three calls together add 15 to the peer's ASSIST dirty counter.
    EXPECT_EQ(Rec(kPeer).auiDirty[EN_MECF_FILE_ASSIST], assist + 15);

    stru_MECF_CHARGE_INF c{};
    EXPECT_EQ(Mecf_GetChargeById(kPeer, 11, &c), COS_OK);
    // The second update of package 11 passed status 1, but the status set first (2) is kept.
    EXPECT_EQ(c.status, 2u);  // kept
    EXPECT_EQ(c.flag, 5);
    EXPECT_STREQ(c.expire_date, "2031-06-30");
    EXPECT_STREQ(c.mid, "mid-a");  // NULL leaves it
    EXPECT_STREQ(c.pay_platform, "web");
    EXPECT_EQ(Mecf_GetChargeById(kPeer, 13, &c), MECF_ERR_NO_CHARGE);
    EXPECT_EQ(Mecf_GetChargeById(999, 11, &c), COS_ERR_PARAM);
    EXPECT_EQ(Mecf_GetChargeById(kPeer, 11, nullptr), COS_ERR_PARAM);
    // The miss is logged with the package count and a find result of 0.
    EXPECT_TRUE(log_.Has("Get 13 Charge Count:[2] Find[0]"));
    // An empty date clears it.
    ASSERT_EQ(Mecf_SetBCharge(kPeer, 11, 1, 5, nullptr, nullptr, nullptr), COS_OK);
    EXPECT_EQ(Mecf_GetChargeById(kPeer, 11, &c), COS_OK);
    EXPECT_STREQ(c.expire_date, "");

    // Builds a new list of package entries in insertion order. The caller releases it with
    // Mecf_FreeBChargeList.
    stru_COS_LIST *list = Mecf_GetBCharge(kPeer);
    ASSERT_NE(list, nullptr);
    std::vector<uint32_t> ids;
    Mecf_ListEach<stru_MECF_CHARGE_INF>(list, [&](stru_MECF_CHARGE_INF *p) { ids.push_back(p->package_id); });
    EXPECT_EQ(ids, (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(Mecf_FreeBChargeList(list), COS_OK);
    EXPECT_EQ(Mecf_FreeBChargeList(nullptr), COS_ERR_PARAM);
    // A record without packages gives NULL, not an empty list.
    EXPECT_EQ(Mecf_GetBCharge(kOwn), nullptr);  // no packages: no empty list
    EXPECT_EQ(Mecf_GetBCharge(999), nullptr);
    EXPECT_EQ(Mecf_SetBCharge(999, 1, 1, 1, "", "", ""), COS_ERR_PARAM);
    // A package no longer in use is neither found nor listed.
    {
        // The record is changed directly, under the store lock. Package 11 is marked not in use so
        // that it drops out of both lookup and listing.
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_CHARGE>(&Rec(kPeer).stAssistInf.stChargeList,
                                        [](stru_MECF_CHARGE *p) { p->uiInUse = p->package_id == 12 ? 1 : 0; });
    }
    EXPECT_EQ(Mecf_GetChargeById(kPeer, 11, &c), MECF_ERR_NO_CHARGE);
    list = Mecf_GetBCharge(kPeer);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->uiCount, 1u);
    Mecf_FreeBChargeList(list);
}

// ---- binding and status ----

TEST_F(MecfServiceTest, BindCounts) {
    // With no bind mid set anywhere, both outs are written as 0.
    uint64_t bound = 9;
    uint32_t count = 9;
    EXPECT_EQ(Mecf_CheckBind(&bound, &count), COS_OK);
    EXPECT_EQ(bound, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Mecf_CheckBind(nullptr, &count), COS_ERR_PARAM);
    EXPECT_TRUE(log_.Has("(_VOID *)(pbBind)"));
    ASSERT_NE(AddPeer(301), nullptr);
    ASSERT_NE(AddPeer(302), nullptr);
    const struct {
        uint64_t key;
        const char *mid;
        uint64_t bound;
        uint32_t count;
    } steps[] = {{kPeer, "acct-1", 0, 1}, {301, "acct-1", 0, 1}, {kOwn, "acct-1", 1, 1},
                 {302, "acct-2", 1, 2},   {kPeer, "", 1, 2},       {301, "", 1, 1}};
    for (const auto &s : steps) {
        SCOPED_TRACE(std::to_string(s.key) + " " + s.mid);
        ASSERT_EQ(Mecf_ParamSet_BindMid(s.key, s.mid), COS_OK);
        EXPECT_EQ(Mecf_CheckBind(&bound, &count), COS_OK);
        EXPECT_EQ(bound, s.bound);
        EXPECT_EQ(count, s.count);
    }
    EXPECT_TRUE(log_.Has("Check 2th Bind:302 [acct-2]"));

    uint64_t self = 9;
    const char *mid = nullptr;
    // 302 has a mid, so bound is 1. Its acct-2 differs from the owner's acct-1, so self is 0. mid
    // points into 302's record.
    EXPECT_EQ(Mecf_GetDeviceBBind(302, &bound, &self, &mid), COS_OK);
    EXPECT_EQ(bound, 1u);
    EXPECT_EQ(self, 0u);
    EXPECT_EQ(mid, Rec(302).stDevInf.bind_mid);
    // Giving 302 the owner's mid turns self to 1.
    ASSERT_EQ(Mecf_ParamSet_BindMid(302, "acct-1"), COS_OK);
    EXPECT_EQ(Mecf_GetDeviceBBind(302, &bound, &self, &mid), COS_OK);
    EXPECT_EQ(self, 1u);
    // kPeer's mid was cleared, so it is neither bound nor matching the owner.
    EXPECT_EQ(Mecf_GetDeviceBBind(kPeer, &bound, &self, &mid), COS_OK);
    EXPECT_EQ(bound, 0u);
    EXPECT_EQ(self, 0u);
    EXPECT_EQ(Mecf_GetDeviceBBind(999, &bound, &self, &mid), COS_ERR_PARAM);
    EXPECT_EQ(Mecf_GetDeviceBBind(kPeer, &bound, &self, nullptr), COS_ERR_PARAM);
}

TEST_F(MecfServiceTest, StatusQueries) {
    // A change is logged with the old and new status and time. An identical repeat logs nothing,
    // while a new time alone, with the same status, is logged again.
    ASSERT_EQ(Mecf_SetAuthStatus(kPeer, 1, 500), COS_OK);
    EXPECT_TRUE(log_.Has("Auth Status Change From 0 To 1,Time[0-500]"));
    log_.Clear();
    ASSERT_EQ(Mecf_SetAuthStatus(kPeer, 1, 500), COS_OK);
    EXPECT_FALSE(log_.Has("Auth Status Change"));
    ASSERT_EQ(Mecf_SetAuthStatus(kPeer, 1, 600), COS_OK);
    EXPECT_TRUE(log_.Has("Auth Status Change From 1 To 1,Time[500-600]"));
    uint32_t st = 9, t = 9;
    EXPECT_EQ(Mecf_GetAuthStatus(kPeer, &st, &t), COS_OK);
    EXPECT_EQ(st, 1u);
    EXPECT_EQ(t, 600u);
    EXPECT_EQ(Mecf_GetAuthStatus(kPeer, &st, nullptr), COS_ERR_PARAM);
    EXPECT_EQ(Mecf_SetAuthStatus(999, 1, 1), COS_ERR_PARAM);

    // Without a key the answer is the owner's type, streamer. The peer record is a viewer.
    EXPECT_EQ(Mecf_GetServiceType(&t), COS_OK);
    EXPECT_EQ(t, EN_MECF_SERVICE_TYPE_STREAMER);
    EXPECT_EQ(Mecf_GetServiceTypeByKey(kPeer, &t), COS_OK);
    EXPECT_EQ(t, EN_MECF_SERVICE_TYPE_VIEWER);
    EXPECT_EQ(Mecf_GetServiceTypeByKey(kPeer, nullptr), COS_ERR_PARAM);
    EXPECT_TRUE(log_.Has("(_VOID *)(penType)"));
    ASSERT_EQ(Mecf_ParamSet_SDKVersion(kPeer, "3.0.4"), COS_OK);
    EXPECT_EQ(Mecf_GetSdkVersion(kPeer, &t), COS_OK);
    // The stored SDK text "3.0.4" is reported as 2.
    EXPECT_EQ(t, 2u);
    EXPECT_EQ(Mecf_GetSdkVersion(999, &t), COS_ERR_PARAM);
    {
        MecfLockGuard lock;
        // The owner's device timestamp is written under the lock and then read back unchanged by
        // Mecf_GetDeviceInfoTs.
        Rec(kOwn).stTsInf.m_dev = 1765000000;
    }
    EXPECT_EQ(Mecf_GetDeviceInfoTs(&t), COS_OK);
    EXPECT_EQ(t, 1765000000u);
    MecfCalls();
    EXPECT_EQ(Mecf_SetGetMsgServAddr(), COS_OK);
    // The call is passed to the transport.
    EXPECT_EQ(MecfCalls(), std::vector<std::string>{"Tras_SetGetMsgServAddr()"});
    mecf_doubles::Remove();
    // Once the doubles are removed, the same call returns COS_ERR.
    EXPECT_EQ(Mecf_SetGetMsgServAddr(), COS_ERR);  // no transport
}

}  // namespace
