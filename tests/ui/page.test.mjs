// The pairing window's page in headless Chromium: the real ui/ files served from a loopback
// origin, with a stand-in for the shell's bridge that the test answers.
import { test, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const source = process.env.PLUMTIDE_SOURCE_DIR ?? path.resolve(import.meta.dirname, "../..");
const shots = process.env.PLUMTIDE_SCREENSHOT_DIR ?? path.join(os.tmpdir(), "plumtide-screenshots");
const font = path.join(
  source,
  "node_modules/@fontsource-variable/space-grotesk/files/space-grotesk-latin-wght-normal.woff2",
);
const assets = {
  "/index.html": [path.join(source, "ui/index.html"), "text/html"],
  "/app.css": [path.join(source, "ui/app.css"), "text/css"],
  "/app.js": [path.join(source, "ui/app.js"), "text/javascript"],
  "/space-grotesk.woff2": [font, "font/woff2"],
};
const PATIENCE = 20000;

const listen = (handler) =>
  new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
const origin = (server) => `http://127.0.0.1:${server.address().port}`;

let page_server;
let foreign_server;
const foreign_requests = [];
let context;
let user_data;

before(async () => {
  page_server = await listen((req, res) => {
    const asset = assets[new URL(req.url, "http://x").pathname];
    if (!asset) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": asset[1] }).end(fs.readFileSync(asset[0]));
  });
  foreign_server = await listen((req, res) => {
    foreign_requests.push(req.url);
    const type = req.url.endsWith(".css") ? "text/css" : "text/javascript";
    const body = req.url.endsWith(".css") ? "body{background:red}" : "window.__foreign = true;";
    res.writeHead(200, { "content-type": type, "access-control-allow-origin": "*" }).end(body);
  });
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  page_server?.close();
  foreign_server?.close();
});

// A fresh browser profile per test, with the launch flags the project's CI uses.
beforeEach(async () => {
  user_data = fs.mkdtempSync(path.join(os.tmpdir(), "plumtide-page-"));
  context = await chromium.launchPersistentContext(user_data, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 420, height: 560 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

afterEach(async () => {
  await context?.close();
  fs.rmSync(user_data, { recursive: true, force: true });
});

// Opens the page with a stand-in bridge. `answer(command, args)` gives each invoke's outcome:
// {ok, value}, or a promise of it.
async function open_page({ answer = default_answer } = {}) {
  const page = await context.newPage();
  const calls = [];
  await page.exposeFunction("__answer", async (command, args) => {
    calls.push({ command, args });
    return answer(command, args);
  });
  await page.addInitScript(() => {
    const listeners = {};
    window.__emit = (name, payload) => (listeners[name] || []).forEach((h) => h(payload));
    window.bridge = {
      invoke: (command, args = {}) =>
        window.__answer(command, args).then((r) => (r.ok ? r.value : Promise.reject(r.value))),
      listen: (event, handler) => (listeners[event] ||= []).push(handler),
      ready: () => {},
    };
  });
  await page.goto(`${origin(page_server)}/index.html`);
  return { page, calls };
}

function default_answer(command) {
  if (command === "pairing_state") return { ok: true, value: false };
  return { ok: true, value: null };
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
const view_of = (page) => page.evaluate(() => document.body.dataset.view ?? null);
const has_class = (page, name) => page.evaluate((n) => document.body.classList.contains(n), name);
const text_of = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const wait_for = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: PATIENCE });
const on_code_screen = (page) => wait_for(page, () => document.body.dataset.view === "code");
const hide_calls = (calls) => calls.filter((c) => c.command === "hide_window").length;
// The bridge's calls reach the test asynchronously: wait for a count rather than sleep a guess.
async function until(read, expected) {
  const end = Date.now() + PATIENCE;
  while (read() !== expected && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  return read();
}

test("load: only the mark until pairing_state answers, then the code screen", async () => {
  for (const paired of [true, false]) {
    const state = deferred();
    const { page } = await open_page({
      answer: (command) => (command === "pairing_state" ? state.promise : default_answer(command)),
    });
    assert.equal(await view_of(page), null);
    assert.equal(await page.locator("section:visible").count(), 0);
    assert.ok(await page.locator("svg.mark").isVisible());
    // A view event arriving first selects the screen all the same.
    if (paired) {
      state.resolve({ ok: true, value: true });
    } else {
      await emit(page, "view", "code");
      assert.equal(await view_of(page), "code");
      state.resolve({ ok: true, value: false });
    }
    await on_code_screen(page);
    await wait_for(page, () => document.activeElement?.id === "code");
    assert.equal(await page.locator("#already").isVisible(), paired);
    // The face loads once text uses it; on a slow machine that can finish after the focus.
    await wait_for(page, () => document.fonts.check('600 22px "Space Grotesk"'));
    if (!paired) {
      await page.waitForTimeout(400); // let the screen's rise finish before the picture
      await page.screenshot({ path: path.join(shots, "page-code.png") });
    }
    await page.close();
  }
});

test("load: a screen chosen before pairing_state answers stays", async () => {
  const state = deferred();
  const { page } = await open_page({
    answer: (command) => (command === "pairing_state" ? state.promise : default_answer(command)),
  });
  await emit(page, "paired", "Oficina");
  state.resolve({ ok: true, value: true });
  await wait_for(page, () => !document.getElementById("already").hidden);
  assert.equal(await view_of(page), "paired");
  assert.equal(await text_of(page, "link-name"), "Oficina");
});

test("load: a failed pairing_state selects no screen", async () => {
  const { page } = await open_page({
    answer: (command) => (command === "pairing_state" ? { ok: false, value: "x" } : default_answer(command)),
  });
  await page.waitForTimeout(300);
  assert.equal(await view_of(page), null);
  await emit(page, "view", "paired");
  assert.equal(await view_of(page), "paired");
});

test("code formatting and the pairing button", async () => {
  const { page } = await open_page();
  await on_code_screen(page);
  const field = page.locator("#code");
  const submit = page.locator("#submit");
  await field.pressSequentially("abcd");
  assert.equal(await field.inputValue(), "ABCD");
  assert.ok(await submit.isDisabled());
  await field.pressSequentially("e");
  assert.equal(await field.inputValue(), "ABCD-E");
  const cases = [
    ["abcd-efgh", "ABCD-EFGH", true],
    ["ABCDEFGH", "ABCD-EFGH", true],
    ["abc", "ABC", false],
    ["ABCDEFGHIJ", "ABCD-EFGH", true],
    ["óab-c", "ABC", false],
    ["", "", false],
  ];
  for (const [typed, shown, enabled] of cases) {
    await field.fill(typed);
    assert.equal(await field.inputValue(), shown, typed);
    assert.equal(await submit.isEnabled(), enabled, typed);
  }
});

test("paste with the clipboard allowed fills and focuses the field", async () => {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: origin(page_server) });
  const { page } = await open_page();
  await on_code_screen(page);
  await page.evaluate(() => navigator.clipboard.writeText("wx yz-12 34"));
  await page.locator("#paste").click();
  await wait_for(page, () => document.getElementById("code").value === "WXYZ-1234");
  assert.ok(await page.locator("#submit").isEnabled());
  assert.equal(await page.evaluate(() => document.activeElement.id), "code");
  assert.equal(await text_of(page, "error"), "");

  // Pasting straight into the field formats before the 9-character limit applies.
  await page.evaluate(() => navigator.clipboard.writeText("ab cd ef gh"));
  await page.locator("#code").fill("");
  await page.locator("#code").press("Control+V");
  await wait_for(page, () => document.getElementById("code").value === "ABCD-EFGH");
  assert.ok(await page.locator("#submit").isEnabled());
});

test("paste with the clipboard refused says so without the shake", async () => {
  const { page } = await open_page();
  await on_code_screen(page);
  await page.locator("#paste").click();
  await wait_for(page, () => document.getElementById("error").textContent !== "");
  assert.equal(await text_of(page, "error"), "Não foi possível ler a área de transferência.");
  assert.equal(await has_class(page, "invalid"), false);
});

test("pairing failure shows the message, shakes, and resets the shake", async () => {
  const answer = deferred();
  const { page, calls } = await open_page({
    answer: (command) => (command === "pair" ? answer.promise : default_answer(command)),
  });
  await on_code_screen(page);
  await page.locator("#code").fill("abcdefgh");
  await page.locator("#submit").click();
  await wait_for(page, () => document.getElementById("submit").textContent === "Pareando…");
  assert.ok(await page.locator("#submit").isDisabled());
  assert.deepEqual(calls.find((c) => c.command === "pair").args, { code: "ABCD-EFGH" });

  answer.resolve({ ok: false, value: "Código inválido ou expirado. Gere outro no Plumtide." });
  await wait_for(page, () => document.body.classList.contains("invalid"));
  assert.equal(await text_of(page, "error"), "Código inválido ou expirado. Gere outro no Plumtide.");
  assert.ok(await page.locator("#submit").isEnabled());
  assert.equal(await text_of(page, "submit"), "Parear");
  // The class goes again by itself, so the next failure shakes again; the message stays.
  await wait_for(page, () => !document.body.classList.contains("invalid"));
  assert.equal(await text_of(page, "error"), "Código inválido ou expirado. Gere outro no Plumtide.");
  await page.locator("#code").fill("ABCD-EFG");
  assert.equal(await text_of(page, "error"), "");
});

test("pairing success by Enter shows the paired screen", async () => {
  const { page, calls } = await open_page({
    answer: (command) =>
      command === "pair" ? { ok: true, value: "Oficina do Ana" } : default_answer(command),
  });
  await on_code_screen(page);
  await page.locator("#code").fill("wxyz1234");
  await page.locator("#code").press("Enter");
  await wait_for(page, () => document.body.dataset.view === "paired");
  assert.equal(await text_of(page, "link-name"), "Oficina do Ana");
  assert.deepEqual(calls.find((c) => c.command === "pair").args, { code: "WXYZ-1234" });
  assert.ok(await page.locator("#submit").isDisabled());
  assert.equal(await text_of(page, "submit"), "Parear");
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(shots, "page-paired.png") });

  // Back on the code screen the old code stays, the button disabled until the field is edited.
  await emit(page, "view", "code");
  assert.equal(await page.locator("#code").inputValue(), "WXYZ-1234");
  assert.ok(await page.locator("#submit").isDisabled());
});

test("Enter with an incomplete code does nothing", async () => {
  const { page, calls } = await open_page();
  await on_code_screen(page);
  await page.locator("#code").fill("abc");
  await page.locator("#code").press("Enter");
  await page.waitForTimeout(200);
  assert.equal(calls.filter((c) => c.command === "pair").length, 0);
});

test("pair-error from a URL pairing shows the message and stays red", async () => {
  const { page } = await open_page();
  await on_code_screen(page);
  await emit(page, "pair-error", "O Plumtide recusou o pareamento. Tente de novo.");
  assert.equal(await text_of(page, "error"), "O Plumtide recusou o pareamento. Tente de novo.");
  assert.ok(await has_class(page, "invalid"));
  await page.waitForTimeout(1000); // well past the 400 ms reset of a failed pairing
  assert.ok(await has_class(page, "invalid"));
  await page.locator("#code").pressSequentially("a");
  assert.equal(await has_class(page, "invalid"), false);
  assert.equal(await text_of(page, "error"), "");
});

test("update events", async () => {
  const { page } = await open_page();
  await on_code_screen(page);
  const fill_width = () => page.evaluate(() => document.getElementById("fill").style.width);

  await emit(page, "update-started", "0.3.0");
  assert.equal(await view_of(page), "update");
  assert.equal(await text_of(page, "update-version"), "0.3.0");
  assert.ok(await has_class(page, "indeterminate"));
  assert.equal(await text_of(page, "percent"), "Baixando…");

  await emit(page, "update-progress", -1);
  assert.ok(await has_class(page, "indeterminate"));
  assert.equal(await text_of(page, "percent"), "Baixando…");

  await emit(page, "update-progress", 42.6);
  assert.equal(await has_class(page, "indeterminate"), false);
  assert.equal(await fill_width(), "42.6%");
  assert.equal(await text_of(page, "percent"), "43%");
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(shots, "page-update.png") });

  await emit(page, "update-ready", "0.3.0");
  assert.equal(await text_of(page, "percent"), "Instalando…");
  assert.ok(await has_class(page, "indeterminate"));

  await emit(page, "update-failed", "0.3.0");
  assert.equal(await has_class(page, "indeterminate"), false);
  assert.equal(await text_of(page, "percent"), "Não foi possível atualizar. Tentaremos de novo mais tarde.");
});

test("Escape hides the window except on the update screen; Concluir hides it", async () => {
  const { page, calls } = await open_page();
  await on_code_screen(page);
  const cases = [
    ["code", 1],
    ["paired", 1],
    ["update", 0],
  ];
  for (const [screen, hides] of cases) {
    await emit(page, "view", screen);
    const before = hide_calls(calls);
    await page.keyboard.press("Escape");
    if (hides === 0) await page.waitForTimeout(300);
    assert.equal(await until(() => hide_calls(calls) - before, hides), hides, screen);
  }
  await emit(page, "view", "paired");
  const before = hide_calls(calls);
  await page.locator("#done").click();
  assert.equal(await until(() => hide_calls(calls) - before, 1), 1);
});

test("reduced motion turns the animations off", async () => {
  const { page } = await open_page();
  await page.emulateMedia({ reducedMotion: "reduce" });
  await on_code_screen(page);
  await emit(page, "update-started", "1.0.0");
  const animations = await page.evaluate(() => [
    getComputedStyle(document.querySelector('section[data-view="update"]')).animationName,
    getComputedStyle(document.getElementById("fill")).animationName,
  ]);
  assert.deepEqual(animations, ["none", "none"]);
});

test("the content security policy refuses foreign scripts and styles", async () => {
  const { page } = await open_page();
  await on_code_screen(page);
  const foreign = origin(foreign_server);
  const violations = await page.evaluate(async (from) => {
    const seen = [];
    document.addEventListener("securitypolicyviolation", (e) => seen.push(e.violatedDirective));
    const script = document.createElement("script");
    script.src = `${from}/foreign.js`;
    const inline = document.createElement("script");
    inline.textContent = "window.__inline = true;";
    const style = document.createElement("link");
    style.rel = "stylesheet";
    style.href = `${from}/foreign.css`;
    document.head.append(script, inline, style);
    const both = () => ["script-src", "style-src"].every((k) => seen.some((d) => d.startsWith(k)));
    const end = Date.now() + 5000;
    while (!both() && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 300)); // room for a request that should never come
    return seen;
  }, foreign);
  assert.ok(violations.some((d) => d.startsWith("script-src")), violations.join());
  assert.ok(violations.some((d) => d.startsWith("style-src")), violations.join());
  assert.equal(await page.evaluate(() => window.__foreign ?? null), null);
  assert.equal(await page.evaluate(() => window.__inline ?? null), null);
  assert.deepEqual(foreign_requests, []);
  // Pictures may come from data: addresses.
  const data_image = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(true);
        img.onerror = () => resolve(false);
        img.src =
          "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
      }),
  );
  assert.ok(data_image);
});
