// Address texts, byte order, the per-thread text ring and descriptor sets.
// IPv6 texts are checked against python3's ipaddress module: every printed
// text must parse back to the bytes it came from.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cos_inet.h"
#include "cos_log_capture.h"
#include "cos_test_dir.h"
#include "inet_test_util.h"

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// python3 ipaddress: the packed bytes of each text, or nothing for a text it refuses.
std::vector<std::string> PythonPacked(const std::vector<std::string> &texts) {
    // The texts are written one per line to a file under dir, so a single python3 run reads the
    // whole list instead of one process per text.
    CosTestDir dir;
    const std::string in = dir.Sub("texts");
    {
        std::ofstream f(in);
        for (const auto &t : texts) f << t << "\n";
    }
    // For each input line, with its newline stripped, the script prints the hex of the 16 packed
    // bytes, or "-" when ipaddress raises ValueError. The output therefore lines up one-to-one
    // with the inputs, and callers rely on that order.
    const std::string out = CosRunTool(
                                "python3 -c 'import ipaddress,sys\n"
                                "for l in open(sys.argv[1]):\n"
                                "  try: print(ipaddress.IPv6Address(l.rstrip(\"\\n\")).packed.hex())\n"
                                "  except ValueError: print(\"-\")' " +
                                    in,
                                {.raw = true})
                                .out;
    // If python3 cannot run, the list comes out short, and the callers' size asserts stop the test
    // before any index goes out of range.
    std::vector<std::string> lines;
    std::istringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
}

// Lower-case, high nibble first, two characters per byte, the same form as python's bytes.hex();
// for example {0x0a, 0x01} gives "0a01".
std::string Hex(const uint8_t *b, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

Bytes16 FromHex(const std::string &h) {
    Bytes16 b{};
    // Reads at most 16 byte pairs and leaves the rest zero, so a "-" line from a refused text
    // yields sixteen zero bytes.
    for (size_t i = 0; i < 16 && 2 * i + 1 < h.size(); ++i) b[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return b;
}

struct PrintCase {
    const char *input;     // any form python accepts
    const char *expected;  // this system's text
};

// The zero-run choice: the longest run before the last group (the first of
// equal runs, a single zero group counts), unless a run of two or more
// reaches the last group.
constexpr PrintCase kPrintCases[] = {
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
    {"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},
    {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
    {"1:0:0:0:0:2:0:0", "1:0:0:0:0:2::"},
    {"::", "::"},
    {"::1", "::1"},
    {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
    {"::1.2.3.4", "::1.2.3.4"},
    {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
    {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
    {"0:0:1:0:0:0:0:0", "0:0:1::"},
    {"fe80::abcd:12", "fe80::abcd:12"},
    {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6"},
};

// Three checks meet here: python packs each input, our printer must give the expected text, and
// both our parser and python must read that text back to the same bytes.
TEST(InetAddrText, Ipv6PrintTableParsesBackInPython) {
    std::vector<std::string> inputs;
    for (const auto &c : kPrintCases) inputs.push_back(c.input);
    const auto packed = PythonPacked(inputs);
    ASSERT_EQ(packed.size(), std::size(kPrintCases)) << "python3 ipaddress not available";

    std::vector<std::string> printed;
    for (size_t i = 0; i < std::size(kPrintCases); ++i) {
        // For example, "1:0:0:2:0:0:0:3" has a two-group run at groups 1 and 2 and a three-group
        // run at groups 4 to 6. The longer run wins, which gives "1:0:0:2::3".
        const Bytes16 bytes = FromHex(packed[i]);
        char text[64];
        ASSERT_EQ(Cos_InetAddrNtop(EN_CINET_TYPE_IPV6, bytes.data(), text, sizeof(text)), 0u) << kPrintCases[i].input;
        EXPECT_STREQ(text, kPrintCases[i].expected) << kPrintCases[i].input;
        printed.push_back(text);
        // Our own parser reads the printed text back to the same bytes.
        uint8_t back[16];
        ASSERT_EQ(Cos_InetPton6(text, back), 0u) << text;
        EXPECT_EQ(Hex(back, 16), packed[i]) << text;
    }
    // A second python run checks the printed texts rather than the inputs, so a text that only our
    // own parser accepts still fails.
    const auto reparsed = PythonPacked(printed);
    ASSERT_EQ(reparsed.size(), printed.size());
    for (size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(reparsed[i], packed[i]) << printed[i];
}

TEST(InetAddrText, Ipv6PrintRefusalsAndSizes) {
    // An IPv4 tail whose first byte is 0 cannot be written.
    const Bytes16 zeroTail = FromHex("00000000000000000000000000010203");
    char text[64] = "unchanged";
    // A refusal returns 1 and leaves the caller's buffer as it was, which the "unchanged" sentinel
    // shows.
    EXPECT_EQ(Cos_InetAddrNtop(EN_CINET_TYPE_IPV6, zeroTail.data(), text, sizeof(text)), 1u);
    EXPECT_STREQ(text, "unchanged");
    const char *ring = nullptr;
    // The ring form still returns 0 for the same address, and its text pointer names an empty
    // string.
    EXPECT_EQ(Cos_InetNtoa6ByAddr(zeroTail.data(), &ring), 0u);
    EXPECT_STREQ(ring, "");

    // "::1" needs 4 bytes with its terminator.
    const Bytes16 loop = FromHex("00000000000000000000000000000001");
    // A size of 3 is one byte short, because "::1" is three characters plus the terminator. Size 4
    // fits exactly.
    EXPECT_EQ(Cos_InetAddrNtop(EN_CINET_TYPE_IPV6, loop.data(), text, 3), 1u);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(Cos_InetAddrNtop(EN_CINET_TYPE_IPV6, loop.data(), text, 4), 0u);
    EXPECT_STREQ(text, "::1");

    CosLogCapture cap;
    // An unknown address type is refused with 2 rather than 1, and the refusal is logged with the
    // type's value.
    EXPECT_EQ(Cos_InetAddrNtop(7, loop.data(), text, sizeof(text)), 2u);
    EXPECT_TRUE(cap.Has("input err iInetType: 7"));
}

TEST(InetAddrText, Pton6AcceptsAndRefuses) {
    struct Case {
        const char *text;
        uint32_t ret;
    };
    // Each text is run through both parsers. Accepted texts must match python's bytes, and refused
    // ones must leave the output all zero.
    const Case cases[] = {
        {"::ffff:1.2.3.4", 0}, {"1:2::3", 0},          {"::", 0},           {"1:2:3:4:5:6:7:8", 0},
        {"ABCD::ef", 0},       {"::1.2.3.4", 0},       {"fe80::", 0},       {":1::2", 1},
        {"1::2::3", 1},        {"12345::", 1},         {"1:2:3", 1},        {"1:2:3:4:5:6:7:8:9", 1},
        {"g::1", 1},           {"1::2.3.4.5", 1},      {"::1:ffff:1.2.3.4", 1}, {"::abcd:1.2.3.4", 1},
        {"::1.2.3.256", 1},    {"1:", 1},              {"1::2:", 1},        {":", 1},
        {":::", 1},            {"1:2:3:4:5:6:7:8::9", 1},
    };
    std::vector<std::string> texts;
    for (const auto &c : cases) texts.push_back(c.text);
    const auto packed = PythonPacked(texts);
    ASSERT_EQ(packed.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        uint8_t out[16];
        // Filling with 0xAA tells a buffer that was never written apart from one that was cleared
        // to zero.
        memset(out, 0xAA, sizeof(out));
        EXPECT_EQ(Cos_InetPton6(cases[i].text, out), cases[i].ret) << cases[i].text;
        if (cases[i].ret == 0) EXPECT_EQ(Hex(out, 16), packed[i]) << cases[i].text;
        else EXPECT_EQ(Hex(out, 16), std::string(32, '0')) << "result cleared: " << cases[i].text;
    }
    uint8_t out[16];
    EXPECT_EQ(Cos_InetPton6("", out), 0u);
    EXPECT_EQ(Hex(out, 16), std::string(32, '0'));
    // The exact bytes the transport relies on.
    ASSERT_EQ(Cos_InetPton6("::ffff:1.2.3.4", out), 0u);
    // An IPv4-mapped address holds ten zero bytes, then ffff, then the four IPv4 bytes.
    EXPECT_EQ(Hex(out, 16), "00000000000000000000ffff01020304");
    ASSERT_EQ(Cos_InetPton6("1:2::3", out), 0u);
    // Groups 1 and 2 come first, "::" stands for five zero groups, and 3 fills the last group.
    EXPECT_EQ(Hex(out, 16), "00010002000000000000000000000003");
}

TEST(InetAddrText, Ipv4Texts) {
    struct Case {
        const char *text;
        uint32_t ret;
        uint32_t addrHost;
    };
    const Case cases[] = {
        {"255.255.255.255", 0, 0xFFFFFFFFu},
        {"192.168.1.10", 0, 0xC0A8010Au},
        {"0.0.0.0", 0, 0},
        {"1.2.3.256", 1, 0xFFFFFFFFu},
        {"abc", 1, 0xFFFFFFFFu},
        {"1.2.3.4 junk", 1, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        uint32_t a = 0;
        EXPECT_EQ(Cos_InetAddr(c.text, &a), c.ret) << c.text;
        EXPECT_EQ(Cos_InetNtohl(a), c.addrHost) << c.text;
    }

    uint8_t b[4] = {192, 168, 100, 100};
    char text[32] = "x";
    EXPECT_EQ(Cos_InetAddrNtop(EN_CINET_TYPE_IPV4, b, text, 12), 1u);
    EXPECT_STREQ(text, "x");
    EXPECT_EQ(Cos_InetAddrNtop(EN_CINET_TYPE_IPV4, b, text, 16), 0u);
    EXPECT_STREQ(text, "192.168.100.100");
    const uint8_t zero[4] = {0, 0, 0, 0};
    // The plain printer refuses the all-zero IPv4 address, while the port form below prints only
    // ":80" for it.
    EXPECT_EQ(Cos_InetAddrNtop(EN_CINET_TYPE_IPV4, zero, text, sizeof(text)), 1u);

    EXPECT_EQ(Cos_InetAddrNtopWithPort(EN_CINET_TYPE_IPV4, b, text, sizeof(text), 8080), 0u);
    EXPECT_STREQ(text, "192.168.100.100:8080");
    EXPECT_EQ(Cos_InetAddrNtopWithPort(EN_CINET_TYPE_IPV4, zero, text, sizeof(text), 80), 0u);
    EXPECT_STREQ(text, ":80");
    EXPECT_EQ(Cos_InetAddrNtopWithPort(EN_CINET_TYPE_IPV4, b, text, 20, 8080), 1u);

    const char *s = nullptr;
    EXPECT_EQ(Cos_InetNtoa4ByAddr(0, &s), 0u);
    EXPECT_STREQ(s, "0.0.0.0");

    uint8_t pton[4];
    EXPECT_EQ(Cos_InetAddrPton(EN_CINET_TYPE_IPV4, "10.1.2.3", pton), 0u);
    EXPECT_EQ(Hex(pton, 4), "0a010203");
    EXPECT_EQ(Cos_InetAddrPton(5, "10.1.2.3", pton), 2u);
}

TEST(InetAddrText, RecordsCompareAndPrint) {
    stru_COS_INET_ADDR a{}, b{};
    a.usType = b.usType = EN_CINET_TYPE_IPV6;
    a.usPort = b.usPort = 443;
    ASSERT_EQ(Cos_InetPton6("2001:db8::7", a.aucAddr), 0u);
    memcpy(b.aucAddr, a.aucAddr, 16);
    const stru_COS_INET_ADDR a0 = a, b0 = b;
    // Cmp returns 0 for equal records and 1 otherwise. The memcmp checks against a0 and b0 show
    // that comparing leaves both records untouched.
    EXPECT_EQ(Cos_InetAddrCmp(&a, &b), 0u);
    EXPECT_EQ(memcmp(&a, &a0, sizeof(a)), 0);
    EXPECT_EQ(memcmp(&b, &b0, sizeof(b)), 0);
    b.usPort = 444;
    EXPECT_EQ(Cos_InetAddrCmp(&a, &b), 1u);

    // IPv4 records compare only their 4 address bytes.
    stru_COS_INET_ADDR c{}, d{};
    c.aucAddr[0] = d.aucAddr[0] = 10;
    d.aucAddr[9] = 1;
    // The two records differ only at byte 9, outside the first four, and still compare equal.
    EXPECT_EQ(Cos_InetAddrCmp(&c, &d), 0u);

    const char *s = nullptr;
    EXPECT_EQ(Cos_InetAddrNtoa(&a, &s), 0u);
    EXPECT_STREQ(s, "2001:db8::7");
    EXPECT_EQ(Cos_InetAddrNtoa(&c, &s), 0u);
    // Only the first address byte is set, so the text is 10.0.0.0.
    EXPECT_STREQ(s, "10.0.0.0");
    c.usType = 9;
    CosLogCapture cap;
    EXPECT_EQ(Cos_InetAddrNtoa(&c, &s), 2u);
    EXPECT_TRUE(cap.Has("input err pstAddr->usType: 9"));

    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0xcd, 0xef, 0x09};
    EXPECT_EQ(Cos_InetMactoa(mac, &s), 0u);
    // MAC texts use upper-case hex pairs separated by colons.
    EXPECT_STREQ(s, "00:1A:2B:CD:EF:09");
}

TEST(InetAddrText, ByteOrder) {
    EXPECT_EQ(Cos_InetHtonl(0x01020304u), htonl(0x01020304u));
    EXPECT_EQ(Cos_InetNtohs(Cos_InetHtons(0xABCD)), 0xABCD);
    const uint64_t v = 0x0102030405060708ull;
    // Htonll must put the most significant byte first in memory whatever the host order, and
    // Ntohll must undo it.
    const uint64_t n = Cos_InetHtonll(v);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&n)[0], 0x01);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&n)[7], 0x08);
    EXPECT_EQ(Cos_InetNtohll(n), v);
}

TEST(InetAddrText, RingTextsArePerThread) {
    const char *mine = nullptr;
    ASSERT_EQ(Cos_InetNtoa4ByAddr(htonl(0x0A000001), &mine), 0u);
    // Another thread's 100 conversions must not touch this thread's text, which shows each thread
    // has its own ring.
    std::thread other([] {
        for (uint32_t i = 0; i < 100; ++i) {
            const char *s = nullptr;
            Cos_InetNtoa4ByAddr(htonl(0xC0A80000 + i), &s);
        }
    });
    other.join();
    EXPECT_STREQ(mine, "10.0.0.1");
    // The same thread keeps a text for 39 further takes; the 40th reuses it.
    for (int i = 0; i < 39; ++i) {
        const char *s = nullptr;
        Cos_InetNtoa4ByAddr(htonl(0x0B000000 + i), &s);
    }
    EXPECT_STREQ(mine, "10.0.0.1");
    const char *s = nullptr;
    Cos_InetNtoa4ByAddr(htonl(0x0C000001), &s);
    // The text from the first take is reused on the 41st, so the ring holds 40 texts. The same
    // pointer is returned, and mine now reads the new address.
    EXPECT_EQ(s, mine);
    EXPECT_STREQ(mine, "12.0.0.1");
}

TEST(InetFdSet, SetTestClearAndRange) {
    COS_FDSET set = nullptr, copy = nullptr;
    ASSERT_EQ(Cos_InetFDCreate(&set), 0u);
    ASSERT_EQ(Cos_InetFDCreate(&copy), 0u);
    ASSERT_EQ(Cos_InetFDZero(set), 0u);
    for (int fd = 0; fd < 1024; ++fd) ASSERT_EQ(Cos_InetFDIsSet(fd, set), 0u) << fd;
    ASSERT_EQ(Cos_InetFDSet(33, set), 0u);
    EXPECT_EQ(Cos_InetFDIsSet(33, set), 1u);
    EXPECT_EQ(Cos_InetFDIsSet(1, set), 0u);
    // Bit (fd mod 32) of 32-bit word fd / 32.
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(set)[1], 2u);
    ASSERT_EQ(Cos_InetFDSet(1023, set), 0u);
    // Descriptors past the select layout are kept too, and copied.
    ASSERT_EQ(Cos_InetFDSet(1024, set), 0u);
    ASSERT_EQ(Cos_InetFDSet(70000, set), 0u);
    ASSERT_EQ(Cos_InetFDCopy(copy, set), 0u);
    EXPECT_EQ(Cos_InetFDIsSet(1023, copy), 1u);
    EXPECT_EQ(Cos_InetFDIsSet(1024, copy), 1u);
    EXPECT_EQ(Cos_InetFDIsSet(70000, copy), 1u);
    // The neighbouring descriptor 70001 stays clear, so the set records single bits and not
    // ranges.
    EXPECT_EQ(Cos_InetFDIsSet(70001, copy), 0u);
    ASSERT_EQ(Cos_InetFDClr(33, set), 0u);
    ASSERT_EQ(Cos_InetFDClr(70000, set), 0u);
    EXPECT_EQ(Cos_InetFDIsSet(33, set), 0u);
    EXPECT_EQ(Cos_InetFDIsSet(70000, set), 0u);
    // The copy does not share storage with set, so clearing 33 in set leaves it set in copy.
    EXPECT_EQ(Cos_InetFDIsSet(33, copy), 1u);
    ASSERT_EQ(Cos_InetFDZero(copy), 0u);
    EXPECT_EQ(Cos_InetFDIsSet(1024, copy), 0u);
    EXPECT_EQ(Cos_InetFDIsSet(70000, copy), 0u);

    {
        CosLogCapture cap;
        const auto max = static_cast<COS_SOCKET>(COS_INET_FD_MAX);
        // COS_INET_FD_MAX itself is out of range. Set and Clr refuse with 2 and IsSet answers 0,
        // and each of the three calls logs once.
        EXPECT_EQ(Cos_InetFDSet(max, set), 2u);
        EXPECT_EQ(Cos_InetFDClr(max + 5, set), 2u);
        EXPECT_EQ(Cos_InetFDIsSet(max, set), 0u);
        EXPECT_EQ(cap.Count("outside the set"), 3u);
        // -1 is refused by a separate check whose log text names the invalid-socket comparison,
        // once each for Set and IsSet.
        EXPECT_EQ(Cos_InetFDSet(-1, set), 2u);
        EXPECT_EQ(Cos_InetFDIsSet(-1, set), 0u);
        EXPECT_EQ(cap.Count("((iFd)) == (((_SOCKET)-1))"), 2u);
    }
    EXPECT_EQ(Cos_InetFDFree(set), 0u);
    EXPECT_EQ(Cos_InetFDFree(copy), 0u);
    // Freeing a null set returns 0.
    EXPECT_EQ(Cos_InetFDFree(nullptr), 0u);
}

}  // namespace
