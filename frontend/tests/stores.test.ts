// SPDX-License-Identifier: Apache-2.0
// @vitest-environment node
import { autorun } from "mobx";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PageStore } from "../src/store/PageStore";
import type { PageEffect } from "../src/store/pageState";
import { rec } from "./fakeAgent";

describe("page store", () => {
  it("starts empty, as the page expects on a fresh start", () => {
    const { state } = new PageStore();
    expect([state.route, state.user.status, state.user.user_info.company_name, state.token, state.archiveName]).toEqual([
      "/login",
      "",
      "",
      "",
      undefined,
    ]);
    expect([state.error, state.showError, state.colorError]).toEqual(["", false, ""]);
    expect([state.showReconnect, state.checkReconnect, state.timeToReconnect]).toEqual([false, true, 10000]);
  });

  it("is observable, and its dispatch can be passed around unbound", () => {
    const page = new PageStore({}, () => {});
    const seen: string[] = [];
    const stop = autorun(() => seen.push(page.state.route + " " + (page.state.main?.showPassword ?? false)));
    const { dispatch } = page;
    dispatch({ type: "status", record: rec(40019) });
    dispatch({ type: "status", record: rec(40006) });
    stop();
    expect(seen).toEqual(["/login false", "/main false", "/main true"]);
  });
});

describe("reconnection attempts", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("run after the delay, at most one pending, replaced by a later 40005, cancelled by 40001", () => {
    const effects: PageEffect[] = [];
    const page = new PageStore({ token: "tok" }, (e) => effects.push(e));
    page.dispatch({ type: "listen", record: rec(40005) });
    vi.advanceTimersByTime(6000);
    page.dispatch({ type: "listen", record: rec(40005) }); // replaces the first: due 10 s from now
    vi.advanceTimersByTime(9999);
    expect(effects).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(effects).toEqual([{ kind: "listen", token: "tok" }]);
    expect(page.state.attempt).toBeNull();

    page.dispatch({ type: "listen", record: rec(40005) });
    page.dispatch({ type: "listen", record: rec(40001) });
    vi.advanceTimersByTime(60000);
    expect(effects).toHaveLength(1);
  });

  it("a page that goes away takes its pending attempt with it", () => {
    const effects: PageEffect[] = [];
    const page = new PageStore({ token: "tok" }, (e) => effects.push(e));
    page.dispatch({ type: "listen", record: rec(40005) });
    page.dispose();
    vi.advanceTimersByTime(60000);
    expect(effects).toEqual([]);
  });
});
