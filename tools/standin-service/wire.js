'use strict';
// What the service reads from a Link and how it judges it. Written from the protocol's description,
// not from the Link's sources, so that the two sides cannot share a misunderstanding.

const CAMERA_STATES = Object.freeze([
  'connecting', 'live', 'unreachable', 'auth_failed', 'not_found', 'unsupported', 'error',
]);

const utf8 = new TextDecoder('utf-8', { fatal: true });

// A binary message: one length byte L, L bytes of printer id (UTF-8), then one whole JPEG picture
// running to the end of the message.
function decodeFrame(buf) {
  if (buf.length < 1) return { error: 'empty message' };
  const idLength = buf[0];
  if (1 + idLength > buf.length) return { error: `printer id of ${idLength} bytes runs past the end` };
  let printerId;
  try {
    printerId = utf8.decode(buf.subarray(1, 1 + idLength));
  } catch {
    return { error: 'printer id is not UTF-8' };
  }
  const jpeg = buf.subarray(1 + idLength);
  if (jpeg.length < 4 || jpeg[0] !== 0xff || jpeg[1] !== 0xd8) {
    return { printerId, error: 'picture does not begin with FF D8' };
  }
  if (jpeg[jpeg.length - 2] !== 0xff || jpeg[jpeg.length - 1] !== 0xd9) {
    return { printerId, error: 'picture does not end with FF D9' };
  }
  return { printerId, jpeg };
}

// A text message: {"printerId":…,"state":…,"type":"camera"}, compact, members in that order.
// A message that can be understood but is not in that exact form is still taken, with a problem noted.
function decodeCameraState(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: 'not JSON' };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { error: 'not a JSON object' };
  if (value.type !== 'camera') return { error: 'type is not "camera"' };
  if (typeof value.printerId !== 'string') return { error: 'printerId is not a string' };
  if (!CAMERA_STATES.includes(value.state)) return { error: `unknown state ${JSON.stringify(value.state)}` };
  const problems = [];
  // JSON.stringify writes the compact form with standard escapes; a Link that escapes a control
  // character in another legal spelling is flagged here too, which tests can tell apart by the text.
  const canonical = JSON.stringify({ printerId: value.printerId, state: value.state, type: 'camera' });
  if (text !== canonical) problems.push('not the compact form with members printerId, state, type');
  return { printerId: value.printerId, state: value.state, problems };
}

// The claim body: {"code":…,"name":…}. Answers what the service needs (or why it cannot use it)
// and, separately, every way in which the body strays from what a Link sends.
function decodeClaim(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: 'body is not JSON' };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { error: 'body is not a JSON object' };
  if (typeof value.code !== 'string') return { error: 'code is missing or not a string' };
  if (typeof value.name !== 'string') return { error: 'name is missing or not a string' };
  const problems = [];
  if (text !== JSON.stringify({ code: value.code, name: value.name })) {
    problems.push('body is not the compact object with exactly the members code, name');
  }
  if (!/^[0-9A-Z]{8}$/.test(value.code)) problems.push('code is not eight characters from 0-9 and A-Z');
  if (value.name.length === 0) problems.push('name is empty');
  if ([...value.name].length > 60) problems.push('name is longer than 60 characters');
  if (value.name !== value.name.replace(/^\s+|\s+$/gu, '')) problems.push('name has white space at an end');
  return { code: value.code, name: value.name, problems };
}

module.exports = { CAMERA_STATES, decodeFrame, decodeCameraState, decodeClaim };
