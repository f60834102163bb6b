// SPDX-License-Identifier: Apache-2.0
// Every protocol record's JSON form: what the agent writes byte for byte, and how it reads the
// service's messages.
#include <string>

#include <gtest/gtest.h>

#include "morvik/core/json_record.hpp"
#include "morvik/service/protocol.hpp"

namespace {

using namespace morvik::service;
using morvik::core::Certificate;

// Goes through EncodeMessage, the protocol's own entry point. A failure is recorded and gives an
// empty string, so the caller's byte comparison fails too.
std::string MustEncode(const auto& record) {
    auto encoded = EncodeMessage(record);
    EXPECT_TRUE(encoded.has_value()) << encoded.error().message();
    return encoded.value_or("");
}

TEST(ProtocolAnswers, SignatureAnswersOmitEmptyFields) {
    // The values are given by position: command, status, signature, list of signatures, reason,
    // utility output, error code. An empty text, an empty list and a code of 0 are all left out,
    // so a success is down to three keys.
    EXPECT_EQ(MustEncode(DocumentSignResponse{"signature", "ok", "U0lH", {}, "", "", 0}),
              R"({"cmd":"signature","status":"ok","signature":"U0lH"})");
    EXPECT_EQ(
        MustEncode(DocumentSignResponse{"signature", "error", "", {}, "50017: ERROR_CANT_FIND_CERT", "log", 50017}),
        R"({"cmd":"signature","status":"error","reason":"50017: ERROR_CANT_FIND_CERT",)"
        R"("raw_command_line":"log","error_code":50017})");

    DocumentSignResponse batch{"batch_signatures", "ok", "", {}, "", "", 0};
    // Inside the list the signature key is kept even when empty, as the second document shows,
    // although the outer record drops its own. The error text, code and utility output are still
    // left out when empty, as in the first document.
    batch.Signatures = {BatchSignDoc{1, "QQ==", "ok", "", 0, ""},
                        BatchSignDoc{2, "", "error", "60008: bad", 60008, "raw"}};
    EXPECT_EQ(MustEncode(batch),
              R"({"cmd":"batch_signatures","status":"ok","signatures":[{"id":1,"signature":"QQ==","status":"ok"},)"
              R"({"id":2,"signature":"","status":"error","error":"60008: bad","error_code":60008,)"
              R"("raw_command_line":"raw"}]})");
}

TEST(ProtocolAnswers, CertificateAnswersKeepTheirListsAndTwoKeyCertificates) {
    // An empty list is written as [] here, so the data key holds an array in either case.
    EXPECT_EQ(MustEncode(CertsInfoResponse{"certs_info", {}, "user@host"}),
              R"({"cmd":"certs_info","data":[],"agent_host_name":"user@host"})");
    // All nine values are text given by position, with the expiry date before the issue date.
    // Swapping two of them would still compile, and only the expected JSON would show it.
    EXPECT_EQ(MustEncode(CertsInfoResponse{"certs_info",
                                           {CertInfo{"Иванов", "ООО", "2025.01.01", "2024.01.01", "AB12", "Иванов И.И.",
                                                     "190000000", "MIIB", "1"}},
                                           "h"}),
              R"({"cmd":"certs_info","data":[{"cert_name":"Иванов","organization":"ООО","date_of_expiry":"2025.01.01",)"
              R"("date_of_issue":"2024.01.01","pki":"AB12","fio":"Иванов И.И.","unp":"190000000","cert_bytes":"MIIB",)"
              R"("agent_cert_id":"1"}],"agent_host_name":"h"})");

    // Ten values go in and two come out: only the common name and the organization appear in JSON.
    // The certificate bytes are built with an explicit length, so binary content is not cut at a
    // zero byte.
    Certificate cert{"PKI", "Name", "Org", "2030", "2020", "FIO", "UNP", std::string("\x30\x82", 2), "0A", "3"};
    EXPECT_EQ(MustEncode(GetLogsCertificatesResponse{"logs", "UEs=", {cert}}),
              R"({"cmd":"logs","zip_logs":"UEs=","certificates":[{"common_name":"Name","organization":"Org"}]})");
    // Unlike the data list above, this empty list becomes null.
    EXPECT_EQ(MustEncode(GetLogsCertificatesResponse{"logs", "", {}}),
              R"({"cmd":"logs","zip_logs":"","certificates":null})");

    // Reading uses the same two keys as writing, so pki counts as unknown and its member keeps the
    // default even though the record has a place for it.
    auto decoded = DecodeMessage<Certificate>(R"({"Common_Name":"N","organization":"O","pki":"ignored"})");
    ASSERT_TRUE(decoded.has_value());
    Certificate expected;
    expected.CommonName = "N";
    expected.Organization = "O";
    EXPECT_EQ(*decoded, expected);
}

TEST(ProtocolAnswers, RemainingAnswersEncodeExactly) {
    EXPECT_EQ(MustEncode(ServerResponse{"error", "Unknown message"}), R"({"cmd":"error","value":"Unknown message"})");
    EXPECT_EQ(MustEncode(HealthCheckResponse{"healthy", "2024-03-05 14:07:09.1 +0300 MSK"}),
              R"({"cmd":"healthy","agent_time":"2024-03-05 14:07:09.1 +0300 MSK"})");
    // The key check answer drops an empty reason, so a success has only cmd and status.
    EXPECT_EQ(MustEncode(CheckPrivateKeyResponse{"privkey_checked", "ok", ""}),
              R"({"cmd":"privkey_checked","status":"ok"})");
    EXPECT_EQ(MustEncode(CheckPrivateKeyResponse{"privkey_checked", "error", "2: missing"}),
              R"({"cmd":"privkey_checked","status":"error","reason":"2: missing"})");
    // The refresh answer treats its two texts differently: an empty reason is written, while empty
    // utility output is left out.
    EXPECT_EQ(MustEncode(CertsUpdateResponse{"refresh_certs_result", "ok", "", ""}),
              R"({"cmd":"refresh_certs_result","status":"ok","reason":""})");
    EXPECT_EQ(MustEncode(CertsUpdateResponse{"refresh_certs_result", "error", "50020: ERROR_CANT_UPDATE_CERTS", "out"}),
              R"({"cmd":"refresh_certs_result","status":"error","reason":"50020: ERROR_CANT_UPDATE_CERTS",)"
              R"("raw_command_line":"out"})");
    // No results still give an array, never null and never a missing key.
    EXPECT_EQ(MustEncode(SignVerifyResponse{"signature_verify_info", {}}),
              R"({"cmd":"signature_verify_info","result":[]})");
    EXPECT_EQ(MustEncode(SignVerifyResponse{"signature_verify_info", {SignVerifyArrays{"raw_command_line", "OK"}}}),
              R"({"cmd":"signature_verify_info","result":[{"value_type":"raw_command_line","value":"OK"}]})");
}

TEST(ProtocolServiceMessages, ServiceRecordsEncodeInTableOrder) {
    // The dev service writes these; the agent only reads them.
    EXPECT_EQ(MustEncode(ServerAnswers{"ok", "", 6.7f, "", "https://login"}),
              R"({"status":"ok","min_agent_version":6.7,"link":"https://login"})");
    EXPECT_EQ(MustEncode(ServerAnswers{"error", "t", 7.1f, "https://dl", ""}),
              R"({"status":"error","token":"t","min_agent_version":7.1,"download_agent_url":"https://dl"})");
    EXPECT_EQ(MustEncode(msgParse{"u", "t", "ok"}), R"({"username":"u","token":"t","status":"ok"})");
    EXPECT_EQ(MustEncode(GetUserResponse{"get_user", "l", "ok", 6.5f, "d", {"C", "F", "L", "P", "O", "U"}}),
              R"({"cmd":"get_user","login":"l","status":"ok","min_agent_version":6.5,"download_agent_url":"d",)"
              R"("profile":{"company_name":"C","first_name":"F","last_name":"L","position":"P",)"
              R"("organizational_unit":"O","unp":"U"}})");
    // Both versions are double in this record, unlike the float in the two answers above that
    // carry a version.
    EXPECT_EQ(MustEncode(GetAgentVersionResponse{"get_version", 6.7, 6.8, "d"}),
              R"({"cmd":"get_version","min_agent_version":6.7,"actual_agent_version":6.8,"download_agent_url":"d"})");
    // An empty error is written here, so a successful status still has all three keys.
    EXPECT_EQ(MustEncode(GetBatchSignStatus{"batch_signatures_results", "ok", ""}),
              R"({"cmd":"batch_signatures_results","status":"ok","error":""})");
    // Named initializers leave the other members at their defaults, and the encoder leaves those
    // out. With update unset, the next request shrinks to cmd alone.
    EXPECT_EQ(MustEncode(ServerRequest{.Request = "get_certs", .UpdateCerts = true}),
              R"({"cmd":"get_certs","update":true})");
    EXPECT_EQ(MustEncode(ServerRequest{.Request = "heathcheck"}), R"({"cmd":"heathcheck"})");
}

TEST(ProtocolServiceMessages, ServerRequestReadsEveryField) {
    auto request = DecodeMessage<ServerRequest>(
        R"({"cmd":"get_batch_signatures","document_bytes":"RA==","documents_bytes":[{"id":1,"doc":"QQ=="},)"
        R"({"id":2,"doc":"Qg=="}],"archive_name":"a.zip","signatures":["UzE=","UzI="],"agent_cert_id":"3",)"
        R"("password":"pw","is_pass_used":true,"update":true,"days":5,"server_time":"12:00","extra":1})");
    ASSERT_TRUE(request.has_value()) << request.error().message();
    // Each field is given a value other than its default, so a key that was not read would break
    // the comparison. The extra key of the message has no member and is skipped.
    const ServerRequest expected{"get_batch_signatures",
                                 "RA==",
                                 {BatchDoc{1, "QQ=="}, BatchDoc{2, "Qg=="}},
                                 "a.zip",
                                 {"UzE=", "UzI="},
                                 "3",
                                 "pw",
                                 true,
                                 true,
                                 5,
                                 "12:00"};
    EXPECT_EQ(*request, expected);
}

TEST(ProtocolServiceMessages, CommandKeyMatchesInAnyCaseButItsValueDoesNot) {
    auto upperKey = DecodeMessage<ServerRequest>(R"({"CMD":"heathcheck"})");
    ASSERT_TRUE(upperKey.has_value());
    // The case of the key does not matter, but the command itself is compared as exact text, so
    // HEATHCHECK is read without an error and then matches no health check command.
    EXPECT_EQ(upperKey->Request, cmd::HealthCheck);

    auto upperValue = DecodeMessage<ServerRequest>(R"({"cmd":"HEATHCHECK"})");
    ASSERT_TRUE(upperValue.has_value());
    EXPECT_NE(upperValue->Request, cmd::HealthCheck);
}

TEST(ProtocolServiceMessages, MalformedCommandsFailToDecode) {
    // One bad value loses the whole command, even deep in a list, as with the id "1" of a
    // document. 3000000000 is a number but lies above 2147483647, the largest days value that
    // fits.
    for (const char* text : {R"({"cmd":"get_logs","days":"5"})", R"({"cmd":"get_logs","days":3000000000})",
                             R"({"cmd":"get_certs","update":"true"})", R"({"cmd":7})",
                             R"({"cmd":"get_batch_signatures","documents_bytes":[{"id":"1","doc":"QQ=="}]})",
                             R"({"cmd":"signature_verify","signatures":"UzE="})", "not json"}) {
        EXPECT_FALSE(DecodeMessage<ServerRequest>(text).has_value()) << text;
    }
}

// Nesting under a key the agent ignores costs nothing up to the decoder's depth; a deeper frame is
// answered as a bad command, and only a frame that is not a command ends the loop.
TEST(ProtocolServiceMessages, FramesDecideCommandBadOrBroken) {
    const auto nested = [](std::size_t depth) {
        return R"({"cmd":"heathcheck","extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    using Kind = DecodedFrame::Kind;
    struct Case {
        std::string what;
        std::string frame;
        Kind kind;
    };
    const Case cases[] = {
        {"plain command", R"({"cmd":"heathcheck"})", Kind::command},
        {"50 levels", nested(50), Kind::command},
        {"at the limit", nested(morvik::core::json::kMaxDepth), Kind::command},
        {"one level beyond", nested(morvik::core::json::kMaxDepth + 1), Kind::bad},
        {"100,000 levels", nested(100'000), Kind::bad},
        {"not JSON", "not json", Kind::broken},
        {"cut short", R"({"cmd":"heathcheck")", Kind::broken},
        {"JSON null", "null", Kind::broken},
        {"JSON null with spaces", " null\n", Kind::broken},
        {"JSON array", R"(["heathcheck"])", Kind::broken},
        {"JSON number", "42", Kind::broken},
        {"JSON true", "true", Kind::broken},
        // An object whose fields cannot be read is answered; the loop goes on.
        {"command of the wrong type", R"({"cmd":7})", Kind::bad},
        {"days as text", R"({"cmd":"get_logs","days":"3"})", Kind::bad},
        {"days out of range", R"({"cmd":"get_logs","days":3000000000})", Kind::bad},
        {"flag as text", R"({"cmd":"get_signature","is_pass_used":"yes"})", Kind::bad},
        {"id too large", R"({"cmd":"get_batch_signatures","documents_bytes":[{"id":4294967296,"doc":""}]})", Kind::bad},
    };
    for (const auto& c : cases) {
        const DecodedFrame frame = DecodeFrame(c.frame);
        EXPECT_EQ(frame.kind, c.kind) << c.what << ": " << frame.error.message();
        if (c.kind == Kind::command) {
            EXPECT_EQ(frame.request.Request, cmd::HealthCheck) << c.what;
        } else {
            EXPECT_FALSE(frame.error.message().empty()) << c.what;
        }
    }
}

TEST(ProtocolServiceMessages, VersionNumbersKeepTheirPrecision) {
    auto version = DecodeMessage<GetAgentVersionResponse>(
        R"({"cmd":"get_version","min_agent_version":6.7,"actual_agent_version":6.8,"download_agent_url":"u"})");
    ASSERT_TRUE(version.has_value());
    // The value is kept as a double, so it equals the literal exactly. Passed through a float, 6.8
    // would become about 6.8000002 and count as greater than 6.8, which would upset a greater-than
    // comparison of versions.
    EXPECT_EQ(version->MinAgentVersion, 6.7);  // compared with VersionNumber by greater-than
    EXPECT_FALSE(version->MinAgentVersion > 6.7);
    EXPECT_EQ(version->ActualAgentVersion, 6.8);

    auto user = DecodeMessage<GetUserResponse>(
        R"({"cmd":"x","status":"error_min_version","min_agent_version":7,"profile":{"Company_Name":"ООО"}})");
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->Status, status::ErrorMinVersion);
    // A whole number in the message is accepted for a float field, so 7 needs no decimal point.
    EXPECT_EQ(user->MinAgentVersion, 7.0f);
    EXPECT_EQ(user->Profile.CompanyName, "ООО");

    auto answers =
        DecodeMessage<ServerAnswers>(R"({"status":"error","min_agent_version":6.9,"download_agent_url":"d"})");
    ASSERT_TRUE(answers.has_value());
    // This member is a float, so the literal needs its f: 6.9 as a double is a different number
    // and the comparison would fail.
    EXPECT_EQ(answers->MinAgentVersion, 6.9f);
    // A version in quotes is not converted; it fails the whole message.
    EXPECT_FALSE(DecodeMessage<ServerAnswers>(R"({"min_agent_version":"6.9"})").has_value());
}

TEST(ProtocolServiceMessages, TwoStepMessagesDecodeAsRequestThenAsTheirOwnRecord) {
    const char* text = R"({"cmd":"batch_signatures_results","status":"cancel","error":"user cancelled"})";
    // The first pass only finds out which command it is. status and error are no fields of
    // ServerRequest and are skipped as unknown keys, so the same text has to be decoded again to
    // get them.
    auto request = DecodeMessage<ServerRequest>(text);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->Request, cmd::BatchSignaturesResults);
    // The second pass reads the same, unchanged text into the command's own record. The status
    // arrives as plain text, so cancel needs no special treatment in the decoder.
    auto results = DecodeMessage<GetBatchSignStatus>(text);
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(*results, (GetBatchSignStatus{"batch_signatures_results", "cancel", "user cancelled"}));
}

}  // namespace
