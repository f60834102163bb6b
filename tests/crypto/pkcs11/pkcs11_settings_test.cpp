// SPDX-License-Identifier: Apache-2.0
// Where the PKCS#11 settings come from: each one's environment variable, then the user's registry
// hive, then the machine's; a setting that none of them holds keeps its default.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "morvik/crypto/pkcs11/token_keys.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::crypto::pkcs11 {
namespace {

using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;

// The three settings as one source holds them; nullopt: the source does not name it.
struct Values {
    std::optional<std::string> module;
    std::optional<std::string> caBundle;
    std::optional<std::string> nationalOnly;
};

// A hive file with the settings' key holding the values given (or no such file).
std::optional<std::string> hive(const std::optional<Values>& values) {
    if (!values) return std::nullopt;
    std::string text = "Windows Registry Editor Version 5.00\n\n[SOFTWARE\\Morvik\\PKCS11]\n";
    const auto line = [&](const char* name, const std::optional<std::string>& value) {
        if (value) text += "\"" + std::string(name) + "\"=\"" + *value + "\"\n";
    };
    line("Module", values->module);
    line("CaBundle", values->caBundle);
    line("NationalOnly", values->nationalOnly);
    return text;
}

TEST(Pkcs11SettingsTest, TheEnvironmentWinsThenTheUserThenTheMachine) {
    const Values machine{"/machine/module.so", "/machine/ca.pem", "0"};
    const Values user{"/user/module.so", "/user/ca.pem", "1"};
    const Values environment{"/env/module.so", "/env/ca.pem", "0"};
    const struct {
        const char* name;
        std::optional<Values> machine;
        std::optional<Values> user;
        std::optional<std::string> userText;  // the user hive's text instead, when set
        Values environment;
        std::string module;
        std::string caBundle;
        bool nationalOnly;
    } cases[] = {
        {"nothing set: the defaults", {}, {}, {}, {}, "", "", true},
        {"the machine's", machine, {}, {}, {}, "/machine/module.so", "/machine/ca.pem", false},
        {"the user's over the machine's", machine, user, {}, {}, "/user/module.so", "/user/ca.pem", true},
        {"the environment over both", machine, user, {}, environment, "/env/module.so", "/env/ca.pem", false},
        {"each setting on its own", machine, Values{{}, "/user/ca.pem", {}}, {}, Values{{}, {}, "1"},
         "/machine/module.so", "/user/ca.pem", true},
        {"an empty variable or value is not set", machine, Values{"", "", ""}, {}, Values{"", "", ""},
         "/machine/module.so", "/machine/ca.pem", false},
        {"a corrupt user hive hides nothing of the machine's", machine, {}, "[SOFTWARE\\Morvik\\PKCS11]\n\"Module\"=",
         {}, "/machine/module.so", "/machine/ca.pem", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto hiveFile = [&](const char* name, const std::optional<std::string>& text) {
            return text ? dir.write(name, *text) : dir.file(name);
        };
        ScopedEnv machineHive("MORVIK_MACHINE_REGISTRY", hiveFile("machine.reg", hive(c.machine)));
        ScopedEnv userHive("MORVIK_USER_REGISTRY", hiveFile("user.reg", c.userText ? c.userText : hive(c.user)));
        ScopedEnv moduleVariable(kModuleVariable, c.environment.module);
        ScopedEnv caBundleVariable(kCaBundleVariable, c.environment.caBundle);
        ScopedEnv nationalVariable(kNationalOnlyVariable, c.environment.nationalOnly);

        const Pkcs11Options options = Pkcs11OptionsFromSettings();
        EXPECT_EQ(options.modulePath, c.module);
        EXPECT_EQ(options.caBundle, c.caBundle);
        EXPECT_EQ(options.requireNationalExtension, c.nationalOnly);
    }
}

}  // namespace
}  // namespace morvik::crypto::pkcs11
