// A fixed-seed mutation loop over a valid record data file: flipped bytes,
// cuts at record boundaries, huge lengths, counts and offsets, run through
// open (both flags), reading, seeking, the time queries and the repair. The
// reader must end every file with a result, never read outside what it
// holds (the sanitizer flavour checks). MERD_FUZZ_ITERS sets the length.
#include <gtest/gtest.h>

#include <random>

#include "merd_test_util.h"

namespace {

class DataFuzzTest : public MerdDataFixture {};

// Offsets of every record of a valid file.
std::vector<uint32_t> RecordOffsets(const std::vector<uint8_t> &f) {
    std::vector<uint32_t> offs;
    uint32_t pos = 0;
    while (pos + 4 <= f.size()) {
        offs.push_back(pos);
        pos += 4 + (f[pos + 2] << 8 | f[pos + 3]);
    }
    return offs;
}

void Exercise(const std::string &path, std::mt19937 &rng) {
    // Each file is opened with flag 1 and then flag 0; an open returning 0 skips that pass.
    for (uint32_t flag : {1u, 0u}) {
        uint32_t r = Merd_OpenDataReader(path.c_str(), flag);
        if (r == 0) continue;
        // A random buffer size of 1 to 3000 bytes makes many packets larger than the buffer.
        std::vector<uint8_t> buf(1 + rng() % 3000);
        // Zero returns count as waits, so 50 of them or 20000 reads end the pass even if the
        // reader never ends the file.
        for (int i = 0, zeros = 0; i < 20000 && zeros < 50; i++) {
            uint32_t kind, headLen, pos, nal;
            int32_t n = Merd_ReadOnePackect(r, buf.data(), static_cast<uint32_t>(buf.size()), &kind, &headLen, &pos,
                                            &nal);
            if (n < 0) break;
            // Returns of 0 and 1 are not checked against the buffer.
            if (n > 1) {
                ASSERT_LE(static_cast<uint32_t>(n), buf.size());
                ASSERT_LE(headLen, static_cast<uint32_t>(n));
            }
            uint32_t fl, h, l, t, ch;
            Merd_GetPacketInfo(r, &fl, &h, &l, &t, &ch);
            if (n == 0) zeros++;
            // The seeks use offsets up to 200000 and can land past the end of the file or inside a
            // record.
            if (i % 97 == 0) Merd_SeekFileByOffset(r, rng() % 200000);
            if (i % 89 == 0) Merd_SeekFileByTime(r, 1700000000, rng() % 20000);
        }
        uint32_t a, b, c, d;
        Merd_GetFileTime(r, &a, &b, &c, &d);
        Merd_GetOffsetByTime(r, 1700000000, rng() % 20000);
        struct_MEDT_AV_DES des;
        Merd_GetReaderDes(r, &des);
        Merd_CloseDataReader(r);
    }
    // The path-based queries run only after both readers are closed.
    uint32_t low, high;
    Merd_GetFileLastTime(path.c_str(), &low, &high);
    Merd_GetFileOffsetByTime(path.c_str(), 1700000000, 5000);
}

TEST_F(DataFuzzTest, MutatedFilesAreReadSafely) {
    const std::string base = Path("base.data");
    {
        struct_MEDT_AV_DES des = MerdDes();
        uint32_t w = Merd_Data_OpenWriter(&des);
        std::mt19937 rng(7);
        uint32_t astamp = 0;
        // Writes 120 video frames 120 ms apart, a type 1 frame every 20th. The description is
        // reset to 320x240 halfway through.
        for (uint32_t i = 0; i < 120; i++) {
            if (i == 60) {
                struct_MEDT_AV_DES other = MerdDes(320, 240);
                Merd_Data_ResetWriter(w, &other);
            }
            const uint32_t vstamp = 1000 + i * 120;
            MerdWriteSynth(w, base, 1, 100 + rng() % 4000, i % 20 == 0 ? 1 : 0, vstamp, 1700000000);
            // Audio goes in 60 ms steps up to each video stamp. For i = 0 (vstamp 1000) that is
            // astamp 0, 60, up to 960: 17 records.
            for (; astamp <= vstamp; astamp += 60) MerdWriteSynth(w, base, 2, 50 + rng() % 300, 1, 1000 + astamp, 1700000000);
        }
        ASSERT_EQ(Merd_Data_CloseWriter(w), 0);
    }
    const std::vector<uint8_t> good = CosReadFile<std::vector<uint8_t>>(base);
    const std::vector<uint32_t> offs = RecordOffsets(good);
    ASSERT_GT(offs.size(), 100u);
    const char *env = getenv("MERD_FUZZ_ITERS");
    // An unset variable gives 300 iterations; text that atoi cannot read gives 0.
    const uint32_t iters = env ? static_cast<uint32_t>(atoi(env)) : 300;
    std::mt19937 rng(20240227);
    const std::string path = Path("mut.data");
    for (uint32_t it = 0; it < iters; it++) {
        std::vector<uint8_t> f = good;
        // The record is drawn before the case, so every case takes the same first draw.
        const uint32_t rec = offs[rng() % offs.size()];
        switch (rng() % 6) {
        case 0:  // flipped bytes
            for (uint32_t n = 1 + rng() % 8; n > 0; n--) f[rng() % f.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
        case 1:  // cut at a record boundary, or just after it
            // Keeps 0 to 3 bytes of the chosen record, leaving no header or a partial one.
            f.resize(std::min<size_t>(f.size(), rec + rng() % 4));
            break;
        case 2:  // huge record length
            // A high byte of 0xFF gives a length of at least 65280.
            f[rec + 2] = 0xFF;
            f[rec + 3] = static_cast<uint8_t>(rng());
            break;
        case 3: {  // huge index length and trailer numbers
            // Bytes 4 to 7 of the last 32 bytes are read as the big-endian offset of the index
            // record. Either its length or the trailer bytes 4 to 15 are spoiled.
            const size_t t = f.size() - 32;
            const uint32_t media = f[t + 4] << 24 | f[t + 5] << 16 | f[t + 6] << 8 | f[t + 7];
            if (rng() % 2) {
                f[media + 2] = 0xFF;
                f[media + 3] = static_cast<uint8_t>(0xF0 | (rng() & 0xF));
            } else {
                for (int k = 4; k < 16; k++) f[t + k] = static_cast<uint8_t>(rng());
            }
            break;
        }
        case 4:  // a description offset pointing anywhere
            if (f[rec + 5] == 0x81 || f[rec + 1] <= 0x20) {
                f[rec + 5] = 0x81;
                for (int k = 8; k < 12; k++) f[rec + k] = static_cast<uint8_t>(rng());
            }
            break;
        default:  // an index entry pointing anywhere
        {
            const size_t t = f.size() - 32;
            const uint32_t media = f[t + 4] << 24 | f[t + 5] << 16 | f[t + 6] << 8 | f[t + 7];
            // Index entries are 12 bytes each, after the index record's 4-byte header.
            const uint32_t entries = (f[media + 2] << 8 | f[media + 3]) / 12;
            if (entries > 0) {
                const size_t e = media + 4 + 12 * (rng() % entries);
                for (int k = 0; k < 12; k++) f[e + k] = static_cast<uint8_t>(rng());
            }
        }
        }
        CosWriteFile(path, f);
        Exercise(path, rng);
        uint32_t low, high;
        // A file is read again only when the repair returns 0.
        if (Merd_Data_RepairFile(path.c_str(), &low, &high) == 0) Exercise(path, rng);
    }
}

}  // namespace
