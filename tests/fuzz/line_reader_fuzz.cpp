// SPDX-License-Identifier: Apache-2.0
// What is typed into the console, as its line reader takes it, and text from the service as the
// terminal is shown it. The reader gives back exactly the input's lines (a carriage return before
// a line feed dropped, a last line without its line feed kept) and then the end; the terminal's
// filter leaves no control character and nothing it would change if run again (so nothing that is
// not well-formed UTF-8).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "terminal.hpp"

using morvik::console::LineReader;
using morvik::console::TerminalSafe;

namespace {

// The input as a file the reader polls and reads, written afresh for each run.
int InputFile(std::string_view text) {
    static const int fd = ::memfd_create("line-reader-input", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    return fd;
}

void CheckShown(std::string_view line) {
    const std::string shown = TerminalSafe(line);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7F) std::abort();
        // U+0080..U+009F, the C1 controls.
        if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0) std::abort();
    }
    if (TerminalSafe(shown) != shown) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = morvik::fuzz::AsText(data, size);
    LineReader reader;
    reader.fd = InputFile(input);

    std::string_view rest = input;
    std::string line;
    for (;;) {
        const LineReader::Outcome outcome = reader.Read(line, [] { return true; });
        if (outcome == LineReader::Outcome::stopped) std::abort();  // nothing asked it to stop
        if (outcome == LineReader::Outcome::ended) break;
        // The line the input holds next.
        const auto nl = rest.find('\n');
        if (rest.empty()) std::abort();  // a line past the end
        std::string_view expected = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (nl != std::string_view::npos && !expected.empty() && expected.back() == '\r') expected.remove_suffix(1);
        if (line != expected) std::abort();
        CheckShown(line);
    }
    if (!rest.empty()) std::abort();  // lines lost before the end
    if (!reader.buffer.empty()) std::abort();
    return 0;
}
