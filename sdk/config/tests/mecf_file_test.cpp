// Block files: the save of ".db" and ".bak" through the cipher, the
// loaders' fall-back from a damaged ".db" to the backup (every truncation,
// a text that deciphers but does not parse, both copies bad), a backup
// alone, the status files that need their ".db", storage mode 1 without
// backups, and a long support text written whole.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "mecf_doubles.h"
#include "mecf_test_util.h"

namespace {

class MecfFileTest : public MecfPeerTest {
protected:
    void SetUp() override {
        MecfPeerTest::SetUp();
        ASSERT_EQ(Cos_CfgFileInit(), COS_OK);
        char dir[MECF_PATH_LEN];
        ASSERT_EQ(Mecf_GetPath(kPeer, EN_MECF_CFG_KIND_ENG, dir), COS_OK);
        dir_s = dir;
    }
    void TearDown() override {
        MecfPeerTest::TearDown();
        Cos_CfgFileDeInit();
    }
    // Saves the text as the block file of the peer.
    void Save(const char *name, const std::string &text) {
        std::vector<unsigned char> buf(text.begin(), text.end());
        buf.resize(text.size() + 8);
        ASSERT_EQ(Mecf_SyncEngSaveFile(kPeer, 1, dir_s.c_str(), name, buf.data(), static_cast<uint32_t>(text.size())),
                  COS_OK);
    }
    std::string Raw(const std::string &file) {
        unsigned char *p = nullptr;
        uint32_t n = 0;
        if (Cos_FileLoad((dir_s + "/" + file).c_str(), &p, &n) != COS_OK) return {};
        std::string out(reinterpret_cast<char *>(p), n);
        free(p);
        return out;
    }
    void WriteRaw(const std::string &file, const std::string &bytes) {
        std::ofstream(dir_s + "/" + file, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string dir_s;
};

const char *const kCert = R"({"cid":"300","service":"1","sign":"9","app_id":"viewer","plat_version":"3.3.0"})";

TEST_F(MecfFileTest, DamagedDbFallsBackToBackup) {
    Save("cfg_eng_certificate", kCert);
    const std::string good = Raw("cfg_eng_certificate.db");
    ASSERT_EQ(good.size() % 8, 0u);
    ASSERT_EQ(Raw("cfg_eng_certificate.bak"), good);
    EXPECT_TRUE(log_.Has("SYNC_FILE Save File:" + dir_s + "/cfg_eng_certificate.db"));
    // Every truncation of the ".db": the record still loads, from the backup.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        SCOPED_TRACE(cut);
        WriteRaw("cfg_eng_certificate.db", good.substr(0, cut));
        stru_MECF_KEYID_INF rec{};
        rec.ullKeyId = kPeer;
        ASSERT_EQ(Mecf_LoadCertificate(kPeer, dir_s.c_str(), &rec), COS_OK);
        EXPECT_EQ(rec.stCertificate.cid, 300u);
        EXPECT_STREQ(rec.stCertificate.app_id, "viewer");
    }
    EXPECT_EQ(Raw("cfg_eng_certificate.bak"), good);  // never replaced by a bad text
    // A ".db" that deciphers but is no JSON.
    Save("cfg_eng_certificate", "not json at all");
    WriteRaw("cfg_eng_certificate.bak", good);
    stru_MECF_KEYID_INF rec{};
    rec.ullKeyId = kPeer;
    ASSERT_EQ(Mecf_LoadCertificate(kPeer, dir_s.c_str(), &rec), COS_OK);
    EXPECT_TRUE(log_.Has("[300] Parse Error Read Bake-Up File "));
    EXPECT_STREQ(rec.stCertificate.app_id, "viewer");
}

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
        EXPECT_EQ(Mecf_LoadCertificate(kPeer, dir_s.c_str(), &rec), COS_ERR);
        EXPECT_EQ(rec.stCertificate.cid, 0u);
        EXPECT_EQ(MecfCount(MecfCalls(), r.err), 1u);
    }
}

TEST_F(MecfFileTest, BackupAloneAndStatusFiles) {
    EXPECT_EQ(Mecf_CfgIsExist(kPeer), 0u);
    Save("cfg_eng_certificate", kCert);
    Mecf_SyncEngRmvFile(dir_s.c_str(), "cfg_eng_certificate");
    EXPECT_EQ(Mecf_FileIsExist(dir_s.c_str(), "cfg_eng_certificate.db"), 0u);
    Save("cfg_eng_certificate", kCert);
    ASSERT_EQ(Cos_FileRmv((dir_s + "/cfg_eng_certificate.db").c_str()), COS_OK);
    EXPECT_EQ(Mecf_CfgIsExist(kPeer), 1u);
    stru_MECF_KEYID_INF rec{};
    rec.ullKeyId = kPeer;
    EXPECT_EQ(Mecf_LoadCertificate(kPeer, dir_s.c_str(), &rec), COS_OK);
    EXPECT_EQ(rec.stCertificate.cid, 300u);
    // The engine status needs its ".db".
    Save("cfg_eng_status", R"({"mic_info":"8"})");
    ASSERT_EQ(Cos_FileRmv((dir_s + "/cfg_eng_status.db").c_str()), COS_OK);
    EXPECT_EQ(Mecf_LoadEngStatus(kPeer, dir_s.c_str(), &rec), COS_ERR);
    EXPECT_TRUE(log_.Has(dir_s + "/cfg_eng_status.db Is Not Exist "));
    EXPECT_EQ(rec.astEngStatus[EN_MECF_CFG_TYPE_MICINFO].uiNeed, 0u);
}

TEST_F(MecfFileTest, StorageModeOneWritesNoBackup) {
    ASSERT_EQ(Mecf_ParamSet_StorageMode(1), COS_OK);
    ASSERT_EQ(Mecf_ParamBStorage(), 0u);
    Save("cfg_eng_tsinf", R"({"l_dev":"5"})");
    EXPECT_EQ(Mecf_FileIsExist(dir_s.c_str(), "cfg_eng_tsinf.db"), 1u);
    EXPECT_EQ(Mecf_FileIsExist(dir_s.c_str(), "cfg_eng_tsinf.bak"), 0u);
}

TEST_F(MecfFileTest, LongSupportTextWrittenWholeAndReadBack) {
    std::string text = R"({"business":{"B_TIMERECORD":{},"B_CHARGE":[)";
    for (int i = 0; text.size() < 5000; ++i) {
        text += (i ? "," : "") + std::string(R"({"package_id":")") + std::to_string(i) + R"(","mid":"padpadpadpad"})";
    }
    text += "]}}";
    ASSERT_EQ(Mecf_SyncFileEngSupport(kPeer, text.c_str()), COS_OK);
    stru_MECF_KEYID_INF rec{};
    rec.ullKeyId = kPeer;
    ASSERT_EQ(Mecf_LoadSupport(kPeer, dir_s.c_str(), &rec), COS_OK);
    EXPECT_EQ(rec.stSupportList.uiCount, 1u);
    EXPECT_EQ(rec.stAssistInf.stChargeList.uiCount, 64u);  // the bound of one record
    Mecf_MemFreeRecordLists(&rec);
    // The own copy is what peers get.
    ASSERT_EQ(Mecf_SyncFileEngSupport(MECF_KEYID_OWNER, text.c_str()), COS_OK);
    std::vector<char> out(text.size() + 1);
    EXPECT_EQ(Mecf_Build_PushBusSupport(MECF_KEYID_OWNER, static_cast<uint32_t>(out.size()), out.data()),
              text.size());
    EXPECT_EQ(std::string(out.data()), text);
}

}  // namespace
