// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/cert_store.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "win_test_support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::ScopedEnv;
using morvik::testing::Wide;

// Self-signed test certificates; the first has a Cyrillic subject (UTF8String).
constexpr char kCyrillicPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICBjCCAa2gAwIBAgIUVtKbaL1Sp6+G+G+VQncXy7opKFowCgYIKoZIzj0EAwIw\n"
    "WDEvMC0GA1UEAwwm0JjQstCw0L3QvtCyINCY0LLQsNC9INCY0LLQsNC90L7QstC4\n"
    "0YcxGDAWBgNVBAoMD9Ce0J7QniDQotC10YHRgjELMAkGA1UEBhMCQlkwIBcNMjYx\n"
    "MjE2MDYxOTI2WhgPMjEyNjExMjIwNjE5MjZaMFgxLzAtBgNVBAMMJtCY0LLQsNC9\n"
    "0L7QsiDQmNCy0LDQvSDQmNCy0LDQvdC+0LLQuNGHMRgwFgYDVQQKDA/QntCe0J4g\n"
    "0KLQtdGB0YIxCzAJBgNVBAYTAkJZMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"
    "97f5uGry8sdCqiNcLzyia8sL8fXuwpQGWw3OOlHeVm3GdjarZmuNY0X/GWUqwTAO\n"
    "mt+tmlIQzbcY4SgP9cA6kKNTMFEwHQYDVR0OBBYEFL5Td7F1wzkEiuces/8sI7lu\n"
    "88fcMB8GA1UdIwQYMBaAFL5Td7F1wzkEiuces/8sI7lu88fcMA8GA1UdEwEB/wQF\n"
    "MAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgXbz41/bh18SgO/ed5ZfNPNs+jcKvJH2+\n"
    "4Xn3YcBlzeYCIHdRnIefoSsi9dsfR8gE0fnFDabxgWasmqFKycmWxX5s\n"
    "-----END CERTIFICATE-----\n";
constexpr char kLatinPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBnTCCAUOgAwIBAgIUecURwJK2gcvNTO+RIlHW4nq8y00wCgYIKoZIzj0EAwIw\n"
    "IzEUMBIGA1UEAwwLU2Vjb25kIFRlc3QxCzAJBgNVBAYTAkJZMCAXDTI2MTIxNjA2\n"
    "MTkyNloYDzIxMjYxMTIyMDYxOTI2WjAjMRQwEgYDVQQDDAtTZWNvbmQgVGVzdDEL\n"
    "MAkGA1UEBhMCQlkwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARo7BH3snrKdUIW\n"
    "EbouYOXd3zAGtmzDIha4MRwcJhUHKzaOMcH7fSLccHgGxg4dCpW4oLFbwMO/FQJG\n"
    "b8ekw+P1o1MwUTAdBgNVHQ4EFgQUR6KUlIBTzk1yTq+PTOMGEHShK4AwHwYDVR0j\n"
    "BBgwFoAUR6KUlIBTzk1yTq+PTOMGEHShK4AwDwYDVR0TAQH/BAUwAwEB/zAKBggq\n"
    "hkjOPQQDAgNIADBFAiEAwjPI7IyfFL0E3FX4hM01M7dDtFdNDDSZhMeB5+YAiuwC\n"
    "IELfpm9BqX/O8X+Tq4OP4oAHgjvhcZgNn1TtJeYjchuR\n"
    "-----END CERTIFICATE-----\n";

// The first call, given no buffer, only measures; the second one decodes into a string of that
// size. A length of 0 tells the function that the PEM text ends at its null character.
std::string derOf(const char* pem) {
    DWORD size = 0;
    ::CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
    std::string der(size, '\0');
    ::CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
    // The second call stores the number of bytes it wrote in size, so the string ends exactly
    // where the DER ends and can be compared byte for byte.
    der.resize(size);
    return der;
}

// Lets the system parse the bytes, so a match proves a usable certificate and not just equal text.
// Bytes that do not parse give a marker string, which fails the comparison in the test with a
// readable value.
std::string subjectOf(const std::string& der) {
    PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                         static_cast<DWORD>(der.size()));
    if (cert == nullptr) return "<not a certificate>";
    wchar_t name[256];
    const DWORD n = ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    ::CertFreeCertificateContext(cert);
    // The returned count includes the closing null: "Second Test" gives 12, and 11 characters are
    // kept.
    const std::wstring wide(name, n > 0 ? n - 1 : 0);
    // With an explicit length no null is counted, so the result fits exactly. The Cyrillic subject
    // has 18 letters of two bytes and 2 blanks, which makes 38 bytes.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// A current-user system store of the test's own, removed at the end.
class TestStore {
public:
    // The process id keeps two runs of the suite at the same time out of each other's store.
    TestStore() : name_("MorvikTest" + std::to_string(::GetCurrentProcessId())) {
        // Opening a system store without further flags creates it when it does not exist. A
        // constructor cannot use ASSERT macros, so a failure is thrown and ends the test.
        store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, Wide(name_).c_str());
        if (store_ == nullptr) throw std::runtime_error("cannot create the test store");
    }
    // A copy would close the same handle and delete the same store a second time.
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;
    ~TestStore() {
        ::CertCloseStore(store_, 0);
        // With the delete flag this call removes the store and returns null even on success, so
        // there is no handle to close.
        HCERTSTORE ignored = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                             CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_DELETE_FLAG, Wide(name_).c_str());
        (void)ignored;
    }
    void Add(const std::string& der) const {
        // CERT_STORE_ADD_NEW fails when the certificate is already there, so leftovers in the
        // store show up as a failure here.
        ASSERT_TRUE(::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
        // Asks for pending changes to be written now, because the reader opens the store by name
        // while this handle is still open.
        ASSERT_TRUE(::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr));
    }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::string name_;
    HCERTSTORE store_ = nullptr;
};

TEST(WindowsCertStore, HandsOutTheDerOfEveryCertificateNumberedInStoreOrder) {
    const TestStore store;
    const std::string cyrillic = derOf(kCyrillicPem);
    const std::string latin = derOf(kLatinPem);
    ASSERT_FALSE(cyrillic.empty());
    store.Add(cyrillic);
    store.Add(latin);

    const auto entries = ReadCertificateStore(store.name());
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "0001");
    EXPECT_EQ((*entries)[1].name, "0002");
    std::vector<std::string> subjects;
    for (const auto& entry : *entries) {
        ASSERT_TRUE(entry.bytes.has_value());
        // Which certificate comes first is left open: the names are checked by position, the bytes
        // against either one.
        EXPECT_TRUE(*entry.bytes == cyrillic || *entry.bytes == latin);
        subjects.push_back(subjectOf(*entry.bytes));
    }
    // Sorting removes the store order from the comparison. Latin letters sort before Cyrillic
    // ones, whose UTF-8 bytes are above 0x7F.
    std::ranges::sort(subjects);
    EXPECT_EQ(subjects, (std::vector<std::string>{"Second Test", "Иванов Иван Иванович"}));
}

TEST(WindowsCertStore, AStoreThatWasNeverMadeIsEmptyAndMyOpens) {
    const auto absent = ReadCertificateStore("MorvikNoSuchStore" + std::to_string(::GetCurrentProcessId()));
    ASSERT_TRUE(absent.has_value()) << absent.error().message();
    EXPECT_TRUE(absent->empty());
    // The contents of MY depend on the account that runs the test, so only the opening is checked.
    EXPECT_TRUE(ReadCertificateStore("MY").has_value());
}

TEST(WindowsCertStore, TheStoreIsMyUnlessTheVariableNamesAnother) {
    // Starts with the variable unset, so that a value from the machine cannot decide the first
    // result.
    ScopedEnv store("MORVIK_CERT_STORE_DIR", std::nullopt);
    EXPECT_EQ(CertificateStoreDir("C:\\Users\\u\\AppData\\Local\\morvik.example"), "MY");
    store.Set("Other");
    EXPECT_EQ(CertificateStoreDir("C:\\Users\\u\\AppData\\Local\\morvik.example"), "Other");
}

}  // namespace
}  // namespace morvik::platform
