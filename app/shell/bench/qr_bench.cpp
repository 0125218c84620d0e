// The pairing code is redrawn on every change of the pairing data: our
// encoder against libqrencode on the same texts at level M from version 3,
// both splitting the text into the cheapest numeric, alphanumeric and 8-bit
// segments (libqrencode's QRcode_encodeString, case kept) and choosing the
// mask by the standard's penalty. The check before the run compares the two
// symbols module by module.
#include <qrencode.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cos_bench_ratio.h"
#include "qr_encode.h"

namespace {

const std::string kPairing = "cid=1234567890123456789&username=user123&password=654321&flag=0";
const std::string kLong(1000, 'q');

void EncodeOurs(benchmark::State &state, const std::string &text) {
    auto qr = std::make_unique<CQR_Encode>();
    for (auto _ : state) {
        char ok = qr->EncodeData(1, 3, 1, -1, text.data(), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(ok);
    }
}

void EncodeLib(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        QRcode *code = QRcode_encodeString(text.c_str(), 3, QR_ECLEVEL_M, QR_MODE_8, 1);
        benchmark::DoNotOptimize(code);
        QRcode_free(code);
    }
}

void BM_QrEncode(benchmark::State &state) { EncodeOurs(state, kPairing); }
void BM_QrEncodeLib(benchmark::State &state) { EncodeLib(state, kPairing); }
void BM_QrEncodeLong(benchmark::State &state) { EncodeOurs(state, kLong); }
void BM_QrEncodeLongLib(benchmark::State &state) { EncodeLib(state, kLong); }

BENCHMARK(BM_QrEncode);
BENCHMARK(BM_QrEncodeLib);
BENCHMARK(BM_QrEncodeLong);
BENCHMARK(BM_QrEncodeLongLib);

// Both encoders make the same symbol for the same text, module for module:
// same version and size, and every module (data, error correction, the
// mask both chose by the standard's penalty, format and version
// information) alike.
bool CheckOutputs() {
    for (const std::string *text : {&kPairing, &kLong}) {
        auto qr = std::make_unique<CQR_Encode>();
        if (!qr->EncodeData(1, 3, 1, -1, text->data(), static_cast<int>(text->size()))) return false;
        QRcode *code = QRcode_encodeString(text->c_str(), 3, QR_ECLEVEL_M, QR_MODE_8, 1);
        if (code == nullptr) return false;
        const int n = code->width;
        int differ = n == qr->m_nSymbleSize ? 0 : -1;
        for (int y = 0; differ >= 0 && y < n; ++y)
            for (int x = 0; x < n; ++x) differ += (code->data[y * n + x] & 1) != (qr->m_byModuleData[x][y] & 1);
        printf("%zu-byte text: libqrencode version %d (%d modules), ours version %d (%d modules) mask %d; modules "
               "that differ: %d\n",
               text->size(), code->version, n, qr->m_nVersion, qr->m_nSymbleSize, qr->m_nMaskingNo, differ);
        QRcode_free(code);
        if (differ != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    return CosBenchRatioMain(argc, argv,
                             {{"BM_QrEncode", "BM_QrEncodeLib", 1.5, CosBenchGoal::kTimeAtMost},
                              {"BM_QrEncodeLong", "BM_QrEncodeLongLib", 1.5, CosBenchGoal::kTimeAtMost}},
                             &CheckOutputs);
}
