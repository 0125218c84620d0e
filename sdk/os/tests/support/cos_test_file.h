// The tests' one reader and writer of whole files (header-only, so the
// benchmarks use them too).
#pragma once

#include <fstream>
#include <iterator>
#include <string>

// The whole file, binary-safe, as text or bytes (CosReadFile<Bytes>(path));
// empty when it cannot be read.
template <class Out = std::string>
Out CosReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Out(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file with the bytes of a string or byte vector.
template <class In>
void CosWriteFile(const std::string &path, const In &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}
