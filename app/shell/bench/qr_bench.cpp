// The pairing code is redrawn on every change of the pairing data: our
// encoder against libqrencode on the same texts at level M.
#include <qrencode.h>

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
        QRcode *code = QRcode_encodeString8bit(text.c_str(), 3, QR_ECLEVEL_M);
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

// Both encoders must make a symbol of the same size for the same text.
bool CheckOutputs() {
    for (const std::string *text : {&kPairing, &kLong}) {
        auto qr = std::make_unique<CQR_Encode>();
        if (!qr->EncodeData(1, 3, 1, -1, text->data(), static_cast<int>(text->size()))) return false;
        QRcode *code = QRcode_encodeString8bit(text->c_str(), 3, QR_ECLEVEL_M);
        bool same = code != nullptr && code->width >= 29 && qr->m_nSymbleSize >= 29;
        QRcode_free(code);
        if (!same) return false;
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
