// libFuzzer entry for the recording store's file readers: the input's first
// byte picks the file (a record data file, a day index, a channel index, an
// event file), the rest is its bytes. The data file runs through the reader
// (both opening modes), seeks, time queries and the repair; the tree files
// through the start-up load, the lookups and the channel walk. Built only by
// clang (the GCC flavours run the fixed-seed mutation tests data_fuzz_test
// and tree_fuzz_test instead).
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DSANITIZE=asan \
//     && ninja -C build/fuzz merd_files_fuzz
//   build/fuzz/sdk/recstore/merd_files_fuzz -max_total_time=600 corpus/
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cos_file.h"
#include "cos_mem.h"
#include "medt.h"
#include "merd.h"
#include "merd_cfg.h"
#include "merd_data.h"

namespace {

std::string g_base;

void Put(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(data, 1, size, f);
    fclose(f);
}

void ReadData(const std::string &path) {
    std::vector<uint8_t> buf(70000);
    for (uint32_t closed : {1u, 0u}) {
        const uint32_t r = Merd_OpenDataReader(path.c_str(), closed);
        if (r == 0) continue;
        for (int i = 0, zeros = 0; i < 5000 && zeros < 20; i++) {
            uint32_t kind, head, pos, nal;
            const int32_t n = Merd_ReadOnePackect(r, buf.data(), static_cast<uint32_t>(buf.size()), &kind, &head, &pos, &nal);
            if (n < 0) break;
            if (n == 0) zeros++;
            if (i == 7) Merd_SeekFileByTime(r, 1700000000, 5000);
        }
        uint32_t a, b, c, d;
        Merd_GetFileTime(r, &a, &b, &c, &d);
        Merd_GetOffsetByTime(r, 1700000000, 5000);
        Merd_CloseDataReader(r);
    }
    uint32_t low, high;
    Merd_GetFileLastTime(path.c_str(), &low, &high);
    Merd_Data_RepairFile(path.c_str(), &low, &high);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_base = "/tmp/merd_files_fuzz." + std::to_string(getpid());
    Cos_DirMake(g_base.c_str(), 0700);
    Cos_MemInit();
    Medt_Init();
    Merd_Data_Init();
    Merd_SetBasePath(g_base.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string root = g_base + "/record";
    const std::string day = root + "/0/20240506";
    std::vector<std::string> made = {root + "/record.cfg", root + "/0/record.cfg", day + "/record.cfg",
                                     day + "/0.event", day + "/0.data"};
    for (const std::string &p : made) Cos_FileRmv(p.c_str());
    Cos_DirMake(root.c_str(), 0700);
    Cos_DirMake((root + "/0").c_str(), 0700);
    Cos_DirMake(day.c_str(), 0700);
    const uint8_t kind = data[0] % 4;
    if (kind == 0) {
        Put(day + "/0.data", data + 1, size - 1);
        ReadData(day + "/0.data");
        return 0;
    }
    // A minimal tree around the fuzzed file.
    static const uint8_t kHead[16] = {'1', '0', '0', 'V', 'V', '0', '0', '1', 0, 0, 0, 0, 0x20, 0x20, 0x0D, 0x0A};
    std::vector<uint8_t> rootIdx(kHead, kHead + 16);
    const stru_MERD_ROOT_ENTRY re{0, MERD_CFG_END};
    rootIdx.insert(rootIdx.end(), reinterpret_cast<const uint8_t *>(&re), reinterpret_cast<const uint8_t *>(&re) + sizeof(re));
    Put(root + "/record.cfg", rootIdx.data(), rootIdx.size());
    const std::string target = kind == 1 ? day + "/record.cfg" : kind == 2 ? root + "/0/record.cfg" : day + "/0.event";
    Put(target, data + 1, size - 1);
    Merd_CfgLoadRoot(root.c_str());
    char dayPath[MERD_PATH_LEN];
    stru_MERD_DATE_ENTRY de{};
    Merd_CfgDateGetEventPosByTime(0, 1714982400, dayPath, &de);
    Merd_CfgDateGetLastInfo(day.c_str(), &de);
    COS_FILE h = nullptr;
    stru_MERD_CHANNEL_ENTRY ce{};
    uint32_t off = 0;
    for (int i = 0; i < 100 && Merd_CfgGetChannelInfo((root + "/0").c_str(), &h, &ce, &off) == 0; i++) {
    }
    if (h != nullptr) Cos_FileClose(h);
    stru_MERD_EVENT ev{};
    uint32_t at = 0;
    Merd_CfgEventReadInfo((day + "/0.event").c_str(), 5, &ev, &at);
    Merd_CfgEventReadLastInfo((day + "/0.event").c_str(), &ev);
    return 0;
}
