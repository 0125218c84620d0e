// Block files: the save of ".db" and ".bak" through the cipher, the
// loaders' fall-back from a damaged ".db" to the backup (every truncation,
// a text that deciphers but does not parse, both copies bad), a backup
// alone, the status files that need their ".db", storage mode 1 without
// backups, and a long support text written whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_run_tool.h"
#include "mecf_doubles.h"
#include "mecf_test_util.h"

namespace {

// The fixture saves, reads and overwrites the peer's block files under sys_. WriteRaw bypasses the
// cipher, so a test can plant damaged copies.
class MecfFileTest : public MecfPeerFileTest {
protected:
    // Saves the text as the block file of the peer.
    void Save(const char *name, const std::string &text) {
        // The buffer has 8 spare bytes past the text, but only the text length is passed to the
        // save; the saved file is then expected to be a multiple of 8 bytes.
        std::vector<unsigned char> buf(text.begin(), text.end());
        buf.resize(text.size() + 8);
        ASSERT_EQ(Mecf_SyncEngSaveFile(kPeer, 1, sys_.c_str(), name, buf.data(), static_cast<uint32_t>(text.size())),
                  COS_OK);
    }
    std::string Raw(const std::string &file) {
        unsigned char *p = nullptr;
        uint32_t n = 0;
        // An unreadable file reads as an empty string; the buffer from Cos_FileLoad is released
        // with free.
        if (Cos_FileLoad((sys_ + "/" + file).c_str(), &p, &n) != COS_OK) return {};
        std::string out(reinterpret_cast<char *>(p), n);
        free(p);
        return out;
    }
    void WriteRaw(const std::string &file, const std::string &bytes) {
        std::ofstream(sys_ + "/" + file, std::ios::binary | std::ios::trunc) << bytes;
    }
};

const char *const kCert = R"({"cid":"300","service":"1","sign":"9","app_id":"viewer","plat_version":"3.3.0"})";

// A save writes a ".db" and an identical ".bak". Every truncation of the ".db", from 0 bytes up to
// one byte short, still loads cid 300 from the backup, and no failed load rewrites the backup.
TEST_F(MecfFileTest, DamagedDbFallsBackToBackup) {
    Save("cfg_eng_certificate", kCert);
    const std::string good = Raw("cfg_eng_certificate.db");
    ASSERT_EQ(good.size() % 8, 0u);
    ASSERT_EQ(Raw("cfg_eng_certificate.bak"), good);
    EXPECT_TRUE(log_.Has("SYNC_FILE Save File:" + sys_ + "/cfg_eng_certificate.db"));
    // Every truncation of the ".db": the record still loads, from the backup.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        SCOPED_TRACE(cut);
        WriteRaw("cfg_eng_certificate.db", good.substr(0, cut));
        stru_MECF_KEYID_INF rec{};
        rec.ullKeyId = kPeer;
        ASSERT_EQ(Mecf_LoadCertificate(kPeer, sys_.c_str(), &rec), COS_OK);
        EXPECT_EQ(rec.stCertificate.cid, 300u);
        EXPECT_STREQ(rec.stCertificate.app_id, "viewer");
    }
    EXPECT_EQ(Raw("cfg_eng_certificate.bak"), good);  // never replaced by a bad text
    // A ".db" that deciphers but is no JSON.
    Save("cfg_eng_certificate", "not json at all");
    WriteRaw("cfg_eng_certificate.bak", good);
    stru_MECF_KEYID_INF rec{};
    rec.ullKeyId = kPeer;
    ASSERT_EQ(Mecf_LoadCertificate(kPeer, sys_.c_str(), &rec), COS_OK);
    EXPECT_TRUE(log_.Has("[300] Parse Error Read Bake-Up File "));
    EXPECT_STREQ(rec.stCertificate.app_id, "viewer");
}

// When both copies fail, the load returns COS_ERR, the record keeps its zero defaults, and the
// error listener is called once. In each row the code follows how the backup failed: 2 when it is
// unreadable, 4 when it deciphers but is no JSON.
TEST_F(MecfFileTest, BothCopiesBadLeaveDefaults) {
    struct Row {
        const char *what;
        const char *db;   // enciphered text, or nullptr: a torn file
        const char *bak;
        const char *err;  // listener call
    };
    const Row rows[] = {
        {"both unreadable", nullptr, nullptr, "listener_err(300,0,0,2)"},
        {"both no JSON", "junk", "junk", "listener_err(300,0,0,4)"},
        {"backup unreadable", "junk", nullptr, "listener_err(300,0,0,2)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each copy is either a properly enciphered text, made by saving it under the scratch name
        // "x" and copying "x.db", or five bytes that do not decipher.
        for (auto [file, text] : {std::pair{"cfg_eng_certificate.db", r.db}, {"cfg_eng_certificate.bak", r.bak}}) {
            if (text != nullptr) {
                Save("x", text);
                WriteRaw(file, Raw("x.db"));
            } else {
                WriteRaw(file, "torn!");
            }
        }
        MecfCalls();
        stru_MECF_KEYID_INF rec{};
        rec.ullKeyId = kPeer;
        EXPECT_EQ(Mecf_LoadCertificate(kPeer, sys_.c_str(), &rec), COS_ERR);
        EXPECT_EQ(rec.stCertificate.cid, 0u);
        EXPECT_EQ(MecfCount(MecfCalls(), r.err), 1u);
    }
}

// With no files the record does not exist. Once a backup alone remains, the record exists and the
// certificate loads from it. The engine status does not fall back: with its ".db" gone, the load
// fails and the pending count stays 0.
TEST_F(MecfFileTest, BackupAloneAndStatusFiles) {
    EXPECT_EQ(Mecf_CfgIsExist(kPeer), 0u);
    Save("cfg_eng_certificate", kCert);
    Mecf_SyncEngRmvFile(sys_.c_str(), "cfg_eng_certificate");
    EXPECT_EQ(Mecf_FileIsExist(sys_.c_str(), "cfg_eng_certificate.db"), 0u);
    Save("cfg_eng_certificate", kCert);
    ASSERT_EQ(Cos_FileRmv((sys_ + "/cfg_eng_certificate.db").c_str()), COS_OK);
    EXPECT_EQ(Mecf_CfgIsExist(kPeer), 1u);
    stru_MECF_KEYID_INF rec{};
    rec.ullKeyId = kPeer;
    EXPECT_EQ(Mecf_LoadCertificate(kPeer, sys_.c_str(), &rec), COS_OK);
    EXPECT_EQ(rec.stCertificate.cid, 300u);
    // The engine status needs its ".db".
    Save("cfg_eng_status", R"({"mic_info":"8"})");
    ASSERT_EQ(Cos_FileRmv((sys_ + "/cfg_eng_status.db").c_str()), COS_OK);
    EXPECT_EQ(Mecf_LoadEngStatus(kPeer, sys_.c_str(), &rec), COS_ERR);
    EXPECT_TRUE(log_.Has(sys_ + "/cfg_eng_status.db Is Not Exist "));
    EXPECT_EQ(rec.astEngStatus[EN_MECF_CFG_TYPE_MICINFO].uiNeed, 0u);
}

// One block's file, of either copy, makes a record: a device names itself
// long before it has a certificate. A record with only that file loads it
// and asks the server for the rest only.
TEST_F(MecfFileTest, AnyBlockFileMakesARecord) {
    const char *const blocks[] = {"cfg_eng_certificate", "cfg_eng_ability", "cfg_eng_devinf", "cfg_eng_service",
                                  "cfg_eng_support", "cfg_eng_assistinf", "cfg_eng_tsinf", "cfg_eng_status",
                                  "cfg_bus_status"};
    for (const char *name : blocks) {
        for (const char *keep : {"db", "bak"}) {
            SCOPED_TRACE(std::string(name) + "." + keep);
            Save(name, "{}");
            // Keeping "db" deletes the ".bak" and keeping "bak" deletes the ".db", so each round
            // leaves exactly one copy of one block.
            ASSERT_EQ(Cos_FileRmv((sys_ + "/" + name + "." + (keep[0] == 'd' ? "bak" : "db")).c_str()), COS_OK);
            EXPECT_EQ(Mecf_CfgIsExist(kPeer), 1u);
            // Removing the block by name removes whichever copy is left, so the next round starts
            // with no files.
            Mecf_SyncEngRmvFile(sys_.c_str(), name);
            EXPECT_EQ(Mecf_CfgIsExist(kPeer), 0u);
        }
    }
    constexpr uint64_t kOther = 301;
    char dir[MECF_PATH_LEN];
    // Key 301's directory comes from Mecf_GetPath, because the fixture's sys_ belongs to key 300.
    ASSERT_EQ(Mecf_GetPath(kOther, EN_MECF_CFG_KIND_ENG, dir), COS_OK);
    std::string text = R"({"name":"Porch","sign":"103"})";
    std::vector<unsigned char> buf(text.begin(), text.end());
    buf.resize(text.size() + 8);
    ASSERT_EQ(Mecf_SyncEngSaveFile(kOther, 1, dir, "cfg_eng_devinf", buf.data(), static_cast<uint32_t>(text.size())),
              COS_OK);
    ASSERT_EQ(Cos_FileRmv((std::string(dir) + "/cfg_eng_devinf.db").c_str()), COS_OK);
    MecfCalls();
    // The record of 301 holds only the backup of its device info. Loading it takes the name and
    // sign from that file, skips the device-info query and still asks for the ability block.
    ASSERT_EQ(Mecf_Load(kOther, EN_MECF_SERVICE_TYPE_VIEWER), COS_OK);
    const std::vector<std::string> calls = MecfCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Mecf_NtyQuery(301,DEV-INFO)"), 0) << testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Mecf_NtyQuery(301,ABILITY)"), 1) << testing::PrintToString(calls);
    EXPECT_STREQ(Mecf_ParamGet_DevName(kOther), "Porch");
    EXPECT_EQ(Mecf_MemKeyIdGet(kOther)->stDevInf.sign, 103u);
}

// Storage mode 1 switches backup storage off, so a save writes the ".db" alone.
TEST_F(MecfFileTest, StorageModeOneWritesNoBackup) {
    ASSERT_EQ(Mecf_ParamSet_StorageMode(1), COS_OK);
    ASSERT_EQ(Mecf_ParamBStorage(), 0u);
    Save("cfg_eng_tsinf", R"({"l_dev":"5"})");
    EXPECT_EQ(Mecf_FileIsExist(sys_.c_str(), "cfg_eng_tsinf.db"), 1u);
    EXPECT_EQ(Mecf_FileIsExist(sys_.c_str(), "cfg_eng_tsinf.bak"), 0u);
}

TEST_F(MecfFileTest, LongSupportTextWrittenWholeAndReadBack) {
    std::string text = R"({"business":{"B_TIMERECORD":{},"B_CHARGE":[)";
    // Each charge entry is about 41 bytes, so the loop adds about 120 of them before the text
    // passes 5000 bytes, far beyond what one record keeps.
    for (int i = 0; text.size() < 5000; ++i) {
        text += (i ? "," : "") + std::string(R"({"package_id":")") + std::to_string(i) + R"(","mid":"padpadpadpad"})";
    }
    text += "]}}";
    ASSERT_EQ(Mecf_SyncFileEngSupport(kPeer, text.c_str()), COS_OK);
    stru_MECF_KEYID_INF rec{};
    rec.ullKeyId = kPeer;
    ASSERT_EQ(Mecf_LoadSupport(kPeer, sys_.c_str(), &rec), COS_OK);
    // B_CHARGE does not count as a support entry: its packages go to the charge list, which stops
    // at 64.
    EXPECT_EQ(rec.stSupportList.uiCount, 1u);
    EXPECT_EQ(rec.stAssistInf.stChargeList.uiCount, 64u);  // the bound of one record
    Mecf_MemFreeRecordLists(&rec);
    // The own copy is what peers get.
    ASSERT_EQ(Mecf_SyncFileEngSupport(MECF_KEYID_OWNER, text.c_str()), COS_OK);
    // One byte more than the text leaves room for the terminator; the build returns the full
    // length and the text unchanged.
    std::vector<char> out(text.size() + 1);
    EXPECT_EQ(Mecf_Build_PushBusSupport(MECF_KEYID_OWNER, static_cast<uint32_t>(out.size()), out.data()),
              text.size());
    EXPECT_EQ(std::string(out.data()), text);
}

// Every block of a record written to its file and loaded into a fresh
// record builds the same text; the file deciphered by the reference cipher
// is the JSON that jq reads.
TEST_F(MecfFileTest, EveryBlockRoundTripsThroughItsFile) {
    const char *support = R"({"business":{"B_SENSOR":{"S_PUSH":{"interval":"9"}},"B_CHARGE":[{"package_id":"4","flag":"1"}]}})";
    stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(kPeer);
    ASSERT_EQ(Mecf_Parse_CertificateBuf(kCert, p), COS_OK);
    ASSERT_EQ(Mecf_Parse_DeviceInfoBuf(R"({"sign":"4","name":"Front \"door\"","language":"2","ip":"1.2.3.4"})", p),
              COS_OK);
    ASSERT_EQ(Mecf_Parse_ServiceBuf(R"({"sign":"3","S_PUSH":{"flag":"1","token":"tok"}})", p), COS_OK);
    ASSERT_EQ(Mecf_Parse_TsInfBuf(R"({"s_dev":"sd","l_abi":"8"})", p), COS_OK);
    ASSERT_EQ(Mecf_SyncFileEngSupport(kPeer, support), COS_OK);
    ASSERT_EQ(Mecf_Parse_Support(support, p), COS_OK);
    p->astEngStatus[EN_MECF_CFG_TYPE_MICINFO].uiNeed = 8;
    using W = uint32_t (*)(uint64_t);
    for (W w : {W{Mecf_SyncFileKeyIdEngCertificate}, W{Mecf_SyncFileKeyIdEngAbility}, W{Mecf_SyncFileKeyIdEngDevInf},
                W{Mecf_SyncFileKeyIdEngServiceInf}, W{Mecf_SyncFileKeyIdEngAssistInf}, W{Mecf_SyncFileKeyIdEngTsInf},
                W{Mecf_SyncFileKeyIdEngStatus}}) {
        ASSERT_EQ(w(kPeer), COS_OK);
    }
    // A writer given a key with no record refuses it with COS_ERR_PARAM.
    EXPECT_EQ(Mecf_SyncFileKeyIdEngTsInf(999), COS_ERR_PARAM);

    stru_MECF_KEYID_INF fresh{};
    fresh.ullKeyId = kPeer;
    MecfCalls();
    ASSERT_EQ(Mecf_LoadCfg(kPeer, &fresh), COS_OK);
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecf_NtyQuery("), 0u);  // every block was there
    // (A loaded engine status is routed again, not kept in the table.)
    using B = std::function<uint32_t(stru_MECF_KEYID_INF *, uint32_t, char *)>;
    const B builds[] = {
        [](stru_MECF_KEYID_INF *r, uint32_t n, char *b) { return Mecf_Build_Certificate(r, kPeer, 1, n, b); },
        [](stru_MECF_KEYID_INF *r, uint32_t n, char *b) { return Mecf_Build_Ability(r, kPeer, 1, n, b); },
        [](stru_MECF_KEYID_INF *r, uint32_t n, char *b) {
            return Mecf_Build_DeviceInfo(r, kPeer, 1, MECF_DEVINF_MASK_ALL, n, b);
        },
        [](stru_MECF_KEYID_INF *r, uint32_t n, char *b) {
            return Mecf_Build_Service(r, kPeer, 1, EN_MECF_SRV_CONTENT_ALL, n, b);
        },
        [](stru_MECF_KEYID_INF *r, uint32_t n, char *b) { return Mecf_Build_AssistInf(r, kPeer, n, b); },
        [](stru_MECF_KEYID_INF *r, uint32_t n, char *b) { return Mecf_Build_TsInf(r, kPeer, n, b); },
        [](stru_MECF_KEYID_INF *r, uint32_t n, char *b) { return Mecf_Build_BusSupport(r, kPeer, n, b); },
    };
    for (const B &b : builds) {
        const std::string want = MecfBuild([&](uint32_t n, char *o) { return b(p, n, o); });
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(MecfBuild([&](uint32_t n, char *o) { return b(&fresh, n, o); }), want);
    }
    Mecf_MemFreeRecordLists(&fresh);

    // The file as another reader sees it.
    const CosToolResult dec = CosRunTool(MecfRefDecipher(sys_ + "/cfg_eng_devinf.db") + " | jq -r .name");
    EXPECT_EQ(dec.out, "Front \"door\"");
    // The block file is readable and writable by its owner alone (mode 600).
    EXPECT_EQ(CosRunTool("stat -c %a " + sys_ + "/cfg_eng_devinf.db").out, "600");

    // Nothing pending: the status files go.
    p->astEngStatus[EN_MECF_CFG_TYPE_MICINFO].uiNeed = 0;
    ASSERT_EQ(Mecf_SyncFileEngStatus(p), COS_OK);
    EXPECT_EQ(Mecf_FileIsExist(sys_.c_str(), "cfg_eng_status.db"), 0u);
    EXPECT_EQ(Mecf_FileIsExist(sys_.c_str(), "cfg_eng_status.bak"), 0u);
}

// A fresh record with no files asks the server for five blocks, in this order. A null record is
// refused. On a zeroed record, setting WLAN and then SUPPORT leaves the ability file marked dirty.
TEST_F(MecfFileTest, MissingBlocksOfAPeerAreAsked) {
    stru_MECF_KEYID_INF fresh{};
    fresh.ullKeyId = kPeer;
    MecfCalls();
    ASSERT_EQ(Mecf_LoadCfg(kPeer, &fresh), COS_OK);
    EXPECT_EQ(MecfCalls(), (std::vector<std::string>{"Mecf_NtyQuery(300,ABILITY)", "Mecf_NtyQuery(300,DEV-INFO)",
                                                     "Mecf_NtyQuery(300,SERVICE-SUPPORT)", "Mecf_NtyQuery(300,SERVICE)",
                                                     "Mecf_NtyQuery(300,BUS-SUPPORT)"}));
    EXPECT_EQ(Mecf_LoadCfg(kPeer, nullptr), COS_ERR_PARAM);
    stru_MECF_KEYID_INF rec{};
    ASSERT_EQ(Mecf_SyncFileSet(&rec, EN_MECF_CFG_TYPE_WLAN), COS_OK);
    ASSERT_EQ(Mecf_SyncFileSet(&rec, EN_MECF_CFG_TYPE_SUPPORT), COS_OK);
    EXPECT_EQ(rec.auiDirty[EN_MECF_FILE_ABILITY], 1u);
}

TEST_F(MecfFileTest, BusStatusAndAttentionFiles) {
    stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(kPeer);
    ASSERT_EQ(Mecf_SupportPut(kPeer, "B_TIMERECORD", 4, 1, 1), COS_OK);
    ASSERT_EQ(Mecf_SupportPut(kPeer, "B_SENSOR", 7, 1, 1), COS_OK);
    // Only B_TIMERECORD is given a nonzero pending count, so only it should appear in the bus
    // status file.
    Mecf_ListEach<stru_MECF_SUPPORT>(&p->stSupportList, [](stru_MECF_SUPPORT *e) {
        e->uiNeed = strcmp(e->aucName, "B_TIMERECORD") == 0 ? 8 : 0;
    });
    ASSERT_EQ(Mecf_SyncFileBusStatus(p), COS_OK);
    std::string text;
    {
        unsigned char *t = nullptr;
        ASSERT_EQ(Cos_CfgFileLoadBuf(sys_.c_str(), "cfg_bus_status.db", &t), COS_OK);
        text = reinterpret_cast<char *>(t);
        free(t);
    }
    // Trailing spaces are stripped before comparing, so padding at the end of the loaded text does
    // not count.
    EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), R"({"B_TIMERECORD":8})");
    Mecf_ListEach<stru_MECF_SUPPORT>(&p->stSupportList, [](stru_MECF_SUPPORT *e) { e->uiNeed = 0; });
    // With no pending count left, the write removes the bus status file.
    ASSERT_EQ(Mecf_SyncFileBusStatus(p), COS_OK);
    EXPECT_EQ(Mecf_FileIsExist(sys_.c_str(), "cfg_bus_status.db"), 0u);

    char own[MECF_PATH_LEN];
    ASSERT_EQ(Mecf_GetPath(MECF_KEYID_OWNER, EN_MECF_CFG_KIND_ENG, own), COS_OK);
    // The attention file lives in the owner's directory and lists the cid of each entry; key 300
    // entered the list during set-up.
    ASSERT_EQ(Mecf_SyncAttentionFile(), COS_OK);  // the peer of the set-up
    unsigned char *t = nullptr;
    ASSERT_EQ(Cos_CfgFileLoadBuf(own, "cfg_eng_attention.db", &t), COS_OK);
    // Only the first 27 characters, the whole expected JSON, are compared, so anything after it in
    // the loaded buffer is ignored.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(t)).substr(0, 27), R"({"cidlist":[{"cid":"300"}]})");
    free(t);
    ASSERT_EQ(Mecf_MemAttentionRmv(kPeer), COS_OK);
    // Once the list is empty, the sync removes the attention file.
    ASSERT_EQ(Mecf_SyncAttentionFile(), COS_OK);
    EXPECT_EQ(Mecf_FileIsExist(own, "cfg_eng_attention.db"), 0u);
}

}  // namespace
