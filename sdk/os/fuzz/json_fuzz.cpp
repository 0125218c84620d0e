// libFuzzer entry for the JSON adapter's parser. Each input is parsed as a
// NUL-terminated text; a tree that comes back must nest no deeper than the
// adapter's limit (checked without recursion), print, and parse again from its
// printed text. Built with clang by the address-sanitizer flavour and run by
// CTest for a few seconds over the seeds in json_seeds/ (os_json_fuzz); by
// hand, longer:
//
//   build/asan/sdk/os/fuzz/json_fuzz -dict=sdk/os/fuzz/json.dict CORPUS/ sdk/os/fuzz/json_seeds/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "itrd_json.h"

namespace {

// Deepest array or object nesting of a tree, by an explicit stack.
uint32_t TreeDepth(const ITRD_JSON *root) {
    uint32_t deepest = 0;
    std::vector<std::pair<const ITRD_JSON *, uint32_t>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [item, depth] = todo.back();
        todo.pop_back();
        const uint32_t type = iTrd_Json_ItemType(item);
        if (type != EN_ITRD_JSON_ARRAY && type != EN_ITRD_JSON_OBJECT) continue;
        if (depth + 1 > deepest) deepest = depth + 1;
        for (const ITRD_JSON *c = iTrd_Json_GetChild(item); c != nullptr; c = iTrd_Json_GetNext(c)) {
            todo.emplace_back(c, depth + 1);
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    ITRD_JSON *root = iTrd_Json_Parse(text.c_str());
    if (root == nullptr) return 0;
    if (TreeDepth(root) > ITRD_JSON_MAX_DEPTH) abort();
    // The readers must cope with whatever the tree holds.
    uint32_t u = 0;
    const char *s = nullptr;
    iTrd_Json_GetIntEx(iTrd_Json_GetChild(root), &u);
    iTrd_Json_GetString(iTrd_Json_GetChild(root), &s);
    iTrd_Json_GetObjectItem(root, "a");
    char *printed = iTrd_Json_Print(root);
    if (printed == nullptr) abort();
    ITRD_JSON *again = iTrd_Json_Parse(printed);
    if (again == nullptr) abort();
    iTrd_Json_Delete(again);
    iTrd_Json_Free(printed);
    iTrd_Json_Delete(root);
    return 0;
}
