'use strict';
// The systemd units and the program they start: each unit is accepted by systemd-analyze without a
// single complaint, and its command line, run as the unit runs it on a Link that is not paired, ends
// with an exit code the unit does not restart on.

const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const s = require('../e2e/support');
const { LINKD, linkdEnv } = require('./support');

const UNITS = path.join(s.REPO, 'resources', 'systemd');

// The [Service] settings of a unit file: name -> values, in order.
function serviceSettings(text) {
  const out = new Map();
  let section = '';
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const header = line.match(/^\[(.+)\]$/);
    if (header) {
      section = header[1];
    } else if (section === 'Service') {
      const at = line.indexOf('=');
      const name = line.slice(0, at);
      out.set(name, [...(out.get(name) ?? []), line.slice(at + 1)]);
    }
  }
  return out;
}

describe('systemd units', () => {
  const dirs = s.privateRoot('plumtide-linkd-units-');
  after(() => fs.rmSync(dirs.root, { recursive: true, force: true }));

  const units = [
    { file: 'plumtide-linkd.service', user: false, stateDir: '/var/lib/plumtide-link' },
    { file: 'user/plumtide-linkd.service', user: true },
  ];
  for (const unit of units) {
    it(`${unit.file}: systemd accepts it, and an unpaired Link is not restarted`, () => {
      const text = fs.readFileSync(path.join(UNITS, unit.file), 'utf8');
      const settings = serviceSettings(text);
      const state = path.join(dirs.root, unit.user ? 'user' : 'system');
      // The same unit, starting this build's program and keeping its state in the test's folder.
      const local = text.replaceAll('/usr/bin/plumtide-linkd', LINKD)
        .replaceAll(unit.stateDir ?? '\0', path.join(state, 'var-lib'));
      const copy = path.join(dirs.root, unit.user ? 'user.service' : 'system.service');
      fs.writeFileSync(copy, local);
      const verify = spawnSync('systemd-analyze', [...(unit.user ? ['--user'] : []), 'verify', '--man=no', copy],
        { encoding: 'utf8', env: { ...process.env, XDG_RUNTIME_DIR: path.join(dirs.root, 'runtime') } });
      assert.equal(verify.status, 0, verify.stderr);
      assert.equal(`${verify.stdout}${verify.stderr}`, '');

      const [command] = serviceSettings(local).get('ExecStart');
      const [program, ...args] = command.split(/\s+/);
      const env = linkdEnv(dirs);
      env.HOME = path.join(state, 'home');
      delete env.XDG_CONFIG_HOME;
      const run = spawnSync(program, args, { env, encoding: 'utf8', timeout: 60000 });
      assert.match(run.stderr, /not paired/);
      const noRestart = (settings.get('RestartPreventExitStatus') ?? []).join(' ').split(/\s+/);
      assert.ok(noRestart.includes(String(run.status)), `exit ${run.status}, not restarted on ${noRestart}`);
      assert.deepEqual(settings.get('Restart'), ['on-failure']);
    });
  }
});
