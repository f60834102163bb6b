#pragma once

#include <string>

namespace morvik::crypto {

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

}  // namespace morvik::crypto
