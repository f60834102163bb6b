// SPDX-License-Identifier: Apache-2.0
// The saved login's file: whatever it holds, reading it gives a record or an error, and a record
// that was read is written and read back unchanged.

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "morvik/core/conf_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = morvik::core::DecodeStoredLogin(morvik::fuzz::AsText(data, size));
    if (!decoded) return 0;
    auto again = morvik::core::DecodeStoredLogin(morvik::core::EncodeStoredLogin(*decoded));
    if (!again) std::abort();
    if (again->Token != decoded->Token || again->UserName != decoded->UserName ||
        again->LastSignDate != decoded->LastSignDate || again->LastCertUpdate != decoded->LastCertUpdate ||
        again->Certificate.CommonName != decoded->Certificate.CommonName ||
        again->Certificate.Organization != decoded->Certificate.Organization ||
        again->Updater.TimeOffset != decoded->Updater.TimeOffset) {
        std::abort();
    }
    return 0;
}
