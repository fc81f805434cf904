'use strict';
// Helpers for driving a running stand-in service from Node tests: start it as a child process, call
// its control API, pair, and open the Link's WebSocket as a Link would.

const { spawn } = require('node:child_process');
const { once } = require('node:events');
const path = require('node:path');
const readline = require('node:readline');
const WebSocket = require('ws');

const MAIN = path.join(__dirname, 'main.js');

// Starts main.js on a free port; resolves once it has printed its two machine-readable lines.
async function startService(args = []) {
  const child = spawn(process.execPath, [MAIN, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  const rl = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start: ${lines.join('\n')}`)), 10000);
    child.once('exit', (code) => reject(new Error(`service exited with ${code}: ${lines.join('\n')}`)));
    rl.on('line', (line) => {
      lines.push(line);
      if (lines.length === 2) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  await ready;
  const [listening, pair] = lines;
  const url = listening.replace(/^listening /, '');
  return {
    child,
    lines,
    listening,
    url,
    pairUrl: pair.replace(/^pair /, ''),
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}

async function call(url, route, body) {
  const init = body === undefined ? {} : {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  };
  const res = await fetch(url + route, init);
  const json = await res.json();
  if (!res.ok) throw new Error(`${route}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

const state = (url) => call(url, '/test/state');

// Sends a claim as a Link does: compact JSON, content type application/json, nothing else.
async function claim(url, body, contentType = 'application/json') {
  const res = await fetch(`${url}/links/claim`, {
    method: 'POST',
    headers: { 'Content-Type': contentType },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, body: await res.text() };
}

// Pairs with a fresh code and returns the token.
async function pair(url, name = 'test computer') {
  const { code } = await call(url, '/test/codes', {});
  const res = await claim(url, { code, name });
  if (res.status < 200 || res.status > 299) throw new Error(`claim refused: ${res.status} ${res.body}`);
  return JSON.parse(res.body);
}

// Opens the Link's WebSocket. Resolves to {ws, messages} when it opens or {status} when refused.
function connect(url, { token, authorization, path: route = '/ws/link' } = {}) {
  const headers = {};
  if (authorization !== undefined) headers.Authorization = authorization;
  else if (token !== undefined) headers.Authorization = `Bearer ${token}`;
  const ws = new WebSocket(url.replace(/^http/, 'ws') + route, { headers, perMessageDeflate: false });
  const messages = new MessageQueue(ws);
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve({ ws, messages }));
    ws.once('unexpected-response', (req, res) => {
      req.destroy();
      resolve({ status: res.statusCode });
    });
    ws.once('error', reject);
  });
}

class MessageQueue {
  constructor(ws) {
    this.items = [];
    this.waiters = [];
    ws.on('message', (data, isBinary) => this.push({ data: isBinary ? data : data.toString('utf8'), isBinary }));
    ws.on('close', (code, reason) => this.push({ close: code, reason: reason.toString('utf8') }));
  }

  push(item) {
    const waiter = this.waiters.shift();
    if (waiter) waiter(item);
    else this.items.push(item);
  }

  next(timeoutMs = 5000) {
    if (this.items.length) return Promise.resolve(this.items.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no message arrived')), timeoutMs);
      this.waiters.push((item) => {
        clearTimeout(timer);
        resolve(item);
      });
    });
  }
}

// Waits until the service's state satisfies the predicate; returns that state.
async function until(url, predicate, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const s = await state(url);
    if (predicate(s)) return s;
    if (Date.now() > deadline) throw new Error(`state never matched: ${JSON.stringify(s).slice(0, 2000)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// A camera frame as a Link sends it: id length byte, id bytes, JPEG.
function frame(printerId, jpeg) {
  const id = Buffer.from(printerId, 'utf8');
  return Buffer.concat([Buffer.from([id.length]), id, jpeg]);
}

module.exports = { startService, call, state, claim, pair, connect, until, frame };
