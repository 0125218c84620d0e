// The flush pass and the space-freeing flush: a write failing as on a full
// disk keeps the old copies and is retried at a later pass; the level table
// of the space-freeing flush over the own and a peer's folders.
#include <gtest/gtest.h>

#include <string>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "mecf_doubles.h"
#include "mecf_test_util.h"

namespace {

// Adds a digest helper over the fixture's sys_ folder, so a test can tell whether a pass rewrote a
// file by comparing digests taken before and after it.
class MecfFlushTest : public MecfPeerFileTest {
protected:
    // The whole md5sum output is compared as one string, so two equal results mean equal file
    // bytes.
    std::string Md5(const std::string &file) { return CosRunTool("md5sum < " + sys_ + "/" + file).out; }
};

// Every write hands back fewer bytes than asked, as on a full disk.
uint32_t ShortWrite(COS_FILE, const void *, uint32_t *puiLen) {
    // Each write reports one byte fewer than asked yet returns COS_OK, so only the short count
    // tells the store the write failed; a zero-length request passes unchanged.
    if (*puiLen > 0) --*puiLen;
    return COS_OK;
}

TEST_F(MecfFlushTest, FullDiskKeepsOldCopiesAndRetriesLater) {
    stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(kPeer);
    ASSERT_EQ(Mecf_ParamSet_DevName(kPeer, "first"), COS_OK);
    ASSERT_EQ(Mecf_SyncFileEngDevInf(p), COS_OK);
    const std::string db = Md5("cfg_eng_devinf.db"), bak = Md5("cfg_eng_devinf.bak");
    // Discards the calls recorded so far, so the listener count below sees only the failing pass.
    MecfCalls();
    {
        // The write function is replaced only inside this block; the pass after it uses the real
        // write again.
        CosSlot full(Cos_GetFileFuns().pfunFileWrite, &ShortWrite);
        // Six changes are enough to make the file due at the next pass; the next test shows one
        // change needs two passes.
        for (const char *n : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(Mecf_ParamSet_DevName(kPeer, n), COS_OK);
        ASSERT_EQ(Mecf_SyncFileProc(&g_stMecfMgr), COS_OK);
        EXPECT_GE(MecfCount(MecfCalls(), "listener_err(300,0,0,1)"), 1u);
        EXPECT_EQ(Md5("cfg_eng_devinf.db"), db);
        EXPECT_EQ(Md5("cfg_eng_devinf.bak"), bak);
        // A failed write must leave the dirty counter set, or the next pass would never retry it.
        EXPECT_NE(p->auiDirty[EN_MECF_FILE_DEVINF], 0u);  // still due
    }
    ASSERT_EQ(Mecf_SyncFileProc(&g_stMecfMgr), COS_OK);
    EXPECT_EQ(p->auiDirty[EN_MECF_FILE_DEVINF], 0u);
    EXPECT_NE(Md5("cfg_eng_devinf.db"), db);
    stru_MECF_KEYID_INF rec{};
    rec.ullKeyId = kPeer;
    // Loading straight from the folder shows that the last name, "f", reached the disk once the
    // retry ran.
    ASSERT_EQ(Mecf_LoadDeviceInfo(kPeer, sys_.c_str(), &rec), COS_OK);
    EXPECT_STREQ(rec.stDevInf.name, "f");
}

TEST_F(MecfFlushTest, OneRaiseAtTheSecondPassSixAtTheNext) {
    struct Row {
        uint32_t raises;
        uint32_t passesToWrite;
    };
    // One change is written only at the second pass and six at the first; the log is cleared each
    // row, so a save line from an earlier row is not counted.
    for (const Row r : {Row{1, 2}, Row{6, 1}}) {
        SCOPED_TRACE(r.raises);
        log_.Clear();
        for (uint32_t i = 0; i < r.raises; ++i) {
            const std::string name = "n" + std::to_string(r.raises) + "-" + std::to_string(i);  // each a change
            ASSERT_EQ(Mecf_ParamSet_DevName(kPeer, name.c_str()), COS_OK);
        }
        for (uint32_t pass = 1; pass <= r.passesToWrite; ++pass) {
            // Checked before every pass, so a save one pass too early fails the row.
            EXPECT_FALSE(log_.Has("SYNC_FILE Save File:" + sys_ + "/cfg_eng_devinf.db")) << pass;
            ASSERT_EQ(Mecf_SyncFileProc(&g_stMecfMgr), COS_OK);
        }
        EXPECT_TRUE(log_.Has("SYNC_FILE Save File:" + sys_ + "/cfg_eng_devinf.db"));
    }
}

TEST_F(MecfFlushTest, SpaceFreeingFlushByLevel) {
    char ownBus[MECF_PATH_LEN], peerBus[MECF_PATH_LEN];
    ASSERT_EQ(Mecf_GetPath(MECF_KEYID_OWNER, EN_MECF_CFG_KIND_BUS, ownBus), COS_OK);
    struct Row {
        uint32_t level;
        bool ownBak, peerDir, peerBus;  // what remains
    };
    // Higher levels free less: level 0 drops the own ".bak", the peer folder and its bus folder;
    // level 1 keeps the ".bak"; level 2 also keeps the peer folder but still drops its bus folder.
    for (const Row r : {Row{0, false, false, false}, Row{1, true, false, false}, Row{2, true, true, false}}) {
        SCOPED_TRACE(r.level);
        ASSERT_EQ(Mecf_GetPath(kPeer, EN_MECF_CFG_KIND_BUS, peerBus), COS_OK);
        // Written again each row because a lower level removed the peer's folders in the row
        // before.
        ASSERT_EQ(Mecf_SyncFileEngSupport(kPeer, R"({"B_X":{}})"), COS_OK);
        const std::string ownBak = std::string(ownBus) + "/bus_x.bak";
        ASSERT_EQ(Cos_FileSave(ownBak.c_str(), "12345678", 8), COS_OK);
        ASSERT_EQ(Mecf_SyncFileFlush(r.level), COS_OK);
        EXPECT_EQ(Cos_FileIsExist(ownBak.c_str()) != 0, r.ownBak);
        EXPECT_EQ(Cos_DirIsExist(sys_.c_str()) != 0, r.peerDir);
        EXPECT_EQ(Cos_DirIsExist(peerBus) != 0, r.peerBus);
        EXPECT_NE(Cos_DirIsExist(ownBus), 0u);  // the own folder stays
    }
}

}  // namespace
