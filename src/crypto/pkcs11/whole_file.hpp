// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace morvik::crypto::pkcs11 {

// A file's bytes, or nothing when it cannot be opened or read. A regular file is read in one go
// into a string of its size (a document may be large); anything else byte by byte to its end.
inline std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    std::string bytes;
    if (const std::streamoff size = in.tellg(); size > 0 && in.seekg(0)) {
        bytes.resize(static_cast<std::size_t>(size));
        if (!in.read(bytes.data(), size)) return std::nullopt;
    } else {
        in.clear();
        in.seekg(0);
    }
    // What is left: all of a file that cannot tell its size, or what a file grew by meanwhile.
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace morvik::crypto::pkcs11
