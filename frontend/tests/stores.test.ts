// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { autorun } from "mobx";
import { ErrorStore } from "../src/store/ErrorStore";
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
