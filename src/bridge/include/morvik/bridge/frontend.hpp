// SPDX-License-Identifier: Apache-2.0
#pragma once

// The bridge between the core and whatever shows it (the page in the desktop shell, or the
// console): every user action is a method call, every change the core reports leaves as one of
// two events, "status_msg" and "listen_server".

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "morvik/bridge/msg_to_frontend.hpp"
#include "morvik/bridge/window.hpp"
#include "morvik/core/error.hpp"
#include "morvik/service/facade.hpp"
#include "morvik/service/token_bucket.hpp"

namespace morvik::gui {

// The page that explains how to install the Avest software: the product's public web site
// (a build setting) and "/faq/avest-install".
std::string DefaultAvestHelpUrl();

// The limiter of the agent-versions request: one request per second, capacity one.
service::TokenBucket& AgentsVersionsLimiter();

class Frontend {
public:
    struct Options {
        std::string avestHelpUrl = DefaultAvestHelpUrl();
        service::TokenBucket* versionsLimiter = nullptr;  // AgentsVersionsLimiter() when null
        // How long the very first forwarded status message is held back.
        std::chrono::milliseconds firstMessageDelay{500};
        // How long the agent-versions request may take in all: a service that never answers must
        // not hold the page's call for ever.
        std::chrono::milliseconds versionsTimeout{10000};
    };

    Frontend(service::InitLibStruct back, std::string agentVersion);
    Frontend(service::InitLibStruct back, std::string agentVersion, Options options);
    // Stops the forwarding task and waits for the background tasks. The owner ends a running
    // listening (Logout or the controller's Disconnect) and a waiting login first.
    ~Frontend();
    Frontend(const Frontend&) = delete;
    Frontend& operator=(const Frontend&) = delete;

    // The program stops: page calls that can end early (a certificate refresh) end now.
    void StopPageWork();

    // Called once by the front end when it is ready: keeps the window and starts forwarding the
    // core's status messages to it.
    void ZarvoInit(std::shared_ptr<Window> ctx);

    // Starts a login in the background; the outcome arrives as "status_msg" 40002, 40017 or 40018.
    // A 40017 whose "number_field" is not empty carries why the new login could not be saved.
    void GetToken();
    // 40017 with the saved token in "error_msg", or 40018 with empty payloads.
    MsgToFrontend LoadTokenFromSave();
    // Connects in the caller's task, then listens on a task of its own; outcomes arrive as
    // "listen_server" events.
    void StartListenServer(const std::string& token);
    // An empty record when the Avest utility is found, else 40003 with the help page's address.
    MsgToFrontend CheckAvcmutInstall();
    // Disconnects and clears the saved login.
    void Logout();
    [[nodiscard]] std::string GetAgentVersion() const { return agentVersion_; }
    // The service's agent-versions text; at most one request a second, else the last text.
    Result<std::string> GetAgentsVersions();
    void OpenUrl(const std::string& url);
    // Empty on success, else the text form of error 50020.
    std::string UpdateCerts();
    void SkipAgentUpdate(bool skip);
    // Hands the typed password to a batch signing waiting for it at this moment; never blocks.
    // True when a batch took it (the console offers again).
    bool SendKeySignPackage(std::string password);
    // The user's cancel, latched for every running batch signing, which ends at its next step
    // (also during the key check) and confirms it with CANCEL_BATCH_SIGN. True when a batch took
    // it; false when none runs (nothing is kept for a later batch).
    bool CancelSignPackage();
    // Starts the update in the background; ignored (with a log line) while one runs or after one
    // has installed. The page hears where it is as "status_msg" AGENT_UPDATE_STATE records:
    // "downloading", "checking", "running", then "failed" with the reason in "error_msg" (a new
    // request may then start again) or "installed".
    void StartUpdateAgent(const std::string& url);
    // Called once an installer has run to success, from the update's task: the agent ends so that
    // the new one the installer starts takes over. Set to empty before what it reaches goes away.
    void OnUpdateInstalled(std::function<void()> end);
    MsgToFrontend GetUserInform();

    // The record every page call result and event carries: the current profile, the service
    // address, the saved user name and last signing time, and the three given values.
    MsgToFrontend createStructStatus(const std::string& status, const std::string& errorMsg,
                                     const std::string& numberField);

    [[nodiscard]] const service::InitLibStruct& Back() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::string agentVersion_;
};

}  // namespace morvik::gui
