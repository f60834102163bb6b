// SPDX-License-Identifier: Apache-2.0
// The whole agent: the real morvik program with its window, page and tray, on a private X server
// with a window manager and a private session bus, against the real dev service. A person's mouse
// and keyboard are xdotool; the browser that opens the login link is a small script that records
// it. Screenshots of the screens go to the artifact folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../crypto/utility_fixture.hpp"
#include "../integration/dev_service.hpp"
#include "morvik/core/base64.hpp"
#include "morvik/crypto/fake_signature.hpp"
#include "morvik/platform/x11_windows.hpp"
#include "morvik/testing/desktop_session.hpp"
#include "morvik/testing/silent_server.hpp"
#include "morvik/testing/support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvik::testing::DevService;

namespace {

using Child = morvik::testing::SpawnedProcess;
using morvik::testing::Capture;
using morvik::testing::Descendants;
using morvik::testing::WaitFor;

// The display, its window manager and a GDK connection for screenshots, shared by the suite.
class Desktop : public ::testing::Environment {
public:
    void SetUp() override {
        display_ = std::make_unique<morvik::testing::DesktopDisplay>();
        if (!display_->Running()) return;
        ready_ = gtk_init_check(nullptr, nullptr) != FALSE;
    }
    void TearDown() override { display_.reset(); }
    static bool Ready() { return ready_; }

private:
    std::unique_ptr<morvik::testing::DesktopDisplay> display_;
    static inline bool ready_ = false;
};

// A screen area as a PNG file.
bool SaveScreenshot(const fs::path& path, int x, int y, int width, int height) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    const bool saved = shot != nullptr && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr) != FALSE;
    if (shot != nullptr) g_object_unref(shot);
    return saved;
}

// The pixels of a screen area, to tell when the page has stopped changing.
std::string Pixels(int x, int y, int width, int height) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    if (shot == nullptr) return {};
    std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)), gdk_pixbuf_get_byte_length(shot));
    g_object_unref(shot);
    return bytes;
}

std::optional<morvik::platform::WindowInfo> AgentWindow() {
    auto found = morvik::platform::FindTopLevelWindow(
        [](const morvik::platform::WindowInfo& w) { return w.title == "Morvik" && w.className == "zarvoWindow"; }, "");
    if (!found) return std::nullopt;
    return *found;
}

bool WaitVisible(bool visible) {
    return WaitFor(
        [&] {
            auto w = AgentWindow();
            return visible ? (w && w->visible) : (!w || !w->visible);
        },
        15s);
}

// Where the disconnect button ("Отключить приложение от аккаунта") sits when no block is shown, and
// the colour of its face (pale red on the frame's background) at its left end.
// "Отменить" under the batch's password block.
constexpr int kCancelLinkX = 258;
constexpr int kCancelLinkY = 415;
constexpr int kDisconnectButtonX = 258;
constexpr int kDisconnectButtonY = 506;
constexpr int kDisconnectFaceX = 40;
constexpr int kDisconnectFaceY = 490;
constexpr std::array<int, 3> kDisconnectFace{235, 216, 220};

// A rectangle of the window's client area.
struct Area {
    int x;
    int y;
    int width;
    int height;
};

// The reconnection screen: its background covers the main screen's white card, where nothing of
// its own is drawn; the line "Автоматическое переподключение начнется через N секунд" is shown
// while it counts down and gone in the reconnecting phase.
constexpr std::array<int, 3> kReconnectBackground{242, 245, 249};
constexpr Area kReconnectPlainArea{300, 90, 140, 40};
constexpr Area kCountdownLine{60, 308, 400, 6};

class DesktopAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Desktop::Ready()) GTEST_SKIP() << "no X server (Xvfb) for the window";
        service_ = DevService::Start({});
        ASSERT_TRUE(service_);
        morvik::testing::PrepareAgentHome(dir_);
        // The desktop's browser: a script that records the links it is given.
        const fs::path browser = tmp_.write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + links_.string() + "'\n");
        fs::permissions(browser, fs::perms::owner_all);
        tmp_.write("share/applications/morvik-test-browser.desktop",
                                   "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        tmp_.write("config/mimeapps.list",
                                   "[Default Applications]\nx-scheme-handler/http=morvik-test-browser.desktop\n"
                                   "x-scheme-handler/https=morvik-test-browser.desktop\n");
    }

    std::vector<std::string> Env(const fs::path& appData) const {
        return morvik::testing::AgentEnvironment(dir_, appData);
    }

    // The agent in a mode, with variables added to its environment.
    std::unique_ptr<Child> StartAgent(const fs::path& appData, const std::string& mode = "fake",
                                      const std::vector<std::string>& extraEnv = {}) {
        auto env = Env(appData);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return std::make_unique<Child>(
            std::vector<std::string>{MORVIK_BINARY, "-noSSL", "-hst", service_->Host(), "-mode", mode}, env,
            dir_ / "agent.out");
    }

    std::string Log() const {
        const fs::path logs = appData_ / MORVIK_AGENT_FOLDER / "logs";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs, ec)) return morvik::testing::ReadFile(e.path());
        return {};
    }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    std::size_t LogCount(const std::string& text) const {
        const std::string log = Log();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
    // The agent has fetched the user and checked its version: it listens for commands now. What
    // the service sends before then would be read as the answer to those requests.
    bool WaitListening(std::size_t connection) const {
        return WaitFor([&] { return LogCount("SendCommandCheckVersion finished successfully") >= connection; }, 20s);
    }
    std::string Diagnostics() const {
        return "\n--- log:\n" + Log() + "\n--- output:\n" + morvik::testing::ReadFile(dir_ / "agent.out");
    }

    // Where the window's client area is on the screen (below a window-manager frame).
    static std::optional<std::pair<int, int>> ClientOrigin(const morvik::platform::WindowInfo& w) {
        const auto info = Capture("xwininfo -id " + std::to_string(w.id));
        std::smatch x;
        std::smatch y;
        if (!std::regex_search(info, x, std::regex(R"(Absolute upper-left X: +(-?\d+))")) ||
            !std::regex_search(info, y, std::regex(R"(Absolute upper-left Y: +(-?\d+))"))) {
            return std::nullopt;
        }
        return std::pair{std::stoi(x[1]), std::stoi(y[1])};
    }

    // Waits until the window's picture is no longer plain white and stays the same for 0.3 s.
    static bool WaitSettled(const morvik::platform::WindowInfo& w) {
        std::string last;
        int same = 0;
        return WaitFor(
            [&] {
                const auto origin = ClientOrigin(w);
                if (!origin) return false;
                const std::string now = Pixels(origin->first, origin->second, w.width, w.height);
                const bool blank = now.find_first_not_of('\xff') == std::string::npos;
                same = (!blank && now == last) ? same + 1 : 0;
                last = now;
                return same >= 3;  // shorter than a text caret's blink
            },
            20s);
    }

    // The window's client area as it is now.
    static std::string WindowPixels(const morvik::platform::WindowInfo& w) {
        const auto origin = ClientOrigin(w);
        return origin ? Pixels(origin->first, origin->second, w.width, w.height) : std::string();
    }

    // Waits until the window's picture differs from `before`, then until it has settled.
    static bool WaitChanged(const morvik::platform::WindowInfo& w, const std::string& before) {
        return WaitFor([&] { return WindowPixels(w) != before; }, 20s) && WaitSettled(w);
    }

    // The pixels of an area of the client area as it is now.
    static std::string AreaPixels(const morvik::platform::WindowInfo& w, const Area& a) {
        const auto origin = ClientOrigin(w);
        return origin ? Pixels(origin->first + a.x, origin->second + a.y, a.width, a.height) : std::string();
    }

    // Whether every pixel of an area of the client area has this colour (within a small tolerance).
    static bool AreaHasColour(const morvik::platform::WindowInfo& w, const Area& a, std::array<int, 3> rgb) {
        const std::string pixels = AreaPixels(w, a);
        if (pixels.size() < 3U * static_cast<std::size_t>(a.width * a.height)) return false;
        // Rows may be padded: read each row from its own start.
        const std::size_t stride = pixels.size() / static_cast<std::size_t>(a.height);
        for (int row = 0; row < a.height; ++row) {
            for (int col = 0; col < a.width; ++col) {
                const std::size_t at = static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(col) * 3U;
                for (std::size_t i = 0; i < 3; ++i) {
                    if (std::abs(static_cast<unsigned char>(pixels[at + i]) - rgb[i]) > 4) return false;
                }
            }
        }
        return true;
    }

    // Whether the pixel at a point of the client area has this colour (within a small tolerance).
    static bool HasColour(const morvik::platform::WindowInfo& w, int x, int y, std::array<int, 3> rgb) {
        return AreaHasColour(w, Area{x, y, 1, 1}, rgb);
    }

    // Waits until the main screen is drawn with no block under the card (its disconnect button shows),
    // then until it has settled. The agent listens before the page learns of it (the first status
    // reaches the page half a second after the bridge took it): until then the login screen may
    // look settled.
    static bool WaitMainScreen(const morvik::platform::WindowInfo& w) {
        return WaitFor([&] { return HasColour(w, kDisconnectFaceX, kDisconnectFaceY, kDisconnectFace); }, 15s) &&
               WaitSettled(w);
    }

    // The saved login as the agent keeps it.
    std::string SavedLogin() const { return morvik::testing::ReadFile(appData_ / MORVIK_AGENT_FOLDER / "auth.json"); }
    std::string SavedToken() const {
        const auto saved = boost::json::parse(SavedLogin());
        return saved.is_object() && saved.as_object().contains("Token") ? std::string(saved.at("Token").as_string()) : "";
    }

    // A saved login from an earlier run, so that the agent listens without a click; its token.
    std::string SaveLogin(const std::string& user) {
        const std::string token = service_->IssueToken(user);
        EXPECT_FALSE(token.empty());
        tmp_.write("appdata/" MORVIK_AGENT_FOLDER "/auth.json",
                   R"({"Token":")" + token + R"(","UserName":")" + user + R"("})");
        return token;
    }

    // Starts the agent from a saved login and waits for its main screen; the window.
    std::optional<morvik::platform::WindowInfo> StartToMainScreen(std::unique_ptr<Child>& agent,
                                                                  const std::string& mode = "fake",
                                                                  const std::vector<std::string>& extraEnv = {}) {
        agent = StartAgent(appData_, mode, extraEnv);
        if (!WaitVisible(true)) return std::nullopt;
        if (service_->Post("/control/wait-agent?timeout_ms=20000", "{}").status != 200) return std::nullopt;
        if (!WaitListening(1)) return std::nullopt;
        auto window = AgentWindow();
        if (!window || !WaitMainScreen(*window)) return std::nullopt;
        return window;
    }

    // The service lists the certificates, then sends a batch of these documents for the first one;
    // the index its answer will have.
    std::size_t SendBatch(const std::vector<std::string>& texts) const {
        const auto certs = service_->Post("/control/send?timeout_ms=15000", R"({"cmd":"get_certs"})");
        EXPECT_EQ(certs.status, 200) << certs.body << Diagnostics();
        // The first certificate listed signs.
        std::string certId = "1";
        boost::system::error_code ec;
        const auto reply = boost::json::parse(certs.body, ec);
        if (const auto* answers = reply.is_object() ? reply.as_object().if_contains("answers") : nullptr;
            answers != nullptr && answers->is_array() && !answers->as_array().empty()) {
            const auto& answer = answers->as_array().front();
            const auto* data = answer.is_object() ? answer.as_object().if_contains("data") : nullptr;
            if (data != nullptr && data->is_array() && !data->as_array().empty()) {
                certId = std::string(data->as_array().front().at("agent_cert_id").as_string());
            }
        }
        std::string documents;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            documents += std::string(i == 0 ? "" : ",") + R"({"id":)" + std::to_string(i + 1) + R"(,"doc":")" +
                         morvik::core::EncodeBase64(texts[i]) + R"("})";
        }
        return service_->SendCommand(
            R"({"cmd":"get_batch_signatures","archive_name":"march.zip","agent_cert_id":")" + certId +
            R"(","documents_bytes":[)" + documents + "]}");
    }

    // Command-endpoint handshakes the service has refused with this status.
    std::size_t RefusedHandshakes(int status) const {
        const auto all = service_->Get("/control/handshakes").Json();
        std::size_t count = 0;
        if (!all.is_object()) return count;
        for (const auto& h : all.at("handshakes").as_array()) {
            if (h.at("status").to_number<int>() == status) ++count;
        }
        return count;
    }

    // Whether the reconnection screen covers the window.
    static bool ReconnectionShown(const morvik::platform::WindowInfo& w) {
        return AreaHasColour(w, kReconnectPlainArea, kReconnectBackground);
    }

    // The window's client area as a PNG artifact.
    static void Screenshot(const morvik::platform::WindowInfo& w, const std::string& name) {
        fs::create_directories(MORVIK_ARTIFACTS);
        const auto origin = ClientOrigin(w);
        ASSERT_TRUE(origin);
        EXPECT_TRUE(SaveScreenshot(fs::path(MORVIK_ARTIFACTS) / name, origin->first, origin->second, w.width, w.height))
            << name;
    }

    // A click at a point of the window's client area.
    static void Click(const morvik::platform::WindowInfo& w, int x, int y) {
        Capture("xdotool mousemove --window " + std::to_string(w.id) + " " + std::to_string(x) + " " +
                std::to_string(y) + " click 1");
    }

    // Calls a method of the agent's tray over the session bus, as a tray host does.
    static std::string TrayCall(pid_t pid, const std::string& path, const std::string& method, const std::string& args) {
        return Capture("gdbus call --session --dest org.kde.StatusNotifierItem-" + std::to_string(pid) +
                       "-1 --object-path " + path + " --method " + method + " " + args);
    }

    // Chooses "Выход" in the tray's menu.
    static void TrayQuit(pid_t pid) {
        const std::string layout = TrayCall(pid, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "-- 0 -1 '[]'");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(layout, m, std::regex(R"(\((\d+), \{[^}]*'label': <'Выход'>)"))) << layout;
        TrayCall(pid, "/MenuBar", "com.canonical.dbusmenu.Event", m[1].str() + " clicked '<0>' 0");
    }

    morvik::testing::TempDir tmp_;
    const fs::path dir_ = tmp_.path();
    const fs::path appData_ = dir_ / "appdata";
    const fs::path links_ = dir_ / "links.txt";
    std::unique_ptr<DevService> service_;
};

// Where the login button sits in the 517 x 620 client area.
constexpr int kLoginButtonX = 258;
constexpr int kLoginButtonY = 337;

TEST_F(DesktopAgent, LogsInThroughTheLoginPageAnswersTheServiceAndQuitsFromTheTray) {
    {
        auto agent = StartAgent(appData_);
        ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
        auto window = AgentWindow();
        ASSERT_TRUE(window);
        EXPECT_EQ(window->width, 517);
        EXPECT_EQ(window->height, 620);
        EXPECT_EQ(window->pid, agent->Pid());

        // The login screen: the page asked for the Avest software and the saved login, found none.
        ASSERT_TRUE(WaitFor([&] { return LogHas("LoadConfig finished successfuly"); }, 20s)) << Diagnostics();
        ASSERT_TRUE(WaitSettled(*window));
        Screenshot(*window, "login.png");

        // "Войти" opens the service's login page in the browser; the person allows it there.
        Click(*window, kLoginButtonX, kLoginButtonY);
        ASSERT_TRUE(WaitFor([&] { return fs::exists(links_); }, 15s)) << Diagnostics();
        std::string link = morvik::testing::ReadFile(links_);
        ASSERT_TRUE(link.starts_with(service_->BaseUrl() + "/login?session=")) << link;
        link.pop_back();  // the line end
        const auto page = morvik::testing::HttpCall("GET", link);
        ASSERT_EQ(page.status, 200) << page.body;
        const std::string session = link.substr(link.find("session=") + 8);
        const auto allowed = morvik::testing::HttpCall("POST", service_->BaseUrl() + "/login",
                                                       "session=" + session + "&action=allow",
                                                       "application/x-www-form-urlencoded");
        ASSERT_EQ(allowed.status, 200) << allowed.body;

        // The main screen: the agent listens to the service and answers its commands.
        ASSERT_EQ(service_->Post("/control/wait-agent?timeout_ms=20000", "{}").status, 200) << Diagnostics();
        ASSERT_TRUE(WaitListening(1)) << Diagnostics();
        ASSERT_TRUE(WaitMainScreen(*window)) << Diagnostics();
        Screenshot(*window, "main.png");
        const auto answer = service_->Post("/control/send?timeout_ms=15000", R"({"cmd":"heathcheck"})");
        ASSERT_EQ(answer.status, 200) << answer.body << Diagnostics();

        // "Выход" in the tray ends the program.
        TrayQuit(agent->Pid());
        const auto code = agent->WaitExit(15s);
        ASSERT_TRUE(code) << "still running after Выход" << Diagnostics();
        EXPECT_EQ(*code, 0);
        EXPECT_TRUE(LogHas("; info; Quitting application; ;")) << Diagnostics();
        EXPECT_TRUE(Log().ends_with("; info; Program finish; ;\n")) << Diagnostics();
    }

    // Started again, the saved login takes it to the main screen without a click.
    auto again = StartAgent(appData_);
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
    ASSERT_EQ(service_->Post("/control/wait-agent?timeout_ms=20000", "{}").status, 200) << Diagnostics();
    ASSERT_TRUE(WaitListening(2)) << Diagnostics();
    const auto answer = service_->Post("/control/send?timeout_ms=15000", R"({"cmd":"heathcheck"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(morvik::testing::ReadFile(links_).find('\n'), morvik::testing::ReadFile(links_).size() - 1)
        << "a second login link was opened";
}

TEST_F(DesktopAgent, SignsABatchWithThePasswordTypedInTheWindowThenDisconnectsToTheLoginScreen) {
    // A saved login from an earlier run: the agent listens without a click.
    SaveLogin("anna");
    std::unique_ptr<Child> agent;
    const auto window = StartToMainScreen(agent);
    ASSERT_TRUE(window) << "no main screen" << Diagnostics();
    const std::string mainScreen = WindowPixels(*window);

    // A batch of three documents.
    const std::size_t index = SendBatch({"first contract", "second contract", "third contract"});

    // The window asks for the key's password; the person types it and presses Enter.
    ASSERT_TRUE(WaitFor([&] { return LogHas("Window is"); }, 15s)) << "no password request" << Diagnostics();
    ASSERT_TRUE(WaitChanged(*window, mainScreen)) << "the password block did not show" << Diagnostics();
    Screenshot(*window, "password.png");
    const std::string password = "Typed-Pw-42";
    Capture("xdotool windowactivate --sync " + std::to_string(window->id) + " type --delay 30 " + password);
    Capture("xdotool key Return");

    const auto answer = service_->AnswerAt(index, 20s);
    ASSERT_TRUE(answer.is_object()) << Diagnostics();
    EXPECT_EQ(answer.at("cmd"), "batch_signatures");
    ASSERT_EQ(answer.at("status"), "ok") << boost::json::serialize(answer);
    const auto& signatures = answer.at("signatures").as_array();
    ASSERT_EQ(signatures.size(), 3U);
    for (const auto& signature : signatures) {
        EXPECT_EQ(signature.at("status"), "ok");
        EXPECT_EQ(signature.at("signature").as_string(), morvik::crypto::FakeSignatureBase64());
    }
    EXPECT_FALSE(LogHas(password)) << "the password was written to the log";

    // Signed: the window waits for the service's verdict on the batch.
    ASSERT_TRUE(WaitSettled(*window));
    Screenshot(*window, "batch-awaiting.png");
    const std::string awaiting = WindowPixels(*window);
    service_->SendCommand(R"({"cmd":"batch_signatures_results","status":"ok"})");
    ASSERT_TRUE(WaitChanged(*window, awaiting)) << Diagnostics();
    Screenshot(*window, "batch-finished.png");

    // The disconnect button: the agent leaves the service, forgets the login and shows the login screen.
    ASSERT_TRUE(WaitMainScreen(*window)) << "no disconnect button" << Diagnostics();
    const std::string finished = WindowPixels(*window);
    Click(*window, kDisconnectButtonX, kDisconnectButtonY);
    ASSERT_TRUE(WaitFor([&] { return LogHas("; info; Log out; ;"); }, 10s)) << "the click did not log out" << Diagnostics();
    ASSERT_TRUE(service_->WaitAgents(0)) << Diagnostics();
    const auto saved = boost::json::parse(SavedLogin());
    EXPECT_EQ(saved.at("Token"), "") << SavedLogin();
    EXPECT_EQ(saved.at("UserName"), "") << SavedLogin();
    ASSERT_TRUE(WaitChanged(*window, finished)) << Diagnostics();
    Screenshot(*window, "logged-out.png");
    // It is the login screen: its button opens the service's login page; nothing connects by itself.
    Click(*window, kLoginButtonX, kLoginButtonY);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(links_); }, 15s)) << "not the login screen" << Diagnostics();
    EXPECT_TRUE(morvik::testing::ReadFile(links_).starts_with(service_->BaseUrl() + "/login?session="));
    EXPECT_EQ(service_->Get("/control/status").Json().at("agents"), 0);
    EXPECT_EQ(LogCount("SendCommandCheckVersion finished successfully"), 1U) << "listened again after logout";
}

// Runs of the signing utility started for this test's agent folder (their command lines name it).
std::vector<std::string> UtilityRunsUnder(const fs::path& folder) {
    return morvik::testing::ProcessesNaming({"AvCmUt4", folder.string()});
}

// The person types the key's password and confirms, then presses "Отменить" while the agent checks
// the key with a slow utility: the batch ends cancelled with nothing signed, and no run is left.
TEST_F(DesktopAgent, ACancelPressedDuringTheKeyCheckEndsTheBatchUnsigned) {
    const auto& pki = morvik::testing::DemoPki::Get();
    const std::string version = "4.2.1";
    const std::string machineRegistry =
        tmp_.write("machine.reg", morvik::testing::UninstallKey(false, fs::path(AVCMUT4_SIM_PATH).parent_path().string(),
                                                                &version));
    // Certificates refreshed a moment ago: the only utility run is the batch's key check.
    const std::string token = SaveLogin("anna");
    const std::time_t now = std::time(nullptr);
    char refreshed[32];
    std::strftime(refreshed, sizeof refreshed, "%Y.%m.%d %H:%M:%S", std::localtime(&now));
    tmp_.write("appdata/" MORVIK_AGENT_FOLDER "/auth.json",
               R"({"Token":")" + token + R"(","UserName":"anna","LastCertUpdate":")" + refreshed + R"("})");
    std::unique_ptr<Child> agent;
    const auto window = StartToMainScreen(agent, "avcmut4",
                                          {"MORVIK_MACHINE_REGISTRY=" + machineRegistry,
                                           "MORVIK_CERT_STORE_DIR=" + pki.storeDir,
                                           "MORVIK_KEY_CARRIER_DIR=" + pki.carrierDir,
                                           "AVCMUT4_SIM_DELAY_SECONDS=60"});
    ASSERT_TRUE(window) << "no main screen" << Diagnostics();
    const std::string mainScreen = WindowPixels(*window);

    const std::size_t index = SendBatch({"first contract", "second contract"});
    ASSERT_TRUE(WaitFor([&] { return LogHas("Window is"); }, 15s)) << "no password request" << Diagnostics();
    ASSERT_TRUE(WaitChanged(*window, mainScreen)) << "the password block did not show" << Diagnostics();
    Capture("xdotool windowactivate --sync " + std::to_string(window->id) + " type --delay 30 " + pki.password);
    Capture("xdotool key Return");
    // The key check runs: a utility run for this agent, which waits a minute before any work.
    ASSERT_TRUE(WaitFor([&] { return UtilityRunsUnder(appData_).size() == 1; }, 10s)) << "no key check" << Diagnostics();
    ASSERT_TRUE(WaitSettled(*window));
    const std::string checking = WindowPixels(*window);

    Click(*window, kCancelLinkX, kCancelLinkY);
    const auto answer = service_->AnswerAt(index, 10s);
    ASSERT_TRUE(answer.is_object()) << "the batch went on after the cancel" << Diagnostics();
    EXPECT_EQ(boost::json::serialize(answer),
              R"({"cmd":"batch_signatures","status":"error","reason":"50019: USER_CANCELLED_BATCH_SIGN"})");
    EXPECT_TRUE(WaitFor([&] { return UtilityRunsUnder(appData_).empty(); }, 10s)) << "the key check outlived the cancel";
    EXPECT_TRUE(WaitChanged(*window, checking)) << "the window did not show the cancel" << Diagnostics();
    Screenshot(*window, "batch-cancelled.png");
    EXPECT_FALSE(LogHas(pki.password)) << "the password was written to the log";
}

TEST_F(DesktopAgent, ShowsTheReconnectionScreenWhileTheServiceIsGoneAndListensAgainWhenItIsBack) {
    SaveLogin("anna");
    std::unique_ptr<Child> agent;
    const auto window = StartToMainScreen(agent);
    ASSERT_TRUE(window) << "no main screen" << Diagnostics();
    ASSERT_FALSE(ReconnectionShown(*window));
    const std::string savedLogin = SavedLogin();
    ASSERT_FALSE(SavedToken().empty()) << savedLogin;

    // The service goes away: it drops the agent's connection and refuses every handshake with 502.
    service_->Configure(R"({"provider_status":502})");
    ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
    ASSERT_TRUE(WaitFor([&] { return ReconnectionShown(*window); }, 10s)) << "no reconnection screen" << Diagnostics();
    ASSERT_FALSE(HasColour(*window, kDisconnectFaceX, kDisconnectFaceY, kDisconnectFace));
    Screenshot(*window, "reconnect.png");

    // It counts the seconds down, then shows the reconnecting phase without the countdown line while
    // the page tries again, and the service refuses that attempt.
    const std::string counting = AreaPixels(*window, kCountdownLine);
    ASSERT_FALSE(counting.empty());
    EXPECT_TRUE(WaitFor([&] { return AreaPixels(*window, kCountdownLine) != counting; }, 2500ms))
        << "the countdown stands still";
    EXPECT_FALSE(AreaHasColour(*window, kCountdownLine, kReconnectBackground)) << "no countdown line";
    EXPECT_TRUE(WaitFor([&] { return AreaHasColour(*window, kCountdownLine, kReconnectBackground); }, 12s))
        << "no reconnecting phase";
    Screenshot(*window, "reconnecting.png");
    ASSERT_TRUE(WaitFor([&] { return RefusedHandshakes(502) >= 1; }, 15s)) << "the page did not try again"
                                                                             << Diagnostics();
    EXPECT_TRUE(ReconnectionShown(*window)) << "a refused attempt took the reconnection screen away";
    EXPECT_EQ(LogCount("SendCommandCheckVersion finished successfully"), 1U);

    // The service is back: the next attempt, at most ten seconds away, listens again.
    service_->Configure(R"({"provider_status":0})");
    ASSERT_TRUE(WaitListening(2)) << "not listening again" << Diagnostics();
    ASSERT_TRUE(WaitMainScreen(*window)) << "no main screen after reconnecting" << Diagnostics();
    EXPECT_FALSE(ReconnectionShown(*window));
    Screenshot(*window, "reconnected.png");
    const auto answer = service_->Post("/control/send?timeout_ms=15000", R"({"cmd":"heathcheck"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(SavedLogin(), savedLogin) << "the saved login changed";
}

TEST_F(DesktopAgent, QuitsFromTheTrayWhileABatchWaitsForItsPasswordAndKeepsTheLogin) {
    SaveLogin("anna");
    std::unique_ptr<Child> agent;
    const auto window = StartToMainScreen(agent);
    ASSERT_TRUE(window) << "no main screen" << Diagnostics();
    const std::string mainScreen = WindowPixels(*window);
    const std::string savedLogin = SavedLogin();
    ASSERT_FALSE(SavedToken().empty()) << savedLogin;
    const std::vector<std::string> texts{"secret tender offer", "salary list"};
    const std::size_t index = SendBatch(texts);
    ASSERT_TRUE(WaitFor([&] { return LogHas("Window is"); }, 15s)) << "no password request" << Diagnostics();
    ASSERT_TRUE(WaitChanged(*window, mainScreen)) << "the password block did not show" << Diagnostics();

    // Half-way through typing the password the person chooses "Выход".
    const std::string password = "Half-Typed-7";
    Capture("xdotool windowactivate --sync " + std::to_string(window->id) + " type --delay 30 " + password);
    TrayQuit(agent->Pid());
    const auto code = agent->WaitExit(15s);
    ASSERT_TRUE(code) << "still running after Выход with a batch waiting" << Diagnostics();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(Log().ends_with("; info; Program finish; ;\n")) << Diagnostics();
    EXPECT_EQ(SavedLogin(), savedLogin) << "the saved login changed";
    EXPECT_TRUE(service_->WaitAgents(0));
    // Nothing was signed with the half-typed password.
    const auto answers = service_->Get("/control/answers?since=" + std::to_string(index)).Json();
    ASSERT_TRUE(answers.is_object());
    EXPECT_EQ(boost::json::serialize(answers.at("answers")).find("signature"), std::string::npos)
        << boost::json::serialize(answers);
    const std::string output = morvik::testing::ReadFile(dir_ / "agent.out");
    for (const std::string& secret : {password, texts[0], texts[1], morvik::core::EncodeBase64(texts[0]),
                                      morvik::core::EncodeBase64(texts[1])}) {
        EXPECT_FALSE(LogHas(secret)) << secret << " is in the log";
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << " is in the output";
    }
}

TEST_F(DesktopAgent, SecondStartShowsTheRunningAgentAlsoFromTheTrayAndLeavesNoTrace) {
    auto first = StartAgent(appData_);
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
    const auto shown = AgentWindow();
    ASSERT_TRUE(shown);

    // Closing the window hides it; the agent keeps running in the tray.
    Capture("xdotool windowactivate --sync " + std::to_string(shown->id) + " key --clearmodifiers alt+F4");
    ASSERT_TRUE(WaitVisible(false)) << Diagnostics();
    EXPECT_FALSE(first->WaitExit(500ms));

    const fs::path secondData = dir_ / "second";
    fs::create_directories(secondData);
    Child second({MORVIK_BINARY, "-noSSL", "-hst", service_->Host(), "-mode", "fake"}, Env(secondData),
                 dir_ / "second.out");
    const auto code = second.WaitExit(15s);
    ASSERT_TRUE(code) << "the second start keeps running";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(fs::is_empty(secondData)) << "the second start created files";
    ASSERT_TRUE(WaitVisible(true)) << "the running agent did not show its window" << Diagnostics();
    EXPECT_EQ(AgentWindow()->id, shown->id);
    EXPECT_FALSE(first->WaitExit(0ms));

    // A left click on the tray icon shows the window too.
    Capture("xdotool windowactivate --sync " + std::to_string(shown->id) + " key --clearmodifiers alt+F4");
    ASSERT_TRUE(WaitVisible(false));
    TrayCall(first->Pid(), "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "10 10");
    EXPECT_TRUE(WaitVisible(true)) << Diagnostics();
}


// The suite's session bus has no tray host (no StatusNotifierWatcher): closing the window minimises
// it instead of hiding it, since nothing could show a hidden window again; the tray icon's click
// still brings it back.
TEST_F(DesktopAgent, WithoutATrayHostClosingTheWindowMinimisesIt) {
    auto agent = StartAgent(appData_);
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
    const auto shown = AgentWindow();
    ASSERT_TRUE(shown);
    const std::string id = std::to_string(shown->id);
    ASSERT_TRUE(WaitFor(
                    [&] {
                        return morvik::testing::ReadFile(dir_ / "agent.out").find("closing the window minimises it") !=
                               std::string::npos;
                    },
                    15s))
        << Diagnostics();
    Capture("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
    EXPECT_TRUE(WaitFor([&] { return Capture("xprop -id " + id + " WM_STATE").find("Iconic") != std::string::npos; },
                        15s))
        << Capture("xprop -id " + id + " WM_STATE") << Diagnostics();
    EXPECT_FALSE(agent->WaitExit(500ms));
    TrayCall(agent->Pid(), "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "10 10");
    EXPECT_TRUE(WaitFor([&] { return Capture("xprop -id " + id + " WM_STATE").find("Normal") != std::string::npos; },
                        15s))
        << Capture("xprop -id " + id + " WM_STATE") << Diagnostics();
    EXPECT_TRUE(WaitVisible(true)) << Diagnostics();
    TrayQuit(agent->Pid());
}

// "Выход" while page calls wait on a service that takes connections and never answers (the footer's
// versions request, the saved login's connection): the agent is off the screen and gone within
// 3 s with 0, and its door is closed, so a second start starts a new agent.
TEST_F(DesktopAgent, QuitsWithinThreeSecondsWhilePageCallsHangThenASecondStartStartsANewAgent) {
    morvik::testing::SilentServer silent;
    ASSERT_GT(silent.Port(), 0);
    tmp_.write("appdata/" MORVIK_AGENT_FOLDER "/auth.json",
               R"({"Token":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","UserName":"anna"})");
    const std::vector<std::string> argv{MORVIK_BINARY, "-noSSL", "-hst", silent.Host(), "-mode", "fake"};
    auto agent = std::make_unique<Child>(argv, Env(appData_), dir_ / "agent.out");
    ASSERT_TRUE(WaitVisible(true)) << Diagnostics();
    ASSERT_TRUE(WaitFor([&] { return LogHas("Request to server for agent versions"); }, 20s)) << Diagnostics();
    ASSERT_TRUE(WaitFor([&] { return LogHas("Connect to server started"); }, 20s)) << Diagnostics();
    std::this_thread::sleep_for(300ms);  // both calls are inside their requests now

    const auto asked = std::chrono::steady_clock::now();
    TrayQuit(agent->Pid());
    const auto code = agent->WaitExit(3s - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - asked));
    ASSERT_TRUE(code) << "still running 3 s after Выход" << Diagnostics();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(LogHas("Page calls still running at the end, not waited for:")) << Diagnostics();
    EXPECT_TRUE(Log().ends_with("; info; Program finish; ;\n")) << Diagnostics();

    Child second(argv, Env(appData_), dir_ / "second.out");
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto w = AgentWindow();
            return w && w->visible && w->pid == second.Pid();
        },
        20s))
        << "no new agent" << Diagnostics();
    EXPECT_FALSE(second.WaitExit(0ms));
}

// The page's web process dies: the agent logs it and loads the page afresh, which listens again
// with the saved login; a page whose process keeps dying is reloaded a bounded number of times.
TEST_F(DesktopAgent, ReloadsThePageWhenItsWebProcessDies) {
    SaveLogin("anna");
    std::unique_ptr<Child> agent;
    const auto window = StartToMainScreen(agent);
    ASSERT_TRUE(window) << "no main screen" << Diagnostics();
    const auto output = [&] { return morvik::testing::ReadFile(dir_ / "agent.out"); };
    const auto count = [&](const std::string& text) {
        const std::string all = output();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    // Kills the page's current web process; false when there is none.
    std::set<pid_t> killed;
    const auto killWebProcess = [&] {
        std::vector<pid_t> live;
        WaitFor(
            [&] {
                live = Descendants(agent->Pid(), "WebKitWebProces");
                std::erase_if(live, [&](pid_t p) { return killed.contains(p); });
                return !live.empty();
            },
            10s);
        for (pid_t pid : live) {
            killed.insert(pid);
            ::kill(pid, SIGKILL);
        }
        return !live.empty();
    };

    // Each time the page is up again (listening, its main screen drawn) before the next kill: WebKit
    // itself aborts when a web process dies while it is still being started.
    for (int reload = 1; reload <= 3; ++reload) {
        ASSERT_TRUE(killWebProcess()) << "no web process" << Diagnostics();
        const std::string line = "reloading the page (" + std::to_string(reload) + " of 3 in a row)";
        ASSERT_TRUE(WaitFor([&] { return count(line) == 1; }, 10s)) << Diagnostics();
        ASSERT_TRUE(WaitListening(static_cast<std::size_t>(reload) + 1)) << "the reloaded page did not listen again"
                                                                        << Diagnostics();
        ASSERT_TRUE(WaitMainScreen(*window)) << "no main screen after the reload" << Diagnostics();
        const auto answer = service_->Post("/control/send?timeout_ms=15000", R"({"cmd":"heathcheck"})");
        EXPECT_EQ(answer.status, 200) << answer.body;
    }
    // The window's top is the page's frame, not yet the failure page's background.
    constexpr Area kTop{10, 10, 100, 6};
    EXPECT_FALSE(AreaHasColour(*window, kTop, kReconnectBackground));
    ASSERT_TRUE(killWebProcess()) << Diagnostics();
    EXPECT_TRUE(WaitFor([&] { return count("not reloading after 3 reloads in a row") == 1; }, 10s)) << Diagnostics();
    // Not a grey window: the page that says it cannot be shown and how to restart.
    EXPECT_TRUE(WaitFor([&] { return AreaHasColour(*window, kTop, kReconnectBackground); }, 15s))
        << "no failure page" << Diagnostics();
    EXPECT_FALSE(agent->WaitExit(0ms)) << "the agent ended with its page";
}
}  // namespace

// The suite needs a session bus of its own for the tray: it runs itself again under dbus-run-session.
int main(int argc, char** argv) {
    if (!morvik::testing::RunUnderOwnSessionBus(argc, argv, "MORVIK_DESKTOP_TEST_BUS")) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Desktop);
    return RUN_ALL_TESTS();
}
