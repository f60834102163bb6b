// SPDX-License-Identifier: Apache-2.0
// A small mutation fuzzer for the targets in this folder. Each target defines the usual entry point
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// so it also links with libFuzzer (clang -fsanitize=fuzzer) for coverage-guided runs. This driver
// needs nothing but the compiler: it runs every seed of the corpus, then mutates seeds at random
// (bit flips, interesting bytes, insertions, deletions, repeats, splices and dictionary tokens)
// until its time is up. The sanitizers of the build turn a fault into a crash; the input that
// caused it is written to <name>.crash in the working folder first.
//
//   fuzz_<name> [-seconds=N] [-seed=N] [-max_len=N] [-dict=FILE] CORPUS_DIR_OR_FILE...
//
// Files given instead of folders are replayed once each (to reproduce a finding).

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// The input under test, kept where a crash handler can reach it without allocating.
const char* gCurrentData = nullptr;
std::size_t gCurrentSize = 0;
char gCrashPath[4096] = "fuzz.crash";

void writeCurrentInput() {
    if (gCurrentData == nullptr) return;
    const int fd = ::creat(gCrashPath, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < gCurrentSize) {
        const ssize_t n = ::write(fd, gCurrentData + done, gCurrentSize - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    static constexpr char note[] = "fuzz: the input of the crash is in ";
    (void)!::write(STDERR_FILENO, note, sizeof note - 1);
    (void)!::write(STDERR_FILENO, gCrashPath, std::strlen(gCrashPath));
    (void)!::write(STDERR_FILENO, "\n", 1);
}

void onFatalSignal(int sig) {
    writeCurrentInput();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void run(const Bytes& input) {
    gCurrentData = input.data();
    gCurrentSize = input.size();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    gCurrentData = nullptr;
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A dictionary file: one token per line, written as a C string literal's content (\n, \xNN, \\).
std::vector<Bytes> readDictionary(const fs::path& path) {
    std::vector<Bytes> tokens;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        Bytes token;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                token += line[i];
                continue;
            }
            const char next = line[++i];
            if (next == 'n') {
                token += '\n';
            } else if (next == 'x' && i + 2 < line.size()) {
                token += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                token += next;
            }
        }
        tokens.push_back(token);
    }
    return tokens;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t maxLen, std::vector<Bytes> dictionary)
        : rng_(seed), maxLen_(maxLen), dictionary_(std::move(dictionary)) {}

    Bytes mutate(Bytes input, const std::vector<Bytes>& corpus) {
        const int steps = 1 + static_cast<int>(below(8));
        for (int i = 0; i < steps; ++i) step(input, corpus);
        if (input.size() > maxLen_) input.resize(maxLen_);
        return input;
    }

    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

private:
    void step(Bytes& s, const std::vector<Bytes>& corpus) {
        static constexpr unsigned char interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, '"', '\\', '{', '}',
                                                        '[',  ']',  ',',  ':',  '/',  '.', '%',  '\n', 0xD0};
        switch (below(9)) {
            case 0:  // flip a bit
                if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1U << below(8));
                break;
            case 1:  // an interesting byte
                if (!s.empty()) s[below(s.size())] = static_cast<char>(interesting[below(sizeof interesting)]);
                break;
            case 2:  // insert random bytes
                s.insert(below(s.size() + 1), randomBytes(1 + below(8)));
                break;
            case 3:  // delete a range
                if (!s.empty()) {
                    const std::size_t at = below(s.size());
                    s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 16)));
                }
                break;
            case 4:  // repeat a range
                if (!s.empty()) {
                    const std::size_t at = below(s.size());
                    const Bytes part = s.substr(at, 1 + below(std::min<std::size_t>(s.size() - at, 32)));
                    const std::size_t times = 1 + below(64);
                    for (std::size_t i = 0; i < times && s.size() < maxLen_; ++i) s.insert(at, part);
                }
                break;
            case 5:  // splice with another input
                if (!corpus.empty()) {
                    const Bytes& other = corpus[below(corpus.size())];
                    const std::size_t from = below(other.size() + 1);
                    s = s.substr(0, below(s.size() + 1)) + other.substr(from);
                }
                break;
            case 6:
            case 7:  // a dictionary token
                if (!dictionary_.empty()) s.insert(below(s.size() + 1), dictionary_[below(dictionary_.size())]);
                break;
            default:  // truncate
                if (!s.empty()) s.resize(below(s.size()));
                break;
        }
    }

    Bytes randomBytes(std::size_t n) {
        Bytes out(n, '\0');
        for (auto& c : out) c = static_cast<char>(below(256));
        return out;
    }

    std::mt19937_64 rng_;
    std::size_t maxLen_;
    std::vector<Bytes> dictionary_;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::uint64_t seed = std::random_device{}();
    std::size_t maxLen = 64 * 1024;
    std::vector<Bytes> dictionary;
    std::vector<fs::path> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("-seconds=")) {
            seconds = std::stod(std::string(arg.substr(9)));
        } else if (arg.starts_with("-seed=")) {
            seed = std::stoull(std::string(arg.substr(6)));
        } else if (arg.starts_with("-max_len=")) {
            maxLen = std::stoul(std::string(arg.substr(9)));
        } else if (arg.starts_with("-dict=")) {
            dictionary = readDictionary(std::string(arg.substr(6)));
        } else if (arg.starts_with("-")) {
            std::cerr << "fuzz: unknown flag " << arg << "\n";
            return 2;
        } else {
            paths.emplace_back(arg);
        }
    }
    const std::string name = fs::path(argv[0]).filename().string();
    std::snprintf(gCrashPath, sizeof gCrashPath, "%s.crash", name.c_str());
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(writeCurrentInput);
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, onFatalSignal);

    std::vector<Bytes> corpus;
    bool replayOnly = !paths.empty();
    for (const auto& path : paths) {
        if (fs::is_directory(path)) {
            replayOnly = false;
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) corpus.push_back(readFile(file));
        } else {
            corpus.push_back(readFile(path));
        }
    }
    if (corpus.empty()) corpus.emplace_back();

    std::uint64_t executions = 0;
    for (const auto& input : corpus) {
        run(input);
        ++executions;
    }
    if (!replayOnly) {
        Mutator mutator(seed, maxLen, std::move(dictionary));
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 64; ++i) {
                run(mutator.mutate(corpus[mutator.below(corpus.size())], corpus));
                ++executions;
            }
        }
    }
    std::cout << "fuzz " << name << ": " << executions << " executions, " << corpus.size() << " seeds, seed "
              << seed << ", no finding\n";
    return 0;
}
