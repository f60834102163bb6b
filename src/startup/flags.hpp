// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace morvik::app {

// Command-line flags in the single-dash style: -flag, -flag=value, -flag value, bare boolean
// (-flag), and the same with two dashes. Parsing stops at the first non-flag argument or "--".
class FlagSet {
public:
    explicit FlagSet(std::string programName);

    void Bool(const std::string& name, bool* target, bool defaultValue, const std::string& usage);
    void String(const std::string& name, std::string* target, const std::string& defaultValue,
                const std::string& usage);
    void Int(const std::string& name, int* target, int defaultValue, const std::string& usage);

    enum class Outcome { ok, help, error };
    struct ParseResult {
        Outcome outcome = Outcome::ok;
        std::string message;            // error text, without the usage
        std::vector<std::string> rest;  // arguments after the flags
    };
    // Parses the arguments after the program name.
    ParseResult Parse(const std::vector<std::string>& args);

    // "Usage of <program>:" and one entry per flag, in name order.
    [[nodiscard]] std::string Usage() const;

private:
    struct Flag {
        std::string name;
        std::string usage;
        std::string defaultText;
        std::variant<bool*, std::string*, int*> target;
    };
    const Flag* find(const std::string& name) const;

    std::string program_;
    std::vector<Flag> flags_;
};

// Parses a boolean the way the flag syntax accepts it: 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBool(const std::string& text, bool* out);

// The agent's start-up options after the flag treatments.
struct StartupOptions {
    bool noSSL = false;
    std::string host;
    std::string agentHostName;
    std::string mode;
};

// Removes every blank character.
std::string StripSpaces(const std::string& text);

// Declares the agent's four flags, parses them and applies their treatments. On help or a bad
// command line, the usage (and the error) is in `message` and the exit code is 0 or 2.
struct StartupParse {
    StartupOptions options;
    bool exit = false;
    int exitCode = 0;
    std::string message;
};
// `declareMore` adds the flags of one edition (the console's) beside the four shared ones.
StartupParse ParseStartupFlags(const std::string& programName, const std::vector<std::string>& args,
                               const std::string& defaultHost,
                               const std::function<void(FlagSet&)>& declareMore = nullptr);

}  // namespace morvik::app
