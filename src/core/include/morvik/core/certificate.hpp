// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "morvik/core/json_record.hpp"

namespace morvik::core {

// One signing certificate as the agent knows it. Only CommonName and Organization have a JSON
// form ("common_name", "organization"); the other fields never leave the agent as JSON.
struct Certificate {
    std::string Pki;  // key identifier handed to the utility (upper-case hex)
    std::string CommonName;
    std::string Organization;
    std::string DateOfExpiry;
    std::string DateOfIssue;
    std::string FIO;           // holder's full name
    std::string Unp;           // holder's taxpayer number, when known
    std::string CertBytes;     // the whole certificate, DER
    std::string SerialNumber;  // hexadecimal
    std::string AgentCertId;   // number in the provider's current list

    friend bool operator==(const Certificate&, const Certificate&) = default;
};

// Only the common name and the organization of a certificate have a JSON form.
constexpr auto JsonFields(std::type_identity<Certificate>) {
    return std::tuple{
        json::Field{"common_name", &Certificate::CommonName},
        json::Field{"organization", &Certificate::Organization},
    };
}

}  // namespace morvik::core
