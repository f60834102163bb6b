// SPDX-License-Identifier: Apache-2.0
// End-to-end figures of the agent core (InitLib + Controller + command loop, test provider) against
// morvik-devservice over loopback, each divided by a baseline measured in the same run:
//  - "heathcheck" round trips per second with 1, 16 and 256 commands in flight, against a bare
//    Beast WebSocket echo server and client doing the same round trips;
//  - the time of one "get_signature" with a 1 KiB, 1 MiB and 64 MiB document, against the least
//    the same bytes need: Base64-decode, write to a file, read back, Base64-encode;
//  - the agent's peak resident-memory growth during the 64 MiB signing, against the message size;
//  - the time per document of one "get_batch_signatures" of 1,000 documents of 4 KiB (password
//    supplied), against the time per command of 1,000 "get_signature" of the same documents sent
//    one after another;
//  - morvik-console as a process with a saved login, on a pseudo-terminal: the time from its exec
//    to the service's receiving its "get_user" (startup_to_listening_console_ms, absolute), and
//    the context switches of all its threads per second over 30 s while connected and idle
//    (idle_wakeups_per_s_console; the target is 0);
//  - the windowed morvik the same way, on a private X server with a window manager and a session
//    bus of this run's own (startup_to_listening_window_ms, the median of three starts;
//    idle_wakeups_per_s_window, the agent process's own threads; WebKit's processes as detail);
//  - the time of one "get_signature" of 1 MiB by a second agent in mode "pkcs11" (a SoftHSM2 RSA
//    key made by scripts/demo-tokens), against `openssl cms -sign` of the same file with the same
//    key through libp11's PKCS#11 engine.
// Every figure is printed as one line "figure NAME VALUE"; the lines between them are detail.
// Run: cmake --preset release && cmake --build --preset release --target agent_bench && build/release/bench/agent_bench
// (optionally followed by the groups to run: health, signing, batch, pkcs11, idle, window).

#include <fcntl.h>
#include <time.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent_harness.hpp"
#include "commands.hpp"
#include "console_process.hpp"
#include "dev_service.hpp"
#include "heap.hpp"
#include "morvik/core/base64.hpp"
#include "morvik/core/conf_settings.hpp"
#include "morvik/core/files.hpp"
#include "morvik/core/status.hpp"
#include "morvik/crypto/fake_provider.hpp"
#include "morvik/testing/desktop_session.hpp"
#include "morvik/testing/support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using morvik::testing::AgentHarness;
using morvik::testing::DevService;
using namespace std::chrono_literals;

const std::string kHealthCheck = R"({"cmd":"heathcheck"})";

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "agent_bench: %s\n", why.c_str());
    std::exit(1);
}

void figure(const std::string& name, double value) {
    std::printf("figure %s %.3f\n", name.c_str(), value);
    std::fflush(stdout);
}

template <class... Args>
void detail(fmt::format_string<Args...> text, Args&&... args) {
    std::printf("  %s\n", fmt::format(text, std::forward<Args>(args)...).c_str());
    std::fflush(stdout);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

template <class T>
T percentile(std::vector<T> values, double p) {
    if (values.empty()) return T{};
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

// ---- Round trips -------------------------------------------------------------------------------

struct RoundTrips {
    double perSecond = 0;
    std::vector<std::int64_t> latenciesUs;
};

// The agent answering "heathcheck": the dev service keeps `inFlight` copies out until `count`
// answers are back.
RoundTrips agentHealthChecks(const DevService& service, std::size_t count, std::size_t inFlight) {
    json::object body{{"text", kHealthCheck},
                      {"count", count},
                      {"in_flight", inFlight},
                      {"timeout_ms", 120000}};
    const auto reply = service.Post("/control/burst", json::serialize(body));
    if (reply.status != 200) die("burst failed: " + reply.body + reply.error);
    const json::value result = reply.Json();
    RoundTrips out;
    const auto answered = result.at("answered").to_number<double>();
    const auto elapsedUs = result.at("elapsed_us").to_number<double>();
    out.perSecond = answered / (elapsedUs / 1e6);
    for (const auto& l : result.at("latencies_us").as_array()) out.latenciesUs.push_back(l.to_number<std::int64_t>());
    return out;
}

// The baseline: a bare Beast echo server on one thread and a client on another keeping `inFlight`
// messages out, over the same loopback, with the same message.
RoundTrips echoRoundTrips(std::size_t count, std::size_t inFlight) {
    asio::io_context serverContext;
    tcp::acceptor acceptor(serverContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        websocket::stream<tcp::socket> ws(acceptor.accept());
        ws.accept();
        beast::flat_buffer buffer;
        for (;;) {
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec) return;
            ws.text(ws.got_text());
            ws.write(buffer.data(), ec);
            if (ec) return;
            buffer.consume(buffer.size());
        }
    });

    asio::io_context clientContext;
    tcp::socket socket(clientContext);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws.text(true);

    RoundTrips out;
    out.latenciesUs.reserve(count);
    std::deque<Clock::time_point> outSince;
    beast::flat_buffer buffer;
    std::size_t sent = 0;
    const auto sendOne = [&] {
        outSince.push_back(Clock::now());
        ws.write(asio::buffer(kHealthCheck));
        ++sent;
    };
    const auto started = Clock::now();
    while (sent < std::min(count, inFlight)) sendOne();
    for (std::size_t answered = 0; answered < count; ++answered) {
        ws.read(buffer);
        buffer.consume(buffer.size());
        const auto now = Clock::now();
        out.latenciesUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - outSince.front()).count());
        outSince.pop_front();
        if (sent < count) sendOne();
    }
    out.perSecond = static_cast<double>(count) / seconds(Clock::now() - started);
    ws.close(websocket::close_code::normal);
    server.join();
    return out;
}

void healthFigures(const DevService& service) {
    struct Run {
        std::size_t inFlight;
        std::size_t count;
    };
    // Warm-up: threads, allocator arenas and the dev service's buffers.
    (void)agentHealthChecks(service, 500, 16);
    (void)echoRoundTrips(500, 16);
    for (const Run run : {Run{1, 3000}, Run{16, 10000}, Run{256, 10000}}) {
        const RoundTrips agent = agentHealthChecks(service, run.count, run.inFlight);
        const RoundTrips echo = echoRoundTrips(run.count, run.inFlight);
        detail("heathcheck, {} in flight, {} round trips: agent {:.0f}/s (p50 {} us, p99 {} us); "
               "echo {:.0f}/s (p50 {} us, p99 {} us)",
               run.inFlight, run.count, agent.perSecond, percentile(agent.latenciesUs, 0.5),
               percentile(agent.latenciesUs, 0.99), echo.perSecond, percentile(echo.latenciesUs, 0.5),
               percentile(echo.latenciesUs, 0.99));
        figure(fmt::format("health_{}_vs_echo", run.inFlight), agent.perSecond / echo.perSecond);
    }
}

// ---- The test provider, timed --------------------------------------------------------------------

// The agent's own test provider, with the time spent inside its signing calls added up, so that a
// figure can tell the provider's share from the agent's own work and the transport.
class TimedProvider final : public morvik::crypto::CryptoProvider {
public:
    using CertificatePtr = morvik::crypto::CertificatePtr;
    template <class T>
    using Outcome = morvik::crypto::Outcome<T>;

    [[nodiscard]] double SigningSeconds() const { return static_cast<double>(signingNs_.load()) / 1e9; }

    morvik::crypto::ProviderResult<CertificatePtr> FindCert(const std::string& id) override {
        return timed([&] { return inner_.FindCert(id); });
    }
    Outcome<std::string> GetAvcmutPath() override { return inner_.GetAvcmutPath(); }
    Outcome<morvik::crypto::CertificateList> GetCertificates(bool reload) override {
        return inner_.GetCertificates(reload);
    }
    Outcome<morvik::crypto::SoftwareVersionStruct> GetVersionSoftware() override {
        return inner_.GetVersionSoftware();
    }
    morvik::crypto::KeyCheck CheckKey(std::stop_token cancel, const std::string& inputPath,
                                      const std::string& outputPath, const std::string& keyId,
                                      const std::string& password) override {
        return inner_.CheckKey(std::move(cancel), inputPath, outputPath, keyId, password);
    }
    void PrepareAvCmUt4() override { inner_.PrepareAvCmUt4(); }
    Outcome<std::string> SignDocument(std::stop_token cancel, const std::string& inputPath,
                                      const std::string& outputPath, const std::string& logPath,
                                      const std::string& keyId, const std::string& password) override {
        return timed(
            [&] { return inner_.SignDocument(std::move(cancel), inputPath, outputPath, logPath, keyId, password); });
    }
    Outcome<std::string> SignVerify(std::stop_token cancel, const std::string& documentPath,
                                    const std::string& signaturePath, const std::string& logPath) override {
        return inner_.SignVerify(std::move(cancel), documentPath, signaturePath, logPath);
    }
    morvik::crypto::ProviderVoidResult StopSign() override { return inner_.StopSign(); }
    Outcome<std::string> UpdateCerts(std::stop_token cancel) override { return inner_.UpdateCerts(std::move(cancel)); }

private:
    template <class F>
    auto timed(F&& call) -> decltype(call()) {
        const auto started = Clock::now();
        auto result = call();
        signingNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
        return result;
    }

    morvik::crypto::FakeProvider inner_;
    std::atomic<std::int64_t> signingNs_{0};
};

// ---- Signing -----------------------------------------------------------------------------------

std::string documentOf(std::size_t size, std::uint64_t seed = 0) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(size + seed);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// /proc/<process>/status fields in KiB.
std::int64_t statusKiB(const char* field, const std::string& process = "self") {
    std::ifstream in("/proc/" + process + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
    }
    return -1;
}

// Starts a new peak: the kernel's high-water mark of resident memory is set back to the present.
bool resetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// CPU time (user and system) so far of this whole process, or of the calling thread alone.
double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Signing {
    double seconds = 0;
    // This process's CPU time meanwhile: the agent's threads' work (this thread only waits for
    // the service), which a loaded machine does not stretch as it does the wall-clock time.
    double cpuSeconds = 0;
    std::int64_t peakGrowthBytes = 0;  // -1 when the peak could not be measured
};

// One command sent by the dev service and its answer; the time runs from the frame's sending to the
// answer's arrival, as the service saw them. A failed send or an answer other than "ok" ends the run.
struct Answered {
    json::object answer;
    double seconds = 0;
};

Answered sendTimed(const DevService& service, const std::string& command, const std::string& name, int timeoutMs) {
    const auto reply = service.Post("/control/send?count=1&timeout_ms=" + std::to_string(timeoutMs), command,
                                    std::chrono::seconds(timeoutMs / 1000 + 10));
    if (reply.status != 200) die(name + " failed: " + reply.body.substr(0, 300) + reply.error);
    const json::value result = reply.Json();
    Answered out{result.at("answers").at(0).as_object(),
                 (result.at("received_us").at(0).to_number<double>() - result.at("sent_us").to_number<double>()) / 1e6};
    if (out.answer.at("status") != "ok") die(name + " answered: " + json::serialize(out.answer).substr(0, 300));
    return out;
}

// One "get_signature", with the agent's peak memory growth while it ran.
Signing signOnce(const DevService& service, AgentHarness& agent, const std::string& command) {
    const bool peak = resetPeakRss();
    const std::int64_t before = statusKiB("VmRSS");
    Signing out;
    const double cpuBefore = processCpuSeconds();
    out.seconds = sendTimed(service, command, "get_signature", 120000).seconds;
    if (!agent.WaitCommandsSettled(60s)) die("the signing task did not end");
    out.cpuSeconds = processCpuSeconds() - cpuBefore;
    out.peakGrowthBytes = peak ? (statusKiB("VmHWM") - before) * 1024 : -1;
    return out;
}

struct Baseline {
    double seconds = 0;
    double cpuSeconds = 0;
    double syncSeconds = 0;  // the fsync of the written file alone
};

// The least the same bytes need: decode, write to a file, read back, encode.
Baseline baselineOnce(const std::string& base64, const std::string& folder) {
    Baseline out;
    const std::string path = folder + "/baseline.dat";
    const double cpuBefore = threadCpuSeconds();
    const auto started = Clock::now();
    auto bytes = morvik::core::DecodeBase64(base64);
    if (!bytes) die("baseline decode failed");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("baseline: cannot create " + path);
    for (std::size_t done = 0; done < bytes->size();) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n <= 0) die("baseline write failed");
        done += static_cast<std::size_t>(n);
    }
    std::string back(bytes->size(), '\0');
    for (std::size_t done = 0; done < back.size();) {
        const ssize_t n = ::pread(fd, back.data() + done, back.size() - done, static_cast<off_t>(done));
        if (n <= 0) die("baseline read failed");
        done += static_cast<std::size_t>(n);
    }
    const std::string encoded = morvik::core::EncodeBase64(back);
    out.seconds = seconds(Clock::now() - started);
    out.cpuSeconds = threadCpuSeconds() - cpuBefore;
    if (encoded.size() != base64.size()) die("baseline round trip changed the size");
    const auto syncStarted = Clock::now();
    ::fsync(fd);
    out.syncSeconds = seconds(Clock::now() - syncStarted);
    ::close(fd);
    ::unlink(path.c_str());
    return out;
}

void signingFigures(const DevService& service, AgentHarness& agent) {
    struct Run {
        const char* name;
        std::size_t size;
        int repeats;
    };
    for (const Run run : {Run{"1kib", 1024, 50}, Run{"1mib", 1024 * 1024, 10}, Run{"64mib", 64 * 1024 * 1024, 3}}) {
        std::string command;
        std::string base64;
        {
            const std::string document = documentOf(run.size);
            base64 = morvik::core::EncodeBase64(document);
            command = morvik::testing::SignatureCommand(base64, "1", true, "bench");
        }
        std::vector<double> signing;
        std::vector<double> baseline;
        std::vector<double> syncs;
        std::vector<double> signingCpu;
        std::vector<double> baselineCpu;
        std::int64_t peakGrowth = 0;
        for (int i = 0; i < run.repeats; ++i) {
            const Signing s = signOnce(service, agent, command);
            signing.push_back(s.seconds);
            signingCpu.push_back(s.cpuSeconds);
            peakGrowth = (s.peakGrowthBytes < 0 || peakGrowth < 0) ? -1 : std::max(peakGrowth, s.peakGrowthBytes);
            const Baseline b = baselineOnce(base64, agent.TempFolder().string());
            baseline.push_back(b.seconds);
            baselineCpu.push_back(b.cpuSeconds);
            syncs.push_back(b.syncSeconds);
        }
        const double sign = median(signing);
        const double base = median(baseline);
        detail("get_signature of {} bytes ({} bytes on the wire), median of {}: agent {:.3f} ms, baseline {:.3f} ms "
               "(an fsync of the file would add {:.3f} ms; the agent does none for its temporary document)",
               run.size, command.size(), run.repeats, sign * 1e3, base * 1e3, median(syncs) * 1e3);
        detail("  CPU time, median: agent {:.3f} ms, baseline {:.3f} ms (ratio {:.2f})", median(signingCpu) * 1e3,
               median(baselineCpu) * 1e3, median(signingCpu) / median(baselineCpu));
        figure(fmt::format("sign_{}_vs_baseline", run.name), sign / base);
        if (run.size == 64 * 1024 * 1024) {
            if (peakGrowth < 0) {
                detail("peak resident memory: /proc/self/clear_refs cannot be written here");
            } else {
                detail("peak resident-memory growth {:.1f} MiB for a {:.1f} MiB message (largest of {})",
                       static_cast<double>(peakGrowth) / (1 << 20), static_cast<double>(command.size()) / (1 << 20),
                       run.repeats);
                figure("sign_64mib_peak_rss_vs_message",
                       static_cast<double>(peakGrowth) / static_cast<double>(command.size()));
            }
        }
        if (!agent.TempFiles().empty()) die("temporary files left behind");
    }
}


// ---- Batch against single signings -------------------------------------------------------------

struct Signings {
    double seconds = 0;          // from the first command's sending to the last answer's arrival, summed
    double providerSeconds = 0;  // inside the provider's FindCert and SignDocument
    std::size_t wireBytes = 0;   // the commands' size
};

// One "get_signature" per document, each sent once the answer of the one before has come back;
// every command's time runs from its sending to its answer's arrival, as the dev service saw them.
Signings singleSignings(const DevService& service, AgentHarness& agent, const TimedProvider& provider,
                        const std::vector<std::string>& documents) {
    if (!agent.WaitCommandsSettled(60s)) die("earlier commands did not end");
    Signings out;
    const double providerBefore = provider.SigningSeconds();
    for (const std::string& base64 : documents) {
        const std::string command = morvik::testing::SignatureCommand(base64, "1", true, "bench");
        out.wireBytes += command.size();
        out.seconds += sendTimed(service, command, "get_signature", 30000).seconds;
    }
    if (!agent.WaitCommandsSettled(60s)) die("the signing tasks did not end");
    out.providerSeconds = provider.SigningSeconds() - providerBefore;
    return out;
}

// All documents in one "get_batch_signatures" with the password supplied.
Signings batchSigning(const DevService& service, AgentHarness& agent, const TimedProvider& provider,
                      const std::vector<std::string>& documents) {
    if (!agent.WaitCommandsSettled(60s)) die("earlier commands did not end");
    json::array list;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        list.push_back(json::object{{"id", static_cast<std::int64_t>(i + 1)}, {"doc", documents[i]}});
    }
    const std::string command = json::serialize(json::object{{"cmd", "get_batch_signatures"},
                                                             {"archive_name", "bench.zip"},
                                                             {"agent_cert_id", "1"},
                                                             {"documents_bytes", std::move(list)},
                                                             {"password", "bench"},
                                                             {"is_pass_used", true}});
    Signings out;
    out.wireBytes = command.size();
    const double providerBefore = provider.SigningSeconds();
    const Answered answered = sendTimed(service, command, "get_batch_signatures", 170000);
    const json::array& signatures = answered.answer.at("signatures").as_array();
    if (signatures.size() != documents.size()) die("the batch answered a different number of documents");
    for (const auto& s : signatures) {
        if (s.at("status") != "ok") die("a batch document failed: " + json::serialize(s).substr(0, 300));
    }
    out.seconds = answered.seconds;
    if (!agent.WaitCommandsSettled(60s)) die("the batch task did not end");
    out.providerSeconds = provider.SigningSeconds() - providerBefore;
    return out;
}

// The file work the agent does for one document, done alone in the same folder: the decoded
// document written (not flushed: it lives only while the command runs), the two names for the
// output and the log, the signature written and read back, the three files removed; with
// `saveLogin`, also the saved login written, flushed and renamed into place with its folder
// flushed, as a single signing does after a success when the second of its date has changed.
double fileWorkSeconds(const std::string& folder, const std::string& document, bool saveLogin, int repeats) {
    const std::string signature(1700, 's');
    const auto make = [&](const char* prefix, const char* suffix) {
        std::string name = folder + "/" + prefix + "XXXXXX" + suffix;
        const int fd = ::mkostemps(name.data(), static_cast<int>(std::strlen(suffix)), O_CLOEXEC);
        if (fd < 0) die("file work: cannot create in " + folder);
        return std::pair{fd, name};
    };
    const auto writeAll = [](int fd, const std::string& bytes) {
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("file work: write");
    };
    const auto started = Clock::now();
    for (int i = 0; i < repeats; ++i) {
        auto [in, inName] = make("bench-file.", ".dat");
        writeAll(in, document);
        auto [out, outName] = make("bench-out.", ".p7s");
        auto [log, logName] = make("bench-log.", ".log");
        ::close(out);
        ::close(log);
        out = ::open(outName.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
        writeAll(out, signature);
        ::close(out);
        out = ::open(outName.c_str(), O_RDONLY | O_CLOEXEC);
        std::string back(signature.size(), '\0');
        if (::read(out, back.data(), back.size()) != static_cast<ssize_t>(back.size())) die("file work: read");
        ::close(out);
        ::unlink(logName.c_str());
        ::unlink(outName.c_str());
        ::close(in);
        ::unlink(inName.c_str());
        if (saveLogin) {
            const std::string path = folder + "/bench-login.json";
            const std::string tmp = path + ".tmp";
            const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) die("file work: cannot create " + tmp);
            writeAll(fd, std::string(166, 'j'));
            ::fsync(fd);
            ::close(fd);
            if (::rename(tmp.c_str(), path.c_str()) != 0) die("file work: rename");
            const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::fsync(dir);
            ::close(dir);
        }
    }
    const double total = seconds(Clock::now() - started);
    ::unlink((folder + "/bench-login.json").c_str());
    return total / repeats;
}

void batchFigure(const DevService& service, AgentHarness& agent, const TimedProvider& provider) {
    constexpr std::size_t kDocuments = 1000;
    constexpr std::size_t kSize = 4096;
    std::vector<std::string> documents;
    documents.reserve(kDocuments);
    for (std::size_t i = 0; i < kDocuments; ++i) documents.push_back(morvik::core::EncodeBase64(documentOf(kSize, i)));

    // Warm-up: the first commands of this size pay for threads and allocator growth.
    (void)singleSignings(service, agent, provider, {documents.begin(), documents.begin() + 20});
    const Signings single = singleSignings(service, agent, provider, documents);
    const Signings batch = batchSigning(service, agent, provider, documents);

    // The file system's share, measured alone right after the signings (it varies with the disk's load).
    const std::string folder = agent.TempFolder().string();
    const std::string sample = documentOf(kSize, 0);
    const double singleFiles = fileWorkSeconds(folder, sample, true, 100);
    const double batchFiles = fileWorkSeconds(folder, sample, false, 100);

    const auto n = static_cast<double>(kDocuments);
    const auto describe = [&](const char* what, const Signings& s, double files, const char* fileWork) {
        const double perDoc = s.seconds / n;
        const double providerPerDoc = s.providerSeconds / n;
        const double rest = perDoc - providerPerDoc - files;
        detail("{}: {:.3f} ms per document ({} bytes on the wire in all); in the provider {:.3f} ms ({:.0f}%); "
               "the same file work alone ({}) {:.3f} ms ({:.0f}%); the rest (decoding, "
               "encoding, status messages, task hand-offs, transport) {:.3f} ms ({:.0f}%)",
               what, perDoc * 1e3, s.wireBytes, providerPerDoc * 1e3, 100 * providerPerDoc / perDoc,
               fileWork, files * 1e3, 100 * files / perDoc, rest * 1e3,
               100 * rest / perDoc);
    };
    describe("1000 x get_signature of 4 KiB, one after another", single, singleFiles,
             "temporary files, and the saved login's save with two fsyncs (at most once a second in the agent)");
    describe("get_batch_signatures of 1000 x 4 KiB", batch, batchFiles, "temporary files");
    figure("batch_per_doc_vs_single", (batch.seconds / n) / (single.seconds / n));
}

// ---- An agent process at start and at rest --------------------------------------------------------

// Context switches (voluntary and not) so far of each thread of a process, by thread id.
std::map<std::string, std::int64_t> contextSwitches(pid_t pid) {
    std::map<std::string, std::int64_t> threads;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        std::int64_t total = 0;
        while (std::getline(in, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stoll(line.substr(line.find(':') + 1));
            }
        }
        threads[task.path().filename().string()] = total;
    }
    return threads;
}

// The switches between two samples: each thread's growth, a thread started meanwhile counted
// whole (a thread that ended meanwhile is not seen).
std::int64_t switchesBetween(const std::map<std::string, std::int64_t>& before,
                             const std::map<std::string, std::int64_t>& after) {
    std::int64_t total = 0;
    for (const auto& [tid, count] : after) {
        const auto was = before.find(tid);
        total += count - (was == before.end() ? 0 : was->second);
    }
    return total;
}

// When the service received the first "get_user" since its records were cleared (steady clock,
// microseconds), waiting at most `limit`.
std::optional<std::int64_t> getUserReceivedUs(const DevService& service, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const auto reply = service.Get("/control/messages");
        if (reply.status == 200) {
            const json::value all = reply.Json();
            for (const auto& m : all.at("messages").as_array()) {
                const auto& message = m.at("message");
                if (message.is_object() && message.as_object().contains("cmd") && message.at("cmd") == "get_user") {
                    return m.at("received_us").to_number<std::int64_t>();
                }
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// A saved login for the agent folder under `localAppData`, as a previous run leaves it.
void saveLogin(const std::string& localAppData, const std::string& token) {
    const char* old = std::getenv("LocalAppData");
    const std::optional<std::string> previous = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("LocalAppData", localAppData.c_str(), 1);
    auto paths = morvik::core::FilePathes::InitBasePathes();
    morvik::core::ConfSettings store(paths->GetFileSettingsPath());
    const bool saved = static_cast<bool>(store.Update([&](morvik::core::UserDataStruct& d) {
        d.Token = token;
        d.UserName = "bench";
    }));
    if (previous) {
        ::setenv("LocalAppData", previous->c_str(), 1);
    } else {
        ::unsetenv("LocalAppData");
    }
    if (!saved) die("cannot save a login in " + localAppData);
}

void consoleFigures(const DevService& service) {
    std::string folder = (std::filesystem::temp_directory_path() / "morvik-bench-console-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) die("cannot make a folder for the console");
    const auto token = service.Post("/control/issue-token", R"({"username":"bench-console"})");
    if (token.status != 200) die("no token: " + token.body);
    saveLogin(folder, std::string(token.Json().at("token").as_string()));
    if (service.Post("/control/reset", "{}").status != 200) die("cannot clear the service's records");

    morvik::console::testing::ConsoleProcess::Options options;
    options.args = {"-noSSL", "-hst", service.Host(), "-mode", "fake", "-agentHstName", "bench@host"};
    options.env = {"LocalAppData=" + folder};
    options.terminal = true;  // as a person runs it: the console reads commands from the terminal
    const auto spawnedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    // The child takes its environment from this process, where the in-process agent has set its
    // own LocalAppData: the console's is set here for the spawn.
    const char* own = std::getenv("LocalAppData");
    const std::string ownFolder = own != nullptr ? own : "";
    ::setenv("LocalAppData", folder.c_str(), 1);
    morvik::console::testing::ConsoleProcess console(options);
    ::setenv("LocalAppData", ownFolder.c_str(), 1);
    if (!console.Started()) die("cannot start morvik-console");
    const auto received = getUserReceivedUs(service, 30s);
    if (!received) die("morvik-console sent no get_user: " + console.Output());
    figure("startup_to_listening_console_ms", static_cast<double>(*received - spawnedUs) / 1e3);
    if (!console.WaitFor("Подключен: ", 20s)) die("morvik-console did not report the connection: " + console.Output());

    // Settled first: the connection's start-up work (version check, first status lines) is done.
    std::this_thread::sleep_for(3s);
    constexpr auto kIdle = 30s;
    const auto before = contextSwitches(console.Pid());
    std::this_thread::sleep_for(kIdle);
    const auto after = contextSwitches(console.Pid());
    const std::int64_t switches = switchesBetween(before, after);
    const double perSecond = static_cast<double>(switches) / seconds(kIdle);
    detail("morvik-console connected and idle: {} context switches of its {} threads in {} s", switches,
           after.size(), std::chrono::duration_cast<std::chrono::seconds>(kIdle).count());
    figure("idle_wakeups_per_s_console", perSecond);

    console.Signal(SIGINT);
    if (!console.Wait(10s)) die("morvik-console did not end on Ctrl+C");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// ---- The windowed agent at start and at rest -----------------------------------------------------

// The variable that tells this program's second run, under a session bus of its own.
constexpr const char* kOwnBusMarker = "MORVIK_BENCH_OWN_BUS";

// Why the window's figures cannot be taken here; nothing when they can.
std::optional<std::string> windowMissing() {
    if (MORVIK_PAGE_IS_BUILT == 0) {
        return "morvik embeds no page (npm run build in frontend/, then configure and build again)";
    }
    if (std::getenv(kOwnBusMarker) == nullptr) return "no session bus of its own (dbus-run-session did not start)";
    return std::nullopt;
}

std::string threadName(pid_t pid, const std::string& tid) {
    std::ifstream in(fmt::format("/proc/{}/task/{}/comm", pid, tid));
    std::string name;
    std::getline(in, name);
    return name;
}

// A failure inside the window's figures: thrown so that the display, the agent and its folder are
// ended on the way out.
struct WindowFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void windowFiguresTaken(const DevService& service) {
    const auto fail = [](const std::string& why) { throw WindowFailure(why); };
    morvik::testing::DesktopDisplay display;
    if (!display.Running()) {
        detail("window: skipped: no X server (Xvfb)");
        return;
    }
    if (!display.Managed()) fail("openbox did not take the screen");
    morvik::testing::TempDir folder;
    const std::filesystem::path home = folder.path();
    const std::filesystem::path appData = home / "appdata";
    morvik::testing::PrepareAgentHome(home);
    // The saved login as an earlier run leaves it; its token in the clear (sealing would take the
    // agent's home's key, which this process does not use).
    const auto token = service.Post("/control/issue-token", R"({"username":"bench-window"})");
    if (token.status != 200) fail("no token: " + token.body);
    folder.write("appdata/" MORVIK_AGENT_FOLDER "/auth.json",
                 json::serialize(json::object{{"Token", token.Json().at("token")}, {"UserName", "bench-window"}}));
    const auto environment = morvik::testing::AgentEnvironment(home, appData);
    const std::vector<std::string> argv{MORVIK_BINARY, "-noSSL", "-hst", service.Host(), "-mode", "fake"};

    // Start-up from a saved login, three times: the first start also fills WebKit's caches. Each
    // agent is ended (and its single-instance door closed) before the next starts.
    std::unique_ptr<morvik::testing::SpawnedProcess> agent;
    std::vector<double> startups;
    for (int start = 0; start < 3; ++start) {
        agent.reset();
        if (service.Post("/control/reset", "{}").status != 200) fail("cannot clear the service's records");
        const auto spawnedUs =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        agent = std::make_unique<morvik::testing::SpawnedProcess>(argv, environment, home / "agent.out");
        if (agent->Pid() <= 0) fail("cannot start morvik");
        const auto received = getUserReceivedUs(service, 30s);
        if (!received) fail("morvik sent no get_user: " + morvik::testing::ReadFile(home / "agent.out"));
        startups.push_back(static_cast<double>(*received - spawnedUs) / 1e3);
    }
    detail("morvik from exec to the service's receiving get_user, from a saved login: {:.0f} ms, {:.0f} ms, "
           "{:.0f} ms (target: 1500 ms beyond the bridge's 500 ms hold-back)",
           startups[0], startups[1], startups[2]);
    figure("startup_to_listening_window_ms", median(startups));

    // Settled first: the page is drawn, and WebKit's one-shot work after the first frames is over:
    // its frame-timing thread is ended from the main loop some 15 s after the last frame, later on a
    // loaded machine (waited for, at most a minute).
    constexpr auto kIdle = 30s;
    const pid_t pid = agent->Pid();
    std::this_thread::sleep_for(15s);
    const bool settled = morvik::testing::WaitFor(
        [&] {
            for (const auto& [tid, count] : contextSwitches(pid)) {
                if (threadName(pid, tid) == "VBlankMonitor") return false;
            }
            return true;
        },
        60s);
    if (!settled) detail("WebKit's frame-timing thread still runs after 75 s: its wake-ups are counted");
    const auto helpers = morvik::testing::Descendants(pid, "WebKit");
    std::vector<std::map<std::string, std::int64_t>> helpersBefore;
    for (const pid_t helper : helpers) helpersBefore.push_back(contextSwitches(helper));
    const auto before = contextSwitches(pid);
    std::this_thread::sleep_for(kIdle);
    const auto after = contextSwitches(pid);
    const std::int64_t switches = switchesBetween(before, after);
    const auto idleSeconds = std::chrono::duration_cast<std::chrono::seconds>(kIdle).count();
    std::string busy;
    for (const auto& [tid, count] : after) {
        const auto was = before.find(tid);
        const std::int64_t grew = count - (was == before.end() ? 0 : was->second);
        if (grew > 0) busy += fmt::format(" {} ({}): {};", threadName(pid, tid), tid, grew);
    }
    detail("morvik connected and idle: {} context switches of its {} threads in {} s;{} resident {} MiB", switches,
           after.size(), idleSeconds, busy, statusKiB("VmRSS", std::to_string(pid)) / 1024);
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        const std::string helper = std::to_string(helpers[i]);
        std::ifstream in("/proc/" + helper + "/comm");
        std::string name;
        std::getline(in, name);
        const auto helperAfter = contextSwitches(helpers[i]);
        detail("  WebKit's {} ({}): {} context switches of its {} threads in {} s; resident {} MiB", name, helper,
               switchesBetween(helpersBefore[i], helperAfter), helperAfter.size(), idleSeconds,
               statusKiB("VmRSS", helper) / 1024);
    }
    figure("idle_wakeups_per_s_window", static_cast<double>(switches) / seconds(kIdle));
}

void windowFigures(const DevService& service) {
    if (const auto missing = windowMissing()) {
        detail("window: skipped: {}", *missing);
        return;
    }
    try {
        windowFiguresTaken(service);
    } catch (const WindowFailure& failure) {
        die(failure.what());
    }
}

// ---- PKCS#11 against OpenSSL ---------------------------------------------------------------------

void pkcs11Figure(const DevService& service) {
    std::string folder = (std::filesystem::temp_directory_path() / "morvik-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) die("cannot make a folder for the tokens");
    const std::string softhsm = "/usr/lib/softhsm/libsofthsm2.so";
    const std::string pin = "4321";
    if (std::system(fmt::format("'{}' '{}' >/dev/null", MORVIK_DEMO_TOKENS, folder).c_str()) != 0) {
        die("scripts/demo-tokens failed");
    }
    ::setenv("SOFTHSM2_CONF", (folder + "/softhsm2.conf").c_str(), 1);
    ::setenv("MORVIK_PKCS11_MODULE", softhsm.c_str(), 1);
    ::setenv("MORVIK_PKCS11_CA_BUNDLE", (folder + "/ca.pem").c_str(), 1);
    ::setenv("PKCS11_MODULE_PATH", softhsm.c_str(), 1);  // for libp11's engine

    {
        // The service sends to the agent that connected last: this one, while it lives.
        AgentHarness::Options options;
        options.host = service.Host();
        options.mode = "pkcs11";
        AgentHarness agent(options);
        const auto token = service.Post("/control/issue-token", R"({"username":"bench-pkcs11"})");
        if (token.status != 200) die("no token: " + token.body);
        if (!agent.ConnectAndListen(std::string(token.Json().at("token").as_string()))) die("the agent did not connect");
        const auto certs = service.Post("/control/send?count=1&timeout_ms=30000", R"({"cmd":"get_certs","update":true})");
        if (certs.status != 200) die("get_certs failed: " + certs.body);
        std::string certId;
        const json::value listed = certs.Json();
        for (const auto& cert : listed.at("answers").at(0).at("data").as_array()) {
            if (cert.at("cert_name") == "Петров Пётр") certId = std::string(cert.at("agent_cert_id").as_string());
        }
        if (certId.empty()) die("the RSA token's certificate is not listed");

        const std::string document = documentOf(1024 * 1024);
        const std::string docPath = folder + "/document.bin";
        std::ofstream(docPath, std::ios::binary) << document;
        const std::string command =
            morvik::testing::SignatureCommand(morvik::core::EncodeBase64(document), certId, true, pin);
        const std::string openssl = fmt::format(
            "openssl cms -sign -binary -engine pkcs11 -keyform engine "
            "-inkey 'pkcs11:token=Morvik%20RSA;id=%01;type=private;pin-value={}' -signer '{}/rsa.pem' -in '{}' "
            "-outform DER -out '{}/openssl.p7s' 2>/dev/null",
            pin, folder, docPath, folder);
        std::vector<double> agentSeconds;
        std::vector<double> opensslSeconds;
        for (int i = 0; i < 10; ++i) {
            agentSeconds.push_back(signOnce(service, agent, command).seconds);
            const auto started = Clock::now();
            if (std::system(openssl.c_str()) != 0) die("openssl cms -sign through the pkcs11 engine failed");
            opensslSeconds.push_back(seconds(Clock::now() - started));
        }
        detail("get_signature of 1 MiB in mode pkcs11, median of 10: agent {:.3f} ms, openssl cms -sign {:.3f} ms",
               median(agentSeconds) * 1e3, median(opensslSeconds) * 1e3);
        figure("pkcs11_sign_1mib_vs_openssl", median(agentSeconds) / median(opensslSeconds));
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    // Optional arguments pick the groups to run ("health", "signing", "batch"...); none runs all.
    const std::vector<std::string> groups(argv + 1, argv + argc);
    const auto wanted = [&](const std::string& group) {
        return groups.empty() || std::find(groups.begin(), groups.end(), group) != groups.end();
    };
    // The window's tray needs a session bus: the whole run goes again under one of its own (without
    // it the window's figures are skipped).
    if (wanted("window") && MORVIK_PAGE_IS_BUILT != 0) {
        (void)morvik::testing::RunUnderOwnSessionBus(argc, argv, kOwnBusMarker);
    }
    morvik::app::KeepFreedMemoryReturnable();  // the allocator as both editions set it up
    const auto started = Clock::now();
    auto service = DevService::Start({});
    if (!service) die("cannot start morvik-devservice");
    AgentHarness::Options options;
    options.host = service->Host();
    options.mode = "fake";
    auto provider = std::make_shared<TimedProvider>();
    options.provider = provider;
    AgentHarness agent(options);

    const auto token = service->Post("/control/issue-token", R"({"username":"bench"})");
    if (token.status != 200) die("no token: " + token.body);
    if (!agent.ConnectAndListen(std::string(token.Json().at("token").as_string()))) die("the agent did not connect");
    // The certificate list, as the service asks for it before any signing.
    const auto certs = service->Post("/control/send?count=1&timeout_ms=30000", R"({"cmd":"get_certs"})");
    if (certs.status != 200) die("get_certs failed: " + certs.body);

    if (wanted("health")) healthFigures(*service);
    if (wanted("signing")) signingFigures(*service, agent);
    if (wanted("batch")) batchFigure(*service, agent, *provider);
    if (wanted("pkcs11")) pkcs11Figure(*service);
    if (wanted("idle")) consoleFigures(*service);
    if (wanted("window")) windowFigures(*service);
    detail("finished in {:.0f} s", seconds(Clock::now() - started));
    return 0;
}
