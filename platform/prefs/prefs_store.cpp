// Preferences store (see prefs_store.h). The parsed object lives for the
// store's life; the file is only read in the constructor and only written
// by a set.
#include "prefs_store.h"

#include <cmath>
#include <cstdlib>

#include "app_paths.h"
#include "cos_file.h"
#include "itrd_json.h"
#include "sys_log.h"

namespace {

// A preferences file is a few hundred bytes; anything far larger is not ours.
constexpr uint32_t kMaxFileBytes = 64 * 1024;

// Parent folder of the file, or empty for a bare name or a file directly under "/": "a/b/p.json"
// gives "a/b", while "p.json" and "/p.json" give "". Set skips making folders when this is empty.
std::string Folder(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The file's object, or NULL with the reason (absent files give no reason).
ITRD_JSON *Load(const std::string &path, const char **reason) {
    *reason = nullptr;
    stru_COS_FILE_INFO info{};
    if (Cos_FileStat(path.c_str(), &info) != 0) return nullptr;  // absent: defaults, nothing to say
    if (info.ucFileType != EN_COS_FILE_TYPE_REG) {
        *reason = "not a regular file";
        return nullptr;
    }
    // The size comes from the stat, before any load, so a file over 65536 bytes is never read into
    // memory.
    if (info.uiSize > kMaxFileBytes) {
        *reason = "larger than 64 KiB";
        return nullptr;
    }
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    if (Cos_FileLoad(path.c_str(), &buf, &len) != 0) {
        *reason = info.uiSize == 0 ? "empty" : "unreadable";
        return nullptr;
    }
    ITRD_JSON *root = iTrd_Json_Parse(reinterpret_cast<const char *>(buf));
    // The buffer is freed right after parsing, whether or not the parse succeeded.
    free(buf);
    if (root == nullptr) {
        *reason = "not valid JSON or nested deeper than 64 levels";
        return nullptr;
    }
    // Valid JSON that is an array or a scalar is refused too, so root_ is always an object when
    // kept.
    if (iTrd_Json_ItemType(root) != EN_ITRD_JSON_OBJECT) {
        iTrd_Json_Delete(root);
        *reason = "not a JSON object";
        return nullptr;
    }
    return root;
}

}  // namespace

PrefsStore &PrefsStore::standard() {
    // Allocated once on the first call and never deleted, so the store stays usable during static
    // destruction; the local static's initialisation runs once even with racing threads.
    static PrefsStore *s = new PrefsStore(AppPaths::preferencesFile());
    return *s;
}

PrefsStore::PrefsStore(std::string path) : path_(std::move(path)) {
    const char *reason = nullptr;
    root_ = Load(path_, &reason);
    if (reason != nullptr) {
        SysLog_Write("preferences file %s is %s: defaults used until the next change", path_.c_str(), reason);
    }
    // root_ is never null after construction: absent and bad files alike start from an empty
    // object.
    if (root_ == nullptr) root_ = iTrd_Json_CreateObject();
}

PrefsStore::~PrefsStore() { iTrd_Json_Delete(root_); }

std::optional<int32_t> PrefsStore::getInt(const std::string &key) const {
    std::lock_guard<std::mutex> lock(mu_);
    const ITRD_JSON *item = iTrd_Json_GetObjectItem(root_, key.c_str());
    switch (iTrd_Json_ItemType(item)) {
    case EN_ITRD_JSON_FALSE:
        return 0;
    case EN_ITRD_JSON_TRUE:
        return 1;
    // A number that iTrd_Json_GetInt refuses, such as 1e12 outside 32 bits, gives no value rather
    // than a clamped one.
    case EN_ITRD_JSON_NUMBER: {
        int32_t v = 0;
        if (iTrd_Json_GetInt(item, &v) == 0) return v;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<bool> PrefsStore::getBool(const std::string &key) const {
    std::lock_guard<std::mutex> lock(mu_);
    const ITRD_JSON *item = iTrd_Json_GetObjectItem(root_, key.c_str());
    switch (iTrd_Json_ItemType(item)) {
    case EN_ITRD_JSON_FALSE:
        return false;
    case EN_ITRD_JSON_TRUE:
        return true;
    case EN_ITRD_JSON_NUMBER: {
        double d = 0;
        // NaN is excluded because NaN != 0 is true, so it would otherwise read as true.
        if (iTrd_Json_GetDouble(item, &d) == 0 && !std::isnan(d)) return d != 0;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

bool PrefsStore::setInt(const std::string &key, int32_t value) { return Set(key, iTrd_Json_CreateNumber(value)); }

bool PrefsStore::setBool(const std::string &key, bool value) { return Set(key, iTrd_Json_CreateBool(value ? 1 : 0)); }

bool PrefsStore::Set(const std::string &key, ITRD_JSON *item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (item == nullptr) return false;
    // Removes every member with this key, not just the first, so a file read with duplicate keys
    // ends with one.
    while (iTrd_Json_GetObjectItem(root_, key.c_str()) != nullptr) {
        iTrd_Json_DeleteItemFromObject(root_, key.c_str());
    }
    if (iTrd_Json_AddItemToObject(root_, key.c_str(), item) != 0) {
        // The object did not take the item, so it is still ours to free.
        iTrd_Json_Delete(item);
        return false;
    }
    // The whole object is printed and saved on every set, including keys that were never asked
    // for.
    char *text = iTrd_Json_Print(root_);
    bool ok = text != nullptr;
    const std::string folder = Folder(path_);
    if (ok && !folder.empty() && !AppPaths::makeDirs(folder)) ok = false;
    if (ok) {
        const std::string body = std::string(text) + "\n";
        ok = Cos_FileSave(path_.c_str(), body.data(), static_cast<uint32_t>(body.size())) == 0;
    }
    iTrd_Json_Free(text);
    // root_ already holds the new value, so later gets return it even though the write failed.
    if (!ok) SysLog_Write("preferences file %s could not be written (\"%s\" kept in memory)", path_.c_str(), key.c_str());
    return ok;
}
