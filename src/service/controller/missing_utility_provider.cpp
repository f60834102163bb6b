// SPDX-License-Identifier: Apache-2.0
#include "missing_utility_provider.hpp"

#include "morvik/core/log.hpp"

namespace morvik::service {
namespace {

using namespace crypto;

// Supplies a provider for when the signing utility is not available, so that the controller has an
// object to call instead of a null pointer. Operations that need the utility return this one
// error, while those that need nothing from it succeed or do nothing.
Error missing() {
    return Error("avcmut path not found");
}

class MissingUtilityProvider final : public CryptoProvider {
public:
    ProviderResult<CertificatePtr> FindCert(const std::string& /*id*/) override {
        return std::unexpected(ProviderError(Error("certificate not found")));
    }
    Outcome<std::string> GetAvcmutPath() override { return {{}, missing()}; }
    Outcome<CertificateList> GetCertificates(bool /*reload*/) override { return {{}, missing()}; }
    // The missing utility is told in the version text and not as an error, so result.error is set
    // only when the system's version line cannot be read.
    Outcome<SoftwareVersionStruct> GetVersionSoftware() override {
        Outcome<SoftwareVersionStruct> result;
        result.value.AvestVersion = "cant get avest version";
        auto os = ReadOsVersionLine();
        if (os) {
            result.value.OsVersion = *os;
        } else {
            result.error = os.error();
        }
        return result;
    }
    // NotChecked makes the batch prompt end the batch, where WrongPassword would ask again without
    // end. The error must go with it, because the prompt builds its message from it.
    KeyCheck CheckKey(std::stop_token, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {
        return {KeyCheckAnswer::NotChecked, missing()};
    }
    void PrepareAvCmUt4() override {}
    Outcome<std::string> SignDocument(std::stop_token, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&) override {
        return {{}, missing()};
    }
    Outcome<std::string> SignVerify(std::stop_token, const std::string&, const std::string&,
                                    const std::string&) override {
        return {{}, missing()};
    }
    // No signature can be running here, so there is nothing to stop and success is the true
    // answer.
    ProviderVoidResult StopSign() override { return {}; }
    Outcome<std::string> UpdateCerts(std::stop_token) override { return {{}, missing()}; }
};

}  // namespace

std::unique_ptr<crypto::CryptoProvider> MakeMissingUtilityProvider() {
    log::error("Avest provider: avcmut path not found");
    return std::make_unique<MissingUtilityProvider>();
}

}  // namespace morvik::service
