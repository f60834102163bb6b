// SPDX-License-Identifier: Apache-2.0
#pragma once

// Commands as the service sends them, for the tests and the benchmark.

#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace morvik::testing {

// A "get_signature" of a document given in Base64; "is_pass_used" and "password" only when given.
inline std::string SignatureCommand(const std::string& document, const std::string& certId = "1",
                                    bool passUsed = false, const std::string& password = "") {
    boost::json::object command{{"cmd", "get_signature"}, {"document_bytes", document}, {"agent_cert_id", certId}};
    if (passUsed) command["is_pass_used"] = true;
    if (!password.empty()) command["password"] = password;
    return boost::json::serialize(command);
}

}  // namespace morvik::testing
