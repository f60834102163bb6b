// SPDX-License-Identifier: Apache-2.0
// @vitest-environment node
import { describe, expect, it } from "vitest";
import { initialPageState, reducePage, type PageEvent, type PageState } from "../src/store/pageState";
import type { MsgToFrontend } from "../src/utils/bridge";
import { rec } from "./fakeAgent";

const listen = (code: number, fields: Partial<MsgToFrontend> = {}): PageEvent => ({ type: "listen", record: rec(code, fields) });
const status = (code: number, fields: Partial<MsgToFrontend> = {}): PageEvent => ({ type: "status", record: rec(code, fields) });
const due: PageEvent = { type: "attemptDue", attempt: -1 }; // the pending attempt, whichever it is
const type = (value: string): PageEvent => ({ type: "main", action: { type: "typed", value } });

const RELOGIN = "Требуется повторный вход в систему";
const NO_ANSWER = "Не удается получить ответ от сервера";
const NOT_SAVED = "Вход выполнен, но не сохранен: при следующем запуске потребуется войти заново";

interface Outcome {
  route: string;
  banner: string;
  pending: boolean;
  block: string;
  listens: string[];
}

/** Runs the events from `from` and describes the end: screen, banner, pending attempt, block shown. */
function run(events: PageEvent[], from: Partial<PageState> = {}): Outcome & { state: PageState } {
  let state: PageState = { ...initialPageState(), ...from };
  const listens: string[] = [];
  for (const event of events) {
    const resolved = event.type === "attemptDue" && event.attempt === -1 ? { ...event, attempt: state.attempt ?? -1 } : event;
    const [next, effects] = reducePage(state, resolved);
    state = next;
    for (const effect of effects) listens.push(effect.token);
  }
  const main = state.main;
  const block = main === null ? "none" : main.showPassword ? "password" : main.showProgress ? "progress" : "none";
  const banner = state.colorError === "" ? "" : `${state.colorError}${state.showError ? "" : " faded"}: ${state.error}`;
  return { route: state.route, banner, pending: state.attempt !== null, block, listens, state };
}

// A saved token, listening, the main screen shown.
const ON_MAIN: PageEvent[] = [{ type: "savedToken", token: "tok" }, listen(40001), status(40019)];
// The same with the batch's password asked for.
const ASKED: PageEvent[] = [...ON_MAIN, status(40006, { number_field: "a.zip" })];

describe("page state: event sequences", () => {
  it.each<[string, PageEvent[], Partial<Outcome>]>([
    // Starting and listening.
    ["the start: login screen, nothing pending", [], { route: "/login", banner: "", pending: false, block: "none", listens: [] }],
    ["a saved token listens at once", [{ type: "savedToken", token: "tok" }], { route: "/login", listens: ["tok"] }],
    ["no saved token: nothing", [{ type: "savedToken", token: "" }], { listens: [] }],
    ["a token from the login button listens", [status(40017, { error_msg: "new" })], { listens: ["new"] }],
    ["40001 then 40019: main screen", ON_MAIN, { route: "/main", block: "none", listens: ["tok"] }],
    [
      "a login that could not be saved: red banner, kept on the main screen",
      [status(40017, { error_msg: "new", number_field: "write auth.json: No space left on device" }), listen(40001), status(40019)],
      { route: "/main", listens: ["new"], banner: `red: ${NOT_SAVED}` },
    ],
    ["a saved login: no banner on the main screen", [status(40017, { error_msg: "new" }), listen(40001), status(40019)], { banner: "" }],
    ["the warning is said once", [status(40017, { error_msg: "new", number_field: "x" }), listen(40001), status(40019), { type: "closeBanner" }, listen(40005), listen(40001), status(40019)], { banner: "" }],
    ["40018: red banner", [status(40018, { error_msg: "x" })], { banner: "red: Не удалось подлючиться к серверу. Попробуйте позже" }],
    ["the Avest software missing: its screen", [{ type: "avestMissing", record: rec(40003) }], { route: "/avest" }],
    ["40013 moves nothing", [...ON_MAIN, status(40013, { number_field: "6.8" })], { route: "/main" }],

    // Lost and found again.
    ["40005: reconnection screen, one attempt pending", [...ON_MAIN, listen(40005, { error_msg: NO_ANSWER })], { route: "/main", pending: true }],
    ["the attempt listens with the token when due", [...ON_MAIN, listen(40005), due], { pending: false, listens: ["tok", "tok"] }],
    ["40001 cancels the pending attempt", [...ON_MAIN, listen(40005), listen(40001)], { pending: false }],
    [
      "a connection lost before the held-back 40019: the screen switch keeps the attempt",
      [{ type: "savedToken", token: "tok" }, listen(40001), listen(40005), status(40019)],
      { route: "/main", pending: true },
    ],
    ["and that attempt runs", [{ type: "savedToken", token: "tok" }, listen(40001), listen(40005), status(40019), due], { listens: ["tok", "tok"] }],
    ["other statuses keep the attempt", [...ON_MAIN, listen(40005), status(40006), status(40018), status(40013)], { pending: true }],
    ["the disconnect button cancels it and forbids the next", [...ON_MAIN, listen(40005), { type: "disconnect" }, listen(40005)], { pending: false }],
    [
      "the overlay's Отменить cancels it and listens from the login screen",
      [...ON_MAIN, listen(40005), { type: "cancelReconnect" }],
      { route: "/login", pending: false, listens: ["tok", "tok"] },
    ],
    ["40016 cancels it: login with its text", [...ON_MAIN, listen(40005), listen(40016, { error_msg: RELOGIN })], { route: "/login", pending: false, banner: `red: ${RELOGIN}` }],
    ["40000 without a text fades the banner", [status(40018), listen(40000)], { route: "/login", banner: "red faded: Не удалось подлючиться к серверу. Попробуйте позже" }],
    ["an attempt due after 40016 sends nothing", [...ON_MAIN, listen(40005), listen(40016), due], { listens: ["tok"] }],

    // The password block and a lost connection.
    ["40006 shows the password block", ASKED, { block: "password" }],
    ["40005 hides the password block", [...ASKED, listen(40005)], { block: "none", pending: true }],
    ["40000 hides it (login screen)", [...ASKED, listen(40000)], { route: "/login", block: "none" }],
    ["40016 hides it (login screen)", [...ASKED, listen(40016, { error_msg: RELOGIN })], { route: "/login", block: "none" }],
    ["40005 hides progress", [...ASKED, status(40007, { number_field: "1/2" }), listen(40005)], { block: "none" }],
    ["after reconnecting the block is gone until asked again", [...ASKED, listen(40005), due, listen(40001), status(40019)], { route: "/main", block: "none" }],
    ["a request on another screen is not kept for the main screen", [status(40006), ...ON_MAIN], { route: "/main", block: "none" }],
    ["a request with the switch to the main screen shows", [{ type: "savedToken", token: "tok" }, listen(40001), status(40019), status(40006)], { block: "password" }],

    // Cancelling a batch: the block stays until the agent confirms.
    ["Отменить keeps the password block", [...ASKED, { type: "main", action: { type: "cancelBatch" } }], { block: "password" }],
    ["and the agent taking it still keeps it", [...ASKED, { type: "main", action: { type: "cancelBatch" } }, { type: "cancelAnswered", taken: true }], { block: "password", banner: "" }],
    ["40010 confirms: block gone, red banner", [...ASKED, { type: "main", action: { type: "cancelBatch" } }, status(40010)], { block: "none", banner: "red: Пакетное подписание отменено" }],
    ["the batch's end confirms too", [...ASKED, { type: "main", action: { type: "cancelBatch" } }, status(40008)], { block: "none", banner: "green: Пакетное подписание завершено" }],
    ["progress after the cancel keeps the block up", [...ASKED, { type: "main", action: { type: "cancelBatch" } }, status(40007)], { block: "progress" }],
    [
      "nothing took the cancel: the block goes, with a message",
      [...ASKED, { type: "main", action: { type: "cancelBatch" } }, { type: "cancelAnswered", taken: false }],
      { block: "none", banner: "red: Отмена не принята: агент не выполняет пакетное подписание" },
    ],

    // A refused, too old agent.
    ["40002 from the login: update screen", [status(40002, { error_msg: "https://dl", number_field: "6.9" })], { route: "/update" }],
    ["40002 when listening starts: update screen", [...ON_MAIN, listen(40002, { error_msg: "https://dl", number_field: "6.9" })], { route: "/update", block: "none" }],
    ["40002 then 40000: the update screen stays, no banner", [...ON_MAIN, listen(40002), listen(40000, { error_msg: RELOGIN })], { route: "/update", banner: "" }],
    ["40002 then 40016: stays", [...ON_MAIN, listen(40002), listen(40016, { error_msg: RELOGIN })], { route: "/update" }],
    ["40002 cancels a pending attempt; nothing reconnects", [...ON_MAIN, listen(40005), status(40002), listen(40005), due], { route: "/update", pending: false, listens: ["tok"] }],
    ["too old: the saved token is not tried again", [status(40002), { type: "savedToken", token: "tok" }, status(40017, { error_msg: "t2" })], { route: "/update", listens: [] }],
    ["too old: 40019 and the overlay's Отменить do not leave the update screen", [status(40002), status(40019), { type: "cancelReconnect" }], { route: "/update" }],

    // A logout.
    ["a logout on the reconnection screen hides it and forgets the token: Отменить listens with nothing", [...ON_MAIN, listen(40005), { type: "disconnect" }, { type: "cancelReconnect" }, due], { route: "/login", pending: false, listens: ["tok"] }],
    ["a logout lands on the login screen when the call ends, with no 40000", [...ON_MAIN, listen(40005), { type: "disconnect" }, { type: "loggedOut" }], { route: "/login", banner: "", pending: false, listens: ["tok"] }],
    ["what the old connection says after a logout brings nothing back", [...ON_MAIN, { type: "disconnect" }, listen(40005), listen(40001), status(40019), { type: "loggedOut" }, listen(40005)], { route: "/login", pending: false, listens: ["tok"] }],
    ["the old connection's 40000 after a logout is no error", [...ON_MAIN, { type: "disconnect" }, listen(40000, { error_msg: RELOGIN })], { route: "/login", banner: "" }],
    ["after a logout a saved token is not tried, a new login is", [...ON_MAIN, { type: "disconnect" }, { type: "loggedOut" }, { type: "savedToken", token: "tok" }, status(40017, { error_msg: "new" })], { route: "/login", listens: ["tok", "new"] }],

    // The update's outcome.
    ["a failed update: red banner with the reason", [status(40002), { type: "updateStarted" }, status(40021, { number_field: "downloading" }), status(40021, { number_field: "failed", error_msg: "HTTP status 404" })], { route: "/update", banner: "red: Не удалось обновить агент: HTTP status 404" }],
    ["a failed update without a reason still says so", [status(40002), { type: "updateStarted" }, status(40021, { number_field: "failed" })], { banner: "red: Не удалось обновить агент" }],
    ["the stages of a running update raise no banner", [status(40002), { type: "updateStarted" }, status(40021, { number_field: "checking" }), status(40021, { number_field: "installed" })], { route: "/update", banner: "" }],
  ])("%s", (_name, events, expected) => {
    const { state: _state, ...outcome } = run(events);
    expect(outcome).toMatchObject(expected);
  });
});

describe("page state: the typed password", () => {
  it.each<[string, PageEvent[]]>([
    ["once sent", [...ASKED, type("secret"), { type: "main", action: { type: "submitted" } }]],
    ["when the block closes on the batch's end", [...ASKED, type("secret"), status(40008)]],
    ["when the block closes on progress", [...ASKED, type("secret"), status(40007)]],
    ["when Отменить is pressed", [...ASKED, type("secret"), { type: "main", action: { type: "cancelBatch" } }]],
    ["when the connection ends", [...ASKED, type("secret"), listen(40005)]],
  ])("is cleared %s", (_name, events) => {
    expect(run([...ASKED, type("secret")]).state.main?.password).toBe("secret");
    expect(run(events).state.main?.password ?? "").toBe("");
  });
});

describe("page state: the kept records", () => {
  it("40001 keeps the record, 40019 gives the main screen its copy, 40000 forgets user and token", () => {
    const onMain = run([...ON_MAIN.slice(0, 1), listen(40001, { login: "a" }), status(40019, { login: "b" }), status(40006, { number_field: "x.zip" })]);
    expect([onMain.state.user.login, onMain.state.mainUser.login, onMain.state.archiveName]).toEqual(["b", "b", "x.zip"]);
    // Listening again while shown: the screen keeps its copy and its block.
    const again = run([listen(40001, { login: "c" }), status(40019, { login: "c" })], onMain.state);
    expect([again.state.user.login, again.state.mainUser.login, again.block]).toEqual(["c", "b", "password"]);
    const out = run([listen(40000)], again.state);
    expect([out.state.user.login, out.state.token, out.state.checkReconnect]).toEqual(["", "", false]);
  });

  it("the update screen shows the refusal's address and version; Обновить runs once", () => {
    const old = run([status(40002, { error_msg: "https://dl", number_field: "6.9" }), listen(40000)]);
    expect([old.state.user.error_msg, old.state.user.number_field, old.state.token]).toEqual(["https://dl", "6.9", ""]);
    const started = run([{ type: "updateStarted" }], old.state);
    expect(started.state.updating).toBe(true);
    // A failure enables the button again; its record keeps the update's address and version.
    const failed = run([status(40021, { number_field: "failed", error_msg: "exit status 1" })], started.state);
    expect([failed.state.updating, failed.state.user.error_msg, failed.state.user.number_field]).toEqual([false, "https://dl", "6.9"]);
    expect(run([status(40021, { number_field: "running" })], failed.state).state.updating).toBe(true);
  });

  it("a logout forgets the page's token and hides the reconnection screen at once", () => {
    const out = run([...ON_MAIN, listen(40005), { type: "disconnect" }]);
    expect([out.state.token, out.state.showReconnect, out.state.attempt]).toEqual(["", false, null]);
  });

  it("back returns to the screen shown before", () => {
    const shown = run([{ type: "avestMissing", record: rec(40003) }]);
    expect(run([{ type: "back" }], shown.state).route).toBe("/login");
  });
});
