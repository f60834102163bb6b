// SPDX-License-Identifier: Apache-2.0
/* eslint-disable @typescript-eslint/no-explicit-any */
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { close, launch, open, rec, seriousViolations, type Session } from "./harness";

let session: Session | undefined;
beforeAll(launch);
afterAll(close);
afterEach(async () => {
  if (session) expect(session.foreign).toEqual([]);
  await session?.close();
  session = undefined;
});

// The palette darkened to a contrast of at least 4.5:1 on every background it is shown on.
const GREEN = "rgb(34, 110, 45)";
const RED_TEXT = "rgb(188, 26, 26)";

describe("login", () => {
  it("a saved token leads to the main screen without a click", async () => {
    session = await open(() => {
      (window as any).__agentSetup = {
        LoadTokenFromSave: (agent: any) => agent.rec(40017, { error_msg: "saved-token" }),
        StartListenServer: (agent: any) => queueMicrotask(() => agent.listen()),
      };
    });
    const { page } = session;
    await page.getByTestId("main-page").waitFor();
    expect(await page.getByTestId("login").textContent()).toBe("ivanov");
    expect((await session.calls("StartListenServer")).map((c) => c.args)).toEqual([["saved-token"]]);
    expect(await session.calls("GetToken")).toEqual([]);
    expect(await page.getByTestId("badge").textContent()).toBe("Подключен");
    // Fonts are ours: loaded from the page's own files.
    expect(await page.evaluate(() => document.fonts.check("16px Roboto"))).toBe(true);
    await session.shot("main");
  });

  it("without a saved token shows the login screen; the button's token starts listening", async () => {
    session = await open(() => {
      (window as any).__agentSetup = {
        GetToken: (agent: any) => queueMicrotask(() => agent.emit("status_msg", agent.rec(40017, { error_msg: "new" }))),
        StartListenServer: (agent: any) => queueMicrotask(() => agent.listen()),
      };
    });
    const { page } = session;
    await page.getByText("Произойдет автоматический вход в личный кабинет сервиса").waitFor();
    await session.shot("login");
    await page.getByText("Подключить к сервису Morvik").click();
    await page.getByTestId("main-page").waitFor();
    expect((await session.calls("StartListenServer")).map((c) => c.args)).toEqual([["new"]]);
  });

  it("a refused token (40016) returns to the login screen with the text in a red banner", async () => {
    session = await open(() => {
      (window as any).__agentSetup = {
        LoadTokenFromSave: (agent: any) => agent.rec(40017, { error_msg: "stale" }),
        StartListenServer: (agent: any) =>
          queueMicrotask(() =>
            agent.emit("listen_server", agent.rec(40016, { error_msg: "Требуется повторный вход в систему" })),
          ),
      };
    });
    const { page } = session;
    const banner = page.getByTestId("banner");
    await banner.waitFor();
    expect(await banner.textContent()).toBe("Требуется повторный вход в систему");
    expect(await banner.evaluate((e) => getComputedStyle(e).backgroundColor)).toBe("rgba(224, 31, 25, 0.4)");
    expect(await page.getByTestId("login-page").isVisible()).toBe(true);
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish())); // the 2 s fade-in
    await session.shot("banner-40016");
    await page.getByRole("button", { name: "close" }).click();
    await banner.waitFor({ state: "detached" });
    // The saved token is not loaded and tried again and again.
    expect((await session.calls("StartListenServer")).length).toBe(1);
    expect((await session.calls("LoadTokenFromSave")).length).toBe(1);
  });

  it("without the Avest utility shows the Avest screen, whose button opens the help page", async () => {
    session = await open(() => {
      (window as any).__agentSetup = {
        CheckAvcmutInstall: (agent: any) => agent.rec(40003, { error_msg: "https://site.example/faq/avest-install" }),
      };
    });
    const { page } = session;
    await page.getByTestId("avest-page").waitFor();
    expect(await page.getByText("Установите программное обеспечение ЗАО «Авест»").isVisible()).toBe(true);
    await session.shot("avest");
    await page.getByText("Открыть инструкцию по установке").click();
    expect((await session.calls("OpenUrl")).map((c) => c.args)).toEqual([["https://site.example/faq/avest-install"]]);
  });
});

describe("reconnection", () => {
  // The agent answers each attempt after the call returns, or (`inCall`) already inside it, as a fast
  // machine may: the page then sees the screen hidden and shown again within one render.
  async function unreachable(succeedOnAttempt: number, inCall = false) {
    const s = await open(
      ([n, sync]: [number, boolean]) => {
        let attempts = 0;
        (window as any).__agentSetup = {
          LoadTokenFromSave: (agent: any) => agent.rec(40017, { error_msg: "tok" }),
          StartListenServer: (agent: any) => {
            attempts += 1;
            const answer = () => {
              if (attempts >= n) agent.listen();
              else agent.emit("listen_server", agent.rec(40005, { error_msg: "Не удается получить ответ от сервера" }));
            };
            if (sync) answer();
            else queueMicrotask(answer);
          },
        };
      },
      [succeedOnAttempt, inCall] as [number, boolean],
      { clock: true },
    );
    await s.page.getByTestId("reconnect").waitFor();
    return s;
  }

  it("counts down from 10, shows reconnecting, and tries every 10 s until connected", async () => {
    session = await unreachable(4);
    const { page } = session;
    const countdown = page.getByTestId("reconnect-countdown");
    expect(await page.getByTestId("reconnect-title").textContent()).toBe("Подключение...");
    expect(await countdown.textContent()).toBe("Автоматическое переподключение начнется через 10 секунд");
    await session.shot("reconnect");
    await page.clock.runFor(3000);
    expect(await countdown.textContent()).toBe("Автоматическое переподключение начнется через 7 секунд");
    await page.clock.runFor(7000);
    expect(await page.getByTestId("reconnect-title").textContent()).toBe("Переподключение...");
    await session.shot("reconnecting");
    expect((await session.calls("StartListenServer")).length).toBe(2);
    // That attempt failed at once: after the 2 s of "reconnecting" the count shows the next attempt's time.
    await page.clock.runFor(2000);
    expect(await countdown.textContent()).toBe("Автоматическое переподключение начнется через 8 секунд");
    await page.clock.runFor(18000);
    const attempts = await session.calls("StartListenServer");
    expect(attempts.map((c) => c.args)).toEqual([["tok"], ["tok"], ["tok"], ["tok"]]);
    expect(attempts.slice(1).map((c, i) => c.at - attempts[i].at)).toEqual([10000, 10000, 10000]);
    await page.getByTestId("main-page").waitFor();
    expect(await page.getByTestId("reconnect").count()).toBe(0);
  });

  it.each([
    ["after the call", false],
    ["inside the call", true],
  ])("cancel hides the screen, stops the attempts and listens again from the login screen (answer %s)", async (_, inCall) => {
    session = await unreachable(3, inCall);
    const { page } = session;
    await page.clock.runFor(4000);
    await page.getByRole("button", { name: "Отменить" }).click();
    // Cancel goes to the login screen, which starts listening at once with the token (attempt 2).
    // That one fails again, so the screen comes back and the next attempt follows 10 s later. The
    // screen may never have left the DOM, so wait for the new attempt's countdown, not for the screen:
    // the clock stands still, so a countdown that kept counting stays at 6 and the wait fails.
    const countdown = page.getByTestId("reconnect-countdown");
    await expect
      .poll(() => countdown.textContent(), { timeout: 5000 })
      .toBe("Автоматическое переподключение начнется через 10 секунд");
    const calls = await session.calls("StartListenServer");
    expect(calls.length).toBe(2);
    expect(calls[1].at - calls[0].at).toBe(4000);
    await page.clock.runFor(10000);
    await page.getByTestId("main-page").waitFor();
    expect((await session.calls("StartListenServer")).length).toBe(3);
  });
});

describe("main screen", () => {
  async function main(companyName: string) {
    const s = await open(
      (name: string) => {
        (window as any).__agentSetup = {
          LoadTokenFromSave: (agent: any) => {
            agent.profile.user_info.company_name = name;
            return agent.rec(40017, { error_msg: "tok" });
          },
          StartListenServer: (agent: any) => queueMicrotask(() => agent.listen()),
        };
      },
      companyName,
    );
    await s.page.getByTestId("main-page").waitFor();
    return s;
  }

  it.each([
    [60, "whole"],
    [61, "cut"],
  ])("a company name of %i characters is shown %s", async (length, how) => {
    const name = "Открытое акционерное общество «Белорусские сети» филиал ".padEnd(length, "Я");
    expect(name.length).toBe(length);
    session = await main(name);
    const { page } = session;
    const company = page.getByTestId("company");
    expect(await company.textContent()).toBe(how === "cut" ? name.slice(0, 60) + "..." : name);
    await company.hover();
    expect(await page.getByTestId("company-full").count()).toBe(how === "cut" ? 1 : 0);
    if (how === "cut") {
      expect(await page.getByTestId("company-full").textContent()).toBe(name);
      await session.shot("company-61");
    }
  });

  it("a double Подтвердить sends the password once; a wrong password re-enables the field", async () => {
    session = await main("ООО «Ромашка»");
    const { page } = session;
    await session.emit("status_msg", await rec(page, 40006, { number_field: "Договоры.zip" }));
    await page.getByText('Пароль будет использован только для подписания документов в архиве "Договоры.zip".').waitFor();
    expect(await page.getByTestId("badge").textContent()).toBe("Ожидание ввода пароля от ключа ЭЦП");
    const field = page.getByTestId("password");
    await field.fill("wrong-pass");
    expect(await field.getAttribute("type")).toBe("password");
    await session.shot("password");
    await page.getByTestId("confirm").dblclick();
    expect((await session.calls("SendKeySignPackage")).map((c) => c.args)).toEqual([["wrong-pass"]]);
    expect(await field.isDisabled()).toBe(true);

    await session.emit("status_msg", await rec(page, 40011));
    const validation = page.getByTestId("validation");
    expect(await validation.textContent()).toBe("Неверный пароль");
    expect(await validation.evaluate((e) => getComputedStyle(e).color)).toBe(RED_TEXT);
    expect(await field.isEnabled()).toBe(true);
    await session.shot("wrong-password");

    await page.getByTestId("toggle-mask").click();
    expect(await field.getAttribute("type")).toBe("text");
    await field.fill("right-pass");
    await page.keyboard.press("Enter");
    expect((await session.calls("SendKeySignPackage")).map((c) => c.args)).toEqual([["wrong-pass"], ["right-pass"]]);
    expect(await field.inputValue()).toBe("");

    await session.emit("status_msg", await rec(page, 40007, { number_field: "Подписание 1/2" }));
    expect(await page.getByTestId("progress").textContent()).toBe("Подписание 1/2");
    await session.shot("progress");
    await session.emit("status_msg", await rec(page, 40008));
    expect(await page.getByTestId("banner").textContent()).toBe("Пакетное подписание завершено");
  });
});

describe("a batch waiting when listening starts", () => {
  // The agent switches to the main screen (40019) and, with a batch already sent by the service, asks
  // for its password (40006) right after: in the same task, or a microtask later.
  it.each([
    ["in the same task", false],
    ["a microtask later", true],
  ])("40019 and 40006 %s show the password block", async (_when, later) => {
    session = await open(
      (deferred: boolean) => {
        (window as any).__agentSetup = {
          LoadTokenFromSave: (agent: any) => agent.rec(40017, { error_msg: "tok" }),
          StartListenServer: (agent: any) =>
            queueMicrotask(() => {
              agent.listen();
              const enterKey = () => agent.emit("status_msg", agent.rec(40006, { number_field: "Пакет.zip" }));
              if (deferred) queueMicrotask(enterKey);
              else enterKey();
            }),
        };
      },
      later,
    );
    const { page } = session;
    await page.getByTestId("password-block").waitFor({ timeout: 5000 });
    expect(await page.getByText('Пароль будет использован только для подписания документов в архиве "Пакет.zip".').count()).toBe(1);
    expect(await page.getByTestId("badge").textContent()).toBe("Ожидание ввода пароля от ключа ЭЦП");
    await page.getByTestId("password").fill("secret");
    await page.keyboard.press("Enter");
    expect((await session.calls("SendKeySignPackage")).map((c) => c.args)).toEqual([["secret"]]);
  });
});

describe("certificates and logout", () => {
  it("a failed refresh shows its error in red; the disconnect button logs out back to the login screen", async () => {
    session = await open(() => {
      // Like the agent, logout ends listening first and clears the saved token afterwards.
      let saved = "tok";
      (window as any).__agentSetup = {
        LoadTokenFromSave: (agent: any) => (saved ? agent.rec(40017, { error_msg: saved }) : agent.rec(40018)),
        StartListenServer: (agent: any) => queueMicrotask(() => agent.listen()),
        UpdateCerts: () => "50020: ERROR_CANT_UPDATE_CERTS: no list of certificate addresses",
        Logout: (agent: any) => {
          agent.emit("listen_server", agent.rec(40000, { error_msg: "Требуется повторный вход в систему" }));
          return new Promise((done) =>
            setTimeout(() => {
              saved = "";
              done(null);
            }, 50),
          );
        },
      };
    });
    const { page } = session;
    await page.getByTestId("main-page").waitFor();
    await page.getByTestId("refresh").click();
    await page.getByText("Обновить сертификаты...").click();
    const banner = page.getByTestId("banner");
    await banner.waitFor();
    expect(await banner.textContent()).toBe("Не удалось обновить сертификаты: no list of certificate addresses");
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    await session.shot("certs-failed");
    await page.getByText("Отключить приложение от аккаунта").click();
    await page.getByTestId("login-page").waitFor();
    expect(await session.calls("Logout")).toHaveLength(1);
    // The token is gone: the login screen does not start listening again.
    expect(await session.calls("StartListenServer")).toHaveLength(1);
  });
});

describe("footer", () => {
  it.each([
    ["current", { actual_agent_version: 6.7, min_agent_version: 6.5 }, GREEN, false],
    ["allowed", { actual_agent_version: 6.8, min_agent_version: 6.5 }, "rgb(137, 82, 0)", true],
    ["outdated", { actual_agent_version: 6.9, min_agent_version: 6.8 }, RED_TEXT, true],
  ] as const)("version look %s", async (look, versions, colour, link) => {
    session = await open(
      (answer: string) => {
        (window as any).__agentSetup = { GetAgentsVersions: () => answer };
      },
      JSON.stringify({ ...versions, download_agent_url: "https://dl.example/agent" }),
    );
    const { page } = session;
    const version = page.getByTestId("version");
    await page.locator(`[data-look="${look}"]`).waitFor();
    expect(await version.textContent()).toBe("ver. 6.7.1085");
    expect(await version.evaluate((e) => getComputedStyle(e).color)).toBe(colour);
    expect(await page.getByTestId("download-link").count()).toBe(link ? 1 : 0);
    if (link) {
      expect(await page.getByTestId("download-link").textContent()).toBe(
        `Скачать новую версию (${versions.actual_agent_version})`,
      );
      await page.getByTestId("download-link").click();
      expect((await session.calls("OpenUrl")).map((c) => c.args)).toEqual([["https://dl.example/agent"]]);
    }
    await session.shot(`version-${look}`);
  });
});

describe("update", () => {
  it("a failed update shows its reason in a red banner and enables Обновить again", async () => {
    session = await open(() => {
      (window as any).__agentSetup = {
        LoadTokenFromSave: (agent: any) => agent.rec(40017, { error_msg: "tok" }),
        StartListenServer: (agent: any) =>
          queueMicrotask(() =>
            agent.emit("listen_server", agent.rec(40002, { error_msg: "https://dl.example/agent.deb", number_field: "6.9" })),
          ),
        StartUpdateAgent: (agent: any) => {
          setTimeout(() => agent.emit("status_msg", agent.rec(40021, { number_field: "downloading" })), 0);
          setTimeout(
            () => agent.emit("status_msg", agent.rec(40021, { number_field: "failed", error_msg: "HTTP status 404" })),
            50,
          );
        },
      };
    });
    const { page } = session;
    const button = page.getByTestId("update");
    await button.waitFor();
    await button.click();
    const banner = page.getByTestId("banner");
    await banner.waitFor();
    expect(await banner.textContent()).toBe("Не удалось обновить агент: HTTP status 404");
    expect(await banner.getAttribute("data-color")).toBe("red");
    await expect.poll(() => button.isEnabled(), { timeout: 5000 }).toBe(true);
    expect(await button.textContent()).toBe("Обновить");
    await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
    await session.shot("update-failed");
    await button.click();
    expect((await session.calls("StartUpdateAgent")).map((c) => c.args)).toEqual([
      ["https://dl.example/agent.deb"],
      ["https://dl.example/agent.deb"],
    ]);
  });
});

describe("accessibility", () => {
  // Every screen and what can cover it, checked by axe-core: no serious or critical violation.
  it("every screen has no serious accessibility violation", async () => {
    session = await open(() => {
      let loads = 0;
      (window as any).__agentSetup = {
        // The login is saved until the service refuses it.
        LoadTokenFromSave: (agent: any) => agent.rec(...(++loads === 1 ? [40017, { error_msg: "tok" }] : [40018])),
        StartListenServer: (agent: any) => queueMicrotask(() => agent.listen()),
      };
    });
    const { page } = session;
    const found: Record<string, unknown> = {};
    const check = async (name: string) => {
      // The banner's fade ends; the spinner turns for ever.
      await page.evaluate(() =>
        document.getAnimations().forEach((a) => a.effect?.getComputedTiming().endTime !== Infinity && a.finish()),
      );
      const violations = await seriousViolations(page);
      if (violations.length) found[name] = violations;
    };
    await page.getByTestId("main-page").waitFor({ timeout: 4000 });
    await check("main");
    await session.emit("status_msg", await rec(page, 40006, { number_field: "documents.zip" }));
    await page.getByTestId("password-block").waitFor({ timeout: 4000 });
    await check("password");
    await session.emit("status_msg", await rec(page, 40020, { number_field: "documents.zip" }));
    await check("reader PIN");
    await session.emit("status_msg", await rec(page, 40007, { number_field: "Подписание 2/5" }));
    await page.getByTestId("progress-block").waitFor({ timeout: 4000 });
    await check("progress");
    await session.emit("status_msg", await rec(page, 40014));
    await check("awaiting the service");
    await session.emit("status_msg", await rec(page, 40008));
    await page.getByTestId("banner").waitFor({ timeout: 4000 });
    await check("main with a banner");
    await session.emit("listen_server", await rec(page, 40005));
    await page.getByTestId("reconnect").waitFor({ timeout: 4000 });
    await check("reconnection");
    await session.emit("listen_server", await rec(page, 40000, { error_msg: "Требуется повторный вход в систему" }));
    await page.getByTestId("login-page").waitFor({ timeout: 4000 });
    await check("login with a banner");
    await session.emit("status_msg", await rec(page, 40002, { error_msg: "https://dl.example/a", number_field: "6.9" }));
    await page.getByTestId("update-page").waitFor({ timeout: 4000 });
    await check("update");
    expect(found).toEqual({});
  });

  it("the Avest screen has no serious accessibility violation", async () => {
    session = await open(() => {
      (window as any).__agentSetup = {
        CheckAvcmutInstall: (agent: any) => agent.rec(40003, { error_msg: "https://site.example/faq/avest-install" }),
      };
    });
    await session.page.getByTestId("avest-page").waitFor({ timeout: 4000 });
    expect(await seriousViolations(session.page)).toEqual([]);
  });
});

describe("keyboard", () => {
  async function asked() {
    const s = await open(() => {
      (window as any).__agentSetup = {
        LoadTokenFromSave: (agent: any) => agent.rec(40017, { error_msg: "tok" }),
        StartListenServer: (agent: any) => queueMicrotask(() => agent.listen()),
        CancelSignPackage: () => true,
      };
    });
    await s.page.getByTestId("main-page").waitFor();
    await s.emit("status_msg", await rec(s.page, 40006, { number_field: "documents.zip" }));
    await s.page.getByTestId("password").waitFor();
    return s;
  }

  /** What Tab reaches, in order, from the start of the page (at most `limit` stops). */
  async function tabStops(page: import("playwright-core").Page, limit = 25): Promise<string[]> {
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const stops: string[] = [];
    for (let i = 0; i < limit; i++) {
      await page.keyboard.press("Tab");
      const stop = await page.evaluate(() => {
        const e = document.activeElement as HTMLElement | null;
        if (!e || e === document.body) return "";
        const inOverlay = e.closest("[data-testid=reconnect]") ? "overlay:" : "";
        return inOverlay + (e.getAttribute("aria-label") || e.textContent || e.tagName).trim();
      });
      if (stops.includes(stop)) break; // round the page once
      if (stop !== "") stops.push(stop);
    }
    return stops;
  }

  it("Tab reaches every action of the prompt and the footer, each with a visible focus ring", async () => {
    session = await asked();
    const { page } = session;
    const stops = await tabStops(page);
    for (const action of ["Введите пароль от ключа ЭЦП", "Показать пароль", "Подтвердить", "Отменить", "Что изменилось?"]) {
      expect(stops).toContain(action);
    }
    await page.getByTestId("cancel-batch").focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const ring = await page.getByTestId("cancel-batch").evaluate((e) => getComputedStyle(e).outlineStyle);
    expect(ring).toBe("solid");
    await session.shot("keyboard-focus");
    // Enter on the focused link is the link's: it cancels, and sends no password.
    await page.keyboard.press("Enter");
    expect((await session.calls("CancelSignPackage")).length).toBe(1);
    expect(await session.calls("SendKeySignPackage")).toEqual([]);
  });

  it("Escape cancels the prompt", async () => {
    session = await asked();
    await session.page.getByTestId("password").fill("half");
    await session.page.keyboard.press("Escape");
    await session.page.getByTestId("cancelling").waitFor();
    expect((await session.calls("CancelSignPackage")).length).toBe(1);
    expect(await session.calls("SendKeySignPackage")).toEqual([]);
  });

  it("Enter: the eye button only toggles, an empty field sends nothing, a typed password is sent once", async () => {
    session = await asked();
    const { page } = session;
    await page.getByTestId("password").focus();
    await page.keyboard.press("Enter");
    expect(await session.calls("SendKeySignPackage")).toEqual([]);
    await page.getByTestId("password").fill("half");
    await page.getByTestId("toggle-mask").focus();
    await page.keyboard.press("Enter");
    expect(await page.getByTestId("password").getAttribute("type")).toBe("text");
    expect(await session.calls("SendKeySignPackage")).toEqual([]);
    await page.getByTestId("password").fill("secret");
    await page.getByTestId("password").press("Enter");
    expect((await session.calls("SendKeySignPackage")).map((c) => c.args)).toEqual([["secret"]]);
  });

  it("the reconnection screen keeps Tab and clicks to itself", async () => {
    session = await open(() => {
      (window as any).__agentSetup = {
        LoadTokenFromSave: (agent: any) => agent.rec(40017, { error_msg: "tok" }),
        StartListenServer: (agent: any) => queueMicrotask(() => agent.listen()),
      };
    });
    const { page } = session;
    await page.getByTestId("main-page").waitFor();
    await session.emit("listen_server", await rec(page, 40005));
    await page.getByTestId("reconnect").waitFor();
    const stops = await tabStops(page);
    expect(stops.length).toBeGreaterThan(0);
    expect(stops.filter((s) => !s.startsWith("overlay:"))).toEqual([]);
    expect(await page.getByTestId("covered").evaluate((e) => (e as HTMLElement).inert)).toBe(true);
    expect(await session.calls("Logout")).toEqual([]);
  });
});

describe("long archive names", () => {
  it.each([
    [517, 620],
    [1366, 768],
  ])("a name without blanks stays within the block at %ix%i", async (width, height) => {
    session = await open(() => {
      (window as any).__agentSetup = {
        LoadTokenFromSave: (agent: any) => agent.rec(40017, { error_msg: "tok" }),
        StartListenServer: (agent: any) => queueMicrotask(() => agent.listen()),
      };
    });
    const { page } = session;
    await page.setViewportSize({ width, height });
    try {
      await nameStaysInside(session, page);
    } finally {
      await page.setViewportSize({ width: 517, height: 620 }); // the page the other tests share
    }
  });

  async function nameStaysInside(session: Session, page: import("playwright-core").Page) {
    await page.getByTestId("main-page").waitFor();
    const name = "Документы_для_подписания_" + "очень_длинное_имя_архива_".repeat(8) + "2026.zip";
    await session.emit("status_msg", await rec(page, 40006, { number_field: name }));
    const text = page.getByTestId("archive-use");
    await text.waitFor();
    const box = await text.evaluate((e) => {
      const block = e.closest("[data-testid=password-block]")!.getBoundingClientRect();
      const own = e.getBoundingClientRect();
      return { overflow: e.scrollWidth - e.clientWidth, right: own.right, blockRight: block.right, page: innerWidth };
    });
    expect(box.overflow).toBeLessThanOrEqual(0);
    expect(box.right).toBeLessThanOrEqual(box.blockRight);
    expect(box.blockRight).toBeLessThanOrEqual(box.page);
    expect(await text.textContent()).toContain(name);
  }
});
