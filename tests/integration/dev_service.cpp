// SPDX-License-Identifier: Apache-2.0
#include "dev_service.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace morvik::testing {
namespace {

// libcurl may call this several times for one body, with data that is not null-terminated, hence
// the append by length. Returning a count other than the one received would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

// The error_code overload keeps an empty or malformed body from throwing; it gives null, which
// callers can tell apart with is_object().
boost::json::value HttpReply::Json() const {
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    return ec ? boost::json::value(nullptr) : value;
}

// An HTTP error such as 404 still counts as a completed call: status is 404 and error stays empty.
// Only a failure in curl itself fills error and leaves status at 0.
HttpReply HttpCall(const std::string& method, const std::string& url, const std::string& body,
                   const std::string& contentType, const std::string& caFile, std::chrono::seconds timeout) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    curl_slist* headers = nullptr;
    const std::string typeHeader = "Content-Type: " + contentType;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Ignores proxies set in the environment, which could otherwise catch the loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    if (method != "GET") {
        // Replaces the form-urlencoded type that curl would send by default with POSTFIELDS.
        headers = curl_slist_append(headers, typeHeader.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        // curl keeps this pointer without copying, so body must outlive the perform call; the
        // explicit size below lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
        reply.error = curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    // The list must stay alive until the transfer is over. For GET it is still null, which curl
    // accepts here.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

std::unique_ptr<DevService> DevService::Start(const Options& options) {
    std::unique_ptr<DevService> service(new DevService());
    service->tls_ = options.tls;
    std::vector<std::string> args = {MORVIK_DEVSERVICE_PATH, "--port", std::to_string(options.port)};
    // A given certFile wins over certDir. Either way the certificate served is also the CA file
    // that later requests verify against.
    if (options.tls && !options.certFile.empty()) {
        args.insert(args.end(), {"--tls", "--cert", options.certFile.string(), "--key", options.keyFile.string()});
        service->caFile_ = options.certFile.string();
    } else if (options.tls) {
        args.insert(args.end(), {"--tls", "--cert-dir", options.certDir.string()});
        service->caFile_ = (options.certDir / "cert.pem").string();
    }
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: stdout must be duplicated from the write end
    // before that end is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    int rc = posix_spawn(&service->pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        ADD_FAILURE() << "cannot start " << MORVIK_DEVSERVICE_PATH;
        return nullptr;
    }
    // The first line is "port N"; the pipe stays open in the child, so read byte by byte up to it.
    std::string line;
    // The parent's write end is closed by now, so a child that exits without printing a newline
    // ends the loop through end-of-file instead of blocking it.
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipeFds[0]);
    // Returning here destroys service, which also stops the child already running.
    if (!line.starts_with("port ")) {
        ADD_FAILURE() << "unexpected first line from the dev service: " << line;
        return nullptr;
    }
    // Skips the five characters of "port ", so "port 8080" gives 8080.
    service->port_ = std::stoi(line.substr(5));
    return service;
}

// The check matters because kill with -1, the initial pid_, would signal every process the user
// may signal. waitpid then blocks until the child has exited, leaving no zombie.
DevService::~DevService() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

HttpReply DevService::Get(const std::string& path) const {
    return HttpCall("GET", BaseUrl() + path, "", "application/json", caFile_);
}

HttpReply DevService::Post(const std::string& path, const std::string& json, std::chrono::seconds timeout) const {
    return HttpCall("POST", BaseUrl() + path, json, "application/json", caFile_, timeout);
}

void DevService::Configure(const std::string& json) const {
    HttpReply reply = Post("/control/config", json);
    // ASSERT_EQ returns from this function only, so the calling test runs on unless it checks for
    // a fatal failure.
    ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
}

std::string DevService::IssueToken(const std::string& user) const {
    const HttpReply reply = Post("/control/issue-token", boost::json::serialize(boost::json::object{{"username", user}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto json = reply.Json();
    // Yields an empty string when the reply is not an object or has no token.
    return json.is_object() && json.as_object().contains("token") ? std::string(json.at("token").as_string()) : "";
}

std::size_t DevService::SendCommand(const std::string& command) const {
    // Read before the command is posted, so that "next" is still the slot its answer will take.
    // Another sender between the two requests would make the index ambiguous.
    const std::size_t index = Get("/control/answers").Json().at("next").to_number<std::size_t>();
    const boost::json::object body{{"text", command}, {"binary", false}};
    EXPECT_EQ(Post("/control/raw", boost::json::serialize(body)).status, 200);
    return index;
}

// The deadline is checked between polls, so a slow request can stretch the wait beyond timeout.
boost::json::value DevService::AnswerAt(std::size_t index, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto all = Get("/control/answers?since=" + std::to_string(index)).Json();
        const auto& answers = all.at("answers").as_array();
        if (!answers.empty()) return answers.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no answer " << index;
    return nullptr;
}

// Waits for exactly count, so 0 waits until all agents are gone and a higher number does not
// match. A timeout just returns false; the caller has to assert on it.
bool DevService::WaitAgents(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto status = Get("/control/status").Json();
        if (status.is_object() && status.at("agents").to_number<std::size_t>() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace morvik::testing
