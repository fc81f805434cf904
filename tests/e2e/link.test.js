'use strict';
// End to end: the real plumtide-link in a private home on a virtual X server, the stand-in Plumtide
// service and simulated printers. The Link is paired by a plumtide:// URL on its command line, as a
// browser hands it over; it relays two printers' TLS picture streams (one reached through a hand-written
// hosts entry, one through its announcement on the discovery port) and runs FFmpeg for a third
// printer's RTSPS camera; then the service revokes it, a second start pairs it again, and a third
// start pairs it with a second stand-in service while it is connected. The tray is read from the
// test's own session bus, where a StatusNotifier watcher of the test's makes the Link show its icon.
//
// Environment: PLUMTIDE_LINK_BINARY, PLUMTIDE_SIM_PRINTER (default build/bin), PLUMTIDE_SCREENSHOT_DIR
// (default build/screenshots), PLUMTIDE_E2E_KEEP=1 keeps the private folder with every program's log.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startService, call, state } = require('../../tools/standin-service/harness');
const s = require('./support');

const SHOTS = process.env.PLUMTIDE_SCREENSHOT_DIR || path.join(s.BUILD, 'screenshots');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const LINK_NAME = 'e2e bancada';
const TRAY_CONNECTED = 'Plumtide Link: conectado';
const TRAY_UNPAIRED = 'Plumtide Link: não pareado';

// Loopback addresses of this run's printers, so that a demo or another run elsewhere on this
// machine (its printers also serve port 6000) does not answer for ours.
const net2 = 64 + (process.pid % 128);
const net3 = 1 + crypto.randomInt(250);
const address = (n) => `127.${net2}.${net3}.${n}`;
const tag = String(process.pid % 100000).padStart(5, '0');

// A: TLS picture stream, reached through the settings' hosts entry, and faster than the Link may relay.
// B: TLS picture stream, found by its announcements. C: a model with an RTSPS camera, relayed by FFmpeg.
// The printer ids hold non-ASCII letters: a frame carries the id's length in bytes, not in characters.
const A = { id: 'prn_açude', serial: `01S00C00000${tag}`, code: '12345678', model: 'C11', addr: address(1) };
const B = { id: 'prn_corner', serial: `03900D00000${tag}`, code: '87654321', model: 'N2S', addr: address(2) };
const C = { id: 'prn_x1_ñ', serial: `00M00A00000${tag}`, code: '24681357', model: 'BL-P001', addr: address(3) };
// Port 322 is privileged: without root the FFmpeg printer is left out.
const withRtsps = process.getuid() === 0;
const printers = withRtsps ? [A, B, C] : [A, B];

const freshCode = () => Array.from({ length: 8 }, () => '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'[crypto.randomInt(36)]).join('');
const pairUrl = (code, server) => `plumtide://pair?${new URLSearchParams({ code, server })}`;

// Width and height from a JPEG's start-of-frame segment.
function jpegSize(jpeg) {
  let at = 2;
  while (at + 9 < jpeg.length && jpeg[at] === 0xff) {
    const marker = jpeg[at + 1];
    const length = jpeg.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xc3) return [jpeg.readUInt16BE(at + 7), jpeg.readUInt16BE(at + 5)];
    at += 2 + length;
  }
  return null;
}

const countLines = (file, word) => fs.readFileSync(file, 'utf8').split('\n').filter((l) => l === word).length;

describe('plumtide-link end to end', () => {
  const dirs = s.privateRoot('plumtide-e2e-');
  const programs = [];
  let xvfb;
  let svc;
  let svc2;
  let env;
  let link;
  let browser;
  let rtspsListener;
  const rtspsSockets = new Set();
  let firstCode;
  let firstLink;
  let firstConn;
  const run = s.keptOnFailure(dirs);
  const { step } = run;

  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    xvfb = await s.startXvfb(dirs.log('xvfb'));
    programs.push(xvfb);

    // A session bus of the test's own, without activation, and a tray watcher on it.
    const busConfig = path.join(dirs.root, 'bus.conf');
    fs.writeFileSync(busConfig, `<busconfig><type>session</type><listen>unix:path=${path.join(dirs.root, 'bus')}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`);
    const busLog = dirs.log('dbus');
    programs.push(s.startProgram('dbus-daemon', ['--config-file', busConfig, '--nofork', '--nopidfile', '--print-address'], { log: busLog }));
    const busAddress = (await s.logLine(busLog, /^unix:path=.*$/m))[0];
    programs.push(s.startProgram('/usr/bin/python3', [path.join(__dirname, 'tray-watcher.py')],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress }, log: dirs.log('tray') }));
    await s.logLine(dirs.log('tray'), /^ready$/m);

    svc = await startService(['--quiet', ...printers.map((p) =>
      ['--printer', `printerId=${p.id},serial=${p.serial},accessCode=${p.code},model=${p.model}`]).flat()]);

    // A has no announcements: only the hosts entry can lead the Link to it.
    const sims = [
      [A, ['--no-announce', '--fps', '20']],
      // Broadcast, as printers on a LAN do: every Link bound to the discovery port (this machine may run
      // another) hears it, where a datagram to 127.0.0.1 would reach only one of them.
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
        socket.resume(); // reads (and drops) what FFmpeg sends, so that its hang-up is seen
        socket.on('error', () => {});
        socket.on('close', () => rtspsSockets.delete(socket));
      });
      await new Promise((resolve, reject) => {
        rtspsListener.once('error', reject);
        rtspsListener.listen(322, C.addr, resolve);
      });
    }

    // Settings written by hand before the first pairing: hosts entries, empty terms and a member
    // the Link does not know.
    fs.mkdirSync(dirs.settingsDir, { recursive: true, mode: 0o700 });
    const hosts = { [A.serial]: A.addr };
    if (withRtsps) hosts[C.serial] = C.addr;
    fs.writeFileSync(dirs.settingsFile, JSON.stringify({ server: null, terms: {}, hosts, note: 'by hand' }, null, 1));

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });

    env = s.linkEnv(dirs, xvfb.display, { hostname: `  ${LINK_NAME}\t` });
    env.DBUS_SESSION_BUS_ADDRESS = busAddress;
    firstCode = freshCode();
    await call(svc.url, '/test/codes', { code: firstCode });
    // As a person might have typed it: lower case, hyphen. The server address ends in "/".
    const typed = `${firstCode.slice(0, 4)}-${firstCode.slice(4)}`.toLowerCase();
    link = s.startProgram(s.LINK, [pairUrl(typed, `${svc.url}/`)], { env, log: dirs.log('link') });
    programs.push(link);
  });

  after(async () => {
    const t0 = Date.now();
    await browser?.close();
    for (const socket of rtspsSockets) socket.destroy();
    rtspsListener?.close();
    for (const p of programs.reverse()) await s.stopProgram(p);
    await svc?.stop();
    await svc2?.stop();
    console.log(`# teardown ${Date.now() - t0} ms`);
    run.cleanUp();
  });

  // Polls the service until its state satisfies the predicate; a timeout says what the service saw.
  const serviceUntil = async (predicate, timeoutMs, what, service = svc) => {
    let last;
    try {
      return await s.waitFor(async () => {
        last = await state(service.url);
        return predicate(last) && last;
      }, { timeoutMs, what });
    } catch (err) {
      const cameras = Object.values(last?.cameras ?? {}).map((c) =>
        `${c.printerId}: ${c.states.map((x) => `${x.state}@${x.connection}`).join(' ')}, ${c.frames.count} pictures`);
      const conns = (last?.connections ?? []).map((c) => `${c.id} ${c.status} open=${c.open} close=${c.closeCode}`);
      err.message += `\ncameras: ${cameras.join('; ')}\nconnections: ${conns.join('; ')}`;
      throw err;
    }
  };

  // Every tool tip the tray has shown, in order.
  const trayTips = () => fs.readFileSync(dirs.log('tray'), 'utf8').split('\n')
    .filter((l) => l.startsWith('tooltip ')).map((l) => l.slice('tooltip '.length));
  const trayShows = (tip, timeoutMs = 30000) => s.waitFor(() => trayTips().at(-1) === tip,
    { timeoutMs, what: `the tray to show "${tip}" (it shows: ${trayTips().slice(-3).join(' | ')})` });

  step('the claim carries the normalised code and the link name', async () => {
    const st = await serviceUntil((now) => now.claims.length > 0, 60000, 'the claim');
    assert.equal(st.claims.length, 1);
    const [claim] = st.claims;
    assert.equal(claim.method, 'POST');
    assert.equal(claim.path, '/links/claim');
    assert.equal(claim.body, JSON.stringify({ code: firstCode, name: LINK_NAME }));
    assert.equal(claim.status, 201);
    assert.deepEqual(claim.problems, []);
    assert.equal(st.links.length, 1);
    [firstLink] = st.links;
    assert.equal(firstLink.name, LINK_NAME);
  });

  step('settings.json and link-token are stored', async () => {
    await s.waitFor(() => fs.existsSync(dirs.tokenFile), { timeoutMs: 30000, what: 'link-token' });
    assert.equal(fs.readFileSync(dirs.tokenFile, 'utf8'), firstLink.token);
    assert.equal(fs.statSync(dirs.tokenFile).mode & 0o777, 0o600);
    assert.equal(fs.statSync(dirs.settingsDir).mode & 0o777, 0o700);
    const entries = [`    "${A.serial}": "${A.addr}"`];
    if (withRtsps) entries.push(`    "${C.serial}": "${C.addr}"`);
    const render = (lines) => [
      '{',
      `  "server": "${svc.url}/",`,
      '  "terms": {',
      '    "accepted_version": null,',
      '    "accepted_at_unix": null',
      '  },',
      '  "hosts": {',
      lines.join(',\n'),
      '  }',
      '}',
    ].join('\n');
    // Hosts entries may come in either order; the text is otherwise fixed to the byte.
    const expected = [render(entries), render([...entries].reverse())];
    const text = fs.readFileSync(dirs.settingsFile, 'utf8');
    assert.ok(expected.includes(text), `settings.json is:\n${text}\nexpected:\n${expected[0]}`);
  });

  step('the WebSocket opens with the bearer token; printers and demand go out', async () => {
    const st = await serviceUntil((now) => now.connections.some((c) => c.status === 101), 60000, 'the connection');
    assert.deepEqual(st.connections.map((c) => c.status), [101]);
    [firstConn] = st.connections;
    assert.equal(firstConn.path, '/ws/link');
    assert.equal(firstConn.headers.authorization, `Bearer ${firstLink.token}`);
    assert.equal(firstConn.linkId, firstLink.linkId);
    assert.deepEqual(firstConn.sent.slice(0, 2).map((m) => JSON.parse(m.text).type), ['printers', 'demand']);
    assert.deepEqual(JSON.parse(firstConn.sent[0].text).printers.map((p) => p.printerId), printers.map((p) => p.id));
    await trayShows(TRAY_CONNECTED);
  });

  step('each TLS camera reports connecting, then live, and its pictures arrive whole', async () => {
    const st = await serviceUntil((now) => [A, B].every((p) => now.cameras[p.id]?.frames.count >= 10), 120000, 'pictures from both TLS printers');
    for (const p of [A, B]) {
      const states = st.cameras[p.id].states.map((x) => x.state);
      assert.deepEqual(states.slice(0, 2), ['connecting', 'live'], `${p.id}: ${states}`);
      const res = await fetch(`${svc.url}/printers/${encodeURIComponent(p.id)}/latest.jpg`);
      assert.equal(res.status, 200);
      const jpeg = Buffer.from(await res.arrayBuffer());
      // The simulated printer's picture size: the Link passes each picture on unchanged.
      assert.deepEqual(jpegSize(jpeg), [640, 360], p.id);
    }
    // Every message the Link sent was understood, in its exact form.
    assert.deepEqual(st.rejected, []);
    assert.deepEqual(st.connections[0].problems, []);
    assert.equal(st.connections[0].binaryMessages, [A, B].reduce((n, p) => n + st.cameras[p.id].frames.count, 0)
      + (st.cameras[C.id]?.frames.count ?? 0));
  });

  step('pictures leave at most once per 200 ms per printer', async () => {
    const st = await serviceUntil((now) => [A, B].every((p) => now.cameras[p.id]?.frames.recentAt.length >= 40), 120000, '40 pictures per printer');
    for (const p of [A, B]) {
      const at = st.cameras[p.id].frames.recentAt;
      const gaps = at.slice(1).map((t, i) => t - at[i]).sort((x, y) => x - y);
      const rate = ((at.length - 1) * 1000) / (at.at(-1) - at[0]);
      const close = gaps.filter((g) => g < 150).length;
      const figures = `${p.id}: ${rate.toFixed(2)} pictures/s, median gap ${gaps[gaps.length >> 1].toFixed(1)} ms, ` +
        `shortest ${gaps[0].toFixed(1)} ms, ${close} of ${gaps.length} gaps under 150 ms`;
      console.log(`# ${figures}`);
      // By arrival time, so a busy machine may bunch a few; the rate and the typical gap may not exceed the limit.
      assert.ok(rate <= 5.25, figures);
      assert.ok(gaps[gaps.length >> 1] >= 190, figures);
      assert.ok(close <= gaps.length / 10, figures);
    }
  });

  step('screenshots: the window on its paired screen and the service page with relayed pictures', async () => {
    const where = s.linkWindow(xvfb.display);
    assert.ok(where?.viewable, 'the pairing by URL shows the window');
    await s.screenshotWindow(xvfb.display, path.join(SHOTS, 'e2e-link-window-paired.png'));

    const page = await browser.newPage({ viewport: { width: 1200, height: 1000 } });
    try {
      await page.goto(svc.url);
      for (const p of [A, B]) {
        await page.locator(`article[data-printer-id="${p.id}"] img:visible`).waitFor({ timeout: 60000 });
      }
      await page.locator('tr', { hasText: LINK_NAME }).getByText(/connected since/).waitFor({ timeout: 60000 });
      await page.screenshot({ path: path.join(SHOTS, 'e2e-service-page.png'), fullPage: true });
    } finally {
      await page.close();
    }
  });

  // FFmpeg's child: the relay's RTSPS transport while it waits on its connection to C.
  const waitForFfmpeg = async () => {
    const ffmpeg = await s.waitFor(() => rtspsSockets.size > 0 && s.descendants(link.pid).find((p) => p.comm === 'ffmpeg'),
      { timeoutMs: 90000, what: 'an FFmpeg child of the Link connected to the RTSPS printer' });
    assert.equal(ffmpeg.ppid, link.pid);
    const args = s.cmdline(ffmpeg.pid) ?? [];
    assert.ok(args.includes(`rtsps://bblp:${C.code}@${C.addr}:322/streaming/live/1`), args.join(' '));
    return ffmpeg;
  };

  step('FFmpeg runs as the Link\'s child for an RTSPS camera and ends when the camera is no longer wanted', async () => {
    const ffmpeg = await waitForFfmpeg();
    const before = (await state(svc.url)).cameras[C.id].states;
    assert.equal(before.at(-1).state, 'connecting');

    await call(svc.url, '/test/printers', { demand: [A.id, B.id] });
    await s.waitFor(() => !s.stillRunning(ffmpeg), { timeoutMs: 30000, what: 'FFmpeg to end' });
    // Neither a zombie nor a new one: nothing below the Link is FFmpeg any more.
    await s.waitFor(() => !s.descendants(link.pid).some((p) => p.comm === 'ffmpeg'),
      { timeoutMs: 30000, what: 'no FFmpeg below the Link' });
    await s.waitFor(() => rtspsSockets.size === 0, { timeoutMs: 30000, what: 'the RTSPS connection to close' });
    // It was the demand that ended it: a camera that ended by itself would have reported a final state.
    await s.sleep(2000);
    assert.deepEqual((await state(svc.url)).cameras[C.id].states, before);
    // The TLS cameras still relay.
    const count = (await state(svc.url)).cameras[A.id].frames.count;
    await s.waitFor(async () => (await state(svc.url)).cameras[A.id].frames.count > count + 5,
      { timeoutMs: 30000, what: 'more pictures of A' });
  }, { skip: withRtsps ? false : 'port 322 needs root' });

  step('a revoke (4401) while two cameras stream removes link-token; the Link stays up, unpaired, and stops its cameras', async () => {
    // Both TLS cameras stream right up to the revoke.
    const counts = (st) => [A, B].map((p) => st.cameras[p.id]?.frames.count ?? 0);
    const streaming = counts(await state(svc.url));
    await serviceUntil((now) => counts(now).every((n, i) => n > streaming[i] + 2), 30000, 'pictures of A and B');
    await trayShows(TRAY_CONNECTED);
    const tipsBefore = trayTips().length;
    await call(svc.url, '/test/revoke', {});
    const st = await serviceUntil((now) => now.connections.every((c) => !c.open), 30000, 'the connection to close');
    const closed = st.connections.find((c) => c.id === firstConn.id);
    assert.deepEqual(closed.closeSent, { code: 4401, reason: 'link revoked' });
    // The Link answers the close frame, as a WebSocket peer does, rather than dropping the line.
    assert.equal(closed.closeCode, 4401);
    await s.waitFor(() => !fs.existsSync(dirs.tokenFile), { timeoutMs: 30000, what: 'link-token to go' });
    // The service address stays stored.
    assert.match(fs.readFileSync(dirs.settingsFile, 'utf8'), new RegExp(`"server": "${svc.url}/"`));
    // Every picture stream the relays opened is closed again.
    for (const p of [A, B]) {
      const log = dirs.log(`printer-${p.serial}`);
      await s.waitFor(() => countLines(log, 'closed') === countLines(log, 'accepted'),
        { timeoutMs: 30000, what: `the Link to close its streams of ${p.id}` });
    }
    // Longer than the first reconnection delay: a Link that tried again would show up here.
    await s.sleep(5000);
    const later = await state(svc.url);
    assert.equal(later.connections.length, st.connections.length, 'no new connection attempt after the revoke');
    assert.equal(link.exitCode, null);
    assert.equal(link.signalCode, null);
    assert.ok(s.stillRunning(s.procStat(link.pid)));
    assert.ok(!s.descendants(link.pid).some((p) => p.comm === 'ffmpeg'));
    // The tray says unpaired, and nothing after the revoke said connected again.
    await trayShows(TRAY_UNPAIRED);
    const since = trayTips().slice(tipsBefore);
    assert.ok(!since.slice(since.indexOf(TRAY_UNPAIRED)).includes(TRAY_CONNECTED), since.join(' | '));
  });

  step('a second start hands a new pairing URL to the running Link, which pairs and reconnects', async () => {
    const code = freshCode();
    await call(svc.url, '/test/codes', { code });
    const server = svc.url.replace('localhost', '127.0.0.1');
    const second = s.startProgram(s.LINK, [pairUrl(code.toLowerCase(), server)], { env, log: dirs.log('second-start') });
    programs.push(second);
    const ended = await s.within(second.exited, 60000);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the second start hands over and ends');
    assert.equal(link.exitCode, null);

    const st = await serviceUntil((now) => now.links.length === 2 && now.connections.some((c) => c.open), 60000, 'the second pairing and its connection');
    const newLink = st.links.find((l) => l.linkId !== firstLink.linkId);
    assert.equal(st.claims.at(-1).body, JSON.stringify({ code, name: LINK_NAME }));
    assert.equal(newLink.name, LINK_NAME);
    const conn = st.connections.find((c) => c.open);
    assert.equal(conn.linkId, newLink.linkId);
    assert.equal(conn.headers.authorization, `Bearer ${newLink.token}`);
    assert.equal(conn.path, '/ws/link');
    assert.ok(st.connections.every((c) => c.status === 101), 'the revoked token was never offered again');
    await s.waitFor(() => fs.existsSync(dirs.tokenFile) && fs.readFileSync(dirs.tokenFile, 'utf8') === newLink.token,
      { timeoutMs: 30000, what: 'the new token' });
    assert.equal(fs.statSync(dirs.tokenFile).mode & 0o777, 0o600);
    const settings = fs.readFileSync(dirs.settingsFile, 'utf8');
    assert.match(settings, new RegExp(`^{\n  "server": "${server}",\n`));
    assert.ok(settings.includes(`"${A.serial}": "${A.addr}"`), settings);

    // The relays start again on the new connection.
    const live = await serviceUntil((now) => [A, B].every((p) => now.cameras[p.id]?.states.some((x) => x.connection === conn.id && x.state === 'live')), 120000, 'live again on the new connection');
    for (const p of [A, B]) {
      const states = live.cameras[p.id].states.filter((x) => x.connection === conn.id).map((x) => x.state);
      assert.deepEqual(states.slice(0, 2), ['connecting', 'live'], `${p.id}: ${states}`);
    }
    await s.screenshotWindow(xvfb.display, path.join(SHOTS, 'e2e-link-window-paired-again.png'));
    await trayShows(TRAY_CONNECTED);
  });

  step('pairing by URL with a second service while connected moves the connection there', async () => {
    // Only the TLS cameras are wanted there, as on the first service by now.
    svc2 = await startService(['--quiet', '--demand', [A.id, B.id].join(','), ...printers.map((p) =>
      ['--printer', `printerId=${p.id},serial=${p.serial},accessCode=${p.code},model=${p.model}`]).flat()]);
    const code = freshCode();
    await call(svc2.url, '/test/codes', { code });
    const before = await state(svc.url);
    const oldConn = before.connections.find((c) => c.open);
    assert.ok(oldConn, 'connected to the first service before pairing with the second');

    const third = s.startProgram(s.LINK, [pairUrl(code, svc2.url)], { env, log: dirs.log('third-start') });
    programs.push(third);
    const ended = await s.within(third.exited, 60000);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the third start hands over and ends');
    const handedOver = Date.now();

    // Within a few seconds of the hand-over: the new service's WebSocket, with its new token.
    const st2 = await serviceUntil((now) => now.links.length === 1 && now.connections.some((c) => c.open), 10000,
      'the connection to the second service', svc2);
    console.log(`# connected to the second service ${Date.now() - handedOver} ms after the hand-over`);
    const [link2] = st2.links;
    const conn2 = st2.connections.find((c) => c.open);
    assert.equal(conn2.linkId, link2.linkId);
    assert.equal(conn2.headers.authorization, `Bearer ${link2.token}`);
    assert.equal(conn2.path, '/ws/link');
    // ...and the old one closed by the Link.
    const st1 = await serviceUntil((now) => now.connections.every((c) => !c.open), 10000, 'the old connection to close');
    assert.equal(st1.connections.find((c) => c.id === oldConn.id).closeSent, null, 'the first service did not close it');
    assert.equal(fs.readFileSync(dirs.tokenFile, 'utf8'), link2.token);
    assert.match(fs.readFileSync(dirs.settingsFile, 'utf8'), new RegExp(`^{\n  "server": "${svc2.url}",\n`));

    // The relays run on the new connection; the first service hears nothing more.
    await serviceUntil((now) => [A, B].every((p) => now.cameras[p.id]?.states.some((x) => x.state === 'live')), 120000,
      'live on the second service', svc2);
    const later = await state(svc.url);
    assert.equal(later.connections.length, st1.connections.length, 'no new connection to the first service');
    assert.deepEqual((await state(svc2.url)).connections.map((c) => c.status), [101]);
    await trayShows(TRAY_CONNECTED);
  });

  step('no child of the Link outlives it', async () => {
    // Only the TLS cameras are wanted: no FFmpeg below the Link.
    const settled = s.descendants(link.pid);
    assert.ok(!settled.some((p) => p.comm === 'ffmpeg'), settled.map((p) => p.comm).join(', '));
    // With an FFmpeg running, the Link ends on SIGTERM and takes every child with it.
    if (withRtsps) {
      await call(svc2.url, '/test/printers', { demand: 'all' });
      await waitForFfmpeg();
    }
    const below = s.descendants(link.pid);
    link.kill('SIGTERM');
    const ended = await s.within(link.exited, 60000);
    assert.ok(ended, 'the Link ends on SIGTERM');
    await s.waitFor(() => !below.some(s.stillRunning), {
      timeoutMs: 60000,
      what: `the Link's children (${below.map((p) => `${p.comm} ${p.pid}`).join(', ')}) to end`,
    });
    // Nor anything else started from this private home, whoever its parent is now.
    await s.waitFor(() => s.processesWithEnv('XDG_RUNTIME_DIR', path.join(dirs.root, 'runtime')).length === 0,
      { timeoutMs: 60000, what: 'every process of the Link to end' });
  });
});
