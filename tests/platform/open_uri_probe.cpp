// SPDX-License-Identifier: Apache-2.0
// Opens the link given as its only argument through OpenUri. The open-link test runs it in a fresh
// process so that GIO reads the desktop folders the test prepared (GLib caches them per process).
#include <cstdio>

#include "morvik/platform/open_uri.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: open_uri_probe <link>\n", stderr);
        return 2;
    }
    auto result = morvik::platform::OpenUri(argv[1]);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        return 1;
    }
    return 0;
}
