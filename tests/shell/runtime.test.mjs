// SPDX-License-Identifier: Apache-2.0
// The page runtime and IPC scripts, run in a fresh script context with a fake message channel.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { webcrypto } from "node:crypto";

const runtimeDir = process.env.MORVIK_RUNTIME_DIR;
const runtimeJs = readFileSync(`${runtimeDir}/runtime.js`, "utf8");
const ipcJs = readFileSync(`${runtimeDir}/ipc.js`, "utf8");

const description = JSON.stringify({
  gui: {
    Frontend: {
      GetToken: { name: "gui.Frontend.GetToken" },
      OpenUrl: { name: "gui.Frontend.OpenUrl", inputs: [{ type: "string" }], outputs: [{ type: "error" }] },
    },
  },
});

// A page: window is the context's global; messages to the shell are collected in `sent`.
function makePage({ withTransport = true } = {}) {
  const sent = [];
  const errors = [];
  const context = {
    console: { error: (...a) => errors.push(a.join(" ")), log() {} },
    setTimeout,
    clearTimeout,
    crypto: webcrypto,
    JSON,
    Promise,
    Error,
    Math,
    Number,
    Object,
    Array,
    String,
    Uint32Array,
  };
  context.window = context;
  if (withTransport) {
    context.webkit = { messageHandlers: { external: { postMessage: (m) => sent.push(m) } } };
  }
  vm.createContext(context);
  const run = (code) => vm.runInContext(code, context);
  const load = () => {
    run(`window.zarvobindings='${description}';\n`);
    run(runtimeJs);
  };
  run(ipcJs);
  return { window: context, sent, errors, run, load };
}

function lastCall(page) {
  const message = page.sent[page.sent.length - 1];
  assert.equal(message[0], "C");
  return JSON.parse(message.slice(1));
}

test("builds window.go from the description and says it is ready", () => {
  const page = makePage();
  page.load();
  assert.equal(typeof page.window.go.gui.Frontend.GetToken, "function");
  assert.equal(typeof page.window.go.gui.Frontend.OpenUrl, "function");
  assert.equal(page.window.zarvobindings, undefined);
  assert.equal(page.window.zarvo.SetBindings, undefined);
  assert.deepEqual(page.sent, ["runtime:ready"]);
});

test("IPC script without a message channel reports an unsupported platform", () => {
  const page = makePage({ withTransport: false });
  assert.equal(page.window.ZarvoInvoke, undefined);
  assert.deepEqual(page.errors, ["Unsupported Platform"]);
});

test("a call sends its record and settles with the answer", async () => {
  const page = makePage();
  page.load();
  const token = page.window.go.gui.Frontend.GetToken();
  const call = lastCall(page);
  assert.equal(call.name, "gui.Frontend.GetToken");
  assert.deepEqual(call.args, []);
  assert.match(call.callbackID, /^gui\.Frontend\.GetToken-\d+$/);
  page.window.zarvo.Callback(JSON.stringify({ result: null, error: "", callbackid: call.callbackID }));
  assert.equal(await token, null);

  const open = page.window.go.gui.Frontend.OpenUrl("https://example.org");
  const openCall = lastCall(page);
  assert.deepEqual(openCall.args, ["https://example.org"]);
  page.window.zarvo.Callback(JSON.stringify({ result: null, error: "bad link", callbackid: openCall.callbackID }));
  await assert.rejects(open, (e) => e === "bad link");
});

test("calls sent at once get different ids and both settle", async () => {
  const page = makePage();
  page.load();
  const a = page.window.go.gui.Frontend.GetToken();
  const b = page.window.go.gui.Frontend.GetToken();
  const [ca, cb] = page.sent.slice(-2).map((m) => JSON.parse(m.slice(1)));
  assert.notEqual(ca.callbackID, cb.callbackID);
  page.window.zarvo.Callback(JSON.stringify({ result: "second", error: "", callbackid: cb.callbackID }));
  page.window.zarvo.Callback(JSON.stringify({ result: "first", error: "", callbackid: ca.callbackID }));
  assert.deepEqual(await Promise.all([a, b]), ["first", "second"]);
});

test("answers that are not JSON, or for no pending call, are refused", () => {
  const page = makePage();
  page.load();
  assert.throws(() => page.window.zarvo.Callback("{nope"), /^Error: Invalid JSON passed to callback: .*\. Message: \{nope$/);
  assert.ok(page.sent.some((m) => m.startsWith("LDInvalid JSON passed to callback: ")));
  // A repeated answer: the id is no longer pending.
  page.window.go.gui.Frontend.GetToken();
  const { callbackID } = lastCall(page);
  page.window.zarvo.Callback(JSON.stringify({ result: 1, error: "", callbackid: callbackID }));
  assert.throws(
    () => page.window.zarvo.Callback(JSON.stringify({ result: 2, error: "", callbackid: callbackID })),
    { message: `Callback '${callbackID}' not registered!!!` },
  );
});

test("a call with a time-out is rejected when no answer comes", async () => {
  const page = makePage();
  page.load();
  const fn = page.window.go.gui.Frontend.GetToken;
  assert.equal(fn.getTimeout(), 0);
  fn.setTimeout(20);
  assert.equal(fn.getTimeout(), 20);
  const pending = fn();
  const { callbackID } = lastCall(page);
  await assert.rejects(pending, { message: `Call to gui.Frontend.GetToken timed out. Request ID: ${callbackID}` });
  assert.equal(page.window.zarvo.callbacks[callbackID], undefined);
});

test("events reach listeners with their data spread, counts remove listeners", () => {
  const page = makePage();
  page.load();
  const { runtime, zarvo } = page.window;
  const seen = [];
  runtime.EventsOn("status_msg", (...args) => seen.push(["on", ...args]));
  runtime.EventsOnce("status_msg", (...args) => seen.push(["once", ...args]));
  runtime.EventsOnMultiple("status_msg", (...args) => seen.push(["twice", ...args]), 2);
  const record = { status: "40001: CONNECTED", error_msg: "it's \"quoted\" <b>&amp;</b>" };
  zarvo.EventsNotify(JSON.stringify({ name: "status_msg", data: [record, 2] }));
  zarvo.EventsNotify(JSON.stringify({ name: "status_msg", data: null }));
  zarvo.EventsNotify(JSON.stringify({ name: "status_msg", data: [3] }));
  assert.deepEqual(seen, [
    ["on", record, 2],
    ["once", record, 2],
    ["twice", record, 2],
    ["on"],
    ["twice"],
    ["on", 3],
  ]);
  assert.equal(zarvo.eventListeners.status_msg.length, 1);
  assert.ok(!page.sent.includes("EXstatus_msg"));
  assert.throws(() => zarvo.EventsNotify("nope"), { message: "Invalid JSON passed to Notify: nope" });
});

test("the last listener gone tells the shell, by count, remover or EventsOff", () => {
  const page = makePage();
  page.load();
  const { runtime, zarvo } = page.window;
  runtime.EventsOnce("a", () => {});
  zarvo.EventsNotify(JSON.stringify({ name: "a", data: [] }));
  assert.ok(page.sent.includes("EXa"));
  const off = runtime.EventsOn("b", () => {});
  off();
  assert.ok(page.sent.includes("EXb"));
  runtime.EventsOn("c", () => {});
  runtime.EventsOn("d", () => {});
  runtime.EventsOff("c", "d");
  assert.ok(page.sent.includes("EXc") && page.sent.includes("EXd"));
  assert.deepEqual(Object.keys(zarvo.eventListeners), []);
});

test("EventsEmit tells local listeners first, then the shell", () => {
  const page = makePage();
  page.load();
  const got = [];
  page.window.runtime.EventsOn("local", (x, y) => got.push([x, y]));
  page.window.runtime.EventsEmit("local", 1, "two");
  assert.deepEqual(got, [[1, "two"]]);
  assert.equal(page.sent[page.sent.length - 1], 'EE{"name":"local","data":[1,"two"]}');
});

test("runtime functions send their messages", () => {
  const page = makePage();
  page.load();
  const r = page.window.runtime;
  page.sent.length = 0;
  r.LogInfo("hello");
  r.LogError("bad");
  r.SetLogLevel(2);
  r.BrowserOpenURL("https://example.org");
  r.Show();
  r.Hide();
  r.Quit();
  r.WindowSetSize(300, 200);
  r.WindowSetTitle("T");
  r.WindowSetAlwaysOnTop(true);
  r.WindowSetBackgroundColour(1, 2, 3, 4);
  assert.deepEqual(page.sent, [
    "LIhello",
    "LEbad",
    "LS2",
    "BO:https://example.org",
    "S",
    "H",
    "Q",
    "Ws:300:200",
    "WTT",
    "WATP:1",
    'Wr:{"r":1,"g":2,"b":3,"a":4}',
  ]);
  r.Environment();
  assert.equal(lastCall(page).name, ":zarvo:Environment");
  page.window.zarvo.setCSSDragProperties("--x", "y");
  assert.equal(page.window.zarvo.flags.cssDragProperty, "--x");
  assert.equal(page.window.zarvo.flags.cssDragValue, "y");
});

test("a second run rebuilds the same state and keeps pending calls and listeners", async () => {
  const page = makePage();
  page.load();
  const heard = [];
  page.window.runtime.EventsOn("ping", (x) => heard.push(x));
  const pending = page.window.go.gui.Frontend.GetToken();
  const { callbackID } = lastCall(page);
  const firstGo = JSON.stringify(Object.keys(page.window.go.gui.Frontend));

  page.load();
  assert.equal(JSON.stringify(Object.keys(page.window.go.gui.Frontend)), firstGo);
  assert.equal(page.sent.filter((m) => m === "runtime:ready").length, 2);
  page.window.zarvo.Callback(JSON.stringify({ result: "kept", error: "", callbackid: callbackID }));
  assert.equal(await pending, "kept");
  page.window.zarvo.EventsNotify(JSON.stringify({ name: "ping", data: ["once"] }));
  assert.deepEqual(heard, ["once"]);
  // The rebuilt window.go still works.
  const again = page.window.go.gui.Frontend.GetToken();
  page.window.zarvo.Callback(JSON.stringify({ result: "new", error: "", callbackid: lastCall(page).callbackID }));
  assert.equal(await again, "new");
});
