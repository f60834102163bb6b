// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/registry.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "morvik/platform/fd_io.hpp"

namespace morvik::platform {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A quoted string at the start of text: its content (unescaped) and the rest after the quote.
std::optional<std::pair<std::string, std::string_view>> quoted(std::string_view text) {
    if (text.empty() || text.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return std::pair{out, text.substr(i + 1)};
        if (c == '\\') {
            // A backslash may stand only before another backslash or a quote; before anything
            // else, or at the very end, it rejects the string.
            if (i + 1 == text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) return std::nullopt;
            out += text[++i];
            continue;
        }
        out += c;
    }
    return std::nullopt;  // no closing quote
}

using Keys = std::map<std::string, std::map<std::string, std::string>>;

Result<Keys> parseHive(const std::string& file, const std::string& content) {
    Keys keys;
    // Points into keys. Nodes of a std::map stay in place, so adding more keys does not invalidate
    // it.
    std::map<std::string, std::string>* current = nullptr;
    std::istringstream lines(content);
    std::string line;
    int number = 0;
    const auto bad = [&](std::string_view why) {
        return fail(fmt::format("registry file {} is corrupt at line {}: {}", file, number, why));
    };
    while (std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The byte order mark goes first, so that the header line or a key right behind it is
        // still recognized.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        if (line.empty() || line.front() == ';') continue;
        if (number == 1 && line == "Windows Registry Editor Version 5.00") continue;
        if (line.front() == '[') {
            // The shortest name allowed has one character, as in [a]; an empty [] is refused.
            if (line.back() != ']' || line.size() < 3) return bad("unterminated key name");
            // A key that appears again continues the same entry, and a value name given twice
            // keeps the later value.
            current = &keys[lower(std::string_view(line).substr(1, line.size() - 2))];
            continue;
        }
        if (current == nullptr) return bad("value outside a key");
        auto name = quoted(line);
        if (!name || !name->second.starts_with('=')) return bad("expected \"name\"=\"value\"");
        // For "Path"="C:\\x" the rest after the name is ="C:\\x"; skipping the equals sign leaves
        // the value C:\x. Nothing may follow its closing quote, not even a space.
        auto value = quoted(name->second.substr(1));
        if (!value || !value->second.empty()) return bad("expected a quoted value");
        (*current)[lower(name->first)] = value->first;
    }
    // A file cut off in the middle of its last line is half-written, not a shorter registry.
    if (!content.empty() && content.back() != '\n') {
        return fail(fmt::format("registry file {} is corrupt: its last line is incomplete", file));
    }
    return keys;
}

}  // namespace

std::string HiveFile(Hive hive) {
    if (hive == Hive::LocalMachine) {
        if (const char* file = std::getenv("MORVIK_MACHINE_REGISTRY"); file != nullptr && *file != '\0') return file;
        return "/etc/morvik/machine.reg";
    }
    if (const char* file = std::getenv("MORVIK_USER_REGISTRY"); file != nullptr && *file != '\0') return file;
    // Only an absolute XDG_CONFIG_HOME is used; anything else falls through to HOME.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        return std::string(config) + "/morvik/user.reg";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/morvik/user.reg";
}

Result<std::string> RegistryKey::GetStringValue(std::string_view name) const {
    const auto it = values_.find(lower(name));
    if (it == values_.end()) return fail(fmt::format("registry value \"{}\" not found", name));
    return it->second;
}

Result<RegistryKey> OpenRegistryKey(Hive hive, std::string_view path) {
    const std::string file = HiveFile(hive);
    // Binary mode hands the bytes over unchanged; parseHive strips carriage returns itself.
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("cannot open registry file {}: {}", file, ErrnoText(errno)));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return fail(fmt::format("cannot read registry file {}", file));
    auto keys = parseHive(file, content.str());
    if (!keys) return std::unexpected(keys.error());
    const auto it = keys->find(lower(path));
    if (it == keys->end()) return fail(fmt::format("registry key {} not found", path));
    RegistryKey key;
    key.values_ = it->second;
    return key;
}

}  // namespace morvik::platform
