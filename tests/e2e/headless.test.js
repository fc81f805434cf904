'use strict';
// End to end, without a desktop: the real plumtide-linkd, the stand-in Plumtide service and simulated
// printers. The headless Link is given a printer's address by `hosts set`, paired by code, and relays the
// cameras (one printer reached through the hosts entry, one through its announcements, and, as root, one
// RTSPS camera through FFmpeg); a second Link on the same folder is refused; SIGTERM stops it with every
// child; and a revoke (4401, then 4410 after pairing again by URL) makes it forget its token and exit 3.
//
// Environment: PLUMTIDE_LINKD_BINARY (default build/bin/plumtide-linkd), PLUMTIDE_SIM_PRINTER,
// PLUMTIDE_E2E_KEEP=1 keeps the private folder with every program's log.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { startService, call, state } = require('../../tools/standin-service/harness');
const s = require('./support');
const { LINKD, linkdEnv, linkd } = require('../linkd/support');

const LINK_NAME = 'headless bench';
const net2 = 64 + (process.pid % 128);
const net3 = 1 + crypto.randomInt(250);
const address = (n) => `127.${net2}.${net3}.${n}`;
const tag = String(process.pid % 100000).padStart(5, '0');

// A: TLS picture stream, reached through the hosts entry. B: TLS picture stream, found by its
// announcements. C: an RTSPS camera, so FFmpeg runs as the Link's child (port 322 needs root).
const A = { id: 'prn_açude', serial: `01S00C00000${tag}`, code: '12345678', model: 'C11', addr: address(1) };
const B = { id: 'prn_corner', serial: `03900D00000${tag}`, code: '87654321', model: 'N2S', addr: address(2) };
const C = { id: 'prn_x1', serial: `00M00A00000${tag}`, code: '24681357', model: 'BL-P001', addr: address(3) };
const withRtsps = process.getuid() === 0;
const printers = withRtsps ? [A, B, C] : [A, B];

const freshCode = () => Array.from({ length: 8 }, () => '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'[crypto.randomInt(36)]).join('');

describe('plumtide-linkd end to end', () => {
  const dirs = s.privateRoot('plumtide-linkd-e2e-');
  const settingsDir = path.join(dirs.root, 'state');
  const tokenFile = path.join(settingsDir, 'link-token');
  const settingsFile = path.join(settingsDir, 'settings.json');
  const programs = [];
  const env = linkdEnv(dirs, { hostname: `  ${LINK_NAME}\t` });
  const withDir = (args) => [...args, '--settings-dir', settingsDir];
  let svc;
  let rtspsListener;
  const rtspsSockets = new Set();
  const run = s.keptOnFailure(dirs);
  const { step } = run;

  before(async () => {
    svc = await startService(['--quiet', ...printers.map((p) =>
      ['--printer', `printerId=${p.id},serial=${p.serial},accessCode=${p.code},model=${p.model}`]).flat()]);
    const sims = [
      [A, ['--no-announce']],
      [B, ['--announce-to', '127.255.255.255', '--announce-every', '1000']],
    ];
    for (const [p, extra] of sims) {
      const log = dirs.log(`printer-${p.serial}`);
      programs.push(s.startProgram(s.SIM_PRINTER, ['--serial', p.serial, '--model', p.model,
        '--access-code', p.code, '--listen', p.addr, ...extra], { log }));
      await s.logLine(log, /^listening /m);
    }
    if (withRtsps) {
      // Accepts the camera connection and stays silent, so FFmpeg waits on it as on a slow printer.
      rtspsListener = net.createServer((socket) => {
        rtspsSockets.add(socket);
        socket.resume();
        socket.on('error', () => {});
        socket.on('close', () => rtspsSockets.delete(socket));
      });
      await new Promise((resolve, reject) => {
        rtspsListener.once('error', reject);
        rtspsListener.listen(322, C.addr, resolve);
      });
    }
  });

  after(async () => {
    for (const socket of rtspsSockets) socket.destroy();
    rtspsListener?.close();
    for (const p of programs.reverse()) await s.stopProgram(p);
    await svc?.stop();
    run.cleanUp();
  });

  const serviceUntil = (predicate, timeoutMs, what) => s.waitFor(async () => {
    const now = await state(svc.url);
    return predicate(now) && now;
  }, { timeoutMs, what });

  const startRun = (name, extraEnv = {}) => {
    const child = s.startProgram(LINKD, withDir(['run']), { env: { ...env, ...extraEnv }, log: dirs.log(name) });
    programs.push(child);
    return child;
  };
  const logText = (name) => (fs.existsSync(dirs.log(name)) ? fs.readFileSync(dirs.log(name), 'utf8') : '');

  let firstLink;
  let run1;

  step('hosts set and pair by code store the files the tray Link stores', async () => {
    const hosts = [[A.serial, A.addr], ...(withRtsps ? [[C.serial, C.addr]] : [])];
    for (const [serial, addr] of hosts) {
      const r = linkd(withDir(['hosts', 'set', serial, addr]), env);
      assert.equal(r.code, 0, r.stderr);
    }
    const code = freshCode();
    await call(svc.url, '/test/codes', { code });
    const typed = `${code.slice(0, 4)}-${code.slice(4)}`.toLowerCase();
    const r = linkd(withDir(['pair', typed, '--server', `${svc.url}/`]), env);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, `${LINK_NAME}\n`);

    const st = await state(svc.url);
    assert.equal(st.claims.length, 1);
    assert.equal(st.claims[0].body, JSON.stringify({ code, name: LINK_NAME }));
    assert.deepEqual(st.claims[0].problems, []);
    [firstLink] = st.links;
    assert.equal(fs.readFileSync(tokenFile, 'utf8'), firstLink.token);
    assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
    assert.equal(fs.statSync(settingsDir).mode & 0o777, 0o700);
    // The exact rendering of the tray Link, hosts in serial order.
    const entries = hosts.sort(([x], [y]) => (x < y ? -1 : 1)).map(([k, v]) => `    "${k}": "${v}"`);
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), [
      '{',
      `  "server": "${svc.url}/",`,
      '  "terms": {',
      '    "accepted_version": null,',
      '    "accepted_at_unix": null',
      '  },',
      '  "hosts": {',
      entries.join(',\n'),
      '  }',
      '}',
    ].join('\n'));

    const status = linkd(withDir(['status']), env);
    assert.equal(status.code, 0, status.stderr);
    assert.match(status.stdout, /^paired: yes$/m);
    assert.match(status.stdout, new RegExp(`^service: ${svc.url}/$`, 'm'));
    assert.match(status.stdout, /^running: no$/m);
    assert.match(status.stdout, new RegExp(`^  ${A.serial} ${A.addr.replace(/\./g, '\\.')}$`, 'm'));
  });

  step('run connects and relays the cameras; every change is one timestamped log line', async () => {
    run1 = startRun('run1');
    const st = await serviceUntil((now) => [A, B].every((p) => now.cameras[p.id]?.frames.count >= 10), 120000,
      'pictures from both TLS printers');
    const conn = st.connections.find((c) => c.open);
    assert.equal(conn.headers.authorization, `Bearer ${firstLink.token}`);
    assert.equal(conn.path, '/ws/link');
    assert.deepEqual(st.rejected, []);
    assert.deepEqual(conn.problems, []);
    for (const p of [A, B]) {
      assert.deepEqual(st.cameras[p.id].states.map((x) => x.state).slice(0, 2), ['connecting', 'live'], p.id);
    }
    const lines = logText('run1').trim().split('\n');
    const stamp = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ /;
    assert.ok(lines.every((l) => stamp.test(l)), lines.join('\n'));
    const events = lines.map((l) => l.replace(stamp, ''));
    assert.equal(events.filter((e) => e === 'status: connected').length, 1, events.join('\n'));
    for (const p of [A, B]) {
      const mine = events.filter((e) => e.startsWith(`camera ${p.id}: `));
      assert.deepEqual(mine.slice(0, 2), [`camera ${p.id}: connecting`, `camera ${p.id}: live`], events.join('\n'));
    }
  });

  step('a second Link on the same settings folder says so and stops', async () => {
    const r = linkd(withDir(['run']), env);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /another Plumtide Link is using the settings folder/);
    const status = linkd(withDir(['status']), env);
    assert.match(status.stdout, /^running: yes$/m);
    assert.equal(run1.exitCode, null);
  });

  step('SIGTERM stops the relays and FFmpeg and exits 0', async () => {
    if (withRtsps) {
      await s.waitFor(() => rtspsSockets.size > 0 && s.descendants(run1.pid).some((p) => p.comm === 'ffmpeg'),
        { timeoutMs: 90000, what: 'an FFmpeg child connected to the RTSPS printer' });
    }
    const below = s.descendants(run1.pid);
    assert.equal(below.some((p) => p.comm === 'ffmpeg'), withRtsps, below.map((p) => p.comm).join(', '));
    const t0 = Date.now();
    run1.kill('SIGTERM');
    const ended = await s.within(run1.exited, 30000);
    console.log(`# exited ${Date.now() - t0} ms after SIGTERM`);
    assert.deepEqual(ended, { code: 0, signal: null });
    // Nothing it started is left, not even reparented.
    assert.deepEqual(below.filter(s.stillRunning).map((p) => `${p.comm} ${p.pid}`), []);
    await s.waitFor(() => rtspsSockets.size === 0, { timeoutMs: 30000, what: 'the RTSPS connection to close' });
    for (const p of [A, B]) {
      const log = dirs.log(`printer-${p.serial}`);
      const count = (word) => fs.readFileSync(log, 'utf8').split('\n').filter((l) => l === word).length;
      await s.waitFor(() => count('closed') === count('accepted'), { timeoutMs: 30000, what: `streams of ${p.id} closed` });
    }
    assert.match(logText('run1'), /stopping on SIGTERM\n.*stopped\n$/);
    assert.equal(fs.readFileSync(tokenFile, 'utf8'), firstLink.token, 'a stop keeps the pairing');
  });

  // The service refuses the Link with either code: the token goes, the address stays, and the exit code
  // tells a service manager not to restart it. The second pairs again by URL first.
  // JOURNAL_STREAM names the log file itself (stderr is the journal), or a file that is not stderr (an
  // inherited value after stderr was redirected): only the first drops the Link's own timestamps.
  const rejections = [
    { close: 4401, pairByUrl: false, journal: true },
    { close: 4410, pairByUrl: true, journal: false },
  ];
  for (const { close, pairByUrl, journal } of rejections) {
    step(`a revoke with ${close} makes run forget the token and exit 3`, async () => {
      await call(svc.url, '/test/reset', {});
      if (pairByUrl) {
        const code = freshCode();
        await call(svc.url, '/test/codes', { code });
        const url = `plumtide://pair?${new URLSearchParams({ code: code.toLowerCase(), server: svc.url })}`;
        const r = linkd(['--settings-dir', settingsDir, 'pair', url], env);
        assert.equal(r.code, 0, r.stderr);
        assert.equal(r.stdout, `${LINK_NAME}\n`);
      }
      const token = fs.readFileSync(tokenFile, 'utf8');
      const name = `run-${close}`;
      const log = dirs.log(name);
      fs.writeFileSync(log, '');
      const named = fs.statSync(journal ? log : settingsFile);
      const child = startRun(name, { JOURNAL_STREAM: `${named.dev}:${named.ino}` });
      const st = await serviceUntil((now) => now.connections.some((c) => c.open), 60000, 'the connection');
      assert.equal(st.connections.find((c) => c.open).headers.authorization, `Bearer ${token}`);
      await call(svc.url, '/test/revoke', { code: close });
      const ended = await s.within(child.exited, 60000);
      assert.deepEqual(ended, { code: 3, signal: null }, logText(name));
      assert.ok(!fs.existsSync(tokenFile), 'link-token removed');
      assert.match(fs.readFileSync(settingsFile, 'utf8'), new RegExp(`"server": "${svc.url}/?"`));
      const lines = logText(name).trim().split('\n');
      if (journal) {
        // The journal stamps lines itself: only the priority prefix.
        assert.ok(lines.every((l) => /^<[346]>[a-z]/.test(l)), lines.join('\n'));
        assert.ok(lines.includes('<6>status: connected'), lines.join('\n'));
        assert.match(lines.at(-1), /^<3>the service refused this Link/);
      } else {
        assert.match(lines.at(-1), /Z the service refused this Link; its link token is forgotten/);
      }
      // No second connection attempt after the refusal.
      assert.equal((await state(svc.url)).connections.length, st.connections.length);
      // Not paired any more: run says so at once, with the same exit code.
      const again = linkd(withDir(['run']), env);
      assert.equal(again.code, 3);
      assert.match(again.stderr, /not paired/);
    });
  }
});
