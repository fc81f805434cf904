'use strict';
// The Debian package, built by CPack from this build: its name, contents and control fields as
// dpkg-deb reads them, lintian's verdict (errors fail, warnings do not), then the package unpacked
// into a private root and run from there: the tray Link in its package mode, beside the same
// unpacked Link without the package's marker, and the headless end-to-end test when the package
// carries plumtide-linkd.
//
// Environment: PLUMTIDE_BUILD_DIR (default build), PLUMTIDE_VERSION, PLUMTIDE_ICON_SIZES (comma
// separated), PLUMTIDE_LINKD_BUILT (1 when the build has plumtide-linkd), PLUMTIDE_PACKAGE_KEEP=1
// keeps the private folder.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const s = require('../e2e/support');

const VERSION = process.env.PLUMTIDE_VERSION;
const ICON_SIZES = (process.env.PLUMTIDE_ICON_SIZES || '').split(',').filter(Boolean);
const LINKD_BUILT = process.env.PLUMTIDE_LINKD_BUILT === '1';
// The headless end-to-end test, run against the unpacked plumtide-linkd.
const HEADLESS_TEST = path.join(s.REPO, 'tests/e2e/headless.test.js');
const MARKER = 'usr/share/plumtide-link/packaged';
const UPDATES_BY_PACKAGE = 'Atualizações pelo gerenciador de pacotes';
const CHECK_UPDATES = 'Verificar atualizações';

const run = (file, args, options = {}) => execFileSync(file, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });

// PNG width and height from the IHDR chunk.
function pngSize(file) {
  const data = fs.readFileSync(file);
  assert.equal(data.subarray(1, 4).toString('latin1'), 'PNG', file);
  return [data.readUInt32BE(16), data.readUInt32BE(20)];
}

// The Debian packages that hold the libraries a program loads by these names, by name.
function packagesOfLibraries(sonames) {
  const known = run('ldconfig', ['-p']).split('\n');
  const files = sonames.map((soname) => {
    const line = known.find((l) => l.trim().startsWith(`${soname} (`) && l.includes('x86-64'));
    assert.ok(line, `${soname} is not known to ldconfig`);
    return line.split(' => ')[1].trim();
  });
  // Merged /usr: dpkg knows a library by the path its package ships, /lib or /usr/lib. One call
  // for all of them, since each reads the whole database; the names it does not know are errors.
  const candidates = files.flatMap((f) => [f, f.startsWith('/usr/') ? f.slice(4) : `/usr${f}`]);
  const found = spawnSync('dpkg', ['-S', ...candidates], { encoding: 'utf8' });
  const owners = new Map();
  for (const line of found.stdout.split('\n').filter(Boolean)) {
    const at = line.lastIndexOf(': ');
    const file = line.slice(at + 2).replace(/^\/usr\//, '/');
    owners.set(file, line.slice(0, at).split(':')[0]);
  }
  return new Map(sonames.map((soname, i) => {
    const owner = owners.get(files[i].replace(/^\/usr\//, '/'));
    assert.ok(owner, `no package holds ${files[i]}`);
    return [soname, owner];
  }));
}

// The service units the sources hold: resources/systemd/ for the system, its user/ folder for users.
function unitFiles() {
  const units = [];
  for (const [folder, target] of [['resources/systemd', 'usr/lib/systemd/system'], ['resources/systemd/user', 'usr/lib/systemd/user']]) {
    const dir = path.join(s.REPO, folder);
    if (!fs.existsSync(dir)) continue;
    for (const name of fs.readdirSync(dir)) {
      if (name.endsWith('.service')) units.push(`${target}/${name}`);
    }
  }
  return units;
}

describe('the Debian package', () => {
  const dirs = s.privateRoot('plumtide-package-');
  const programs = [];
  const homes = [];
  let deb;
  let xvfb;

  before(() => {
    assert.ok(VERSION, 'PLUMTIDE_VERSION is not set');
    const out = path.join(dirs.root, 'cpack');
    run('cpack', ['--config', path.join(s.BUILD, 'CPackConfig.cmake'), '-B', out], { stdio: ['ignore', 'pipe', 'inherit'] });
    deb = path.join(out, `plumtide-link_${VERSION}_amd64.deb`);
    assert.ok(fs.existsSync(deb), `${deb} was not built`);
  });

  after(async () => {
    for (const p of programs.reverse()) await s.stopProgram(p);
    for (const folder of [dirs.root, ...homes]) {
      if (process.env.PLUMTIDE_PACKAGE_KEEP === '1') console.log(`kept ${folder}`);
      else fs.rmSync(folder, { recursive: true, force: true });
    }
  });

  it('holds the programs, the desktop entry, the icon in every size, the units and the marker', () => {
    const entries = new Map();
    for (const line of run('dpkg-deb', ['-c', deb]).split('\n').filter(Boolean)) {
      const [mode, owner] = line.split(/\s+/);
      const file = line.slice(line.indexOf('./') + 2).replace(/\/$/, '');
      entries.set(file, { mode, owner });
    }
    const expected = [
      'usr/bin/plumtide-link',
      'usr/share/applications/plumtide-link.desktop',
      'usr/share/doc/plumtide-link/copyright',
      MARKER,
      ...ICON_SIZES.map((n) => `usr/share/icons/hicolor/${n}x${n}/apps/plumtide-link.png`),
      ...unitFiles(),
    ];
    if (LINKD_BUILT) expected.push('usr/bin/plumtide-linkd');
    assert.ok(ICON_SIZES.length >= 3, 'the build names its icon sizes');
    for (const file of expected) {
      assert.ok(entries.has(file), `${file} is missing from the package`);
      assert.equal(entries.get(file).owner, 'root/root', file);
    }
    for (const program of expected.filter((f) => f.startsWith('usr/bin/'))) {
      assert.match(entries.get(program).mode, /^-rwxr-xr-x$/, program);
    }
    assert.equal(entries.has('usr/bin/plumtide-linkd'), LINKD_BUILT);
    // Nothing outside /usr: the package leaves /etc, /opt and the rest to the system.
    for (const file of entries.keys()) assert.match(file, /^(usr(\/.*)?)?$/, file);
    // A system service stops when the package goes, and systemd hears of its unit coming and going.
    const systemUnits = unitFiles().filter((f) => f.includes('/system/')).map((f) => path.basename(f));
    for (const [script, pattern] of [['postinst', /daemon-reload/], ['prerm', /stop /], ['postrm', /daemon-reload/]]) {
      const text = systemUnits.length ? run('dpkg-deb', ['-I', deb, script]) : '';
      if (systemUnits.length) assert.match(text, pattern, script);
      if (script === 'prerm') for (const unit of systemUnits) assert.ok(text.includes(unit), `prerm does not stop ${unit}`);
    }
  });

  it('depends on ffmpeg and on the package of every library the programs load', () => {
    const fields = Object.fromEntries(run('dpkg-deb', ['-f', deb, 'Package', 'Version', 'Architecture', 'Depends'])
      .split('\n').filter(Boolean).map((l) => [l.slice(0, l.indexOf(':')), l.slice(l.indexOf(':') + 1).trim()]));
    assert.equal(fields.Package, 'plumtide-link');
    assert.equal(fields.Version, VERSION);
    assert.equal(fields.Architecture, 'amd64');
    const depends = new Set(fields.Depends.split(',').map((d) => d.trim().split(/[\s(]/)[0]));
    assert.ok(depends.has('ffmpeg'), fields.Depends);

    const root = path.join(dirs.root, 'deps');
    run('dpkg-deb', ['-x', deb, root]);
    for (const program of ['plumtide-link', 'plumtide-linkd']) {
      const file = path.join(root, 'usr/bin', program);
      if (!fs.existsSync(file)) continue;
      const needed = run('objdump', ['-p', file]).split('\n')
        .filter((l) => l.trim().startsWith('NEEDED')).map((l) => l.trim().split(/\s+/)[1]);
      assert.ok(needed.length > 0, program);
      for (const [soname, owner] of packagesOfLibraries(needed)) {
        assert.ok(depends.has(owner), `${program} loads ${soname} from ${owner}, which Depends lacks: ${fields.Depends}`);
      }
    }
  });

  it('passes lintian without errors', () => {
    const result = spawnSync('lintian', ['--no-tag-display-limit', deb], { encoding: 'utf8' });
    assert.ok(result.error === undefined, `lintian did not run: ${result.error}`);
    const lines = `${result.stdout}\n${result.stderr}`.split('\n');
    const errors = lines.filter((l) => l.startsWith('E:'));
    assert.deepEqual(errors, [], lines.join('\n'));
    // Lintian's own failures (it stops before judging) show up as a status without E: lines.
    assert.ok(result.status === 0 || result.status === 2, `lintian ended with ${result.status}:\n${lines.join('\n')}`);
  });

  describe('unpacked into a private root', () => {
    const root = path.join(dirs.root, 'root');

    before(async () => {
      run('dpkg-deb', ['-x', deb, root]);
      xvfb = await s.startXvfb(dirs.log('xvfb'));
      programs.push(xvfb);
    });

    // A Link of the unpacked root in a home of its own, with its own session bus and tray watcher,
    // and its https traffic (the update check) going to a proxy that only notes connections.
    async function startTray(name, linkRoot) {
      const home = s.privateRoot(`plumtide-package-${name}-`);
      homes.push(home.root);
      const proxy = { connections: 0 };
      proxy.server = net.createServer((socket) => { proxy.connections += 1; socket.destroy(); });
      await new Promise((resolve) => proxy.server.listen(0, '127.0.0.1', resolve));
      const proxyUrl = `http://127.0.0.1:${proxy.server.address().port}`;

      const busConfig = path.join(home.root, 'bus.conf');
      fs.writeFileSync(busConfig, `<busconfig><type>session</type><listen>unix:path=${path.join(home.root, 'bus')}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`);
      programs.push(s.startProgram('dbus-daemon', ['--config-file', busConfig, '--nofork', '--nopidfile', '--print-address'], { log: home.log('dbus') }));
      const bus = (await s.logLine(home.log('dbus'), /^unix:path=.*$/m))[0];
      programs.push(s.startProgram('/usr/bin/python3', [path.join(s.REPO, 'tests/e2e/tray-watcher.py')],
        { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, log: home.log('tray') }));
      await s.logLine(home.log('tray'), /^ready$/m);

      // The handler entry an earlier run from a download left in the user's folder.
      fs.mkdirSync(path.join(home.root, 'data/applications'));
      run(path.join(s.BUILD, 'bin/plumtide_desktop_entry'), [path.join(home.root, 'data/applications/plumtide-link.desktop'),
        path.join(home.root, 'home/Plumtide Link.AppImage')], { stdio: 'ignore' });

      const env = s.linkEnv(home, xvfb.display);
      Object.assign(env, { DBUS_SESSION_BUS_ADDRESS: bus, https_proxy: proxyUrl, HTTPS_PROXY: proxyUrl, all_proxy: proxyUrl, ALL_PROXY: proxyUrl });
      const executable = path.join(linkRoot, 'usr/bin/plumtide-link');
      programs.push(s.startProgram(executable, [], { env, log: home.log('link') }));
      return { name, home, proxy, executable };
    }

    // The last menu the watcher printed, as "ENABLED LABEL" lines.
    function lastMenu(link) {
      const lines = fs.readFileSync(link.home.log('tray'), 'utf8').split('\n');
      const end = lines.lastIndexOf('menu-end');
      if (end < 0) return null;
      let start = end;
      while (start > 0 && lines[start - 1].startsWith('menu ')) start -= 1;
      return lines.slice(start, end).map((l) => l.slice('menu '.length));
    }

    // Registered, in the tray, and with the update entries in place.
    const settled = (link) => {
      const menu = lastMenu(link);
      return fs.existsSync(path.join(link.home.root, 'config/autostart/plumtide-link.desktop')) && menu
        && menu.some((l) => l.endsWith(CHECK_UPDATES)) && menu;
    };

    it('the tray Link leaves its updates and its desktop entry to the package', async () => {
      // The same unpacked files without the marker: the Link as it runs from a download.
      const plainRoot = path.join(dirs.root, 'plain');
      run('cp', ['-a', root, plainRoot]);
      fs.rmSync(path.join(plainRoot, MARKER));

      const packaged = await startTray('packaged', root);
      const plain = await startTray('plain', plainRoot);
      const cases = [
        { link: packaged, entryWritten: false, iconsWritten: false, menu: [`0 ${CHECK_UPDATES}`, `0 ${UPDATES_BY_PACKAGE}`] },
        { link: plain, entryWritten: true, iconsWritten: true, menu: [`1 ${CHECK_UPDATES}`] },
      ];
      for (const c of cases) {
        const menu = await s.waitFor(() => settled(c.link), { timeoutMs: 60000, what: `the ${c.link.name} Link's tray` });
        const data = path.join(c.link.home.root, 'data');
        const config = path.join(c.link.home.root, 'config');
        for (const entry of c.menu) assert.ok(menu.includes(entry), `${c.link.name}: ${entry} not in ${JSON.stringify(menu)}`);
        // Still the URL handler and started at log-on, whoever installed the entry.
        assert.match(fs.readFileSync(path.join(config, 'mimeapps.list'), 'utf8'), /^x-scheme-handler\/plumtide=plumtide-link\.desktop$/m);
        assert.ok(fs.readFileSync(path.join(config, 'autostart/plumtide-link.desktop'), 'utf8').includes(`\nExec=${c.link.executable}\n`));
        // The earlier run's entry would hide the package's: it goes, or names this program now.
        const ownEntry = path.join(data, 'applications/plumtide-link.desktop');
        assert.equal(fs.existsSync(ownEntry), c.entryWritten, `${c.link.name}: ${ownEntry}`);
        if (c.entryWritten) assert.ok(fs.readFileSync(ownEntry, 'utf8').includes(`\nExec=${c.link.executable} %u\n`));
        assert.equal(fs.existsSync(path.join(data, 'icons')), c.iconsWritten, c.link.name);
      }
      // The plain Link's check at start reached the proxy; by then the packaged one, started
      // first, would have made its own.
      await s.waitFor(() => plain.proxy.connections > 0, { timeoutMs: 60000, what: 'the plain Link\'s update check' });
      assert.equal(packaged.proxy.connections, 0, 'the packaged Link checked for updates');
      for (const link of [packaged, plain]) link.proxy.server.close();
    });

    it('the package\'s desktop entry starts its own program as the plumtide URL handler', () => {
      const entry = fs.readFileSync(path.join(root, 'usr/share/applications/plumtide-link.desktop'), 'utf8');
      assert.match(entry, /^Exec=\/usr\/bin\/plumtide-link %u$/m);
      assert.match(entry, /^MimeType=x-scheme-handler\/plumtide;$/m);
      const icon = entry.match(/^Icon=(.*)$/m)[1];
      for (const n of ICON_SIZES) {
        assert.deepEqual(pngSize(path.join(root, `usr/share/icons/hicolor/${n}x${n}/apps/${icon}.png`)), [Number(n), Number(n)]);
      }
    });

    it('runs the headless end-to-end test against the unpacked plumtide-linkd', (t) => {
      const linkd = path.join(root, 'usr/bin/plumtide-linkd');
      if (!fs.existsSync(linkd)) {
        t.skip('the package holds no plumtide-linkd');
        return;
      }
      assert.ok(fs.existsSync(HEADLESS_TEST), `the package holds plumtide-linkd but ${HEADLESS_TEST} is missing`);
      const result = spawnSync(process.execPath, ['--test', HEADLESS_TEST], {
        cwd: s.REPO,
        // Its own test run, not a subtest of this one.
        env: { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'NODE_TEST_CONTEXT')), PLUMTIDE_LINKD_BINARY: linkd },
        encoding: 'utf8',
        maxBuffer: 64 << 20,
        timeout: 300000,
      });
      assert.equal(result.status, 0, `${result.stdout}\n${result.stderr}`);
    });
  });
});
