// SPDX-License-Identifier: Apache-2.0
// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  initialMainScreenState,
  mainScreenReducer,
  shortCompanyName,
  statusBanner,
  type MainScreenState,
} from "../src/pages/mainScreenState";
import type { MsgToFrontend } from "../src/utils/bridge";
import { rec } from "./fakeAgent";

// A screen in the middle of a batch: password block up, field disabled after a press, a text typed
// (the reader's prompt before it).
const busy: MainScreenState = {
  ...initialMainScreenState("old date"),
  pinOnReader: true,
  showPassword: true,
  fieldEnabled: false,
  password: "secret",
  masked: false,
  validation: "prior",
  waiting: true,
};

// The batch's end closes both blocks (also a cancel's), and the typed text goes with the password block.
const ends: Partial<MainScreenState> = { showPassword: false, showProgress: false, validation: "", cancelling: false, password: "" };

describe("main screen, status_msg", () => {
  it.each<[string, MsgToFrontend, Partial<MainScreenState>, ReturnType<typeof statusBanner>]>([
    [
      "40006 asks for a password afresh, typed here",
      rec(40006, { number_field: "a.zip" }),
      { password: "", masked: true, fieldEnabled: true, waiting: false, showPassword: true, cancelling: false, pinOnReader: false },
      null,
    ],
    [
      "40020 asks to go on with the PIN typed on the reader",
      rec(40020, { number_field: "a.zip" }),
      { password: "", masked: true, fieldEnabled: true, waiting: false, showPassword: true, cancelling: false, pinOnReader: true },
      null,
    ],
    [
      "40007 shows progress",
      rec(40007, { number_field: "Подписание 2/5" }),
      { showPassword: false, password: "", progressText: "Подписание 2/5", showProgress: true },
      null,
    ],
    ["40008 ends the batch", rec(40008), ends, { color: "green", text: "Пакетное подписание завершено" }],
    ["40009 ends the batch", rec(40009), ends, { color: "red", text: "Пакетное подписание не завершено" }],
    ["40010 ends the batch", rec(40010), ends, { color: "red", text: "Пакетное подписание отменено" }],
    ["40011 re-enables the field (the busy screen asked on the reader: a PIN)", rec(40011), { fieldEnabled: true, validation: "Неверный ПИН-код" }, null],
    [
      "40012 keeps the field's state",
      rec(40012),
      { validation: "Для подписания документов, вставьте ключ ЭЦП от ГосСУОК в USB порт вашего компьютера" },
      null,
    ],
    ["40014 enters the waiting state", rec(40014), { waiting: true }, null],
    ["40015 only updates the last signing", rec(40015), {}, null],
    ["40001 only updates the last signing", rec(40001), {}, null],
    ["40004 only updates the last signing", rec(40004), {}, null],
  ])("%s", (_name, record, changes, banner) => {
    const withDate = { ...record, last_sign_date: "2026.12.15 10:00:00" };
    expect(mainScreenReducer(busy, { type: "status", record: withDate })).toEqual({
      ...busy,
      lastSignDate: "2026.12.15 10:00:00",
      ...changes,
    });
    expect(statusBanner(record)).toEqual(banner);
  });
});

describe("main screen, a wrong secret", () => {
  it.each([
    ["typed in the field", 40006, "Неверный пароль"],
    ["typed on the reader's pad", 40020, "Неверный ПИН-код"],
  ])("%s", (_name, prompt, text) => {
    const asked = mainScreenReducer(initialMainScreenState(""), { type: "status", record: rec(prompt, { number_field: "a.zip" }) });
    expect(mainScreenReducer(asked, { type: "status", record: rec(40011) }).validation).toBe(text);
  });
});

describe("main screen, own actions", () => {
  const progress = { ...busy, showPassword: false, showProgress: true, password: "" };
  it.each<[string, MainScreenState, Parameters<typeof mainScreenReducer>[1], Partial<MainScreenState>]>([
    ["40005 on listen_server hides progress", progress, { type: "listen", record: rec(40005) }, { showProgress: false, validation: "", password: "" }],
    ["40005 on listen_server hides the password block", busy, { type: "listen", record: rec(40005) }, { showPassword: false, validation: "", password: "" }],
    ["40001 on listen_server changes nothing", progress, { type: "listen", record: rec(40001) }, {}],
    ["sending disables and clears the field", busy, { type: "submitted" }, { fieldEnabled: false, password: "" }],
    ["cancel keeps the block, waiting for the agent, and clears the field", busy, { type: "cancelBatch" }, { cancelling: true, fieldEnabled: false, password: "", validation: "" }],
    ["cancel during progress waits too", progress, { type: "cancelBatch" }, { cancelling: true, fieldEnabled: false, password: "", validation: "" }],
    ["a cancel nothing took closes the block", { ...busy, cancelling: true }, { type: "cancelNotTaken" }, { cancelling: false, showPassword: false, password: "" }],
    ["typing while cancelling changes nothing", { ...busy, fieldEnabled: true, cancelling: true }, { type: "typed", value: "abc" }, {}],
    ["the eye toggles masking", busy, { type: "toggleMask" }, { masked: true }],
    ["typing sets the field", { ...busy, fieldEnabled: true, pinOnReader: false }, { type: "typed", value: "abc" }, { password: "abc" }],
    ["typing for the reader's prompt changes nothing", { ...busy, fieldEnabled: true, password: "" }, { type: "typed", value: "1234" }, {}],
  ])("%s", (_name, from, action, changes) => {
    expect(mainScreenReducer(from, action)).toEqual({ ...from, ...changes });
  });
});

describe("company name", () => {
  it.each<[number, string]>([
    [60, "whole"],
    [61, "cut"],
  ])("%i characters are shown %s", (length, how) => {
    const name = "Ж".repeat(length - 1) + "Я";
    const shown = shortCompanyName(name);
    expect(shown.cut).toBe(how === "cut");
    expect(shown.text).toBe(how === "cut" ? "Ж".repeat(60) + "..." : name);
  });

  it("counts characters, not UTF-16 units", () => {
    expect(shortCompanyName("😀".repeat(60)).cut).toBe(false);
  });
});
