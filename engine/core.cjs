'use strict';
// The engine's state and its data folder; the concerns add their methods
// from their own modules.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const {
  isPlainObject, appName, writeAtomic, mixin, table, readDataFile, setAside, reportFault,
} = require('./util.cjs');
const { validateConfig, ConfigMethods } = require('./config.cjs');
const { FilterMethods } = require('./filters.cjs');
const { emptyStats, LogMethods } = require('./log.cjs');
const { sanitizeHistory, HistoryMethods } = require('./history.cjs');
const { ControlMethods } = require('./control.cjs');
const { ProxyMethods } = require('./proxy.cjs');
const { Resolver } = require('./doh.cjs');
const { Userscripts } = require('./userscripts.cjs');
const { Picker } = require('./picker.cjs');
const { DecryptionMethods } = require('./decryption.cjs');
const { PassthroughList } = require('./passthrough.cjs');
const { SYSTEM_BUNDLE } = require('./trust.cjs');

// The system's DNS for a test's engine: it knows no name.
const NO_SYSTEM_DNS = {
  resolve(host) {
    const err = new Error(`${host} is none of the test's hosts`);
    err.code = 'ENOTFOUND';
    return Promise.reject(err);
  },
};

class Engine {
  // `tlsPorts` are the tunnel ports that may be decrypted; `trustAnchors`
  // (extra authorities for origins) and `upstreamHosts` (host -> address)
  // exist for tests, which run origins on loopback under their own names;
  // so do `onlyUpstreamHosts` (every other name fails at once, never asked
  // of the system's DNS: a test's traffic cannot leave this machine) and
  // `systemCaBundle` (a copy of the system's CA bundle).
  constructor({
    dataDir, token, proxyPort, plainHttpPorts = [80], tlsPorts = [443], trustAnchors = [], upstreamHosts = null,
    onlyUpstreamHosts = false,
    systemCaBundle = SYSTEM_BUNDLE, headersTimeoutMs = 20000, idleTimeoutMs = 120000,
  }) {
    this.dataDir = dataDir;
    // A client gets this long to send a request's headers, and a proxy
    // connection with no traffic either way is closed after the idle time.
    this.headersTimeoutMs = headersTimeoutMs;
    this.idleTimeoutMs = idleTimeoutMs;
    this.controlPort = undefined;
    this.plainHttpPorts = new Set(plainHttpPorts);
    this.tlsPorts = new Set(tlsPorts);
    this.trustAnchors = trustAnchors;
    this.systemCaBundle = systemCaBundle;
    this.trust = null;
    this.passthrough = new PassthroughList();
    this.upstreamHosts = new Map(Object.entries(upstreamHosts || {}));
    this.onlyUpstreamHosts = onlyUpstreamHosts;
    this.decryptor = null;
    this.proxyServer = null;
    this.proxyWorkers = null; // helper processes serving the proxy port too
    this.rulesetInForce = null;
    this.token = token;
    this.proxyPort = proxyPort;
    this.tokenDigest = crypto.createHash('sha256').update(token).digest();
    this.config = validateConfig({});
    this.ca = null;
    this.updating = false;
    this.lastUpdate = undefined;
    this.lists = new Map(); // id -> list entry (see loadListIndex)
    this.downloadQueue = []; // configured lists waiting for a download slot
    this.downloading = new Set(); // ids of lists downloading now
    this.downloadsRunning = 0;
    this.building = false; // a rule-set build runs in a worker
    this.buildingKey = undefined;
    this.buildAgain = false; // the input changed during the build
    this.buildError = undefined;
    this.setAside = []; // sentences about data files set aside at launch
    this.matcher = null;
    this.matcherApi = null;
    this.rulesetKey = undefined;
    this.ruleOrigin = null; // { origins, lists }: which list each rule came from
    this.networkFilters = 0;
    this.cosmeticFilters = 0;
    this.refusedRules = 0;
    this.log = [];
    this.seq = 0;
    this.seqReserved = 0;
    this.seqAhead = false; // the next block's reservation is being written
    this.stats = emptyStats();
    this.liveApps = new Map();
    this.history = table();
    this.dirty = false;
    // A DNS service that could not answer is logged; the system's DNS
    // answered instead.
    this.resolver = new Resolver({
      onServiceFailure: (name, why, url) => this.record({ url, host: name, action: 'error', error: why }, { counted: false }),
      // DNS queries blocked (by the service): a count of their own, apart
      // from the blocks by list rules.
      onBlocked: () => { this.stats.dns++; },
      system: onlyUpstreamHosts ? NO_SYSTEM_DNS : undefined,
    });
    // Script downloads trust what origins are trusted with (tests add their
    // own authority) and resolve names like every other connection.
    this.userscripts = new Userscripts({
      dir: this.file('userscripts'),
      ca: trustAnchors.length ? [...tls.rootCertificates, ...trustAnchors] : undefined,
      lookup: this.resolver.lookup,
    });
    this.picker = new Picker({ file: this.file('picked.json') });
    this.sockets = new Set();
    this.setUpPages();
  }

  file(name) {
    return path.join(this.dataDir, name);
  }

  // ----- persistence

  prepareDataDir() {
    fs.mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    fs.chmodSync(this.dataDir, 0o700);
    const lists = this.file('lists');
    let st;
    try {
      st = fs.lstatSync(lists);
    } catch {
      st = null;
    }
    if (st && !st.isDirectory()) {
      const aside = setAside(lists);
      this.noteSetAside(aside
        ? `"lists" was not a folder; it was set aside as "${path.basename(aside)}".`
        : '"lists" is not a folder and could not be set aside.');
    }
    fs.mkdirSync(lists, { recursive: true, mode: 0o700 });
  }

  noteSetAside(sentence) {
    this.setAside.push(sentence);
    reportFault('data file set aside', new Error(sentence));
  }

  // Reads a data file; one that is set aside is reported in the state.
  readData(name, check) {
    const { doc, problem } = readDataFile(this.file(name), check);
    if (problem) this.setAside.push(problem);
    return doc;
  }

  loadState() {
    const count = (v) => Number.isSafeInteger(v) && v >= 0;
    const seqPresent = fs.existsSync(this.file('sequence.json'));
    const seqDoc = this.readData('sequence.json', (d) => isPlainObject(d) && Number.isSafeInteger(d.next) && d.next > 0);
    if (seqDoc) {
      this.seq = seqDoc.next;
    } else if (seqPresent || fs.existsSync(this.file('stats.json'))) {
      // The counter file was lost or unusable while other state exists:
      // start above any number a clock-based count could have reached, so
      // the application never sees numbers it has shown before.
      this.seq = Date.now();
    } else {
      this.seq = 0;
    }
    this.seqReserved = this.seq;
    this.reserveSequence();

    const statsDoc = this.readData('stats.json', isPlainObject);
    if (statsDoc) {
      const s = emptyStats();
      for (const k of Object.keys(s)) {
        // A negative or fractional counter is refused, not shown.
        if (isPlainObject(statsDoc.stats) && count(statsDoc.stats[k])) s[k] = statsDoc.stats[k];
      }
      this.stats = s;
      if (Array.isArray(statsDoc.apps)) {
        for (const a of statsDoc.apps) {
          if (isPlainObject(a) && typeof a.path === 'string' && count(a.requests) && count(a.blocked)) {
            this.liveApps.set(a.path, { name: appName(a.path), path: a.path, requests: a.requests, blocked: a.blocked });
          }
        }
      }
    }
    const hist = this.readData('history.json', isPlainObject);
    if (hist) this.history = sanitizeHistory(hist.days);

    const cfg = this.readData('config.json', (d) => {
      try {
        validateConfig(d);
        return true;
      } catch {
        return false;
      }
    });
    if (cfg !== undefined) this.config = validateConfig(cfg);
    this.loadPassthrough();
    this.configureServices();
    this.loadListIndex();
  }

  saveState() {
    this.dirty = false;
    try {
      writeAtomic(this.file('stats.json'), JSON.stringify({ stats: this.stats, apps: [...this.liveApps.values()] }));
      writeAtomic(this.file('history.json'), JSON.stringify({ days: this.history }));
    } catch {
      this.dirty = true;
    }
  }
}

for (const methods of [ConfigMethods, FilterMethods, LogMethods, HistoryMethods, ControlMethods, ProxyMethods, DecryptionMethods]) {
  mixin(Engine, methods);
}

module.exports = { Engine };
