// Device facts against the machine (sysfs's interface addresses, uname)
// and against sysfs trees made for the test (batteries).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "device_facts.h"

namespace {

// Lowercase and colon-separated like sysfs address files; 17 characters plus the terminator fill
// buf.
std::string Text(const uint8_t (&mac)[DEVFACTS_MAC_LEN]) {
    char buf[18];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

TEST(DeviceFacts, MacIsThatOfTheFirstNonLoopbackInterfaceInSysfs) {
    // Lowest index among the interfaces that are not loopback (flag 0x8)
    // and have a non-zero address, as sysfs lists them.
    const std::string expected =
        CosRunTool("for d in /sys/class/net/*; do f=$(cat $d/flags); a=$(cat $d/address 2>/dev/null); "
                   "[ $(( f & 8 )) -eq 0 ] && [ ${#a} -eq 17 ] && [ $a != 00:00:00:00:00:00 ] && "
                   "echo $(cat $d/ifindex) $a; done | sort -n | head -1 | cut -d' ' -f2")
            .out;
    uint8_t mac[DEVFACTS_MAC_LEN] = {};
    const char *failure = nullptr;
    // An empty pipeline result means no interface qualifies, so the call must fail with the
    // no-interface text.
    if (expected.empty()) {
        EXPECT_FALSE(DevFacts_MacAddress("", mac, &failure));
        EXPECT_STREQ("if_nametoindex failure", failure);
    } else {
        ASSERT_TRUE(DevFacts_MacAddress("", mac, &failure)) << failure;
        EXPECT_EQ(expected, Text(mac));
    }
}

TEST(DeviceFacts, NamedInterface) {
    // Prefilled with non-zero bytes so that lo's zero address proves the bytes were written.
    uint8_t mac[DEVFACTS_MAC_LEN] = {1, 2, 3, 4, 5, 6};
    const char *failure = nullptr;
    ASSERT_TRUE(DevFacts_MacAddress("lo", mac, &failure));
    EXPECT_EQ("00:00:00:00:00:00", Text(mac)) << "a named interface is taken as it is";
    // An unknown name matches no entry and gets the same text as no qualifying interface.
    EXPECT_FALSE(DevFacts_MacAddress("nosuch9", mac, &failure));
    EXPECT_STREQ("if_nametoindex failure", failure);
}

TEST(DeviceFacts, OsVersionIsTheKernelReleasesFirstThreeNumbers) {
    const struct {
        const char *release, *version;
    } cases[] = {
        {"6.1.0-13-amd64", "6.1.0"}, {"5.10", "5.10.0"}, {"4.19.260", "4.19.260"},
        {"6.6.12+rpt-rpi-v8", "6.6.12"}, {"6.1.0.5", "6.1.0"}, {"", "0.0.0"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.version, DevFacts_OsVersionOf(c.release)) << c.release;
    const std::string uname = CosRunTool("uname -r").out;
    int a, b, c;
    // The live check needs three numbers in the running kernel's release text, or the test stops
    // here.
    ASSERT_EQ(3, sscanf(uname.c_str(), "%d.%d.%d", &a, &b, &c)) << uname;
    EXPECT_EQ(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c), DevFacts_OsVersion());
}

// "absent first" shows present 0 skipping BAT0 despite its valid capacity 0; "unreadable values"
// fails capacity, energy with full 0 and the absent charge alike.
TEST(DeviceFacts, BatteryFromSysfs) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char *name;
        Files files;
        int32_t level;
    } cases[] = {
        {"no power supplies", {}, -1},
        {"mains only", {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}}, -1},
        {"capacity", {{"AC/type", "Mains\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/capacity", "57\n"}}, 57},
        {"energy", {{"BAT0/type", "Battery\n"}, {"BAT0/energy_now", "30000\n"}, {"BAT0/energy_full", "40000\n"}}, 75},
        {"charge", {{"BAT1/type", "Battery\n"}, {"BAT1/charge_now", "1\n"}, {"BAT1/charge_full", "3\n"}}, 33},
        {"absent first",
         {{"BAT0/type", "Battery\n"}, {"BAT0/present", "0\n"}, {"BAT0/capacity", "0\n"},
          {"BAT1/type", "Battery\n"}, {"BAT1/capacity", "88\n"}},
         88},
        {"unreadable values",
         {{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "lots\n"}, {"BAT0/energy_now", "5\n"},
          {"BAT0/energy_full", "0\n"}},
         -1},
        {"out of range", {{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "150\n"}}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh root, so files from one case never reach the next.
        CosTestDir root;
        // Made even when a case has no files, so listing succeeds and -1 comes from finding no
        // battery.
        std::filesystem::create_directories(root.Sub("class/power_supply"));
        for (const auto &[file, text] : c.files) {
            const std::string path = root.Sub("class/power_supply/" + file);
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            CosWriteFile(path, text);
        }
        EXPECT_EQ(c.level, DevFacts_BatteryLevel(root.path()));
    }
    CosTestDir empty;
    // Without class/power_supply at all, the directory check returns -1 before any listing.
    EXPECT_EQ(-1, DevFacts_BatteryLevel(empty.path()));
}

}  // namespace
