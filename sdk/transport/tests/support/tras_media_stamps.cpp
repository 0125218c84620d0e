// The stamp file of tras_media_stamps.h.
#include "tras_media_stamps.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "cos_md5.h"

namespace {

std::mutex g_mu;
std::FILE *g_file = nullptr;  // under g_mu
// Mirrors g_file != nullptr so IsOpen and Note can test it without the mutex; Note still checks
// g_file under the lock, as Close may run in between.
std::atomic<bool> g_open{false};

}  // namespace

uint32_t TrasMediaStamps_Open(const std::string &path) {
    std::lock_guard<std::mutex> lock(g_mu);
    // On a failed open g_file is null and g_open false, so Note writes nothing.
    if (g_file != nullptr) std::fclose(g_file);
    g_file = std::fopen(path.c_str(), "w");
    g_open.store(g_file != nullptr);
    return g_file != nullptr ? 0 : 1;
}

bool TrasMediaStamps_IsOpen() { return g_open.load(); }

std::string TrasMediaStamps_Key(const uint8_t *pucData, size_t uiLen) {
    unsigned char d[COS_MD5_DIGEST_LEN];
    Cos_Md5Digest(pucData, static_cast<int32_t>(uiLen), d);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lowercase hex digits, high nibble first: 0x3f gives "3f".
    for (unsigned char c : d) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

int64_t TrasMediaStamps_Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds scaled to nanoseconds plus the nanosecond part; int64_t holds centuries of
    // this.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void TrasMediaStamps_Note(char cWhat, uint32_t uiChannel, const std::string &key, int64_t llNs) {
    if (!g_open.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_file != nullptr) {
        std::fprintf(g_file, "%c %u %s %lld\n", cWhat, uiChannel, key.c_str(), static_cast<long long>(llNs));
    }
}

void TrasMediaStamps_Close() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_file != nullptr) std::fclose(g_file);
    g_file = nullptr;
    g_open.store(false);
}
