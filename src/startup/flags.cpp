// SPDX-License-Identifier: Apache-2.0
#include "flags.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace morvik::app {

FlagSet::FlagSet(std::string programName) : program_(std::move(programName)) {}

void FlagSet::Bool(const std::string& name, bool* target, bool defaultValue, const std::string& usage) {
    *target = defaultValue;
    // The target already holds its default here, so a flag absent from the command line needs no
    // later step; the text form serves the usage.
    flags_.push_back({name, usage, defaultValue ? "true" : "false", target});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& defaultValue,
                     const std::string& usage) {
    *target = defaultValue;
    flags_.push_back({name, usage, defaultValue, target});
}

void FlagSet::Int(const std::string& name, int* target, int defaultValue, const std::string& usage) {
    *target = defaultValue;
    flags_.push_back({name, usage, std::to_string(defaultValue), target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
    // The first of two flags declared under one name wins. The returned pointer refers into the
    // vector, so a later declaration can invalidate it.
    const auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    return it == flags_.end() ? nullptr : &*it;
}

bool ParseBool(const std::string& text, bool* out) {
    static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(yes.begin(), yes.end(), text) != yes.end()) {
        *out = true;
        return true;
    }
    if (std::find(no.begin(), no.end(), text) != no.end()) {
        *out = false;
        return true;
    }
    // An unknown spelling leaves *out as it was.
    return false;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
    ParseResult result;
    std::size_t i = 0;
    // Returns a copy of the result with `rest` still empty. Flags handled before the bad one keep
    // the values already written to their targets.
    const auto error = [&](std::string message) {
        result.outcome = Outcome::error;
        result.message = std::move(message);
        return result;
    };
    while (i < args.size()) {
        const std::string& arg = args[i];
        // The size test makes a lone "-" or an empty string a plain argument and keeps arg[1] in
        // range below.
        if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: the rest are arguments
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags
                ++i;
                break;
            }
        }
        // Step past the flag first, so that args[i] below is the candidate for its value.
        ++i;
        std::string name = arg.substr(dashes);
        // Catches what is left after the dashes: "---hst=x" leaves "-hst=x" and "-=x" leaves "=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);

        bool hasValue = false;
        std::string value;
        // Only the first '=' splits, so "-hst=a=b" gives the value "a=b". The value is copied out
        // before the name is cut.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const Flag* flag = find(name);
        if (flag == nullptr) {
            // Help is recognised only after the lookup fails, so a declared flag named "h" or
            // "help" takes precedence.
            if (name == "help" || name == "h") {
                result.outcome = Outcome::help;
                return result;
            }
            return error("flag provided but not defined: -" + name);
        }
        // Booleans are settled before the step that takes the next argument, so "-noSSL false"
        // sets true and leaves "false" to end the flags.
        if (auto* const* boolTarget = std::get_if<bool*>(&flag->target)) {
            if (hasValue) {
                if (!ParseBool(value, *boolTarget)) {
                    return error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
                }
            } else {
                **boolTarget = true;
            }
            continue;
        }
        if (!hasValue) {
            // A text flag takes the next argument as its value, whatever it looks like.
            if (i >= args.size()) return error("flag needs an argument: -" + name);
            value = args[i++];
        }
        if (auto* const* intTarget = std::get_if<int*>(&flag->target)) {
            int parsed = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            // from_chars stops at the first character it cannot use, so "3x" parses as 3 and only
            // the end check rejects it; ec reports overflow and text without digits. The local
            // variable keeps the target unchanged on failure.
            if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
                return error(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
            }
            **intTarget = parsed;
            continue;
        }
        *std::get<std::string*>(flag->target) = value;
    }
    result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return result;
}

std::string FlagSet::Usage() const {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(&f);
    // Sorting pointers leaves the declaration order of the table alone and lets this method stay
    // const.
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out = fmt::format("Usage of {}:\n", program_);
    for (const Flag* f : sorted) {
        const bool isString = std::holds_alternative<std::string*>(f->target);
        const bool isInt = std::holds_alternative<int*>(f->target);
        out += fmt::format("  -{}{}\n    \t{}", f->name, isString ? " string" : isInt ? " int" : "", f->usage);
        if (isString && !f->defaultText.empty()) {
            out += fmt::format(" (default \"{}\")", f->defaultText);
        } else if (isInt && f->defaultText != "0") {
            // Zero, like false and the empty string, counts as the plain default and is not shown.
            out += fmt::format(" (default {})", f->defaultText);
        } else if (!isString && !isInt && f->defaultText == "true") {
            out += " (default true)";
        }
        out += "\n";
    }
    return out;
}

std::string StripSpaces(const std::string& text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c != ' '; });
    return out;
}

StartupParse ParseStartupFlags(const std::string& programName, const std::vector<std::string>& args,
                               const std::string& defaultHost, const std::function<void(FlagSet&)>& declareMore) {
    StartupParse parsed;
    StartupOptions& o = parsed.options;
    FlagSet flags(programName);
    flags.Bool("noSSL", &o.noSSL, false, "задать наличие ssl");
    flags.String("hst", &o.host, defaultHost, "задать хост");
    flags.String("agentHstName", &o.agentHostName, "", "задать имя агента для сервера");
    flags.String("mode", &o.mode, "", "параметр для запуска в режиме тестирования (fake; keyless; test)");
    if (declareMore) declareMore(flags);

    const auto result = flags.Parse(args);
    switch (result.outcome) {
        case FlagSet::Outcome::help:
            parsed.exit = true;
            parsed.exitCode = 0;
            parsed.message = flags.Usage();
            return parsed;
        case FlagSet::Outcome::error:
            parsed.exit = true;
            parsed.exitCode = 2;
            parsed.message = result.message + "\n" + flags.Usage();
            return parsed;
        case FlagSet::Outcome::ok:
            break;
    }
    // Runs after a successful parse only. Inner spaces go too, so "  host .example:8080 " becomes
    // "host.example:8080", and a host of nothing but spaces falls back to the default. The agent
    // name keeps its spaces.
    o.host = StripSpaces(o.host);
    if (o.host.empty()) o.host = defaultHost;
    o.mode = StripSpaces(o.mode);
    if (o.mode.empty()) o.mode = "avcmut4";
    return parsed;
}

}  // namespace morvik::app
