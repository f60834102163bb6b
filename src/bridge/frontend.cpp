// SPDX-License-Identifier: Apache-2.0
#include "morvik/bridge/frontend.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "morvik/core/http_download.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/core/status.hpp"

namespace morvik::gui {

namespace {

// Where the update the user started is; the page hears each move.
enum class UpdateState { idle, downloading, checking, running, failed, installed };

const char* updateStateName(UpdateState s) {
    switch (s) {
        case UpdateState::idle: return "idle";
        case UpdateState::downloading: return "downloading";
        case UpdateState::checking: return "checking";
        case UpdateState::running: return "running";
        case UpdateState::failed: return "failed";
        case UpdateState::installed: return "installed";
    }
    return "idle";
}

UpdateState stateOf(core::UpdateStage stage) {
    switch (stage) {
        case core::UpdateStage::downloading: return UpdateState::downloading;
        case core::UpdateStage::checking: return UpdateState::checking;
        case core::UpdateStage::running: return UpdateState::running;
    }
    return UpdateState::downloading;
}

}  // namespace

// "40001: CONNECTED" gives 40001. Without a colon the whole text is parsed. The part before the
// colon must be a number and nothing else: "40001 : X" leaves a space over and gives 0, as do an
// empty text and a number too large for int.
int StatusCode(const std::string& status) {
    const auto colon = status.find(':');
    const std::string_view digits = std::string_view(status).substr(0, colon);
    int code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
    return code;
}

std::string DefaultAvestHelpUrl() {
    return std::string(MORVIK_PUBLIC_SITE) + "/faq/avest-install";
}

// The function-local static is built once, on first use, and is shared by every bridge whose
// options name no limiter of their own.
service::TokenBucket& AgentsVersionsLimiter() {
    static service::TokenBucket limiter(1.0, 1.0);
    return limiter;
}

// Everything the background tasks use; they hold it alive while they run.
struct Frontend::State {
    service::InitLibStruct back;
    Options options;

    // Guards the pointer only. ZarvoInit may replace the window while the forwarding thread or a
    // task is reading it.
    std::mutex windowMu;
    std::shared_ptr<Window> window;

    // Guards the last versions text, which a throttled call returns while another call may be
    // storing a new one.
    std::mutex versionsMu;
    std::string versions;

    // The update's one owner is its task; a request starts one only from idle or failed.
    std::mutex updateMu;
    UpdateState update = UpdateState::idle;
    // Held while the end after an installed update runs, so that clearing it waits for that call.
    std::mutex installedMu;
    std::function<void()> onInstalled;

    // Requested when the program stops: page calls that can be ended early (a certificate refresh)
    // end, so that nothing of ours outlives the window.
    std::stop_source pageWork;

    // Background tasks; finished ones are joined whenever a new one starts.
    struct Task {
        // Destroying a Task joins its thread, so removing an entry from the list waits for that
        // thread to end.
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex tasksMu;
    std::list<Task> tasks;
    std::jthread forwarding;

    // Returns a copy of the pointer, so the caller uses the window without holding the lock and
    // the window stays alive during the call even if it is replaced.
    std::shared_ptr<Window> currentWindow() {
        std::lock_guard lock(windowMu);
        return window;
    }

    // An event that comes before a window is set is dropped, not queued.
    void emit(const std::string& event, const MsgToFrontend& record) {
        if (auto w = currentWindow()) w->EventsEmit(event, record);
    }

    // Reads the saved configuration anew on each call. When that fails, the record still goes out,
    // with Login and LastSignDate empty and the failure only in the log.
    MsgToFrontend structStatus(const std::string& status, const std::string& errorMsg, const std::string& number) {
        MsgToFrontend record;
        record.UserInfo = service::CurrentProfile();
        record.HstName = core::Settings().ServiceHost;
        record.Ssl = core::Settings().HttpScheme;
        if (auto saved = back.LoadConfig()) {
            record.Login = saved->UserName;
            record.LastSignDate = saved->LastSignDate;
        } else {
            log::error("Error loading config:", saved.error().message());
        }
        record.Status = status;
        record.ErrorMsg = errorMsg;
        record.NumberField = number;
        return record;
    }

    void emitStatus(const std::string& event, const core::ThreadMsgProcessing& msg) {
        emit(event, structStatus(msg.Status, msg.ErrorMsg, msg.NumberFieldMsg));
    }

    void moveUpdate(UpdateState next, const std::string& reason) {
        {
            std::lock_guard lock(updateMu);
            update = next;
        }
        emit(kStatusMsgEvent, structStatus(core::String(core::AGENT_UPDATE_STATE), reason, updateStateName(next)));
    }

    void showWindow() {
        auto w = currentWindow();
        if (!w) return;
        if (w->WindowIsMinimised()) {
            log::info("Window is minimised");
            w->WindowUnminimise();
        } else {
            log::info("Window is not minimised");
            w->WindowShow();
        }
    }

    // Runs on the forwarding thread and passes messages on one at a time, in the order received.
    // It ends when recv yields nothing or a stop is requested.
    void forward(const std::stop_token& stop) {
        const auto& from = back.GetChannels().ThreadListenWSocketFrom;
        const std::string enterKey = core::String(core::ENTER_KEY);
        const std::string enterPinOnReader = core::String(core::ENTER_PIN_ON_READER);
        bool first = true;
        while (!stop.stop_requested()) {
            // Blocks until a message comes, the channel closes or the task is told to stop.
            auto msg = from->recv(stop);
            if (!msg) return;
            // The window is brought up before the first-message delay and before the event is
            // sent, so a request for a key or PIN is not left behind a hidden window.
            if (msg->Status == enterKey || msg->Status == enterPinOnReader) showWindow();
            if (first) {
                first = false;
                std::mutex mu;
                std::condition_variable_any cv;
                std::unique_lock lock(mu);
                // Nothing notifies this condition and its predicate is never true, so this is a
                // plain pause that a stop request can cut short. With a bare sleep, the destructor
                // would have to wait out the whole delay.
                cv.wait_for(lock, stop, options.firstMessageDelay, [] { return false; });
                if (stop.stop_requested()) return;
            }
            emitStatus(kStatusMsgEvent, *msg);
        }
    }

    // The flag is set as the thread's last step, so the clean-up joins only threads that are about
    // to exit and holds tasksMu just briefly. A task still at work stays in the list.
    template <class F>
    void startTask(F&& work) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(tasksMu);
        tasks.remove_if([](const Task& t) { return t.done->load(); });  // joins them
        tasks.push_back(Task{std::jthread([done, work = std::forward<F>(work)] {
                                 work();
                                 done->store(true);
                             }),
                             done});
    }

    // The list is swapped out under the lock and joined outside it, so a long wait here does not
    // hold tasksMu. The tasks take no stop token, so each one runs to its own end.
    void joinTasks() {
        std::list<Task> all;
        {
            std::lock_guard lock(tasksMu);
            all.swap(tasks);
        }
        all.clear();
    }
};

Frontend::Frontend(service::InitLibStruct back, std::string agentVersion)
    : Frontend(std::move(back), std::move(agentVersion), Options{}) {}

Frontend::Frontend(service::InitLibStruct back, std::string agentVersion, Options options)
    : state_(std::make_shared<State>()), agentVersion_(std::move(agentVersion)) {
    state_->back = std::move(back);
    state_->options = std::move(options);
    if (state_->options.versionsLimiter == nullptr) state_->options.versionsLimiter = &AgentsVersionsLimiter();
}

// The forwarding thread uses State through a raw pointer, so it must be joined before state_ is
// released. Page work is told to stop first, before the waits begin.
Frontend::~Frontend() {
    StopPageWork();
    if (state_->forwarding.joinable()) {
        state_->forwarding.request_stop();
        state_->forwarding.join();
    }
    state_->joinTasks();
}

void Frontend::StopPageWork() {
    state_->pageWork.request_stop();
}

const service::InitLibStruct& Frontend::Back() const {
    return state_->back;
}

void Frontend::ZarvoInit(std::shared_ptr<Window> ctx) {
    {
        std::lock_guard lock(state_->windowMu);
        state_->window = std::move(ctx);
    }
    if (state_->forwarding.joinable()) return;  // forwarding runs once for the life of the bridge
    // A second ZarvoInit call only swaps the window: the running thread looks it up again for each
    // event.
    state_->forwarding = std::jthread([state = state_.get()](const std::stop_token& stop) { state->forward(stop); });
}

MsgToFrontend Frontend::createStructStatus(const std::string& status, const std::string& errorMsg,
                                           const std::string& numberField) {
    return state_->structStatus(status, errorMsg, numberField);
}

MsgToFrontend Frontend::GetUserInform() {
    return state_->structStatus("", "", "");
}

void Frontend::GetToken() {
    log::info("Log in use auth without pass");
    state_->startTask([state = state_] {
        service::TokenResult result = state->back.Auth->GetToken();
        // An error together with a download address means the agent is too old. This must be
        // tested before the general error below, which would otherwise report it as an ordinary
        // failed login. The address travels in ErrorMsg and the minimum version in NumberField.
        if (!result.downloadUrl.empty() && result.error) {
            log::error("OldAgentVersion" + result.error->message());
            state->emit(kStatusMsgEvent, state->structStatus(core::String(core::OLD_AGENT_VERSION), result.downloadUrl,
                                                             result.minVersion));
            return;
        }
        if (result.error) {
            log::error(result.error->message());
            state->emit(kStatusMsgEvent,
                        state->structStatus(core::String(core::Token_Load_Unsuccessful), result.error->message(), ""));
            return;
        }
        // Load, change and save under the store's lock, so a concurrent logout or signing date
        // is never overwritten with an older record.
        auto saved = state->back.Config->Update(
            [&](core::UserDataStruct& data) {
                data.Token = result.token;
                data.UserName = result.userName;
            },
            core::ConfSettings::IfUnreadable::StartEmpty);
        // The login goes on with the token in memory; the page and the console say that the next
        // start will need a new login (the old record stays as it was).
        std::string notSaved;
        if (!saved) {
            notSaved = saved.error().message();
            log::error("Error saving config:", notSaved);
        }
        // Sent after the save because structStatus reads the user name back from the store. If the
        // save failed, the name in this record is not the new one, though the token is.
        state->emit(kStatusMsgEvent,
                    state->structStatus(core::String(core::Token_Load_Success), result.token, notSaved));
    });
}

// An unreadable store is logged and then treated like one without a token, so the caller sees the
// same "unsuccessful" status for both.
MsgToFrontend Frontend::LoadTokenFromSave() {
    core::UserDataStruct saved;
    if (auto loaded = state_->back.LoadConfig()) {
        saved = std::move(*loaded);
    } else {
        log::error("Error loading config:", loaded.error().message());
    }
    if (!saved.Token.empty()) return createStructStatus(core::String(core::Token_Load_Success), saved.Token, "");
    return createStructStatus(core::String(core::Token_Load_Unsuccessful), "", "");
}

void Frontend::StartListenServer(const std::string& token) {
    service::StatusOutcome connected = state_->back.Connect(token);
    if (connected.error) {
        log::error(connected.error->message());
        state_->emitStatus(kListenServerEvent, connected.msg);
        return;
    }
    // Sent before the listening task starts, so the connection outcome reaches the window ahead of
    // any event about the end of listening.
    state_->emitStatus(kListenServerEvent, connected.msg);
    state_->startTask([state = state_] {
        service::StatusOutcome ended = state->back.StartListen();
        // Listening that ends without an error sends no event from here.
        if (!ended.error) return;
        log::error(ended.error->message());
        state->emitStatus(kListenServerEvent, ended.msg);
    });
}

MsgToFrontend Frontend::CheckAvcmutInstall() {
    auto path = state_->back.Controller->GetCryptoProvider().GetAvcmutPath();
    if (!path.ok()) log::error(path.error->message());
    if (!path.ok() || path.value.empty()) {
        return createStructStatus(core::String(core::INSTALL_NECESSARY_SOFTWARE), state_->options.avestHelpUrl, "");
    }
    return createStructStatus("", "", "");
}

void Frontend::Logout() {
    log::info("Log out");
    // The login is cleared before the connection ends: the records that the end of listening sends
    // to the page are built from the saved login and must no longer carry the user who left.
    auto cleared = state_->back.Config->Update(
        [](core::UserDataStruct& data) {
            data.Token.clear();
            data.UserName.clear();
            data.LastSignDate.clear();
            data.Certificate.CommonName.clear();
            data.Certificate.Organization.clear();
        },
        core::ConfSettings::IfUnreadable::StartEmpty);
    // A failed save does not stop the logout: the connection is ended either way.
    if (!cleared) log::error("Error saving config:", cleared.error().message());
    if (auto disconnected = state_->back.Disconnect(); !disconnected) log::error(disconnected.error().message());
}

Result<std::string> Frontend::GetAgentsVersions() {
    log::warning("Request to server for agent versions");
    // The allowance is spent before the request, so a failed request counts too. A throttled
    // caller gets the last stored text, which is empty until a request has succeeded.
    if (!state_->options.versionsLimiter->Allow()) {
        log::warning("Too many requests to server for agent versions");
        std::lock_guard lock(state_->versionsMu);
        return state_->versions;
    }
    const auto& settings = core::Settings();
    const std::string url = settings.HttpScheme + "://" + settings.ServiceHost + "/agent_params/";
    std::string body;
    auto got = core::HttpGet(
        url,
        [&](std::string_view chunk) -> VoidResult {
            body.append(chunk);
            return {};
        },
        state_->options.versionsTimeout);
    if (!got) {
        log::error(got.error().message());
        return std::unexpected(got.error());
    }
    if (got->status != 200) {
        log::error("Status code: " + std::to_string(got->status));
        // Any other status yields an empty text rather than an error, and the stored text stays as
        // it was.
        return std::string();
    }
    // Locked only once the download is complete, so throttled callers can read the old text while
    // a slow request runs.
    std::lock_guard lock(state_->versionsMu);
    state_->versions = body;
    return body;
}

void Frontend::OpenUrl(const std::string& url) {
    log::info("Open url: " + url);
    if (auto opened = state_->back.OpenUrl(url); !opened) log::error(opened.error().message());
}

std::string Frontend::UpdateCerts() {
    log::info("updating certs");
    auto updated = state_->back.UpdateCerts(state_->pageWork.get_token());
    if (!updated.ok()) {
        log::info(updated.error->message());
        // The reason follows the code's text, for the page and the console to show.
        return core::GetErrCodeToString(core::ERROR_CANT_UPDATE_CERTS) + ": " + updated.error->message();
    }
    return "";
}

void Frontend::SkipAgentUpdate(bool skip) {
    state_->back.SkipAgentUpdate(skip);
}

bool Frontend::SendKeySignPackage(std::string password) {
    // The decoded argument becomes the one buffer that travels; wiped here when no batch takes it.
    core::Secret typed(std::move(password));
    if (state_->back.GetChannels().ThreadListenWSocketTo->try_send(std::move(typed))) return true;
    log::error("cant send keyID");
    return false;
}

bool Frontend::CancelSignPackage() {
    // Latched: a running batch sees it at its next step, also while it checks the key.
    if (state_->back.GetChannels().CancelBatch->Cancel()) {
        log::info("cancel package sign requested");
        return true;
    }
    log::error("cant send cancel for signPackage command");
    return false;
}

void Frontend::StartUpdateAgent(const std::string& url) {
    {
        std::lock_guard lock(state_->updateMu);
        if (state_->update == UpdateState::installed) {
            log::info("The agent update is installed; this request is ignored");
            return;
        }
        if (state_->update != UpdateState::idle && state_->update != UpdateState::failed) {
            log::info("An agent update is already running; this request is ignored");
            return;
        }
        state_->update = UpdateState::downloading;
    }
    state_->startTask([state = state_, url] {
        auto updated =
            state->back.UpdateAgent(url, [&](core::UpdateStage stage) { state->moveUpdate(stateOf(stage), ""); });
        if (!updated) {
            log::error(updated.error().message());
            state->moveUpdate(UpdateState::failed, updated.error().message());
            return;
        }
        state->moveUpdate(UpdateState::installed, "");
        std::lock_guard lock(state->installedMu);
        if (state->onInstalled) {
            log::info("The new agent is installed; this agent ends");
            state->onInstalled();
        }
    });
}

void Frontend::OnUpdateInstalled(std::function<void()> end) {
    std::lock_guard lock(state_->installedMu);
    state_->onInstalled = std::move(end);
}

}  // namespace morvik::gui
