'use strict';
// A helper process serving the proxy port beside the primary (see
// workers.cjs). It decides requests exactly as the primary does, with the
// configuration, rule set, picker state and userscripts the primary sends;
// what the primary alone keeps (log, counters, history, picked rules, list
// downloads, data files) it sends there instead of keeping.

const fs = require('node:fs');
const { performance } = require('node:perf_hooks');
const { Engine } = require('./core.cjs');
const { decode, readRuleset } = require('./rulebuild.cjs');
const { engineAddon } = require('./peer.cjs');
const { validateConfig } = require('./config.cjs');
const { ConnectionBalance, watchUtilization } = require('./balance.cjs');
const { createProxyServer, idleSweep, serveShared } = require('./launch.cjs');
const { emptyStats } = require('./log.cjs');
const { reportFault } = require('./util.cjs');
const { LOAD_REPORT_MS, COUNTER_SLOTS, DNS_COUNTER_KEYS } = require('./workers.cjs');
const { PassthroughList } = require('./passthrough.cjs');
const { RecordRing } = require('./recordring.cjs');

let engine = null;
let rulesExpected = false;
let askedToListen = false;
let pickerGeneration = 0;
let balance = null;
let acceptor = null;
let retiring = false;
let nextPickerAsk = 1;
const pickerAsks = new Map(); // id -> resolve

// `done`, when given, is called once the message is out (or cannot go).
function send(msg, done) {
  try {
    process.send(msg, done);
  } catch {
    // The primary is gone; the disconnect ends this process.
    if (done) done();
  }
}

// What the primary keeps and this process only moves goes there. A counter
// of the state or of the DNS service moved is added to its total in the
// memory shared with the primary (see COUNTER_SLOTS in workers.cjs), which
// the primary reads when it likes. A record goes as an entry, ['r', time,
// log entry, counted], written to the ring in that memory as it is made
// (once its answer's head is known, before any of it leaves). So a helper
// that dies, killed outright or not, loses nothing it served; the primary
// reads the ring when told (once per read), when it answers a control
// request and when this process is gone.
//
// A record that finds the ring full (the primary is a second or more
// behind) holds this process up until the primary has read, at most
// ROOM_WAIT_MS: its answer, and every other, waits for it. Only when the
// primary has not read by then do records wait here, in order, until the
// primary says it read (`room`); a sync takes them along. Without the ring
// (no addon) every record and counter move waits here as an entry (['s',
// time, key, n] for a counter of the state, ['d', ...] for a DNS counter)
// and goes in a message every FLUSH_MS, and with a sync.
const FLUSH_MS = 25;
const ROOM_WAIT_MS = 1000;
const RING_FD = 4;
let ring = null;
let held = [];
let askedRoom = false;
let waitedInVain = false;
let flushQueued = false;
const pause = new Int32Array(new SharedArrayBuffer(4));

const tellPrimary = () => send({ t: 'entries' });

// The ring is full: the primary is asked to read, and the entry goes in
// once it has, unless that takes longer than ROOM_WAIT_MS (then no later
// entry waits either, until the primary has read).
function putOnceRead(entry) {
  send({ t: 'full' });
  askedRoom = true;
  if (waitedInVain) return false;
  const until = performance.now() + ROOM_WAIT_MS;
  while (performance.now() < until) {
    Atomics.wait(pause, 0, 0, 1);
    if (ring.put(entry, tellPrimary)) return true;
  }
  waitedInVain = true;
  return false;
}

function put(entry) {
  if (ring && held.length === 0 && (ring.put(entry, tellPrimary) || putOnceRead(entry))) return;
  held.push(entry);
  if (ring) return;
  if (flushQueued) return;
  flushQueued = true;
  setTimeout(() => {
    flushQueued = false;
    if (held.length) send({ t: 'entries', entries: takeHeld() });
  }, FLUSH_MS).unref();
}

function takeHeld() {
  const out = held;
  held = [];
  return out;
}

// The primary has read the ring: what waited goes into it, as far as it fits.
function refill() {
  askedRoom = false;
  waitedInVain = false;
  let i = 0;
  while (i < held.length && ring.put(held[i], tellPrimary)) i++;
  held.splice(0, i);
  if (held.length) {
    askedRoom = true;
    send({ t: 'full' });
  }
}

// Counters that, when moved (`stats.x += n`), add the move to their total
// in the ring's memory, or without it send it as an entry of `kind`; read,
// each is 0 (the primary holds the totals).
function movedCounters(keys, kind) {
  const counters = {};
  for (const key of keys) {
    const slot = COUNTER_SLOTS.findIndex(([k, name]) => k === kind && name === key);
    Object.defineProperty(counters, key, {
      enumerable: true,
      get: () => 0,
      set: (n) => {
        if (!Number.isSafeInteger(n) || n <= 0) return;
        if (ring && slot >= 0) ring.add(slot, n);
        else put([kind, Date.now(), key, n]);
      },
    });
  }
  return counters;
}

// The listening socket is asked for only once this process can serve with
// every rule the primary has in force: a socket passed earlier would stay
// open inside a helper still starting, past the primary's own end.
function askToListen() {
  if (askedToListen || (rulesExpected && !engine.matcher)) return;
  askedToListen = true;
  send({ t: 'listen-please' });
}

// Rule sets are put in force one after the other, each once read: the file
// is mapped (the pages come from the system's cached copy as they are
// used), or without the addon read off the event loop (a read of megabytes
// held requests up longer than the swap itself).
let rulesInPlace = Promise.resolve();

async function takeRules(msg) {
  try {
    if (msg.file) {
      // The file the primary's build saved; one that does not read as a
      // rule set (gone, or damaged) is asked for as bytes. One that a newer
      // build overwrote meanwhile holds the rules the primary sends next.
      let decoded = null;
      try {
        decoded = decode(engineAddon() ? readRuleset(msg.file, engineAddon()) : await fs.promises.readFile(msg.file));
      } catch {
        decoded = null;
      }
      if (decoded) engine.useRuleset(decoded);
      else send({ t: 'rules-needed', key: msg.key });
    } else {
      // The matcher reads its tables in place from the bytes, which must
      // start at an aligned address: a message's copy need not.
      engine.useRuleset({ header: msg.header, origins: msg.origins, engineBytes: new Uint8Array(msg.engineBytes) });
    }
  } catch (err) {
    reportFault('a proxy helper could not put a rule set in force', err);
  }
  askToListen();
}

function takePassthrough(msg) {
  const list = new PassthroughList();
  if (msg) {
    list.load(msg.entries);
    list.setSuspects(Array.isArray(msg.suspects) ? msg.suspects.filter((k) => typeof k === 'string') : []);
  }
  engine.passthrough = list;
}

function init(msg) {
  const o = msg.options;
  engine = new Engine({ ...o });
  engine.controlPort = msg.controlPort;
  engine.ca = msg.ca;
  engine.config = validateConfig(msg.config);
  // Downloads of userscripts are the primary's: here they come as text.
  engine.userscripts.fetch = () => undefined;
  engine.userscripts.schedule = () => {};
  engine.configureServices();
  // Records and counters go to the primary, which numbers the records and
  // counts them.
  if (msg.ring) {
    try {
      ring = new RecordRing(engineAddon().mapShared(RING_FD));
    } catch (err) {
      reportFault('a proxy helper could not map the memory it shares with the primary', err);
    }
  }
  engine.record = (entry, decision) => {
    put(['r', Date.now(), entry, !!(decision && decision.counted)]);
    return undefined;
  };
  engine.stats = movedCounters(Object.keys(emptyStats()), 's');
  engine.resolver.stats = movedCounters(DNS_COUNTER_KEYS, 'd');
  engine.picker.onSecret = (secret, host, kind) => send({ t: 'picker-secret', secret, host, kind, generation: pickerGeneration });
  engine.picker.handle = (host, body) => new Promise((resolve) => {
    const id = nextPickerAsk++;
    pickerAsks.set(id, resolve);
    send({ t: 'picker-post', id, host, body });
  });
  balance = new ConnectionBalance({ connections: () => engine.sockets.size }).start();
  const proxy = createProxyServer(engine, { balance });
  engine.proxyServer = proxy;
  engine.startDecryption();
  // The primary keeps the pass-through list: what a client here did goes
  // there, and the list comes back (see 'passthrough').
  engine.passthroughEvent = (event) => {
    if (event.kind === 'asked') engine.passthrough.asked(event.host, event.app);
    send({ t: 'passthrough-event', event });
  };
  takePassthrough(msg.passthrough);
  idleSweep(engine).unref();
  // How busy this process is, for the primary to add or let go of helpers.
  watchUtilization(LOAD_REPORT_MS, (u) => send({ t: 'load', u }));
}

// No new connections; each one open ends once it has nothing under way
// (idle ones at once, the others after their answer, tunnels when they
// close). Once none is left, what is still to send goes and the process
// ends.
const RETIRE_CHECK_MS = 250;

function retire() {
  if (retiring) return;
  retiring = true;
  if (acceptor) acceptor.close();
  balance.retire();
  const proxy = engine.proxyServer;
  const check = setInterval(() => {
    proxy.closeIdleConnections();
    if (engine.sockets.size > 0) return;
    clearInterval(check);
    send({ t: 'entries', entries: takeHeld() }, () => process.exit(0));
  }, RETIRE_CHECK_MS);
  proxy.closeIdleConnections();
}

function onMessage(msg, handle) {
  switch (msg && msg.t) {
    case 'init':
      init(msg);
      rulesExpected = !!msg.rules;
      askToListen();
      return;
    case 'config':
      engine.config = validateConfig(msg.config);
      engine.configureServices();
      return;
    case 'rules':
      rulesInPlace = rulesInPlace.then(() => takeRules(msg));
      return;
    case 'scripts': {
      const u = engine.userscripts;
      u.scripts.clear();
      for (const s of msg.scripts) {
        const entry = { id: s.id, url: s.url };
        u.scripts.set(s.id, s.error ? { url: s.url, meta: null, error: s.error, fetched: s.fetched } : u.compile(entry, s.source, s.fetched));
      }
      return;
    }
    case 'picker':
      pickerGeneration = msg.generation;
      if (msg.armed) engine.picker.arm();
      else engine.picker.cancel();
      return;
    case 'picker-answer': {
      const resolve = pickerAsks.get(msg.id);
      pickerAsks.delete(msg.id);
      if (resolve) resolve(msg.r);
      return;
    }
    case 'passthrough':
      takePassthrough(msg);
      return;
    case 'room':
      if (ring) refill();
      return;
    case 'sync':
      // Confirmed once a rule set sent before is in force; what waited to
      // go comes along (behind what is in the ring, which the primary reads
      // first).
      rulesInPlace.then(() => send({ t: 'synced', id: msg.id, entries: takeHeld() }));
      return;
    case 'listen':
      if (retiring) {
        if (handle) handle.close();
        return;
      }
      acceptor = serveShared(engine.proxyServer, handle, () => send({ t: 'serving' }));
      return;
    case 'retire':
      retire();
      return;
    default:
  }
}

process.on('message', (msg, handle) => {
  try {
    onMessage(msg, handle);
  } catch (err) {
    reportFault('a proxy helper could not apply a message', err);
  }
});
// Without the primary there is no engine: the port is left to it alone.
process.on('disconnect', () => process.exit(0));
process.on('uncaughtException', (err) => reportFault('unexpected exception in a proxy helper', err));
process.on('unhandledRejection', (err) => reportFault('unexpected rejection in a proxy helper', err));
