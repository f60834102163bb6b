// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/fd_io.hpp"

#include <io.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace morvik::platform {

std::string ErrnoText(int err) {
    char buffer[256] = {};
    if (::strerror_s(buffer, sizeof buffer, err) != 0) return "error " + std::to_string(err);
    return buffer;
}

VoidResult WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // _write returns its count as an int, so a chunk stays within INT_MAX.
        const unsigned chunk = data.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(data.size());
        const int n = ::_write(fd, data.data(), chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as EIO, as retrying could loop forever.
        if (n <= 0) return fail(ErrnoText(n < 0 ? errno : EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace morvik::platform
