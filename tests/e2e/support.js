'use strict';
// What the end-to-end test and the Link measurements share: a virtual X server, a private home for
// the Link, the real programs started as children, and readings from /proc about a process tree.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const REPO = path.resolve(__dirname, '../..');
const BUILD = path.resolve(process.env.PLUMTIDE_BUILD_DIR || path.join(REPO, 'build'));
const LINK = path.resolve(process.env.PLUMTIDE_LINK_BINARY || path.join(BUILD, 'bin', 'plumtide-link'));
const SIM_PRINTER = path.resolve(process.env.PLUMTIDE_SIM_PRINTER || path.join(BUILD, 'bin', 'plumtide-sim-printer'));
const SETTINGS_ID = 'app.plumtide.link';
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The promise's value, or null when it takes longer than ms; leaves no timer behind.
function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Polls until check() gives something truthy; generous deadlines, since CI machines are slow.
async function waitFor(check, { timeoutMs = 30000, everyMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(everyMs);
  }
}

// A private folder tree for one Link: home, XDG folders (the runtime folder 0700, as a session's
// is) and a place for the logs of every program started.
function privateRoot(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(root, 0o700);
  for (const sub of ['home', 'config', 'data', 'cache', 'logs']) fs.mkdirSync(path.join(root, sub));
  fs.mkdirSync(path.join(root, 'runtime'), { mode: 0o700 });
  return {
    root,
    settingsDir: path.join(root, 'config', SETTINGS_ID),
    settingsFile: path.join(root, 'config', SETTINGS_ID, 'settings.json'),
    tokenFile: path.join(root, 'config', SETTINGS_ID, 'link-token'),
    socketFile: path.join(root, 'runtime', 'plumtide-link.sock'),
    log: (name) => path.join(root, 'logs', `${name}.log`),
  };
}

// The environment of a Link that lives in `dirs` and shows itself on `display`.
function linkEnv(dirs, display, { hostname = 'e2e computer' } = {}) {
  const env = { ...process.env };
  for (const name of ['COMPUTERNAME', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'XDG_CURRENT_DESKTOP',
    'DESKTOP_SESSION', 'BROWSER', 'NO_PROXY', 'APPIMAGE', 'SESSION_MANAGER', 'DBUS_SESSION_BUS_ADDRESS']) {
    delete env[name];
  }
  Object.assign(env, {
    HOME: path.join(dirs.root, 'home'),
    XDG_CONFIG_HOME: path.join(dirs.root, 'config'),
    XDG_DATA_HOME: path.join(dirs.root, 'data'),
    XDG_CACHE_HOME: path.join(dirs.root, 'cache'),
    XDG_RUNTIME_DIR: path.join(dirs.root, 'runtime'),
    DISPLAY: display,
    QT_QPA_PLATFORM: 'xcb',
    HOSTNAME: hostname,
    // The update check at start (https) goes to a proxy nobody serves, so it never leaves this
    // machine. Not http_proxy: FFmpeg tunnels its RTSPS connections to the printers through that one.
    https_proxy: 'http://127.0.0.1:9',
    HTTPS_PROXY: 'http://127.0.0.1:9',
    all_proxy: 'http://127.0.0.1:9',
    ALL_PROXY: 'http://127.0.0.1:9',
    no_proxy: '127.0.0.1,localhost,::1',
  });
  delete env.http_proxy;
  delete env.HTTP_PROXY;
  // Test environment only: Qt WebEngine refuses to run as root with its sandbox on.
  if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return env;
}

// Starts a program in its own process group with its output in a log file.
function startProgram(file, args, { env = process.env, log, cwd = REPO } = {}) {
  const out = fs.openSync(log, 'a');
  const child = spawn(file, args, { env, cwd, stdio: ['ignore', out, out], detached: true });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    // A program that cannot be started is reported in its log and counts as ended.
    child.once('error', (err) => {
      fs.appendFileSync(log, `cannot start ${file}: ${err.message}\n`);
      resolve({ code: null, signal: null, error: err.message });
    });
  });
  return child;
}

// Ends a program started by startProgram, and with it everything left in its process group.
async function stopProgram(child, { signal = 'SIGTERM', timeoutMs = 20000 } = {}) {
  if (!child || child.pid === undefined) return;
  const group = -child.pid;
  const alive = () => { try { process.kill(group, 0); return true; } catch { return false; } };
  if (child.exitCode === null && child.signalCode === null) {
    try { process.kill(child.pid, signal); } catch { /* already gone */ }
    await within(child.exited, timeoutMs);
  }
  try { process.kill(group, 'SIGKILL'); } catch { /* nothing left */ }
  await waitFor(() => !alive(), { timeoutMs: 10000, what: `process group ${child.pid} to end` }).catch(() => {});
}

// A virtual X server on a display number it picks itself, so that parallel runs do not meet.
async function startXvfb(log, { size = '1280x800x24' } = {}) {
  const out = fs.openSync(log, 'a');
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp'],
    { stdio: ['ignore', out, out, 'pipe'], detached: true });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 30000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  child.display = `:${number}`;
  return child;
}

// Waits for the first line of a program's log that matches; returns the match.
async function logLine(file, pattern, timeoutMs = 30000) {
  return waitFor(() => {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    return text.match(pattern);
  }, { timeoutMs, what: `${pattern} in ${path.basename(file)}` });
}

// ---- /proc ----

// pid, parent, name, CPU ticks and start time of one process, or null when it is gone.
function procStat(pid) {
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  const close = text.lastIndexOf(')');
  const fields = text.slice(close + 2).split(' ');
  // fields[0] is the state (field 3 of proc(5)); field n is fields[n - 3].
  return {
    pid: Number(pid),
    comm: text.slice(text.indexOf('(') + 1, close),
    state: fields[0],
    ppid: Number(fields[1]),
    cpuTicks: Number(fields[11]) + Number(fields[12]),
    startTime: fields[19],
  };
}

function allProcesses() {
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(procStat).filter(Boolean);
}

// Every process below pid, children first-level and deeper.
function descendants(pid) {
  const all = allProcesses();
  const found = [];
  let frontier = [Number(pid)];
  while (frontier.length) {
    const next = all.filter((p) => frontier.includes(p.ppid));
    found.push(...next);
    frontier = next.map((p) => p.pid);
  }
  return found;
}

function cmdline(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter((s) => s !== '');
  } catch {
    return null;
  }
}

// Processes whose environment holds NAME=VALUE: they came from a Link of that private home even
// after they were handed to another parent.
function processesWithEnv(name, value) {
  const needle = `${name}=${value}`;
  return allProcesses().filter((p) => {
    try {
      return fs.readFileSync(`/proc/${p.pid}/environ`, 'utf8').split('\0').includes(needle);
    } catch {
      return false;
    }
  });
}

// The same process still runs (pid and start time both match) and is not a zombie.
function stillRunning(p) {
  const now = procStat(p.pid);
  return now !== null && now.startTime === p.startTime && now.state !== 'Z';
}

// Resident and proportional set size in KiB.
function memory(pid) {
  const kib = (text, key) => {
    const m = text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : null;
  };
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    let pss = null;
    try {
      pss = kib(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'), 'Pss');
    } catch { /* older kernels */ }
    return { rss: kib(status, 'VmRSS'), pss };
  } catch {
    return null;
  }
}

// Per thread of a process: name and context switches so far (each one is a wake-up).
function threadSwitches(pid) {
  const out = new Map();
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const v = Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)[1]);
      const n = Number(status.match(/^nonvoluntary_ctxt_switches:\s+(\d+)/m)[1]);
      const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      out.set(tid, { name, switches: v + n });
    } catch { /* the thread ended */ }
  }
  return out;
}

// ---- the Link's single-instance socket ----

// Hands an argument list to a running Link as a second start does; resolves true when the Link's
// event loop acknowledged it, false when nobody answered.
function handOver(socketFile, args = [], timeoutMs = 2000) {
  const frame = [Buffer.alloc(4)];
  frame[0].writeUInt32BE(args.length);
  for (const arg of args) {
    const bytes = Buffer.from(arg, 'utf8');
    const length = Buffer.alloc(4);
    length.writeUInt32BE(bytes.length);
    frame.push(length, bytes);
  }
  return new Promise((resolve) => {
    const socket = net.connect(socketFile);
    const done = (value) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(value);
    };
    const timer = setTimeout(() => done(false), timeoutMs);
    socket.once('connect', () => socket.write(Buffer.concat(frame)));
    socket.once('data', (data) => done(data[0] === 0x06));
    socket.once('error', () => done(false));
    socket.once('close', () => done(false));
  });
}

// Whether the Link's window is mapped, and where, on the given display.
function linkWindow(display) {
  try {
    const text = execFileSync('xwininfo', ['-display', display, '-name', 'Plumtide Link'],
      { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
    const num = (re) => Number(text.match(re)[1]);
    return {
      viewable: text.includes('Map State: IsViewable'),
      x: num(/Absolute upper-left X:\s+(-?\d+)/),
      y: num(/Absolute upper-left Y:\s+(-?\d+)/),
      width: num(/Width:\s+(\d+)/),
      height: num(/Height:\s+(\d+)/),
    };
  } catch {
    return null;
  }
}

// Grabs a rectangle of the X display with FFmpeg's x11grab; raw RGB, or a PNG file when `file` is given.
function grab(display, { x, y, width, height }, file) {
  const input = ['-hide_banner', '-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '0', '-video_size', `${width}x${height}`,
    '-i', `${display}+${x},${y}`, '-frames:v', '1'];
  if (file) {
    execFileSync('ffmpeg', [...input, '-y', file], { stdio: 'ignore' });
    return null;
  }
  return execFileSync('ffmpeg', [...input, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { maxBuffer: 64 * 1024 * 1024, stdio: ['ignore', 'pipe', 'ignore'] });
}

// Saves the Link's window once its page has settled: painted (more than a few colours) and the same
// in two grabs a second apart.
async function screenshotWindow(display, file, timeoutMs = 60000) {
  let previous = null;
  await waitFor(() => {
    const where = linkWindow(display);
    if (!where || !where.viewable) return false;
    const pixels = grab(display, where);
    const colours = new Set();
    for (let i = 0; i < pixels.length && colours.size < 64; i += 3 * 97) colours.add(pixels.readUIntBE(i, 3));
    const settled = colours.size >= 8 && previous !== null && pixels.equals(previous);
    previous = pixels;
    if (settled) grab(display, where, file);
    return settled;
  }, { timeoutMs, everyMs: 1000, what: 'the Link window to be painted' });
}

// A run's private folder is kept for a person to read when a step failed (or with
// PLUMTIDE_E2E_KEEP=1) and removed otherwise; `step` is `it` that marks the run failed.
function keptOnFailure(dirs) {
  const { it } = require('node:test');
  let failed = false;
  return {
    step: (name, fn, options = {}) => it(name, options, async (t) => {
      try {
        await fn(t);
      } catch (err) {
        failed = true;
        throw err;
      }
    }),
    cleanUp() {
      if (process.env.PLUMTIDE_E2E_KEEP === '1' || failed) {
        console.log(`# private folder and logs kept in ${dirs.root}`);
      } else {
        fs.rmSync(dirs.root, { recursive: true, force: true });
      }
    },
  };
}

module.exports = {
  REPO, BUILD, LINK, SIM_PRINTER, CLK_TCK,
  sleep, within, waitFor, privateRoot, linkEnv, startProgram, stopProgram, startXvfb, logLine,
  procStat, allProcesses, descendants, cmdline, processesWithEnv, stillRunning, memory, threadSwitches,
  handOver, linkWindow, grab, screenshotWindow, keptOnFailure,
};
