import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { handleListenServer, handleStatusMsg } from "../src/store/frameHandlers";
import { createStores, type Stores } from "../src/store/stores";
import type { MsgToFrontend } from "../src/utils/bridge";
import { installFakeAgent, rec, type FakeAgent } from "./fakeAgent";

interface Outcome {
  route: string | null;
  user: string;
  token: string;
  archiveName: string | undefined;
  banner: [string, boolean, string];
  showReconnect: boolean;
  checkReconnect: boolean;
  attemptsAfter10s: unknown[][];
}

let agent: FakeAgent;
let stores: Stores;

beforeEach(() => {
  vi.useFakeTimers();
  agent = installFakeAgent();
  stores = createStores();
  // A state worth changing: logged in, a banner shown, an earlier profile kept.
  stores.userStore.setToken("tok");
  stores.userStore.setUser(rec(40001, { login: "before" }));
  stores.errorStore.show("red", "old");
});
afterEach(() => vi.useRealTimers());

function run(handler: typeof handleListenServer, record: MsgToFrontend): Outcome {
  let route: string | null = null;
  handler(stores, (r) => (route = r), record);
  vi.advanceTimersByTime(10000);
  const { userStore, errorStore, reconnectStore } = stores;
  return {
    route,
    user: userStore.user.login,
    token: userStore.token,
    archiveName: userStore.archiveName,
    banner: [errorStore.colorError, errorStore.showError, errorStore.error],
    showReconnect: reconnectStore.showReconnect,
    checkReconnect: reconnectStore.checkReconnect,
    attemptsAfter10s: agent.fn.StartListenServer.mock.calls,
  };
}

const unchanged: Outcome = {
  route: null,
  user: "before",
  token: "tok",
  archiveName: undefined,
  banner: ["red", true, "old"],
  showReconnect: false,
  checkReconnect: true,
  attemptsAfter10s: [],
};

describe("frame, listen_server", () => {
  const relogin = "Требуется повторный вход в систему";
  it.each<[string, MsgToFrontend, Partial<Outcome>]>([
    [
      "40000 with a text: login screen, red banner, nothing kept",
      rec(40000, { error_msg: relogin }),
      { route: "/login", user: "", token: "", banner: ["red", true, relogin], checkReconnect: false },
    ],
    [
      "40000 without a text: the banner fades out",
      rec(40000),
      { route: "/login", user: "", token: "", banner: ["red", false, "old"], checkReconnect: false },
    ],
    [
      "40016: login screen with its text in red",
      rec(40016, { error_msg: relogin }),
      { route: "/login", user: "", token: "", banner: ["red", true, relogin], checkReconnect: false },
    ],
    [
      "40001: the record is kept, the banner fades, no screen change",
      rec(40001, { login: "ivanov" }),
      { user: "ivanov", banner: ["red", false, "old"] },
    ],
    [
      "40005: reconnection screen and one attempt with the token after 10 s",
      rec(40005, { error_msg: "Не удается получить ответ от сервера" }),
      { showReconnect: true, attemptsAfter10s: [["tok"]] },
    ],
    ["40019 on this event is not the frame's business", rec(40019), {}],
    ["an empty status is ignored", rec(null), {}],
  ])("%s", (_name, record, expected) => {
    expect(run(handleListenServer, record)).toEqual({ ...unchanged, ...expected });
  });

  it("40005 while reconnection is forbidden shows the screen but makes no attempt", () => {
    stores.reconnectStore.setCheckReconnect(false);
    expect(run(handleListenServer, rec(40005))).toEqual({ ...unchanged, showReconnect: true, checkReconnect: false });
  });

  it("40001 cancels a pending attempt, hides the screen and allows reconnection again", () => {
    handleListenServer(stores, () => {}, rec(40005));
    stores.reconnectStore.setCheckReconnect(false);
    expect(run(handleListenServer, rec(40001, { login: "x" }))).toEqual({
      ...unchanged,
      user: "x",
      banner: ["red", false, "old"],
    });
  });

  it("40016 cancels a pending attempt: an empty token is never sent", () => {
    handleListenServer(stores, () => {}, rec(40005));
    run(handleListenServer, rec(40016, { error_msg: "x" }));
    vi.advanceTimersByTime(60000);
    expect(agent.fn.StartListenServer).not.toHaveBeenCalled();
  });

  it("repeated 40005 keeps one attempt every 10 s, with the token current at that moment", () => {
    handleListenServer(stores, () => {}, rec(40005));
    vi.advanceTimersByTime(4000);
    handleListenServer(stores, () => {}, rec(40005));
    stores.userStore.setToken("tok2");
    vi.advanceTimersByTime(9999);
    expect(agent.fn.StartListenServer).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(agent.fn.StartListenServer.mock.calls).toEqual([["tok2"]]);
  });
});

describe("frame, status_msg", () => {
  it.each<[string, MsgToFrontend, Partial<Outcome>]>([
    [
      "40002: kept, mandatory update screen",
      rec(40002, { login: "u", error_msg: "https://dl", number_field: "6.9" }),
      { route: "/update", user: "u" },
    ],
    ["40017: the token", rec(40017, { error_msg: "new-token" }), { token: "new-token" }],
    [
      "40018: red banner",
      rec(40018, { error_msg: "dial failed" }),
      { banner: ["red", true, "Не удалось подлючиться к серверу. Попробуйте позже"] },
    ],
    ["40019: kept, main screen", rec(40019, { login: "main" }), { route: "/main", user: "main" }],
    ["40006: the archive name", rec(40006, { number_field: "docs.zip" }), { archiveName: "docs.zip" }],
    ["40013 is ignored by the frame", rec(40013, { error_msg: "https://dl", number_field: "6.8" }), {}],
    ["40005 on this event is ignored", rec(40005), {}],
    ["40015 is ignored by the frame", rec(40015), {}],
  ])("%s", (_name, record, expected) => {
    expect(run(handleStatusMsg, record)).toEqual({ ...unchanged, ...expected });
  });
});
