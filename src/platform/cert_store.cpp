// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/cert_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "morvik/platform/fd_io.hpp"

namespace morvik::platform {
namespace fs = std::filesystem;

namespace {

// Reads up to kMaxStoreEntryBytes; a longer file comes back cut at that size, without an error.
Result<std::string> readHead(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the file type
    // check below then rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(fmt::format("{}: not a regular file", path));
    }
    std::string bytes;
    char block[16384];
    while (bytes.size() < kMaxStoreEntryBytes) {
        const auto want = std::min(sizeof block, kMaxStoreEntryBytes - bytes.size());
        const ssize_t n = ::read(fd, block, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so it is saved first.
            const int err = errno;
            ::close(fd);
            return fail(fmt::format("read {}: {}", path, ErrnoText(err)));
        }
        if (n == 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::string CertificateStoreDir(const std::string& agentFolder) {
    if (const char* dir = std::getenv("MORVIK_CERT_STORE_DIR"); dir != nullptr && *dir != '\0') return dir;
    return agentFolder + "/certs";
}

Result<std::vector<StoreEntry>> ReadCertificateStore(const std::string& dir) {
    std::error_code ec;
    // A missing folder is an empty store. When the check itself fails, the code goes on so that
    // opening the folder reports the reason.
    if (!fs::exists(dir, ec) && !ec) return std::vector<StoreEntry>{};
    std::vector<std::string> names;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("cannot open certificate store {}: {}", dir, ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(fmt::format("cannot list certificate store {}: {}", dir, ec.message()));
        std::error_code typeEc;
        // Folders are not part of the store; links are followed (a broken one is reported below).
        if (it->is_directory(typeEc)) continue;
        names.push_back(it->path().filename().string());
    }
    // An iterator that meets an error becomes the end iterator and so ends the loop; the error is
    // picked up here.
    if (ec) return fail(fmt::format("cannot list certificate store {}: {}", dir, ec.message()));
    // Folders are listed in no fixed order; sorting gives the same result on every run.
    std::ranges::sort(names);
    std::vector<StoreEntry> entries;
    entries.reserve(names.size());
    for (auto& name : names) {
        auto bytes = readHead(dir + "/" + name);
        entries.push_back(StoreEntry{std::move(name), std::move(bytes)});
    }
    return entries;
}

}  // namespace morvik::platform
