// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/provider_factory.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/crypto/fake_provider.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::crypto {
namespace {

// Stands in for the utility provider. No expectations are set on it: the tests only need a
// distinct object whose address can be recognised.
class MockProvider : public CryptoProvider {
public:
    MOCK_METHOD(ProviderResult<CertificatePtr>, FindCert, (const std::string&), (override));
    MOCK_METHOD(Outcome<std::string>, GetAvcmutPath, (), (override));
    MOCK_METHOD(Outcome<CertificateList>, GetCertificates, (bool), (override));
    MOCK_METHOD(Outcome<SoftwareVersionStruct>, GetVersionSoftware, (), (override));
    MOCK_METHOD(KeyCheck, CheckKey,
                (std::stop_token, const std::string&, const std::string&, const std::string&, const std::string&),
                (override));
    MOCK_METHOD(void, PrepareAvCmUt4, (), (override));
    MOCK_METHOD(Outcome<std::string>, SignDocument,
                (std::stop_token, const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&),
                (override));
    MOCK_METHOD(Outcome<std::string>, SignVerify,
                (std::stop_token, const std::string&, const std::string&, const std::string&), (override));
    MOCK_METHOD(ProviderVoidResult, StopSign, (), (override));
    MOCK_METHOD(Outcome<std::string>, UpdateCerts, (std::stop_token), (override));
};

struct ModeCase {
    const char* mode;
    bool fake;
};

class ProviderChoice : public ::testing::TestWithParam<ModeCase> {};

// IsFakeMode() and NewProvider() are checked with the same row, so the two cannot disagree about a
// mode unnoticed.
TEST_P(ProviderChoice, FakeModesBuildTheTestProviderAllOthersTheUtilityProvider) {
    const auto [mode, fake] = GetParam();
    EXPECT_EQ(IsFakeMode(mode), fake);

    int utilityBuilds = 0;
    // A raw copy of the address, because ownership leaves the lambda with the returned pointer.
    CryptoProvider* built = nullptr;
    // The explicit return type lets the unique_ptr to the mock convert to one to the interface.
    auto provider = NewProvider(mode, [&]() -> std::unique_ptr<CryptoProvider> {
        ++utilityBuilds;
        auto p = std::make_unique<::testing::NiceMock<MockProvider>>();
        built = p.get();
        return p;
    });
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    ASSERT_NE(*provider, nullptr);
    if (fake) {
        EXPECT_EQ(utilityBuilds, 0);
        EXPECT_NE(dynamic_cast<FakeProvider*>(provider->get()), nullptr);
    } else {
        EXPECT_EQ(utilityBuilds, 1);
        // Same address: the builder's object is handed on as it is, not wrapped or replaced.
        EXPECT_EQ(provider->get(), built);
    }
}

// The match is exact: other letter case, a trailing space or an extra letter all lead to the
// utility provider, and so do the empty string and "test".
INSTANTIATE_TEST_SUITE_P(Modes, ProviderChoice,
                         ::testing::Values(ModeCase{"fake", true}, ModeCase{"keyless", true}, ModeCase{"test", false},
                                           ModeCase{"avcmut4", false}, ModeCase{"", false}, ModeCase{"Fake", false},
                                           ModeCase{"KEYLESS", false}, ModeCase{"fake ", false},
                                           ModeCase{"fakes", false}));

TEST(NewProvider, UtilityModeWithoutAWorkingBuilderIsAnError) {
    const auto noBuilder = NewProvider("avcmut4", nullptr);
    ASSERT_FALSE(noBuilder.has_value());
    EXPECT_EQ(noBuilder.error().message(), "no utility provider available for mode \"avcmut4\"");

    // A builder that returns null must give an error, not a success holding a null provider that
    // callers would then dereference.
    const auto buildsNothing = NewProvider("test", [] { return std::unique_ptr<CryptoProvider>(); });
    EXPECT_FALSE(buildsNothing.has_value());
}

TEST(NewProvider, TestProviderNeverReportsAMissingUtility) {
    // Created before the provider so that creation is captured too; the exact comparison below
    // then shows that creating it logs nothing further.
    testing::LogCapture logs;
    auto provider = NewProvider("keyless", nullptr);
    ASSERT_TRUE(provider.has_value());
    const auto path = (*provider)->GetAvcmutPath();
    EXPECT_TRUE(path.ok());
    EXPECT_EQ(path.value, "avcmut4.exe");
    EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"Starting checking system for avest provider exist...",
                                                         "GetAvcmutPath finish successfully"}));
}

}  // namespace
}  // namespace morvik::crypto
