// The brief run of a fuzz entry that CI makes (the libFuzzer programs are
// built and run by hand in the Clang build): the entry's seed corpus read
// from its folder in the repository, then a fixed-seed mutation loop over
// it, for COS_FUZZ_SECONDS (1.5 s unless set; a long form by hand).
//
// A mutated input is a seed with a few edits (a byte flipped or set to an
// edge value, bytes cut out, a slice of another seed spliced in, a hostile
// token inserted). The sequence depends on the seed number only, so a
// failure prints the input's index and bytes and a rerun meets it again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Every file of the folder, by name.
inline std::vector<std::string> CosFuzzSeeds(const std::string &dir) {
    std::vector<std::filesystem::path> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) names.push_back(e.path());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> seeds;
    for (const auto &n : names) {
        std::ifstream f(n, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return seeds;
}

inline std::string CosFuzzMutate(std::mt19937 &rng, const std::vector<std::string> &seeds,
                                 const std::vector<std::string> &tokens) {
    std::string t = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (at < t.size()) t[at] = static_cast<char>(t[at] ^ (1u << (rng() % 8)));
                break;
            case 1: {
                static const unsigned char kEdge[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
                if (at < t.size()) t[at] = static_cast<char>(kEdge[rng() % sizeof(kEdge)]);
                break;
            }
            case 2:
                t.erase(std::min(at, t.size()), 1 + rng() % 16);
                break;
            case 3: {
                const std::string &o = seeds[rng() % seeds.size()];
                if (o.empty()) break;
                const size_t from = rng() % o.size();
                t.insert(at, o.substr(from, 1 + rng() % 64));
                break;
            }
            case 4:
                if (!tokens.empty()) t.insert(at, tokens[rng() % tokens.size()]);
                break;
            default:
                t.resize(at);  // cut short
                break;
        }
    }
    return t;
}

// The input as C text, for a failure message.
inline std::string CosFuzzShow(const std::string &t) {
    std::string out;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : t.substr(0, 512)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return t.size() > 512 ? out + "..." : out;
}

struct CosFuzzStats {
    int runs = 0;
    int taken = 0;  // inputs the entry accepted (a result above 0)
};

// The seeds as they are, then mutated inputs until the time is up, and at
// least kCosFuzzMinMutations of them however slow a busy machine runs them.
// The entry answers below 0 for a fault, which fails the test with the input.
constexpr size_t kCosFuzzMinMutations = 64;
inline CosFuzzStats CosFuzzRun(const std::vector<std::string> &seeds, const std::vector<std::string> &tokens,
                               const std::function<int32_t(const std::string &)> &entry) {
    CosFuzzStats st;
    if (seeds.empty()) {
        ADD_FAILURE() << "no seeds";
        return st;
    }
    const char *env = std::getenv("COS_FUZZ_SECONDS");
    const double secs = env != nullptr ? std::atof(env) : 1.5;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(secs);
    std::mt19937 rng(20261214);
    for (size_t i = 0;; ++i) {
        if (i >= seeds.size() + kCosFuzzMinMutations && std::chrono::steady_clock::now() >= end) break;
        const std::string t = i < seeds.size() ? seeds[i] : CosFuzzMutate(rng, seeds, tokens);
        const int32_t r = entry(t);
        ++st.runs;
        st.taken += r > 0 ? 1 : 0;
        if (r < 0) {
            ADD_FAILURE() << "input " << i << " (" << t.size() << " bytes) broke a rule: " << CosFuzzShow(t);
            return st;
        }
    }
    printf("fuzz run: %d inputs from %zu seeds in %.1f s, %d taken\n", st.runs, seeds.size(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), st.taken);
    return st;
}
