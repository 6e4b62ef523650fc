// The live page of one bridge: asks for /status.json about ten times a
// second (the next request only once the answer before is in, so a slow
// link gets the newest state, never a backlog) and shows the levels in the
// grid of 32 rows of 16 slots, as the window does, and the state beside it.
'use strict';

const kRows = 32;
const kColumns = 16;
const kIntervalMs = 100;
const kRetryMs = 1000;

const cells = [];
let last = null;

function buildGrid() {
  const table = document.getElementById('levels');
  const head = table.tHead.insertRow();
  head.appendChild(document.createElement('th'));
  for (let c = 1; c <= kColumns; ++c) {
    const th = document.createElement('th');
    th.textContent = String(c);
    head.appendChild(th);
  }
  const body = table.tBodies[0];
  for (let r = 0; r < kRows; ++r) {
    const row = body.insertRow();
    const th = document.createElement('th');
    th.textContent = String(r * kColumns + 1);
    row.appendChild(th);
    for (let c = 0; c < kColumns; ++c) {
      const td = row.insertCell();
      td.className = 'slot';
      td.textContent = '0';
      cells.push(td);
    }
  }
}

function setText(id, text) {
  const element = document.getElementById(id);
  if (element.textContent !== text) element.textContent = text;
}

function rate(value) {
  return value === null || value === undefined ? '\u2013' : value.toFixed(1);
}

function setState(state, text) {
  document.body.dataset.state = state;
  setText('banner', text);
}

function show(s) {
  for (let i = 0; i < cells.length; ++i) {
    const text = String(s.levels[i]);
    if (cells[i].textContent !== text) cells[i].textContent = text;
  }
  document.body.dataset.frames = String(s.frames);
  setText('interface', s.interface || '(none opened)');
  setText('selection', s.selection);
  setText('signal', s.dmxSignal ? 'yes' : 'no');
  setText('fps', rate(s.framesPerSecond));
  setText('frames', String(s.frames));
  setText('framing', String(s.lineErrors.framing));
  setText('overrun', String(s.lineErrors.overrun));
  setText('dropped', String(s.framesDropped.badLine));
  setText('replaced', String(s.framesDropped.replaced));
  setText('universe', String(s.universe));
  setText('dps', rate(s.datagramsPerSecond));
  setText('sent', String(s.datagramsSent.kvn));
  setText('failures', String(s.sendFailures + s.outputFailures));
  setText('outputs', s.outputs.length ? s.outputs.join('; ') : 'none');
  if (!s.connected) setState('waiting', 'waiting for the DMX interface');
  else if (!s.interfacePresent) setState('gone', 'interface gone: waiting for it to come back');
  else if (!s.dmxSignal) setState('nosignal', 'no DMX signal');
  else setState('ok', 'receiving DMX');
}

async function poll() {
  const started = performance.now();
  let next = kIntervalMs;
  try {
    const answer = await fetch('/status.json', { cache: 'no-store' });
    if (!answer.ok) throw new Error('HTTP ' + answer.status);
    last = await answer.json();
    show(last);
    next = Math.max(0, kIntervalMs - (performance.now() - started));
  } catch (e) {
    setState('lost', 'lost contact with dmx2kvn: trying again');
    next = kRetryMs;
  }
  setTimeout(poll, next);
}

buildGrid();
poll();
