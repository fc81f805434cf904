'use strict';
// plumtide-linkd's command line as a user types it: what is refused (with which exit code and message)
// leaves settings.json and link-token exactly as they were; what is accepted finds its settings folder
// whether --settings-dir comes before or after the command's own arguments.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const s = require('../e2e/support');
const { linkdEnv, linkd } = require('./support');

const SERVER = 'https://plumtide.app';
const STORED = `{
  "server": "${SERVER}",
  "terms": {
    "accepted_version": "2",
    "accepted_at_unix": 1700000000
  },
  "hosts": {
    "01S00C000000001": "192.168.1.20"
  }
}`;
const TOKEN = 'stored-token';

describe('plumtide-linkd command line', () => {
  const dirs = s.privateRoot('plumtide-linkd-cli-');
  const env = linkdEnv(dirs);
  const dir = path.join(dirs.root, 'state');
  const settingsFile = path.join(dir, 'settings.json');
  const tokenFile = path.join(dir, 'link-token');

  const store = (settings = STORED, token = TOKEN) => {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { mode: 0o700 });
    fs.writeFileSync(settingsFile, settings);
    if (token !== null) fs.writeFileSync(tokenFile, token, { mode: 0o600 });
    // An old time, so that any rewrite, even of the same text, shows.
    const old = new Date('2020-01-01T00:00:00Z');
    for (const f of [settingsFile, tokenFile]) if (fs.existsSync(f)) fs.utimesSync(f, old, old);
  };
  const snapshot = () => [settingsFile, tokenFile].map((f) => (fs.existsSync(f)
    ? { f, text: fs.readFileSync(f, 'utf8'), mtime: fs.statSync(f).mtimeMs } : { f, absent: true }));

  before(() => fs.mkdirSync(path.join(dirs.root, 'a-file-dir'), { recursive: true }));
  after(() => fs.rmSync(dirs.root, { recursive: true, force: true }));

  // Each refused: exit code, a message naming the fault, and the stored files untouched.
  const notAFolder = () => path.join(dirs.root, 'plain-file', 'sub');
  const refused = [
    { args: [], code: 2, message: /no command given/ },
    { args: ['frob'], code: 2, message: /unknown command 'frob'/ },
    { args: ['--frob', 'status'], code: 2, message: /unknown option '--frob'/ },
    { args: ['status', 'now'], code: 2, message: /too many arguments for 'status'/ },
    { args: ['status', '--server', SERVER], code: 2, message: /--server belongs to 'pair'/ },
    { args: ['status', '--settings-dir'], code: 2, message: /--settings-dir needs a value/, noDir: true },
    { args: ['status', '--settings-dir', 'x', '--settings-dir=y'], code: 2, message: /--settings-dir given twice/, noDir: true },
    { args: ['pair'], code: 2, message: /'pair' needs a code/ },
    { args: ['pair', 'ABCD', 'EFGH'], code: 2, message: /too many arguments for 'pair'/ },
    { args: ['pair', 'plumtide://pair?code=ABCDEFGH'], code: 2, message: /not a pairing link/ },
    { args: ['pair', 'plumtide://open?code=ABCDEFGH&server=https%3A%2F%2Fplumtide.app'], code: 2, message: /not a pairing link/ },
    { args: ['pair', 'plumtide://pair?code=ABCDEFGH&server=https%3A%2F%2Fplumtide.app', '--server', SERVER], code: 2, message: /leave out --server/ },
    // The tray's refusals, word for word, before any traffic.
    { args: ['pair', 'ABCD-EFG', '--server', SERVER], code: 1, message: /O código tem oito caracteres\./ },
    { args: ['pair', 'ABCDEFGH', '--server', 'http://plumtide.app'], code: 1, message: /o servidor precisa ser https/ },
    { args: ['pair', 'ABCDEFGH', '--server', 'https://plumtide.example'], code: 1, message: /este endereço não é um servidor do Plumtide/ },
    { args: ['pair', 'ABCDEFGH', '--server', 'https://'], code: 1, message: /endereço inválido/ },
    { args: ['hosts'], code: 2, message: /'hosts' needs/ },
    { args: ['hosts', 'add', 'S', '10.0.0.1'], code: 2, message: /unknown 'hosts' command 'add'/ },
    { args: ['hosts', 'set', 'S'], code: 2, message: /usage: hosts set SERIAL ADDRESS/ },
    { args: ['hosts', 'remove'], code: 2, message: /usage: hosts remove SERIAL/ },
    { args: ['hosts', 'set', 'S', '10.0.0.1:6000'], code: 2, message: /host name or an IP address/ },
    { args: ['hosts', 'set', 'S', 'http://10.0.0.1'], code: 2, message: /host name or an IP address/ },
    { args: ['hosts', 'set', 'S\tT', '10.0.0.1'], code: 2, message: /serial must be printable/ },
    { args: ['hosts', 'set', '', '10.0.0.1'], code: 2, message: /serial must be printable/ },
    // A settings.json it cannot read is never replaced by a change.
    { args: ['hosts', 'set', 'S', '10.0.0.1'], code: 1, message: /cannot read the settings.*nothing changed/, settings: '{"server": ' },
    { args: ['hosts', 'remove', '01S00C000000001'], code: 1, message: /cannot read the settings/, settings: '[]' },
    // A folder that cannot be made.
    { args: ['hosts', 'set', 'S', '10.0.0.1'], code: 1, message: /cannot use the settings folder .*plain-file/, dir: notAFolder },
    { args: ['unpair'], code: 1, message: /cannot use the settings folder/, dir: notAFolder },
    // Not paired: its own exit code, for a service manager not to restart it.
    { args: ['run'], code: 3, message: /not paired/, token: null },
    { args: ['run'], code: 3, message: /not paired/, settings: '{"server": null, "terms": {}, "hosts": {}}' },
  ];

  for (const c of refused) {
    const label = `${c.args.join(' ') || '(nothing)'}${c.settings ? ` with settings ${c.settings}` : ''}${c.token === null ? ' without token' : ''}`;
    it(`refuses: ${label}`, () => {
      store(c.settings ?? STORED, c.token === undefined ? TOKEN : c.token);
      fs.writeFileSync(path.join(dirs.root, 'plain-file'), 'not a folder');
      const before = snapshot();
      const target = c.dir ? c.dir() : dir;
      const r = linkd(c.noDir ? c.args : [...c.args, '--settings-dir', target], env);
      assert.equal(r.code, c.code, `${r.stderr}`);
      assert.match(r.stderr, c.message);
      assert.equal(r.stdout, '');
      assert.deepEqual(snapshot(), before);
      // Nothing was created in the tray Link's default folder either.
      assert.ok(!fs.existsSync(path.join(dirs.root, 'config', 'app.plumtide.link')));
    });
  }

  it('run in a folder that does not exist says not paired and creates nothing', () => {
    const missing = path.join(dirs.root, 'never-made');
    const r = linkd(['run', '--settings-dir', missing], env);
    assert.equal(r.code, 3);
    assert.ok(!fs.existsSync(missing));
  });

  // --settings-dir before, after, or as --settings-dir=DIR; no option means the tray Link's folder.
  const placements = [
    (d, args) => ['--settings-dir', d, ...args],
    (d, args) => [...args, '--settings-dir', d],
    (d, args) => [args[0], `--settings-dir=${d}`, ...args.slice(1)],
    (d, args) => (d === path.join(dirs.root, 'config', 'app.plumtide.link') ? args : null),
  ];
  placements.forEach((place, i) => {
    it(`hosts set, hosts remove and unpair find their folder (placement ${i + 1})`, () => {
      const target = i === 3 ? path.join(dirs.root, 'config', 'app.plumtide.link') : dir;
      fs.rmSync(path.join(dirs.root, 'config'), { recursive: true, force: true });
      store();
      if (target !== dir) {
        fs.mkdirSync(path.dirname(target), { recursive: true });
        fs.renameSync(dir, target);
      }
      const file = path.join(target, 'settings.json');
      let r = linkd(place(target, ['hosts', 'set', '00M00A000000003', 'printer-3.lan']), env);
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, '00M00A000000003 printer-3.lan\n');
      r = linkd(place(target, ['hosts', 'remove', '01S00C000000001']), env);
      assert.equal(r.code, 0, r.stderr);
      // The rest of the record is kept; the text is the tray Link's rendering.
      assert.equal(fs.readFileSync(file, 'utf8'), STORED.replace(
        '"01S00C000000001": "192.168.1.20"', '"00M00A000000003": "printer-3.lan"'));
      r = linkd(place(target, ['hosts', 'remove', 'NOPE']), env);
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /no hosts entry for NOPE; nothing changed/);
      r = linkd(place(target, ['status']), env);
      assert.equal(r.stdout, `settings folder: ${target}\npaired: yes\nservice: ${SERVER}\nrunning: no\nhosts:\n  00M00A000000003 printer-3.lan\n`);
      r = linkd(place(target, ['unpair']), env);
      assert.equal(r.code, 0, r.stderr);
      assert.ok(!fs.existsSync(path.join(target, 'link-token')));
      assert.ok(fs.existsSync(file), 'the service address stays');
      r = linkd(place(target, ['run']), env);
      assert.equal(r.code, 3);
    });
  });

  it('--help shows the commands and exit codes', () => {
    for (const args of [['--help'], ['pair', '-h'], ['help']]) {
      const r = linkd(args, env);
      assert.equal(r.code, 0);
      assert.match(r.stdout, /^Usage: plumtide-linkd COMMAND/);
      assert.match(r.stdout, /hosts set SERIAL ADDRESS/);
      assert.match(r.stdout, /3 not paired/);
    }
  });
});
