'use strict';
// The stand-in Plumtide service: pairing codes and the claim endpoint, the Link's WebSocket, a page
// that shows the relayed cameras, and a JSON control API under /test/ for tests and the page.

const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { WebSocketServer } = require('ws');
const wire = require('./wire');

// 32 symbols without 0/O and 1/I, so a code read off the screen cannot be mistyped by them.
const CODE_ALPHABET = '23456789ABCDEFGHJKLMNPQRSTUVWXYZ';
const HISTORY = 200;
const MAX_BODY = 1 << 20;
const PUBLIC = path.join(__dirname, 'public');
const STATIC = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/page.js': ['page.js', 'text/javascript; charset=utf-8'],
  '/page.css': ['page.css', 'text/css; charset=utf-8'],
};

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function nowMs() {
  // Sub-millisecond arrival times, so gaps between pictures can be told apart from 200 ms exactly.
  return Math.round((performance.timeOrigin + performance.now()) * 1000) / 1000;
}

function pushCapped(list, item, cap = HISTORY) {
  list.push(item);
  if (list.length > cap) list.splice(0, list.length - cap);
}

function randomCode() {
  const bytes = crypto.randomBytes(8);
  return Array.from(bytes, (b) => CODE_ALPHABET[b & 31]).join('');
}

function displayCode(code) {
  return `${code.slice(0, 4)}-${code.slice(4)}`;
}

function checkPrinters(printers) {
  if (!Array.isArray(printers)) throw new HttpError(400, 'printers must be an array');
  for (const p of printers) {
    if (p === null || typeof p !== 'object' || Array.isArray(p) || typeof p.printerId !== 'string') {
      throw new HttpError(400, 'every printer must be an object with a string printerId');
    }
  }
  return printers.map((p) => ({ ...p }));
}

function checkDemand(demand, printers) {
  if (demand === 'all') return printers.map((p) => p.printerId);
  if (demand === 'none') return [];
  if (!Array.isArray(demand) || !demand.every((id) => typeof id === 'string')) {
    throw new HttpError(400, 'demand must be "all", "none" or an array of printer ids');
  }
  return [...demand];
}

function checkCloseCode(code) {
  if (code === null) return null;
  if (!Number.isInteger(code) || !(code === 1000 || (code >= 3000 && code <= 4999))) {
    throw new HttpError(400, 'close code must be 1000, 3000-4999 or null (no code)');
  }
  return code;
}

function listenOn(server, port, host) {
  return new Promise((resolve, reject) => {
    const onError = (err) => reject(err);
    server.once('error', onError);
    server.listen({ port, host, exclusive: true }, () => {
      server.off('error', onError);
      resolve();
    });
  });
}

class StandinService {
  constructor({ printers = [], demand = 'all', codes = [], serverUrl = null, log = () => {} } = {}) {
    this.log = log;
    this.serverUrlOption = serverUrl;
    this.url = null;
    this.printers = checkPrinters(printers);
    this.demand = checkDemand(demand, this.printers);
    this.codes = new Map();
    for (const code of codes) this.addCode(code);
    this.links = new Map(); // linkId -> link
    this.tokens = new Map(); // token -> link
    this.claims = [];
    this.connections = [];
    this.sockets = new Map(); // connection id -> open WebSocket
    this.cameras = new Map(); // printer id -> camera record (with the latest picture)
    this.rejected = [];
    this.nextClaim = null;
    this.sequence = 0;
    this.servers = [];
    this.wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
  }

  // Listens on 127.0.0.1 and, where the machine has it, on ::1 with the same port: a client may
  // resolve "localhost" to either. Port 0 picks a port that is free on both.
  async listen(port = 0) {
    for (let attempt = 0; attempt < 20; attempt += 1) {
      const v4 = this.makeServer();
      await listenOn(v4, port, '127.0.0.1');
      const actual = v4.address().port;
      const v6 = this.makeServer();
      try {
        await listenOn(v6, actual, '::1');
        this.servers = [v4, v6];
      } catch (err) {
        if (err.code === 'EADDRINUSE' && port === 0) {
          await new Promise((resolve) => v4.close(resolve));
          continue;
        }
        if (err.code === 'EADDRINUSE') {
          v4.close();
          throw err;
        }
        this.servers = [v4]; // no IPv6 loopback here
      }
      this.port = actual;
      this.url = this.serverUrlOption || `http://localhost:${actual}`;
      return this.url;
    }
    throw new Error('no port free on both 127.0.0.1 and ::1');
  }

  async close() {
    for (const ws of this.sockets.values()) ws.terminate();
    await Promise.all(this.servers.map((server) => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    })));
    this.servers = [];
  }

  makeServer() {
    const server = http.createServer((req, res) => this.onRequest(req, res));
    server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    return server;
  }

  // ---- pairing ----

  addCode(code) {
    const value = code === undefined || code === null ? randomCode() : code;
    if (typeof value !== 'string' || !/^[0-9A-Z]{8}$/.test(value)) {
      throw new HttpError(400, 'a code is eight characters from 0-9 and A-Z');
    }
    this.codes.set(value, { code: value, createdAt: Date.now() });
    return { code: value, display: displayCode(value), url: this.pairUrl(displayCode(value)) };
  }

  // The address the page's button opens; the code goes in its displayed form, as a person would type it.
  pairUrl(code) {
    return `plumtide://pair?${new URLSearchParams({ code, server: this.url || '' })}`;
  }

  claim(req, raw) {
    const record = {
      at: Date.now(),
      method: req.method,
      path: req.url,
      headers: { ...req.headers },
      body: raw,
      status: 0,
      response: null,
      problems: [],
    };
    pushCapped(this.claims, record);
    const mediaType = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (mediaType !== 'application/json') record.problems.push(`content type is ${JSON.stringify(req.headers['content-type'] || '')}`);
    if (req.headers.authorization !== undefined || req.headers.cookie !== undefined) {
      record.problems.push('request carries credentials');
    }
    const answer = (status, body) => {
      record.status = status;
      record.response = body;
      return [status, body];
    };

    if (this.nextClaim) {
      const forced = this.nextClaim;
      this.nextClaim = null;
      this.log(`claim answered with the prepared status ${forced.status}`);
      return answer(forced.status, forced.body);
    }
    const decoded = raw === null ? { error: 'body is not UTF-8' } : wire.decodeClaim(raw);
    if (decoded.error) {
      this.log(`claim refused: ${decoded.error}`);
      return answer(400, JSON.stringify({ error: 'bad_request', message: decoded.error }));
    }
    record.problems.push(...decoded.problems);
    if (!this.codes.has(decoded.code)) {
      this.log(`claim refused: unknown code ${JSON.stringify(decoded.code)}`);
      return answer(400, JSON.stringify({ error: 'invalid_code', message: 'unknown or expired pairing code' }));
    }
    this.codes.delete(decoded.code); // a code pairs once
    const link = {
      linkId: `lnk_${crypto.randomBytes(6).toString('hex')}`,
      token: crypto.randomBytes(24).toString('base64url'),
      name: decoded.name,
      code: decoded.code,
      createdAt: Date.now(),
      revokedAt: null,
      revokeCode: null,
    };
    this.links.set(link.linkId, link);
    this.tokens.set(link.token, link);
    this.log(`claim accepted: ${JSON.stringify(link.name)} is ${link.linkId}`);
    return answer(201, JSON.stringify({ linkId: link.linkId, token: link.token, name: link.name }));
  }

  // ---- the Link's WebSocket ----

  onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const conn = {
      id: ++this.sequence,
      at: Date.now(),
      path: req.url,
      headers: { ...req.headers },
      status: 0,
      linkId: null,
      open: false,
      closedAt: null,
      closeCode: null,
      closeReason: null,
      closeSent: null,
      textMessages: 0,
      binaryMessages: 0,
      sent: [],
      problems: [],
    };
    pushCapped(this.connections, conn);
    const refuse = (status, text) => {
      conn.status = status;
      this.log(`connection ${conn.id} refused with ${status}`);
      socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    };
    const { pathname } = new URL(req.url, 'http://localhost');
    if (!pathname.endsWith('/ws/link')) return refuse(404, 'Not Found');
    const auth = req.headers.authorization;
    const link = typeof auth === 'string' && auth.startsWith('Bearer ') ? this.tokens.get(auth.slice(7)) : undefined;
    if (!link || link.revokedAt !== null) return refuse(401, 'Unauthorized');
    conn.linkId = link.linkId;
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onLink(ws, conn));
    return undefined;
  }

  onLink(ws, conn) {
    conn.status = 101;
    conn.open = true;
    this.sockets.set(conn.id, ws);
    this.log(`connection ${conn.id} open for ${conn.linkId}`);
    ws.on('message', (data, isBinary) => (isBinary ? this.onFrame(conn, data) : this.onText(conn, data.toString('utf8'))));
    ws.on('error', () => {});
    ws.on('close', (code, reason) => {
      conn.open = false;
      conn.closedAt = Date.now();
      conn.closeCode = code;
      conn.closeReason = reason.toString('utf8');
      this.sockets.delete(conn.id);
      this.log(`connection ${conn.id} closed (${code})`);
    });
    this.sendText(conn, ws, this.printersMessage());
    this.sendText(conn, ws, this.demandMessage());
  }

  sendText(conn, ws, text) {
    pushCapped(conn.sent, { at: Date.now(), text });
    ws.send(text);
  }

  printersMessage() {
    return JSON.stringify({ type: 'printers', printers: this.printers });
  }

  demandMessage() {
    return JSON.stringify({ type: 'demand', printerIds: this.demand });
  }

  camera(printerId) {
    let cam = this.cameras.get(printerId);
    if (!cam) {
      cam = {
        printerId,
        state: null,
        stateAt: null,
        states: [],
        frames: { count: 0, bytes: 0, firstAt: null, lastAt: null, minGapMs: null, recentAt: [] },
        latest: null,
      };
      this.cameras.set(printerId, cam);
    }
    return cam;
  }

  reject(conn, kind, error, sample) {
    pushCapped(this.rejected, { at: Date.now(), connection: conn.id, kind, error, sample });
    this.log(`connection ${conn.id}: ${kind} message rejected: ${error}`);
  }

  onText(conn, text) {
    conn.textMessages += 1;
    const decoded = wire.decodeCameraState(text);
    if (decoded.error) return this.reject(conn, 'text', decoded.error, text.slice(0, 500));
    if (decoded.problems.length) pushCapped(conn.problems, { at: Date.now(), text, problems: decoded.problems });
    const cam = this.camera(decoded.printerId);
    cam.state = decoded.state;
    cam.stateAt = Date.now();
    pushCapped(cam.states, { state: decoded.state, at: cam.stateAt, connection: conn.id });
    this.log(`camera ${decoded.printerId}: ${decoded.state}`);
    return undefined;
  }

  onFrame(conn, buf) {
    conn.binaryMessages += 1;
    const decoded = wire.decodeFrame(buf);
    if (decoded.error) {
      const where = decoded.printerId === undefined ? '' : ` (printer ${JSON.stringify(decoded.printerId)})`;
      return this.reject(conn, 'binary', decoded.error + where, buf.subarray(0, 64).toString('hex'));
    }
    const cam = this.camera(decoded.printerId);
    const f = cam.frames;
    const at = nowMs();
    if (f.lastAt !== null) {
      const gap = Math.round((at - f.lastAt) * 1000) / 1000;
      f.minGapMs = f.minGapMs === null ? gap : Math.min(f.minGapMs, gap);
    }
    if (f.count === 0) this.log(`camera ${decoded.printerId}: first picture (${decoded.jpeg.length} bytes)`);
    f.count += 1;
    f.bytes += decoded.jpeg.length;
    f.firstAt = f.firstAt ?? at;
    f.lastAt = at;
    pushCapped(f.recentAt, at, 100);
    cam.latest = decoded.jpeg;
    return undefined;
  }

  // ---- control ----

  revoke({ linkId = null, code = 4401, reason = 'link revoked' } = {}) {
    const closeCode = checkCloseCode(code);
    let targets;
    if (linkId !== null) {
      const link = this.links.get(linkId);
      if (!link) throw new HttpError(404, `no link ${linkId}`);
      targets = [link];
    } else {
      targets = [...this.links.values()].filter((link) => link.revokedAt === null);
    }
    for (const link of targets) {
      link.revokedAt = Date.now();
      link.revokeCode = closeCode;
    }
    const ids = new Set(targets.map((link) => link.linkId));
    const closed = this.closeWhere((conn) => ids.has(conn.linkId), { code: closeCode, reason });
    this.log(`revoked ${[...ids].join(', ') || 'nothing'}; closed ${closed} connection(s) with ${closeCode}`);
    return { revoked: [...ids], closed };
  }

  closeConnections({ code = 1000, reason = '', terminate = false } = {}) {
    const closed = this.closeWhere(() => true, { code: checkCloseCode(code), reason, terminate });
    return { closed };
  }

  closeWhere(match, { code, reason = '', terminate = false }) {
    let closed = 0;
    for (const conn of this.connections) {
      const ws = this.sockets.get(conn.id);
      if (!ws || !match(conn) || ws.readyState !== ws.OPEN) continue;
      closed += 1;
      if (terminate) {
        conn.closeSent = { terminated: true };
        ws.terminate();
      } else if (code === null) {
        conn.closeSent = { code: null, reason: '' };
        ws.close();
      } else {
        conn.closeSent = { code, reason };
        ws.close(code, reason);
      }
    }
    return closed;
  }

  setPrinters(body) {
    if (body.printers !== undefined) this.printers = checkPrinters(body.printers);
    if (body.demand !== undefined) this.demand = checkDemand(body.demand, this.printers);
    const texts = [];
    if (body.printers !== undefined) texts.push(this.printersMessage());
    if (body.demand !== undefined) texts.push(this.demandMessage());
    return { sentTo: this.broadcast(texts), printers: this.printers, demand: this.demand };
  }

  broadcast(texts) {
    let count = 0;
    for (const conn of this.connections) {
      const ws = this.sockets.get(conn.id);
      if (!ws || ws.readyState !== ws.OPEN) continue;
      for (const text of texts) this.sendText(conn, ws, text);
      count += 1;
    }
    return count;
  }

  reset() {
    this.claims = [];
    this.connections = this.connections.filter((conn) => this.sockets.has(conn.id));
    this.cameras.clear();
    this.rejected = [];
    this.nextClaim = null;
  }

  snapshot() {
    const cameras = {};
    for (const [id, cam] of this.cameras) {
      const { latest, ...rest } = cam;
      cameras[id] = { ...rest, frames: { ...cam.frames, recentAt: [...cam.frames.recentAt] } };
    }
    return {
      url: this.url,
      printers: this.printers,
      demand: this.demand,
      codes: [...this.codes.keys()],
      links: [...this.links.values()],
      claims: this.claims,
      connections: this.connections,
      cameras,
      rejected: this.rejected,
    };
  }

  // ---- HTTP ----

  async onRequest(req, res) {
    try {
      const url = new URL(req.url, 'http://localhost');
      const route = `${req.method} ${url.pathname}`;
      if (req.method === 'GET' && STATIC[url.pathname]) {
        const [file, type] = STATIC[url.pathname];
        return send(res, 200, type, fs.readFileSync(path.join(PUBLIC, file)));
      }
      const picture = /^\/printers\/([^/]*)\/latest\.jpg$/.exec(url.pathname);
      if (req.method === 'GET' && picture) {
        const cam = this.cameras.get(decodeURIComponent(picture[1]));
        if (!cam || !cam.latest) throw new HttpError(404, 'no picture yet');
        return send(res, 200, 'image/jpeg', cam.latest);
      }
      if (route === 'POST /links/claim') {
        const body = await readBody(req);
        let raw;
        try {
          raw = new TextDecoder('utf-8', { fatal: true }).decode(body);
        } catch {
          raw = null;
        }
        const [status, text] = this.claim(req, raw);
        return send(res, status, 'application/json', text);
      }
      if (route === 'GET /test/state') return sendJson(res, 200, this.snapshot());
      if (req.method === 'POST' && url.pathname.startsWith('/test/')) {
        const body = await readJson(req);
        return sendJson(res, 200, this.control(url.pathname, body));
      }
      throw new HttpError(404, 'not found');
    } catch (err) {
      const status = err instanceof HttpError ? err.status : 500;
      if (status === 500) this.log(`error: ${err.stack}`);
      return sendJson(res, status, { error: err.message });
    }
  }

  control(pathname, body) {
    switch (pathname) {
      case '/test/codes':
        return this.addCode(body.code);
      case '/test/revoke':
        return this.revoke(body);
      case '/test/close':
        return this.closeConnections(body);
      case '/test/printers':
        return this.setPrinters(body);
      case '/test/send':
        if (typeof body.text !== 'string') throw new HttpError(400, 'text must be a string');
        return { sentTo: this.broadcast([body.text]) };
      case '/test/next-claim':
        if (!Number.isInteger(body.status) || body.status < 100 || body.status > 599) {
          throw new HttpError(400, 'status must be an HTTP status');
        }
        this.nextClaim = { status: body.status, body: typeof body.body === 'string' ? body.body : '' };
        return { ok: true };
      case '/test/reset':
        this.reset();
        return { ok: true };
      default:
        throw new HttpError(404, 'not found');
    }
  }
}

function send(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function sendJson(res, status, value) {
  send(res, status, 'application/json', JSON.stringify(value));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new HttpError(413, 'body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function readJson(req) {
  const body = await readBody(req);
  if (body.length === 0) return {};
  try {
    const value = JSON.parse(body.toString('utf8'));
    if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error();
    return value;
  } catch {
    throw new HttpError(400, 'body must be a JSON object');
  }
}

// Printers from a JSON file: either an array of printers, or {"printers": [...], "demand": "all"|[...]}.
function loadPrinterFile(file) {
  const value = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (Array.isArray(value)) return { printers: value };
  return { printers: value.printers || [], demand: value.demand };
}

// "printerId=P1,serial=01S00A000000001,accessCode=12345678,model=N1" -> a printer object.
function parsePrinterOption(text) {
  const printer = {};
  for (const part of text.split(',')) {
    const eq = part.indexOf('=');
    if (eq < 1) throw new Error(`--printer: expected key=value, got ${JSON.stringify(part)}`);
    printer[part.slice(0, eq)] = part.slice(eq + 1);
  }
  if (typeof printer.printerId !== 'string') throw new Error('--printer needs printerId=…');
  return printer;
}

module.exports = { StandinService, loadPrinterFile, parsePrinterOption, displayCode };
