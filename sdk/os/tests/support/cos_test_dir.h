// A fresh temporary folder for one test, removed with everything in it when
// the object leaves scope.
#pragma once

#include <string>

#include "cos_test_file.h"

class CosTestDir {
public:
    CosTestDir();
    ~CosTestDir();
    CosTestDir(const CosTestDir &) = delete;
    CosTestDir &operator=(const CosTestDir &) = delete;
    const std::string &path() const { return path_; }
    std::string Sub(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

