'use strict';
// Service addresses through the real plumtide-link: each is handed over in a pairing URL and is
// either refused at pairing with its message on the page, or paired and then connected to the
// same loopback stand-in service that answered the claim, at the path the address names, and
// still paired a few seconds later. The page is read through the web engine's DevTools port
// (opened for the test only, through QTWEBENGINE_REMOTE_DEBUGGING).
//
// Environment: PLUMTIDE_LINK_BINARY (default build/bin), PLUMTIDE_E2E_KEEP=1 keeps the private
// folder with the Link's log.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const WebSocket = require('ws');
const { startService, call, state } = require('../../tools/standin-service/harness');
const s = require('./support');

const PAGE = 'plumtide-app://link/index.html';
const PATIENCE = 60000;
const NEEDS_HTTPS = 'o servidor precisa ser https';
const INVALID = 'endereço inválido';
const NOT_PLUMTIDE = 'este endereço não é um servidor do Plumtide';

const freshCode = () => Array.from({ length: 8 }, () => 'ABCDEFGHJKMNPQRSTUVWXYZ23456789'[crypto.randomInt(31)]).join('');
// Percent-encoded, so that a space in an address is not left to a "+" reading.
const pairUrl = (code, server) => `plumtide://pair?code=${code}&server=${encodeURIComponent(server)}`;
const hasIpv6Loopback = Object.values(os.networkInterfaces()).flat().some((i) => i.address === '::1');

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

// Evaluates an expression in the Link's page; a new DevTools connection each time, since a
// failed pairing may show the window from a new helper.
async function pageEval(port, expression) {
  const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const target = list.find((t) => t.type === 'page' && t.url === PAGE);
  if (!target) return undefined;
  const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
  try {
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    const reply = await new Promise((resolve, reject) => {
      ws.once('message', (data) => resolve(JSON.parse(data)));
      ws.once('close', () => reject(new Error('the DevTools connection closed')));
      ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
    });
    return reply.result?.result?.value;
  } finally {
    ws.close();
  }
}

// The view and the error line the page shows.
const pageShows = (port) => pageEval(port,
  'JSON.stringify({ view: document.body.dataset.view, error: document.getElementById("error").textContent })')
  .then((text) => (text ? JSON.parse(text) : null), () => null);

describe('service addresses from pairing to the connection', () => {
  const dirs = s.privateRoot('plumtide-e2e-addr-');
  const programs = [];
  let xvfb;
  let svc;
  let env;
  let link;
  let port;
  const run = s.keptOnFailure(dirs);
  const { step } = run;

  before(async () => {
    xvfb = await s.startXvfb(dirs.log('xvfb'));
    programs.push(xvfb);
    svc = await startService(['--quiet']);
    env = s.linkEnv(dirs, xvfb.display);
    port = await freePort();
    env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
  });

  after(async () => {
    for (const p of programs.reverse()) await s.stopProgram(p);
    await svc?.stop();
    run.cleanUp();
  });

  // The first row starts the Link; every later one is a second start that hands its URL over.
  const handOver = async (url) => {
    if (!link) {
      link = s.startProgram(s.LINK, [url], { env, log: dirs.log('link') });
      programs.push(link);
      return;
    }
    const program = s.startProgram(s.LINK, [url], { env, log: dirs.log('second-start') });
    const ended = await s.within(program.exited, PATIENCE);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the second start hands over and ends');
  };

  const tokenNow = () => (fs.existsSync(dirs.tokenFile) ? fs.readFileSync(dirs.tokenFile, 'utf8') : null);

  // Each refused row follows a paired one, so that the page's error line is this row's own.
  const rows = (P) => [
    { server: `http://127.0.0.1:${P}/base/?x=1#f`, target: '/base/ws/link' },
    { server: `http://127.0.0.2:${P}/`, refused: NEEDS_HTTPS },
    { server: `http://127.0.0.1:${P}/a b/`, target: '/a%20b/ws/link' },
    { server: `http://user@127.0.0.1:${P}/`, refused: INVALID },
    { server: `HTTP://127.0.0.1:${P}\\ç\\`, target: '/%C3%A7/ws/link' },
    { server: 'https://evil.example/', refused: NOT_PLUMTIDE },
    { server: `http://0x7f.1:${P}/a/%2e%2e/b//`, target: '/b/ws/link' },
    ...(hasIpv6Loopback ? [{ server: `http://[::1]:${P}/v6/`, target: '/v6/ws/link', host: `[::1]:${P}` }] : []),
  ];

  step('each address is refused at pairing with its message, or pairs and stays connected where the claim went', async () => {
    const P = new URL(svc.url).port;
    for (const row of rows(P)) {
      const what = JSON.stringify(row.server);
      const code = freshCode();
      await call(svc.url, '/test/codes', { code });
      const before = await state(svc.url);
      const tokenBefore = tokenNow();
      await handOver(pairUrl(code, row.server));

      if (row.refused) {
        await s.waitFor(async () => {
          const shown = await pageShows(port);
          return shown?.view === 'code' && shown.error === row.refused;
        }, { timeoutMs: PATIENCE, what: `the refusal of ${what} on the page` });
        const after = await state(svc.url);
        assert.equal(after.claims.length, before.claims.length, `${what}: no claim`);
        // The pairing in place is kept, and so is its connection.
        assert.equal(tokenNow(), tokenBefore, what);
        assert.equal(after.connections.filter((c) => c.open).length, 1, what);
        continue;
      }

      const st = await s.waitFor(async () => {
        const now = await state(svc.url);
        const paired = now.links.find((l) => l.code === code);
        return paired && now.connections.some((c) => c.open && c.linkId === paired.linkId) && now;
      }, { timeoutMs: PATIENCE, what: `the connection paired by ${what}` });
      const paired = st.links.find((l) => l.code === code);
      const claim = st.claims.at(-1);
      assert.equal(claim.path, '/links/claim', what);
      const host = row.host ?? `127.0.0.1:${P}`;
      assert.equal(claim.headers.host, host, what);
      const conn = st.connections.find((c) => c.open && c.linkId === paired.linkId);
      assert.equal(conn.path, row.target, what);
      assert.equal(conn.headers.host, host, what);
      assert.equal(conn.headers.authorization, `Bearer ${paired.token}`, what);
      await s.waitFor(async () => (await pageShows(port))?.view === 'paired',
        { timeoutMs: PATIENCE, what: `the paired screen after ${what}` });
      assert.equal(JSON.parse(fs.readFileSync(dirs.settingsFile, 'utf8')).server, row.server, what);

      // Still paired a few seconds on: not forgotten, no second attempt, the same connection up.
      await s.sleep(3000);
      assert.equal(tokenNow(), paired.token, what);
      const later = await state(svc.url);
      const mine = later.connections.filter((c) => c.linkId === paired.linkId);
      assert.deepEqual(mine.map((c) => [c.id, c.open]), [[conn.id, true]], what);
      assert.equal(later.connections.filter((c) => c.open).length, 1, `${what}: the previous connection closed`);
    }
  });

  step('a restart reads the stored address as pairing did', async () => {
    const last = rows(new URL(svc.url).port).filter((r) => !r.refused).at(-1);
    const token = tokenNow();
    const before = (await state(svc.url)).connections.length;
    await s.stopProgram(link);
    link = s.startProgram(s.LINK, [], { env, log: dirs.log('link-again') });
    programs.push(link);
    const st = await s.waitFor(async () => {
      const now = await state(svc.url);
      return now.connections.length > before && now.connections.some((c) => c.open) && now;
    }, { timeoutMs: PATIENCE, what: 'the connection after the restart' });
    const conn = st.connections.find((c) => c.open);
    assert.equal(conn.path, last.target);
    assert.equal(conn.headers.authorization, `Bearer ${token}`);
    await s.sleep(3000);
    assert.equal(tokenNow(), token);
    assert.ok((await state(svc.url)).connections.find((c) => c.id === conn.id).open);
  });
});
