/*
 * Makes a fresh folder under the system temporary directory with mkdtemp, throwing on failure, and
 * removes it recursively, errors ignored.
 */
#include "cos_test_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

CosTestDir::CosTestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cos_test_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

CosTestDir::~CosTestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}
