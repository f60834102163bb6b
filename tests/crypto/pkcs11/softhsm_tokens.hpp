// SPDX-License-Identifier: Apache-2.0
#pragma once

// The SoftHSM2 tokens of the PKCS#11 tests (made once per suite by scripts/demo-tokens) and the flag files
// of the test reader module that forwards to them (test_reader.cpp).

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvik/crypto/pkcs11/token_keys.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::testing {

inline constexpr char kTokenPin[] = "4321";
inline constexpr char kRsaSigner[] = "Петров Пётр";
inline constexpr char kEcSigner[] = "Сидорова Анна";
// On the token filled without public-key objects: a certificate with its private key, and one
// whose key is not on the token.
inline constexpr char kP12Signer[] = "Ковалёва Ольга";
inline constexpr char kKeylessSigner[] = "Орлов Олег";

class SoftHsmTokens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        const std::string command = fmt::format("'{}' '{}' '{}'", MORVIK_MAKE_TOKENS, dir_->path().string(),
                                                MORVIK_SOFTHSM_MODULE);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::filesystem::create_directories(dir_->path() / "reader");
        ::setenv("SOFTHSM2_CONF", dir_->file("softhsm2.conf").c_str(), 1);
        ::setenv("MORVIK_TEST_READER_DIR", dir_->file("reader").c_str(), 1);
        ::setenv("MORVIK_TEST_READER_TARGET", MORVIK_SOFTHSM_MODULE, 1);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        for (const char* name : {"removed", "pinpad", "always-authenticate", "lock-after", "wrong-pins", "locked",
                                 "pad-cancelled", "hang-sign", "crash-sign", "hang-initialize"}) {
            Unflag(name);
        }
    }

    static std::string File(const std::string& name) { return dir_->file(name); }
    static void Flag(const std::string& name, const std::string& content = "") {
        WriteFile(dir_->path() / "reader" / name, content);
    }
    static void Unflag(const std::string& name) { std::filesystem::remove(dir_->path() / "reader" / name); }

    // Straight to SoftHSM2, or through the test reader.
    static crypto::pkcs11::Pkcs11Options SoftHsm() {
        crypto::pkcs11::Pkcs11Options options;
        options.modulePath = MORVIK_SOFTHSM_MODULE;
        options.caBundle = File("ca.pem");
        options.visitLimit = std::chrono::seconds(20);
        return options;
    }
    static crypto::pkcs11::Pkcs11Options Reader() {
        auto options = SoftHsm();
        options.modulePath = MORVIK_TEST_READER;
        return options;
    }

    // What the loaded test reader counts: sessions open now, user logins tried so far.
    static int ReaderCount(const char* counter) {
        void* handle = ::dlopen(MORVIK_TEST_READER, RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return -1;
        auto* read = reinterpret_cast<int (*)()>(::dlsym(handle, counter));
        const int value = read ? read() : -1;
        ::dlclose(handle);
        return value;
    }
    static int OpenSessions() { return ReaderCount("morvik_test_reader_open_sessions"); }
    static int UserLogins() { return ReaderCount("morvik_test_reader_user_logins"); }

    // `openssl cms -verify -cades` of a DER signature over the document against the test CA (so a
    // CAdES-BES signature: the signing-certificate attribute must be there and match); its exit code.
    static int OpensslVerify(const std::string& document, const std::string& signature) {
        const std::string docPath = dir_->write("verify/document", document);
        const std::string sigPath = dir_->write("verify/signature.p7s", signature);
        const std::string command = fmt::format(
            "openssl cms -verify -cades -binary -inform DER -in '{}' -content '{}' -CAfile '{}' -purpose any "
            "-out /dev/null 2>'{}'",
            sigPath, docPath, File("ca.pem"), File("verify/errors"));
        return std::system(command.c_str());
    }
    // `openssl cms -cmsout -print` of a DER signature.
    static std::string OpensslPrint(const std::string& signature) {
        const std::string sigPath = dir_->write("print/signature.p7s", signature);
        const std::string out = File("print/out.txt");
        const std::string command =
            fmt::format("openssl cms -cmsout -print -inform DER -in '{}' -noout >'{}' 2>&1", sigPath, out);
        if (std::system(command.c_str()) != 0) return {};
        return ReadFile(out);
    }

private:
    static inline std::unique_ptr<TempDir> dir_;
};

}  // namespace morvik::testing
