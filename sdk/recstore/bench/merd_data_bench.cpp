// Record data file speed on tmpfs: a 4 Mbit/s 25 fps stream in 1,400-byte
// pieces through Merd_Data_WriteFrame beside fwrite of the same bytes into a
// buffered FILE* (target ratio at most 1.5), and a 40 MiB file through
// Merd_ReadOnePackect beside fread in 64 KiB blocks (target at most 3).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cos_mem.h"
#include "merd_data.h"

namespace {

constexpr uint32_t kFrames = 250;             // 10 s of stream per iteration
constexpr uint32_t kFrameBytes = 20000;       // 4 Mbit/s at 25 fps
constexpr uint32_t kReadFileBytes = 40u << 20;

struct Env {
    std::string dir;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kFrameBytes, 0x5A);
    std::unique_ptr<stru_MEDT_AVFRAME[]> pieces;
    uint32_t count = 0;
    Env() {
        char tmpl[] = "/dev/shm/merd_bench_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        Cos_MemInit();
        Merd_Data_Init();
        // Pieces per frame, rounded up; with the header's 1,400-byte pieces, 20000 bytes give 15,
        // the last holding 400.
        count = (kFrameBytes + MERD_DATA_PIECE_MAX - 1) / MERD_DATA_PIECE_MAX;
        pieces.reset(new stru_MEDT_AVFRAME[count]{});
        for (uint32_t i = 0; i < count; i++) {
            pieces[i].ucStartCode = pieces[i].ucNalFlag = i == 0;
            pieces[i].usLen = static_cast<uint16_t>(std::min(MERD_DATA_PIECE_MAX, kFrameBytes - i * MERD_DATA_PIECE_MAX));
            pieces[i].pucData = bytes.data() + i * MERD_DATA_PIECE_MAX;
            pieces[i].pstNext = i + 1 < count ? &pieces[i + 1] : nullptr;
        }
    }
};
Env &E() {
    static Env env;
    return env;
}

// Writes a file of the given frame count; its path.
std::string WriteFile(uint32_t frames, uint32_t n) {
    Env &e = E();
    struct_MEDT_AV_DES des{};
    des.stVideoDes = {10100, 1280, 720};
    uint32_t w = Merd_Data_OpenWriter(&des);
    std::string path = e.dir + "/w" + std::to_string(n) + ".data";
    for (uint32_t i = 0; i < frames; i++) {
        int32_t off;
        uint32_t l, h;
        Merd_Data_WriteFrame(w, path.c_str(), 1, e.pieces.get(), e.count, i % 25 == 0, 1000 + i * 40, 1700000000,
                             &off, &l, &h);
    }
    Merd_Data_CloseWriter(w);
    return path;
}

void BM_DataWriteFrame(benchmark::State &state) {
    uint32_t n = 0;
    for (auto _ : state) {
        // File creation, all writes and the close are timed; only the unlink is paused.
        std::string path = WriteFile(kFrames, n++);
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
    // Counts frame payload only, the same byte count BM_FwriteFrames reports, so the two rates
    // compare.
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * kFrameBytes);
}
BENCHMARK(BM_DataWriteFrame)->Unit(benchmark::kMillisecond);

void BM_FwriteFrames(benchmark::State &state) {
    Env &e = E();
    for (auto _ : state) {
        std::string path = e.dir + "/f.bin";
        FILE *fp = fopen(path.c_str(), "wb");
        for (uint32_t i = 0; i < kFrames; i++)
            for (uint32_t p = 0; p < e.count; p++) fwrite(e.pieces[p].pucData, 1, e.pieces[p].usLen, fp);
        fclose(fp);
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * kFrameBytes);
}
BENCHMARK(BM_FwriteFrames)->Unit(benchmark::kMillisecond);

const std::string &ReadFileOnce() {
    // Built once on first use: 41943040 / 20000 = 2097 frames. Number 999999 keeps its name apart
    // from the files of BM_DataWriteFrame.
    static std::string path = WriteFile(kReadFileBytes / kFrameBytes, 999999);
    return path;
}

void BM_DataReadPackets(benchmark::State &state) {
    const std::string &path = ReadFileOnce();
    std::vector<uint8_t> buf(2048);
    for (auto _ : state) {
        uint32_t r = Merd_OpenDataReader(path.c_str(), 1);
        uint32_t kind, headLen, pos, nal;
        // Reads packet by packet into a 2048-byte buffer until the reader returns a negative
        // value.
        while (Merd_ReadOnePackect(r, buf.data(), 2048, &kind, &headLen, &pos, &nal) >= 0) {
        }
        Merd_CloseDataReader(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kReadFileBytes);
}
BENCHMARK(BM_DataReadPackets)->Unit(benchmark::kMillisecond);

void BM_FreadBlocks(benchmark::State &state) {
    const std::string &path = ReadFileOnce();
    std::vector<uint8_t> buf(64 << 10);
    for (auto _ : state) {
        FILE *fp = fopen(path.c_str(), "rb");
        // Stops at the first short read, which has already consumed the file's final partial
        // block.
        while (fread(buf.data(), 1, buf.size(), fp) == buf.size()) {
        }
        fclose(fp);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kReadFileBytes);
}
BENCHMARK(BM_FreadBlocks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
