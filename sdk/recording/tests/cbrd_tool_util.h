// Runs cbrd_tool on a base with a script of commands and reads its answers,
// its run log and merd_select's view of the recordings.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "itrd_json.h"

// jq -c FILTER over a JSON text, without the trailing line end. The wait
// loops read the same log lines on every pass: a text already asked is
// answered from memory, not by another jq.
inline std::string CbrdJq(const std::string &json, const std::string &filter) {
    static std::mutex mu;
    static std::map<std::pair<std::string, std::string>, std::string> answered;
    const auto key = std::make_pair(json, filter);
    {
        std::lock_guard<std::mutex> lock(mu);
        const auto it = answered.find(key);
        if (it != answered.end()) return it->second;
    }
    std::string out = CosRunTool("printf '%s' '" + json + "' | jq -c '" + filter + "'").out;
    std::lock_guard<std::mutex> lock(mu);
    return answered.emplace(key, std::move(out)).first->second;
}

// Polls pred every 20 ms until it holds (true) or ms pass (false).
inline bool CbrdWaitFor(const std::function<bool()> &pred, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct CbrdToolRun {
    int status = -1;
    std::vector<std::string> answers;
};

inline std::vector<std::string> CbrdLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

inline CbrdToolRun CbrdTool(const CosTestDir &dir, const std::string &base, const std::string &args,
                            const std::vector<std::string> &script) {
    std::string text;
    for (const std::string &l : script) text += l + "\n";
    const std::string file = dir.Sub("script.txt");
    CosWriteFile(file, text);
    const CosToolResult r = CosRunTool(std::string(CBRD_TOOL_PATH) + " --work " + dir.Sub("work") + " --cache " +
                                       base + " " + args + " < " + file);
    return {r.status, CbrdLines(r.out)};
}

// The text value of a key in a JSON answer ("" when absent).
inline std::string CbrdJsonStr(const std::string &answer, const char *key, int item = -1) {
    ITRD_JSON *root = iTrd_Json_Parse(answer.c_str());
    if (root == nullptr) return "";
    ITRD_JSON *obj = root;
    if (item >= 0) obj = iTrd_Json_GetArrayItem(iTrd_Json_GetObjectItem(root, "items"), item);
    const char *s = nullptr;
    std::string out;
    if (obj != nullptr && iTrd_Json_GetString(iTrd_Json_GetObjectItem(obj, key), &s) == 0 && s != nullptr) out = s;
    iTrd_Json_Delete(root);
    return out;
}
inline int CbrdJsonInt(const std::string &answer, const char *key) {
    ITRD_JSON *root = iTrd_Json_Parse(answer.c_str());
    int32_t v = -1;
    if (root != nullptr) iTrd_Json_GetInt(iTrd_Json_GetObjectItem(root, key), &v);
    iTrd_Json_Delete(root);
    return v;
}
inline int CbrdJsonItems(const std::string &answer) {
    ITRD_JSON *root = iTrd_Json_Parse(answer.c_str());
    int n = -1;
    if (root != nullptr) n = static_cast<int>(iTrd_Json_GetArraySize(iTrd_Json_GetObjectItem(root, "items")));
    iTrd_Json_Delete(root);
    return n;
}

// merd_select's JSON lines for one selection of the base.
inline std::vector<std::string> CbrdSelect(const std::string &base, const std::string &args) {
    return CbrdLines(CosRunTool(std::string(MERD_SELECT_PATH) + " " + base + " " + args).out);
}
