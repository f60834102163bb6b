// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the dev service knows and how it is configured: issued tokens, login sessions, recorded
// handshakes and agent messages. Used only from the server's single I/O thread, so it holds no
// locks of its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "morvik/core/error.hpp"
#include "morvik/service/protocol.hpp"

namespace morvik::devservice {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Config {
    // Token endpoint: the status of the first answer ("ok", "error" = agent too old, anything else).
    std::string tokenStatus = "ok";
    float minAgentVersion = 7.0F;  // sent with "error" (token endpoint) and in the get_user answer
    std::string downloadAgentUrl = "https://downloads.example/morvik/latest";
    std::string username = "dev.user";
    bool omitTokenInMessage = false;  // token message without its "token" key
    std::string tokenText;            // when set, the token message carries this text instead of a new token
    // Command endpoint: 0 checks the token; any other value refuses every handshake with it (e.g. 502).
    int providerStatus = 0;
    std::string userStatus = "ok";  // "error_min_version" says the agent is too old
    service::UserServerInformation profile{"Dev Company", "Ivan", "Petrov", "Accountant", "Finance", "190000001"};
    service::GetAgentVersionResponse version{"get_version", 1.0, 1.0, "https://downloads.example/morvik/latest"};

    [[nodiscard]] boost::json::object ToJson() const;
    // Changes the keys present in `changes`; an unknown key or a wrong type changes nothing.
    VoidResult Apply(const boost::json::object& changes);
};

struct HandshakeRecord {
    std::string path;
    Headers headers;
    int status = 0;  // what the service answered: 101, 401, 502...
};

struct AgentMessage {
    std::string text;
    bool autoAnswered = false;    // get_user / get_version, answered by the service itself
    std::int64_t receivedUs = 0;  // when it arrived: microseconds on the service's steady clock
};

class DevState {
public:
    Config config;

    // Random 32-byte hex token, remembered with its user.
    std::string IssueToken(const std::string& username);
    // Remembers a token chosen by the caller, as a service whose token store outlived a restart.
    void RegisterToken(const std::string& token, const std::string& username);
    // The user of a token from an "Authorization: JWT <token>" header value; empty when unknown.
    [[nodiscard]] std::optional<std::string> UserOfAuthorization(std::string_view headerValue) const;
    [[nodiscard]] boost::json::array TokensJson() const;

    // Login sessions of the token endpoint.
    std::string OpenSession();
    [[nodiscard]] bool SessionWaiting(const std::string& id) const;
    // Decides a waiting session: "allow" issues a token, "cancel" refuses. Yields the token message.
    VoidResult DecideSession(const std::string& id, const std::string& action);
    // The decided message, taken out of the session (which then ends).
    std::optional<std::string> TakeSessionMessage(const std::string& id);
    // Ends a session whatever its state (its agent went away).
    void DropSession(const std::string& id);
    [[nodiscard]] std::vector<std::string> WaitingSessions() const;  // oldest first

    void RecordHandshake(HandshakeRecord record) { handshakes_.push_back(std::move(record)); }

    // Refuses the next `count` command-endpoint handshakes with `status` (401, 502...).
    void RefuseNextHandshakes(int status, std::size_t count) {
        refuseStatus_ = status;
        refuseCount_ = count;
    }
    // The status to refuse this handshake with, counting it; 0 when it is not refused.
    int TakeRefusal() {
        if (refuseCount_ == 0) return 0;
        --refuseCount_;
        return refuseStatus_;
    }
    [[nodiscard]] boost::json::array HandshakesJson() const;

    // Closes the connection, unanswered, on each of the next `count` "get_user" requests.
    void DropNextUserRequests(std::size_t count) { dropUserCount_ = count; }
    // Whether this "get_user" is to be dropped, counting it.
    bool TakeUserRequestDrop() {
        if (dropUserCount_ == 0) return false;
        --dropUserCount_;
        return true;
    }

    void RecordMessage(AgentMessage message);
    [[nodiscard]] std::size_t AnswerCount() const { return answers_.size(); }
    // Answers (not auto-answered messages) from index `since` on, each parsed when it is JSON.
    [[nodiscard]] boost::json::array AnswersJson(std::size_t since, std::size_t limit = SIZE_MAX) const;
    // When each of those answers arrived (see SteadyMicros).
    [[nodiscard]] boost::json::array AnswerTimesJson(std::size_t since, std::size_t limit = SIZE_MAX) const;
    [[nodiscard]] boost::json::array MessagesJson() const;

    void ClearRecords();

    // The service's replies to the agent's own requests on the command endpoint.
    [[nodiscard]] std::string GetUserAnswer(const std::string& login) const;
    [[nodiscard]] std::string GetVersionAnswer() const;
    [[nodiscard]] std::string AgentParamsJson() const;

private:
    struct Session {
        std::uint64_t order = 0;
        std::optional<std::string> message;
    };
    std::map<std::string, std::string> tokens_;  // token -> user
    std::vector<std::string> tokenOrder_;
    std::map<std::string, Session> sessions_;
    std::uint64_t nextOrder_ = 0;
    std::vector<HandshakeRecord> handshakes_;
    std::vector<AgentMessage> messages_;
    std::vector<std::size_t> answers_;  // indexes into messages_
    int refuseStatus_ = 0;
    std::size_t refuseCount_ = 0;
    std::size_t dropUserCount_ = 0;
};

// Microseconds on the steady clock, the time base of every stamp the service reports.
std::int64_t SteadyMicros();

// Hex of `bytes` random bytes from OpenSSL's generator.
std::string RandomHex(std::size_t bytes);

// Parses text as JSON when it is JSON, else keeps it as a string value.
boost::json::value JsonOrText(std::string_view text);

}  // namespace morvik::devservice
