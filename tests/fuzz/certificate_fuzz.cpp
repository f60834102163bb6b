// SPDX-License-Identifier: Apache-2.0
// A certificate from the user's store, as DER: described for signing, or refused with a reason.

#include <cstdint>
#include <chrono>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "morvik/crypto/cert_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static morvik::fuzz::ScratchLog scratch;
    scratch.Tick();
    const std::string_view der = morvik::fuzz::AsText(data, size);
    for (const bool national : {true, false}) {
        auto described = morvik::crypto::getDNFromCert(der, national);
        if (!described && described.error().message().empty()) std::abort();
        if (described && described->CommonName.empty()) std::abort();
    }
    morvik::crypto::CertificateList list;
    morvik::crypto::AppendSigningCertificates(list, der, std::chrono::system_clock::now(), false);
    return 0;
}
