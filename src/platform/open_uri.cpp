// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/open_uri.hpp"

#include <memory>

#include <gio/gio.h>

#include "release_with.hpp"

namespace morvik::platform {

namespace {

using GErrorFree = ReleaseWith<g_error_free>;

}  // namespace

VoidResult OpenUri(const std::string& uri) {
    if (uri.empty()) return fail("no link to open");
    if (uri.find('\0') != std::string::npos) return fail("link contains a NUL character");
    std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(uri.c_str()), &g_free);
    if (!scheme) return fail("link has no scheme: " + uri);

    // GIO finds the desktop's default handler for the scheme and starts it with the link as one
    // argument of its command line; no shell ever reads the link.
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
        std::unique_ptr<GError, GErrorFree> error(raw);
        return fail(std::string("cannot open link: ") + (error ? error->message : "unknown error"));
    }
    return {};
}

}  // namespace morvik::platform
