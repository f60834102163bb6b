// SPDX-License-Identifier: Apache-2.0
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { countdownReducer, type Countdown } from "../src/UI/Reconnect";
import { PageStore } from "../src/store/PageStore";
import { installFakeAgent, PROFILE, rec, type FakeAgent } from "./fakeAgent";

let agent: FakeAgent;
let page: PageStore;

beforeEach(() => {
  agent = installFakeAgent();
  page = new PageStore();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

/** Advances fake time one second at a time, letting React draw between the countdown's steps. */
async function pass(ms: number) {
  for (let done = 0; done < ms; done += 1000) await act(async () => vi.advanceTimersByTime(1000));
}

async function start() {
  render(<App page={page} />);
  await settle();
}

async function toMain(profile = PROFILE) {
  await start();
  agent.emit("listen_server", rec(40001, profile));
  agent.emit("status_msg", profile);
  await settle();
  expect(screen.getByTestId("main-page")).toBeTruthy();
}

describe("login screen", () => {
  it("is the start screen and loads the saved token, which starts listening", async () => {
    agent.fn.LoadTokenFromSave.mockResolvedValue(rec(40017, { error_msg: "saved" }));
    await start();
    expect(screen.getByTestId("login-page")).toBeTruthy();
    expect(agent.fn.CheckAvcmutInstall).toHaveBeenCalledTimes(1);
    expect(agent.fn.StartListenServer.mock.calls).toEqual([["saved"]]);
  });

  it("without a saved token waits for the button; a token from 40017 then starts listening", async () => {
    await start();
    expect(agent.fn.StartListenServer).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("Подключить к сервису Morvik"));
    expect(agent.fn.GetToken).toHaveBeenCalledTimes(1);
    agent.emit("status_msg", rec(40017, { error_msg: "fresh" }));
    await settle();
    expect(agent.fn.StartListenServer.mock.calls).toEqual([["fresh"]]);
    expect(screen.getByText("Произойдет автоматический вход в личный кабинет сервиса")).toBeTruthy();
  });

  it("switches to the Avest screen when the utility is missing, and does not start listening", async () => {
    agent.fn.CheckAvcmutInstall.mockResolvedValue(rec(40003, { error_msg: "https://site/faq/avest-install" }));
    agent.fn.LoadTokenFromSave.mockResolvedValue(rec(40017, { error_msg: "saved" }));
    await start();
    expect(screen.getByTestId("avest-page")).toBeTruthy();
    expect(screen.getByText("Установите программное обеспечение ЗАО «Авест»")).toBeTruthy();
    fireEvent.click(screen.getByText("Открыть инструкцию по установке"));
    expect(agent.fn.OpenUrl.mock.calls).toEqual([["https://site/faq/avest-install"]]);
    expect(agent.fn.StartListenServer).not.toHaveBeenCalled();
  });

  it("a refused saved token is not loaded and tried again", async () => {
    agent.fn.LoadTokenFromSave.mockResolvedValue(rec(40017, { error_msg: "stale" }));
    await start();
    agent.emit("listen_server", rec(40016, { error_msg: "Требуется повторный вход в систему" }));
    await settle();
    expect(screen.getByTestId("login-page")).toBeTruthy();
    expect(screen.getByTestId("banner").textContent).toBe("Требуется повторный вход в систему");
    expect(agent.fn.LoadTokenFromSave).toHaveBeenCalledTimes(1);
    expect(agent.fn.StartListenServer).toHaveBeenCalledTimes(1);
  });

  it("survives a bridge that rejects its calls", async () => {
    agent.fn.CheckAvcmutInstall.mockRejectedValue("method not registered");
    agent.fn.LoadTokenFromSave.mockRejectedValue("boom");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await start();
    expect(screen.getByTestId("login-page")).toBeTruthy();
    expect(errors).toHaveBeenCalled();
  });
});

describe("main screen", () => {
  it("shows the profile card; gets the agent's events while shown, and none kept from before", async () => {
    await toMain();
    expect(screen.getByTestId("login").textContent).toBe("ivanov");
    expect(screen.getByText("sign.example")).toBeTruthy();
    expect(screen.getByTestId("person").textContent).toBe("Иван Иванов");
    expect(screen.getByText("Бухгалтер")).toBeTruthy();
    expect(screen.getByTestId("unp").textContent).toBe("190000001, ");
    expect(screen.getByTestId("company").textContent).toBe("ООО «Ромашка»");
    expect(screen.getByTestId("last-sign").textContent).toBe("Последнее подписание 2026.12.01 10:20:30");
    expect(screen.getByTestId("badge").dataset.look).toBe("connected");
    fireEvent.click(screen.getByText("Открыть сервис Morvik"));
    expect(agent.fn.OpenUrl.mock.calls).toEqual([["https://sign.example/"]]);

    agent.emit("listen_server", rec(40000));
    expect(screen.getByTestId("login-page")).toBeTruthy();
    // A password request while another screen is shown is not kept for the next main screen.
    agent.emit("status_msg", rec(40006));
    agent.emit("listen_server", rec(40001, PROFILE));
    agent.emit("status_msg", PROFILE);
    await settle();
    expect(screen.getByTestId("main-page")).toBeTruthy();
    expect(screen.queryByTestId("password-block")).toBeNull();
    expect(agent.listenerCount("status_msg")).toBe(1);
  });

  it("a password request sent with the switch to the main screen, before it is drawn, shows the password block", async () => {
    await start();
    agent.emitTogether([
      ["listen_server", rec(40001, PROFILE)],
      ["status_msg", PROFILE],
      ["status_msg", rec(40006, { last_sign_date: PROFILE.last_sign_date, number_field: "batch.zip" })],
    ]);
    expect(screen.getByTestId("password-block")).toBeTruthy();
    expect(screen.getByText('Пароль будет использован только для подписания документов в архиве "batch.zip".')).toBeTruthy();
  });

  it("puts no comma before the company without a УНП and cuts long names, showing them whole on hover", async () => {
    const long = "Б".repeat(61);
    await toMain({ ...PROFILE, user_info: { ...PROFILE.user_info, unp: "", company_name: long } });
    expect(screen.getByTestId("unp").textContent).toBe(" ");
    expect(screen.getByTestId("company").textContent).toBe("Б".repeat(60) + "...");
    fireEvent.mouseEnter(screen.getByTestId("company"));
    expect(screen.getByTestId("company-full").textContent).toBe(long);
    fireEvent.mouseLeave(screen.getByTestId("company"));
    expect(screen.queryByTestId("company-full")).toBeNull();
  });

  it("has no last-signing line when the profile has no date, and shows it once a signing brings one", async () => {
    await toMain({ ...PROFILE, last_sign_date: "" });
    expect(screen.queryByTestId("last-sign")).toBeNull();
    agent.emit("status_msg", rec(40015, { last_sign_date: "2026.12.15 11:00:00" }));
    expect(screen.getByTestId("last-sign").textContent).toBe("Последнее подписание 2026.12.15 11:00:00");
  });

  // What each status message shows on the main screen.
  it.each<[string, number, Record<string, string>, (s: typeof screen) => void]>([
    ["40006 shows the password block and the waiting badge", 40006, { number_field: "docs.zip" }, (s) => {
      expect(s.getByText("Введите пароль от ключа ЭЦП")).toBeTruthy();
      expect(s.getByText('Пароль будет использован только для подписания документов в архиве "docs.zip".')).toBeTruthy();
      expect((s.getByTestId("password") as HTMLInputElement).type).toBe("password");
      expect(s.getByTestId("badge").dataset.look).toBe("waiting");
      expect(s.getByText("Ожидание ввода пароля от ключа ЭЦП")).toBeTruthy();
      expect(s.queryByText("Открыть сервис Morvik")).toBeNull();
    }],
    ["40007 shows progress", 40007, { number_field: "Подписание 1/3" }, (s) => {
      expect(s.getByText("Идет пакетное подписание")).toBeTruthy();
      expect(s.getByTestId("progress").textContent).toBe("Подписание 1/3");
    }],
    ["40008 green banner", 40008, {}, (s) => {
      expect(s.getByTestId("banner").dataset.color).toBe("green");
      expect(s.getByText("Пакетное подписание завершено")).toBeTruthy();
      expect(s.getByText("Отключить приложение от аккаунта")).toBeTruthy();
    }],
    ["40009 red banner", 40009, {}, (s) => expect(s.getByText("Пакетное подписание не завершено")).toBeTruthy()],
    ["40010 red banner", 40010, {}, (s) => expect(s.getByText("Пакетное подписание отменено")).toBeTruthy()],
    ["40015 new last signing", 40015, { last_sign_date: "2026.12.15 11:00:00" }, (s) => {
      expect(s.getByTestId("last-sign").textContent).toBe("Последнее подписание 2026.12.15 11:00:00");
    }],
  ])("%s", async (_name, code, fields, check) => {
    await toMain();
    agent.emit("status_msg", rec(code, { last_sign_date: PROFILE.last_sign_date, ...fields }));
    check(screen);
  });

  it("sends the password once for a double click, and again after a wrong password", async () => {
    await toMain();
    agent.emit("status_msg", rec(40006, { number_field: "a.zip" }));
    const field = screen.getByTestId("password") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "bad" } });
    fireEvent.click(screen.getByText("Подтвердить"));
    fireEvent.click(screen.getByText("Подтвердить"));
    expect(agent.fn.SendKeySignPackage.mock.calls).toEqual([["bad"]]);
    expect(field.disabled).toBe(true);
    expect(field.value).toBe("");

    agent.emit("status_msg", rec(40011));
    expect(field.disabled).toBe(false);
    expect(screen.getByTestId("validation").textContent).toBe("Неверный пароль");
    fireEvent.change(field, { target: { value: "good" } });
    fireEvent.keyDown(window, { key: "Enter", code: "NumpadEnter" });
    fireEvent.keyDown(window, { key: "Enter", code: "Enter" });
    expect(agent.fn.SendKeySignPackage.mock.calls).toEqual([["bad"], ["good"]]);
    expect(field.value).toBe("");
  });

  it("for a PIN typed on the reader shows no field, and the button only goes on, again after a wrong PIN", async () => {
    await toMain();
    agent.emit("status_msg", rec(40020, { number_field: "r.zip" }));
    expect(screen.getByText("Введите ПИН-код на считывателе")).toBeTruthy();
    expect(screen.getByText(/клавиатуре считывателя.*в архиве "r\.zip"\.$/)).toBeTruthy();
    expect(screen.queryByTestId("password")).toBeNull();
    expect(screen.getByTestId("badge").dataset.look).toBe("waiting");
    fireEvent.click(screen.getByText("Подтвердить"));
    fireEvent.click(screen.getByText("Подтвердить"));
    expect(agent.fn.SendKeySignPackage.mock.calls).toEqual([[""]]);
    agent.emit("status_msg", rec(40011));
    fireEvent.keyDown(window, { key: "Enter", code: "Enter" });
    expect(agent.fn.SendKeySignPackage.mock.calls).toEqual([[""], [""]]);
    // The next batch types its password again.
    agent.emit("status_msg", rec(40006, { number_field: "t.zip" }));
    expect(screen.getByTestId("password")).toBeTruthy();
    expect(screen.getByText("Введите пароль от ключа ЭЦП")).toBeTruthy();
  });

  it("toggles masking with the eye and cancels the batch", async () => {
    await toMain();
    agent.emit("status_msg", rec(40006));
    fireEvent.click(screen.getByTestId("toggle-mask"));
    expect((screen.getByTestId("password") as HTMLInputElement).type).toBe("text");
    expect(screen.getByLabelText("hide password")).toBeTruthy();
    agent.emit("status_msg", rec(40012));
    expect(screen.getByTestId("validation").textContent).toContain("ГосСУОК");
    fireEvent.change(screen.getByTestId("password"), { target: { value: "typed" } });
    fireEvent.click(screen.getByText("Отменить"));
    await settle();
    expect(agent.fn.CancelSignPackage).toHaveBeenCalledTimes(1);
    // Until the agent confirms, the block stays, says so, and takes no password.
    expect(screen.getByTestId("password-block")).toBeTruthy();
    expect(screen.getByTestId("cancelling").textContent).toBe("Отменяю пакетное подписание...");
    expect((screen.getByTestId("password") as HTMLInputElement).value).toBe("");
    expect((screen.getByTestId("confirm") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(window, { key: "Enter", code: "Enter" });
    expect(agent.fn.SendKeySignPackage).not.toHaveBeenCalled();
    agent.emit("status_msg", rec(40010));
    expect(screen.queryByTestId("password-block")).toBeNull();
    expect(screen.getByText("Пакетное подписание отменено")).toBeTruthy();
    expect(screen.getByText("Отключить приложение от аккаунта")).toBeTruthy();
  });

  it("a cancel that nothing in the agent took closes the block and says so", async () => {
    agent.fn.CancelSignPackage.mockResolvedValue(false);
    await toMain();
    agent.emit("status_msg", rec(40007, { number_field: "Подписание 1/3" }));
    fireEvent.click(screen.getByText("Отменить"));
    await settle();
    expect(screen.queryByTestId("progress-block")).toBeNull();
    expect(screen.getByTestId("banner").dataset.color).toBe("red");
    expect(screen.getByText("Отмена не принята: агент не выполняет пакетное подписание")).toBeTruthy();
  });

  it("the waiting heading's cancel only hides the block; a lost connection hides progress", async () => {
    await toMain();
    agent.emit("status_msg", rec(40007, { number_field: "Подписание 3/3" }));
    agent.emit("status_msg", rec(40014));
    expect(screen.getByText("Ожидаю подтверждения завершения операции")).toBeTruthy();
    fireEvent.click(screen.getByText("Отменить"));
    expect(agent.fn.CancelSignPackage).not.toHaveBeenCalled();
    expect(screen.queryByTestId("progress-block")).toBeNull();

    agent.emit("status_msg", rec(40007, { number_field: "Подписание 1/2" }));
    agent.emit("listen_server", rec(40005));
    expect(screen.queryByTestId("progress-block")).toBeNull();
  });

  it.each<[string, unknown, string, string]>([
    ["an empty answer", "", "green", "Сертификаты обновлены"],
    ["the refresh's error", "50020: ERROR_CANT_UPDATE_CERTS", "red", "Не удалось обновить сертификаты"],
    ["the refresh's error with its reason", "50020: ERROR_CANT_UPDATE_CERTS: utility exit status 3", "red", "Не удалось обновить сертификаты: utility exit status 3"],
    ["another text", "boom", "red", "boom"],
  ])("refreshes certificates from the menu: %s", async (_name, answer, color, text) => {
    agent.fn.UpdateCerts.mockResolvedValue(answer);
    await toMain();
    fireEvent.click(screen.getByTestId("refresh"));
    fireEvent.click(screen.getByText("Обновить сертификаты..."));
    expect(screen.queryByText("Обновить сертификаты...")).toBeNull();
    await settle();
    expect(screen.getByTestId("banner").dataset.color).toBe(color);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("after the disconnect button the login screen reads the saved token only once the logout has ended", async () => {
    await toMain();
    let endLogout: (v: unknown) => void = () => {};
    agent.fn.Logout.mockReturnValue(new Promise((done) => (endLogout = done)));
    agent.fn.LoadTokenFromSave.mockClear();
    fireEvent.click(screen.getByText("Отключить приложение от аккаунта"));
    agent.emit("listen_server", rec(40000, { error_msg: "Требуется повторный вход в систему" }));
    await settle();
    expect(screen.getByTestId("login-page")).toBeTruthy();
    expect(agent.fn.LoadTokenFromSave).not.toHaveBeenCalled();
    endLogout(null);
    await settle();
    expect(agent.fn.LoadTokenFromSave).toHaveBeenCalledTimes(1);
  });

  it("the disconnect button logs out, forbids reconnection and lands on the login screen without a 40000", async () => {
    vi.useFakeTimers();
    await toMain();
    agent.emit("listen_server", rec(40005));
    fireEvent.click(screen.getByText("Отключить приложение от аккаунта"));
    expect(agent.fn.Logout).toHaveBeenCalledTimes(1);
    agent.emit("listen_server", rec(40005));
    await pass(30000);
    expect(agent.fn.StartListenServer).not.toHaveBeenCalled();
    // No listening task was left to report the end: the logout's own end shows the login screen.
    expect(screen.getByTestId("login-page")).toBeTruthy();
    expect(screen.queryByTestId("reconnect")).toBeNull();
    expect(screen.queryByTestId("banner")).toBeNull();
  });
});

describe("banner", () => {
  it("fades out on 40001 and is removed by its close icon", async () => {
    await start();
    agent.emit("status_msg", rec(40018));
    expect(screen.getByTestId("banner").dataset.shown).toBe("true");
    agent.emit("listen_server", rec(40001));
    expect(screen.getByTestId("banner").className).toContain("banner-out");
    agent.emit("status_msg", rec(40018));
    fireEvent.click(screen.getByRole("button", { name: "close" }));
    expect(screen.queryByTestId("banner")).toBeNull();
  });
});

describe("update screens", () => {
  it("40002 shows the mandatory update, whose button starts the update once and says it runs", async () => {
    await start();
    agent.emit("status_msg", rec(40002, { error_msg: "https://dl/new", number_field: "6.9" }));
    expect(screen.getByText("Ваш агент устарел. Обновите приложение до версии 6.9")).toBeTruthy();
    fireEvent.click(screen.getByText("Обновить"));
    fireEvent.click(screen.getByTestId("update"));
    expect(agent.fn.StartUpdateAgent.mock.calls).toEqual([["https://dl/new"]]);
    expect((screen.getByTestId("update") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("update").textContent).toBe("Идет обновление...");
  });

  it("a refusal while listening shows the update screen and keeps it through the end of listening", async () => {
    agent.fn.LoadTokenFromSave.mockResolvedValue(rec(40017, { error_msg: "saved" }));
    await start();
    agent.emit("listen_server", rec(40001, PROFILE));
    agent.emit("status_msg", PROFILE);
    agent.emit("listen_server", rec(40002, { error_msg: "https://dl/new", number_field: "6.9" }));
    agent.emit("listen_server", rec(40000, { error_msg: "Требуется повторный вход в систему" }));
    await settle();
    expect(screen.getByTestId("update-page")).toBeTruthy();
    expect(screen.getByText("Ваш агент устарел. Обновите приложение до версии 6.9")).toBeTruthy();
    expect(screen.queryByTestId("banner")).toBeNull();
    expect(agent.fn.StartListenServer.mock.calls).toEqual([["saved"]]);
    expect(agent.fn.LoadTokenFromSave).toHaveBeenCalledTimes(1);
  });
});

describe("optional update screen", () => {
  it.each([
    [false, "without"],
    [true, "with"],
  ])("skips (%s) %s the reminder box and goes back", async (remind) => {
    page = new PageStore({
      route: "/noncritical",
      previousRoute: "/avest",
      user: rec(40013, { error_msg: "https://dl/new", number_field: "6.8" }),
    });
    render(<App page={page} />);
    await settle();
    expect(screen.getByText("Доступна новая версия агента 6.8.")).toBeTruthy();
    fireEvent.click(screen.getAllByText("Обновить")[0]);
    expect(agent.fn.StartUpdateAgent.mock.calls).toEqual([["https://dl/new"]]);
    const box = screen.getByLabelText("Напомнить через 14 дней") as HTMLInputElement;
    expect(box.checked).toBe(false);
    if (remind) fireEvent.click(box);
    fireEvent.click(screen.getByText("Пропустить обновление"));
    expect(agent.fn.SkipAgentUpdate.mock.calls).toEqual([[remind]]);
    expect(screen.getByTestId("avest-page")).toBeTruthy();
  });
});

describe("reconnection screen", () => {
  it("a connection lost before the switch to the main screen still reconnects; listeners stay registered once", async () => {
    vi.useFakeTimers();
    agent.fn.LoadTokenFromSave.mockResolvedValue(rec(40017, { error_msg: "tok" }));
    await start();
    agent.emit("listen_server", rec(40001, PROFILE));
    agent.emit("listen_server", rec(40005));
    agent.emit("status_msg", PROFILE);
    await settle();
    expect(screen.getByTestId("main-page")).toBeTruthy();
    expect(screen.getByTestId("reconnect")).toBeTruthy();
    await pass(10000);
    expect(agent.fn.StartListenServer.mock.calls).toEqual([["tok"], ["tok"]]);
    expect([agent.listenerCount("status_msg"), agent.listenerCount("listen_server")]).toEqual([1, 1]);
  });

  it("counts down, reconnects for 2 s, starts again, and cancel returns to login and listens again", async () => {
    vi.useFakeTimers();
    agent.fn.LoadTokenFromSave.mockResolvedValue(rec(40017, { error_msg: "tok" }));
    await start();
    agent.emit("listen_server", rec(40005));
    const countdown = () => screen.getByTestId("reconnect-countdown").textContent;
    expect(screen.getByText("Подключение...")).toBeTruthy();
    expect(countdown()).toBe("Автоматическое переподключение начнется через 10 секунд");
    await pass(3000);
    expect(countdown()).toBe("Автоматическое переподключение начнется через 7 секунд");
    await pass(7000);
    expect(screen.getByText("Переподключение...")).toBeTruthy();
    expect(screen.queryByTestId("reconnect-countdown")).toBeNull();
    expect(agent.fn.StartListenServer.mock.calls).toEqual([["tok"], ["tok"]]);
    await pass(2000);
    expect(countdown()).toBe("Автоматическое переподключение начнется через 10 секунд");
    await pass(4000);

    fireEvent.click(screen.getByText("Отменить"));
    await settle();
    expect(screen.queryByTestId("reconnect")).toBeNull();
    expect(agent.fn.StartListenServer.mock.calls).toEqual([["tok"], ["tok"], ["tok"]]);

    // Shown again later: the countdown starts from the full delay, not where it stopped.
    agent.emit("listen_server", rec(40005));
    expect(countdown()).toBe("Автоматическое переподключение начнется через 10 секунд");
  });
});

describe("reconnection countdown", () => {
  const FULL = 10000;
  type Step = { tick: number } | { attempt: number };
  function run(steps: Step[]): Countdown {
    let state: Countdown = { attempt: 1, remaining: FULL, phaseLeft: 0 };
    for (const step of steps) {
      if ("tick" in step) for (let i = 0; i < step.tick; i++) state = countdownReducer(state, { type: "tick", full: FULL });
      else state = countdownReducer(state, { type: "attempt", attempt: step.attempt, full: FULL });
    }
    return state;
  }
  it.each<[string, Step[], { remaining: number; phaseLeft: number }]>([
    ["counts down by the second", [{ tick: 3 }], { remaining: 7000, phaseLeft: 0 }],
    ["at 0 the reconnecting phase starts", [{ tick: 10 }], { remaining: 0, phaseLeft: 2000 }],
    ["no new attempt: from the top after the phase", [{ tick: 12 }], { remaining: FULL, phaseLeft: 0 }],
    ["a new attempt mid-count starts from the top at once", [{ tick: 4 }, { attempt: 2 }], { remaining: FULL, phaseLeft: 0 }],
    ["a failed attempt: the phase runs, the next count goes on beneath", [{ tick: 10 }, { attempt: 2 }, { tick: 2 }], { remaining: 8000, phaseLeft: 0 }],
    ["the failure drawn before the last tick still shows the phase", [{ tick: 9 }, { attempt: 2 }], { remaining: FULL, phaseLeft: 2000 }],
  ])("%s", (_, steps, expected) => {
    const out = run(steps);
    expect({ remaining: out.remaining, phaseLeft: out.phaseLeft }).toEqual(expected);
  });
});
