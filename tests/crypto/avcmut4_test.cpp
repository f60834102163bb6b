// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/avcmut4.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/testing/support.hpp"
#include "morvik/testing/xvfb.hpp"
#include "utility_fixture.hpp"

namespace morvik::crypto {
namespace {

using morvik::testing::DemoPki;
using morvik::testing::LogCapture;
using morvik::testing::ReadFile;
using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;
using morvik::testing::UninstallKey;
using morvik::testing::WriteScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the utility provider against real child processes: a simulator program, or shell scripts
// written into a temporary folder under the utility's name. A case first sets up registry text,
// PATH and other variables through the fixture, then builds a provider, runs an operation and
// compares the result with the captured log and the files the child left. Later cases use threads
// to cancel, stop or race runs, and polling replaces fixed waits between them. Environment
// variables belong to the whole process, so the cases cannot share one process in parallel.
const std::string kVersion = "4.2.1";

// Waits (bounded) until the condition holds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the deadline, so it is evaluated at least once, and a condition that already
    // holds returns without any sleep.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gives each case its own registry file, PATH and temporary folder, so nothing installed on the
// machine is found by accident. A case calls one of the install helpers or writes the registry
// itself, and only then builds its provider; with neither, the lookup finds no utility.
class UtilityProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& pki = DemoPki::Get();
        store_.Set(pki.storeDir);
        carrier_.Set(pki.carrierDir);
        // Only the path is set here, and the file does not exist until a case writes it. A case
        // that skips this step therefore runs with no registry at all.
        registry_.Set(dir_.file("machine.reg"));
        // The two system folders stay on PATH because the scripts need tools such as sleep, head
        // and tr, and the signing case needs openssl.
        path_.Set("/usr/bin:/bin");
        // These would otherwise leak in from the shell that runs the tests: a password left set,
        // for example, would change how the simulator answers its prompt.
        for (auto* unset : {&password_, &mirror_, &display_, &trust_, &delay_}) unset->Set(std::nullopt);
        std::filesystem::create_directories(dir_.path() / "temp");
        dir_.write("fileUrls.txt", "http://pki.example/ca.crt\nhttp://pki.example/ca.crl");
    }

    // The registry names the folder of the stand-in utility.
    void installSimulator() {
        // Only the parent folder of the simulator goes into the registry, as the provider appends
        // the file name itself. The simulator binary must therefore be called AvCmUt4.exe.
        dir_.write("machine.reg",
                   UninstallKey(false, std::filesystem::path(AVCMUT4_SIM_PATH).parent_path().string(), &kVersion));
    }

    // The registry names a script in place of the utility.
    std::string installScript(const std::string& body) {
        // Repeated calls write the same script path, so a case can swap the behaviour between
        // runs. The returned path lets a case change the file's mode or start the script without
        // the provider.
        const auto path = WriteScript(dir_, "avest/AvCmUt4.exe", body);
        dir_.write("machine.reg", UninstallKey(true, dir_.file("avest"), &kVersion));
        return path;
    }

    // Builds a provider whose window activation is replaced, so no display is needed, and whose 10
    // ms step makes the five bring-to-front attempts pass quickly. The callback holds a pointer to
    // the fixture, so the provider must be destroyed before it; a local variable of the test body
    // is.
    std::unique_ptr<AvCmUt4> provider(std::chrono::milliseconds runLimit = kDefaultUtilityRunLimit) {
        AvCmUt4Options options;
        options.runLimit = runLimit;
        options.certStoreDir = DemoPki::Get().storeDir;
        options.bringToFrontStep = 10ms;
        // Reports failure for each pid, as if the window were not there. An attempt made before
        // the process id is known does not get here; it shows up in the log as "PID is 0" instead.
        options.activate = [this](pid_t pid) -> VoidResult {
            activated_.push_back(pid);
            return fail(fmt::format("no window with pid {} found", pid));
        };
        return NewAvCmUt4(dir_.file("fileUrls.txt"), dir_.file("logUpdateUrls.txt"), dir_.file("temp"),
                          std::move(options));
    }

    // The same doc.txt is written each time, so a second call changes the content behind a path
    // returned earlier. The tampering check depends on this.
    std::string document(const std::string& content = "документ для подписи\n") {
        return dir_.write("doc.txt", content);
    }

    // Declared first and so destroyed last: the variables below, which hold paths into this
    // folder, go before the folder does.
    TempDir dir_;
    ScopedEnv store_{"MORVIK_CERT_STORE_DIR"};
    ScopedEnv carrier_{"MORVIK_KEY_CARRIER_DIR"};
    ScopedEnv registry_{"MORVIK_MACHINE_REGISTRY"};
    ScopedEnv path_{"PATH"};
    ScopedEnv password_{"AVCMUT4_SIM_PASSWORD"};
    ScopedEnv mirror_{"AVCMUT4_SIM_CDP_MIRROR"};
    ScopedEnv display_{"DISPLAY"};
    ScopedEnv trust_{"AVCMUT4_SIM_TRUST_DIR"};
    ScopedEnv delay_{"AVCMUT4_SIM_PROMPT_SECONDS"};
    std::vector<pid_t> activated_;  // written by the bring-to-front task; read after it ended
};

TEST(UtilityCommandLines, ExactArguments) {
    // An empty password leaves out "-p" altogether, and the utility then asks for the password in
    // its own window. Passing "-p" with an empty string would count as a wrong password instead.
    EXPECT_THAT(SignArguments("in", "out", "0AFF", "", "log"),
                ElementsAre("-s", "in", "-o", "out", "-R", "-M", "-m1", "-T", "-l", "0AFF", "-LOG", "log"));
    EXPECT_THAT(
        SignArguments("in", "out", "0AFF", "secret", "log"),
        ElementsAre("-s", "in", "-o", "out", "-R", "-M", "-m1", "-T", "-l", "0AFF", "-p", "secret", "-LOG", "log"));
    // A key check passes "-p" even when the password is empty, so it gets an answer instead of
    // opening a prompt. Its log goes to "NUL" because only the verdict is wanted.
    EXPECT_THAT(CheckArguments("in", "out", "0AFF", ""),
                ElementsAre("-s", "in", "-o", "out", "-R", "-M", "-m1", "-T", "-l", "0AFF", "-p", "", "-LOG", "NUL"));
    EXPECT_THAT(VerifyArguments("doc", "sig", "log"), ElementsAre("-F", "doc", "-v", "sig", "-NA", "-LOG", "log"));
    EXPECT_THAT(UpdateCertsArguments("urls", "log"), ElementsAre("-CDP", "urls", "-LOG", "log"));
    EXPECT_THAT(WarmUpArguments(), ElementsAre("-CDP", "u.txt", "-LOG", "NUL"));
}

// The utility's run limit: its variable, else the user's value, else the machine's; what is not a
// whole number of seconds within a day keeps the default.
TEST(UtilityRunLimitSetting, TheEnvironmentThenTheUserThenTheMachine) {
    // Writes the limit as a quoted string value, so a hive can also hold an empty one, which the
    // table uses to tell "present but empty" from "absent".
    const auto hive = [](const char* seconds) {
        return std::string("Windows Registry Editor Version 5.00\n\n[SOFTWARE\\Morvik]\n\"UtilityRunLimitSeconds\"=\"") +
               seconds + "\"\n";
    };
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // For the two registry columns nullptr means that no file is written, while "" writes an empty
    // value. In the fifth row the user's "" is passed over and the machine's "900" gives 900
    // seconds. The last two rows fix the upper bound as inclusive: 86400 is taken, 86401 falls
    // back to the default.
    const struct {
        const char* name;
        const char* machine;  // nullptr: no hive file
        const char* user;
        const char* variable;
        milliseconds limit;
    } cases[] = {
        {"nothing set: the default", nullptr, nullptr, "", kDefaultUtilityRunLimit},
        {"the machine's", "900", nullptr, "", seconds(900)},
        {"the user's over the machine's", "900", "120", "", seconds(120)},
        {"the variable over both", "900", "120", "30", seconds(30)},
        {"an empty user value is not set", "900", "", "", seconds(900)},
        {"not a number", nullptr, nullptr, "ten", kDefaultUtilityRunLimit},
        {"trailing text", nullptr, nullptr, "30s", kDefaultUtilityRunLimit},
        {"zero", nullptr, nullptr, "0", kDefaultUtilityRunLimit},
        {"negative", nullptr, nullptr, "-5", kDefaultUtilityRunLimit},
        {"more than a day", nullptr, nullptr, "86401", kDefaultUtilityRunLimit},
        {"a whole day", nullptr, nullptr, "86400", seconds(86400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Without a value the variable still points at a path in the new folder where no file
        // exists. Leaving it unset could let the lookup read some other registry.
        ScopedEnv machine("MORVIK_MACHINE_REGISTRY",
                          c.machine != nullptr ? dir.write("machine.reg", hive(c.machine)) : dir.file("machine.reg"));
        ScopedEnv user("MORVIK_USER_REGISTRY",
                       c.user != nullptr ? dir.write("user.reg", hive(c.user)) : dir.file("user.reg"));
        ScopedEnv variable(kUtilityRunLimitVariable, c.variable);
        EXPECT_EQ(UtilityRunLimitFromSettings(), c.limit);
    }
}

TEST(UtilityCommandLines, OneSeparatorBeforeTheFileName) {
    // The three spellings end in no separator, a slash and a single backslash (escaped in the
    // literal). Each must give one slash before the file name, so a trailing backslash is replaced
    // rather than kept.
    for (const char* folder : {"/opt/Avest", "/opt/Avest/", "/opt/Avest\\"}) {
        EXPECT_EQ(UtilityPathIn(folder), "/opt/Avest/AvCmUt4.exe") << folder;
    }
}

// ---- locating the utility ----

TEST_F(UtilityProviderTest, RegistryKeysAreTriedInOrder) {
    WriteScript(dir_, "second/AvCmUt4.exe", "exit 0");
    const std::string other = "9.9";
    // The first key has an empty folder: skipped for the second.
    dir_.write("machine.reg", "Windows Registry Editor Version 5.00\r\n\r\n" + UninstallKey(true, "", &other) + "\r\n" +
                                  UninstallKey(false, dir_.file("second") + "/", &kVersion));
    LogCapture capture;
    auto p = provider();
    EXPECT_EQ(p->AvcmutPathExe(), dir_.file("second/AvCmUt4.exe"));
    // Folder and version must come from the same key. The skipped first key carries "9.9", and
    // seeing that here would mean the two were mixed.
    EXPECT_EQ(p->AvestVersion(), kVersion);
    const auto versions = p->GetVersionSoftware();
    EXPECT_EQ(versions.value.AvestVersion, kVersion);
    EXPECT_EQ(capture.Count("2 test Find in regedit finish success"), 1);
    EXPECT_EQ(capture.Count("GetAvcmutPath finish successfully"), 1);
    EXPECT_EQ(capture.Count("avcmutPathExe: " + dir_.file("second/AvCmUt4.exe")), 1);
    EXPECT_EQ(capture.Count("Mutex locked: false"), 1);
}

// The folder in this key does hold a runnable file, yet without a DisplayVersion neither the path
// nor the version is taken from it. PATH does not contain the folder either, so the search ends
// with nothing found.
TEST_F(UtilityProviderTest, KeyWithoutVersionIsSkippedWhole) {
    WriteScript(dir_, "avest/AvCmUt4.exe", "exit 0");
    dir_.write("machine.reg", UninstallKey(false, dir_.file("avest"), nullptr));
    LogCapture capture;
    auto p = provider();
    EXPECT_EQ(p->AvcmutPathExe(), "");
    EXPECT_EQ(p->AvestVersion(), "");
    EXPECT_EQ(p->GetVersionSoftware().value.AvestVersion, "cant get avest version");
    EXPECT_EQ(capture.Count("GetAvcmutPath finish with error: avcmut path not found"), 1);
    EXPECT_EQ(capture.Count("lookingInRegedit finish with error: registry value \"DisplayVersion\" not found"), 1);
}

// The two halves of the answer may come from different places: the registry's folder has no file,
// so the path is taken from PATH, while the version read earlier is kept.
TEST_F(UtilityProviderTest, MissingFileInTheRegistryFallsBackToPath) {
    dir_.write("machine.reg", UninstallKey(false, dir_.file("gone"), &kVersion));
    WriteScript(dir_, "bin/AvCmUt4.exe", "exit 0");
    path_.Set(dir_.file("bin") + ":/usr/bin:/bin");
    LogCapture capture;
    auto p = provider();
    EXPECT_EQ(p->AvcmutPathExe(), dir_.file("bin/AvCmUt4.exe"));
    EXPECT_EQ(p->AvestVersion(), kVersion);  // the registry's version stays
    EXPECT_EQ(capture.Count(dir_.file("gone/AvCmUt4.exe") + " path not exist"), 1);
    EXPECT_EQ(capture.Count("3 test Look at path windows finish success"), 1);
    EXPECT_EQ(capture.Count("output: " + dir_.file("bin/AvCmUt4.exe")), 1);
}

// PATH yields only a file, never a version, so the version query answers with its fixed text
// although the utility itself was found.
TEST_F(UtilityProviderTest, NoRegistryFileButOnPath) {
    WriteScript(dir_, "bin/AvCmUt4.exe", "exit 0");
    path_.Set(dir_.file("bin"));
    auto p = provider();
    EXPECT_EQ(p->AvcmutPathExe(), dir_.file("bin/AvCmUt4.exe"));
    EXPECT_EQ(p->GetVersionSoftware().value.AvestVersion, "cant get avest version");
}

TEST_F(UtilityProviderTest, BrokenRegistryFilesAreRejected) {
    WriteScript(dir_, "avest/AvCmUt4.exe", "exit 0");
    const auto good = UninstallKey(false, dir_.file("avest"), &kVersion);
    // In order: text cut five bytes short, a value before any section, an unclosed section header,
    // a stray line after valid text, and control bytes. The explicit length 3 is needed because
    // the literal starts with a zero byte. The fourth case shows that one bad line rejects the
    // whole file, even though the valid key comes before it.
    for (const std::string& broken : {good.substr(0, good.size() - 5), std::string("\"InstallLocation\"=\"/x\"\n"),
                                      "[SOFTWARE\\Microsoft\n" + good, good + "garbage\n", std::string("\0\1\2", 3)}) {
        dir_.write("machine.reg", broken);
        LogCapture capture;
        auto p = provider();
        EXPECT_EQ(p->AvcmutPathExe(), "") << broken;
        EXPECT_THAT(capture.Text(), HasSubstr("lookingInRegedit finish with error: registry file")) << broken;
    }
}

TEST_F(UtilityProviderTest, FolderNotOnPathDoesNotCount) {
    WriteScript(dir_, "AvCmUt4.exe", "exit 0");
    // An empty entry, "." and a relative name are the PATH entries that depend on the current
    // folder. The utility is placed in that folder, so a lookup that honoured the first two would
    // find it.
    path_.Set(":.:relative");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    auto p = provider();
    // Restored before the expectation, since the current folder belongs to the whole process and
    // the temporary one is about to be removed.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(p->AvcmutPathExe(), "");
}

// ---- running the stand-in utility ----

TEST_F(UtilityProviderTest, SignsWithThePasswordAndTheSignatureVerifies) {
    installSimulator();
    auto p = provider();
    const auto& pki = DemoPki::Get();
    const auto doc = document();
    const auto sig = dir_.file("doc.p7s");
    LogCapture capture;
    const auto signed_ = p->SignDocument({}, doc, sig, dir_.file("sign.log"), pki.keyId, pki.password);
    ASSERT_TRUE(signed_.ok()) << signed_.error->message() << "\n" << signed_.value;
    EXPECT_THAT(signed_.value, HasSubstr("Подписант: Демонстрационный Пользователь\n"));
    EXPECT_THAT(signed_.value, ::testing::Not(HasSubstr("\r")));
    // The password travels on the child's command line, so a log line that printed the arguments
    // unmasked would show it here.
    EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr(pki.password)));
    EXPECT_EQ(capture.Count("Signing document finished successfully"), 1);
    EXPECT_TRUE(activated_.empty());  // with a password the utility shows no window
    // The utility's own log is Windows-1251 with CRLF line ends.
    EXPECT_THAT(ReadFile(dir_.file("sign.log")),
                HasSubstr("\xCF\xEE\xE4\xEF\xE8\xF1\xFC \xE2\xFB\xF0\xE0\xE1\xEE\xF2\xE0\xED\xE0 "
                          "\xF3\xF1\xEF\xE5\xF8\xED\xEE\r\n"));

    // Checks the signature with openssl, independently of the simulator, which could otherwise
    // accept its own malformed output. "-binary" keeps openssl from converting line ends in the
    // content, which would alter the signed bytes.
    platform::ProcessSpec openssl;
    openssl.program = "openssl";
    openssl.args = {"cms",      "-verify", "-binary", "-inform",  "DER",  "-in",      sig,
                    "-content", doc,       "-CAfile", pki.caFile, "-out", "/dev/null"};
    auto verified = platform::RunProcess(openssl);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->exitCode, 0);

    const auto good = p->SignVerify({}, doc, sig, dir_.file("verify.log"));
    EXPECT_TRUE(good.ok());
    EXPECT_THAT(good.value, HasSubstr("Результат проверки: подпись верна"));
    // Calling document() again overwrites the file that was signed, so the old signature no longer
    // fits. The utility's exit code 17 comes back as 60000 + 17 = 60017, and its log text is
    // returned along with the error.
    const auto tampered = p->SignVerify({}, document("другой документ\n"), sig, dir_.file("verify.log"));
    ASSERT_FALSE(tampered.ok());
    EXPECT_EQ(tampered.error->AsCPError()->StatusCode, 60017);
    EXPECT_THAT(tampered.value, HasSubstr("подпись неверна"));
}

TEST_F(UtilityProviderTest, KeyCheckAnswersCarrierAndPasswordInOneRun) {
    installSimulator();
    auto p = provider();
    const auto& pki = DemoPki::Get();
    const auto doc = document();
    const auto out = dir_.file("check.p7s");
    EXPECT_EQ(p->CheckKey({}, doc, out, pki.keyId, pki.password).answer, KeyCheckAnswer::Ok);
    LogCapture capture;
    EXPECT_EQ(p->CheckKey({}, doc, out, pki.keyId, "wrong").answer, KeyCheckAnswer::WrongPassword);
    EXPECT_EQ(p->CheckKey({}, doc, out, pki.keyId, "").answer, KeyCheckAnswer::WrongPassword);
    EXPECT_EQ(capture.Count("Password not correct"), 2);

    // The simulator gets its environment anew with each run, so the provider built earlier sees
    // the change. The password passed below is the right one, which leaves the carrier as the only
    // possible cause.
    carrier_.Set(dir_.file("no-carrier"));
    EXPECT_EQ(p->CheckKey({}, doc, out, pki.keyId, pki.password).answer, KeyCheckAnswer::CarrierMissing);
    EXPECT_EQ(capture.Count("private key carrier missing"), 1);
    EXPECT_FALSE(std::filesystem::exists("NUL"));  // "-LOG NUL" writes no log anywhere
}

// Every end of a key check that is not the utility's own answer reads as "not checked", never as a
// wrong password or a missing carrier: the batch then ends instead of asking again.
TEST_F(UtilityProviderTest, KeyCheckThatCannotAnswerIsNotChecked) {
    auto missing = provider();
    const auto noUtility = missing->CheckKey({}, "in", "out", "00", "pw");
    EXPECT_EQ(noUtility.answer, KeyCheckAnswer::NotChecked);
    ASSERT_TRUE(noUtility.error);

    installScript("exit 3");
    // Here the utility ran to its own end, and exit code 3 is neither the password nor the carrier
    // answer, so the result is Failed. The runs in this case that never started or were cut short
    // give NotChecked.
    EXPECT_EQ(provider()->CheckKey({}, "in", "out", "00", "pw").answer, KeyCheckAnswer::Failed);

    // With exec the shell becomes the sleep, keeping its process id. Ending that one process is
    // then enough, and no orphaned sleep stays behind.
    installScript("exec sleep 60");
    auto slow = provider(300ms);
    const auto started = std::chrono::steady_clock::now();
    const auto timedOut = slow->CheckKey({}, "in", "out", "00", "pw");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(timedOut.answer, KeyCheckAnswer::NotChecked);
    EXPECT_THAT(timedOut.error->message(), HasSubstr("took longer than"));

    std::stop_source connection;
    std::jthread canceller([&] {
        // The stop is requested only once the utility is running, so the case covers ending a live
        // process rather than refusing to start one. The 300 ms limit still applies, and polling
        // every 10 ms leaves the cancellation time to come first.
        ASSERT_TRUE(eventually([&] { return slow->RunningUtilities() == 1; }));
        connection.request_stop();
    });
    const auto cancelled = slow->CheckKey(connection.get_token(), "in", "out", "00", "pw");
    EXPECT_EQ(cancelled.answer, KeyCheckAnswer::NotChecked);
    EXPECT_THAT(cancelled.error->message(), HasSubstr("cancelled"));
    canceller.join();
    EXPECT_EQ(slow->RunningUtilities(), 0u);
}

// One failing signature and the error code expected for it. With carrier false, the carrier
// variable points at a folder that does not exist.
struct SignFailure {
    std::string name;
    std::string keyId;
    std::string password;
    bool carrier;
    std::string content;
    int code;
};

TEST_F(UtilityProviderTest, SignatureFailuresCarryTheUtilityCode) {
    installSimulator();
    auto p = provider();
    const auto& pki = DemoPki::Get();
    const SignFailure cases[] = {
        {"wrong password", pki.keyId, "wrong", true, "x", 60008},
        {"no carrier", pki.keyId, pki.password, false, "x", 60029},
        {"unknown key", "00FF", pki.password, true, "x", 60007},
        {"empty input", pki.keyId, pki.password, true, "", 60012},
    };
    // One provider serves all the cases, so each run also shows that the failure before it left
    // the provider usable.
    for (const auto& c : cases) {
        carrier_.Set(c.carrier ? pki.carrierDir : dir_.file("no-carrier"));
        const auto result =
            p->SignDocument({}, document(c.content), dir_.file("out.p7s"), dir_.file("sign.log"), c.keyId, c.password);
        ASSERT_FALSE(result.ok()) << c.name;
        ASSERT_NE(result.error->AsCPError(), nullptr) << c.name;
        EXPECT_EQ(result.error->AsCPError()->StatusCode, c.code) << c.name;
        // The log carries the utility's bare exit code and the error the same number plus 60000: a
        // wrong password gives 60008, and the log ends with 8.
        EXPECT_THAT(result.value, HasSubstr("Код завершения: " + std::to_string(c.code - 60000))) << c.name;
        // A failed signature must clear both the signing flag and the lock; otherwise later
        // operations would wait for a run that is already over.
        EXPECT_FALSE(p->IsStartSign());
        EXPECT_FALSE(p->MutexLocked());
    }
}

TEST_F(UtilityProviderTest, PromptAnsweredByTheUtilityWindowAndBroughtToFrontFiveTimes) {
    installSimulator();
    password_.Set(DemoPki::Get().password);  // answers the utility's own prompt
    auto p = provider();
    LogCapture capture;
    const auto result =
        p->SignDocument({}, document(), dir_.file("out.p7s"), dir_.file("sign.log"), DemoPki::Get().keyId, "");
    ASSERT_TRUE(result.ok()) << result.value << fmt::format("{}", fmt::join(capture.Messages(), "\n"));
    // SignDocument may return while the bring-to-front task is still counting its attempts, so the
    // last one is awaited before the provider is destroyed.
    ASSERT_TRUE(eventually([&] { return capture.Count("SetWindowTop. Attempt 5 of 5") == 1; }));
    p.reset();  // joins the bring-to-front task
    EXPECT_EQ(capture.Count("SetWindowTop. Attempt 1 of 5"), 1);
    // An attempt before the utility has started finds no process id yet.
    EXPECT_EQ(activated_.size() + static_cast<std::size_t>(capture.Count("PID is 0")), 5u);
    ASSERT_FALSE(activated_.empty());
    EXPECT_GT(activated_.back(), 0);
}

TEST_F(UtilityProviderTest, RefreshWithAndWithoutTheMirror) {
    installSimulator();
    auto p = provider();
    LogCapture capture;
    // No mirror is set, so the addresses cannot be reached and the utility's exit code 26 comes
    // back as 60026.
    const auto offline = p->UpdateCerts({});
    ASSERT_FALSE(offline.ok());
    EXPECT_EQ(offline.error->AsCPError()->StatusCode, 60026);
    EXPECT_THAT(offline.value, HasSubstr("http://pki.example/ca.crl: адрес недоступен\n"));
    EXPECT_EQ(capture.Count("Error while updating cert: 60026: Ошибка при обращении к OCSP серверу"), 1);

    TempDir trust;
    trust_.Set(trust.path().string());
    mirror_.Set(dir_.path().string() + "/mirror");
    // The mirror files are named after the last part of the addresses in fileUrls.txt, which is
    // how the simulator matches them.
    dir_.write("mirror/ca.crt", "certificate");
    dir_.write("mirror/ca.crl", "list");
    const auto online = p->UpdateCerts({});
    EXPECT_TRUE(online.ok()) << online.value;
    EXPECT_EQ(ReadFile(trust.path() / "ca.crl"), "list");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "temp"));  // the temporary logs are gone
}

TEST_F(UtilityProviderTest, CertificatesFromTheDemoStore) {
    installSimulator();
    auto p = provider();
    // The lookup works on the certificates read by GetCertificates, so "0" is unknown until that
    // call has been made. Afterwards it gives the same entry as the returned list.
    EXPECT_FALSE(p->FindCert("0").has_value());
    const auto certs = p->GetCertificates(false);
    ASSERT_TRUE(certs.ok());
    ASSERT_EQ(certs.value.size(), 1u);
    EXPECT_EQ(certs.value[0]->Pki, DemoPki::Get().keyId);
    EXPECT_EQ(certs.value[0]->FIO, "Демонстрационный Пользователь");
    EXPECT_EQ(certs.value[0]->Organization, "ООО \"Демо\"");
    EXPECT_EQ(p->FindCert("0").value(), certs.value[0]);
}

// ---- utilities that misbehave ----

struct ExitCase {
    std::string name;
    std::string body;
    int code;
};

TEST_F(UtilityProviderTest, UnknownEndsReadAsTheUnknownError) {
    // Codes the provider does not know (2, 20, 255) and death by a signal all become 60000, while
    // the known code 23 keeps its number as 60023. The signal case makes the shell kill itself, so
    // there is no exit code to translate.
    const ExitCase cases[] = {
        {"exit 2", "exit 2", 60000},     {"exit 20", "exit 20", 60000},
        {"exit 255", "exit 255", 60000}, {"killed by a signal", "kill -SEGV $$", 60000},
        {"exit 23", "exit 23", 60023},
    };
    for (const auto& c : cases) {
        installScript(c.body);
        auto p = provider();
        const auto result = p->SignVerify({}, "doc", "sig", dir_.file("verify.log"));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error->AsCPError()->StatusCode, c.code) << c.name;
        EXPECT_EQ(result.value, "") << c.name;  // no log written
    }
}

TEST_F(UtilityProviderTest, MissingOrNotExecutableUtility) {
    auto missing = provider();
    EXPECT_EQ(missing->AvcmutPathExe(), "");
    const auto result = missing->SignDocument({}, "in", "out", dir_.file("log"), "00", "pw");
    EXPECT_EQ(result.error->AsCPError()->StatusCode, 60000);
    EXPECT_EQ(missing->CheckKey({}, "in", "out", "00", "pw").answer, KeyCheckAnswer::NotChecked);

    // The registry still names the script after its execute permission is taken away, so the file
    // exists but cannot be started. That must end in the same 60000 as a missing utility, not in
    // an exception or a success.
    const auto script = installScript("exit 0");
    ::chmod(script.c_str(), 0644);
    auto notExecutable = provider();
    EXPECT_EQ(notExecutable->SignVerify({}, "d", "s", "l").error->AsCPError()->StatusCode, 60000);
}

TEST_F(UtilityProviderTest, LogsInWindows1251AndOversizedLines) {
    // "$7" is the log path in the verify command line: -F, d, -v, s, -NA, -LOG, log. The scripts
    // here break if that order or the number of arguments changes.
    installScript("printf '\\300\\341\\r\\n\\317\\356\\344\\357\\350\\361\\374\\r\\n' > \"$7\"");
    auto p = provider();
    EXPECT_EQ(p->SignVerify({}, "d", "s", dir_.file("v.log")).value, "Аб\nПодпись\n");

    // Writes one line of 1,048,576 bytes with no line end. The text is dropped, yet exit code 17
    // must still be reported, as the verdict does not depend on a readable log.
    installScript("head -c 1048576 /dev/zero | tr '\\0' 'x' > \"$7\"; exit 17");
    LogCapture capture;
    const auto huge = provider()->SignVerify({}, "d", "s", dir_.file("v.log"));
    EXPECT_EQ(huge.value, "");
    EXPECT_EQ(huge.error->AsCPError()->StatusCode, 60017);

    installScript("exit 0");
    // A missing log is only noted in the agent's log; the run ended with code 0, so the result
    // stays a success with empty text.
    const auto noLog = provider()->SignVerify({}, "d", "s", dir_.file("never-written.log"));
    EXPECT_TRUE(noLog.ok());
    EXPECT_EQ(noLog.value, "");
    EXPECT_EQ(capture.Count("Cant load log from AvCmUt4.exe, path: " + dir_.file("never-written.log")), 1);
}

TEST_F(UtilityProviderTest, CancellationTerminatesTheRunningUtility) {
    // The shell writes its own process id and then becomes the sleep under that same id, so the
    // file names exactly the process the provider has to end.
    installScript("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 60");
    auto p = provider();
    std::stop_source connection;
    LogCapture capture;
    std::jthread canceller([&] {
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_.file("avest/pid")); }));
        connection.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = p->SignDocument(connection.get_token(), "in", "out", dir_.file("log"), "00", "pw");
    // The bound lies well under the script's 60 seconds, so passing it means the sleep was cut
    // short and did not simply run out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->AsCPError()->StatusCode, 60001);
    EXPECT_EQ(capture.Count("Canceling sign document"), 1);
    const pid_t pid = std::stoi(ReadFile(dir_.file("avest/pid")));
    // Signal 0 delivers nothing and only tests whether the process exists. A child that has ended
    // but was not waited for still counts as existing, so this also fails if the provider forgets
    // to collect it.
    EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
    EXPECT_EQ(p->RunningUtilities(), 0u);

    // A signal that fires after the signature ended finds nothing to do.
    std::stop_source later;
    installScript("exit 0");
    auto quick = provider();
    EXPECT_TRUE(quick->SignDocument(later.get_token(), "in", "out", dir_.file("log"), "00", "pw").ok());
    later.request_stop();
    EXPECT_EQ(capture.Count("Canceling sign document"), 1);
}

// The stranger runs the very same file, so a provider that looked for processes by program name or
// path would end it too. Only the process this provider started may be stopped.
TEST_F(UtilityProviderTest, StopSignEndsOnlyThisAgentsUtility) {
    const auto script = installScript("echo $$ >> \"$(dirname \"$0\")/pids\"; exec sleep 60");
    // The same program, started by someone else.
    platform::ProcessSpec foreign;
    foreign.program = script;
    auto stranger = platform::ChildProcess::Start(foreign);
    ASSERT_TRUE(stranger.has_value());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_.file("avest/pids")); }));

    auto p = provider();
    LogCapture capture;
    EXPECT_TRUE(p->StopSign().has_value());  // nothing running: only logs
    EXPECT_EQ(capture.Count("Trying to stop sign"), 0);

    std::jthread stopper([&] {
        // Waits for both the signing flag and a live process. A stop sent earlier would take the
        // "nothing running" path, and the signature would then sleep for its full minute.
        ASSERT_TRUE(eventually([&] { return p->IsStartSign() && p->RunningUtilities() == 1; }));
        EXPECT_TRUE(p->StopSign().has_value());
    });
    const auto result = p->SignDocument({}, "in", "out", dir_.file("log"), "00", "pw");
    stopper.join();
    EXPECT_EQ(result.error->AsCPError()->StatusCode, 60001);
    EXPECT_EQ(capture.Count("Trying to stop sign"), 1);
    // One message comes from the idle call above and one from the real stop, because StopSign
    // reports success in both cases.
    EXPECT_EQ(capture.Count("Stopped sign successfully"), 2);
    EXPECT_EQ(::kill((*stranger)->Pid(), 0), 0);  // the stranger's run goes on
}

TEST_F(UtilityProviderTest, RunsHoldingTheLockNeverOverlap) {
    installScript("echo start >> \"$(dirname \"$0\")/trace\"; sleep 0.3; echo end >> \"$(dirname \"$0\")/trace\"");
    auto p = provider();
    LogCapture capture;
    std::jthread first([&] { p->SignDocument({}, "in", "out", dir_.file("log1"), "00", "pw"); });
    // The first run must hold the lock before the other two start, so that both find it taken; the
    // last check counts on those two waits. Which of them goes next does not matter, as each
    // writes the same pair of lines.
    ASSERT_TRUE(eventually([&] { return p->MutexLocked(); }));
    std::jthread second([&] { p->SignVerify({}, "d", "s", dir_.file("log2")); });
    std::jthread third([&] { p->UpdateCerts({}); });
    first.join();
    second.join();
    third.join();
    // An overlap would put two "start" lines in a row, so strict alternation proves that each run
    // ended before the next began.
    EXPECT_EQ(ReadFile(dir_.file("avest/trace")), "start\nend\nstart\nend\nstart\nend\n");
    EXPECT_GE(capture.Count("Mutex locked: true"), 2);
}

// Two signatures and a refresh at once, each with a utility that writes its log: they run in turn,
// and afterwards no utility process of this provider runs and no temporary log is left.
TEST_F(UtilityProviderTest, TwoSignaturesAndARefreshAtOnceLeaveNothingBehind) {
    // Searches the arguments for "-LOG" because its place differs: the path is the 14th argument
    // of a signature with a password but the 4th of a refresh. A fixed "$7" would not serve both.
    installScript("log=; while [ $# -gt 0 ]; do [ \"$1\" = -LOG ] && log=$2; shift; done\n"
                  "echo start >> \"$(dirname \"$0\")/trace\"; printf 'ok\\r\\n' > \"$log\"; sleep 0.2\n"
                  "echo end >> \"$(dirname \"$0\")/trace\"");
    auto p = provider();
    std::vector<std::jthread> runs;
    for (const char* log : {"log1", "log2"}) {
        // The log name is captured by value, since the loop variable is gone or changed by the
        // time the thread reads it. Everything else outlives the threads and is captured by
        // reference.
        runs.emplace_back([&, log] {
            const auto signed_ = p->SignDocument({}, "in", "out", dir_.file(log), "00", "pw");
            EXPECT_TRUE(signed_.ok());
            EXPECT_EQ(signed_.value, "ok\n");
        });
    }
    runs.emplace_back([&] {
        const auto refreshed = p->UpdateCerts({});
        EXPECT_TRUE(refreshed.ok());
        EXPECT_EQ(refreshed.value, "ok\n");
    });
    // Destroying a jthread joins it, so all three runs are over before the checks below read the
    // trace and the provider's state.
    runs.clear();
    EXPECT_EQ(ReadFile(dir_.file("avest/trace")), "start\nend\nstart\nend\nstart\nend\n");
    EXPECT_EQ(p->RunningUtilities(), 0u);
    EXPECT_FALSE(p->MutexLocked());
    EXPECT_FALSE(p->IsStartSign());
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "temp"));
    p.reset();  // joins both bring-to-front tasks
}

TEST_F(UtilityProviderTest, RefreshWithoutATemporaryFolderFailsAndFreesTheLock) {
    installScript("exit 0");
    AvCmUt4Options options;
    // This folder is never created, so the refresh fails while making its temporary log, before
    // the utility is started. That early return must still release the lock, which is checked
    // below.
    auto p = NewAvCmUt4(dir_.file("fileUrls.txt"), "", dir_.file("no-such-temp"), std::move(options));
    LogCapture capture;
    const auto refreshed = p->UpdateCerts({});
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error->AsCPError(), nullptr);  // not the utility's failure
    EXPECT_EQ(refreshed.value, "");
    EXPECT_FALSE(p->MutexLocked());
    EXPECT_EQ(capture.Count("Creating temp file..."), 1);
    EXPECT_THAT(capture.Text(), HasSubstr("Error while updating cert: create " + dir_.file("no-such-temp")));
}

TEST_F(UtilityProviderTest, WarmUpAtMostOncePerQuarterHour) {
    installScript("echo run >> \"$(dirname \"$0\")/trace\"");
    auto now = std::chrono::system_clock::now();
    AvCmUt4Options options;
    // The provider reads the time through this reference, so the case can move it forward without
    // waiting. It is changed only after the racing threads have been joined.
    options.clock = [&] { return now; };
    auto p = NewAvCmUt4(dir_.file("fileUrls.txt"), "", dir_.file("temp"), std::move(options));
    std::vector<std::jthread> racers;
    // Four threads race for the first warm-up and a fifth call follows at the same clock time; a
    // single "run" line shows that checking and recording the last use happen as one step.
    for (int i = 0; i < 4; ++i) racers.emplace_back([&] { p->PrepareAvCmUt4(); });
    racers.clear();
    p->PrepareAvCmUt4();
    EXPECT_EQ(ReadFile(dir_.file("avest/trace")), "run\n");
    // One second past the quarter hour, so the next call is allowed again and adds the second
    // line.
    now += 15min + 1s;
    p->PrepareAvCmUt4();
    EXPECT_EQ(ReadFile(dir_.file("avest/trace")), "run\nrun\n");
    EXPECT_EQ(p->LastUseTime(), now);
}

}  // namespace
}  // namespace morvik::crypto

namespace morvik::crypto {
namespace {

// The utility's own password window under a private X server: the bring-to-front task finds it by
// the utility's process id and activates it.
TEST_F(UtilityProviderTest, BringsTheUtilityPasswordWindowToTheFront) {
    morvik::testing::Xvfb xvfb;
    if (!xvfb.running()) GTEST_SKIP() << "Xvfb is not available";
    installSimulator();
    password_.Set(DemoPki::Get().password);
    delay_.Set("3");  // the window stays up for three seconds, then answers itself
    // The activation callback is left unset, unlike in the fixture's provider(), so the provider's
    // own window search runs against the private display.
    AvCmUt4Options options;
    options.certStoreDir = DemoPki::Get().storeDir;
    options.bringToFrontStep = 400ms;
    auto p = NewAvCmUt4(dir_.file("fileUrls.txt"), "", dir_.file("temp"), std::move(options));
    LogCapture capture;
    const auto result =
        p->SignDocument({}, document(), dir_.file("out.p7s"), dir_.file("sign.log"), DemoPki::Get().keyId, "");
    ASSERT_TRUE(result.ok()) << result.value << fmt::format("{}", fmt::join(capture.Messages(), "\n"));
    ASSERT_TRUE(eventually([&] { return capture.Count("SetWindowTop. Attempt 5 of 5") == 1; }));
    p.reset();
    // The window is up for three seconds while attempts come 0.4, 0.8, 1.6, 2.8 and 4.4 seconds
    // after the start: at least one of them finds it, however slowly the window came up.
    long notFound = 0;
    for (const auto& m : capture.Messages()) notFound += m.starts_with("no window with pid") ? 1 : 0;
    // Five "no window" messages would mean that every attempt missed. Some misses are expected,
    // before the window appears and after it has closed.
    EXPECT_LT(notFound, 5);
    // With the first attempt 0.4 seconds in, the utility has already started, so a missing process
    // id here would be an error, unlike with the 10 ms step used elsewhere.
    EXPECT_EQ(capture.Count("PID is 0"), 0);
}

TEST_F(UtilityProviderTest, TheAgentsFileSetBuildsTheUtilityProviderForTheUtilityModes) {
    installSimulator();
    // Redirects the agent's own folder into the temporary one, so building the file set does not
    // touch the user's real data.
    morvik::testing::ScopedEnv appData("LocalAppData", dir_.file("appdata"));
    const auto paths = core::FilePathes::InitBasePathes();
    // The mode is compared exactly: "Fake" with a capital letter gives the utility provider, and
    // so does an unknown word. The lower-case "fake" at the end gives a different one.
    for (const char* mode : {"avcmut4", "test", "Fake", "anything"}) {
        auto provider = NewProvider(mode, AvCmUt4Builder(paths));
        ASSERT_TRUE(provider.has_value()) << mode;
        auto* utility = dynamic_cast<AvCmUt4*>(provider->get());
        ASSERT_NE(utility, nullptr) << mode;
        EXPECT_EQ(utility->AvcmutPathExe(),
                  std::filesystem::path(AVCMUT4_SIM_PATH).parent_path().string() + "/AvCmUt4.exe");
    }
    // The provider returned here is a temporary that lives to the end of the whole expression, so
    // the raw pointer is still valid while the cast looks at it.
    EXPECT_EQ(dynamic_cast<AvCmUt4*>(NewProvider("fake", AvCmUt4Builder(paths))->get()), nullptr);
}

// The run limit the settings give is the one the agent's own provider applies: a utility that
// hangs is ended after the one second set here, not after the default.
TEST_F(UtilityProviderTest, TheBuiltProviderAppliesTheRunLimitOfTheSettings) {
    installScript("exec sleep 60");
    morvik::testing::ScopedEnv appData("LocalAppData", dir_.file("appdata"));
    // Set before the provider is built, so the limit has to travel from the settings through the
    // builder; no options are passed by hand here.
    morvik::testing::ScopedEnv limit(kUtilityRunLimitVariable, std::string("1"));
    auto provider = NewProvider("avcmut4", AvCmUt4Builder(core::FilePathes::InitBasePathes()));
    ASSERT_TRUE(provider.has_value());
    const auto started = std::chrono::steady_clock::now();
    const auto check = (*provider)->CheckKey({}, "in", "out", "00", "pw");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the default limit was applied";
    EXPECT_EQ(check.answer, KeyCheckAnswer::NotChecked);
    ASSERT_TRUE(check.error);
    // The message names the limit that was applied, so this check tells the one-second setting
    // from any other limit that would also have ended the run within 30 seconds.
    EXPECT_THAT(check.error->message(), HasSubstr("took longer than 1 s"));
}

}  // namespace
}  // namespace morvik::crypto
