// SPDX-License-Identifier: Apache-2.0
#include "sim_log.hpp"

#include <cerrno>
#include <fstream>

#include <iconv.h>

namespace avcmut4sim {

std::string ToWindows1251(const std::string& utf8) {
    iconv_t cd = iconv_open("WINDOWS-1251", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    std::string out;
    auto* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char block[1024];
    while (inLeft > 0) {
        char* outPtr = block;
        std::size_t outLeft = sizeof block;
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(block, sizeof block - outLeft);
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // A character without a place in the code page, or broken UTF-8: skip its first byte and
        // the continuation bytes after it.
        out += '?';
        do {
            ++in;
            --inLeft;
        } while (inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
    }
    iconv_close(cd);
    return out;
}

void RunLog::write() const {
    if (path_.empty() || path_ == "NUL") return;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines_) out << ToWindows1251(l) << "\r\n";
}

}  // namespace avcmut4sim
