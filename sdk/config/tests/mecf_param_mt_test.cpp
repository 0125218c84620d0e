// Setters of server addresses and of the account user on two threads while
// a third copies those texts under the store's mutex, as the file flush
// does: every copy is one whole value that was set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "mecf_test_util.h"

namespace {

// Rounds per setter thread come from MECF_MT_ROUNDS, or 3000 when it is unset. A value with no
// leading digits parses to 0, and then both setters do nothing.
uint32_t Rounds() {
    const char *env = getenv("MECF_MT_ROUNDS");
    return env != nullptr ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : 3000;
}

// bad is written only by the reader thread and read after join, so it needs no atomic. Texts with
// an empty first byte are skipped, since nothing may have been set yet. The two address texts
// differ in length (200 and 90 characters), so a copy taken mid-write shows up as a text not in
// okAddr.
TEST_F(MecfStoreTest, TextsNeverSeenHalfCopied) {
    Mecf_RecorderEnable(false);
    const std::string addrs[] = {std::string(200, 'a'), std::string(90, 'b')};
    const std::string users[] = {std::string(60, 'u'), "v"};
    const std::string pwds[] = {std::string(60, 'p'), "q"};
    const std::set<std::string> okAddr(std::begin(addrs), std::end(addrs));
    const std::set<std::string> okUser = {users[0], users[1]};
    const std::set<std::string> okPwd = {pwds[0], pwds[1]};
    const uint32_t rounds = Rounds();
    std::atomic<bool> done{false};
    std::thread setAddr([&] {
        for (uint32_t i = 0; i < rounds; ++i) {
            Mecf_ParamSet_InfoAddr(MECF_KEYID_OWNER, addrs[i % 2].c_str());
            Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, addrs[(i + 1) % 2].c_str());
        }
    });
    std::thread setUser([&] {
        for (uint32_t i = 0; i < rounds; ++i) Mecf_ParamSet_User(users[i % 2].c_str(), pwds[i % 2].c_str());
    });
    uint32_t bad = 0;
    std::thread reader([&] {
        while (!done.load()) {
            char info[MECF_ADDR_LEN], cloud[MECF_ADDR_LEN], user[MECF_TEXT_LEN], pwd[MECF_TEXT_LEN];
            {
                MecfLockGuard lock;
                const auto &c = g_stMecfMgr.stOwnerInf.stCertificate;
                memcpy(info, c.info_serv, sizeof(info));
                memcpy(cloud, c.cloud_serv, sizeof(cloud));
                memcpy(user, c.user, sizeof(user));
                memcpy(pwd, c.user_pwd, sizeof(pwd));
            }
            for (const char *a : {info, cloud}) bad += (a[0] != '\0' && okAddr.count(a) == 0) ? 1 : 0;
            if (user[0] != '\0') {
                bad += okUser.count(user) == 0 ? 1 : 0;
                bad += okPwd.count(pwd) == 0 ? 1 : 0;
                // A pair is always set together.
                bad += (std::string(user) == users[0]) != (std::string(pwd) == pwds[0]) ? 1 : 0;
            }
        }
    });
    // done is set only after both setters finish, so the reader samples during the whole run.
    setAddr.join();
    setUser.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(bad, 0u);
}

}  // namespace
