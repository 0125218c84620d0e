// Resource manager of the cloud-storage client: URL splitting, replies'
// status, the storage secret, the address states, the network interval,
// the pools' prefetch counts, expiry and reply checking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cos_run_tool.h"
#include "itrd_json.h"
#include "mecs_fixture.h"

namespace {

// Builds a shell pipeline that prints the body with printf and runs it through jq; the returned
// text is jq's compact array of [key, type] pairs in the order the keys appear, so one comparison
// checks both key order and JSON types.
std::string JqTypes(const std::string &body) {
    // keys in order with their JSON types, checked by jq
    return CosRunTool("printf '%s' '" + body + "' | jq -c '[to_entries[] | [.key, (.value|type)]]'").out;
}

// Hashes the text exactly as printf prints it, with no trailing newline, and cut keeps only the
// hex digest of md5sum's output line.
std::string Md5Of(const std::string &text) {
    return CosRunTool("printf '%s' '" + text + "' | md5sum | cut -d' ' -f1").out;
}

}  // namespace

// Ports default to 443 for https, for 80 for http, and for 443 when there is no scheme ("h/p"). A
// trailing slash is dropped from the path ("/cloud/" becomes "/cloud"). The scheme matches in any
// case, and a query stays in the path. A bare host with neither port nor path fails with 1, as do
// an empty host, a port over 65535 and a port that is not a number.
TEST(MecsUrl, SplitsHostPortAndPath) {
    // 1024 characters: one more than the longest host that is accepted.
    const std::string longHost(1024, 'a');
    // 1023 characters: the longest host accepted, which comes back whole.
    const std::string maxHost(1023, 'a');
    // ret is the expected return code; host, port and path are checked only when ret is 0.
    struct Case {
        std::string url;
        uint32_t ret;
        std::string host;
        uint16_t port;
        std::string path;
    } cases[] = {
        {"https://h/cloud/", 0, "h", 443, "/cloud"},
        {"http://h:8080/x/", 0, "h", 8080, "/x"},
        {"http://h/c", 0, "h", 80, "/c"},
        {"HTTPS://h:8443/a/b?x=1", 0, "h", 8443, "/a/b?x=1"},
        {"h:81", 0, "h", 81, ""},
        {"h/p", 0, "h", 443, "/p"},
        {"h", 1, "", 0, ""},
        {"https://", 1, "", 0, ""},
        {"http://:80/x", 1, "", 0, ""},
        {"http://h:99999/x", 1, "", 0, ""},
        {"http://h:8a/x", 1, "", 0, ""},
        {"http://" + longHost + "/x", 1, "", 0, ""},
        {"http://" + maxHost + "/x", 0, maxHost, 80, "/x"},
    };
    for (const Case &c : cases) {
        char *host = nullptr;
        char *path = nullptr;
        uint16_t port = 0;
        ASSERT_EQ(Mecs_GetURIHost(c.url.c_str(), &host, &port, &path), c.ret) << c.url;
        // On failure only the return code is compared, because the outputs may be left unset.
        if (c.ret == 0) {
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_EQ(path, c.path) << c.url;
        }
        // Host and path are heap strings that the caller frees; both start as nullptr, so a case
        // that filled neither still frees cleanly.
        free(host);
        free(path);
    }
    char *host = nullptr;
    uint16_t port = 0;
    // A null URL or a null port pointer gives 2, which keeps bad arguments apart from the parse
    // failure 1.
    EXPECT_EQ(Mecs_GetURIHost(nullptr, &host, &port, &host), 2u);
    EXPECT_EQ(Mecs_GetURIHost("http://h/", &host, nullptr, &host), 2u);
}

// The file name runs from the first slash after the host up to the '?'. With no slash at all, as
// in "h", the call still succeeds and the name is empty.
TEST(MecsUrl, FileNameRunsFromFirstSlashToQuery) {
    char file[MECS_FILE_NAME_LEN];
    ASSERT_EQ(Mecs_URI_GetFile("https://h:1/b/f1.mp4?token=x", file), 0u);
    EXPECT_STREQ(file, "/b/f1.mp4");
    ASSERT_EQ(Mecs_URI_GetFile("h", file), 0u);
    EXPECT_STREQ(file, "");
    // 1 slash plus 126 characters gives 127, which is accepted.
    const std::string name127 = "/" + std::string(126, 'n');
    ASSERT_EQ(Mecs_URI_GetFile(("https://h" + name127 + "?q").c_str(), file), 0u);
    EXPECT_EQ(std::string(file), name127);
    // With one more character and no query, the name is 128 characters long and the call returns
    // 1.
    EXPECT_EQ(Mecs_URI_GetFile(("https://h" + name127 + "n").c_str(), file), 1u);
}

// Only a numeric status of 0 is OK (0). Status 102 is not OK but is returned as 102. A string
// status, a missing status, text that is not JSON and a status of -1 all read as -1, so -1 cannot
// tell "absent" from a real -1. Null text gives 2.
TEST(MecsReply, StatusAndOk) {
    struct Case {
        const char *text;
        uint32_t ok;
        int32_t status;
    } cases[] = {
        {"{\"status\":0}", 0, 0},       {"{\"status\":102}", 1, 102}, {"{\"status\":\"0\"}", 1, -1},
        {"{\"code\":1000}", 1, -1},     {"not json", 1, -1},          {"{\"status\":-1}", 1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Mecs_ResponseOK(c.text), c.ok) << c.text;
        EXPECT_EQ(Mecs_ResponseStatus(c.text), c.status) << c.text;
    }
    EXPECT_EQ(Mecs_ResponseOK(nullptr), 2u);
}

// Everything after the '?' in a uri value becomes "***", and fields other than uri keep their
// text.
TEST(MecsRedact, QueryTextsOfUrisAreHidden) {
    EXPECT_EQ(Mecs_RedactUris("{\"uri\":\"https://h/a.mp4?token=SECRET&x=1\",\"fid\":\"f\"}"),
              "{\"uri\":\"https://h/a.mp4?***\",\"fid\":\"f\"}");
}

// The secret is the MD5 of the user name and password joined with no separator. When both are
// empty, the default word is used twice. Setting a new default word changes the secret the next
// time it is made.
TEST_F(MecsStore, SecretIsMd5OfUserThenPasswordOrTheDefaultWordTwice) {
    char hash[MECS_HASH_LEN] = {};
    ASSERT_EQ(Mecs_GenSecret(hash), 0u);
    EXPECT_EQ(std::string(hash), Md5Of("alicepw1"));
    ASSERT_EQ(Mecf_ParamSet_User("", ""), COS_OK);
    ASSERT_EQ(Mecs_GenSecret(hash), 0u);
    EXPECT_EQ(std::string(hash), Md5Of("guestguest"));
    Mecs_SetDefaultSecretWord("other");
    ASSERT_EQ(Mecs_GenSecret(hash), 0u);
    EXPECT_EQ(std::string(hash), Md5Of("otherother"));
    Mecs_SetDefaultSecretWord(nullptr);
}

// The module check comes first: Mecs_AllocEvent returns nullptr for an unsupported module and
// leaves the resource thread unstarted.
TEST_F(MecsStore, GateNeedsCloudSupportOfTheModule) {
    // no support list names module 33 with cloud storage
    EXPECT_EQ(Mecs_IsCloudSupport(33), 0u);
    EXPECT_EQ(Mecs_AllocEvent(33, 1), nullptr);
    EXPECT_EQ(Mecs_ResIsStarted(), 0u);  // the gate refused before starting anything
}

// The first pass posts the secret to the stored cloud address, with host, port and path prefix
// taken from that address, and then prefetches events for the pool that the first take created.
// For type 1 it asks for 4 events. Neither the hash nor token text may reach the log, but the
// prefetch reply does.
TEST_F(MecsRes, FirstPassSendsTheSecretThenPrefetchesWithTypedKeys) {
    EXPECT_EQ(Mecs_ResAllocEvent(1), nullptr);  // makes the pool; empty for now
    Passes(1);
    EXPECT_EQ(Mecs_ResGetState(), EN_MECS_RES_READY);
    auto posts = mecs_fake::Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].host, "127.0.0.1");
    EXPECT_EQ(posts[0].port, 8080);
    EXPECT_EQ(posts[0].url, "/cloud/upload/v3/updateHash");
    EXPECT_EQ(posts[0].body, "{\"cid\":\"4242\",\"hash\":\"" + Md5Of("alicepw1") + "\"}");
    EXPECT_EQ(posts[1].url, "/cloud/upload/v3/eventid");
    EXPECT_EQ(JqTypes(posts[1].body),
              "[[\"cid\",\"string\"],[\"num\",\"number\"],[\"file_extension\",\"string\"],"
              "[\"store_type\",\"number\"],[\"service\",\"number\"],[\"type\",\"number\"]]");
    EXPECT_NE(posts[1].body.find("\"num\":4"), std::string::npos);
    EXPECT_NE(posts[1].body.find("\"type\":1"), std::string::npos);
    EXPECT_FALSE(log_.Has(Md5Of("alicepw1")));
    EXPECT_FALSE(log_.Has("TOKEN"));
    EXPECT_TRUE(log_.Has("PrefetchEID rsp:"));

    stru_MECS_EVENT *e = Mecs_ResAllocEvent(1);
    ASSERT_NE(e, nullptr);
    // rfind with position 0 tests that the eid starts with "e".
    EXPECT_EQ(std::string(Mecs_EventGetEid(e)).rfind("e", 0), 0u);
    // The file name is the path of the event's URI without its query, so it comes out as
    // "/p/<eid>.jpg".
    EXPECT_EQ(std::string(Mecs_EventGetFileName(e)), "/p/" + std::string(Mecs_EventGetEid(e)) + ".jpg");
    EXPECT_EQ(Mecs_EventGetStoreType(e), 2u);
    Mecs_FreeEvent(e);

    // As with events, the first take finds nothing but creates the URI pool, so the next network
    // step posts /uri asking for 3.
    EXPECT_EQ(Mecs_UriAlloc(0, 1), nullptr);
    ASSERT_EQ(Mecs_ResProcNet(), 0u);
    auto uri = mecs_fake::PostsTo("/cloud/upload/v3/uri");
    ASSERT_EQ(uri.size(), 1u);
    EXPECT_EQ(JqTypes(uri[0].body),
              "[[\"cid\",\"string\"],[\"type\",\"number\"],[\"camera_id\",\"number\"],[\"service\",\"number\"],"
              "[\"store_type\",\"number\"],[\"num\",\"number\"]]");
    EXPECT_NE(uri[0].body.find("\"num\":3"), std::string::npos);
    stru_MECS_URI *u = Mecs_UriAlloc(0, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(std::string(Mecs_UriGetFileName(u)), "/b/" + std::string(Mecs_UriGetFid(u)) + ".mp4");
    EXPECT_EQ(Mecs_UriGetStoreType(u), 1u);
    Mecs_UriFree(u);
}

// Each take here also frees its item, and a freed item does not go back to the pool. Trace for the
// type 1 pool: 4 → 3, no request; 3 → 2, a request for 4 − 2 = 2.
TEST_F(MecsRes, PoolsAskForWhatTheyLackAtTheirThresholds) {
    Ready();
    // event pool of type 1: target 4, asks at 2 left for 2, not at 3
    Mecs_ResAllocEvent(1);
    Mecs_UriAlloc(0, 1);
    ASSERT_EQ(Mecs_ResProcNet(), 0u);
    ASSERT_EQ(Mecs_ResEventPoolCount(1), 4);
    ASSERT_EQ(Mecs_ResUriPoolCount(0, 1), 3);
    Mecs_FreeEvent(Mecs_ResAllocEvent(1));
    // Clears the recorded posts, so PostsTo sees only posts made after this point.
    mecs_fake::Reset();
    ASSERT_EQ(Mecs_ResProcNet(), 0u);
    EXPECT_TRUE(mecs_fake::PostsTo("/eventid").empty());  // 3 left
    Mecs_FreeEvent(Mecs_ResAllocEvent(1));
    ASSERT_EQ(Mecs_ResProcNet(), 0u);
    auto ev = mecs_fake::PostsTo("/eventid");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].body.find("\"num\":2"), std::string::npos);
    // URI pool: asks only when empty, then for 3
    EXPECT_TRUE(mecs_fake::PostsTo("/uri").empty());
    // Two takes leave 1 URI, and nothing is requested until the pool is empty.
    Mecs_UriFree(Mecs_UriAlloc(0, 1));
    Mecs_UriFree(Mecs_UriAlloc(0, 1));
    ASSERT_EQ(Mecs_ResProcNet(), 0u);
    EXPECT_TRUE(mecs_fake::PostsTo("/uri").empty());
    Mecs_UriFree(Mecs_UriAlloc(0, 1));
    ASSERT_EQ(Mecs_ResProcNet(), 0u);
    auto uri = mecs_fake::PostsTo("/uri");
    ASSERT_EQ(uri.size(), 1u);
    EXPECT_NE(uri[0].body.find("\"num\":3"), std::string::npos);
    // event types other than 1 and 2 keep one; type 1025 is sent as 1, 3 as 0
    Mecs_ResAllocEvent(1025);
    Mecs_ResAllocEvent(3);
    mecs_fake::Reset();
    ASSERT_EQ(Mecs_ResProcNet(), 0u);
    ev = mecs_fake::PostsTo("/eventid");
    ASSERT_EQ(ev.size(), 2u);
    // The trailing comma makes the match exactly 1, so a num of 10 or more would not match.
    EXPECT_NE(ev[0].body.find("\"num\":1,"), std::string::npos);
    EXPECT_NE(ev[0].body.find("\"type\":1}"), std::string::npos);
    EXPECT_NE(ev[1].body.find("\"type\":0}"), std::string::npos);
}

TEST_F(MecsRes, ItemsExpireThreeHundredSecondsBeforeTheServerSays) {
    Ready();
    Mecs_UriAlloc(0, 1);
    ASSERT_EQ(Mecs_ResProcNet(), 0u);
    ASSERT_EQ(Mecs_ResUriPoolCount(0, 1), 3);
    Advance(3299 * 1000);
    // Posts return at once instead of hanging, so each network step finishes.
    mecs_fake::SetHold(false);
    // Every post fails with a receive error, so no step can refill the pool, and the count shows
    // only what the purge removed.
    mecs_fake::SetResponder([](const MecsFakePost &, std::string *, uint8_t *err) {
        *err = 10;
        return false;
    });
    Mecs_ResProcNet();
    EXPECT_EQ(Mecs_ResUriPoolCount(0, 1), 3);
    Advance(2 * 1000);
    Mecs_ResProcNet();
    EXPECT_EQ(Mecs_ResUriPoolCount(0, 1), 0);
    // "expire" 200: kept by nobody
    mecs_fake::SetResponder(nullptr);
    // 200 − 300 is below zero, so each fetched URI is already out of date when it arrives, and the
    // pool stays empty.
    mecs_fake::SetExpire(200);
    Mecs_ResProcNet();
    EXPECT_EQ(Mecs_UriAlloc(0, 1), nullptr);
}

// A status other than 0, an expire given as a string, an expire that is too large and a missing
// "urls" each drop the whole reply. In the last reply, the element with no fid, the 3000-character
// URI, the 32-character fid and the URI "nohost" (a bare host, which fails to split) are skipped
// one by one, and only "e" is kept.
TEST_F(MecsRes, BadRepliesKeepOnlyGoodElements) {
    Ready();
    const std::string longUri = "https://h/" + std::string(3000, 'u');
    struct Case {
        std::string reply;
        int32_t kept;
    } cases[] = {
        {"{\"status\":1,\"expire\":3600,\"store_type\":1,\"urls\":[{\"fid\":\"a\",\"uri\":\"https://h/a\"}]}", 0},
        {"{\"status\":0,\"expire\":\"3600\",\"store_type\":1,\"urls\":[{\"fid\":\"a\",\"uri\":\"https://h/a\"}]}", 0},
        {"{\"status\":0,\"expire\":99999999,\"store_type\":1,\"urls\":[{\"fid\":\"a\",\"uri\":\"https://h/a\"}]}", 0},
        {"{\"status\":0,\"expire\":3600,\"store_type\":1}", 0},
        {"{\"status\":0,\"expire\":3600,\"store_type\":1,\"urls\":[{\"uri\":\"https://h/a?token=T1\"},"
         "{\"fid\":\"b\",\"uri\":\"" + longUri + "\"},{\"fid\":\"" + std::string(32, 'f') + "\",\"uri\":\"https://h/c\"},"
         "{\"fid\":\"d\",\"uri\":\"nohost\"},{\"fid\":\"e\",\"uri\":\"https://h/e?token=TOKEN\"}]}", 1},
    };
    // Creates the pool. It stays empty through the first four replies, so every pass posts /uri
    // again.
    Mecs_UriAlloc(0, 1);
    for (const Case &c : cases) {
        // The responder captures c by reference and is replaced before each pass, so each pass
        // gets that case's reply.
        mecs_fake::SetResponder([&](const MecsFakePost &, std::string *rsp, uint8_t *) {
            *rsp = c.reply;
            return true;
        });
        Mecs_ResProcNet();
        EXPECT_EQ(Mecs_ResUriPoolCount(0, 1), c.kept) << c.reply.substr(0, 80);
    }
    stru_MECS_URI *u = Mecs_UriAlloc(0, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(Mecs_UriGetFid(u), "e");
    Mecs_UriFree(u);
    EXPECT_FALSE(log_.Has("TOKEN"));
    EXPECT_FALSE(log_.Has("T1"));
}

// Elements that lack an eid or an expire are skipped. The kept event takes the store_type of the
// reply (3), and its file name is the URI's path without the query ("/y.jpg").
TEST_F(MecsRes, EventRepliesSkipBadElements) {
    Ready();
    mecs_fake::SetResponder([](const MecsFakePost &, std::string *rsp, uint8_t *) {
        *rsp = "{\"status\":0,\"store_type\":3,\"eid_list\":[{\"expire\":3600,\"uri\":\"https://h/a.jpg\"},"
               "{\"eid\":\"x\",\"uri\":\"https://h/x.jpg\"},{\"eid\":\"y\",\"expire\":3600,\"uri\":\"https://h/y.jpg?t=1\"}]}";
        return true;
    });
    Mecs_ResAllocEvent(3);
    Mecs_ResProcNet();
    EXPECT_EQ(Mecs_ResEventPoolCount(3), 1);
    stru_MECS_EVENT *e = Mecs_ResAllocEvent(3);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(Mecs_EventGetEid(e), "y");
    EXPECT_STREQ(Mecs_EventGetFileName(e), "/y.jpg");
    EXPECT_EQ(Mecs_EventGetStoreType(e), 3u);
    Mecs_FreeEvent(e);
}

// A pass stands for 200 ms, so an interval of N ms is N/200 passes. After each failed post the
// interval doubles, 1000 → 2000 → 4000, and it is capped at 5000. One successful post brings it
// back to 500.
TEST_F(MecsRes, NetIntervalDoublesToFiveSecondsAndComesBack) {
    Passes(1);  // ready, secret sent
    mecs_fake::SetResponder([](const MecsFakePost &, std::string *, uint8_t *err) {
        *err = 10;  // a receive error: no new address wanted
        return false;
    });
    Mecs_UriAlloc(0, 1);  // something to fetch
    const uint32_t expect[] = {1000, 2000, 4000, 5000, 5000};
    Passes(3);  // the counter reaches 500 again
    EXPECT_EQ(Mecs_ResNetIntervalMs(), expect[0]);
    for (size_t i = 1; i < std::size(expect); ++i) {
        const size_t before = mecs_fake::Posts().size();
        // For example, after 1000 ms there are 5 passes: 4 pass with no post and the fifth posts
        // once.
        const uint32_t passes = expect[i - 1] / 200;
        Passes(passes - 1);
        EXPECT_EQ(mecs_fake::Posts().size(), before) << i;
        Passes(1);
        EXPECT_EQ(mecs_fake::Posts().size(), before + 1) << i;
        EXPECT_EQ(Mecs_ResNetIntervalMs(), expect[i]) << i;
    }
    mecs_fake::SetResponder(nullptr);
    // 25 passes are 5 s, which covers the 5000 ms wait. The successful post then resets the
    // interval.
    Passes(25);
    EXPECT_EQ(Mecs_ResNetIntervalMs(), 500u);
    EXPECT_EQ(Mecs_ResGetState(), EN_MECS_RES_READY);
}

// A refused connect (err 8) leaves the state READY at first. Two passes later the address is asked
// for once and the state is WAIT_ADDR. The transport's address state 4 brings it back to READY.
TEST_F(MecsRes, RefusedConnectionAsksForTheAddressAgain) {
    Passes(1);
    ASSERT_EQ(Mecs_ResGetState(), EN_MECS_RES_READY);
    EXPECT_EQ(mecs_fake::AddrAsks(), 0u);
    mecs_fake::SetResponder([](const MecsFakePost &, std::string *, uint8_t *err) {
        *err = 8;  // connect refused
        return false;
    });
    Mecs_UriAlloc(0, 1);
    Passes(3);  // the network step fails: the address is wanted again
    EXPECT_EQ(Mecs_ResGetState(), EN_MECS_RES_READY);
    Passes(2);
    EXPECT_EQ(mecs_fake::AddrAsks(), 1u);
    EXPECT_TRUE(log_.Has("To get cloud addr"));
    EXPECT_EQ(Mecs_ResGetState(), EN_MECS_RES_WAIT_ADDR);
    mecs_fake::SetResponder(nullptr);
    mecs_fake::SetAddrState(4);
    Passes(1);
    EXPECT_EQ(Mecs_ResGetState(), EN_MECS_RES_READY);
}

// Seeds an empty cloud address, so the first pass has no address and must ask for one.
class MecsNoAddr : public MecsRes {
protected:
    void Seed() override { ASSERT_EQ(Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, ""), COS_OK); }
};

// The first ask comes on pass 1. After 1 + 99 + 1 + 2 passes, 102 passes (20.4 s) have gone by
// since it, which is past 20 s, so the second ask comes. The address "h" fails to split, and the
// state falls back to ASK_ADDR. The final address sets both the port (9443) and the path prefix
// ("/c") of later posts.
TEST_F(MecsNoAddr, AsksEveryTwentySecondsUntilTheTransportHasIt) {
    Passes(1);
    EXPECT_EQ(mecs_fake::AddrAsks(), 1u);
    EXPECT_TRUE(log_.Has("To get cloud addr"));
    EXPECT_EQ(Mecs_ResGetState(), EN_MECS_RES_WAIT_ADDR);
    Passes(99);  // 19.8 s later
    EXPECT_EQ(mecs_fake::AddrAsks(), 1u);
    EXPECT_TRUE(mecs_fake::Posts().empty());
    // state 2 waits; a bad address from the transport goes back to asking
    ASSERT_EQ(Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, "h"), COS_OK);
    mecs_fake::SetAddrState(4);
    Passes(1);
    EXPECT_TRUE(log_.Has("fail to parse uri: h"));
    EXPECT_EQ(Mecs_ResGetState(), EN_MECS_RES_ASK_ADDR);
    mecs_fake::SetAddrState(2);
    Passes(2);
    EXPECT_EQ(mecs_fake::AddrAsks(), 2u);  // more than 20 s after the first
    ASSERT_EQ(Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, "https://127.0.0.1:9443/c/"), COS_OK);
    mecs_fake::SetAddrState(4);
    Passes(1);
    EXPECT_EQ(Mecs_ResGetState(), EN_MECS_RES_READY);
    ASSERT_FALSE(mecs_fake::Posts().empty());
    EXPECT_EQ(mecs_fake::Posts()[0].url, "/c/upload/v3/updateHash");
    EXPECT_EQ(mecs_fake::Posts()[0].port, 9443);
}

// SetUpdateSecret starts the thread, and the held first post blocks it. Destroy must still return
// in under 1.5 s and leave the resource stopped. The hold is released afterwards.
TEST_F(MecsStore, DestroyDoesNotWaitForAHeldPrefetch) {
    ASSERT_EQ(Mecs_Init(), 0u);
    mecs_fake::SetHold(true);
    ASSERT_EQ(Mecs_SetUpdateSecret(), 0u);  // starts "PID_MECS", whose first post hangs
    // Polls up to 200 times, 10 ms apart (about 2 s), for the post to reach the hold.
    for (int i = 0; i < 200 && mecs_fake::Holding() == 0; ++i) Cos_Sleep(10);
    ASSERT_EQ(mecs_fake::Holding(), 1u);
    const uint32_t t0 = Cos_GetTickCount();
    EXPECT_EQ(Mecs_Destroy(), 0u);
    EXPECT_LT(Cos_GetTickCount() - t0, 1500u);
    EXPECT_EQ(Mecs_ResIsStarted(), 0u);
    mecs_fake::SetHold(false);
}
