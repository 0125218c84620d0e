// The tests' one reader and writer of whole files (header-only, so the
// benchmarks use them too).
#pragma once

#include <fstream>
#include <cstddef>
#include <string>

// The whole file, binary-safe, as text or bytes (CosReadFile<Bytes>(path));
// empty when it cannot be read. Read in blocks of the file's size: a byte-wise
// stream iterator costs seconds per 100 MB in the unoptimized sanitizer build.
template <class Out = std::string>
Out CosReadFile(const std::string &path) {
    Out out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.clear();
    in.seekg(0);
    in.clear();
    // One more than the size, so a whole file ends in one pass; a file that
    // grows meanwhile (or has no size, as in /proc) is read on to its end.
    size_t block = size > 0 ? static_cast<size_t>(size) + 1 : 4096;
    size_t used = 0;
    for (;;) {
        out.resize(used + block);
        in.read(reinterpret_cast<char *>(out.data()) + used, static_cast<std::streamsize>(block));
        used += static_cast<size_t>(in.gcount());
        if (!in) break;
        block *= 2;
    }
    out.resize(used);
    return out;
}

// Replaces the file with the bytes of a string or byte vector.
template <class In>
void CosWriteFile(const std::string &path, const In &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}
