'use strict';
// The stand-in service as a separate process, spoken to over loopback sockets as a Link and a
// browser would.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { startService, call, state, claim, pair, connect, until, frame } = require('../harness');

const jpegA = fs.readFileSync(path.join(__dirname, 'fixtures', 'pattern-a.jpg'));
const jpegB = fs.readFileSync(path.join(__dirname, 'fixtures', 'pattern-b.jpg'));

const P1 = { printerId: 'P1', serial: '01S00C000000001', accessCode: '12345678', model: 'C11' };
const P2 = { printerId: 'P2', serial: '03900D000000002', accessCode: null, model: 'N2S', nickname: 'corner' };

let svc;
test.before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-'));
  const file = path.join(dir, 'printers.json');
  fs.writeFileSync(file, JSON.stringify({ printers: [P1, P2], demand: ['P2'] }));
  svc = await startService(['--printers', file, '--printer', 'printerId=P3,serial=S3', '--demand', 'P1,P3']);
});
test.after(() => svc.stop());

test('prints its address, then a pairing URL that names a valid code and this service', async () => {
  assert.match(svc.listening, /^listening http:\/\/localhost:\d+$/);
  const url = new URL(svc.pairUrl);
  assert.equal(url.protocol, 'plumtide:');
  assert.equal(url.host, 'pair');
  assert.equal(url.searchParams.get('server'), svc.url);
  const code = url.searchParams.get('code').replace(/-/g, '');
  assert.match(code, /^[0-9A-Z]{8}$/);
  assert.ok((await state(svc.url)).codes.includes(code));
});

test('answers on both loopback addresses that "localhost" may resolve to', async (t) => {
  const port = Number(new URL(svc.url).port);
  for (const host of ['127.0.0.1', '::1']) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect({ host, port }, () => { socket.destroy(); resolve(true); });
      socket.on('error', (err) => resolve(err.code));
    });
    if (host === '::1' && ok === 'EADDRNOTAVAIL') {
      t.diagnostic('no IPv6 loopback on this machine');
      continue;
    }
    assert.equal(ok, true, host);
  }
});

test('claims: a known code once gives a link id and token, everything else is refused with 400', async () => {
  const { code } = await call(svc.url, '/test/codes', {});
  const cases = [
    { name: 'unknown code', body: { code: 'ZZZZ2222', name: 'desk' }, status: 400, error: 'invalid_code' },
    { name: 'code as displayed, not normalised', body: { code: `${code.slice(0, 4)}-${code.slice(4)}`, name: 'desk' }, status: 400, error: 'invalid_code' },
    { name: 'code in lower case', body: { code: code.toLowerCase(), name: 'desk' }, status: 400, error: 'invalid_code' },
    { name: 'no name', body: { code }, status: 400, error: 'bad_request' },
    { name: 'not JSON', body: `code=${code}&name=desk`, status: 400, error: 'bad_request' },
    { name: 'known code', body: { code, name: 'desk ç' }, status: 201 },
    { name: 'same code again', body: { code, name: 'desk ç' }, status: 400, error: 'invalid_code' },
  ];
  for (const c of cases) {
    const res = await claim(svc.url, c.body);
    assert.equal(res.status, c.status, c.name);
    const body = JSON.parse(res.body);
    if (c.error) {
      assert.equal(body.error, c.error, c.name);
      continue;
    }
    assert.equal(typeof body.linkId, 'string');
    assert.equal(typeof body.token, 'string');
    const s = await state(svc.url);
    const link = s.links.find((l) => l.linkId === body.linkId);
    assert.deepEqual([link.name, link.code, link.token], ['desk ç', code, body.token]);
    const recorded = s.claims.find((r) => r.status === 201 && r.response === res.body);
    assert.equal(recorded.body, JSON.stringify({ code, name: 'desk ç' }));
    assert.equal(recorded.headers['content-type'], 'application/json');
    assert.deepEqual(recorded.problems, []);
  }
});

test('claims that a Link should not send are answered but their deviations are recorded', async () => {
  const { code } = await call(svc.url, '/test/codes', {});
  const res = await claim(svc.url, `{"name":"desk","code":"${code}"}`, 'text/plain');
  assert.equal(res.status, 201);
  const recorded = (await state(svc.url)).claims.at(-1);
  assert.equal(recorded.problems.length, 2, recorded.problems.join('; '));
});

test('a prepared answer is given once to the next claim, and leaves the code unused', async () => {
  const { code } = await call(svc.url, '/test/codes', {});
  await call(svc.url, '/test/next-claim', { status: 429, body: '{}' });
  assert.equal((await claim(svc.url, { code, name: 'desk' })).status, 429);
  assert.equal((await claim(svc.url, { code, name: 'desk' })).status, 201);
});

test('the WebSocket refuses a missing, wrong or revoked bearer token with 401', async () => {
  const { token } = await pair(svc.url);
  const revoked = await pair(svc.url, 'old computer');
  await call(svc.url, '/test/revoke', { linkId: revoked.linkId });
  const cases = [
    { name: 'no Authorization header', opts: {}, status: 401 },
    { name: 'unknown token', opts: { token: 'not-a-token' }, status: 401 },
    { name: 'scheme not "Bearer "', opts: { authorization: `Basic ${token}` }, status: 401 },
    { name: 'revoked token', opts: { token: revoked.token }, status: 401 },
    { name: 'valid token, wrong path', opts: { token, path: '/ws/other' }, status: 404 },
  ];
  for (const c of cases) {
    const got = await connect(svc.url, c.opts);
    assert.equal(got.status, c.status, c.name);
  }
  const refused = (await state(svc.url)).connections.filter((conn) => conn.status === 401);
  assert.ok(refused.some((conn) => conn.headers.authorization === 'Basic ' + token));
});

test('on connecting, the Link gets the printer list and then the demand', async () => {
  const { token, linkId } = await pair(svc.url);
  const { ws, messages } = await connect(svc.url, { token });
  try {
    const first = await messages.next();
    const second = await messages.next();
    assert.deepEqual(JSON.parse(first.data), { type: 'printers', printers: [P1, P2, { printerId: 'P3', serial: 'S3' }] });
    assert.deepEqual(JSON.parse(second.data), { type: 'demand', printerIds: ['P1', 'P3'] });
    const conn = (await state(svc.url)).connections.find((c) => c.linkId === linkId);
    assert.equal(conn.status, 101);
    assert.equal(conn.headers.authorization, `Bearer ${token}`);

    // A changed list and demand reach the open connection.
    await call(svc.url, '/test/printers', { printers: [P1], demand: 'all' });
    assert.deepEqual(JSON.parse((await messages.next()).data), { type: 'printers', printers: [P1] });
    assert.deepEqual(JSON.parse((await messages.next()).data), { type: 'demand', printerIds: ['P1'] });
    await call(svc.url, '/test/send', { text: '{"type":"Printers"}' });
    assert.equal((await messages.next()).data, '{"type":"Printers"}');
  } finally {
    ws.terminate();
    await call(svc.url, '/test/printers', { printers: [P1, P2, { printerId: 'P3', serial: 'S3' }], demand: ['P1', 'P3'] });
  }
});

test('camera states and frames are decoded; the latest picture is served per printer', async () => {
  const { token } = await pair(svc.url);
  const { ws } = await connect(svc.url, { token });
  try {
    ws.send('{"printerId":"P1","state":"connecting","type":"camera"}');
    ws.send('{"printerId":"P1","state":"live","type":"camera"}');
    ws.send(frame('P1', jpegA));
    ws.send(Buffer.concat([Buffer.from([5]), Buffer.from('P1')])); // broken: id runs past the end
    let s = await until(svc.url, (x) => x.cameras.P1?.frames.count === 1 && x.rejected.length === 1);
    assert.deepEqual(s.cameras.P1.states.map((e) => e.state), ['connecting', 'live']);
    assert.equal(s.cameras.P1.state, 'live');
    assert.match(s.rejected[0].error, /runs past the end/);
    let res = await fetch(`${svc.url}/printers/P1/latest.jpg`);
    assert.equal(res.headers.get('content-type'), 'image/jpeg');
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(jpegA));

    ws.send(frame('P1', jpegB));
    s = await until(svc.url, (x) => x.cameras.P1.frames.count === 2);
    assert.equal(s.cameras.P1.frames.bytes, jpegA.length + jpegB.length);
    assert.equal(s.cameras.P1.frames.recentAt.length, 2);
    assert.ok(s.cameras.P1.frames.minGapMs >= 0);
    res = await fetch(`${svc.url}/printers/P1/latest.jpg`);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(jpegB));
    assert.equal((await fetch(`${svc.url}/printers/P2/latest.jpg`)).status, 404);
  } finally {
    ws.terminate();
    await call(svc.url, '/test/reset', {});
  }
});

test('revoking closes the connection with 4401 and the token no longer opens one', async () => {
  const { token, linkId } = await pair(svc.url);
  const first = await connect(svc.url, { token });
  await call(svc.url, '/test/revoke', { linkId });
  let item;
  do item = await first.messages.next(); while (item.close === undefined);
  assert.equal(item.close, 4401);
  assert.equal((await connect(svc.url, { token })).status, 401);
  const s = await state(svc.url);
  assert.equal(s.links.find((l) => l.linkId === linkId).revokeCode, 4401);
});

test('closing without revoking ends the connection with the chosen code; the token still works', async () => {
  const { token } = await pair(svc.url);
  for (const [code, expected] of [[1000, 1000], [4400, 4400], [null, 1005]]) {
    const { messages } = await connect(svc.url, { token });
    await call(svc.url, '/test/close', { code });
    let item;
    do item = await messages.next(); while (item.close === undefined);
    assert.equal(item.close, expected, `close ${code}`);
  }
  const again = await connect(svc.url, { token });
  assert.ok(again.ws);
  again.ws.terminate();
});
