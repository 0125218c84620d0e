// The output assembly of the session-backed encoders, over hand-made avcC
// records and samples: the NAL lists it hands on, and clean refusals of
// what does not fit (lengths past the data, too many units, oversized or
// missing parameter sets).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hardware_encoder_int.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first byte is 0x60 | type, which puts the NAL type in its low five bits. Size must be at
// least 1, since byte 0 is written.
Bytes Unit(int type, size_t size, uint8_t fill) {
    Bytes u(size, fill);
    u[0] = static_cast<uint8_t>(0x60 | type);
    return u;
}

// Writes the low `bytes` bytes of v, most significant first. For example, v = 300 with bytes = 2
// gives 0x01 0x2C.
void PutBe(Bytes &b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The fixed head is version 1, profile 66, compatibility 0xC0 and level 21, then 0xFF, whose low
// two bits declare four-byte length fields. Each SPS count byte carries three high reserved bits
// unless spsCountByte replaces it.
Bytes AvcC(const std::vector<Bytes> &sps, const std::vector<Bytes> &pps, int spsCountByte = -1) {
    Bytes r{1, 66, 0xC0, 21, 0xFF};
    r.push_back(static_cast<uint8_t>(spsCountByte >= 0 ? spsCountByte : 0xE0 | sps.size()));
    for (const auto &s : sps) PutBe(r, s.size(), 2), r.insert(r.end(), s.begin(), s.end());
    // Unlike the SPS count, the PPS count takes the whole byte.
    r.push_back(static_cast<uint8_t>(pps.size()));
    for (const auto &p : pps) PutBe(r, p.size(), 2), r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Each unit goes behind a four-byte big-endian length, the size the AvcC record declares.
Bytes Sample(const std::vector<Bytes> &units) {
    Bytes s;
    for (const auto &u : units) PutBe(s, u.size(), 4), s.insert(s.end(), u.begin(), u.end());
    return s;
}

// Expected output form: each unit behind a four-byte Annex B start code.
Bytes WithStartCode(const Bytes &u) {
    Bytes b{0, 0, 0, 1};
    b.insert(b.end(), u.begin(), u.end());
    return b;
}

const Bytes kSps = Unit(7, 12, 0x11);
const Bytes kPps = Unit(8, 4, 0x22);

// Each unit is 20 bytes with fill i, so units in one sample differ.
std::vector<Bytes> Units(int n, int type) {
    std::vector<Bytes> v;
    for (int i = 0; i < n; ++i) v.push_back(Unit(type, 20, static_cast<uint8_t>(i)));
    return v;
}

// ok is what extractData must return, and key is checked only when ok is true. An empty want
// checks only that count stays within kHwEncMaxSentNals.
struct Case {
    std::string name;
    Bytes avcC;
    Bytes sample;
    bool ok;
    bool key;
    std::vector<Bytes> want;  // with start codes
};

std::vector<Case> Cases() {
    const Bytes avcC = AvcC({kSps}, {kPps});
    const Bytes idr = Unit(5, 300, 0x33), p1 = Unit(1, 200, 0x44), p2 = Unit(1, 150, 0x55), sei = Unit(6, 9, 0x66);
    std::vector<Case> c;
    // A key frame gets the record's SPS and PPS ahead of its slices, each unit with its own start
    // code.
    c.push_back({"one IDR slice", avcC, Sample({idr}), true, true, {WithStartCode(kSps), WithStartCode(kPps), WithStartCode(idr)}});
    c.push_back({"two slices, the second IDR", avcC, Sample({p1, idr}), true, true,
                 {WithStartCode(kSps), WithStartCode(kPps), WithStartCode(p1), WithStartCode(idr)}});
    // Without an IDR slice, no parameter sets are added.
    c.push_back({"non-IDR", avcC, Sample({p1, p2}), true, false, {WithStartCode(p1), WithStartCode(p2)}});
    c.push_back({"SEI present", avcC, Sample({sei, idr}), true, true,
                 {WithStartCode(kSps), WithStartCode(kPps), WithStartCode(sei), WithStartCode(idr)}});
    // The length field still claims 200 bytes, but only 193 follow.
    Bytes cut = Sample({p1});
    cut.resize(cut.size() - 7);
    c.push_back({"truncated sample", avcC, cut, false, false, {}});
    Bytes huge;
    // The length field claims 4294967295 bytes ahead of a 200-byte unit.
    PutBe(huge, 0xFFFFFFFFu, 4);
    huge.insert(huge.end(), p1.begin(), p1.end());
    c.push_back({"length of 4 GiB - 1", avcC, huge, false, false, {}});
    Bytes trailing = Sample({p1});
    // Three bytes are too few for another four-byte length field.
    trailing.insert(trailing.end(), {0, 0, 1});
    c.push_back({"stray bytes after the last unit", avcC, trailing, false, false, {}});
    Bytes zero = Sample({p1});
    PutBe(zero, 0, 4);
    c.push_back({"zero length", avcC, zero, false, false, {}});
    c.push_back({"empty sample", avcC, {}, false, false, {}});
    // Five count bits: a count of 32 reads as none.
    c.push_back({"avcC with 32 SPS", AvcC(std::vector<Bytes>(32, kSps), {kPps}), Sample({idr}), false, false, {}});
    // Thirty-one sets of 40 bytes come to 1240 bytes of SPS data.
    c.push_back({"avcC with 31 SPS past 1024 bytes", AvcC(std::vector<Bytes>(31, Unit(7, 40, 1)), {kPps}),
                 Sample({idr}), false, false, {}});
    c.push_back({"avcC with a 2000-byte SPS", AvcC({Unit(7, 2000, 1)}, {kPps}), Sample({idr}), false, false, {}});
    c.push_back({"avcC without PPS", AvcC({kSps}, {}), Sample({idr}), false, false, {}});
    // Dropping two bytes cuts into the PPS that the record declares.
    Bytes shortRec = AvcC({kSps}, {kPps});
    shortRec.resize(shortRec.size() - 2);
    c.push_back({"avcC cut short", shortRec, Sample({idr}), false, false, {}});
    c.push_back({"no avcC", {}, Sample({idr}), false, false, {}});
    // 31 units in one array at most, parameter sets included.
    c.push_back({"31 non-IDR units", avcC, Sample(Units(31, 1)), true, false, {}});
    c.push_back({"32 non-IDR units", avcC, Sample(Units(32, 1)), false, false, {}});
    // The 29 slices plus the added SPS and PPS make 31 units; one more slice makes 32, past the
    // limit.
    auto withIdr = Units(28, 1);
    withIdr.push_back(idr);
    c.push_back({"29 units with IDR", avcC, Sample(withIdr), true, true, {}});
    withIdr.push_back(p1);
    c.push_back({"30 units with IDR", avcC, Sample(withIdr), false, false, {}});
    // One unit the size of the whole area cannot fit once its start code is added.
    c.push_back({"larger than the area", avcC, Sample({Unit(1, kHwEncAreaSize, 1)}), false, false, {}});
    return c;
}

TEST(HwEncAssembler, ExtractionTable) {
    HwEncAssembler a;
    const Bytes good = AvcC({kSps}, {kPps});
    const Bytes goodSample = Sample({Unit(5, 64, 9)});
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        // The one assembler is reused across cases, so each case starts from a reset.
        a.reset();
        HwEncFrame f;
        const bool ok = a.extractData(c.avcC.data(), static_cast<uint32_t>(c.avcC.size()), c.sample.data(),
                                      static_cast<uint32_t>(c.sample.size()), &f);
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(f.key, c.key);
            EXPECT_LE(f.count, kHwEncMaxSentNals);
            if (!c.want.empty()) {
                ASSERT_EQ(f.count, c.want.size());
                for (size_t i = 0; i < c.want.size(); ++i) {
                    EXPECT_EQ(Bytes(f.nal[i], f.nal[i] + f.nalLen[i]), c.want[i]) << i;
                }
            }
        }
        // A refusal leaves the assembler whole for the next sample.
        ASSERT_TRUE(a.extractData(good.data(), static_cast<uint32_t>(good.size()), goodSample.data(),
                                  static_cast<uint32_t>(goodSample.size()), &f));
        // The good key sample yields three units: SPS, PPS and the IDR slice.
        EXPECT_EQ(f.count, 3u);
        EXPECT_EQ(Bytes(f.nal[0], f.nal[0] + f.nalLen[0]), WithStartCode(kSps));
    }
}

// Several sets of one kind go out as one unit; a new record (a reopened
// encoder) brings its own sets to the next key frame.
TEST(HwEncAssembler, ParameterSetsFollowTheRecord) {
    HwEncAssembler a;
    const Bytes sps2 = Unit(7, 8, 0x77);
    const Bytes two = AvcC({kSps, sps2}, {kPps});
    const Bytes idr = Sample({Unit(5, 30, 1)});
    HwEncFrame f;
    ASSERT_TRUE(a.extractData(two.data(), static_cast<uint32_t>(two.size()), idr.data(),
                              static_cast<uint32_t>(idr.size()), &f));
    // Both SPS go out as one unit: a start code before the first, and the second's bytes follow
    // with none between.
    Bytes joined = WithStartCode(kSps);
    joined.insert(joined.end(), sps2.begin(), sps2.end());
    EXPECT_EQ(Bytes(f.nal[0], f.nal[0] + f.nalLen[0]), joined);
    // A different record on the next key frame must bring its own SPS, not the ones from before.
    const Bytes other = AvcC({sps2}, {kPps});
    ASSERT_TRUE(a.extractData(other.data(), static_cast<uint32_t>(other.size()), idr.data(),
                              static_cast<uint32_t>(idr.size()), &f));
    EXPECT_EQ(Bytes(f.nal[0], f.nal[0] + f.nalLen[0]), WithStartCode(sps2));
    // This reverses the byte order of a 32-bit word.
    EXPECT_EQ(HwEnc_SwapBytes32(0x11223344u), 0x44332211u);
}

}  // namespace
