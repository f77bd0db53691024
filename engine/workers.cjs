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
// undecrypted from here, in that order, before it starts accepting; it sends
// back its log records (batched), the counters it moved, the picker's
// secrets and posts, and the hosts whose clients refused a leaf.
//
// The control port answers as if one process had done everything: before an
// answer, every helper is asked to send what it has (records of requests
// already answered included) and to confirm; a change made for the answer
// (a configuration, a rule set, the picker armed) is confirmed by every
// helper before the answer leaves, so the next proxied request sees it
// whichever process serves it.

const { fork } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { reportFault } = require('./util.cjs');

const WORKER_SCRIPT = path.join(__dirname, 'proxyworker.cjs');
const MAX_WORKERS = 4;
// A helper that does not confirm within this time is not waited for.
const SYNC_TIMEOUT_MS = 2000;
// A helper's own heap is small (about 8 MB: the rule set is one byte array)
// while it allocates fast (every answer passes through it). V8 sizes the
// old generation's limit from that small heap (about 32 MB), and beside a
// young generation grown to 16 MB a half it kept a full marking of the heap
// going every few tens of milliseconds: a fifth of a helper's time under
// large answers. An old generation allowed 64 MB from the start leaves full
// collections rare. The young generation keeps V8's own size: since little
// of a request outlives it (its log entry has one fixed shape), each young
// collection is short, and capping it at 4 MB a half (done first) cost
// 10-30% of the requests a second in the keep-alive rows of the benchmark.
// Measured under load, a helper holds 137-156 MB (111-129 with the cap).
const HELPER_V8_FLAGS = ['--initial-old-space-size=64'];

// How many helper processes serve the proxy: OVELIX_PROXY_WORKERS when set
// (0 or 1: the primary alone), else one per core but one, at most four.
function proxyWorkerCount(env = process.env) {
  const text = env.OVELIX_PROXY_WORKERS;
  if (text !== undefined && /^[0-9]{1,2}$/.test(text)) return Math.min(Number(text), 16);
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  return Math.max(0, Math.min(MAX_WORKERS, cores - 1));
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

const COUNTER_KEYS = ['queries', 'blocked', 'failures'];

class ProxyWorkers {
  constructor(engine, server, count) {
    this.engine = engine;
    this.server = server;
    this.count = count;
    this.workers = new Set(); // { child, serving, counters }
    this.stopping = false;
    this.primaryListening = true;
    this.nextSync = 1;
    this.pendingSyncs = new Map(); // id -> { waiting: Set of workers, resolve }
    this.changes = 0; // messages sent that change what helpers do
    this.confirmed = 0; // `changes` as of the last completed sync
    this.pickerGeneration = 0;
    this.hookEngine();
  }

  // The primary's own changes reach the helpers from where they happen.
  hookEngine() {
    const engine = this.engine;
    engine.userscripts.changed = () => this.sendScripts();
    engine.picker.onChange = () => this.sendPicker();
    if (engine.decryptor) {
      const refused = engine.decryptor.refused.bind(engine.decryptor);
      engine.decryptor.refused = (host) => {
        refused(host);
        this.broadcast({ t: 'passthrough', host });
      };
      this.applyRefused = refused;
    }
  }

  start() {
    for (let i = 0; i < this.count; i++) this.spawn();
  }

  spawn() {
    if (this.stopping) return;
    const engine = this.engine;
    let child;
    try {
      child = fork(WORKER_SCRIPT, [], {
        serialization: 'advanced',
        execArgv: [...process.execArgv, ...HELPER_V8_FLAGS],
        // Standard output is the application's event channel: never a helper's.
        stdio: ['ignore', 'ignore', 'inherit', 'ipc'],
      });
    } catch (err) {
      reportFault('a proxy helper could not start', err);
      return;
    }
    const worker = { child, serving: false, counters: null };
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
        upstreamHosts: Object.fromEntries(engine.upstreamHosts),
        headersTimeoutMs: engine.headersTimeoutMs,
        idleTimeoutMs: engine.idleTimeoutMs,
      },
      controlPort: engine.controlPort,
      ca: engine.ca,
      config: engine.config,
      passthrough: engine.passthroughHosts(),
      rules: !!(engine.matcher && engine.rulesetInForce),
    });
    if (engine.matcher && engine.rulesetInForce) send(this.rulesMessage(engine.rulesetInForce));
    send(this.scriptsMessage());
    send(this.pickerMessage());
  }

  onExit(worker) {
    this.workers.delete(worker);
    for (const [id, pending] of this.pendingSyncs) {
      if (pending.waiting.delete(worker) && pending.waiting.size === 0) this.finishSync(id);
    }
    if (this.stopping) return;
    reportFault('proxy helpers', new Error(`a helper exited (code ${worker.child.exitCode}, signal ${worker.child.signalCode})`));
    this.stopSharing();
    // The listening socket went with the primary's copy: with no helper
    // left, the primary listens again and serves alone.
    if (this.workers.size === 0 && !this.primaryListening) {
      this.primaryListening = true;
      this.server.once('error', (err) => reportFault('the proxy port could not be opened again', err));
      this.server.listen({ host: '127.0.0.1', port: this.engine.proxyPort, exclusive: true });
    }
  }

  // Once every helper accepts, the primary stops accepting (it answers the
  // application, numbers the log and builds rules; a connection it took
  // would wait behind that). It keeps serving the connections it has.
  stopSharing() {
    if (!this.primaryListening || this.workers.size === 0) return;
    for (const w of this.workers) if (!w.serving) return;
    this.primaryListening = false;
    // Only the listening socket closes: the HTTP server's own close would
    // also end its idle connections and its header time-out checks.
    net.Server.prototype.close.call(this.server);
  }

  onMessage(worker, msg) {
    const engine = this.engine;
    switch (msg && msg.t) {
      case 'listen-please':
        // While the primary listens, its socket is there to share.
        if (this.primaryListening && !this.stopping) {
          try {
            worker.child.send({ t: 'listen' }, this.server);
          } catch {
            // Gone.
          }
        }
        return;
      case 'serving':
        worker.serving = true;
        this.stopSharing();
        return;
      case 'records':
        this.takeRecords(worker, msg);
        return;
      case 'synced':
        this.takeRecords(worker, msg);
        this.synced(worker, msg.id);
        return;
      case 'picker-secret':
        if (msg.generation === this.pickerGeneration) engine.picker.admit(msg.secret, msg.host);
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
      case 'refused':
        if (engine.decryptor) engine.decryptor.refused(msg.host);
        return;
      default:
    }
  }

  takeRecords(worker, msg) {
    const engine = this.engine;
    if (Array.isArray(msg.records)) {
      for (const [entry, counted] of msg.records) engine.record(entry, { counted });
    }
    if (msg.stats) {
      for (const [k, v] of Object.entries(msg.stats)) {
        if (Object.hasOwn(engine.stats, k) && Number.isSafeInteger(v) && v > 0) {
          engine.stats[k] += v;
          engine.dirty = true;
        }
      }
    }
    if (msg.counters) worker.counters = msg.counters;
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

  resetCounters() {
    for (const w of this.workers) w.counters = null;
    this.broadcast({ t: 'reset' });
  }

  // The DNS counters of every process.
  dnsCounters(own) {
    const out = { ...own };
    for (const w of this.workers) {
      if (!w.counters) continue;
      for (const k of COUNTER_KEYS) out[k] += Number(w.counters[k]) || 0;
    }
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

module.exports = { ProxyWorkers, proxyWorkerCount };
