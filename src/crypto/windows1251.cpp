#include "morvik/crypto/windows1251.hpp"

#include <cerrno>
#include <fstream>
#include <memory>

#include <iconv.h>

#include "morvik/core/log.hpp"
#include "morvik/platform/fd_io.hpp"

namespace morvik::crypto {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct IconvCloser {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};

// The file's lines, each followed by one line feed, up to the first line that is too long.
Result<std::string> readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("open {}: {}", path, platform::ErrnoText(errno)));
    std::string buffer;
    std::string line;
    while (true) {
        line.clear();
        bool sawFeed = false;
        bool tooLong = false;
        char c = 0;
        while (in.get(c)) {
            if (c == '\n') {
                sawFeed = true;
                break;
            }
            if (line.size() == kMaxLogLineBytes) {
                tooLong = true;
                break;
            }
            line += c;
        }
        if (in.bad()) return fail(fmt::format("read {}: {}", path, platform::ErrnoText(errno)));
        if (tooLong) break;
        if (!sawFeed && line.empty()) break;  // end of file
        if (!line.empty() && line.back() == '\r' && sawFeed) line.pop_back();
        buffer += line;
        buffer += '\n';
        if (!sawFeed) break;
    }
    return buffer;
}

}  // namespace

Result<std::string> DecodeWindows1251(std::string_view bytes) {
    iconv_t raw = iconv_open("UTF-8", "WINDOWS-1251");
    if (raw == reinterpret_cast<iconv_t>(-1)) {
        return fail("cannot decode Windows-1251: " + platform::ErrnoText(errno));
    }
    std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> cd(raw);

    std::string out;
    out.reserve(bytes.size() * 2);
    char block[4096];
    auto* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* outPtr = block;
        std::size_t outLeft = sizeof block;
        const std::size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        out.append(block, sizeof block - outLeft);
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (errno == EILSEQ || errno == EINVAL) {
            // A byte without a character in the code page.
            out += kReplacement;
            ++in;
            --inLeft;
            continue;
        }
        return fail("cannot decode Windows-1251: " + platform::ErrnoText(errno));
    }
    return out;
}

Result<std::string> readWindows1251File(const std::string& path) {
    log::info("reading windows1251 file...");
    auto lines = readLines(path);
    auto text = lines ? DecodeWindows1251(*lines) : Result<std::string>(std::unexpected(lines.error()));
    if (text) {
        log::info("Finished reading windows1251 file successfully");
    } else {
        log::error("Error while reading windows1251 file:", text.error());
    }
    return text;
}

}  // namespace morvik::crypto
