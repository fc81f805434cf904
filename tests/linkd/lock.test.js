'use strict';
// The tray Link and the headless Link never serve one settings folder at once, whichever starts first:
// the second says so and stops. Both use the tray's default folder here (no --settings-dir).
//
// Environment: PLUMTIDE_LINKD_BINARY, PLUMTIDE_LINK_BINARY (default build/bin).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const s = require('../e2e/support');
const { LINKD, linkdEnv, linkd } = require('./support');

describe('one Link per settings folder, tray or headless', () => {
  const dirs = s.privateRoot('plumtide-linkd-lock-');
  const programs = [];
  let xvfb;
  let trayEnv;
  const env = linkdEnv(dirs);
  const running = () => /^running: yes$/m.test(linkd(['status'], env).stdout);

  before(async () => {
    xvfb = await s.startXvfb(dirs.log('xvfb'));
    programs.push(xvfb);
    trayEnv = s.linkEnv(dirs, xvfb.display);
    // Paired with a service nobody serves: the headless Link keeps trying, and keeps the folder.
    fs.mkdirSync(dirs.settingsDir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(dirs.settingsFile, '{"server": "http://127.0.0.1:9", "terms": {}, "hosts": {}}');
    fs.writeFileSync(dirs.tokenFile, 'token', { mode: 0o600 });
  });

  after(async () => {
    for (const p of programs.reverse()) await s.stopProgram(p);
    fs.rmSync(dirs.root, { recursive: true, force: true });
  });

  it('the tray Link stops while plumtide-linkd serves the folder', async () => {
    const headless = s.startProgram(LINKD, ['run'], { env, log: dirs.log('headless') });
    programs.push(headless);
    await s.waitFor(running, { what: 'plumtide-linkd to hold the folder' });
    const tray = s.startProgram(s.LINK, [], { env: trayEnv, log: dirs.log('tray-1') });
    programs.push(tray);
    const ended = await s.within(tray.exited, 120000);
    assert.deepEqual(ended, { code: 1, signal: null });
    assert.match(fs.readFileSync(dirs.log('tray-1'), 'utf8'),
      new RegExp(`another Plumtide Link is using the settings folder ${dirs.settingsDir}`));
    assert.equal(headless.exitCode, null);
    headless.kill('SIGTERM');
    assert.deepEqual(await s.within(headless.exited, 30000), { code: 0, signal: null });
  });

  it('plumtide-linkd stops, and changes nothing, while the tray Link serves the folder', async () => {
    const tray = s.startProgram(s.LINK, [], { env: trayEnv, log: dirs.log('tray-2') });
    programs.push(tray);
    await s.waitFor(running, { timeoutMs: 120000, what: 'the tray Link to hold the folder' });
    const settings = fs.readFileSync(dirs.settingsFile, 'utf8');
    for (const args of [['run'], ['hosts', 'set', 'S', '10.0.0.1'], ['unpair']]) {
      const r = linkd(args, env);
      assert.equal(r.code, 1, args.join(' '));
      assert.match(r.stderr, /another Plumtide Link is using the settings folder/);
    }
    assert.equal(fs.readFileSync(dirs.settingsFile, 'utf8'), settings);
    assert.equal(fs.readFileSync(dirs.tokenFile, 'utf8'), 'token');
    assert.equal(tray.exitCode, null);
  });
});
