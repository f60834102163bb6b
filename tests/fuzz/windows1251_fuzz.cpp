// SPDX-License-Identifier: Apache-2.0
// The signing utility's log: Windows-1251 bytes in lines, read from a file and decoded to UTF-8.
// The result is always valid UTF-8 and made of whole lines.

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "fuzz_support.hpp"
#include "morvik/crypto/windows1251.hpp"

namespace {

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static morvik::fuzz::ScratchLog scratch;
    scratch.Tick();
    const std::string_view bytes = morvik::fuzz::AsText(data, size);

    auto decoded = morvik::crypto::DecodeWindows1251(bytes);
    if (!decoded || !validUtf8(*decoded)) std::abort();

    const std::string path = (scratch.Folder() / "utility.log").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
    auto read = morvik::crypto::readWindows1251File(path);
    if (!read || !validUtf8(*read)) std::abort();
    if (!read->empty() && read->back() != '\n') std::abort();
    return 0;
}
