// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { autorun } from "mobx";
import { ErrorStore } from "../src/store/ErrorStore";
import { MainScreenEvents, type MainScreenEvent } from "../src/store/MainScreenEvents";
import { ReconnectStore } from "../src/store/ReconnectStore";
import { UserStore } from "../src/store/UserStore";
import { rec } from "./fakeAgent";

describe("stores", () => {
  it("start empty, as the page expects on a fresh start", () => {
    const user = new UserStore();
    const error = new ErrorStore();
    const reconnect = new ReconnectStore();
    expect(user.user.status).toBe("");
    expect(user.user.user_info.company_name).toBe("");
    expect(user.token).toBe("");
    expect(user.archiveName).toBeUndefined();
    expect([error.error, error.showError, error.colorError]).toEqual(["", false, ""]);
    expect([reconnect.showReconnect, reconnect.checkReconnect, reconnect.timeToReconnect]).toEqual([false, true, 10000]);
  });

  it("setters are observable and can be passed around unbound", () => {
    const user = new UserStore();
    const seen: string[] = [];
    const stop = autorun(() => seen.push(user.token));
    const { setToken, setUser, setArchiveName } = user;
    setToken("t1");
    setUser(rec(40001, { login: "ivanov" }));
    setArchiveName("docs.zip");
    stop();
    expect(seen).toEqual(["", "t1"]);
    expect(user.user.login).toBe("ivanov");
    expect(user.archiveName).toBe("docs.zip");
  });

  it("the banner shows, fades out keeping its colour, and is removed by close", () => {
    const error = new ErrorStore();
    error.show("red", "x");
    expect([error.error, error.showError, error.colorError]).toEqual(["x", true, "red"]);
    error.fadeOut();
    expect([error.showError, error.colorError]).toEqual([false, "red"]);
    error.show("green", "y");
    error.close();
    expect([error.showError, error.colorError]).toEqual([false, ""]);
  });
});

describe("reconnection attempts", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("run after the delay, at most one pending, and can be cancelled", () => {
    const store = new ReconnectStore();
    const attempt = vi.fn();
    store.reconnectWithDelay(attempt);
    vi.advanceTimersByTime(6000);
    store.reconnectWithDelay(attempt); // replaces the first: due 10 s from now
    vi.advanceTimersByTime(9999);
    expect(attempt).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(attempt).toHaveBeenCalledTimes(1);
    expect(store.hasPendingAttempt).toBe(false);

    store.reconnectWithDelay(attempt);
    expect(store.hasPendingAttempt).toBe(true);
    store.clearDelay();
    vi.advanceTimersByTime(60000);
    expect(attempt).toHaveBeenCalledTimes(1);
  });
});

describe("the main screen's events", () => {
  const ev = (code: number, kind: MainScreenEvent["kind"] = "status"): MainScreenEvent => ({ kind, record: rec(code) });
  const codes = (seen: MainScreenEvent[]) => seen.map((e) => e.kind + " " + e.record.status.slice(0, 5));

  it.each<[string, (events: MainScreenEvents) => void, string[]]>([
    ["nothing is kept before the switch to the main screen", (m) => m.deliver(ev(40006)), []],
    [
      "from the switch on, events are kept in order",
      (m) => {
        m.deliver(ev(40001, "listen"));
        m.expect();
        m.deliver(ev(40019));
        m.deliver(ev(40006));
        m.deliver(ev(40005, "listen"));
      },
      ["status 40019", "status 40006", "listen 40005"],
    ],
    [
      "switching elsewhere drops what was kept and keeps nothing more",
      (m) => {
        m.expect();
        m.deliver(ev(40006));
        m.forget();
        m.deliver(ev(40007));
      },
      [],
    ],
    [
      "a new switch drops what was kept for a main screen never shown",
      (m) => {
        m.expect();
        m.deliver(ev(40006));
        m.expect();
        m.deliver(ev(40007));
      },
      ["status 40007"],
    ],
  ])("%s", (_name, before, replayed) => {
    const events = new MainScreenEvents();
    before(events);
    const seen: MainScreenEvent[] = [];
    events.subscribe((e) => seen.push(e));
    expect(codes(seen)).toEqual(replayed);
  });

  it("the shown screen gets each new event once, also across a switch while shown, and none after it leaves", () => {
    const events = new MainScreenEvents();
    events.expect();
    events.deliver(ev(40006));
    const seen: MainScreenEvent[] = [];
    const leave = events.subscribe((e) => seen.push(e));
    events.deliver(ev(40007));
    events.expect(); // listening again after a reconnection, while the screen stays
    events.deliver(ev(40008));
    leave();
    events.deliver(ev(40009));
    expect(codes(seen)).toEqual(["status 40006", "status 40007", "status 40008"]);
    const later: MainScreenEvent[] = [];
    events.subscribe((e) => later.push(e));
    expect(later).toEqual([]);
  });

  it("a screen that leaves after the next one subscribed does not cut the next one off", () => {
    const events = new MainScreenEvents();
    const first: MainScreenEvent[] = [];
    const second: MainScreenEvent[] = [];
    const leaveFirst = events.subscribe((e) => first.push(e));
    events.subscribe((e) => second.push(e));
    leaveFirst();
    events.deliver(ev(40006));
    expect([first.length, second.length]).toEqual([0, 1]);
  });
});
