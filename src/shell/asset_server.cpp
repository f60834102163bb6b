// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/asset_server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <random>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace morvik::shell {

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes are compared first because this form of std::equal assumes b is at least as long as a.
    // The casts are needed because std::tolower is undefined for the negative values that bytes
    // above 127 take where char is signed.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

constexpr std::string_view kNotFoundPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>index.html not found</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { background: #1b1e23; color: #e6e6e6; font-family: sans-serif; display: flex;
         flex-direction: column; align-items: center; justify-content: center; }
  h1 { font-size: 22px; margin: 24px 0 8px; }
  p { color: #9aa0a6; margin: 0; }
</style>
</head>
<body>
<svg width="96" height="96" viewBox="0 0 96 96" aria-hidden="true">
  <rect x="8" y="8" width="80" height="80" rx="18" fill="#2d6cdf"/>
  <path d="M28 66V30l20 22 20-22v36" stroke="#fff" stroke-width="7" fill="none" stroke-linejoin="round"/>
</svg>
<h1>index.html not found</h1>
<p>Please try reloading the page</p>
</body>
</html>
)";

// A strong validator for embedded content: FNV-1a over the bytes.
std::string ContentTag(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : bytes) {
        // Without the cast, a byte such as 0xE9 would be sign-extended where char is signed and
        // would flip the upper 56 bits of the hash too.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    // The quotes are part of the tag, since ListMatches compares items with their quotes. The size
    // follows the hash in hex, so 255 bytes end the tag in "-ff" before the closing quote.
    return fmt::format("\"{:016x}-{:x}\"", h, bytes.size());
}

// Whether an If-Match / If-None-Match list names the tag ("*" names any).
bool ListMatches(std::string_view list, std::string_view tag, bool weak) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = Trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item == "*") return true;
        // With weak set, W/"x" matches the tag "x". Without it the prefix stays on, and the item
        // cannot equal a tag from ContentTag, which has no prefix.
        if (weak && item.starts_with("W/")) item.remove_prefix(2);
        if (item == tag) return true;
    }
    return false;
}

// A range already fitted to the content: start counts from zero and length is in bytes, so
// "bytes=10-19" on 100 bytes becomes start 10, length 10.
struct ByteRange {
    std::size_t start = 0;
    std::size_t length = 0;
};

std::optional<std::size_t> ParseSize(std::string_view s) {
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be a number: "12x" leaves end short of the last character, and a value
    // too large for size_t sets ec. Both give no value, as does empty text.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// A Range header for content of the given size. Fails with "invalid range" or, when no range
// overlaps the content, "invalid range: failed to overlap".
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::size_t size) {
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) return fail("invalid range");
    std::vector<ByteRange> ranges;
    bool noOverlap = false;
    std::string_view rest = header.substr(prefix.size());
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = Trim(rest.substr(0, comma));
        // Empty items are skipped, so "bytes=0-1,,4-5" gives two ranges. "bytes=," gives an empty
        // list and no error, which ServeContent answers with the whole content.
        if (!item.empty()) {
            const auto dash = item.find('-');
            if (dash == std::string_view::npos) return fail("invalid range");
            const std::string_view first = Trim(item.substr(0, dash));
            const std::string_view last = Trim(item.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // Suffix: the last N bytes.
                auto n = ParseSize(last);
                if (!n || last.starts_with('-')) return fail("invalid range");
                if (*n == 0) {
                    noOverlap = true;
                } else {
                    // A suffix longer than the content is cut to it: "-500" gives start 500 and
                    // length 500 on 1000 bytes, but start 0 and length 200 on 200 bytes.
                    r.length = std::min(*n, size);
                    r.start = size - r.length;
                    ranges.push_back(r);
                }
            } else {
                auto start = ParseSize(first);
                if (!start) return fail("invalid range");
                // A range that starts past the end is dropped without failing the header. On 100
                // bytes, "bytes=0-9,900-" keeps just the first range; the error comes only when no
                // range is left.
                if (*start >= size) {
                    noOverlap = true;
                } else {
                    r.start = *start;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto end = ParseSize(last);
                        if (!end || *start > *end) return fail("invalid range");
                        // The end in the header is inclusive, hence the + 1: on 100 bytes,
                        // "90-200" is cut to 99 and gives 99 - 90 + 1 = 10 bytes. Start is below
                        // size here, so size is at least 1 and size - 1 cannot wrap.
                        r.length = std::min(*end, size - 1) - r.start + 1;
                    }
                    ranges.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    if (ranges.empty() && noOverlap) return fail("invalid range: failed to overlap");
    return ranges;
}

// Standard HTTP content serving of in-memory content: validators, conditional requests and ranges.
void ServeContent(const AssetRequest& request, std::string_view content, AssetResponse& response) {
    const std::string tag = ContentTag(content);
    response.SetHeader("Accept-Ranges", "bytes");
    response.SetHeader("ETag", tag);

    // An empty header value counts as absent. If-Match is tested first and with the strict
    // comparison, so a mismatch ends in 412 before If-None-Match or Range is considered.
    if (auto ifMatch = HeaderValue(request.headers, "If-Match"); !ifMatch.empty() && !ListMatches(ifMatch, tag, false)) {
        response.status = 412;
        return;
    }
    if (auto ifNoneMatch = HeaderValue(request.headers, "If-None-Match");
        !ifNoneMatch.empty() && ListMatches(ifNoneMatch, tag, true)) {
        // A 304 carries no body, so the headers that describe one are removed, while ETag and
        // Accept-Ranges stay.
        std::erase_if(response.headers, [](const auto& h) {
            return EqualIgnoringCase(h.first, "Content-Type") || EqualIgnoringCase(h.first, "Content-Length");
        });
        response.status = 304;
        return;
    }

    std::string_view rangeHeader = HeaderValue(request.headers, "Range");
    // If-Range matters only beside a Range header and is compared as an exact tag. A date in it
    // never equals the tag, so that form also clears the range and leads to the full 200 answer
    // below.
    if (auto ifRange = HeaderValue(request.headers, "If-Range"); !rangeHeader.empty() && !ifRange.empty()) {
        if (Trim(ifRange) != tag) rangeHeader = {};  // the client's copy is stale: send it whole
    }
    if (rangeHeader.empty()) {
        response.status = 200;
        response.SetHeader("Content-Length", std::to_string(content.size()));
        response.body.assign(content);
        return;
    }
    auto ranges = ParseRange(rangeHeader, content.size());
    if (!ranges) {
        response.status = 416;
        response.SetHeader("Content-Range", fmt::format("bytes */{}", content.size()));
        response.SetHeader("Content-Type", "text/plain; charset=utf-8");
        response.body = ranges.error().message() + "\n";
        response.SetHeader("Content-Length", std::to_string(response.body.size()));
        return;
    }
    std::size_t total = 0;
    for (const auto& r : *ranges) total += r.length;
    // On 100 bytes, "bytes=0-59,40-99" asks for 60 + 60 = 120 bytes and is answered whole. An
    // empty list, from a header with no actual ranges, ends here too, so the front() below has an
    // element to return.
    if (ranges->empty() || total > content.size()) {
        // Overlapping ranges that add up to more than the content: send it once, whole.
        response.status = 200;
        response.SetHeader("Content-Length", std::to_string(content.size()));
        response.body.assign(content);
        return;
    }
    response.status = 206;
    const auto rangeText = [&](const ByteRange& r) {
        // Turns the length back into an inclusive end: start 90 and length 10 of 100 bytes give
        // "bytes 90-99/100".
        return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, content.size());
    };
    if (ranges->size() == 1) {
        const ByteRange& r = ranges->front();
        response.SetHeader("Content-Range", rangeText(r));
        response.body.assign(content.substr(r.start, r.length));
    } else {
        std::random_device rd;
        const std::string boundary = fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
        // Copied before Content-Type is replaced by the multipart type further down; each part
        // repeats the asset's own type.
        const std::string partType(response.Header("Content-Type"));
        for (const auto& r : *ranges) {
            response.body += fmt::format("\r\n--{}\r\n", boundary);
            if (!partType.empty()) response.body += fmt::format("Content-Type: {}\r\n", partType);
            response.body += fmt::format("Content-Range: {}\r\n\r\n", rangeText(r));
            response.body.append(content.substr(r.start, r.length));
        }
        response.body += fmt::format("\r\n--{}--\r\n", boundary);
        response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
    // Set after the body is complete, so that for several ranges it also counts the boundary lines
    // and part headers.
    response.SetHeader("Content-Length", std::to_string(response.body.size()));
}

AssetResponse StatusOnly(int status) {
    AssetResponse r;
    r.status = status;
    return r;
}

AssetResponse ErrorResponse(int status, std::string body) {
    AssetResponse r;
    r.status = status;
    // An empty body leaves both headers out, which makes the result the same as that of
    // StatusOnly.
    if (!body.empty()) {
        r.SetHeader("Content-Type", "text/plain; charset=utf-8");
        r.SetHeader("Content-Length", std::to_string(body.size()));
        r.body = std::move(body);
    }
    return r;
}

}  // namespace

// The first match wins, and a missing header looks the same as an empty one. The view refers to
// the value inside the list, so the list must outlive it.
std::string_view HeaderValue(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (EqualIgnoringCase(key, name)) return value;
    }
    return {};
}

void AssetResponse::SetHeader(std::string name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (EqualIgnoringCase(key, name)) {
            // Only the value changes; the name keeps its first spelling. Later code relies on this
            // replacement, for example when Content-Type turns from the asset's type into the
            // multipart one.
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 412: return "Precondition Failed";
        case 416: return "Requested Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return "";
    }
}

// Resolves the path piece by piece without touching the tree: "/a/./b/../c" becomes "a/c", and "/"
// becomes ".". The result has no leading or trailing slash and no ".." part, so it cannot climb
// above the root. Because the trailing slash is lost, ServeFile looks for it in the original path.
std::string CleanAssetPath(std::string_view urlPath) {
    std::vector<std::string_view> parts;
    std::string_view rest = urlPath;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return ".";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

Result<std::unique_ptr<AssetServer>> AssetServer::Create(const AssetTree& assets, std::string_view assetsName,
                                                         std::string origin, std::string bindingsStatement,
                                                         Logger& logger) {
    std::string root = ".";
    // An index.html at the top keeps the root at ".". Otherwise the folder of a nested one becomes
    // the root, and request paths are then resolved inside that folder.
    if (assets.Stat("index.html") != AssetTree::Kind::File) {
        std::optional<std::string> best;
        for (const std::string& path : assets.Files()) {
            if (!path.ends_with("/index.html")) continue;
            // The shortest full path wins, measured in characters and not in folder depth, and the
            // first found wins a tie. Of "frontend/dist/index.html" and "web/index.html" the
            // second is chosen, giving the root "web".
            if (!best || path.size() < best->size()) best = path;
        }
        if (!best) return fail(fmt::format("no index.html could be found in the embedded assets ({})", assetsName));
        root = best->substr(0, best->size() - std::string_view("/index.html").size());
    }
    // The bindings statement is placed ahead of the runtime script, so it runs first when the page
    // loads the joined text.
    std::string runtime = std::move(bindingsStatement);
    runtime += RuntimeScript();
    return std::unique_ptr<AssetServer>(new AssetServer(assets.Sub(root), std::move(origin), std::move(runtime), logger));
}

std::optional<AssetResponse> AssetServer::Serve(const AssetRequest& request) {
    auto parsed = boost::urls::parse_uri(request.uri);
    if (!parsed) {
        logger_.Errorf("[AssetServer] Unable to parse equest uri {}: {}", request.uri, parsed.error().message());
        return std::nullopt;
    }
    // The origin is rebuilt from scheme, host and port, so a request that names a port differs
    // from an origin without one. A request for another origin gets no response at all, as does a
    // URI that cannot be parsed.
    std::string requestOrigin = parsed->scheme();
    requestOrigin += "://";
    requestOrigin += parsed->encoded_host_and_port();
    if (!EqualIgnoringCase(requestOrigin, origin_)) return std::nullopt;

    // path() has percent escapes decoded, so "%2e%2e" reaches CleanAssetPath as ".." and is
    // resolved there. The query is not part of it and has no effect on which asset is found.
    AssetResponse response = ServePath(request, parsed->path());
    // What a response writer does for a handler that leaves parts out.
    if (response.status == 0 && response.body.empty() && response.headers.empty()) {
        response.status = 501;
    } else if (response.status == 0) {
        response.status = 200;
    }
    // Catches bodies whose type could not be told from the name. A 206 is left out because its
    // body may start in the middle of a file, where sniffing would judge a fragment.
    if (!response.body.empty() && response.Header("Content-Type").empty() && response.status != 206) {
        std::string sniffed = SniffContentType(response.body);
        response.SetHeader("Content-Type", sniffed.empty() ? "application/octet-stream" : sniffed);
    }
    response.reason = ReasonPhrase(response.status);
    return response;
}

AssetResponse AssetServer::ServePath(const AssetRequest& request, std::string_view path) {
    // Tested before the path, so a WebSocket upgrade gets 501 whatever it asks for.
    if (EqualIgnoringCase(Trim(HeaderValue(request.headers, "Upgrade")), "websocket")) return StatusOnly(501);
    // The two scripts come from memory and are matched before the tree is consulted, so an asset
    // stored under either path is not reached.
    if (path == "/zarvo/ipc.js") return Blob(path, IpcScript());
    if (path == "/zarvo/runtime.js") return Blob(path, runtimeScript_);
    if (path.empty() || path == "/" || path == "/index.html") {
        // The page is rewritten whole: ranges and validators of the stored file do not apply to it.
        AssetRequest plain{request.method, request.uri, {}};
        AssetResponse scratch = ServeFile(plain, "/index.html");
        AssetResponse response;
        response.headers = scratch.headers;
        if (scratch.status == 200) {
            auto html = RewriteIndexHtml(scratch.body);
            if (!html) {
                logger_.Errorf("[AssetServer] Unable to processIndexHTML {}", html.error().message());
                return ErrorResponse(500, html.error().message());
            }
            // The rewritten page is new content: its length and validator are its own.
            std::erase_if(response.headers, [](const auto& h) {
                return EqualIgnoringCase(h.first, "ETag") || EqualIgnoringCase(h.first, "Accept-Ranges");
            });
            return Blob("index.html", *html, std::move(response));
        }
        // Blob sets the status to 200, so the built-in page is delivered as a normal page and not
        // as a 404. Other results, such as 405 for a method other than GET, pass through below.
        if (scratch.status == 404) return Blob("index.html", kNotFoundPage, std::move(response));
        response.status = scratch.status;
        return response;
    }
    return ServeFile(request, path);
}

AssetResponse AssetServer::ServeFile(const AssetRequest& request, std::string_view urlPath) {
    if (!EqualIgnoringCase(request.method, "GET")) return StatusOnly(405);
    const std::string file = CleanAssetPath(urlPath);
    logger_.Debugf("[AssetHandler] Handling request '{}' (file='{}')", urlPath, file);

    std::string name = file;
    switch (tree_.Stat(file)) {
        case AssetTree::Kind::Missing:
            return StatusOnly(404);
        case AssetTree::Kind::Folder: {
            // A page in a folder resolves its relative links against the request path, so "/docs"
            // and "/docs/" would lead to different files; only the form with the slash is served.
            if (!urlPath.ends_with('/')) {
                const std::string error =
                    "a directory has been requested without a trailing slash, please add a trailing slash to your request";
                logger_.Errorf("[AssetHandler] Unable to handle request '{}': {}", urlPath, error);
                return ErrorResponse(500, error);
            }
            // A folder stands for its index page: "/docs/" becomes "docs/index.html", and the root
            // folder "." becomes plain "index.html".
            name = file == "." ? "index.html" : file + "/index.html";
            if (tree_.Stat(name) != AssetTree::Kind::File) return StatusOnly(404);
            break;
        }
        case AssetTree::Kind::File:
            // CleanAssetPath has dropped the slash, so without this test "/app.js/" would be
            // served as "app.js".
            if (urlPath.ends_with('/')) {
                const std::string error =
                    "a file has been requested with a trailing slash, please remove the trailing slash from your request";
                logger_.Errorf("[AssetHandler] Unable to handle request '{}': {}", urlPath, error);
                return ErrorResponse(500, error);
            }
            break;
    }
    // Read can be dereferenced because both ways to this point have seen Stat report name as a
    // file.
    const std::string_view content = *tree_.Read(name);
    AssetResponse response;
    // The type is set before ServeContent runs, which copies it into the parts of a multipart
    // answer and removes it for a 304. An empty result sets no header and leaves the choice to the
    // sniffing in Serve.
    if (std::string type = mimeTypes_.Get(name, content.substr(0, 512)); !type.empty()) {
        response.SetHeader("Content-Type", std::move(type));
    }
    ServeContent(request, content, response);
    return response;
}

// Sends bytes whole with status 200, replacing whatever status and length the passed response had.
// Its other headers are kept, and a Content-Type already present wins over the one derived from
// name and bytes.
AssetResponse AssetServer::Blob(std::string_view name, std::string_view bytes, AssetResponse response) {
    response.SetHeader("Content-Length", std::to_string(bytes.size()));
    if (response.Header("Content-Type").empty()) response.SetHeader("Content-Type", mimeTypes_.Get(name, bytes));
    response.status = 200;
    response.body.assign(bytes);
    return response;
}

}  // namespace morvik::shell
