// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace morvik::platform {

std::string ErrnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

VoidResult WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrnoText(errno));
        // write may take only part: when it takes 4 of 10 bytes, the loop goes on with the other
        // 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace morvik::platform
