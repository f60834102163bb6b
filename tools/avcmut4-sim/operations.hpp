// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

#include "sim_log.hpp"

namespace avcmut4sim {

// The utility's exit codes that the stand-in uses.
enum ExitCode : int {
    kOk = 0,
    kBadCommandLine = 1,
    kInputReadError = 4,
    kOutputWriteError = 5,
    kNoKeyContainer = 7,
    kWrongPassword = 8,
    kBadFormat = 11,
    kEmptyInput = 12,
    kNoSignerCertificate = 16,
    kBadSignature = 17,
    kNoSuitableSignature = 19,
    kCancelled = 24,
    kNoTrust = 25,
    kServerUnreachable = 26,
    kNoCarrier = 29,
    kInternalError = 35,
};

// "-s in -o out -R -M -m1 -T -l KEYID [-p password]": a detached CMS SignedData (DER) of the input
// with the signer's certificate. Without a password the utility asks for it in its own window.
int Sign(const std::string& input, const std::string& output, const std::string& keyId,
         std::optional<std::string> password, RunLog& log);

// "-F doc -v sig -NA": verifies the detached signature against the trusted certificates.
int Verify(const std::string& document, const std::string& signature, RunLog& log);

// "-CDP list": fetches the certificates and revocation lists named in the list into the trusted
// folder (from the mirror folder AVCMUT4_SIM_CDP_MIRROR; without it every address is unreachable).
int RefreshFromDistributionPoints(const std::string& listPath, RunLog& log);

}  // namespace avcmut4sim
