// Parse plus compact print of a configuration-like JSON text of about 4 KB
// through the adapter (nesting scan included) against cJSON called
// directly. The ratio and its target are printed at the end (medians of the
// repetitions); before the run, the adapter's print is checked once to read
// back to the tree cJSON's print reads back to.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cos_bench_ratio.h"
#include "itrd_json.h"

namespace {

// Blocks shaped like the configuration store's: certificate texts, camera
// arrays, service flags and stamps, pretty-printed as a file would be.
std::string MakeConfigText() {
    std::string s = "{\n  \"cert\": {\"cid\": \"18446744073709551615\", \"cpass\": \"abcdef012345\", "
                    "\"symbol\": \"sym\", \"company_id\": \"company-0001\", \"app_id\": \"app-0001\", "
                    "\"plat_version\": \"3.2.1\", \"auth_serv\": \"https://auth.example.invalid:443/path\"},\n"
                    "  \"cameras\": [\n";
    for (int i = 0; i < 8; ++i) {
        char cam[256];
        snprintf(cam, sizeof(cam),
                 "    {\"stream_count\": %d, \"stream_type\": 1, \"yuv_mode\": 0, \"ptzmove_mode\": 0, "
                 "\"torch_mode\": 0, \"rotate_mode\": 0, \"definition\": 2, \"name\": \"Camera %d\"}%s\n",
                 i % 3 + 1, i, i == 7 ? "" : ",");
        s += cam;
    }
    s += "  ],\n  \"services\": [\n";
    for (int i = 0; i < 24; ++i) {
        char svc[192];
        snprintf(svc, sizeof(svc),
                 "    {\"type\": \"S_SERVICE_%02d\", \"support\": %d, \"user\": %d, \"ts\": \"%u\", "
                 "\"addr\": \"user%02d@mail.example.invalid\"}%s\n",
                 i, i % 2, (i + 1) % 2, 1700000000u + static_cast<unsigned>(i), i, i == 23 ? "" : ",");
        s += svc;
    }
    s += "  ],\n  \"stamps\": {\"s_spt\": \"20240101\", \"s_dev\": \"20240102\", \"l_spt\": 1700000000, "
         "\"l_dev\": 1700000001, \"ratio\": 2.5}\n}\n";
    return s;
}

const std::string g_text = MakeConfigText();

void BM_AdapterParsePrint(benchmark::State &state) {
    for (auto _ : state) {
        ITRD_JSON *root = iTrd_Json_Parse(g_text.c_str());
        char *out = iTrd_Json_Print(root);
        benchmark::DoNotOptimize(out);
        iTrd_Json_Free(out);
        iTrd_Json_Delete(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_text.size()));
}

void BM_CjsonParsePrint(benchmark::State &state) {
    for (auto _ : state) {
        cJSON *root = cJSON_ParseWithOpts(g_text.c_str(), nullptr, 0);
        char *out = cJSON_PrintUnformatted(root);
        benchmark::DoNotOptimize(out);
        free(out);
        cJSON_Delete(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_text.size()));
}

bool CheckPrint() {
    ITRD_JSON *root = iTrd_Json_Parse(g_text.c_str());
    char *ours = iTrd_Json_Print(root);
    cJSON *ref = cJSON_ParseWithOpts(g_text.c_str(), nullptr, 0);
    char *theirs = cJSON_PrintUnformatted(ref);
    // The adapter spells fractions with six decimals, so the two prints are
    // compared as the trees they read back to.
    cJSON *oursBack = ours != nullptr ? cJSON_Parse(ours) : nullptr;
    cJSON *theirsBack = theirs != nullptr ? cJSON_Parse(theirs) : nullptr;
    const bool ok = oursBack != nullptr && theirsBack != nullptr && cJSON_Compare(oursBack, theirsBack, 1);
    cJSON_Delete(oursBack);
    cJSON_Delete(theirsBack);
    iTrd_Json_Free(ours);
    iTrd_Json_Delete(root);
    free(theirs);
    cJSON_Delete(ref);
    return ok;
}

}  // namespace

BENCHMARK(BM_AdapterParsePrint);
BENCHMARK(BM_CjsonParsePrint);

int main(int argc, char **argv) {
    fprintf(stderr, "text of %zu bytes\n", g_text.size());
    return CosBenchRatioMain(argc, argv, {{"BM_AdapterParsePrint", "BM_CjsonParsePrint", 1.0}}, &CheckPrint);
}
