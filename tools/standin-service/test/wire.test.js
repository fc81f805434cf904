'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { decodeFrame, decodeCameraState, decodeClaim } = require('../wire');

const jpeg = fs.readFileSync(path.join(__dirname, 'fixtures', 'pattern-b.jpg'));
const withId = (idBytes, picture = jpeg) => Buffer.concat([Buffer.from([idBytes.length]), idBytes, picture]);

test('frames decode to printer id and picture at the offset the length byte gives', () => {
  const cases = [
    { name: 'plain id', id: Buffer.from('P1') },
    { name: 'empty id: picture at offset 1', id: Buffer.alloc(0) },
    { name: '255-byte id: picture at offset 256', id: Buffer.alloc(255, 0x61) },
    { name: 'non-ASCII id', id: Buffer.from('impressora-ç', 'utf8') },
  ];
  for (const c of cases) {
    const got = decodeFrame(withId(c.id));
    assert.equal(got.error, undefined, c.name);
    assert.equal(got.printerId, c.id.toString('utf8'), c.name);
    assert.ok(got.jpeg.equals(jpeg), c.name);
  }
});

test('broken frames are refused with the reason', () => {
  const cases = [
    { name: 'empty message', buf: Buffer.alloc(0), error: /empty/ },
    { name: 'id runs past the end', buf: Buffer.concat([Buffer.from([9]), Buffer.from('P1')]), error: /runs past the end/ },
    { name: 'id not UTF-8', buf: withId(Buffer.from([0xc3, 0x28])), error: /not UTF-8/ },
    { name: 'id length one short: picture misaligned', buf: Buffer.concat([Buffer.from([1]), Buffer.from('P1'), jpeg]), error: /begin with FF D8/ },
    { name: 'picture cut short', buf: withId(Buffer.from('P1'), jpeg.subarray(0, jpeg.length - 1)), error: /end with FF D9/ },
    { name: 'no picture', buf: withId(Buffer.from('P1'), Buffer.alloc(0)), error: /begin with FF D8/ },
  ];
  for (const c of cases) {
    const got = decodeFrame(c.buf);
    assert.match(got.error ?? '', c.error, c.name);
    assert.equal(got.jpeg, undefined, c.name);
  }
});

test('camera states: the exact compact form passes, other forms are taken with a problem or refused', () => {
  const cases = [
    { text: '{"printerId":"P1","state":"live","type":"camera"}', state: 'live', problems: 0 },
    { text: '{"printerId":"a\\"b","state":"auth_failed","type":"camera"}', state: 'auth_failed', printerId: 'a"b', problems: 0 },
    { text: '{"printerId":"ç","state":"error","type":"camera"}', state: 'error', printerId: 'ç', problems: 0 },
    { text: '{"printerId":"\\u00e7","state":"error","type":"camera"}', state: 'error', printerId: 'ç', problems: 1 },
    { text: '{"type":"camera","printerId":"P1","state":"live"}', state: 'live', problems: 1 },
    { text: '{"printerId": "P1", "state": "live", "type": "camera"}', state: 'live', problems: 1 },
    { text: '{"printerId":"P1","state":"live","type":"camera","extra":1}', state: 'live', problems: 1 },
    { text: '{"printerId":"P1","state":"Live","type":"camera"}', error: /unknown state/ },
    { text: '{"printerId":"P1","state":"live","type":"printers"}', error: /type/ },
    { text: '{"printerId":1,"state":"live","type":"camera"}', error: /printerId/ },
    { text: '["camera","P1","live"]', error: /not a JSON object/ },
    { text: 'live', error: /not JSON/ },
  ];
  for (const c of cases) {
    const got = decodeCameraState(c.text);
    if (c.error) {
      assert.match(got.error ?? '', c.error, c.text);
    } else {
      assert.equal(got.error, undefined, c.text);
      assert.equal(got.state, c.state, c.text);
      assert.equal(got.printerId, c.printerId ?? 'P1', c.text);
      assert.equal(got.problems.length, c.problems, `${c.text}: ${got.problems}`);
    }
  }
});

test('claim bodies: usable ones give code and name, deviations are listed', () => {
  const cases = [
    { text: '{"code":"ABCDEFGH","name":"desk"}', problems: [] },
    { text: '{"name":"desk","code":"ABCDEFGH"}', problems: [/exactly the members/] },
    { text: '{"code":"ABCD-EFGH","name":"desk"}', problems: [/eight characters/] },
    { text: '{"code":"abcdefgh","name":"desk"}', problems: [/eight characters/] },
    { text: '{"code":"ABCDEFGH","name":""}', problems: [/empty/] },
    { text: `{"code":"ABCDEFGH","name":"${'é'.repeat(61)}"}`, problems: [/longer than 60/] },
    { text: `{"code":"ABCDEFGH","name":"${'é'.repeat(60)}"}`, problems: [] },
    { text: '{"code":"ABCDEFGH","name":" desk"}', problems: [/white space/] },
    { text: '{"code":"ABCDEFGH"}', error: /name/ },
    { text: '{"code":12345678,"name":"desk"}', error: /code/ },
    { text: 'code=ABCDEFGH', error: /not JSON/ },
  ];
  for (const c of cases) {
    const got = decodeClaim(c.text);
    if (c.error) {
      assert.match(got.error ?? '', c.error, c.text);
      continue;
    }
    assert.equal(got.error, undefined, c.text);
    assert.equal(got.problems.length, c.problems.length, `${c.text}: ${got.problems}`);
    c.problems.forEach((re, i) => assert.match(got.problems[i], re, c.text));
  }
});
