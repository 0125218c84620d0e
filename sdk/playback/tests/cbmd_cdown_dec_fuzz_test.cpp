// A fixed-seed mutation loop over the downloaded-packet decoder and the
// slice index parser: short packets, lost middle fragments, extension bits
// switched, frame lengths of 4 GiB - 1, flipped and cut bytes, over the
// packets of a generated slice and crafted ones; then the same bytes
// through the fuzz entry. Run under the address and undefined-behaviour
// sanitizers; CDOWN_FUZZ_ROUNDS sets the length (the long form by hand).
#include <cstdlib>
#include <cstring>
#include <random>

#include "cbmd_cdown_dec_fixture.h"
#include "cos_test_file.h"
#include "fuzz/cbmd_cdown_dec_fuzz.h"

namespace {

using namespace cdowndec;

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new OsEnv);

uint32_t Rounds(uint32_t dflt) {
    const char *e = std::getenv("CDOWN_FUZZ_ROUNDS");
    return e != nullptr ? static_cast<uint32_t>(std::strtoul(e, nullptr, 10)) : dflt;
}

// Packets of a few frames of both media, with and without the extension.
std::vector<Bytes> Seeds() {
    std::vector<Bytes> out;
    uint16_t sv = 0, sa = 0;
    for (int i = 0; i < 6; ++i) {
        const bool ext = i % 3 == 2;
        for (const Pkt &p : Frame(CBMD_CDOWN_PKT_VIDEO, i % 3 == 0 ? 1 : 0, Pattern(700 + 900 * i, 1), &sv,
                                  static_cast<uint32_t>(i) * 40, 9, ext))
            out.push_back(Build(p));
        for (const Pkt &p : Frame(CBMD_CDOWN_PKT_AUDIO, 1, Pattern(200 + 20 * i, 2), &sa,
                                  static_cast<uint32_t>(i) * 64, 9, ext, 100))
            out.push_back(Build(p));
    }
    return out;
}

void PutBe32At(Bytes &b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// One mutation of a packet list.
void Mutate(std::mt19937 &rng, std::vector<Bytes> &pkts) {
    if (pkts.empty()) return;
    std::uniform_int_distribution<size_t> pick(0, pkts.size() - 1);
    Bytes &p = pkts[pick(rng)];
    switch (rng() % 8) {
        case 0:  // short packet: cut, length field kept true
            if (p.size() > 5) {
                p.resize(4 + rng() % (p.size() - 4));
                p[2] = static_cast<uint8_t>((p.size() - 4) >> 8);
                p[3] = static_cast<uint8_t>(p.size() - 4);
            }
            break;
        case 1:  // a lost fragment
            pkts.erase(pkts.begin() + static_cast<long>(pick(rng) % pkts.size()));
            break;
        case 2:  // extension bit switched
            if (p.size() > 5) p[5] ^= 0x80;
            break;
        case 3:  // frame length 4 GiB - 1 (or another large one)
            if (p.size() >= 12 && (p[4] & 0x40) == 0) PutBe32At(p, (p[5] & 0x80) ? 12 : 8, rng() % 2 ? 0xFFFFFFFF : 0x7FFFFFFF);
            break;
        case 4:  // flipped byte
            p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 5:  // position bits changed
            if (p.size() > 4) p[4] = static_cast<uint8_t>((p[4] & 0x3F) | ((rng() % 4) << 6));
            break;
        case 6:  // sequence jump
            if (p.size() > 7) p[7] = static_cast<uint8_t>(p[7] + 1 + rng() % 3);
            break;
        default:  // duplicated packet
            pkts.insert(pkts.begin() + static_cast<long>(pick(rng) % pkts.size()), p);
            break;
    }
}

class CDownDecFuzz : public DecTest {};

TEST_F(CDownDecFuzz, MutatedPacketsAndIndexesAreHandled) {
    OpenDec(Des());
    std::mt19937 rng(20261213);
    const std::vector<Bytes> seeds = Seeds();
    const uint32_t rounds = Rounds(2000);
    for (uint32_t round = 0; round < rounds; ++round) {
        std::vector<Bytes> pkts = seeds;
        const uint32_t n = 1 + rng() % 6;
        for (uint32_t k = 0; k < n; ++k) Mutate(rng, pkts);
        for (const Bytes &p : pkts) {
            const int32_t r = Cbmd_CDown_DecPkt(dec_, p.data(), static_cast<uint32_t>(p.size()));
            const int32_t l = p.size() >= 4 ? (p[2] << 8 | p[3]) : -1;
            // Consumed, no room, or refused: never anything else.
            ASSERT_TRUE(r == -1 || r == 0 || r == l) << r;
            ReadVideo();
            ReadAudio();
        }
        // The same packets back to back through the buffer scan.
        Bytes stream;
        for (const Bytes &p : pkts) stream.insert(stream.end(), p.begin(), p.end());
        Bytes buf(4096);
        uint32_t have = 0, skip = rng() % 3, left = static_cast<uint32_t>(stream.size());
        for (size_t at = 0; at < stream.size();) {
            const size_t take = std::min<size_t>(4096 - have, stream.size() - at);
            std::memcpy(buf.data() + have, stream.data() + at, take);
            have += static_cast<uint32_t>(take);
            at += take;
            if (Cbmd_CDown_DecBuf(dec_, buf.data(), &have, &skip, &left) != 0) have = 0;
            ASSERT_LE(have, 4096u);
            if (have == 4096) have = 0;  // a full buffer of one broken packet: dropped as the caller would
            ReadVideo();
            ReadAudio();
        }
        // Every few rounds a seek resets the caches mid-frame.
        if (round % 50 == 49) ASSERT_EQ(0, Cbmd_CDown_DecPktReset(dec_));
        // The fuzz entry over one mutated packet run, length-prefixed.
        if (round % 20 == 0) {
            Bytes in;
            for (const Bytes &p : pkts) {
                PutBe16(in, static_cast<uint32_t>(p.size()));
                in.insert(in.end(), p.begin(), p.end());
            }
            Cbmd_CDown_DecFuzzOne(in.data(), in.size());
        }
    }
}

TEST(CDownIdexFuzz, MutatedIndexBlocks) {
    std::mt19937 rng(90);
    Bytes base{'i', 'd', 'e', 'x'};
    PutBe32(base, 40);
    for (uint32_t i = 0; i < 40; ++i) {
        PutBe32(base, i * 1000);
        PutBe32(base, 1700000000);
        PutBe32(base, i * 9000);
    }
    std::vector<stru_CBMD_CDOWN_INDX> e(CBMD_CDOWN_IDEX_MAX);
    const uint32_t rounds = Rounds(600) * 10;
    for (uint32_t round = 0; round < rounds; ++round) {
        Bytes b = base;
        switch (rng() % 4) {
            case 0:
                b.resize(rng() % (b.size() + 1));
                break;
            case 1:
                PutBe32At(b, 4, rng() % 2 ? 0xFFFFFFFF : 1024 + rng() % 3);
                break;
            case 2:
                b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            default:
                PutBe32At(b, 4, rng() % 60);
                break;
        }
        // Exact-size copy, so an overread is seen by the address sanitizer.
        Bytes exact(b);
        uint32_t n = 0;
        if (Cbmd_CDown_IdexParse(exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(exact.size()),
                                 e.data(), CBMD_CDOWN_IDEX_MAX, &n) == 0) {
            ASSERT_LE(8u + 12u * n, exact.size());
            ASSERT_LE(n, CBMD_CDOWN_IDEX_MAX);
        }
        uint8_t *map = nullptr;
        uint32_t mapLen = 0;
        if (Cbmd_CDown_FlagParse(exact.data(), static_cast<uint32_t>(exact.size()), 3, &map, &mapLen) == 0) free(map);
    }
}

}  // namespace
