// The preferences store: the user-defaults stand-in, a JSON object of named
// values in one small file, read once when the store is made and written
// through on every set.
//
// Contract.
//  - A missing file is an empty store. A file that cannot be read or parsed
//    (not JSON, not an object, nesting deeper than 64, larger than 64 KiB)
//    gives an empty store and one system-log line; the file is left as it is
//    until the next set replaces it.
//  - A set changes the value in memory and writes the whole object with
//    Cos_FileSave (temporary file, checked, synced, renamed), so a crash or a
//    kill never leaves half a file; the folder is made owner-only first when
//    missing, the file is mode 0600. A failed write keeps the value in memory,
//    logs one line and answers false.
//  - Keys other than those asked for are kept as they were read.
//  - Any thread may read and set: one lock guards the object and the write.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct cJSON;

class PrefsStore {
public:
    // The application's store, on AppPaths::preferencesFile(); read on first
    // use and never destroyed.
    static PrefsStore &standard();

    explicit PrefsStore(std::string path);
    PrefsStore(const PrefsStore &) = delete;
    PrefsStore &operator=(const PrefsStore &) = delete;
    ~PrefsStore();

    // A number (truncated toward zero, within the signed 32-bit range) or a
    // boolean (0 or 1); nothing for an absent key or another kind of value.
    std::optional<int32_t> getInt(const std::string &key) const;
    // A boolean, or a number read as true when not zero.
    std::optional<bool> getBool(const std::string &key) const;

    bool setInt(const std::string &key, int32_t value);
    bool setBool(const std::string &key, bool value);

    const std::string &path() const { return path_; }

private:
    bool Set(const std::string &key, cJSON *item);
    const std::string path_;
    mutable std::mutex mu_;
    cJSON *root_ = nullptr;
};
