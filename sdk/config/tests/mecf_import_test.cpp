// Imports of the older configuration layouts: which files each role reads
// (own streamer, own viewer, peers), the ".tmp" fall-back and the error
// notices, the camera and microphone counts, the upload flags, the CID
// rule, the 2.00 tag parse, the removal once the current layout loads (also
// end to end through the store tool, its dump and its run log), and a
// fixed-seed mutation run over the JSON and tag fixtures through the fuzz
// entry.
//
// The fixtures are plain texts under tests/legacy, enciphered here with the
// store's own cipher (checked once against the cipher reference).
// MECF_FUZZ_RUNS sets the mutated texts per seed (the long form by hand).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_run_tool.h"
#include "fuzz/mecf_import_fuzz.h"
#include "mecf_block_int.h"
#include "mecf_doubles.h"
#include "mecf_test_util.h"

namespace {

namespace fs = std::filesystem;

// PeerReadsCommonWithItsCamerasAndMicrophone expects the loaded CID to equal this value.
constexpr uint64_t kPeer = 555000111;  // the CID in common_peer.json
constexpr int kRunsPerSeed = 400;       // mutated texts per seed in the CI form

// The six names removal takes from each layout: ".db" and ".tmp" of common, ability and extra.
const char *const kLegacy[] = {"common.db", "common.tmp", "ability.db", "ability.tmp", "extra.db", "extra.tmp"};

// A missing fixture yields an empty text, not an error.
std::string Fixture(const std::string &name) {
    std::ifstream in(CosTestSourceDir() + "/legacy/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The tag texts of the old layout end their lines with "\r\n".
std::string Crlf(const std::string &text) {
    // Each "\n" gains a "\r" in front, so "a\nb" becomes "a\r\nb"; the input must use plain "\n",
    // since an existing "\r\n" would become "\r\r\n".
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Writes the text enciphered as the configuration files are.
void WriteEnc(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::vector<unsigned char> buf(text.begin(), text.end());
    // The cipher returns its output length n, which can be larger than the text; the eight spare
    // zero bytes give it room to grow.
    buf.resize(text.size() + 8, 0);
    const int32_t n = Cos_CfgFileEncrBuf(buf.data(), static_cast<int32_t>(text.size()));
    // An ASSERT here returns only from this helper; the calling test goes on.
    ASSERT_GT(n, 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<char *>(buf.data()), n);
}

// Bytes go to disk unenciphered, which is how the tests make files the loader cannot read.
void WriteRaw(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool Exists(const std::string &path) { return fs::exists(path); }

// A record as the store makes it, outside the store's lists.
struct Scratch {
    // Mecf_MemKeyIdInit fills the record's defaults for the given type; because the record is not
    // in the store's lists, a parser test leaves the store's own records untouched.
    stru_MECF_KEYID_INF inf{};
    Scratch(uint64_t key, uint32_t type) {
        inf.ullKeyId = key;
        Mecf_MemKeyIdInit(&inf, type);
    }
};

// Every stored field of a record, as the block writers print it.
std::vector<std::string> BlockTexts(stru_MECF_KEYID_INF &r) {
    // Prints the certificate, ability, device-info and service blocks with every field selected,
    // so comparing two records' texts compares every stored field.
    const uint64_t k = r.ullKeyId;
    return {MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Certificate(&r, k, 1, n, b); }),
            MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Ability(&r, k, 1, n, b); }),
            MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_DeviceInfo(&r, k, 1, MECF_DEVINF_MASK_ALL, n, b); }),
            MecfBuild([&](uint32_t n, char *b) {
                return Mecf_Build_Service(&r, k, 1, EN_MECF_SRV_CONTENT_ALL, n, b);
            })};
}

class MecfImportTest : public MecfStoreTest {
protected:
    // The fixture's work path must be set up before Cos_CfgFileInit, and the doubles are installed
    // after it; conf_ and the digest folder name are copied from the manager for the path helpers.
    void SetUp() override {
        MecfStoreTest::SetUp();
        ASSERT_EQ(Cos_CfgFileInit(), COS_OK);
        mecf_doubles::Install();
        conf_ = dir_.path() + "/conf";
        digest_ = g_stMecfMgr.aucDigestDir;
    }
    // The doubles are removed before the base teardown, and Cos_CfgFileDeInit runs last.
    void TearDown() override {
        mecf_doubles::Remove();
        MecfStoreTest::TearDown();
        Cos_CfgFileDeInit();
    }
    // The store started again on the same work path; the calls of its start
    // are kept for the test.
    void Restart(uint32_t type) {
        // Destroy then Init on the same work path makes the store load from disk again, which is
        // what drives each import; the recorder is enabled and the log cleared before Init, and
        // the doubles are installed again after it.
        Mecf_Destroy();
        Mecf_RecorderEnable(true);
        log_.Clear();
        ASSERT_EQ(Mecf_Init(type, "COMPANY", "APP", nullptr), COS_OK);
        mecf_doubles::Install();
    }
    // The 3.20 layout sits under the digest folder and the 3.00 layout directly under conf.
    std::string Dir320(uint64_t key) const { return conf_ + "/" + digest_ + "/" + std::to_string(key); }
    std::string Dir300(uint64_t key) const { return conf_ + "/" + std::to_string(key); }
    // The three own fixtures as ".db" and ".tmp".
    void WriteOwnLayout(const std::string &dir) {
        // Each own fixture is written as both ".db" and ".tmp" with the same text.
        for (const char *base : {"common", "ability", "extra"}) {
            const std::string text = Fixture(std::string(base) + "_own.json");
            WriteEnc(dir + "/" + base + ".db", text);
            WriteEnc(dir + "/" + base + ".tmp", text);
        }
    }
    stru_MECF_KEYID_INF &Own() { return g_stMecfMgr.stOwnerInf; }
    // No secret of the fixtures reached the log.
    void ExpectNoSecretsLogged() {
        // These strings all come from the fixtures; finding any of them in the log fails the test.
        for (const char *s : {"cpSecret77", "pwSecret88", "tok-abcdef", "cpwdSecret", "upwd Secret"}) {
            EXPECT_FALSE(log_.Has(s)) << s;
        }
    }

    std::string conf_;
    std::string digest_;
};

TEST_F(MecfImportTest, FixtureCipherMatchesReference) {
    const std::string text = Fixture("common_own.json");
    const std::string file = dir_.Sub("ref.db");
    WriteEnc(file, text);
    const CosToolResult r = CosRunTool(MecfRefDecipher(file));
    ASSERT_EQ(r.status, 0) << r.out;
    // The fixture's trailing blanks and newline are dropped, since r.out is compared without them.
    std::string want = text;
    while (!want.empty() && isspace(static_cast<unsigned char>(want.back()))) want.pop_back();
    EXPECT_EQ(r.out, want);
}

TEST_F(MecfImportTest, OwnStreamerImports320FromAllThreeFiles) {
    const uint32_t certSign = Own().stCertificate.sign;
    WriteOwnLayout(Dir320(MECF_KEYID_OWNER));
    // A 3.00 layout beside it is not read: 3.20 comes first.
    WriteEnc(Dir300(MECF_KEYID_OWNER) + "/common.db", R"({"device":{"user":"not-this"}})");
    Restart(EN_MECF_SERVICE_TYPE_STREAMER);
    EXPECT_TRUE(log_.Has("Cfg Is Not Exist,Load 320...."));
    EXPECT_TRUE(log_.Has(kOwnKey + " [0] Load 320 Cfg"));
    const auto &o = Own();
    EXPECT_EQ(o.stCertificate.cid, 1234567890123u);
    EXPECT_STREQ(o.stCertificate.cpass, "cpSecret77");
    EXPECT_STREQ(o.stCertificate.user, "alice");
    EXPECT_STREQ(o.stCertificate.user_pwd, "pwSecret88");
    EXPECT_STREQ(o.stCertificate.symbol, "sym-42");
    EXPECT_STREQ(o.stService.push_token, "tok-abcdef");
    EXPECT_EQ(o.stAbility.cam_count, 2u);
    EXPECT_EQ(o.stAbility.astCam[0].stream_count, 2u);
    EXPECT_EQ(o.stAbility.astCam[0].definition, 3u);
    EXPECT_EQ(o.stAbility.astCam[1].torch_mode, 1u);
    EXPECT_STREQ(o.stAbility.astCam[0].name, "Front Door");
    EXPECT_STREQ(o.stAbility.astCam[1].name, "Back Yard");
    EXPECT_EQ(o.stAbility.mic_count, 1u);
    EXPECT_EQ(o.stAbility.wlan_type, 2u);
    EXPECT_STREQ(o.stDevInf.name, "Desk Camera");
    EXPECT_EQ(o.stService.stPush.uiUser, 1u);
    EXPECT_EQ(o.stService.stEmail.uiUser, 1u);
    EXPECT_STREQ(o.stService.email, "alice@example.org");
    // Written in place: no sign moved; the imported blocks are due for their
    // own files, nothing else.
    EXPECT_EQ(o.stCertificate.sign, certSign);
    for (uint32_t f = 0; f < EN_MECF_FILE_NUM; ++f) {
        if (f == EN_MECF_FILE_ENGSTATUS) continue;  // the queued upload's own counter
        // Only the four imported blocks are due, each with a count of 1; every other file stays at
        // 0.
        const bool imported = f == EN_MECF_FILE_CERT || f == EN_MECF_FILE_ABILITY || f == EN_MECF_FILE_DEVINF ||
                              f == EN_MECF_FILE_SERVICE;
        EXPECT_EQ(o.auiDirty[f], imported ? 1u : 0u) << f;
    }
    const auto calls = MecfCalls();
    // The whole import queues exactly one upload, whose arguments end in 12 for the own record
    // (peers end in 2).
    EXPECT_EQ(MecfCount(calls, "Mecf_SyncAdd(" + kOwnKey + ",5,8191,12)"), 1u);
    EXPECT_EQ(MecfCount(calls, "Mecf_SyncAdd("), 1u);
    EXPECT_EQ(MecfCount(calls, "listener_err("), 0u);
    ExpectNoSecretsLogged();
}

TEST_F(MecfImportTest, OwnViewerReadsOnlyCommon) {
    const std::string dir = Dir300(MECF_KEYID_OWNER);
    // A viewer imports only common.db; the torn files beside it would raise an error notice if
    // they were opened.
    WriteEnc(dir + "/common.db", Fixture("common_own.json"));
    // Unreadable ability and extra files: a viewer never opens them.
    for (const char *f : {"ability.db", "ability.tmp", "extra.db", "extra.tmp"}) WriteRaw(dir + "/" + f, "torn!");
    Restart(EN_MECF_SERVICE_TYPE_VIEWER);
    EXPECT_TRUE(log_.Has("Cfg Is Not Exist,Load 300...."));
    EXPECT_TRUE(log_.Has(kOwnKey + " [1] Load 300 Cfg"));
    EXPECT_STREQ(Own().stCertificate.user, "alice");
    // The cameras keep the count of 1 set by Mecf_MemKeyIdInit.
    EXPECT_EQ(Own().stAbility.cam_count, 1u);  // the default: own "cams" come from the ability file
    EXPECT_STREQ(Own().stDevInf.name, "");
    const auto calls = MecfCalls();
    EXPECT_EQ(MecfCount(calls, "listener_err("), 0u);
    EXPECT_EQ(MecfCount(calls, "Mecf_SyncAdd(" + kOwnKey + ",5,8191,12)"), 1u);
}

TEST_F(MecfImportTest, PeerReadsCommonWithItsCamerasAndMicrophone) {
    struct Row {
        const char *what;
        uint32_t type;
        bool layout320;
    };
    const Row rows[] = {{"viewer peer 3.00", EN_MECF_SERVICE_TYPE_VIEWER, false},
                        {"streamer peer 3.00", EN_MECF_SERVICE_TYPE_STREAMER, false},
                        {"viewer peer 3.20", EN_MECF_SERVICE_TYPE_VIEWER, true}};
    // Each row takes the next key, so no row finds the record or folder of the row before.
    uint64_t key = kPeer;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string dir = r.layout320 ? Dir320(key) : Dir300(key);
        WriteEnc(dir + "/common.db", Fixture("common_peer.json"));
        for (const char *f : {"ability.db", "extra.db"}) WriteRaw(dir + "/" + f, "torn!");
        MecfCalls();
        log_.Clear();
        ASSERT_EQ(Mecf_AddKeyId(key, r.type), COS_OK);
        EXPECT_TRUE(log_.Has(r.layout320 ? "Cfg Is Not Exist,Load 320...." : "Cfg Is Not Exist,Load 300...."));
        stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(key);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->stCertificate.cid, kPeer);  // the file's CID
        EXPECT_STREQ(p->stCertificate.user, "bob");
        EXPECT_STREQ(p->stCertificate.symbol, "peer-sym");
        EXPECT_EQ(p->stAbility.cam_count, 3u);
        EXPECT_EQ(p->stAbility.astCam[0].definition, 1u);
        EXPECT_EQ(p->stAbility.astCam[2].stream_count, 2u);
        EXPECT_EQ(p->stAbility.mic_count, 1u);
        const auto calls = MecfCalls();
        const std::string k = std::to_string(key);
        // A peer import queues three uploads, each with the last argument 2, where the own record
        // queues the single "5,8191,12" upload.
        EXPECT_EQ(MecfCount(calls, "Mecf_SyncAdd(" + k + ",5,6,2)"), 1u);
        EXPECT_EQ(MecfCount(calls, "Mecf_SyncAdd(" + k + ",1,0,2)"), 1u);
        EXPECT_EQ(MecfCount(calls, "Mecf_SyncAdd(" + k + ",2,0,2)"), 1u);
        EXPECT_EQ(MecfCount(calls, "Mecf_SyncAdd("), 3u);
        EXPECT_EQ(MecfCount(calls, "listener_err("), 0u);
        ++key;
    }
}

TEST_F(MecfImportTest, CommonFallsBackToTmpAndReportsBothBad) {
    const std::string good = Fixture("common_peer.json");
    struct Row {
        const char *what;
        const char *db;   // "torn": a length no multiple of 8; "junk": deciphers to no JSON; "": missing
        const char *tmp;
        uint32_t load;    // Mecf_Load's answer
        const char *err;  // listener call, or ""
    };
    // Only a failure of both files fails the load; the listener's last argument differs between a
    // torn ".tmp" (2) and a missing one (4).
    const Row rows[] = {
        {"torn db, good tmp", "torn", "good", COS_OK, ""},
        {"no-JSON db, good tmp", "junk", "good", COS_OK, ""},
        {"both torn", "torn", "torn", COS_ERR, ",105,0,2)"},
        {"no-JSON db, tmp missing", "junk", "", COS_ERR, ",105,0,4)"},
    };
    uint64_t key = 401;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string dir = Dir300(key);
        // An empty kind writes nothing, which leaves that file missing.
        for (auto [name, kind] : {std::pair{"common.db", r.db}, {"common.tmp", r.tmp}}) {
            const std::string k = kind;
            if (k == "torn") WriteRaw(dir + "/" + name, "thirteen byte");
            if (k == "junk") WriteEnc(dir + "/" + name, "not json at all");
            if (k == "good") WriteEnc(dir + "/" + name, good);
        }
        MecfCalls();
        EXPECT_EQ(Mecf_Load(key, EN_MECF_SERVICE_TYPE_VIEWER), r.load);
        const auto calls = MecfCalls();
        stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(key);
        // The record exists even after a failed load.
        ASSERT_NE(p, nullptr);
        if (r.load == COS_OK) {
            EXPECT_STREQ(p->stCertificate.user, "bob");
            EXPECT_EQ(MecfCount(calls, "listener_err("), 0u);
        } else {
            // A failed load leaves the user empty, so nothing from either file is taken.
            EXPECT_STREQ(p->stCertificate.user, "");
            EXPECT_EQ(MecfCount(calls, "listener_err(" + std::to_string(key) + r.err), 1u);
            EXPECT_TRUE(log_.Has("call fun:(Mecf_Load300Cfg)"));
        }
        ++key;
    }
}

TEST_F(MecfImportTest, OwnAbilityFailureStopsTheImport) {
    const std::string dir = Dir320(MECF_KEYID_OWNER);
    WriteOwnLayout(dir);
    // Both copies of ability are made unreadable, so the ".tmp" fall-back fails as well.
    WriteRaw(dir + "/ability.db", "torn!");
    WriteRaw(dir + "/ability.tmp", "torn!");
    Restart(EN_MECF_SERVICE_TYPE_STREAMER);
    EXPECT_EQ(MecfCount(MecfCalls(), "listener_err(" + kOwnKey + ",106,0,2)"), 1u);
    EXPECT_TRUE(log_.Has("call fun:(Mecf_Load300AbilityCfg)"));
    // Common is read before ability, so its values stay; extra comes after ability and is never
    // read.
    EXPECT_STREQ(Own().stCertificate.user, "alice");  // read before the failure: kept
    EXPECT_STREQ(Own().stDevInf.name, "");             // the extra file is not read
    // The files are still unreadable, so a later load fails again.
    EXPECT_EQ(Mecf_Load(MECF_KEYID_OWNER, EN_MECF_SERVICE_TYPE_STREAMER), COS_ERR);
}

TEST_F(MecfImportTest, CameraAndMicrophoneCounts) {
    // Ten camera entries under a count of 12, with stream counts 1 to 10.
    std::string ten = R"({"count":12,"infos":[)";
    for (int i = 0; i < 10; ++i) {
        ten += (i ? "," : "") + std::string(R"({"stream_count":)") + std::to_string(i + 1) + "}";
    }
    ten += "]}";
    struct Row {
        std::string cams;
        uint32_t count;
        uint32_t lastRead;  // elements read (stream counts set)
    };
    // A count of 12 is cut to 8 and eight entries are read; a count of 2 reads only two of three
    // entries; a missing count reads none; a count given as text "5" is taken although a non-array
    // infos reads nothing; a count of -1 becomes 8 yet only the one entry given is read.
    const Row rows[] = {
        {ten, 8, 8},
        {R"({"count":2,"infos":[{"stream_count":1},{"stream_count":2},{"stream_count":3}]})", 2, 2},
        {R"({"infos":[{"stream_count":1}]})", 0, 0},
        {R"({"count":"5","infos":"x"})", 5, 0},
        {R"({"count":-1,"infos":[{"stream_count":1}]})", 8, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cams);
        Scratch s(kPeer, EN_MECF_SERVICE_TYPE_VIEWER);
        ASSERT_EQ(MecfOnTree(r.cams, [&](const ITRD_JSON *t) { return Mecf_Parse_300Cams(t, &s.inf); }), COS_OK);
        EXPECT_EQ(s.inf.stAbility.cam_count, r.count);
        for (uint32_t i = 0; i < MECF_CAM_MAX; ++i) {
            // An entry that was read holds its stream count i+1; the rest keep the 0 set by
            // Mecf_MemKeyIdInit.
            EXPECT_EQ(s.inf.stAbility.astCam[i].stream_count, i < r.lastRead ? i + 1 : 0u) << i;
        }
    }
    const struct {
        const char *mics;
        uint32_t count;
    } mics[] = {{R"({"count":2})", 1}, {R"({"count":0})", 0}, {R"({})", 0}, {R"({"count":"1"})", 1}};
    for (const auto &m : mics) {
        Scratch s(kPeer, EN_MECF_SERVICE_TYPE_VIEWER);
        ASSERT_EQ(MecfOnTree(m.mics, [&](const ITRD_JSON *t) { return Mecf_Parse_300Mics(t, &s.inf); }), COS_OK);
        EXPECT_EQ(s.inf.stAbility.mic_count, m.count) << m.mics;
    }
    Scratch s(kPeer, EN_MECF_SERVICE_TYPE_VIEWER);
    // A null tree is refused with COS_ERR_PARAM, and the default count of 1 stays.
    EXPECT_EQ(Mecf_Parse_300Cams(nullptr, &s.inf), COS_ERR_PARAM);
    EXPECT_TRUE(log_.Has("inparam err ((_VOID *)(hRoot)) == COS_NULL"));
    EXPECT_EQ(s.inf.stAbility.cam_count, 1u);
}

TEST_F(MecfImportTest, PushFlagOnlyForAStreamerRecord) {
    const char *extra = R"({"push_flag":0,"email_flag":1,"name":"N"})";
    for (uint32_t type : {EN_MECF_SERVICE_TYPE_STREAMER, EN_MECF_SERVICE_TYPE_VIEWER}) {
        Scratch s(MECF_KEYID_OWNER, type);
        const uint32_t before = s.inf.stService.stPush.uiUser;  // streamer 0, viewer 1
        // Both types start from 1 here, so a 0 afterwards can only come from push_flag; before
        // appears only in a failure message.
        s.inf.stService.stPush.uiUser = 1;
        ASSERT_EQ(MecfOnTree(extra, [&](const ITRD_JSON *t) { return Mecf_Parse_300B_COMMON(t, &s.inf); }), COS_OK);
        // push_flag 0 clears the push user only on a streamer record; a viewer keeps 1, and
        // email_flag and name are taken for both types.
        EXPECT_EQ(s.inf.stService.stPush.uiUser, type == EN_MECF_SERVICE_TYPE_STREAMER ? 0u : 1u) << before;
        EXPECT_EQ(s.inf.stService.stEmail.uiUser, 1u);
        EXPECT_STREQ(s.inf.stDevInf.name, "N");
    }
}

TEST_F(MecfImportTest, UploadFlagsQueueByRecord) {
    // Each flag is set in a different truthy form (number, text, boolean), and each one still
    // queues its upload.
    const char *flags = R"({"bBase":1,"bCam":"1","bMic":true,"bSupport":1,"bCommon":1})";
    for (uint64_t key : {MECF_KEYID_OWNER, kPeer}) {
        Scratch s(key, EN_MECF_SERVICE_TYPE_STREAMER);
        MecfCalls();
        ASSERT_EQ(MecfOnTree(flags, [&](const ITRD_JSON *t) { return Mecf_Parse_300UploadStatus(key, t, &s.inf); }),
                  COS_OK);
        const std::string k = std::to_string(key), need = key == MECF_KEYID_OWNER ? "12)" : "2)";
        std::vector<std::string> want;
        // One upload per flag, in this order, with the last argument 12 for the own record and 2
        // for a peer.
        for (const char *tc : {"5,6,", "1,0,", "2,0,", "3,0,", "5,8191,"}) {
            want.push_back("Mecf_SyncAdd(" + k + "," + tc + need);
        }
        EXPECT_EQ(MecfCalls(), want);
        EXPECT_TRUE(log_.Has("Parse " + k + " UploadStatus Inf"));
        // Flags of 0 or missing queue nothing.
        ASSERT_EQ(MecfOnTree(R"({"bBase":0})",
                             [&](const ITRD_JSON *t) { return Mecf_Parse_300UploadStatus(key, t, &s.inf); }),
                  COS_OK);
        EXPECT_TRUE(MecfCalls().empty());
    }
}

TEST_F(MecfImportTest, CidTextTakenOnlyAsADeviceNumber) {
    const struct {
        const char *cid;
        uint64_t want;
        uint64_t want200;  // the same text as a tag value (blanks separate words there)
    } rows[] = {
        {"123", 123, 123},
        {"18446744073709551614", 18446744073709551614ull, 18446744073709551614ull},
        {"12ab", 777, 777},
        {"-1", 777, 777},
        {"18446744073709551615", 777, 777},
        {"18446744073709551616", 777, 777},
        {"0", 777, 777},
        {"000000000000000000001", 777, 777},
        {" 12", 777, 12},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cid);
        Scratch s(kPeer, EN_MECF_SERVICE_TYPE_VIEWER);
        s.inf.stCertificate.cid = 777;
        const std::string json = std::string(R"({"cid":")") + r.cid + "\"}";
        ASSERT_EQ(MecfOnTree(json, [&](const ITRD_JSON *t) { return Mecf_Parse_300Device(t, &s.inf); }), COS_OK);
        EXPECT_EQ(s.inf.stCertificate.cid, r.want);
        // The same rule in the 2.00 tag text.
        s.inf.stCertificate.cid = 777;
        const std::string tags = std::string("<cid> ") + r.cid + " </cid>";
        ASSERT_EQ(Mecf_Parse200Streamer(tags.c_str(), &s.inf), COS_OK);
        EXPECT_EQ(s.inf.stCertificate.cid, r.want200);
    }
    // Only the "12ab" row's log line is checked.
    EXPECT_TRUE(log_.Has("Old Cfg Cid [12ab] Not Taken"));
}

TEST_F(MecfImportTest, FolderWithoutCommonDbIsNeitherImportedNorRemoved) {
    const std::string dir = Dir300(kPeer);
    // Without common.db the folder counts as no 3.00 layout, even with common.tmp beside it.
    WriteEnc(dir + "/common.tmp", Fixture("common_peer.json"));
    WriteEnc(dir + "/ability.db", "{}");
    EXPECT_EQ(Mecf_300CfgIsExist(kPeer), 0u);
    ASSERT_EQ(Mecf_AddKeyId(kPeer, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    EXPECT_FALSE(log_.Has("Load 300"));
    EXPECT_STREQ(Mecf_MemKeyIdGet(kPeer)->stCertificate.user, "");
    // Removal returns COS_OK but leaves both files in place.
    EXPECT_EQ(Mecf_Rmv320Cfg(kPeer), COS_OK);
    EXPECT_TRUE(Exists(dir + "/common.tmp"));
    EXPECT_TRUE(Exists(dir + "/ability.db"));
}

TEST_F(MecfImportTest, RemovalTakesSixNamesOfBothLayoutsAndKeepsFolders) {
    // Both layouts get all six names plus one unrelated file.
    for (const std::string &dir : {Dir300(kPeer), Dir320(kPeer)}) {
        for (const char *f : kLegacy) WriteEnc(dir + "/" + f, "{}");
        WriteRaw(dir + "/other.txt", "kept");
    }
    EXPECT_EQ(Mecf_Rmv320Cfg(kPeer), COS_OK);
    for (const std::string &dir : {Dir300(kPeer), Dir320(kPeer)}) {
        for (const char *f : kLegacy) EXPECT_FALSE(Exists(dir + "/" + f)) << dir << f;
        // Only the six names are removed; other files and the folders stay.
        EXPECT_TRUE(Exists(dir + "/other.txt"));
        EXPECT_TRUE(log_.Has("Rmv " + dir + "/common.db"));
    }
    Mecf_Destroy();
    // After Destroy, removal is refused with COS_ERR_PARAM.
    EXPECT_EQ(Mecf_Rmv320Cfg(kPeer), COS_ERR_PARAM);
    EXPECT_EQ(Mecf_320CfgIsExist(kPeer), 0u);
}

// ---- 2.00 ----

TEST_F(MecfImportTest, TagParseCases) {
    const std::string longWord(5000, 'w');
    const std::string longDigits(5000, '7');
    using Check = std::function<void(const stru_MECF_KEYID_INF &)>;
    struct Row {
        const char *what;
        std::string text;
        Check check;
    };
    // The first row is checked by comparing every block against a fresh record holding only cid
    // 123.
    const Row rows[] = {
        {"only the cid", "<streamer>\r\n<cid> 123 </cid>\r\n</streamer>\r\n", nullptr},
        {"wrong closing word ends the parse", "<name> a </name>\r\n<cid> 5 </cpwd>\r\n<user> u </user>\r\n",
         [](const stru_MECF_KEYID_INF &r) {
             EXPECT_STREQ(r.stDevInf.name, "a");
             EXPECT_EQ(r.stCertificate.cid, 0u);
             EXPECT_STREQ(r.stCertificate.user, "");
         }},
        {"inner blanks kept", "<name> My  Cam\tName </name>\r\n<user> two words </user>",
         [](const stru_MECF_KEYID_INF &r) {
             EXPECT_STREQ(r.stDevInf.name, "My  Cam\tName");
             EXPECT_STREQ(r.stCertificate.user, "two words");
         }},
        {"unknown line skipped", "<foo> bar <cid> 9 </cid>\r\n<cid> 7 </cid>\r\n",
         [](const stru_MECF_KEYID_INF &r) { EXPECT_EQ(r.stCertificate.cid, 7u); }},
        {"unknown words on the last line", "<foo> bar <cid> 7 </cid>",
         [](const stru_MECF_KEYID_INF &r) { EXPECT_EQ(r.stCertificate.cid, 7u); }},
        {"empty text value", "<name> </name>\r\n<cid> 8 </cid>",
         [](const stru_MECF_KEYID_INF &r) {
             EXPECT_STREQ(r.stDevInf.name, "");
             EXPECT_EQ(r.stCertificate.cid, 8u);
         }},
        {"missing closing tag of a text", "<name> no end",
         [](const stru_MECF_KEYID_INF &r) { EXPECT_STREQ(r.stDevInf.name, ""); }},
        {"long words cut to their fields",
         "<cpwd> " + longWord + " </cpwd> <email_addr> " + longWord + " </email_addr> <name> " + longWord +
             " </name> <cid> " + longDigits + " </cid> <type> " + longDigits + " </type> <memins_id> s </memins_id>",
         [&](const stru_MECF_KEYID_INF &r) {
             EXPECT_EQ(std::string(r.stCertificate.cpass), longWord.substr(0, MECF_TEXT_LEN - 1));
             EXPECT_EQ(std::string(r.stService.email), longWord.substr(0, MECF_ADDR_LEN - 1));
             EXPECT_EQ(std::string(r.stDevInf.name), longWord.substr(0, MECF_TEXT_LEN - 1));
             EXPECT_EQ(r.stCertificate.cid, 0u);
             EXPECT_EQ(r.stCertificate.os_type, 0u);
             EXPECT_STREQ(r.stCertificate.symbol, "s");
         }},
        {"cid -1 leaves the field", "<cid> -1 </cid>",
         [](const stru_MECF_KEYID_INF &r) { EXPECT_EQ(r.stCertificate.cid, 0u); }},
        {"value missing at the end", "<cid>", [](const stru_MECF_KEYID_INF &r) { EXPECT_EQ(r.stCertificate.cid, 0u); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Scratch s(MECF_KEYID_OWNER, EN_MECF_SERVICE_TYPE_STREAMER);
        // Every one of these texts parses to COS_OK, even when values are skipped.
        ASSERT_EQ(Mecf_Parse200Streamer(r.text.c_str(), &s.inf), COS_OK);
        if (r.check) {
            r.check(s.inf);
        } else {
            Scratch want(MECF_KEYID_OWNER, EN_MECF_SERVICE_TYPE_STREAMER);
            want.inf.stCertificate.cid = 123;  // nothing else changed
            EXPECT_EQ(BlockTexts(s.inf), BlockTexts(want.inf));
        }
    }
}

TEST_F(MecfImportTest, StreamerFileImportedForTheOwnStreamerOnly) {
    const std::string work = dir_.path();
    // The fixtures use plain "\n", which Crlf turns into the "\r\n" the tag texts need.
    WriteEnc(work + "/quelmostreamer.db", Crlf(Fixture("quelmostreamer.txt")));
    WriteEnc(work + "/quelmocamera.db", Crlf(Fixture("quelmocamera.txt")));
    // A viewer store never reads it.
    Restart(EN_MECF_SERVICE_TYPE_VIEWER);
    EXPECT_FALSE(log_.Has("Load 200"));
    EXPECT_EQ(Own().stCertificate.cid, 0u);
    Restart(EN_MECF_SERVICE_TYPE_STREAMER);
    EXPECT_TRUE(log_.Has("Cfg Is Not Exist,Load 200...."));
    EXPECT_TRUE(log_.Has("Streamer Load 200 Cfg"));
    const auto &o = Own();
    EXPECT_EQ(o.stCertificate.os_type, 3u);
    EXPECT_STREQ(o.stDevInf.name, "Living Room Cam");
    EXPECT_STREQ(o.stDevInf.os_version, "Mac OS X 10.9");
    EXPECT_EQ(o.stCertificate.cid, 9876543210u);
    EXPECT_STREQ(o.stCertificate.cpass, "cpwdSecret");
    EXPECT_STREQ(o.stCertificate.user, "old user");
    EXPECT_STREQ(o.stCertificate.user_pwd, "upwd Secret");
    EXPECT_STREQ(o.stCertificate.symbol, "mem-77");
    EXPECT_EQ(o.stService.stEmail.uiUser, 1u);
    EXPECT_STREQ(o.stService.email, "old@example.org");
    EXPECT_EQ(o.stService.stPush.uiUser, 1u);
    EXPECT_STREQ(o.stAbility.astCam[0].name, "");  // the camera file is not imported
    ExpectNoSecretsLogged();
    // A peer never reads or removes it.
    Scratch peer(kPeer, EN_MECF_SERVICE_TYPE_STREAMER);
    // A peer key is refused, and its record keeps cid 0.
    EXPECT_EQ(Mecf_Load200Cfg(kPeer, &peer.inf), COS_ERR);
    EXPECT_EQ(peer.inf.stCertificate.cid, 0u);
    // Removal for a peer returns COS_OK without deleting the own streamer file.
    EXPECT_EQ(Mecf_Rmv200Cfg(kPeer), COS_OK);
    EXPECT_TRUE(Exists(work + "/quelmostreamer.db"));
    // Once the current layout exists, the next load removes both files.
    ASSERT_EQ(Mecf_SyncFileKeyIdEngCertificate(MECF_KEYID_OWNER), COS_OK);
    Restart(EN_MECF_SERVICE_TYPE_STREAMER);
    EXPECT_FALSE(log_.Has("Load 200"));
    EXPECT_TRUE(log_.Has("Rmv " + work + "/quelmostreamer.db"));
    EXPECT_FALSE(Exists(work + "/quelmostreamer.db"));
    EXPECT_FALSE(Exists(work + "/quelmocamera.db"));
    EXPECT_EQ(Own().stCertificate.cid, 9876543210u);
}

TEST_F(MecfImportTest, UnreadableStreamerFileFailsTheLoad) {
    // Thirteen bytes cannot be deciphered, so the file counts as unreadable.
    WriteRaw(dir_.Sub("quelmostreamer.db"), "thirteen byte");
    Restart(EN_MECF_SERVICE_TYPE_STREAMER);
    // The failure is reported with 108 and the function name, and a later load fails again.
    EXPECT_EQ(MecfCount(MecfCalls(), "listener_err(" + kOwnKey + ",108,0,2)"), 1u);
    EXPECT_TRUE(log_.Has("call fun:(Mecf_Load200StreamerFile)"));
    EXPECT_EQ(Mecf_Load(MECF_KEYID_OWNER, EN_MECF_SERVICE_TYPE_STREAMER), COS_ERR);
}

TEST_F(MecfImportTest, CameraFileNamesTheFirstEightCameras) {
    std::string text = "<brisel_camera>\r\n";
    // Nine cameras, one more than are named; a camera_name after the closing tag must not
    // overwrite any of them.
    for (int i = 0; i < 9; ++i) {
        text += "<camera>\r\n<camera_name> Cam" + std::to_string(i) +
                " </camera_name>\r\n<camera_enable> 1 </camera_enable>\r\n</camera>\r\n";
    }
    text += "</brisel_camera>\r\n<camera_name> after </camera_name>\r\n";
    const std::string dir = dir_.Sub("cam");
    WriteEnc(dir + "/quelmocamera.db", text);
    Scratch s(MECF_KEYID_OWNER, EN_MECF_SERVICE_TYPE_STREAMER);
    ASSERT_EQ(Mecf_Load200CameraFile(dir.c_str(), &s.inf), COS_OK);
    for (uint32_t i = 0; i < MECF_CAM_MAX; ++i) {
        EXPECT_EQ(std::string(s.inf.stAbility.astCam[i].name), "Cam" + std::to_string(i));
    }
    MecfCalls();
    // A folder with no camera file fails without sending an error notice.
    EXPECT_NE(Mecf_Load200CameraFile(dir_.Sub("none").c_str(), &s.inf), COS_OK);
    EXPECT_TRUE(MecfCalls().empty());  // no error notice
}

// ---- end to end through the store tool ----

TEST_F(MecfImportTest, Upgrade320EndToEndThroughTheTool) {
    const std::string work = dir_.Sub("work");
    const std::string own = work + "/conf/" + digest_ + "/" + kOwnKey;
    WriteOwnLayout(own);
    const std::string script = dir_.Sub("script.txt");
    // Only the certificate changes: the other imported blocks must still
    // reach their files before the restart removes the old ones.
    std::ofstream(script) << "init " << work << " 0 COMPANY APP\ndump -1\ncalls\nset Symbol sym-new\nflush\nflush\n"
                          << "restart\ndump -1\n";
    const CosToolResult r = CosRunTool(
        std::string(MECF_TOOL_PATH) + " " + script +
        " | jq -c -s '. as $a | [$a[1].record | (.certificate | .cid, .user, .symbol), .service.push_token_len, "
        "(.ability | .cam_count, (.cams | map(.name)), .mic_count, .wlan_type), .devinf_name, "
        "(.service | .email_user, .email)] + "
        "[[$a[2].calls[] | select(.fn == \"Mecf_SyncAdd\") | .args | join(\",\")] | join(\" \")] + "
        "[$a[-1].record.certificate.symbol] + "
        "[[$a[1], $a[-1]] | map(.record | [(.certificate | .cid, .user), .ability.cam_count, "
        "(.ability.cams | map(.name)), .devinf_name]) | .[0] == .[1]]'");
    ASSERT_EQ(r.status, 0) << r.out;
    // The first dump's values, the single own upload, the new symbol, and true for the imported
    // fields matching across the restart.
    EXPECT_EQ(r.out, "[\"1234567890123\",\"alice\",\"sym-42\",10,2,[\"Front Door\",\"Back Yard\"],1,2,\"Desk Camera\","
                     "1,\"alice@example.org\",\"" + kOwnKey + ",5,8191,12\",\"sym-new\",true]");
    auto grep = [&](const std::string &pattern) {
        return CosRunTool("cat " + work + "/log/qox_run_*.log | grep -c -- '" + pattern + "'").out;
    };
    // A count of 1 shows that only the first start imported.
    EXPECT_EQ(grep("Cfg Is Not Exist,Load 320"), "1");  // the restart imports nothing
    for (const char *secret : {"cpSecret77", "pwSecret88", "tok-abcdef"}) EXPECT_EQ(grep(secret), "0") << secret;
    // None of the old file names are left in the own folder, while its sys folder exists.
    EXPECT_EQ(CosRunTool("ls -A " + own + " | grep -c -E '^(common|ability|extra)\\.(db|tmp)$'").out, "0");
    EXPECT_TRUE(fs::is_directory(own + "/sys"));
}

// ---- mutation run ----

TEST_F(MecfImportTest, MutationRunEndsClean) {
    const std::vector<std::string> seeds = {Fixture("common_own.json"),  Fixture("ability_own.json"),
                                            Fixture("extra_own.json"),   Fixture("common_peer.json"),
                                            Crlf(Fixture("quelmostreamer.txt")), Crlf(Fixture("quelmocamera.txt"))};
    const std::string longTok(300, 'x');
    const char *const tokens[] = {"\"", "\\", "{", "}", "[", "]", ":", ",", "\"count\":4294967295", "\"infos\":[",
                                  "\"-1\"", "\x01", "\xff", "[[[[[[[[", "<cid>", "</cid>", "<name>", "</name>",
                                  "\r\n", "<camera>", "</camera>", longTok.c_str()};
    // The recorder is turned off so the queued uploads do not fill it during the run.
    Mecf_RecorderEnable(false);  // the upload flags would fill the recorder
    // Each seed is mutated with the tokens MecfFuzzRuns(kRunsPerSeed) times, and every mutated
    // text goes to the fuzz entry.
    MecfMutationRun(seeds, tokens, std::size(tokens), MecfFuzzRuns(kRunsPerSeed), [](const std::string &t) {
        return Mecf_Import_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size());
    });
}

TEST_F(MecfImportTest, FuzzEntryTakesTheJsonSeedsOnly) {
    for (const char *name : {"common_own.json", "ability_own.json", "extra_own.json", "common_peer.json"}) {
        const std::string t = Fixture(name);
        // The fuzz entry returns 4 for every JSON seed and 0 for a tag text or a null buffer.
        EXPECT_EQ(Mecf_Import_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size()), 4) << name;
    }
    const std::string tags = Crlf(Fixture("quelmostreamer.txt"));
    EXPECT_EQ(Mecf_Import_FuzzOne(reinterpret_cast<const uint8_t *>(tags.data()), tags.size()), 0);
    EXPECT_EQ(Mecf_Import_FuzzOne(nullptr, 0), 0);
}

}  // namespace
