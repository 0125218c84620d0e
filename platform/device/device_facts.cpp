// Device facts over getifaddrs, uname and sysfs (see device_facts.h). Files
// are read through the OS layer; a sysfs file is read whole and trimmed.
#include "device_facts.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cos_file.h"

namespace {

// The first whole unsigned number of the text (after blanks), or -1.
int64_t Number(const std::string &text) {
    // Example: " 57\n" gives 57, while "5 6", "-1" and "lots" give -1, because only blanks may
    // surround the digits.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    int64_t v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = v * 10 + (text[i] - '0');
        // Stopping above INT32_MAX keeps the int64_t from overflowing on long digit runs.
        if (v > INT32_MAX) return -1;
    }
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i == text.size() ? v : -1;
}

// A missing or unreadable file yields the empty string, the same as an empty file; only trailing
// blanks are trimmed, so "Battery\n" compares equal to "Battery".
std::string ReadSmall(const std::string &path) {
    if (Cos_FileIsExist(path.c_str()) == 0) return "";
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    if (Cos_FileLoad(path.c_str(), &buf, &len) != 0) return "";
    std::string s(reinterpret_cast<char *>(buf), len);
    free(buf);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

int32_t Ratio(const std::string &dir, const char *now, const char *full) {
    const int64_t n = Number(ReadSmall(dir + "/" + now));
    const int64_t f = Number(ReadSmall(dir + "/" + full));
    // A full value of 0 gives -1 instead of a division by zero.
    if (n < 0 || f <= 0) return -1;
    // Example: 30000 of 40000 gives 75, 1 of 3 gives 33 by truncation, and a now above full is
    // capped at 100.
    return static_cast<int32_t>(std::min(100.0, static_cast<double>(n) / static_cast<double>(f) * 100.0));
}

}  // namespace

bool DevFacts_MacAddress(const std::string &ifName, uint8_t (&mac)[DEVFACTS_MAC_LEN], const char **failure) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        *failure = "sysctl mgmtInfoBase failure";
        return false;
    }
    const sockaddr_ll *best = nullptr;
    bool named = false;
    // getifaddrs gives each interface an AF_PACKET entry holding its link-layer address; entries
    // of other families are skipped.
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || i->ifa_name == nullptr) continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
        // With a name, the first matching entry ends the search whether or not its address fits,
        // and loopback or zero addresses are accepted.
        if (!ifName.empty()) {
            if (ifName != i->ifa_name) continue;
            named = true;
            if (ll->sll_halen == DEVFACTS_MAC_LEN) best = ll;
            break;
        }
        static constexpr uint8_t kZero[DEVFACTS_MAC_LEN] = {};
        if ((i->ifa_flags & IFF_LOOPBACK) != 0 || ll->sll_halen != DEVFACTS_MAC_LEN ||
            std::memcmp(ll->sll_addr, kZero, DEVFACTS_MAC_LEN) == 0) {
            continue;
        }
        // Without a name, the lowest interface index among qualifying entries wins, whatever the
        // list order.
        if (best == nullptr || ll->sll_ifindex < best->sll_ifindex) best = ll;
    }
    // named separates an interface found without a 6-byte address from no interface found,
    // choosing the failure text.
    bool ok = best != nullptr;
    if (ok) std::memcpy(mac, best->sll_addr, DEVFACTS_MAC_LEN);
    else *failure = named ? "sysctl msgBuffer failure" : "if_nametoindex failure";
    // Freed only after the copy, because best points into the list.
    freeifaddrs(list);
    return ok;
}

std::string DevFacts_OsVersionOf(const std::string &release) {
    long parts[3] = {0, 0, 0};
    const char *p = release.c_str();
    for (int i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) break;
        char *end = nullptr;
        parts[i] = std::strtol(p, &end, 10);
        p = end;
        if (*p != '.') break;
        ++p;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string DevFacts_OsVersion() {
    utsname u{};
    if (uname(&u) != 0) return "0.0.0";
    return DevFacts_OsVersionOf(u.release);
}

int32_t DevFacts_BatteryLevel(const std::string &sysRoot) {
    const std::string base = sysRoot + "/class/power_supply";
    COS_DIR dir = nullptr;
    if (Cos_DirIsExist(base.c_str()) == 0 || Cos_DirOpen(base.c_str(), &dir) != 0) return -1;
    std::vector<std::string> names;
    char name[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    while (Cos_DirRead(dir, name, sizeof(name), &info) == 0) names.emplace_back(name);
    Cos_DirClose(dir);
    // Sorting makes the choice independent of directory order, so BAT0 is tried before BAT1.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        const std::string d = base + "/" + n;
        if (ReadSmall(d + "/type") != "Battery") continue;
        const std::string present = ReadSmall(d + "/present");
        // A missing present file counts as present; any value other than 1 skips the supply.
        if (!present.empty() && present != "1") continue;
        const int64_t cap = Number(ReadSmall(d + "/capacity"));
        // An unreadable capacity or one outside 0 to 100 falls back to the energy ratio, then the
        // charge ratio; when all fail the next supply is tried.
        if (cap >= 0 && cap <= 100) return static_cast<int32_t>(cap);
        int32_t r = Ratio(d, "energy_now", "energy_full");
        if (r < 0) r = Ratio(d, "charge_now", "charge_full");
        if (r >= 0) return r;
    }
    return -1;
}
