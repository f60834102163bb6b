// SPDX-License-Identifier: Apache-2.0
#include "console_app.hpp"

#include "morvik/core/log.hpp"
#include "morvik/core/secret.hpp"
#include "morvik/core/status.hpp"
#include "status_lines.hpp"

namespace morvik::console {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a value is offered to a batch that is about to wait for it.
constexpr auto kOfferPatience = 3s;

constexpr const char* kHelp =
    "Команды: logout - отключить приложение от аккаунта, certs - обновить сертификаты, "
    "update - обновить агент, skip - напомнить об обновлении через 14 дней, Ctrl+C - выход";

}  // namespace

// Hands the bridge's events to the main loop; the terminal is the window, always shown.
class ConsoleApp::ConsoleWindow : public gui::Window {
public:
    explicit ConsoleWindow(ConsoleApp& app) : app_(app) {}
    void EventsEmit(const std::string& event, const gui::MsgToFrontend& data) override {
        app_.post(BridgeEvent{event, data});
    }
    bool WindowIsMinimised() override { return false; }
    void WindowUnminimise() override {}
    void WindowShow() override {}

private:
    ConsoleApp& app_;
};

ConsoleApp::ConsoleApp(gui::Frontend& frontend, Printer& printer, ConsoleOptions options)
    : frontend_(frontend), out_(printer), options_(options), window_(std::make_shared<ConsoleWindow>(*this)) {}

ConsoleApp::~ConsoleApp() {
    echoOff_.reset();
    passwords_ = std::jthread();  // stops and joins the reader before its lines are wiped
    for (auto& password : unclaimedPasswords_) core::Wipe(password);
}

std::shared_ptr<gui::Window> ConsoleApp::Window() {
    return window_;
}

void ConsoleApp::post(Event event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
}

std::optional<ConsoleApp::Event> ConsoleApp::next(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !events_.empty(); };
    if (!deadline) {
        cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, *deadline, ready)) {
        return std::nullopt;
    }
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void ConsoleApp::Interrupt(bool terminate) {
    post(InterruptEvent{terminate});
}

int ConsoleApp::Run() {
    if (!options_.nonInteractive) {
        input_ = std::jthread([this](const std::stop_token& stop) { readInput(stop); });
    }
    if (options_.passwordFd >= 0) {
        passwords_ = std::jthread([this](const std::stop_token& stop) { readPasswords(stop); });
    }
    const gui::MsgToFrontend avest = frontend_.CheckAvcmutInstall();
    if (gui::StatusCode(avest.Status) == core::INSTALL_NECESSARY_SOFTWARE) {
        printLines(gui::kStatusMsgEvent, avest);
        return kExitCannotStart;
    }
    const gui::MsgToFrontend saved = frontend_.LoadTokenFromSave();
    token_ = saved.ErrorMsg;
    if (token_.empty()) {
        login();
    } else {
        connect();
    }
    while (!exitCode_) {
        // Only a countdown or a login retry needs the clock; otherwise the loop sleeps until an
        // event comes (Ctrl+C and SIGTERM are events too).
        const bool timed = reconnectAt_.has_value() || loginAt_.has_value();
        auto event = next(timed ? std::optional(Clock::now() + 200ms) : std::nullopt);
        if (event) {
            if (auto* b = std::get_if<BridgeEvent>(&*event)) handle(*b);
            if (auto* i = std::get_if<InterruptEvent>(&*event)) handleInterrupt(*i);
            if (auto* l = std::get_if<InputLine>(&*event)) handleInput(l->text);
            if (auto* pw = std::get_if<PasswordLine>(&*event)) handlePasswordLine(*pw);
            if (auto* certs = std::get_if<CertsRefreshed>(&*event)) {
                refreshingCerts_ = false;
                out_.Line(certs->failed.empty() ? texts::kCertsUpdated : certs->failed);
            }
        }
        if (!exitCode_) tick();
    }
    endPrompt();
    frontend_.StopPageWork();  // a refresh in progress ends; its thread is joined with the console
    // The readers end with the run that started them: none is left reading a descriptor that its
    // owner closes (and whose number a new one may take) after the run.
    if (input_.joinable()) {
        input_.request_stop();
        input_.join();
    }
    if (passwords_.joinable()) {
        passwords_.request_stop();
        passwords_.join();
    }
    return *exitCode_;
}

void ConsoleApp::finish(int code) {
    if (!exitCode_) exitCode_ = code;
}

void ConsoleApp::printLines(const std::string& event, const gui::MsgToFrontend& r) {
    for (const auto& line : StatusLines(event, r)) out_.Line(line);
}

void ConsoleApp::printHelp() {
    out_.Line(kHelp);
}

void ConsoleApp::login() {
    reconnectAt_.reset();
    loginAt_.reset();
    out_.Line("Вход в личный кабинет сервиса: откройте ссылку ниже и подтвердите вход");
    frontend_.GetToken();
}

void ConsoleApp::connect() {
    reconnectAt_.reset();
    shownCountdown_ = -1;
    if (connector_.joinable()) connector_.join();  // the previous attempt has long returned its outcome
    connector_ = std::jthread([this, token = token_] { frontend_.StartListenServer(token); });
}

void ConsoleApp::handle(const BridgeEvent& e) {
    if (e.name == gui::kListenServerEvent) {
        handleListen(e.record);
    } else {
        handleStatus(e.record);
    }
}

void ConsoleApp::handleListen(const gui::MsgToFrontend& r) {
    const int code = gui::StatusCode(r.Status);
    printLines(gui::kListenServerEvent, r);
    switch (code) {
        case core::CONNECTED:
            reconnectAllowed_ = true;
            listening_ = true;
            reconnectAt_.reset();
            break;
        case core::TRY_TO_RECONNECT:
            listening_ = false;
            endPrompt();
            batch_ = Batch::none;
            if (reconnectAllowed_) {
                reconnectAt_ = Clock::now() + options_.reconnectDelay;
                shownCountdown_ = -1;
                if (!out_.IsTerminal()) {
                    out_.Line(CountdownLine(static_cast<int>(
                        std::chrono::duration_cast<std::chrono::seconds>(options_.reconnectDelay).count())));
                }
            }
            break;
        case core::NOT_CONNECTED:
        case core::Token_Invalid:
            listening_ = false;
            endPrompt();
            batch_ = Batch::none;
            reconnectAllowed_ = false;
            core::Wipe(token_);
            login();
            break;
        case core::OLD_AGENT_VERSION:
            listening_ = false;
            finish(kExitCannotStart);
            break;
        default:
            break;
    }
}

void ConsoleApp::handleStatus(const gui::MsgToFrontend& r) {
    const int code = gui::StatusCode(r.Status);
    if (code == core::AGENT_CAN_BE_UPDATE) {
        // Offered once per run, like the page's optional update screen.
        if (updateOffered_) return;
        updateOffered_ = true;
        updateUrl_ = r.ErrorMsg;
        printLines(gui::kStatusMsgEvent, r);
        if (!options_.nonInteractive) out_.Line("Введите update, чтобы обновить, или skip, чтобы напомнить через 14 дней");
        return;
    }
    if (code == core::COUNT_OF_SIGN_DOCS && out_.IsTerminal()) {
        batch_ = Batch::signing;
        if (auto p = ParseProgress(r.NumberField)) {
            out_.Transient(std::string(texts::kBatchRunning) + " " + ProgressBar(*p));
            return;
        }
    }
    printLines(gui::kStatusMsgEvent, r);
    switch (code) {
        case core::OLD_AGENT_VERSION:
            finish(kExitCannotStart);
            break;
        case core::AGENT_UPDATE_STATE:
            // The installer starts the new agent.
            if (r.NumberField == "installed") finish(kExitOk);
            break;
        case core::Token_Load_Success:
            token_ = r.ErrorMsg;
            connect();
            break;
        case core::Token_Load_Unsuccessful:
            out_.Line(fmt::format("Повторная попытка входа через {} секунд",
                                  std::chrono::duration_cast<std::chrono::seconds>(options_.loginRetryDelay).count()));
            loginAt_ = Clock::now() + options_.loginRetryDelay;
            break;
        case core::ENTER_KEY:
        case core::ENTER_PIN_ON_READER:
            batch_ = Batch::password;
            cancelSent_ = false;
            pinOnReader_ = code == core::ENTER_PIN_ON_READER;
            archiveName_ = r.NumberField;
            askPassword();
            break;
        case core::UN_CORRECT_PASS:
        case core::PRIVATE_KEY_CARRIER_MISSING:
            // The batch waits for another try without asking again.
            if (batch_ == Batch::password && !cancelSent_) askPassword();
            break;
        case core::COUNT_OF_SIGN_DOCS:
            batch_ = Batch::signing;
            break;
        case core::AWAITING_SERVER_RESPONSE:
            batch_ = Batch::waitingServer;
            break;
        case core::FINISH_BATCH_SIGN:
        case core::BATCH_SIGN_NOT_FINISHED:
        case core::CANCEL_BATCH_SIGN:
            endPrompt();
            batch_ = Batch::none;
            cancelSent_ = false;
            break;
        default:
            break;
    }
}

void ConsoleApp::askPassword() {
    if (options_.passwordFd >= 0) {
        // The line comes back as an event; the main loop goes on meanwhile.
        awaitedPassword_ = ++lastPasswordRequest_;
        {
            std::lock_guard lock(passwordMu_);
            passwordRequest_ = awaitedPassword_;
        }
        passwordWanted_.notify_all();
        return;
    }
    if (!options_.nonInteractive && console::IsTerminal(options_.inputFd)) {
        if (!echoOff_) echoOff_.emplace(options_.inputFd);
        prompting_ = true;
        out_.Prompt(pinOnReader_ ? "Нажмите Enter: " : "Пароль: ");
        return;
    }
    cancelBatch("Пароль от ключа ЭЦП ввести негде: нет терминала и не задан -passwordFd; пакетное подписание отменено");
}

// Ends the request for a password, typed or from -passwordFd: the batch that asked has ended, or
// listening has. Nothing is offered for it any more; a line of -passwordFd that comes after this
// waits for the next request.
void ConsoleApp::endPrompt() {
    if (prompting_ && echoOff_) out_.Line("");
    prompting_ = false;
    echoOff_.reset();
    if (awaitedPassword_) {
        awaitedPassword_.reset();
        {
            std::lock_guard lock(passwordMu_);
            passwordRequest_.reset();
        }
        passwordWake_.Signal();  // a reader blocked on -passwordFd for it stops reading
    }
}

bool ConsoleApp::offer(const std::string& value) {
    // A batch that has just asked may not wait on the channel yet: the offer stands for a moment,
    // and is withdrawn if no batch takes it.
    return frontend_.Back().GetChannels().ThreadListenWSocketTo->send_for(core::Secret(std::string(value)),
                                                                          kOfferPatience);
}

void ConsoleApp::offerPassword(std::string& password) {
    // For the reader the line is only the go-ahead: a PIN typed here by mistake goes no further.
    if (pinOnReader_) core::Wipe(password);
    if (!offer(password)) {
        log::warning("The batch no longer waits for its password");
        out_.Line("Пароль не передан: пакетное подписание его уже не ждет");
    }
    core::Wipe(password);
}

void ConsoleApp::cancelBatch(const std::string& reason) {
    log::error(reason);
    out_.Line(reason);
    cancelSent_ = true;
    // The batch asked a moment ago and holds its cancel latch until it ends.
    (void)frontend_.CancelSignPackage();
}

void ConsoleApp::handleInterrupt(const InterruptEvent& e) {
    // The cancel is offered first, whatever the console has seen of the batch: one signed with the
    // service's password shows nothing before its first document is done. Only when no batch takes
    // it (or a second Ctrl+C comes) does the console disconnect.
    if (!e.terminate && !cancelSent_ && frontend_.CancelSignPackage()) {
        if (options_.inputFd >= 0) console::DiscardTypedInput(options_.inputFd);
        endPrompt();
        out_.Line("Отмена пакетного подписания...");
        cancelSent_ = true;
        return;
    }
    endPrompt();
    out_.Line("Отключение от сервиса...");
    if (auto done = frontend_.Back().Disconnect(); !done) log::error(done.error().message());
    finish(kExitOk);
}

void ConsoleApp::handleInput(std::string& line) {
    if (prompting_) {
        prompting_ = false;
        echoOff_.reset();
        offerPassword(line);
        return;
    }
    std::string command = line;
    std::erase_if(command, [](char c) { return c == ' ' || c == '\t'; });
    if (command.empty()) return;
    if (command == "logout") {
        frontend_.Logout();
        out_.Line("Приложение отключено от аккаунта");
        finish(kExitOk);
    } else if (command == "certs") {
        if (refreshingCerts_) {
            out_.Line(texts::kCertsRefreshRuns);
            return;
        }
        refreshingCerts_ = true;
        out_.Line(texts::kCertsRefreshRuns);
        if (certsRefresh_.joinable()) certsRefresh_.join();  // the previous one has posted its end
        certsRefresh_ = std::jthread([this] { post(CertsRefreshed{frontend_.UpdateCerts()}); });
    } else if (command == "update" && !updateUrl_.empty()) {
        out_.Line("Загрузка обновления: " + updateUrl_);
        frontend_.StartUpdateAgent(updateUrl_);
    } else if (command == "skip" && updateOffered_) {
        frontend_.SkipAgentUpdate(true);
        out_.Line("Напомню об обновлении через 14 дней");
    } else {
        printHelp();
    }
}

void ConsoleApp::tick() {
    const auto now = Clock::now();
    if (loginAt_ && now >= *loginAt_) login();
    if (!reconnectAt_) return;
    if (now >= *reconnectAt_) {
        out_.Line(texts::kReconnecting);
        connect();
        return;
    }
    const int left = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(*reconnectAt_ - now).count());
    if (left != shownCountdown_) {
        shownCountdown_ = left;
        out_.Transient(std::string(texts::kConnecting) + " " + CountdownLine(left));
    }
}

void ConsoleApp::handlePasswordLine(PasswordLine& e) {
    if (awaitedPassword_ != e.request) {
        // Read just as its request ended: it waits for the next request, as a line not read yet would.
        if (e.outcome == LineReader::Outcome::line) {
            std::lock_guard lock(passwordMu_);
            unclaimedPasswords_.push_front(std::move(e.text));
        }
        return;
    }
    awaitedPassword_.reset();
    if (e.outcome == LineReader::Outcome::line) {
        offerPassword(e.text);
    } else {
        cancelBatch("Пароли в -passwordFd закончились: пакетное подписание отменено");
    }
}

void ConsoleApp::readPasswords(const std::stop_token& stop) {
    LineReader reader{options_.passwordFd, {}, false, &passwordWake_};
    const std::stop_callback wakeOnStop(stop, [this] { passwordWake_.Signal(); });
    const auto stillWanted = [&](std::uint64_t request) {
        std::lock_guard lock(passwordMu_);
        return passwordRequest_ == request;
    };
    for (;;) {
        PasswordLine got;
        {
            std::unique_lock lock(passwordMu_);
            if (!passwordWanted_.wait(lock, stop, [&] { return passwordRequest_.has_value(); })) return;
            got.request = *passwordRequest_;
            if (!unclaimedPasswords_.empty()) {
                got.outcome = LineReader::Outcome::line;
                got.text = std::move(unclaimedPasswords_.front());
                unclaimedPasswords_.pop_front();
                passwordRequest_.reset();
                post(std::move(got));
                continue;
            }
        }
        got.outcome = reader.Read(got.text, [&] { return !stop.stop_requested() && stillWanted(got.request); });
        if (got.outcome == LineReader::Outcome::stopped) {
            if (stop.stop_requested()) return;
            continue;
        }
        // Handed over under the lock, so that it is ordered with the end of its request.
        std::lock_guard lock(passwordMu_);
        if (passwordRequest_ == got.request) {
            passwordRequest_.reset();
            post(std::move(got));
        } else if (got.outcome == LineReader::Outcome::line) {
            unclaimedPasswords_.push_back(std::move(got.text));
        }
    }
}

void ConsoleApp::readInput(const std::stop_token& stop) {
    LineReader reader{options_.inputFd, {}, false, &inputWake_};
    const std::stop_callback wakeOnStop(stop, [this] { inputWake_.Signal(); });
    std::string line;
    while (!stop.stop_requested()) {
        const auto got = reader.Read(line, [&] { return !stop.stop_requested(); });
        if (got != LineReader::Outcome::line) return;
        post(InputLine{line});
        core::Wipe(line);
    }
}

}  // namespace morvik::console
