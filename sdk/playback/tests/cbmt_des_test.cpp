// The cloud media transfer's event description: reply keys through the JSON
// adapter, the token list and its header lines, the query against the local
// HTTP service (eid percent-encoded, hash and tokens never logged), the
// description file read back by python3, and the event-size check.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "cbmd_cdown_list_fixture.h"
#include "cbmt_int.h"
#include "cos_log_capture.h"
#include "cos_run_tool.h"

namespace {

// The environment is registered during static initialization, before any test runs.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

TEST(CbmtJson, ValuesAsTheScannerGaveThem) {
    struct Case {
        const char *json, *key;
        uint32_t ret;
        const char *value;
    };
    // The 130-character value is expected to give return 0 with an empty output.
    const std::string longText = "{\"p\":\"" + std::string(130, 'a') + "\"}";
    const Case cases[] = {
        {R"({"file_num":3,"path":"/x/"})", "file_num", 0, "3"},
        {R"({"file_num":3,"path":"/x/"})", "path", 0, "/x/"},
        {R"({"file_num":3})", "file_size", 1, ""},
        {R"({"a":""})", "a", 0, ""},
        {longText.c_str(), "p", 0, ""},
        {"not json", "a", 1, ""},
    };
    for (const Case &k : cases) {
        // The output starts as "junk", so each case, including missing keys and text that is not
        // JSON, shows that the function cleared or wrote it.
        char out[CBMT_TEXT_LEN] = "junk";
        EXPECT_EQ(k.ret, Cbmt_Cloud_GetJsonValue(out, k.json, k.key)) << k.json;
        EXPECT_STREQ(k.value, out) << k.json;
    }
}

TEST(CbmtEid, SafeNames) {
    // Accepted here: letters, digits, underscore, dot and hyphen. The refused cases are empty, a
    // leading dot, a slash, a blank, a percent sign, non-ASCII bytes and 101 characters.
    EXPECT_EQ(1u, Cbmt_Cloud_EidIsSafe("ev_1.a-B"));
    for (const char *bad : {"", ".hidden", "../x", "a/b", "a b", "a%2f", "\xc3\xa9"})
        EXPECT_EQ(0u, Cbmt_Cloud_EidIsSafe(bad)) << bad;
    EXPECT_EQ(0u, Cbmt_Cloud_EidIsSafe(std::string(101, 'a').c_str()));
}

class CbmtDes : public cdown_list::CDownList {
protected:
    void SetUp() override {
        // A value-initialized context would hold 0 in both socket fields, so they are set to
        // COS_INVALID_SOCKET.
        c_.reset(new stru_CBMT_CLOUD_CTXT{});
        c_->iIndexSock = c_->iDataSock = COS_INVALID_SOCKET;
    }
    void TearDown() override {
        if (c_) Cbmt_Cloud_ConTextFree(c_.get());
        cdown_list::CDownList::TearDown();
    }
    // Builds a description reply with num files of size bytes each, fixed stream fields and the
    // given token objects.
    static std::string Des(uint32_t num, uint32_t size, const std::string &tokens) {
        return R"({"file_num":)" + std::to_string(num) + R"(,"file_size":)" + std::to_string(size) +
               R"(,"index_size":100,"audio_type":1,"video_type":1,"sample_rate":8000,"video_width":320,)"
               R"("channel":1,"audio_depth":8,"video_height":240,"path":"/cloud/","token":[)" + tokens + "]}";
    }
    // In the raw string, \n reaches the JSON as an escape, so the parsed headers hold real line
    // ends.
    static std::string Token(uint32_t n, const std::string &headers = R"(X-A: 1\nX-B: 2\n)") {
        return R"({"name":")" + std::to_string(n) + R"(_ev.bin","Host":"localhost","headers":")" + headers + R"("})";
    }
    void StartWith(const std::string &eid, const std::string &des) {
        Start(R"({"cloud":{"event_des":{")" + eid + R"(":)" + des + "}}}");
        Fill(eid);
    }
    // Sets the fields the query uses. The hash comes from Md5Hex of a user and a password, and the
    // local path ends in "_vb_1".
    void Fill(const std::string &eid) {
        snprintf(c_->aucEid, sizeof(c_->aucEid), "%s", eid.c_str());
        snprintf(c_->aucVersion, sizeof(c_->aucVersion), "v3");
        snprintf(c_->aucServerUrl, sizeof(c_->aucServerUrl), "http://127.0.0.1:%d/c", svc_->httpPort);
        Cbmt_Cloud_Md5Hex(c_->aucHash, "dave", "pw");
        snprintf(c_->aucLocalPath, sizeof(c_->aucLocalPath), "%s_vb_1", dir_.Sub("ev").c_str());
    }
    // Counts the service's logged requests for the event query path.
    size_t EventQueries() {
        size_t n = 0;
        for (const std::string &l : svc_->HttpLog())
            if (l.find("\"method\"") != std::string::npos && l.find("/query/v3/event?") != std::string::npos) ++n;
        return n;
    }
    std::unique_ptr<stru_CBMT_CLOUD_CTXT> c_;
};

TEST_F(CbmtDes, QueryReadsKeysAndTokensAndLogsNoSecret) {
    // The eid "ev 1" contains a blank, so the query URL must encode it as ev%201.
    StartWith("ev 1", Des(2, 16384, Token(1) + "," + Token(2, R"(X-C: 3\nX-D: 4)")));
    CosLogCapture log;
    ASSERT_EQ(0u, Cbmt_Cloud_GetEidDes(c_.get()));
    EXPECT_EQ(2u, c_->uiFileNum);
    EXPECT_EQ(16384u, c_->uiFileSize);
    EXPECT_EQ(100u, c_->uiIndexPos);
    // Two files of 16384 bytes in 8192-byte blocks give 2 × 16384 / 8192 = 4 blocks.
    EXPECT_EQ(4u, c_->uiBlockCount);
    EXPECT_STREQ("/cloud/", c_->aucPathPrefix);
    EXPECT_STREQ("1_ev.bin", c_->ppucName[0]);
    EXPECT_STREQ("localhost", c_->ppucHost[1]);
    // Line ends become CR LF between lines, none after the last; a text
    // without a final line end keeps its last character.
    EXPECT_STREQ("X-A: 1\r\nX-B: 2", c_->ppucToken[0]);
    EXPECT_STREQ("X-C: 3\r\nX-D: 4", c_->ppucToken[1]);
    const auto q = svc_->HttpLog();
    bool seen = false;
    for (const std::string &l : q) {
        if (l.find("/c/query/v3/event?eid=ev%201&hash=" + std::string(c_->aucHash)) != std::string::npos) seen = true;
    }
    EXPECT_TRUE(seen) << "the eid is percent-encoded";
    EXPECT_TRUE(log.Has("cloud head buf is"));
    // No log line may carry header text or the hash.
    for (const std::string &l : log.Lines()) {
        EXPECT_EQ(std::string::npos, l.find("X-A")) << l;
        EXPECT_EQ(std::string::npos, l.find(c_->aucHash)) << l;
    }
}

TEST_F(CbmtDes, RefusedDescriptions) {
    struct Case {
        const char *what;
        std::string des;
        const char *line;
    };
    // Token(3) gives a file number above file_num 2. 10000 % 8192 = 1808, which is not a whole
    // number of blocks.
    const Case cases[] = {
        {"file number above the count", Des(2, 16384, Token(1) + "," + Token(3)), "ERROR not get token2"},
        {"size not of whole blocks", Des(1, 10000, Token(1)), "% 8192 != 0"},
        {"host with a blank", Des(1, 8192, R"({"name":"1_a","Host":"a b","headers":"X: 1"})"), "ERROR not get token2"},
        {"empty header line", Des(1, 8192, Token(1, R"(X: 1\n\nGET / HTTP/1.1)")), "ERROR not get token2"},
        {"server error", R"({"status":5})", "server return error"},
    };
    for (const Case &k : cases) {
        StartWith("ev1", k.des);
        CosLogCapture log;
        EXPECT_EQ(1u, Cbmt_Cloud_GetEidDes(c_.get())) << k.what;
        EXPECT_TRUE(log.Has(k.line)) << k.what;
        // Each case frees and rebuilds the context and stops the services, so StartWith can start
        // them again with the next reply.
        Cbmt_Cloud_ConTextFree(c_.get());
        c_.reset(new stru_CBMT_CLOUD_CTXT{});
        c_->iIndexSock = c_->iDataSock = COS_INVALID_SOCKET;
        cdown_list::CDownList::TearDown();
    }
}

TEST_F(CbmtDes, SizeIsCheckedInSixtyFourBits) {
    // 2 × (2^31 + 8192) is 2^32 + 16384: 16384 in 32 bits.
    StartWith("ev1", Des(2, 2147491840u, Token(1) + "," + Token(2)));
    CosLogCapture log;
    // Each file size is a multiple of 8192, so the refusal can only come from the 64-bit total.
    EXPECT_EQ(1u, Cbmt_Cloud_GetEidDes(c_.get()));
    EXPECT_TRUE(log.Has("ERROR file is too lager"));
}

TEST_F(CbmtDes, CompleteDownloadIsDescribedLocallyWithoutQuery) {
    StartWith("ev1", Des(2, 16384, Token(1) + "," + Token(2)));
    ASSERT_EQ(0u, Cbmt_Cloud_GetEidDes(c_.get()));
    ASSERT_EQ(1u, EventQueries());
    // Marks all 4 block flags as downloaded.
    memset(c_->pucDataFlag, 0xFF, c_->uiBlockCount);
    c_->uiAudioDepth = 8;
    Cbmt_Cloud_ConTextFree(c_.get());  // saves the description file
    // Switches the local path to the description file, the one ending in "_vb_2".
    Cbmt_Cloud_SelectPath(c_.get(), '2');
    const std::string path = c_->aucLocalPath;
    const CosToolResult r = CosRunTool(CosPython() + " -c \"import json,struct,sys; d=open('" + path +
                                       "','rb').read(); n=struct.unpack('>H',d[2:4])[0]; j=json.loads(d[4:4+n]); "
                                       "print(d[:2].decode(), j['if_download_ok'], j['audio_depth'], len(d)-4-n)\"");
    // The file holds "va", download complete 1 and audio depth 16, followed by 4 bytes after the
    // JSON, as many as there are blocks.
    EXPECT_EQ("va 1 16 4", r.out);
    // A fresh context with the same eid must be described from the saved file, without a second
    // query.
    c_.reset(new stru_CBMT_CLOUD_CTXT{});
    c_->iIndexSock = c_->iDataSock = COS_INVALID_SOCKET;
    Fill("ev1");
    ASSERT_EQ(0u, Cbmt_Cloud_GetEidDes(c_.get()));
    EXPECT_EQ(1u, EventQueries()) << "no second query";
    EXPECT_EQ(16u, c_->uiAudioDepth);
    // The last of the four flags comes back from the file.
    EXPECT_EQ(0xFF, c_->pucDataFlag[3]);
    EXPECT_EQ(2u, c_->uiFileNum);
}

}  // namespace
