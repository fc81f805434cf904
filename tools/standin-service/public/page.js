'use strict';
// The service page: a fresh pairing code, the paired links with a revoke button, and per printer the
// last camera state and the latest relayed picture. Everything comes from /test/state, polled.

const POLL_MS = 250;
const $ = (id) => document.getElementById(id);

async function post(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  });
  if (!res.ok) throw new Error(`${path}: ${res.status}`);
  return res.json();
}

async function newCode() {
  const { display, url } = await post('/test/codes');
  $('pair-code').textContent = display;
  $('pair-link').href = url;
  $('pair-url').textContent = url;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function clock(ms) {
  return new Date(ms).toLocaleTimeString();
}

function ago(ms) {
  const s = Math.max(0, (Date.now() - ms) / 1000);
  return s < 60 ? `${s.toFixed(1)} s ago` : `${Math.round(s / 60)} min ago`;
}

function renderLinks(state) {
  const body = $('links').querySelector('tbody');
  body.replaceChildren();
  $('links').hidden = state.links.length === 0;
  $('no-links').hidden = state.links.length !== 0;
  for (const link of state.links) {
    const conns = state.connections.filter((c) => c.linkId === link.linkId);
    const open = conns.find((c) => c.open);
    let status;
    if (link.revokedAt !== null) status = el('span', '', `revoked (${link.revokeCode ?? 'no code'})`);
    else if (open) status = el('span', 'ok', `connected since ${clock(open.at)}`);
    else status = el('span', 'muted', conns.length ? 'disconnected' : 'not connected yet');
    const revoke = el('button', 'button danger', 'Revoke');
    revoke.type = 'button';
    revoke.dataset.linkId = link.linkId;
    revoke.disabled = link.revokedAt !== null;
    revoke.addEventListener('click', () => post('/test/revoke', { linkId: link.linkId }).then(poll));
    const row = el('tr');
    row.append(el('td', '', link.name), el('td', '', link.linkId), el('td'), el('td'));
    row.children[2].append(status);
    row.children[3].append(revoke);
    body.append(row);
  }
}

const cards = new Map(); // printer id -> { root, parts..., shown: frame count on screen }

function makeCard(id) {
  const root = el('article', 'printer');
  root.dataset.printerId = id;
  const head = el('div', 'head');
  const names = el('div');
  const title = el('div', 'title', id);
  const sub = el('div', 'sub');
  names.append(title, sub);
  const want = el('label', 'want');
  const box = el('input');
  box.type = 'checkbox';
  box.addEventListener('change', () => setWanted(card, id, box.checked));
  want.append(box, 'camera wanted');
  const badge = el('span', 'state', 'no state');
  head.append(names, want, badge);
  const picture = el('div', 'picture');
  const img = el('img');
  img.alt = `camera of ${id}`;
  img.hidden = true;
  const none = el('span', 'none', 'no picture yet');
  picture.append(img, none);
  const foot = el('div', 'foot');
  const frames = el('span');
  const last = el('span');
  foot.append(frames, last);
  root.append(head, picture, foot);
  // heldUntil: polls started up to this number predate the user's last change and must not undo it.
  const card = { root, sub, want, box, badge, img, none, frames, last, shown: 0, loading: false, heldUntil: 0 };
  img.addEventListener('load', () => {
    card.loading = false;
    img.hidden = false;
    none.hidden = true;
  });
  img.addEventListener('error', () => { card.loading = false; });
  return card;
}

let latestState = null;

async function setWanted(card, id, wanted) {
  card.heldUntil = Infinity;
  const demand = new Set(latestState.demand);
  if (wanted) demand.add(id); else demand.delete(id);
  await post('/test/printers', { demand: [...demand] });
  card.heldUntil = pollsStarted;
  poll();
}

function renderPrinters(state, pollNumber) {
  const ids = state.printers.map((p) => p.printerId);
  for (const id of Object.keys(state.cameras)) if (!ids.includes(id)) ids.push(id);
  $('no-printers').hidden = ids.length !== 0;
  for (const [id, card] of cards) {
    if (!ids.includes(id)) {
      card.root.remove();
      cards.delete(id);
    }
  }
  for (const id of ids) {
    let card = cards.get(id);
    if (!card) {
      card = makeCard(id);
      cards.set(id, card);
    }
    $('printers').append(card.root); // keeps the cards in list order
    const printer = state.printers.find((p) => p.printerId === id);
    card.sub.textContent = printer
      ? [printer.model ?? 'no model', printer.serial || 'no serial'].join(' · ')
      : 'not in the printer list';
    card.want.hidden = !printer;
    if (pollNumber > card.heldUntil) card.box.checked = state.demand.includes(id);
    const cam = state.cameras[id];
    card.badge.className = `state ${cam?.state ?? ''}`;
    card.badge.textContent = cam?.state ?? 'no state';
    card.badge.title = cam?.stateAt ? `since ${clock(cam.stateAt)}` : '';
    const f = cam?.frames;
    if (f && f.count > 0) {
      const recent = f.recentAt.filter((t) => t > Date.now() - 2000).length;
      card.frames.textContent = `${f.count} ${f.count === 1 ? 'picture' : 'pictures'} · ${(recent / 2).toFixed(1)}/s`;
      card.last.textContent = `last ${ago(f.lastAt)}`;
      if (f.count !== card.shown && !card.loading) {
        card.shown = f.count;
        card.loading = true;
        card.img.src = `/printers/${encodeURIComponent(id)}/latest.jpg?n=${f.count}`;
      }
    } else {
      card.frames.textContent = 'no pictures';
      card.last.textContent = '';
    }
  }
}

let polling = false;
let pollsStarted = 0;

async function poll() {
  if (polling) return;
  polling = true;
  const pollNumber = ++pollsStarted;
  try {
    const res = await fetch('/test/state', { cache: 'no-store' });
    latestState = await res.json();
    $('service-url').textContent = latestState.url;
    renderLinks(latestState);
    renderPrinters(latestState, pollNumber);
  } catch {
    // the service went away; the next poll tries again
  } finally {
    polling = false;
  }
}

$('new-code').addEventListener('click', newCode);
newCode();
poll();
setInterval(poll, POLL_MS);
