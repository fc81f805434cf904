'use strict';
// The service page in headless Chromium: the pairing button, the relayed picture, the revoke button.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startService, call, pair, connect, frame } = require('../harness');

const repo = path.resolve(__dirname, '../../..');
const jpegA = fs.readFileSync(path.join(__dirname, 'fixtures', 'pattern-a.jpg'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

let svc;
let browser;
test.before(async () => {
  svc = await startService([
    '--printer', 'printerId=prn_bench,serial=01S00C000000001,accessCode=12345678,model=C11',
    '--printer', 'printerId=prn_corner,serial=03900D000000002,accessCode=87654321,model=N2S',
  ]);
  // Root needs the sandbox off; this is the test's browser, not anything the product runs.
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
});
test.after(async () => {
  await browser?.close();
  await svc?.stop();
});

test('the page offers a pairing URL for a fresh valid code of this service', async () => {
  const page = await browser.newPage();
  await page.goto(svc.url);
  const code = page.locator('#pair-code');
  await assert.doesNotReject(code.filter({ hasText: /^[0-9A-Z]{4}-[0-9A-Z]{4}$/ }).waitFor());
  const href = await page.locator('#pair-link').getAttribute('href');
  const url = new URL(href);
  assert.equal(`${url.protocol}//${url.host}`, 'plumtide://pair');
  assert.equal(url.searchParams.get('code'), await code.textContent());
  assert.equal(url.searchParams.get('server'), svc.url);
  const res = await fetch(`${svc.url}/links/claim`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ code: url.searchParams.get('code').replace('-', ''), name: 'from the page' }),
  });
  assert.equal(res.status, 201);
  await page.close();
});

test('the page shows each camera state and the relayed picture, and revokes the link', async () => {
  const { token } = await pair(svc.url, 'bench computer');
  const { ws, messages } = await connect(svc.url, { token });
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  try {
    ws.send('{"printerId":"prn_bench","state":"live","type":"camera"}');
    ws.send('{"printerId":"prn_corner","state":"auth_failed","type":"camera"}');
    ws.send(frame('prn_bench', jpegA));
    await page.goto(svc.url);

    const bench = page.locator('article[data-printer-id="prn_bench"]');
    const corner = page.locator('article[data-printer-id="prn_corner"]');
    await bench.locator('.state.live').waitFor();
    await corner.locator('.state.auth_failed').waitFor();
    await bench.locator('img:visible').waitFor();
    const size = await bench.locator('img').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [160, 120]); // the fixture picture, decoded by the browser
    assert.equal(await corner.locator('img').isVisible(), false);
    await page.locator('tr', { hasText: 'bench computer' }).getByText(/connected since/).waitFor();

    const shots = path.join(repo, 'build', 'screenshots');
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'standin-service-page.png'), fullPage: true });

    // Unticking "camera wanted" sends the new demand to the Link.
    let item;
    do item = await messages.next(); while (!(item.data ?? '').includes('"demand"'));
    await corner.locator('input[type=checkbox]').uncheck();
    do item = await messages.next(); while (!(item.data ?? '').includes('"demand"'));
    assert.deepEqual(JSON.parse(item.data), { type: 'demand', printerIds: ['prn_bench'] });

    await page.locator('tr', { hasText: 'bench computer' }).getByRole('button', { name: 'Revoke' }).click();
    do item = await messages.next(); while (item.close === undefined);
    assert.equal(item.close, 4401);
    await page.locator('tr', { hasText: 'bench computer' }).getByText('revoked (4401)').waitFor();
  } finally {
    ws.terminate();
    await page.close();
    await call(svc.url, '/test/printers', { demand: 'all' });
  }
});
