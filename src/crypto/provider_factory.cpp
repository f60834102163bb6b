#include "morvik/crypto/provider_factory.hpp"

#include "morvik/crypto/fake_provider.hpp"
#include "morvik/crypto/pkcs11_provider.hpp"

namespace morvik::crypto {

bool IsFakeMode(std::string_view mode) {
    return mode == "fake" || mode == "keyless";
}

Result<std::unique_ptr<CryptoProvider>> NewProvider(std::string_view mode,
                                                    const UtilityProviderBuilder& buildUtilityProvider) {
    if (IsFakeMode(mode)) return std::make_unique<FakeProvider>();
    if (mode == kPkcs11Mode) return std::make_unique<Pkcs11Provider>(pkcs11::Pkcs11OptionsFromSettings());
    if (!buildUtilityProvider) return fail(fmt::format("no utility provider available for mode \"{}\"", mode));
    auto provider = buildUtilityProvider();
    if (!provider) return fail(fmt::format("the utility provider for mode \"{}\" could not be built", mode));
    return provider;
}

}  // namespace morvik::crypto
