// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/provider_factory.hpp"

#include "morvik/crypto/fake_provider.hpp"
#ifndef _WIN32
#include "morvik/crypto/pkcs11_provider.hpp"
#endif

namespace morvik::crypto {

// Picks the crypto provider for a mode name: the fake one first, then PKCS #11 on non-Windows
// builds, and for any other name whatever the caller's builder returns. Names are compared
// exactly, case included, and an unknown one is not rejected here.
bool IsFakeMode(std::string_view mode) {
    return mode == "fake" || mode == "keyless";
}

Result<std::unique_ptr<CryptoProvider>> NewProvider(std::string_view mode,
                                                    const UtilityProviderBuilder& buildUtilityProvider) {
    if (IsFakeMode(mode)) return std::make_unique<FakeProvider>();
#ifndef _WIN32
    // Linux only: on Windows "pkcs11" is one more mode of the utility provider.
    if (mode == kPkcs11Mode) return std::make_unique<Pkcs11Provider>(pkcs11::Pkcs11OptionsFromSettings());
#endif
    // Checked before the call; a builder that yields nothing is a separate error below.
    if (!buildUtilityProvider) return fail(fmt::format("no utility provider available for mode \"{}\"", mode));
    auto provider = buildUtilityProvider();
    if (!provider) return fail(fmt::format("the utility provider for mode \"{}\" could not be built", mode));
    return provider;
}

}  // namespace morvik::crypto
