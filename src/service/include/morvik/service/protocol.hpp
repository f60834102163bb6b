// SPDX-License-Identifier: Apache-2.0
#pragma once

// The service protocol: endpoints, the fixed texts the agent sends of its own accord, and every
// record exchanged with the signing service, each with its JSON form (see json_record.hpp for the
// encoding and decoding rules).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "morvik/core/clock.hpp"
#include "morvik/core/error.hpp"
#include "morvik/core/json_record.hpp"
#include "morvik/core/certificate.hpp"

namespace morvik::service {

using core::json::Field;
using core::json::NullWhenEmpty;
using core::json::OmitEmpty;

// ---- Endpoints and the handshake ------------------------------------------------------------

inline constexpr std::string_view TokenEndpointPath = "/agent/token/";
inline constexpr std::string_view CommandEndpointPath = "/agent/provider/";
inline constexpr std::string_view AuthorizationHeader = "Authorization";
inline constexpr std::string_view AuthorizationPrefix = "JWT ";

// wsScheme + "://" + host + path, e.g. "wss://sign.example.by/agent/provider/".
std::string EndpointUrl(std::string_view wsScheme, std::string_view serviceHost, std::string_view path);

// Value of the "Authorization" header on the command endpoint: "JWT " followed by the token.
std::string AuthorizationValue(std::string_view token);

// ---- Messages the agent sends of its own accord (fixed texts, exact spacing) -----------------

// "{\"cmd\": \"get-token\", \"agent_version\": 6.7}" on the token endpoint.
std::string GetTokenRequest(double agentVersion);
// "{\"cmd\": \"get_user\", \"agent_version\": 6.7}" at the start of listening.
std::string GetUserRequest(double agentVersion);
// "{\"cmd\": \"get_version\", \"agent_version\": 6.7}" from the version checker.
std::string GetVersionRequest(double agentVersion);

// The answer to "logout".
inline constexpr std::string_view LogoutAnswer = R"({"cmd": "logout", "status": "connection close"})";

// Sent instead of an answer that cannot be encoded:
// "{\"cmd\": \"error\", \"value\": \"50000: AGENT_INTERNAL_ERROR\"}".
std::string EncodeFailureAnswer();

// ---- Command names, answer names and status values --------------------------------------------

namespace cmd {
// Commands the service sends on the command endpoint.
inline constexpr std::string_view GetSignature = "get_signature";
inline constexpr std::string_view GetBatchSignatures = "get_batch_signatures";
inline constexpr std::string_view BatchSignaturesResults = "batch_signatures_results";
inline constexpr std::string_view SignatureVerify = "signature_verify";
inline constexpr std::string_view GetCerts = "get_certs";
inline constexpr std::string_view CheckPrivkey = "check_privkey";
inline constexpr std::string_view RefreshCerts = "refresh_certs";
inline constexpr std::string_view GetLogs = "get_logs";
inline constexpr std::string_view HealthCheck = "heathcheck";  // the service's own spelling
inline constexpr std::string_view GetVersion = "get_version";
inline constexpr std::string_view Logout = "logout";

// The `cmd` of the agent's answers.
inline constexpr std::string_view SignatureAnswer = "signature";
inline constexpr std::string_view BatchSignaturesAnswer = "batch_signatures";
inline constexpr std::string_view SignatureVerifyAnswer = "signature_verify_info";
inline constexpr std::string_view CertsInfoAnswer = "certs_info";
inline constexpr std::string_view PrivkeyCheckedAnswer = "privkey_checked";
inline constexpr std::string_view RefreshCertsAnswer = "refresh_certs_result";
inline constexpr std::string_view LogsAnswer = "logs";
inline constexpr std::string_view HealthyAnswer = "healthy";
inline constexpr std::string_view ErrorAnswer = "error";
}  // namespace cmd

namespace status {
inline constexpr std::string_view Ok = "ok";
inline constexpr std::string_view Error = "error";
inline constexpr std::string_view Cancel = "cancel";                      // msgParse: the user cancelled
inline constexpr std::string_view ErrorMinVersion = "error_min_version";  // GetUserResponse: agent too old
}  // namespace status

// `value` of the generic error answer to an unknown command.
inline constexpr std::string_view UnknownMessageValue = "Unknown message";
// `value_type` of every SignVerifyArrays entry.
inline constexpr std::string_view RawCommandLineValueType = "raw_command_line";

// ---- Records the service sends ------------------------------------------------------------------

// First answer on the token endpoint.
struct ServerAnswers {
    std::string Status{};
    std::string Token{};
    float MinAgentVersion = 0;
    std::string DownloadAgentUrl{};
    std::string LinkAuth{};

    static constexpr auto fields = std::tuple{
        Field{"status", &ServerAnswers::Status},
        Field{"token", &ServerAnswers::Token, OmitEmpty},
        Field{"min_agent_version", &ServerAnswers::MinAgentVersion},
        Field{"download_agent_url", &ServerAnswers::DownloadAgentUrl, OmitEmpty},
        Field{"link", &ServerAnswers::LinkAuth, OmitEmpty},
    };
    friend bool operator==(const ServerAnswers&, const ServerAnswers&) = default;
};

// Second message on the token endpoint, once the user has finished in the browser.
struct msgParse {
    std::string Username{};
    std::string Token{};
    std::string Status{};

    static constexpr auto fields = std::tuple{
        Field{"username", &msgParse::Username},
        Field{"token", &msgParse::Token},
        Field{"status", &msgParse::Status},
    };
    friend bool operator==(const msgParse&, const msgParse&) = default;
};

struct UserServerInformation {
    std::string CompanyName{};
    std::string FirstName{};
    std::string LastName{};
    std::string Position{};
    std::string OrganizationalUnit{};
    std::string Unp{};

    static constexpr auto fields = std::tuple{
        Field{"company_name", &UserServerInformation::CompanyName},
        Field{"first_name", &UserServerInformation::FirstName},
        Field{"last_name", &UserServerInformation::LastName},
        Field{"position", &UserServerInformation::Position},
        Field{"organizational_unit", &UserServerInformation::OrganizationalUnit},
        Field{"unp", &UserServerInformation::Unp},
    };
    friend bool operator==(const UserServerInformation&, const UserServerInformation&) = default;
};

// The answer to "get_user".
struct GetUserResponse {
    std::string Cmd{};
    std::string Login{};
    std::string Status{};
    float MinAgentVersion = 0;
    std::string DownloadAgentUrl{};
    UserServerInformation Profile{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &GetUserResponse::Cmd},
        Field{"login", &GetUserResponse::Login},
        Field{"status", &GetUserResponse::Status},
        Field{"min_agent_version", &GetUserResponse::MinAgentVersion},
        Field{"download_agent_url", &GetUserResponse::DownloadAgentUrl},
        Field{"profile", &GetUserResponse::Profile},
    };
    friend bool operator==(const GetUserResponse&, const GetUserResponse&) = default;
};

// One document of a batch.
struct BatchDoc {
    std::int32_t Id = 0;
    std::string Doc{};  // Base64 of the document

    static constexpr auto fields = std::tuple{
        Field{"id", &BatchDoc::Id},
        Field{"doc", &BatchDoc::Doc},
    };
    friend bool operator==(const BatchDoc&, const BatchDoc&) = default;
};

// Every command on the command endpoint.
struct ServerRequest {
    std::string Request{};
    std::string DocumentBytes{};  // Base64 of a document
    std::vector<BatchDoc> DocumentsBytes{};
    std::string ArchiveName{};
    std::vector<std::string> Signatures{};  // Base64 of signatures
    std::string AgentCertId{};
    std::string Password{};
    bool IsPassUsed = false;
    bool UpdateCerts = false;
    std::int32_t Days = 0;
    std::string ServerTime{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &ServerRequest::Request},
        Field{"document_bytes", &ServerRequest::DocumentBytes, OmitEmpty},
        Field{"documents_bytes", &ServerRequest::DocumentsBytes, OmitEmpty},
        Field{"archive_name", &ServerRequest::ArchiveName, OmitEmpty},
        Field{"signatures", &ServerRequest::Signatures, OmitEmpty},
        Field{"agent_cert_id", &ServerRequest::AgentCertId, OmitEmpty},
        Field{"password", &ServerRequest::Password, OmitEmpty},
        Field{"is_pass_used", &ServerRequest::IsPassUsed, OmitEmpty},
        Field{"update", &ServerRequest::UpdateCerts, OmitEmpty},
        Field{"days", &ServerRequest::Days, OmitEmpty},
        Field{"server_time", &ServerRequest::ServerTime, OmitEmpty},
    };
    friend bool operator==(const ServerRequest&, const ServerRequest&) = default;
};

// The service's "get_version" message.
struct GetAgentVersionResponse {
    std::string Cmd{};
    double MinAgentVersion = 0;
    double ActualAgentVersion = 0;
    std::string DownloadAgentUrl{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &GetAgentVersionResponse::Cmd},
        Field{"min_agent_version", &GetAgentVersionResponse::MinAgentVersion},
        Field{"actual_agent_version", &GetAgentVersionResponse::ActualAgentVersion},
        Field{"download_agent_url", &GetAgentVersionResponse::DownloadAgentUrl},
    };
    friend bool operator==(const GetAgentVersionResponse&, const GetAgentVersionResponse&) = default;
};

// The service's "batch_signatures_results" message.
struct GetBatchSignStatus {
    std::string Cmd{};
    std::string Status{};
    std::string Error{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &GetBatchSignStatus::Cmd},
        Field{"status", &GetBatchSignStatus::Status},
        Field{"error", &GetBatchSignStatus::Error},
    };
    friend bool operator==(const GetBatchSignStatus&, const GetBatchSignStatus&) = default;
};

// ---- Records the agent sends ----------------------------------------------------------------------

// The generic answer; with `cmd` "error" it is the error answer.
struct ServerResponse {
    std::string Cmd{};
    std::string Value{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &ServerResponse::Cmd},
        Field{"value", &ServerResponse::Value},
    };
    friend bool operator==(const ServerResponse&, const ServerResponse&) = default;
};

// The answer to an unknown command: {"cmd":"error","value":"Unknown message"}.
ServerResponse UnknownCommandAnswer();
// The answer when a handler reports an error: {"cmd":"error","value":"50000: AGENT_INTERNAL_ERROR"}.
ServerResponse InternalErrorAnswer();

// One signed document of a batch.
struct BatchSignDoc {
    std::int32_t Id = 0;
    std::string Signature{};  // Base64
    std::string Status{};
    std::string Error{};
    std::int32_t ErrorCode = 0;
    std::string RawCommandLine{};

    static constexpr auto fields = std::tuple{
        Field{"id", &BatchSignDoc::Id},
        Field{"signature", &BatchSignDoc::Signature},
        Field{"status", &BatchSignDoc::Status},
        Field{"error", &BatchSignDoc::Error, OmitEmpty},
        Field{"error_code", &BatchSignDoc::ErrorCode, OmitEmpty},
        Field{"raw_command_line", &BatchSignDoc::RawCommandLine, OmitEmpty},
    };
    friend bool operator==(const BatchSignDoc&, const BatchSignDoc&) = default;
};

// The answer to "get_signature" and "get_batch_signatures".
struct DocumentSignResponse {
    std::string Cmd{};
    std::string Status{};
    std::string Signature{};  // Base64 of the signature file
    std::vector<BatchSignDoc> Signatures{};
    std::string Reason{};
    std::string RawCommandLine{};
    std::int32_t ErrorCode = 0;

    static constexpr auto fields = std::tuple{
        Field{"cmd", &DocumentSignResponse::Cmd},
        Field{"status", &DocumentSignResponse::Status},
        Field{"signature", &DocumentSignResponse::Signature, OmitEmpty},
        Field{"signatures", &DocumentSignResponse::Signatures, OmitEmpty},
        Field{"reason", &DocumentSignResponse::Reason, OmitEmpty},
        Field{"raw_command_line", &DocumentSignResponse::RawCommandLine, OmitEmpty},
        Field{"error_code", &DocumentSignResponse::ErrorCode, OmitEmpty},
    };
    friend bool operator==(const DocumentSignResponse&, const DocumentSignResponse&) = default;
};

// A completed "get_batch_signatures": the completed form of DocumentSignResponse, except that the
// result list is always written, so that a batch of no documents reads "signatures":[].
struct CompletedBatchResponse {
    std::string Cmd{};
    std::string Status{};
    std::vector<BatchSignDoc> Signatures{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &CompletedBatchResponse::Cmd},
        Field{"status", &CompletedBatchResponse::Status},
        Field{"signatures", &CompletedBatchResponse::Signatures},
    };
    friend bool operator==(const CompletedBatchResponse&, const CompletedBatchResponse&) = default;
};

struct CertInfo {
    std::string CertName{};
    std::string Organization{};
    std::string DateOfExpiry{};
    std::string DateOfIssue{};
    std::string Pki{};
    std::string FIO{};
    std::string Unp{};
    std::string CertBytes{};  // Base64 of the certificate's DER bytes
    std::string AgentCertId{};

    static constexpr auto fields = std::tuple{
        Field{"cert_name", &CertInfo::CertName},
        Field{"organization", &CertInfo::Organization},
        Field{"date_of_expiry", &CertInfo::DateOfExpiry},
        Field{"date_of_issue", &CertInfo::DateOfIssue},
        Field{"pki", &CertInfo::Pki},
        Field{"fio", &CertInfo::FIO},
        Field{"unp", &CertInfo::Unp},
        Field{"cert_bytes", &CertInfo::CertBytes},
        Field{"agent_cert_id", &CertInfo::AgentCertId},
    };
    friend bool operator==(const CertInfo&, const CertInfo&) = default;
};

// The answer to "get_certs"; an empty list is written as [].
struct CertsInfoResponse {
    std::string Cmd{};
    std::vector<CertInfo> Data{};
    std::string AgentHostName{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &CertsInfoResponse::Cmd},
        Field{"data", &CertsInfoResponse::Data},
        Field{"agent_host_name", &CertsInfoResponse::AgentHostName},
    };
    friend bool operator==(const CertsInfoResponse&, const CertsInfoResponse&) = default;
};

// The answer to "get_logs"; no certificates are written as null.
struct GetLogsCertificatesResponse {
    std::string Cmd{};
    std::string ZipLogs{};  // Base64 of the logs archive
    std::vector<core::Certificate> Certificates{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &GetLogsCertificatesResponse::Cmd},
        Field{"zip_logs", &GetLogsCertificatesResponse::ZipLogs},
        Field{"certificates", &GetLogsCertificatesResponse::Certificates, NullWhenEmpty},
    };
    friend bool operator==(const GetLogsCertificatesResponse&, const GetLogsCertificatesResponse&) = default;
};

// The answer to "heathcheck".
struct HealthCheckResponse {
    std::string Cmd{};
    std::string AgentTime{};  // see AgentTime()

    static constexpr auto fields = std::tuple{
        Field{"cmd", &HealthCheckResponse::Cmd},
        Field{"agent_time", &HealthCheckResponse::AgentTime},
    };
    friend bool operator==(const HealthCheckResponse&, const HealthCheckResponse&) = default;
};

// The answer to "check_privkey".
struct CheckPrivateKeyResponse {
    std::string Cmd{};
    std::string Status{};
    std::string Reason{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &CheckPrivateKeyResponse::Cmd},
        Field{"status", &CheckPrivateKeyResponse::Status},
        Field{"reason", &CheckPrivateKeyResponse::Reason, OmitEmpty},
    };
    friend bool operator==(const CheckPrivateKeyResponse&, const CheckPrivateKeyResponse&) = default;
};

// The answer to "refresh_certs"; `reason` is always written, empty on success.
struct CertsUpdateResponse {
    std::string Cmd{};
    std::string Status{};
    std::string Reason{};
    std::string RawCommandLine{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &CertsUpdateResponse::Cmd},
        Field{"status", &CertsUpdateResponse::Status},
        Field{"reason", &CertsUpdateResponse::Reason},
        Field{"raw_command_line", &CertsUpdateResponse::RawCommandLine, OmitEmpty},
    };
    friend bool operator==(const CertsUpdateResponse&, const CertsUpdateResponse&) = default;
};

// One verification result: `value_type` is always "raw_command_line", `value` the utility's output.
struct SignVerifyArrays {
    std::string ValueType{};
    std::string Value{};

    static constexpr auto fields = std::tuple{
        Field{"value_type", &SignVerifyArrays::ValueType},
        Field{"value", &SignVerifyArrays::Value},
    };
    friend bool operator==(const SignVerifyArrays&, const SignVerifyArrays&) = default;
};

// The answer to "signature_verify"; an empty list is written as [].
struct SignVerifyResponse {
    std::string Cmd{};
    std::vector<SignVerifyArrays> Result{};

    static constexpr auto fields = std::tuple{
        Field{"cmd", &SignVerifyResponse::Cmd},
        Field{"result", &SignVerifyResponse::Result},
    };
    friend bool operator==(const SignVerifyResponse&, const SignVerifyResponse&) = default;
};

// ---- Encoding and decoding --------------------------------------------------------------------

// Encodes an answer; fails only for a non-finite float.
template <core::json::Record T>
Result<std::string> EncodeMessage(const T& record) {
    return core::json::Encode(record);
}

// Decodes one incoming message into the record type.
template <core::json::Record T>
Result<T> DecodeMessage(std::string_view text) {
    return core::json::Decode<T>(text);
}

// What the command loop does with one frame from the service.
struct DecodedFrame {
    enum class Kind {
        command,  // run `request`
        bad,      // answer it as a command the agent cannot handle and read on (a field of the wrong
                  // type or out of range, nesting too deep)
        broken,   // end the loop with `error`: the frame is not a JSON object (null included)
    };
    Kind kind = Kind::broken;
    ServerRequest request{};
    Error error{};
};
DecodedFrame DecodeFrame(std::string_view frame);

// ---- Health check ---------------------------------------------------------------------------------

// The agent's local time as "agent_time" gives it: "2024-03-05 14:07:09.1234567 +0300 MSK".
// Up to seven fraction digits (truncated), trailing zeros removed and no point when zero.
std::string AgentTime(core::TimePoint t);

}  // namespace morvik::service
