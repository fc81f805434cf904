'use strict';
// The Link's window as a person meets it: the real plumtide-link on the test's X server, its page
// read and driven through the web engine's DevTools port (opened for the test only, through
// QTWEBENGINE_REMOTE_DEBUGGING). The stand-in service answers the claims; a loopback server of the
// test's own holds a claim open, and notes any request a page that got away would make.
//
// Environment: PLUMTIDE_LINK_BINARY (default build/bin), DISPLAY (an X server of its own is
// started when unset), PLUMTIDE_E2E_KEEP=1 keeps the private folders with the Link's logs.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { startService, call, state } = require('../../tools/standin-service/harness');
const s = require('../e2e/support');

const PAGE = 'plumtide-app://link/index.html';
const INVALID_CODE = 'Código inválido ou expirado. Gere outro no Plumtide.';
const PATIENCE = 60000;

const freshCode = () => Array.from({ length: 8 }, () => 'ABCDEFGHJKMNPQRSTUVWXYZ23456789'[crypto.randomInt(31)]).join('');
const pairUrl = (code, server) => `plumtide://pair?${new URLSearchParams({ code, server })}`;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The page's DevTools session: evaluates in the page and sends it input as the window would.
class PageSession {
  static async open(port) {
    const target = await s.waitFor(async () => {
      try {
        const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
        return list.find((t) => t.type === 'page' && t.url === PAGE);
      } catch {
        return null;
      }
    }, { timeoutMs: PATIENCE, what: 'the page on the DevTools port' });
    const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    return new PageSession(ws);
  }

  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.waiting = new Map();
    ws.on('message', (data) => {
      const message = JSON.parse(data);
      const waiter = this.waiting.get(message.id);
      if (!waiter) return;
      this.waiting.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    });
    ws.on('close', () => {
      for (const waiter of this.waiting.values()) waiter.reject(new Error('the DevTools connection closed'));
      this.waiting.clear();
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  async eval(expression) {
    const reply = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (reply.exceptionDetails) {
      throw new Error(`${expression}: ${reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text}`);
    }
    return reply.result.value;
  }

  until(expression, what, timeoutMs = PATIENCE) {
    return s.waitFor(() => this.eval(expression).catch(() => false), { timeoutMs, what });
  }

  text(id) {
    return this.eval(`document.getElementById(${JSON.stringify(id)}).textContent`);
  }

  // The centre of an element, once the screen's entrance has finished moving it.
  async centre(selector) {
    await this.until('document.getAnimations().every((a) => a.playState !== "running")', 'the screen to settle');
    return this.eval(`(() => {
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
  }

  async click(selector) {
    const { x, y } = await this.centre(selector);
    await this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    for (const type of ['mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 });
    }
  }

  async press(key) {
    const codes = { Enter: 13, Backspace: 8 };
    const text = key === 'Enter' ? '\r' : undefined;
    await this.send('Input.dispatchKeyEvent', {
      type: text ? 'keyDown' : 'rawKeyDown', key, code: key, windowsVirtualKeyCode: codes[key], text,
    });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code: key, windowsVirtualKeyCode: codes[key] });
  }

  type(text) {
    return this.send('Input.insertText', { text });
  }

  // A command to the Link and its answer: both directions of the bridge work.
  bridgeAnswers() {
    return this.eval('window.bridge.invoke("pairing_state").then((paired) => typeof paired === "boolean")');
  }

  close() {
    this.ws.close();
  }
}

// A loopback HTTP server that keeps every request it gets; claims wait until the test answers them.
async function startHolder() {
  const requests = [];
  const held = [];
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    if (req.url === '/links/claim') {
      req.resume();
      held.push(res);
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' }).end('<title>not the Link</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    claims: () => requests.filter((r) => r === 'POST /links/claim').length,
    answerClaims(status, body) {
      for (const res of held.splice(0)) {
        res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(body));
      }
    },
    stop() {
      for (const res of held.splice(0)) res.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

let display;
let xvfb;
let xvfbDir;
let svc;
let holder;

before(async () => {
  display = process.env.DISPLAY;
  if (!display) {
    xvfbDir = fs.mkdtempSync(path.join(os.tmpdir(), 'plumtide-window-x-'));
    xvfb = await s.startXvfb(path.join(xvfbDir, 'xvfb.log'));
    display = xvfb.display;
  }
  svc = await startService(['--quiet']);
  holder = await startHolder();
});

after(async () => {
  await holder?.stop();
  await svc?.stop();
  if (xvfb) await s.stopProgram(xvfb);
  if (xvfbDir) fs.rmSync(xvfbDir, { recursive: true, force: true });
});

// One Link in a private home, its DevTools port open to the test (its window helper inherits the
// setting and serves the page there).
async function startLink(prefix, args, { hostname, settings } = {}) {
  const dirs = s.privateRoot(prefix);
  if (settings) {
    fs.mkdirSync(dirs.settingsDir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(dirs.settingsFile, JSON.stringify(settings, null, 1));
  }
  const env = s.linkEnv(dirs, display, { hostname });
  // The X server of xvfb-run admits only holders of its cookie.
  if (process.env.XAUTHORITY && display === process.env.DISPLAY) env.XAUTHORITY = process.env.XAUTHORITY;
  const port = await freePort();
  const program = s.startProgram(s.LINK, args, {
    env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
    log: dirs.log('link'),
  });
  const link = { dirs, env, program, port, page: null, failed: false };
  const ended = program.exited.then(({ code, signal }) => {
    throw new Error(`the Link ended (${code ?? signal}): ${fs.readFileSync(dirs.log('link'), 'utf8').slice(-2000)}`);
  });
  ended.catch(() => {});
  try {
    link.page = await Promise.race([PageSession.open(port), ended]);
  } catch (err) {
    link.failed = true;
    await stopLink(link);
    throw err;
  }
  return link;
}

async function stopLink(link) {
  if (!link) return;
  link.page?.close();
  await s.stopProgram(link.program);
  if (process.env.PLUMTIDE_E2E_KEEP === '1' || link.failed) {
    console.log(`# private folder and logs kept in ${link.dirs.root}`);
  } else {
    fs.rmSync(link.dirs.root, { recursive: true, force: true });
  }
}

// A later start of the same user's Link: its arguments go to the running one.
async function secondStart(link, args) {
  const program = s.startProgram(s.LINK, args, { env: link.env, log: link.dirs.log('second-start') });
  const { code } = await s.within(program.exited, PATIENCE) ?? {};
  assert.equal(code, 0, 'the second start hands over and ends');
}

// Keeps a failed Link's logs for a person to read.
const step = (link, name, fn) => it(name, async () => {
  try {
    await fn(link());
  } catch (err) {
    if (link()) link().failed = true;
    throw err;
  }
});

describe('a first start whose pairing URL fails, then the window in use', () => {
  let link;
  const current = () => link;

  before(async () => {
    // The stored address is the holder's, so that a pairing started on the page waits there.
    link = await startLink('plumtide-window-', [pairUrl(freshCode(), `${svc.url}/`)], {
      hostname: 'janela de teste',
      settings: { server: `${holder.url}/`, terms: {} },
    });
  });
  after(() => stopLink(link));

  step(current, 'the page shows the claim error on the code screen, in a shown window', async ({ page }) => {
    await page.until(`document.getElementById('error').textContent === ${JSON.stringify(INVALID_CODE)}`,
      'the pairing error on the page');
    assert.equal(await page.eval('document.body.dataset.view'), 'code');
    assert.equal(await page.eval('document.body.classList.contains("invalid")'), true);
    await s.waitFor(() => s.linkWindow(display)?.viewable, { timeoutMs: PATIENCE, what: 'the window to be shown' });
  });

  step(current, 'the paste button pastes the X clipboard, formatted', async ({ page }) => {
    const xclip = spawn('xclip', ['-selection', 'clipboard', '-quiet'], {
      env: { ...process.env, DISPLAY: display },
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    try {
      xclip.stdin.end('wxyz1234');
      await s.waitFor(() => {
        try {
          return execFileSync('xclip', ['-selection', 'clipboard', '-o'], {
            env: { ...process.env, DISPLAY: display },
            stdio: ['ignore', 'pipe', 'ignore'],
          }).toString() === 'wxyz1234';
        } catch {
          return false;
        }
      }, { timeoutMs: PATIENCE, what: 'the clipboard to hold the code' });
      await page.click('#paste');
      await page.until('document.getElementById("code").value === "WXYZ-1234"', 'the pasted code');
      assert.equal(await page.text('error'), '');
      assert.equal(await page.eval('document.activeElement.id'), 'code');
      assert.equal(await page.eval('document.getElementById("submit").disabled'), false);
    } finally {
      xclip.kill();
    }
  });

  step(current, 'editing in the middle of the code keeps the caret in place', async ({ page }) => {
    // [field before, caret, what is typed, field after, caret after]
    const cases = [
      ['ABCD-EFG', 2, 'x', 'ABXC-DEFG', 3],
      ['ABCD-EFG', 6, 'z', 'ABCD-EZFG', 7],
      ['ABC', 1, '9', 'A9BC', 2],
      ['ABCD-EFGH', 7, 'Backspace', 'ABCD-EGH', 6],
      ['ABCD-EFGH', 1, 'Backspace', 'BCDE-FGH', 0],
      ['ABCD', 2, '-', 'ABCD', 2],
      ['ABCD-EFG', 3, 'Ç', 'ABCD-EFG', 3],
    ];
    for (const [start, caret, key, value, after] of cases) {
      await page.eval(`(() => {
        const field = document.getElementById('code');
        field.value = ${JSON.stringify(start)};
        field.focus();
        field.setSelectionRange(${caret}, ${caret});
      })()`);
      if (key === 'Backspace') await page.press(key);
      else await page.type(key);
      const seen = await page.eval('(({ value, selectionStart, selectionEnd }) => ({ value, selectionStart, selectionEnd }))(document.getElementById("code"))');
      assert.deepEqual(seen, { value, selectionStart: after, selectionEnd: after }, `${key} at ${caret} of ${start}`);
    }
  });

  step(current, 'a second pairing does not start while one runs', async ({ page }) => {
    await page.eval(`(() => {
      const field = document.getElementById('code');
      field.value = '';
      field.focus();
    })()`);
    await page.type('wxyz1234');
    assert.equal(await page.eval('document.getElementById("code").value'), 'WXYZ-1234');
    await page.click('#submit');
    await s.waitFor(() => holder.claims() === 1, { timeoutMs: PATIENCE, what: 'the claim at the holder' });
    assert.equal(await page.text('submit'), 'Pareando…');

    // Editing back to a whole code, then Enter and the button, while the claim waits.
    await page.eval('document.getElementById("code").focus()');
    await page.press('Backspace');
    await page.type('5');
    assert.equal(await page.eval('document.getElementById("code").value'), 'WXYZ-1235');
    assert.equal(await page.eval('document.getElementById("submit").disabled'), true);
    await page.press('Enter');
    await page.click('#submit');
    // Commands reach the Link in order: once this one is answered, any pairing asked for before
    // it has started its claim, which comes to the holder on loopback at once.
    assert.equal(await page.bridgeAnswers(), true);
    // Nothing to wait for when all is well: a short grace for a claim that should never come.
    await s.sleep(1000);
    assert.equal(holder.claims(), 1);

    holder.answerClaims(400, { error: 'invalid_code', message: 'no such code' });
    await page.until(`document.getElementById('error').textContent === ${JSON.stringify(INVALID_CODE)}`,
      'the claim error on the page');
    assert.equal(await page.text('submit'), 'Parear');
    assert.equal(await page.eval('document.getElementById("submit").disabled'), false);
    assert.equal(holder.claims(), 1);
  });

  // Both directions of the bridge, after the page tried to leave: a command answered, and an
  // event of the Link's (a pairing URL's failure) shown.
  const pageAndBridgeInPlace = async (page, link) => {
    assert.equal(await page.bridgeAnswers(), true);
    await page.eval('document.getElementById("error").textContent = ""');
    await secondStart(link, [pairUrl(freshCode(), `${svc.url}/`)]);
    await page.until(`document.getElementById('error').textContent === ${JSON.stringify(INVALID_CODE)}`,
      'the pairing error on the page');
    // Checked last: a navigation under way would have ended by now.
    assert.equal(await page.eval('location.href'), PAGE);
    assert.equal(await page.eval('document.getElementById("paste") !== null'), true);
  };

  step(current, 'navigations started by the page are refused', async (link) => {
    const { page } = link;
    const outside = path.join(link.dirs.root, 'outside.html');
    fs.writeFileSync(outside, '<title>not the Link</title>');
    const cases = [
      ['location.href', `location.href = "${holder.url}/by-location"`],
      ['a file URL', `location.assign(${JSON.stringify(`file://${outside}`)})`],
      ['a link', `(() => { const a = document.createElement('a'); a.href = "${holder.url}/by-link"; document.body.append(a); a.click(); })()`],
      ['a form', `(() => { const f = document.createElement('form'); f.method = 'post'; f.action = "${holder.url}/by-form"; document.body.append(f); f.submit(); })()`],
      ['a new window', `void window.open("${holder.url}/by-window")`],
      ['a data URL', 'location.href = "data:text/html,<title>not the Link</title>"'],
    ];
    for (const [what, script] of cases) {
      await page.eval(script);
      await pageAndBridgeInPlace(page, link).catch((err) => {
        err.message = `after ${what}: ${err.message}`;
        throw err;
      });
    }
    assert.deepEqual(holder.requests.filter((r) => !r.endsWith('/links/claim')), []);
  });

  step(current, 'a drop on the window loads nothing and types nothing', async (link) => {
    const { page } = link;
    const dropped = `${holder.url}/by-drop`;
    const data = {
      items: [{ mimeType: 'text/uri-list', data: dropped }, { mimeType: 'text/plain', data: dropped }],
      dragOperationsMask: 1 | 2 | 16,
    };
    await page.eval('document.getElementById("code").value = "ABCD"');
    for (const target of ['h1', '#code']) {
      const { x, y } = await page.centre(target);
      for (const type of ['dragEnter', 'dragOver', 'drop']) {
        await page.send('Input.dispatchDragEvent', { type, x, y, data });
      }
      await pageAndBridgeInPlace(page, link).catch((err) => {
        err.message = `after a drop on ${target}: ${err.message}`;
        throw err;
      });
      assert.equal(await page.eval('document.getElementById("code").value'), 'ABCD');
    }
    assert.deepEqual(holder.requests.filter((r) => !r.endsWith('/links/claim')), []);
  });

  step(current, 'a second start with a pairing URL shows the paired screen', async (link) => {
    const { page } = link;
    const code = freshCode();
    await call(svc.url, '/test/codes', { code });
    await secondStart(link, [pairUrl(code, `${svc.url}/`)]);
    await page.until('document.body.dataset.view === "paired"', 'the paired screen');
    assert.equal(await page.text('link-name'), 'janela de teste');
  });
});

describe('a first start whose pairing URL succeeds', () => {
  let link;
  const current = () => link;

  before(async () => {
    const code = freshCode();
    await call(svc.url, '/test/codes', { code });
    link = await startLink('plumtide-window-ok-', [pairUrl(code.toLowerCase(), `${svc.url}/`)], {
      hostname: 'oficina do teste',
    });
  });
  after(() => stopLink(link));

  step(current, 'the page shows the paired screen with the link name', async ({ page }) => {
    await page.until('document.body.dataset.view === "paired"', 'the paired screen');
    assert.equal(await page.text('link-name'), 'oficina do teste');
    await s.waitFor(() => s.linkWindow(display)?.viewable, { timeoutMs: PATIENCE, what: 'the window to be shown' });
  });

  step(current, 'a window helper killed while shown costs the window only, and the next show starts another', async (link) => {
    const open = async () => (await state(svc.url)).connections.filter((c) => c.open && c.closedAt === null).map((c) => c.id);
    await s.waitFor(async () => (await open()).length === 1, { timeoutMs: PATIENCE, what: 'the Link connected' });
    const connected = await open();
    const helper = s.descendants(link.program.pid).find((p) => p.comm === 'plumtide-window');
    assert.ok(helper, 'a window helper below the Link');
    link.page.close();
    process.kill(helper.pid, 'SIGKILL');
    await s.waitFor(() => !s.linkWindow(display)?.viewable, { timeoutMs: PATIENCE, what: 'the window to go' });
    await s.waitFor(() => !s.descendants(link.program.pid).some((p) => p.pid === helper.pid),
      { timeoutMs: PATIENCE, what: 'the killed helper to be reaped' });
    assert.notEqual(s.procStat(link.program.pid)?.state ?? 'Z', 'Z', 'the Link runs on');
    assert.deepEqual(await open(), connected);

    // A pairing URL's failure shows the window again, from a new helper, with the paired name
    // told before the crash replaced by the failure on the code screen.
    await secondStart(link, [pairUrl(freshCode(), `${svc.url}/`)]);
    link.page = await PageSession.open(link.port);
    await link.page.until(`document.getElementById('error').textContent === ${JSON.stringify(INVALID_CODE)}`,
      'the pairing error on the new page');
    assert.equal(await link.page.eval('document.body.dataset.view'), 'code');
    await s.waitFor(() => s.linkWindow(display)?.viewable, { timeoutMs: PATIENCE, what: 'the window shown again' });
    const now = s.descendants(link.program.pid).filter((p) => p.comm === 'plumtide-window');
    assert.equal(now.length, 1);
    assert.notEqual(now[0].pid, helper.pid);
    assert.deepEqual(await open(), connected);
  });
});
