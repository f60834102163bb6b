// SPDX-License-Identifier: Apache-2.0
#include "dev_state.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/rand.h>

#include "morvik/core/json_record.hpp"

namespace morvik::devservice {
namespace json = boost::json;

// Keeps a development service's state in memory: settings, tokens, login sessions, and records of
// handshakes and messages. A login session is opened, decided once with allow or cancel, and
// removed when its message is taken. The settings feed both the login message and the service's
// answers, and Apply changes them as a whole or not at all. Records pile up until ClearRecords and
// are read back as JSON.
std::string RandomHex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : buffer) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Text that does not parse becomes a JSON string instead of an error, so malformed messages can
// still be listed.
json::value JsonOrText(std::string_view text) {
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    if (ec) return json::string(text);
    return parsed;
}

namespace {

// Encodes to text and parses it back, so the record appears as nested JSON and not as a quoted
// string. A failed encoding gives null.
template <class T>
json::value recordJson(const T& record) {
    auto encoded = core::json::Encode(record);
    return encoded ? JsonOrText(*encoded) : json::value(nullptr);
}

Result<std::string> textOf(const json::value& v, std::string_view key) {
    if (!v.is_string()) return fail("\"" + std::string(key) + "\" must be a string");
    return std::string(v.get_string());
}

// Boost.JSON stores numbers by kind: 2 is parsed as int64 and 2.5 as double, while uint64 is used
// for integers too large for int64. All three are accepted.
Result<double> numberOf(const json::value& v, std::string_view key) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return fail("\"" + std::string(key) + "\" must be a number");
}

}  // namespace

json::object Config::ToJson() const {
    json::object o;
    o["token_status"] = tokenStatus;
    o["min_agent_version"] = static_cast<double>(minAgentVersion);
    o["download_agent_url"] = downloadAgentUrl;
    o["username"] = username;
    o["omit_token"] = omitTokenInMessage;
    o["token_text"] = tokenText;
    o["provider_status"] = providerStatus;
    o["user_status"] = userStatus;
    o["profile"] = recordJson(profile);
    o["version"] = recordJson(version);
    return o;
}

VoidResult Config::Apply(const json::object& changes) {
    // Changes go into a copy that replaces the settings only after every key has passed. With a
    // valid "username" followed by an unknown key, the username stays as it was.
    Config next = *this;
    for (const auto& [key, value] : changes) {
        if (key == "token_status" || key == "download_agent_url" || key == "username" || key == "user_status" ||
            key == "token_text") {
            auto text = textOf(value, key);
            if (!text) return std::unexpected(text.error());
            if (key == "token_status") next.tokenStatus = *text;
            if (key == "download_agent_url") next.downloadAgentUrl = *text;
            if (key == "username") next.username = *text;
            if (key == "user_status") next.userStatus = *text;
            if (key == "token_text") next.tokenText = *text;
        } else if (key == "min_agent_version") {
            auto number = numberOf(value, key);
            if (!number) return std::unexpected(number.error());
            next.minAgentVersion = static_cast<float>(*number);
        } else if (key == "omit_token") {
            if (!value.is_bool()) return fail("\"omit_token\" must be true or false");
            next.omitTokenInMessage = value.get_bool();
        } else if (key == "provider_status") {
            // Accepts 0 to 599 and integers only, so 200 passes while 200.0, which is parsed as a
            // double, is refused.
            if (!value.is_int64() || value.get_int64() < 0 || value.get_int64() > 599) {
                return fail("\"provider_status\" must be 0 or an HTTP status");
            }
            next.providerStatus = static_cast<int>(value.get_int64());
        } else if (key == "profile" || key == "version") {
            // Decode works on text, so the parsed value is serialized again first.
            const std::string text = json::serialize(value);
            if (key == "profile") {
                auto decodedProfile = core::json::Decode<service::UserServerInformation>(text);
                if (!decodedProfile) return fail("\"profile\": " + decodedProfile.error().message());
                next.profile = *decodedProfile;
            } else {
                auto decodedVersion = core::json::Decode<service::GetAgentVersionResponse>(text);
                if (!decodedVersion) return fail("\"version\": " + decodedVersion.error().message());
                // Fixes the command name whatever the caller supplied, so the version answer keeps
                // its own name.
                decodedVersion->Cmd = "get_version";
                next.version = *decodedVersion;
            }
        } else {
            return fail("unknown setting \"" + std::string(key) + "\"");
        }
    }
    *this = std::move(next);
    return {};
}

std::string DevState::IssueToken(const std::string& username) {
    // 32 random bytes give a token of 64 hexadecimal characters.
    std::string token = RandomHex(32);
    tokens_[token] = username;
    tokenOrder_.push_back(token);
    return token;
}

void DevState::RegisterToken(const std::string& token, const std::string& username) {
    // A known token keeps its place in tokenOrder_ and only changes its user, so TokensJson does
    // not list it twice.
    if (!tokens_.contains(token)) tokenOrder_.push_back(token);
    tokens_[token] = username;
}

// The prefix must match exactly, including case. A wrong prefix and an unknown token both give
// nullopt, so the caller cannot tell them apart.
std::optional<std::string> DevState::UserOfAuthorization(std::string_view headerValue) const {
    constexpr std::string_view prefix = service::AuthorizationPrefix;
    if (!headerValue.starts_with(prefix)) return std::nullopt;
    auto it = tokens_.find(std::string(headerValue.substr(prefix.size())));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

json::array DevState::TokensJson() const {
    json::array out;
    for (const auto& token : tokenOrder_)
        out.push_back(json::object{{"token", token}, {"username", tokens_.at(token)}});
    return out;
}

std::string DevState::OpenSession() {
    std::string id = RandomHex(16);
    // A session without a message is undecided; the rising order number records when it was
    // opened, since the ids are random.
    sessions_[id] = Session{nextOrder_++, std::nullopt};
    return id;
}

// False for an unknown session as well as for a decided one.
bool DevState::SessionWaiting(const std::string& id) const {
    auto it = sessions_.find(id);
    return it != sessions_.end() && !it->second.message;
}

// Stores the message for TakeSessionMessage to collect. A session can be decided once; an unknown
// action leaves it waiting, so the caller may try again.
VoidResult DevState::DecideSession(const std::string& id, const std::string& action) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return fail("unknown login session");
    if (it->second.message) return fail("the login session is already decided");
    if (action == "allow") {
        // A configured tokenText is sent as it stands, without being entered in tokens_ here.
        // Otherwise a new token is issued and recorded, even when omitTokenInMessage then keeps it
        // out of the message.
        const std::string token = config.tokenText.empty() ? IssueToken(config.username) : config.tokenText;
        if (config.omitTokenInMessage) {
            it->second.message = json::serialize(json::object{{"username", config.username}, {"status", "ok"}});
        } else {
            it->second.message = core::json::Encode(service::msgParse{config.username, token, "ok"}).value_or("");
        }
    } else if (action == "cancel") {
        it->second.message =
            core::json::Encode(service::msgParse{"", "", std::string(service::status::Cancel)}).value_or("");
    } else {
        return fail("action must be \"allow\" or \"cancel\"");
    }
    return {};
}

// Delivers a message once: the session is erased with it, so a second call gives nullopt, as does
// a session still undecided.
std::optional<std::string> DevState::TakeSessionMessage(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.message) return std::nullopt;
    std::optional<std::string> message = std::move(it->second.message);
    sessions_.erase(it);
    return message;
}

void DevState::DropSession(const std::string& id) {
    sessions_.erase(id);
}

std::vector<std::string> DevState::WaitingSessions() const {
    std::vector<std::pair<std::uint64_t, std::string>> waiting;
    for (const auto& [id, session] : sessions_) {
        if (!session.message) waiting.emplace_back(session.order, id);
    }
    // Pairs compare by order number first, so the oldest session comes first whatever its id.
    std::ranges::sort(waiting);
    std::vector<std::string> out;
    for (auto& entry : waiting) out.push_back(std::move(entry.second));
    return out;
}

json::array DevState::HandshakesJson() const {
    json::array out;
    for (const auto& h : handshakes_) {
        json::array headers;
        for (const auto& [name, value] : h.headers)
            headers.push_back(json::array{json::string(name), json::string(value)});
        out.push_back(json::object{{"path", h.path}, {"status", h.status}, {"headers", std::move(headers)}});
    }
    return out;
}

// The steady clock's starting point is unspecified, so only differences between these values mean
// anything. Clock adjustments do not affect them.
std::int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void DevState::RecordMessage(AgentMessage message) {
    if (message.receivedUs == 0) message.receivedUs = SteadyMicros();
    // The index is taken before the push, so it is the position the message is about to get: with
    // three messages stored, the new one is number 3.
    if (!message.autoAnswered) answers_.push_back(messages_.size());
    messages_.push_back(std::move(message));
}

// since counts answers, not messages. If messages 0 and 2 were answered automatically, answers_
// holds 1 and 3, and since = 1 returns message 3 alone. A since past the end gives an empty array.
json::array DevState::AnswersJson(std::size_t since, std::size_t limit) const {
    json::array out;
    for (std::size_t i = since; i < answers_.size() && out.size() < limit; ++i) {
        out.push_back(JsonOrText(messages_[answers_[i]].text));
    }
    return out;
}

// Uses the same since and limit as AnswersJson, so for equal arguments and unchanged records entry
// i here is the receipt time of entry i there.
json::array DevState::AnswerTimesJson(std::size_t since, std::size_t limit) const {
    json::array out;
    for (std::size_t i = since; i < answers_.size() && out.size() < limit; ++i) {
        out.emplace_back(messages_[answers_[i]].receivedUs);
    }
    return out;
}

json::array DevState::MessagesJson() const {
    json::array out;
    for (const auto& m : messages_) {
        out.push_back(json::object{{"text", m.text},
                                   {"message", JsonOrText(m.text)},
                                   {"auto_answered", m.autoAnswered},
                                   {"received_us", m.receivedUs}});
    }
    return out;
}

// answers_ holds indexes into messages_, so the two must be cleared together. Answer numbering
// restarts at 0, so readers must reset their since. Settings, tokens and sessions are kept.
void DevState::ClearRecords() {
    handshakes_.clear();
    messages_.clear();
    answers_.clear();
}

std::string DevState::GetUserAnswer(const std::string& login) const {
    service::GetUserResponse answer;
    answer.Cmd = "get_user";
    answer.Login = login;
    answer.Status = config.userStatus;
    // Comes from the setting of its own, not from config.version, which GetVersionAnswer and
    // AgentParamsJson use. The two can differ, so a test that changes the minimum version may need
    // to set both.
    answer.MinAgentVersion = config.minAgentVersion;
    answer.DownloadAgentUrl = config.downloadAgentUrl;
    answer.Profile = config.profile;
    return core::json::Encode(answer).value_or("{}");
}

std::string DevState::GetVersionAnswer() const {
    return core::json::Encode(config.version).value_or("{}");
}

std::string DevState::AgentParamsJson() const {
    return json::serialize(json::object{{"min_agent_version", config.version.MinAgentVersion},
                                        {"actual_agent_version", config.version.ActualAgentVersion},
                                        {"download_agent_url", config.version.DownloadAgentUrl}});
}

}  // namespace morvik::devservice
