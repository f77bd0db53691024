'use strict';
// Serving the proxy port from several processes. One event loop is one core;
// the proxy's work is spread over helper processes that accept on the same
// listening socket, while this process (the primary) stays the one engine the
// application sees: it keeps the control port, the configuration, the lists
// and rule builds, the log, the counters and history, the picker and the
// authority. It serves the proxy port alone until every helper accepts on
// it, and again should every helper be gone.
//
// Each helper runs proxyworker.cjs: it gets the configuration, the rule set,
// the picker's state, the userscripts and the hosts passed through
// undecrypted from here, in that order, before it starts accepting; it hands
// back its log records and the counters it moved (through memory shared
// with this process, see recordring.cjs), the picker's secrets and posts,
// and the hosts whose clients refused a leaf.
//
// The control port answers as if one process had done everything: before an
// answer, every helper is asked to send what it has (records of requests
// already answered included) and to confirm; a change made for the answer
// (a configuration, a rule set, the picker armed) is confirmed by every
// helper before the answer leaves, so the next proxied request sees it
// whichever process serves it.
//
// The number of helpers follows the load. A few serve from the start; once
// they have been busy for a second, another starts (up to one per core but
// one, at most eight), and one started so leaves again once the load has
// been light for a minute. The primary keeps a copy of the listening socket
// for that: a helper started later is handed it, as the first ones were.

const { fork } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { engineAddon } = require('./peer.cjs');
const { RecordRing, COUNTERS } = require('./recordring.cjs');
const { emptyStats } = require('./log.cjs');
const { isPlainObject, reportFault } = require('./util.cjs');

const WORKER_SCRIPT = path.join(__dirname, 'proxyworker.cjs');
// Helpers from the start, and at most under load. With the six shared
// lists the primary holds about 40 MB and a helper about 15 MB idle and
// 30-45 MB busy (the rule set mapped, one copy for all): four and five keep
// the engine near 100 MB idle and well under 300 MB under load.
const MAX_WORKERS = 4;
const MAX_GROWN_WORKERS = 5;
// How often each helper reports how busy its event loop was, and the
// primary weighs the reports.
const LOAD_REPORT_MS = 500;
// A report older than this comes from a loop too busy to send one.
const LOAD_STALE_MS = 2000;
// No helper is added while the machine has less memory than this free.
const GROW_MIN_FREE_BYTES = 1024 * 1024 * 1024;
// A helper that does not confirm within this time is not waited for.
const SYNC_TIMEOUT_MS = 2000;
// A helper's heap is small (the rule set is one byte array) while it
// allocates fast (every answer passes through it), and V8 grows the young
// generation under that to 16 MB a half: 32 MB or more of each helper's
// memory, kept once grown. Held at 1 MB a half, a helper holds 45-60 MB
// busy instead of 100-150 MB (with an old generation allowed 64 MB from the
// start, as before), and serves as many requests a second: little of a
// request outlives it, so each young collection is short.
const HELPER_V8_FLAGS = ['--max-semi-space-size=1'];
// A helper that dies is replaced, unless this many died within a minute:
// then the ones left (or the primary alone) serve the port.
const REPLACE_MOST = 3;
const REPLACE_WINDOW_MS = 60000;
// How long after a helper says it wrote entries they are read: under load
// one read takes hundreds of them, and at one client the primary is woken
// some 40 times a second, not for each request.
const DRAIN_MS = 25;
// The descriptor a helper finds its shared memory on (see proxyworker.cjs).
const RING_STDIO = 4;

// A full collection of this process's heap, run once a load has ended:
// the records of the load (thousands a second, each an object or two) grow
// the old generation to two or three times its idle size, and V8 gives
// that back only once it judges the process idle, often minutes later. A
// collection returns it at once (some 10-20 MB) and takes a few tens of
// milliseconds of an otherwise idle primary. V8 offers it to scripts only
// with --expose-gc, which the application does not pass; set now, the flag
// applies to a new context, where the function is taken from.
let collector = null;
function collectHeap() {
  try {
    if (!collector) {
      v8.setFlagsFromString('--expose-gc');
      collector = vm.runInNewContext('gc');
    }
    collector();
  } catch (err) {
    reportFault('the heap could not be collected after a load', err);
  }
}

// The number of helpers OVELIX_PROXY_WORKERS names, or undefined.
function namedWorkerCount(env) {
  const text = env.OVELIX_PROXY_WORKERS;
  return text !== undefined && /^[0-9]{1,2}$/.test(text) ? Math.min(Number(text), 16) : undefined;
}

// One per core but one, at most `most`.
function workersByCores(most) {
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  return Math.max(0, Math.min(most, cores - 1));
}

// How many helper processes serve the proxy: OVELIX_PROXY_WORKERS when set
// (0 or 1: the primary alone), else one per core but one, at most four.
function proxyWorkerCount(env = process.env) {
  return namedWorkerCount(env) ?? workersByCores(MAX_WORKERS);
}

// The key in a saved rule set's header, or undefined when there is no
// readable one. Only the header is read.
function savedRulesetKey(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const size = Buffer.alloc(4);
    if (fs.readSync(fd, size, 0, 4, 0) !== 4) return undefined;
    const headLen = size.readUInt32LE(0);
    if (headLen > 1024 * 1024) return undefined;
    const head = Buffer.alloc(headLen);
    if (fs.readSync(fd, head, 0, headLen, 4) !== headLen) return undefined;
    const header = JSON.parse(head.toString('utf8'));
    return header && typeof header.key === 'string' ? header.key : undefined;
  } catch {
    return undefined;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// How many helpers may serve under load: the number named in the environment
// when set (the count is then fixed), else one per core but one, at most
// eight, and never fewer than serve from the start.
function proxyWorkerLimit(env = process.env) {
  return namedWorkerCount(env) ?? Math.max(proxyWorkerCount(env), workersByCores(MAX_GROWN_WORKERS));
}

// When to add a helper and when to let them go, from the share of time each
// accepting helper's event loop worked (0-1). The kernel hands each new
// connection to a helper waiting for one, so their shares move together and
// their mean says how busy the proxy is. A helper is added once the mean has
// stayed at `growShare` or more for `growAfterMs` (two reports in a row: a
// second of load); the ones the load no longer needs are let go once it has
// stayed at `shrinkShare` or less for `shrinkAfterMs` (20 s: gone within
// half a minute of the load's end, while the pauses between a browser's
// bursts of page loads keep them), never below `base`. Nothing is decided
// while a helper is still starting: its share is not known yet.
//
// Helpers that serve all they can still show a quarter of their time idle
// (waiting on the sites between answers), and more of them then serve more:
// with 50 clients each opening a new connection per request, four helpers
// at 0.75-0.97 served 15,600 requests a second and eight 23,000-28,000.
class HelperScale {
  constructor({ base, most, growShare = 0.75, growAfterMs = 500, shrinkShare = 0.25, shrinkAfterMs = 20000, idleShare = 0.05 }) {
    Object.assign(this, { base, most, growShare, growAfterMs, shrinkShare, shrinkAfterMs, idleShare });
    this.busySince = null;
    this.quietSince = null;
    this.idleSince = null;
  }

  // 'grow', 'shrink' or null. `roomy` (a value, or a function asked only
  // when a helper would be added): the machine has memory for another.
  // `worn`: a helper that stays has served a load and is to be renewed
  // once the proxy is idle (a mean of `idleShare` or less for
  // `shrinkAfterMs`, even with no more than `base` helpers): a renewed
  // helper starts cold, and a client still using the proxy would wait on
  // it. idle(loads, now) says whether that is so now: idle for all of
  // `shrinkAfterMs`, not only at this report (a light load lets grown
  // helpers go after as long, and a pause between its requests is no
  // reason to start the others cold).
  // After 'shrink', keep(loads) says how many helpers stay.
  decide(now, loads, { starting = false, roomy = true, worn = false } = {}) {
    if (starting) {
      this.busySince = null;
      this.quietSince = null;
      this.idleSince = null;
      return null;
    }
    const n = loads.length;
    const mean = n ? loads.reduce((a, b) => a + b, 0) / n : 0;
    if (mean > this.idleShare) this.idleSince = null;
    else if (this.idleSince === null) this.idleSince = now;
    if (n > 0 && n < this.most && mean >= this.growShare && (typeof roomy === 'function' ? roomy() : roomy)) {
      this.quietSince = null;
      if (this.busySince === null) this.busySince = now;
      if (now - this.busySince < this.growAfterMs) return null;
      this.busySince = null;
      return 'grow';
    }
    this.busySince = null;
    if ((n > this.base && mean <= this.shrinkShare) || (worn && mean <= this.idleShare)) {
      if (this.quietSince === null) this.quietSince = now;
      if (now - this.quietSince < this.shrinkAfterMs) return null;
      this.quietSince = null;
      return 'shrink';
    }
    this.quietSince = null;
    return null;
  }

  idle(loads, now) {
    return loads.reduce((a, b) => a + b, 0) <= this.idleShare * loads.length &&
      this.idleSince !== null && now - this.idleSince >= this.shrinkAfterMs;
  }

  // How many helpers the load in `loads` needs, each at most half busy,
  // never fewer than `base`.
  keep(loads) {
    const sum = loads.reduce((a, b) => a + b, 0);
    return Math.max(this.base, Math.ceil(sum / 0.5));
  }
}

const COUNTER_KEYS = ['queries', 'blocked', 'failures'];
// The counters a helper keeps as totals in the memory it shares with this
// process (see RecordRing), by their place there: those of the state
// ('s') and of the DNS service ('d').
const COUNTER_SLOTS = [...Object.keys(emptyStats()).map((k) => ['s', k]), ...COUNTER_KEYS.map((k) => ['d', k])];
if (COUNTER_SLOTS.length > COUNTERS) throw new Error('more counters than the shared memory holds');

class ProxyWorkers {
  constructor(engine, server, count, most = count) {
    this.engine = engine;
    this.server = server;
    // Whichever server listens on the proxy port here: the proxy's own at
    // first, later one listening again (see listenAgain).
    this.listener = server;
    this.count = count;
    this.workers = new Set(); // { child, ring, serving, load, loadAt, grown, retiring, worn, renewed, renews }
    this.stopping = false;
    this.primaryListening = true;
    // Growing needs a copy of the listening socket from the addon (loaded
    // when the copy is taken; without it no helper is added).
    this.addon = null;
    this.scale = new HelperScale({ base: count, most });
    this.heldListener = -1;
    this.scaleTimer = null;
    this.nextSync = 1;
    this.pendingSyncs = new Map(); // id -> { waiting: Set of workers, resolve }
    this.changes = 0; // messages sent that change what helpers do
    this.confirmed = 0; // `changes` as of the last completed sync
    this.pickerGeneration = 0;
    // When helpers died lately, and what the state says of the last one.
    this.deaths = [];
    this.faultText = undefined;
    // The DNS counters every helper moved, those gone included.
    this.dns = { queries: 0, blocked: 0, failures: 0 };
    this.drainTimer = null;
    this.hookEngine();
  }

  // The primary's own changes reach the helpers from where they happen.
  hookEngine() {
    const engine = this.engine;
    engine.userscripts.changed = () => this.sendScripts();
    engine.picker.onChange = () => this.sendPicker();
    engine.passthroughChanged = () => this.broadcast({ t: 'passthrough', ...this.passthroughMessage() });
  }

  start() {
    for (let i = 0; i < this.count; i++) this.spawn();
    // Weighed even when no helper may be added: helpers that served a load
    // are renewed after it.
    if (this.count > 0) {
      this.scaleTimer = setInterval(() => this.rescale(), LOAD_REPORT_MS);
      this.scaleTimer.unref();
    }
  }

  // Weighs the helpers' last reports: adds one, lets one go, or neither.
  rescale() {
    if (this.stopping) return;
    // Entries a helper wrote without being heard (see RecordRing) wait no longer.
    this.drain();
    const now = Date.now();
    const live = [...this.workers].filter((w) => !w.retiring);
    const accepting = live.filter((w) => w.serving);
    const loads = accepting.map((w) => (now - w.loadAt > LOAD_STALE_MS ? 1 : w.load));
    const decision = this.scale.decide(now, loads, {
      starting: accepting.length < live.length || accepting.some((w) => w.loadAt === undefined),
      roomy: () => os.freemem() >= GROW_MIN_FREE_BYTES,
      worn: accepting.some((w) => w.worn && !w.renewed),
    });
    if (decision === 'grow') this.grow();
    else if (decision === 'shrink') {
      collectHeap();
      const grown = accepting.filter((w) => w.grown);
      const leave = Math.min(grown.length, accepting.length - this.scale.keep(loads));
      for (let i = 0; i < leave; i++) this.retire(grown[grown.length - 1 - i]);
      // A helper that served a load keeps the memory the load grew it to
      // (about twice what it started with): once the proxy is idle, a
      // fresh one takes its place and it leaves once that one accepts.
      for (const w of this.scale.idle(loads, now) ? accepting : []) {
        if (w.grown || !w.worn || w.renewed) continue;
        const next = this.spawn();
        if (!next) break;
        w.renewed = true;
        next.renews = w;
      }
    }
  }

  // One more helper, there for as long as the load lasts.
  grow() {
    const worker = this.spawn();
    if (worker) worker.grown = true;
    return worker;
  }

  // The helper stops accepting, ends its connections as each finishes what
  // it is doing, sends what it has and exits.
  retire(worker) {
    worker.retiring = true;
    try {
      worker.child.send({ t: 'retire' });
    } catch {
      // Gone; its exit is handled.
    }
  }

  // The listening socket again in this process, from the copy kept (the
  // same socket, with the connections waiting in it), else bound anew. It
  // is listened on by a plain server that hands each connection to the
  // proxy's: listening again on the HTTP server itself would start another
  // timer checking its connections each time, never stopped.
  //
  // A connection taken while there are helpers (a new one is taking the
  // socket) gets one answer and closes, so that the client's next
  // connection goes to a helper: kept open, it would stay here for its
  // life, behind the work only this process does.
  listenAgain() {
    this.primaryListening = true;
    const listener = net.createServer({ noDelay: true });
    listener.maxConnections = this.server.maxConnections;
    listener.on('connection', (socket) => {
      if (this.workers.size > 0 && !this.stopping) socket.ovelixOneAnswer = true;
      this.server.emit('connection', socket);
    });
    listener.on('error', (err) => reportFault('the proxy port could not be opened again', err));
    this.listener = listener;
    if (this.heldListener >= 0) {
      try {
        listener.listen({ fd: this.addon.duplicateListener(this.heldListener) });
        return;
      } catch (err) {
        reportFault('the kept proxy socket could not be listened on', err);
      }
    }
    listener.listen({ host: '127.0.0.1', port: this.engine.proxyPort, exclusive: true });
  }

  // The pass-through list as the helpers keep it.
  passthroughMessage() {
    const list = this.engine.passthrough;
    return { entries: list.entries(), suspects: list.suspects() };
  }

  // Memory the helper about to start writes its entries to, or null
  // without the addon (they come in messages then).
  sharedRing() {
    const addon = engineAddon();
    if (!addon || typeof addon.sharedMemory !== 'function') return null;
    try {
      return RecordRing.create(addon);
    } catch (err) {
      reportFault('no memory could be shared with a proxy helper', err);
      return null;
    }
  }

  spawn() {
    if (this.stopping) return null;
    const engine = this.engine;
    const shared = this.sharedRing();
    let child;
    try {
      // Standard output is the application's event channel: never a helper's.
      const stdio = ['ignore', 'ignore', 'inherit', 'ipc'];
      if (shared) stdio[RING_STDIO] = shared.fd;
      child = fork(WORKER_SCRIPT, [], {
        serialization: 'advanced',
        execArgv: [...process.execArgv, ...HELPER_V8_FLAGS],
        stdio,
      });
    } catch (err) {
      reportFault('a proxy helper could not start', err);
      return null;
    } finally {
      if (shared) fs.closeSync(shared.fd);
    }
    const worker = {
      child, ring: shared && shared.ring, counted: new Array(COUNTER_SLOTS.length).fill(0), serving: false, load: 0, loadAt: undefined, grown: false, retiring: false, worn: false, renewed: false, renews: null,
    };
    this.workers.add(worker);
    child.on('message', (msg) => {
      try {
        this.onMessage(worker, msg);
      } catch (err) {
        reportFault('a proxy helper message failed', err);
      }
    });
    child.on('error', () => {});
    child.once('exit', () => this.onExit(worker));
    const send = (msg, handle) => {
      try {
        child.send(msg, handle);
      } catch {
        // Gone; its exit is handled.
      }
    };
    send({
      t: 'init',
      options: {
        dataDir: engine.dataDir,
        token: engine.token,
        proxyPort: engine.proxyPort,
        plainHttpPorts: [...engine.plainHttpPorts],
        tlsPorts: [...engine.tlsPorts],
        trustAnchors: engine.trustAnchors,
        systemCaBundle: engine.systemCaBundle,
        upstreamHosts: Object.fromEntries(engine.upstreamHosts),
        onlyUpstreamHosts: engine.onlyUpstreamHosts,
        headersTimeoutMs: engine.headersTimeoutMs,
        idleTimeoutMs: engine.idleTimeoutMs,
      },
      controlPort: engine.controlPort,
      ca: engine.ca,
      config: engine.config,
      passthrough: this.passthroughMessage(),
      rules: !!(engine.matcher && engine.rulesetInForce),
      ring: !!worker.ring,
    });
    if (engine.matcher && engine.rulesetInForce) send(this.rulesMessage(engine.rulesetInForce));
    send(this.scriptsMessage());
    send(this.pickerMessage());
    return worker;
  }

  onExit(worker) {
    // All it wrote before it went, however it went.
    this.drain();
    this.workers.delete(worker);
    for (const [id, pending] of this.pendingSyncs) {
      if (pending.waiting.delete(worker) && pending.waiting.size === 0) this.finishSync(id);
    }
    if (this.stopping) return;
    if (!worker.retiring || worker.child.exitCode !== 0) this.replace(worker);
    this.stopSharing();
    // With no helper left accepting, the primary listens again and serves
    // (alone, or until the one replacing it accepts).
    if (![...this.workers].some((w) => w.serving) && !this.primaryListening) this.listenAgain();
  }

  // A helper that ended without being let go: said on standard error and in
  // the state, and another takes its place (as one of the first, or as one
  // started for the load), unless helpers keep dying. Nothing it served is
  // lost: its records and counters were in the shared memory (see onExit).
  replace(worker) {
    const { exitCode, signalCode } = worker.child;
    const how = signalCode ? `was ended by ${signalCode}` : `exited with code ${exitCode}`;
    const now = Date.now();
    this.deaths = this.deaths.filter((t) => now - t < REPLACE_WINDOW_MS);
    this.deaths.push(now);
    const again = this.deaths.length <= REPLACE_MOST;
    this.faultText = again
      ? `A proxy helper process ${how}; another took its place.`
      : `A proxy helper process ${how}; helpers ended ${this.deaths.length} times within a minute, so no other was started.`;
    reportFault('proxy helpers', new Error(this.faultText));
    // The socket is handed to a new helper from the copy the primary kept
    // (none without the addon: the primary then takes the port once the
    // last helper is gone).
    if (!again || (this.heldListener < 0 && !this.primaryListening)) return;
    const next = this.spawn();
    if (next) next.grown = worker.grown;
  }

  // Once every helper accepts, the primary stops accepting (it answers the
  // application, numbers the log and builds rules; a connection it took
  // would wait behind that). It keeps serving the connections it has.
  stopSharing() {
    if (!this.primaryListening || this.workers.size === 0) return;
    for (const w of this.workers) if (!w.serving) return;
    // The copy kept serves helpers added for the load and those replacing
    // one that died.
    if (this.heldListener < 0) {
      const addon = engineAddon();
      if (!addon || typeof addon.duplicateListener !== 'function') {
        this.scale.most = this.count;
      } else {
        try {
          if (!this.listener._handle) throw new Error('the proxy port is not open here');
          this.heldListener = addon.duplicateListener(this.listener._handle.fd);
          this.addon = addon;
        } catch (err) {
          reportFault('the proxy socket could not be kept for helpers started later', err);
          this.scale.most = this.count;
        }
      }
    }
    this.primaryListening = false;
    // Only the listening socket closes: the HTTP server's own close would
    // also end its idle connections and its header time-out checks.
    net.Server.prototype.close.call(this.listener);
  }

  onMessage(worker, msg) {
    const engine = this.engine;
    switch (msg && msg.t) {
      case 'listen-please':
        // While the primary listens, its socket is there to share; once it
        // stopped, it listens on the copy it kept until the helper accepts.
        if (!this.primaryListening && !this.stopping && this.heldListener >= 0) this.listenAgain();
        if (this.primaryListening && !this.stopping && this.listener._handle) {
          try {
            worker.child.send({ t: 'listen' }, this.listener);
          } catch {
            // Gone.
          }
        }
        return;
      case 'serving':
        worker.serving = true;
        if (worker.renews) {
          if (this.workers.has(worker.renews)) this.retire(worker.renews);
          worker.renews = null;
        }
        this.stopSharing();
        return;
      case 'load':
        if (typeof msg.u === 'number' && msg.u >= 0 && msg.u <= 1) {
          worker.load = msg.u;
          worker.loadAt = Date.now();
          if (msg.u >= this.scale.growShare) worker.worn = true;
        }
        return;
      case 'entries':
        // Entries in the message come after all those in the memory shared.
        if (Array.isArray(msg.entries)) {
          this.drain();
          this.apply(msg.entries);
        } else if (!this.drainTimer) {
          this.drainTimer = setTimeout(() => this.drain(), DRAIN_MS);
          this.drainTimer.unref();
        }
        return;
      case 'full':
        this.drain();
        try {
          worker.child.send({ t: 'room' });
        } catch {
          // Gone; its exit reads the rest.
        }
        return;
      case 'synced':
        this.drain();
        if (Array.isArray(msg.entries)) this.apply(msg.entries);
        this.synced(worker, msg.id);
        return;
      case 'picker-secret':
        if (msg.generation === this.pickerGeneration) engine.picker.admit(msg.secret, msg.host, msg.kind);
        return;
      case 'picker-post': {
        const r = engine.picker.handle(msg.host, msg.body);
        try {
          worker.child.send({ t: 'picker-answer', id: msg.id, r });
        } catch {
          // Gone.
        }
        return;
      }
      case 'rules-needed': {
        const decoded = engine.rulesetInForce;
        if (decoded) {
          try {
            worker.child.send(this.rulesMessage(decoded, { bytes: true }));
          } catch {
            // Gone.
          }
        }
        return;
      }
      case 'passthrough-event':
        if (msg.event && typeof msg.event.host === 'string') engine.passthroughEvent(msg.event);
        return;
      default:
    }
  }

  // Reads what every helper wrote to its shared memory and applies it, in
  // the order the helpers made it.
  drain() {
    if (this.drainTimer) {
      clearTimeout(this.drainTimer);
      this.drainTimer = null;
    }
    const taken = [];
    for (const w of this.workers) {
      if (!w.ring) continue;
      const got = w.ring.take();
      if (got.length) taken.push(got);
      this.countMoves(w);
    }
    if (taken.length === 1) this.apply(taken[0]);
    else if (taken.length > 1) this.apply(merged(taken));
  }

  // What a helper's counters moved since they were last read.
  countMoves(worker) {
    const totals = worker.ring.totals();
    COUNTER_SLOTS.forEach(([kind, key], i) => {
      const n = totals[i] - worker.counted[i];
      if (!(n > 0)) return;
      worker.counted[i] = totals[i];
      this.apply([[kind, 0, key, n]]);
    });
  }

  // Entries (see proxyworker.cjs) from a helper.
  apply(entries) {
    const engine = this.engine;
    for (const e of entries) {
      if (!Array.isArray(e)) continue;
      const [kind, time, a, b] = e;
      if (kind === 'r' && isPlainObject(a)) {
        engine.record(a, { counted: b === true }, time);
      } else if (kind === 's' && Object.hasOwn(engine.stats, a) && Number.isSafeInteger(b) && b > 0) {
        engine.stats[a] += b;
        engine.dirty = true;
      } else if (kind === 'd' && Object.hasOwn(this.dns, a) && Number.isSafeInteger(b) && b > 0) {
        this.dns[a] += b;
      }
    }
  }

  broadcast(msg) {
    this.changes += 1;
    for (const w of this.workers) {
      try {
        w.child.send(msg);
      } catch {
        // Gone; its exit is handled.
      }
    }
  }

  // A rule set is several megabytes: each helper reads it from the file the
  // build saved when that file holds it (copying it down every helper's pipe
  // held up the primary), and gets the bytes only when it does not.
  rulesMessage({ header, origins, engineBytes }, { bytes = false } = {}) {
    const file = this.engine.rulesetFile();
    if (!bytes && savedRulesetKey(file) === header.key) return { t: 'rules', file, key: header.key };
    return { t: 'rules', header, origins, engineBytes };
  }

  rules(decoded) {
    this.broadcast(this.rulesMessage(decoded));
  }

  config() {
    this.broadcast({ t: 'config', config: this.engine.config });
  }

  scriptsMessage() {
    const scripts = [];
    for (const [id, s] of this.engine.userscripts.scripts) {
      scripts.push({ id, url: s.url, source: s.source, fetched: s.fetched, error: s.error || null });
    }
    return { t: 'scripts', scripts };
  }

  sendScripts() {
    this.broadcast(this.scriptsMessage());
  }

  pickerMessage() {
    return { t: 'picker', armed: this.engine.picker.armed, generation: this.pickerGeneration };
  }

  // The picker was armed, cancelled or used: secrets handed out before no
  // longer count.
  sendPicker() {
    this.pickerGeneration += 1;
    this.broadcast(this.pickerMessage());
  }

  // What helpers moved so far is counted before the counters go to zero.
  resetCounters() {
    this.drain();
    for (const k of COUNTER_KEYS) this.dns[k] = 0;
  }

  // The DNS counters of every process.
  dnsCounters(own) {
    const out = { ...own };
    for (const k of COUNTER_KEYS) out[k] += this.dns[k];
    return out;
  }

  // Every serving helper has sent what it had and handled every message sent
  // to it before this call.
  sync() {
    const waiting = new Set([...this.workers].filter((w) => w.serving));
    const changes = this.changes;
    if (waiting.size === 0) {
      this.confirmed = changes;
      return Promise.resolve();
    }
    const id = this.nextSync++;
    return new Promise((resolve) => {
      const timer = setTimeout(() => this.finishSync(id), SYNC_TIMEOUT_MS);
      this.pendingSyncs.set(id, { waiting, resolve, timer, changes });
      for (const w of waiting) {
        try {
          w.child.send({ t: 'sync', id });
        } catch {
          waiting.delete(w);
        }
      }
      if (waiting.size === 0) this.finishSync(id);
    });
  }

  synced(worker, id) {
    const pending = this.pendingSyncs.get(id);
    if (pending && pending.waiting.delete(worker) && pending.waiting.size === 0) this.finishSync(id);
  }

  finishSync(id) {
    const pending = this.pendingSyncs.get(id);
    if (!pending) return;
    this.pendingSyncs.delete(id);
    clearTimeout(pending.timer);
    if (pending.changes > this.confirmed) this.confirmed = pending.changes;
    pending.resolve();
  }

  // Resolves once every change sent so far is confirmed by every helper.
  async settled() {
    for (let i = 0; i < 10 && this.confirmed < this.changes; i++) await this.sync();
  }

  // Ends every helper; resolves when they are gone (or after a short wait),
  // so the proxy port is free once the primary exits.
  stop() {
    this.stopping = true;
    if (this.scaleTimer) clearInterval(this.scaleTimer);
    if (this.drainTimer) clearTimeout(this.drainTimer);
    if (this.listener !== this.server && this.listener.listening) this.listener.close();
    if (this.heldListener >= 0) {
      try {
        fs.closeSync(this.heldListener);
      } catch {
        // Closed already.
      }
      this.heldListener = -1;
    }
    const exits = [];
    for (const w of this.workers) {
      if (w.child.exitCode !== null || w.child.signalCode !== null) continue;
      exits.push(new Promise((resolve) => w.child.once('exit', resolve)));
      try {
        w.child.kill('SIGKILL');
      } catch {
        // Gone already.
      }
    }
    return Promise.race([Promise.all(exits), new Promise((resolve) => setTimeout(resolve, 1000).unref())]);
  }
}

// An entry's time, for putting several helpers' entries in order.
function entryTime(entry) {
  return Array.isArray(entry) && Number.isFinite(entry[1]) ? entry[1] : 0;
}

// Several helpers' entries as one list by their time, each helper's kept
// in its own order.
function merged(lists) {
  const out = [];
  const at = lists.map(() => 0);
  for (;;) {
    let pick = -1;
    for (let i = 0; i < lists.length; i++) {
      if (at[i] < lists[i].length && (pick < 0 || entryTime(lists[i][at[i]]) < entryTime(lists[pick][at[pick]]))) pick = i;
    }
    if (pick < 0) return out;
    out.push(lists[pick][at[pick]++]);
  }
}

module.exports = { ProxyWorkers, HelperScale, proxyWorkerCount, proxyWorkerLimit, LOAD_REPORT_MS, COUNTER_SLOTS, DNS_COUNTER_KEYS: COUNTER_KEYS };
