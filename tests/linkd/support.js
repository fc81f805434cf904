'use strict';
// What the headless Link's tests share: the binary (from the environment, so a package's copy can be
// tested), a private environment without a desktop, and running a command to its end.

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const s = require('../e2e/support');

const LINKD = path.resolve(process.env.PLUMTIDE_LINKD_BINARY || path.join(s.BUILD, 'bin', 'plumtide-linkd'));

// A private home and no desktop; https (nothing here needs it) goes to a proxy nobody serves, so
// nothing leaves this machine.
function linkdEnv(dirs, { hostname = 'headless bench' } = {}) {
  const env = { ...process.env };
  for (const name of ['COMPUTERNAME', 'DISPLAY', 'WAYLAND_DISPLAY', 'JOURNAL_STREAM', 'NO_PROXY',
    'http_proxy', 'HTTP_PROXY', 'DBUS_SESSION_BUS_ADDRESS']) {
    delete env[name];
  }
  Object.assign(env, {
    HOME: path.join(dirs.root, 'home'),
    XDG_CONFIG_HOME: path.join(dirs.root, 'config'),
    XDG_RUNTIME_DIR: path.join(dirs.root, 'runtime'),
    HOSTNAME: hostname,
    https_proxy: 'http://127.0.0.1:9',
    HTTPS_PROXY: 'http://127.0.0.1:9',
    all_proxy: 'http://127.0.0.1:9',
    ALL_PROXY: 'http://127.0.0.1:9',
    no_proxy: '127.0.0.1,localhost,::1',
  });
  return env;
}

// Runs one command to its end: {code, stdout, stderr}.
function linkd(args, env, { timeoutMs = 60000 } = {}) {
  const r = spawnSync(LINKD, args, { env, encoding: 'utf8', timeout: timeoutMs });
  if (r.error) throw r.error;
  return { code: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

module.exports = { LINKD, linkdEnv, linkd };
