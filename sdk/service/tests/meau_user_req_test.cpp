// Every user, message and info request reaches its path with its keys in
// order; empty optionals are left out; secrets stay out of the run log.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cos_log_capture.h"
#include "meau.h"
#include "meau_req.h"
#include "tras_test_store.h"
#include "meau_fixture.h"

namespace {

// Counts every reply handled in the test; it is reset to 0 before the loop, and each case waits
// until it equals the number sent, so a case reads its keys only after its own answer came back.
std::atomic<int> g_answers{0};
uint32_t OnRsp(uint32_t, const char *, uint32_t, void *) {
    g_answers++;
    return 0;
}

// One request kind: the path the local server must see, the body's keys as a JSON array in the
// order they were written, and a sender that takes a fresh event id and returns the request's
// result code (0 when queued).
struct Case {
    const char *path;
    const char *keys;  // jq keys_unsorted of the body
    std::function<uint32_t(uint32_t)> send;
};

// Every captured log line is scanned for each of these strings; none may appear, whether or not a
// case passes that value.
const char *kSecrets[] = {"pw-SECRET", "code-SECRET", "sess-SECRET", "K-SECRET", "cp-SECRET"};

class MeauUserReq : public MeauFixture {
protected:
    // Points the user-system address of the owner key at the local server under "/u", the info
    // addresses of the owner key and of key 9 at its root, and the push address under "/m", so
    // every request kind reaches the same recording server.
    void SetUp() override {
        MeauFixture::SetUp();
        const std::string local = Local();
        TrasTestStore_SetUserAddr(MECF_KEYID_OWNER, "http://" + local + "/u");
        TrasTestStore_SetInfoAddr(MECF_KEYID_OWNER, "http://" + local);
        TrasTestStore_SetInfoAddr(9, "http://" + local);
        TrasTestStore_SetPushAddr(MECF_KEYID_OWNER, local + "/m");
    }
};

TEST_F(MeauUserReq, EveryRequestReachesItsPathWithItsKeys) {
    const char *pw = "pw-SECRET";
    const char *code = "code-SECRET";
    const char *sess = "sess-SECRET";
    const char *params[] = {"a", "b", nullptr};
    // The message and info senders ignore the event id and pass 0. The updateExtension case passes
    // five empty strings and a null yet expects only session_id, sex and married, so empty
    // optionals must be left out of the body.
    const Case cases[] = {
        {"/auth/user/queryInitStatus", R"(["mid"])", [&](uint32_t id) { return Meau_AUC_UsrGetRegstStatus(id, "m1", OnRsp, nullptr); }},
        {"/auth/mobile/generateverifycode", R"(["company_id","company_key","app_id","language","verify_type","mobile_phone"])",
         [&](uint32_t id) { return Meau_AUC_UsrGetRegstVerifycode(id, "138", OnRsp, nullptr); }},
        {"/auth/user/register", R"(["company_id","company_key","app_id","language","account","password","type"])",
         [&](uint32_t id) { return Meau_AUC_UsrRegstByEmail(id, "a@b", pw, OnRsp, nullptr); }},
        {"/auth/user/login", R"(["account","password","company_id","company_key","app_id","service","type","cid"])",
         [&](uint32_t id) { return Meau_AUC_UsrLoginByEmail(id, "a@b", pw, OnRsp, nullptr); }},
        {"/auth/user/bindmobilephone", R"(["session_id","account","verify_code"])",
         [&](uint32_t id) { return Meau_AUC_UsrBindMobile(id, sess, "138", code, OnRsp, nullptr); }},
        {"/auth/user/logout", R"(["session_id"])", [&](uint32_t id) { return Meau_AUC_UsrLogOut(id, sess, OnRsp, nullptr); }},
        {"/auth/user/query", R"(["session_id"])", [&](uint32_t id) { return Meau_AUC_AutherSession(id, sess, nullptr, OnRsp, nullptr); }},
        {"/auth/user/findpassword", R"(["company_id","app_id","language","account"])",
         [&](uint32_t id) { return Meau_AUC_UsrFindPassWdByEmail(id, "a@b", OnRsp, nullptr); }},
        {"/auth/user/mobilephone/resetpassword", R"(["company_id","mobile_phone","password","verify_code"])",
         [&](uint32_t id) { return Meau_AUC_UsrRestPassWdByPhone(id, pw, code, "138", OnRsp, nullptr); }},
        {"/user/v3/member/refresh", R"(["session_id","cid"])", [&](uint32_t id) { return Meau_AUC_UsrReFresh(id, "77", sess, OnRsp, nullptr); }},
        {"/user/v3/member/updateExtension", R"(["session_id","sex","married"])",
         [&](uint32_t id) { return Meau_AUC_UsrUpdateExtension(id, sess, "", "", "", "", "", nullptr, 1, 0, OnRsp, nullptr); }},
        {"/user/v3/zel/add", R"(["session_id","cuser","cpasswd","cid"])",
         [&](uint32_t id) { return Meau_AUC_UsrAddZelCid(id, sess, "77", "u", pw, OnRsp, nullptr); }},
        {"/user/v3/zel/delete", R"(["session_id","cid"])", [&](uint32_t id) { return Meau_AUC_UsrDeleteZelCid(id, sess, "77", OnRsp, nullptr); }},
        {"/user/v3/zel/sync", R"(["session_id","ts"])", [&](uint32_t id) { return Meau_AUC_UsrSyncZelCidList(id, sess, "1", OnRsp, nullptr); }},
        {"/user/v3/point/task", R"(["session_id","task_id"])", [&](uint32_t id) { return Meau_AUC_UsrGetTaskPoint(id, sess, "t", OnRsp, nullptr); }},
        {"/auth/user/queryByMid", R"(["mid"])", [&](uint32_t id) { return Meau_AUC_UsrGetAccoutByMid(id, "m", OnRsp, nullptr); }},
        {"/message/email/send", R"(["email","app_id","language","type","param_list"])",
         [&](uint32_t) { return Meau_MSG_SendEmail(0, "a@b", 2, params, 3, OnRsp, nullptr); }},
        {"/info/v3/config/support/0/transferBusiness", R"(["fromCid","toCid","operator","fromInfoUrl"])",
         [&](uint32_t) { return Meau_INF_TransferBusiness(0, 8, "http://x", 9, OnRsp, nullptr); }},
        {"/info/v3/device/0/bind", R"(["cid","bind_mid"])", [&](uint32_t) { return Meau_INF_BindCid(0, 77, "m", OnRsp, nullptr); }},
        {"/info/v3/device/0/unbind", R"(["cid","bind_mid"])", [&](uint32_t) { return Meau_INF_UnBindCid(0, 9, "m", OnRsp, nullptr); }},
    };
    // Capture starts before the first request, so every line logged while building or sending any
    // case is checked below.
    CosLogCapture log;
    g_answers = 0;
    int sent = 0;
    for (const Case &c : cases) {
        // ASSERT stops at the first request refused, naming its path, since later counts would no
        // longer line up.
        ASSERT_EQ(0u, c.send(Meau_GetOneEventId())) << c.path;
        ++sent;
        // Waiting for the answer means the server has already recorded this body before Keys reads
        // what arrived at the path.
        ASSERT_TRUE(WaitFor([&] { return g_answers.load() == sent; })) << c.path;
        EXPECT_EQ(c.keys, Keys(c.path)) << c.path;
    }
    // Secrets are checked only after all cases, over the whole log.
    for (const std::string &l : log.Lines()) {
        for (const char *s : kSecrets) EXPECT_EQ(std::string::npos, l.find(s)) << l;
    }
}

TEST_F(MeauUserReq, MissingArgumentsAndAddresses) {
    CosLogCapture log;
    // Each call lacks one required string; each returns 2 and logs "parameter err ", so three
    // calls give a count of 3.
    EXPECT_EQ(2u, Meau_AUC_UsrLoginByEmail(Meau_GetOneEventId(), nullptr, "p", OnRsp, nullptr));
    EXPECT_EQ(2u, Meau_AUC_UsrBindMobile(Meau_GetOneEventId(), "s", nullptr, "c", OnRsp, nullptr));
    EXPECT_EQ(2u, Meau_AUC_UsrAddZelCid(Meau_GetOneEventId(), "s", "1", nullptr, "p", OnRsp, nullptr));
    EXPECT_EQ(3u, log.Count("parameter err "));
    // With an empty push address the email request is refused with 2, and the count stays 3.
    TrasTestStore_SetPushAddr(MECF_KEYID_OWNER, "");
    EXPECT_EQ(2u, Meau_MSG_SendEmail(0, "a@b", 1, nullptr, 0, OnRsp, nullptr));
    EXPECT_EQ(3u, log.Count("parameter err "));  // the message request refuses without a log
    // With the user-system address emptied, the request is refused with 13 before anything is
    // sent.
    TrasTestStore_SetUserAddr(MECF_KEYID_OWNER, "");
    EXPECT_EQ(13u, Meau_AUC_UsrGetTatalPoint(Meau_GetOneEventId(), "s", OnRsp, nullptr));  // no user-system address
}

}  // namespace
