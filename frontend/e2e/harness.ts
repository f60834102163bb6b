// SPDX-License-Identifier: Apache-2.0
// Runs the built page (dist/) in Debian's chromium with a fake agent. Every request is answered from
// dist/ under a made-up origin; anything else is refused and recorded, so a test sees any attempt to
// load something from outside.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import axe from "axe-core";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

const ROOT = new URL("..", import.meta.url).pathname;
const DIST = join(ROOT, "dist");
export const ORIGIN = "http://morvik.page";
export const ARTIFACTS = join(ROOT, "test-results");
const CLOCK_START = Date.parse("2026-12-15T10:00:00Z");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "application/javascript",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

export interface Call {
  method: string;
  args: unknown[];
  at: number;
}

export interface Session {
  page: Page;
  foreign: string[];
  calls(method?: string): Promise<Call[]>;
  emit(name: string, record: Record<string, unknown>): Promise<void>;
  shot(name: string): Promise<void>;
  close(): Promise<void>;
}

let browser: Browser | undefined;
let profileDir: string | undefined;
let shared: { context: BrowserContext; page: Page; state: PageState } | undefined;

interface PageState {
  runtime: string;
  foreign: string[];
  errors: string[];
}

export async function launch(): Promise<void> {
  mkdirSync(ARTIFACTS, { recursive: true });
  profileDir = mkdtempSync(join(tmpdir(), "morvik-page-chromium-"));
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      `--disk-cache-dir=${join(profileDir, "cache")}`,
    ],
    timeout: 20000,
  });
}

export async function close(): Promise<void> {
  shared = undefined;
  await browser?.close();
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
}

const FAKE_RUNTIME = readFileSync(join(ROOT, "e2e", "fake-runtime.js"), "utf8");

async function newPage(): Promise<{ context: BrowserContext; page: Page; state: PageState }> {
  if (!browser) throw new Error("launch() first");
  const context = await browser.newContext({ viewport: { width: 517, height: 620 }, locale: "ru-RU" });
  const state: PageState = { runtime: FAKE_RUNTIME, foreign: [], errors: [] };
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      state.foreign.push(url.href);
      return route.abort();
    }
    if (url.pathname === "/zarvo/runtime.js")
      return route.fulfill({ status: 200, contentType: TYPES[".js"], body: state.runtime });
    if (url.pathname === "/zarvo/ipc.js") return route.fulfill({ status: 200, contentType: TYPES[".js"], body: "" });
    const path = normalize(url.pathname === "/" ? "/index.html" : url.pathname);
    try {
      const body = readFileSync(join(DIST, path));
      return route.fulfill({ status: 200, contentType: TYPES[extname(path)] ?? "application/octet-stream", body });
    } catch {
      return route.fulfill({ status: 404, body: "" });
    }
  });
  const page = await context.newPage();
  page.on("pageerror", (e) => state.errors.push(String(e)));
  return { context, page, state };
}

/**
 * Loads the page afresh with the fake agent. `setup` runs in the page before the fake agent is built and
 * defines `window.__agentSetup`. Tests share one browser page; with `clock`, the test gets a page of
 * its own whose time stands still unless the test moves it.
 */
export async function open<A>(
  setup: ((arg: A) => void) | null,
  arg?: A,
  options: { clock?: boolean } = {},
): Promise<Session> {
  const own = options.clock ? await newPage() : undefined;
  if (!own && !shared) shared = await newPage();
  const { context, page, state } = own ?? shared!;
  state.foreign = [];
  state.errors = [];
  state.runtime = (setup ? `(${setup.toString()})(${JSON.stringify(arg ?? null)});\n` : "") + FAKE_RUNTIME;
  if (own) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1000);
  }
  await page.goto(ORIGIN + "/");
  await page.getByTestId("version-info").first().waitFor({ timeout: 10000 });
  return {
    page,
    foreign: state.foreign,
    calls: (method?: string) =>
      page.evaluate(
        (m) => (window as unknown as { __agent: { calls: Call[] } }).__agent.calls.filter((c) => !m || c.method === m),
        method,
      ),
    emit: (name, record) =>
      page.evaluate(
        ([n, r]) => (window as unknown as { __agent: { emit(n: string, r: unknown): void } }).__agent.emit(n, r),
        [name, record] as const,
      ),
    shot: async (name) => {
      if (state.errors.length) throw new Error("page errors: " + state.errors.join("; "));
      await page.screenshot({ path: join(ARTIFACTS, name + ".png") });
    },
    close: async () => {
      if (state.errors.length) throw new Error("page errors: " + state.errors.join("; "));
      if (own) await context.close();
    },
  };
}

/** A record as the agent sends it (the fake runtime's own builder). */
export function rec(page: Page, code: number | null, fields: Record<string, unknown> = {}) {
  return page.evaluate(
    ([c, f]) => (window as unknown as { __agent: { rec(c: unknown, f: unknown): Record<string, unknown> } }).__agent.rec(c, f),
    [code, fields] as const,
  );
}

export interface AxeViolation {
  id: string;
  impact: string;
  help: string;
  targets: string[];
}

/** axe-core's check of the page as it is now: the violations of serious or critical impact. */
export async function seriousViolations(page: Page): Promise<AxeViolation[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axe.source });
  return page.evaluate(async () => {
    const run = (window as unknown as { axe: typeof axe }).axe.run;
    const result = await run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({
        id: v.id,
        impact: v.impact ?? "",
        help: v.help,
        targets: v.nodes.map((n) => n.target.join(" ") + (n.any[0]?.message ? ": " + n.any[0].message : "")),
      }));
  });
}
