// SPDX-License-Identifier: Apache-2.0
// Content types: by extension, libmagic, HTTP content sniffing.

#include <magic.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "morvik/shell/asset_server.hpp"

namespace morvik::shell {

namespace {

// Finds the content type of a file from its path and first bytes. MimeTypes::Get settles two
// extensions at once, then tries its cache, libmagic through FromMagic, and SniffContentType, in
// that order. The last two answer with an empty string when they cannot tell, which moves Get on
// to the next step and in the end to a generic binary type. Get holds its lock across the cache
// and the libmagic call.
std::string_view Extension(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    // A separator after the last dot means the dot belongs to a folder: "a.b/file" has no
    // extension.
    if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
    return path.substr(dot);
}

// libmagic is not thread-safe; one handle, used under the caller's lock.
magic_t MagicHandle() {
    // Built on first use and kept. If the database cannot be loaded, the handle stays null from
    // then on and FromMagic leaves the answer to sniffing.
    static const std::unique_ptr<magic_set, decltype(&magic_close)> handle = [] {
        std::unique_ptr<magic_set, decltype(&magic_close)> h(magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING),
                                                             &magic_close);
        if (h && magic_load(h.get(), nullptr) != 0) h.reset();
        return h;
    }();
    return handle.get();
}

// libmagic's answer as a content type for the web view; empty when it only knows "some bytes".
std::string FromMagic(std::string_view bytes) {
    if (bytes.empty()) return {};
    magic_t m = MagicHandle();
    if (m == nullptr) return {};
    const char* raw = magic_buffer(m, bytes.data(), bytes.size());
    if (raw == nullptr) return {};
    const std::string_view answer(raw);
    const auto semi = answer.find(';');
    const std::string_view type = answer.substr(0, semi);
    if (type.empty() || type == "application/octet-stream" || type.ends_with("x-empty")) return {};
    std::string_view charset;
    // For "text/html; charset=us-ascii" the type ends at position 9 and the charset is what
    // follows "=". ASCII then maps to UTF-8, giving "text/html; charset=utf-8".
    if (semi != std::string_view::npos) {
        charset = answer.substr(semi + 1);
        if (auto eq = charset.find('='); eq != std::string_view::npos) charset = charset.substr(eq + 1);
    }
    // A charset is kept only for text types; for an image libmagic's "binary" would mean nothing
    // to the web view.
    if (!type.starts_with("text/")) return std::string(type);
    // ASCII is UTF-8; the page's text files are written in UTF-8.
    if (charset.empty() || charset == "us-ascii" || charset == "utf-8" || charset == "binary") {
        return std::string(type) + "; charset=utf-8";
    }
    return std::string(type) + "; charset=" + std::string(charset);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // The size test must come first, as std::equal reads prefix.size() characters of text.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
}

bool IsWhite(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

}  // namespace

std::string SniffContentType(std::string_view bytes) {
    // Bytes past the first 512 never change the answer, however much the caller passes.
    if (bytes.size() > 512) bytes = bytes.substr(0, 512);
    std::string_view trimmed = bytes;
    while (!trimmed.empty() && IsWhite(trimmed.front())) trimmed.remove_prefix(1);

    // HTML: a known tag name followed by a space or ">".
    static constexpr std::array<std::string_view, 17> htmlTags = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A",            "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    for (std::string_view tag : htmlTags) {
        // The character after the name must end it, or "<A" would also match "<article>". For
        // "<body>", "<B" fails on the "o" and "<BODY" then matches with ">". The size comparison
        // keeps the index in range.
        if (StartsWithIgnoringCase(trimmed, tag) && trimmed.size() > tag.size() &&
            (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
            return "text/html; charset=utf-8";
        }
    }
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

    struct Signature {
        std::string_view prefix;
        std::string_view type;
    };
    // Prefixes that hold a zero byte need an explicit length, because a string_view made from a
    // plain literal stops at the first zero. The "\x00" "asm" literal is split since "a" would
    // otherwise be read as another hex digit.
    static constexpr std::array<Signature, 16> signatures = {{
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"\xFE\xFF", "text/plain; charset=utf-16be"},
        {"\xFF\xFE", "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
        {"BM", "image/bmp"},
        {std::string_view("\x00" "asm", 4), "application/wasm"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"PK\x03\x04", "application/zip"},
        {"\x1F\x8B\x08", "application/x-gzip"},
    }};
    // Signatures are matched against the untrimmed bytes, as they must stand at the very start.
    for (const auto& s : signatures) {
        if (bytes.starts_with(s.prefix)) return std::string(s.type);
    }
    // Bytes 4 to 7 of a RIFF file hold its size, so the format name is looked for at offset 8; 8 +
    // 6 gives the minimum of 14.
    if (bytes.size() >= 14 && bytes.starts_with("RIFF") && bytes.substr(8, 6) == "WEBPVP") return "image/webp";

    // Text when no byte is a binary control character.
    const bool binary = std::any_of(bytes.begin(), bytes.end(), [](char ch) {
        // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed, and so are all
        // bytes from 0x80 up.
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    });
    if (!bytes.empty() && !binary) return "text/plain; charset=utf-8";
    return {};
}

std::string MimeTypes::Get(std::string_view path, std::string_view firstBytes) {
    const std::string_view ext = Extension(path);
    // Decided by name alone, before the lock. The match is case-sensitive, so ".JS" is judged by
    // its content.
    if (ext == ".js") return "application/javascript";
    if (ext == ".css") return "text/css; charset=utf-8";

    const std::scoped_lock guard(lock_);
    // The key is the path only: once a type is stored, firstBytes is ignored for that path.
    if (auto it = cache_.find(std::string(path)); it != cache_.end()) return it->second;
    std::string type = FromMagic(firstBytes);
    if (type.empty()) type = SniffContentType(firstBytes);
    if (type.empty()) type = "application/octet-stream";
    cache_.emplace(std::string(path), type);
    return type;
}

}  // namespace morvik::shell
