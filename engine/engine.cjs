'use strict';
// Ovelix Halvon filtering engine: a loopback filtering proxy (PAC file, forward
// proxy, CONNECT tunnels, blocking from filter lists) with a token-protected
// HTTP control port. The application starts it with one argument (this file)
// and five environment variables, reads JSON events from its standard output
// and stops it with SIGTERM or by closing its standard input.
//
// The file is self-contained apart from its node_modules folder, so the
// bundle can ship it as one script.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const { URL, fileURLToPath } = require('node:url');
const { performance } = require('node:perf_hooks');

const VERSION = '1.0.0';
const CA_COMMON_NAME = 'Ovelix Personal CA';
const LOG_CAPACITY = 5000;
const SEQUENCE_BLOCK = 1000;
const HISTORY_DAYS_KEPT = 90;
const DOMAINS_PER_APP_DAY = 500;
const DOMAINS_LISTED_PER_APP = 20;
const MAX_CONFIG_BYTES = 32 * 1024 * 1024;
const MAX_LIST_BYTES = 64 * 1024 * 1024;
const LIST_TIMEOUT_MS = 30000;
const CONNECT_TIMEOUT_MS = 30000;
const LIST_RETRY_MS = 30 * 60 * 1000;
const SAVE_INTERVAL_MS = 5000;
const UPDATE_CHECK_MS = 60 * 1000;
const STAT_CATEGORIES = ['ads', 'privacy', 'security', 'parental', 'annoyances'];

// ---------------------------------------------------------------------------
// Small helpers

function emit(event) {
  try {
    process.stdout.write(JSON.stringify(event) + '\n');
  } catch {
    // The reader is gone; the stdin watch ends the process.
  }
}

function errorText(err) {
  if (!err) return 'unknown error';
  return String(err.message || err).replace(/\s+/g, ' ').trim();
}

function isoSeconds(ms) {
  return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

function localDay(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The last `count` local calendar days ending with the day of `now`, oldest first.
function lastDays(now, count) {
  const days = [];
  const d = new Date(now);
  d.setHours(12, 0, 0, 0); // noon keeps daylight-saving shifts from skipping a day
  for (let i = count - 1; i >= 0; i--) {
    const x = new Date(d);
    x.setDate(d.getDate() - i);
    days.push(localDay(x.getTime()));
  }
  return days;
}

// Writes through a temporary file in the same folder, so a crash never leaves
// a half-written file behind.
function writeAtomic(file, data, mode = 0o600) {
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, data, { mode });
  fs.chmodSync(tmp, mode);
  fs.renameSync(tmp, file);
}

// Reads a JSON file; a missing file gives undefined, an unreadable one is
// kept aside (so nothing is lost to the next save) and also gives undefined.
function readJsonFile(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return undefined;
    throw err;
  }
  try {
    return JSON.parse(text);
  } catch {
    try {
      fs.renameSync(file, `${file}.broken-${Date.now()}`);
    } catch {
      // Nothing more can be done; the next save replaces it.
    }
    return undefined;
  }
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function normalizeHost(host) {
  let h = String(host || '').trim().toLowerCase();
  if (h.startsWith('[') && h.endsWith(']')) h = h.slice(1, -1);
  while (h.endsWith('.')) h = h.slice(0, -1);
  return h;
}

// True when host is domain or one of its subdomains.
function hostMatches(host, domain) {
  return host === domain || host.endsWith('.' + domain);
}

function hostInList(host, list) {
  const h = normalizeHost(host);
  if (!h) return false;
  for (const entry of list) {
    const d = normalizeHost(entry);
    if (d && hostMatches(h, d)) return true;
  }
  return false;
}

// The name shown for an application: the bundle name for a path inside an
// ".app" bundle, else the file name without its extension; a signing
// identifier (no slash) is shown as it is.
function appName(appPath) {
  if (!appPath.includes('/')) return appPath;
  const bundle = appPath.match(/([^/]+)\.app(\/|$)/);
  if (bundle) return bundle[1];
  const base = path.posix.basename(appPath);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base || appPath;
}

// "host:port" or "[v6]:port" as a CONNECT request names it.
function parseAuthority(authority) {
  const text = String(authority || '');
  let host;
  let portText;
  if (text.startsWith('[')) {
    const close = text.indexOf(']');
    if (close < 0 || text[close + 1] !== ':') return null;
    host = text.slice(1, close);
    portText = text.slice(close + 2);
    if (!host.includes(':') || net.isIPv6(host) === false) return null;
  } else {
    const colon = text.lastIndexOf(':');
    if (colon <= 0) return null;
    host = text.slice(0, colon);
    portText = text.slice(colon + 1);
    if (host.includes(':')) return null;
    if (!/^[A-Za-z0-9._-]+$/.test(host)) return null;
  }
  if (!/^[0-9]{1,5}$/.test(portText)) return null;
  const port = Number(portText);
  if (port < 1 || port > 65535) return null;
  return { host, port };
}

function makePac(proxyPort) {
  return [
    'function FindProxyForURL(url, host) {',
    '  host = host.toLowerCase();',
    '  if (isPlainHostName(host) ||',
    '      host === "localhost" || shExpMatch(host, "*.localhost") ||',
    '      shExpMatch(host, "*.local") ||',
    '      /^127\\./.test(host) || /^10\\./.test(host) || /^192\\.168\\./.test(host) ||',
    '      /^172\\.(1[6-9]|2[0-9]|3[01])\\./.test(host) || /^169\\.254\\./.test(host) ||',
    '      host === "::1" || host === "[::1]" || /^\\[?f[cde][0-9a-f]{2}:/.test(host))',
    '    return "DIRECT";',
    `  return "PROXY 127.0.0.1:${proxyPort}; DIRECT";`,
    '}',
    '',
  ].join('\n');
}

function sha256Hex(text) {
  return crypto.createHash('sha256').update(text).digest('hex');
}

// ---------------------------------------------------------------------------
// Certificate authority

function derToPem(der) {
  const b64 = der.toString('base64');
  const lines = ['-----BEGIN CERTIFICATE-----'];
  for (let i = 0; i < b64.length; i += 64) lines.push(b64.slice(i, i + 64));
  lines.push('-----END CERTIFICATE-----', '');
  return lines.join('\n');
}

function fingerprintOf(der) {
  return crypto.createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g).join(':');
}

function createAuthority() {
  const forge = require('node-forge');
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const keyPem = privateKey.export({ type: 'pkcs8', format: 'pem' });
  const forgeKey = forge.pki.privateKeyFromPem(keyPem);
  const publicKey = forge.pki.setRsaPublicKey(forgeKey.n, forgeKey.e);
  const cert = forge.pki.createCertificate();
  cert.publicKey = publicKey;
  // A positive serial of 16 random bytes.
  const serial = crypto.randomBytes(16);
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  cert.serialNumber = serial.toString('hex');
  const now = new Date();
  cert.validity.notBefore = new Date(now.getTime() - 24 * 3600 * 1000);
  cert.validity.notAfter = new Date(now.getTime());
  cert.validity.notAfter.setFullYear(now.getFullYear() + 10);
  const subject = [
    { name: 'commonName', value: CA_COMMON_NAME },
    { name: 'organizationName', value: 'Ovelix Halvon' },
  ];
  cert.setSubject(subject);
  cert.setIssuer(subject);
  cert.setExtensions([
    { name: 'basicConstraints', cA: true, critical: true },
    { name: 'keyUsage', keyCertSign: true, cRLSign: true, digitalSignature: true, critical: true },
    { name: 'subjectKeyIdentifier' },
  ]);
  cert.sign(forgeKey, forge.md.sha256.create());
  const der = Buffer.from(forge.asn1.toDer(forge.pki.certificateToAsn1(cert)).getBytes(), 'binary');
  return { keyPem, der };
}

// Loads the authority from the data folder, or makes a new one when there is
// none or the files do not form a matching certificate and key (the old
// files are kept aside).
function loadOrCreateAuthority(dataDir) {
  const certPath = path.join(dataDir, 'ca.pem');
  const keyPath = path.join(dataDir, 'ca-key.pem');
  try {
    const certText = fs.readFileSync(certPath, 'utf8');
    const keyText = fs.readFileSync(keyPath, 'utf8');
    const x509 = new crypto.X509Certificate(certText);
    const key = crypto.createPrivateKey(keyText);
    if (x509.checkPrivateKey(key) && certText.split('-----BEGIN').length === 2 && !certText.includes('\r')) {
      fs.chmodSync(keyPath, 0o600);
      return { path: certPath, fingerprint: fingerprintOf(x509.raw), commonName: CA_COMMON_NAME };
    }
    throw new Error('certificate and key do not match');
  } catch (err) {
    if (err.code !== 'ENOENT') {
      const stamp = Date.now();
      for (const f of [certPath, keyPath]) {
        try {
          fs.renameSync(f, `${f}.broken-${stamp}`);
        } catch {
          // Missing already.
        }
      }
    }
  }
  const { keyPem, der } = createAuthority();
  writeAtomic(keyPath, keyPem, 0o600);
  writeAtomic(certPath, derToPem(der), 0o644);
  return { path: certPath, fingerprint: fingerprintOf(der), commonName: CA_COMMON_NAME };
}

// Keeps from a stored history only what has the expected form, so a damaged
// file costs the damaged days, never a crash.
function sanitizeHistory(days) {
  const out = {};
  if (!isPlainObject(days)) return out;
  const count = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : 0);
  for (const [day, apps] of Object.entries(days)) {
    if (!/^\d{4}-\d\d-\d\d$/.test(day) || !isPlainObject(apps)) continue;
    const dayOut = {};
    for (const [appPath, h] of Object.entries(apps)) {
      if (!isPlainObject(h)) continue;
      const domains = {};
      if (isPlainObject(h.domains)) {
        for (const [domain, d] of Object.entries(h.domains)) {
          if (isPlainObject(d)) domains[domain] = { blocked: count(d.blocked), category: typeof d.category === 'string' ? d.category : 'custom' };
        }
      }
      dayOut[appPath] = { requests: count(h.requests), blocked: count(h.blocked), domains };
    }
    out[day] = dayOut;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Configuration

const CONFIG_DEFAULTS = {
  enabled: true,
  httpsFiltering: false,
  httpsExclusions: [],
  lists: [],
  userRules: '',
  allowlist: [],
  autoUpdateHours: 24,
  blockUndecrypted: true,
  excludedApps: [],
  userscripts: [],
  safeSearch: false,
};

// Checks the members the engine acts on and returns the configuration with
// defaults filled in, or throws with a sentence naming the bad member. Every
// other member is kept as it came.
function validateConfig(doc) {
  if (!isPlainObject(doc)) throw new Error('The configuration must be a JSON object.');
  const out = { ...CONFIG_DEFAULTS, ...doc };
  const bad = (key, what) => {
    throw new Error(`"${key}" must be ${what}.`);
  };
  for (const key of ['enabled', 'httpsFiltering', 'blockUndecrypted', 'safeSearch']) {
    if (typeof out[key] !== 'boolean') bad(key, 'true or false');
  }
  for (const key of ['httpsExclusions', 'allowlist', 'excludedApps']) {
    if (!Array.isArray(out[key]) || !out[key].every((s) => typeof s === 'string')) bad(key, 'an array of strings');
  }
  if ('trackingParameters' in doc &&
      (!Array.isArray(doc.trackingParameters) || !doc.trackingParameters.every((s) => typeof s === 'string'))) {
    bad('trackingParameters', 'an array of strings');
  }
  if (typeof out.userRules !== 'string') bad('userRules', 'a string');
  if (!Number.isSafeInteger(out.autoUpdateHours)) bad('autoUpdateHours', 'an integer');
  if (!Array.isArray(out.lists)) bad('lists', 'an array');
  const seen = new Set();
  const lists = [];
  for (const l of out.lists) {
    if (!isPlainObject(l) || typeof l.id !== 'string' || typeof l.url !== 'string' ||
        (l.category !== undefined && typeof l.category !== 'string')) {
      bad('lists', 'an array of objects with string "id", "url" and "category"');
    }
    if (seen.has(l.id)) continue; // the first entry of an id wins
    seen.add(l.id);
    lists.push({ ...l, category: l.category || 'custom' });
  }
  out.lists = lists;
  if (!Array.isArray(out.userscripts)) bad('userscripts', 'an array');
  for (const s of out.userscripts) {
    if (!isPlainObject(s) || typeof s.id !== 'string') bad('userscripts', 'an array of objects with a string "id"');
  }
  if ('stealth' in doc && !isPlainObject(doc.stealth)) bad('stealth', 'an object');
  if ('dns' in doc && doc.dns !== null && !isPlainObject(doc.dns)) bad('dns', 'an object');
  return out;
}

// A list is due for download when it never downloaded, when its address
// changed, when the refresh interval has passed (a zero or negative interval
// never refreshes by itself) or, after a failure, when the retry pause passed.
function listIsDue(entry, url, hours, now) {
  if (!entry || entry.url !== url || !entry.downloadedAt) {
    if (entry && entry.url === url && entry.failedAt && now - entry.failedAt < LIST_RETRY_MS) return false;
    return true;
  }
  if (hours <= 0) return false;
  if (entry.failedAt && entry.failedAt > entry.downloadedAt && now - entry.failedAt < LIST_RETRY_MS) return false;
  return now - entry.downloadedAt >= hours * 3600 * 1000;
}

// ---------------------------------------------------------------------------
// Downloads

function fetchText(address, redirectsLeft = 5) {
  let u;
  try {
    u = new URL(address);
  } catch {
    return Promise.reject(new Error('The address is not valid.'));
  }
  if (u.protocol === 'file:') {
    return fs.promises.stat(fileURLToPath(u)).then((st) => {
      if (st.size > MAX_LIST_BYTES) throw new Error('The list is too large.');
      return fs.promises.readFile(fileURLToPath(u), 'utf8');
    });
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') {
    return Promise.reject(new Error(`Addresses starting with ${u.protocol} cannot be downloaded.`));
  }
  const mod = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.get(u, {
      agent: false,
      timeout: LIST_TIMEOUT_MS,
      headers: { 'user-agent': `OvelixHalvon-Engine/${VERSION}`, accept: 'text/plain, */*' },
    }, (res) => {
      const status = res.statusCode;
      if ([301, 302, 303, 307, 308].includes(status) && res.headers.location) {
        res.resume();
        if (redirectsLeft <= 0) return reject(new Error('Too many redirects.'));
        let next;
        try {
          next = new URL(res.headers.location, u);
        } catch {
          return reject(new Error('The server redirected to an invalid address.'));
        }
        if (next.protocol !== 'http:' && next.protocol !== 'https:') {
          return reject(new Error('The server redirected to an unsupported address.'));
        }
        return fetchText(next.href, redirectsLeft - 1).then(resolve, reject);
      }
      if (status !== 200) {
        res.resume();
        return reject(new Error(`The server answered with status ${status}.`));
      }
      const chunks = [];
      let size = 0;
      res.on('data', (c) => {
        size += c.length;
        if (size > MAX_LIST_BYTES) {
          req.destroy(new Error('The list is too large.'));
          return;
        }
        chunks.push(c);
      });
      res.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('The download timed out.')));
    req.on('error', reject);
  });
}

// ---------------------------------------------------------------------------
// Peer applications through /proc

// The application that a tunnel request names, or undefined.
function appFromHeader(header) {
  return typeof header === 'string' && header !== '' && !/[\r\n]/.test(header) ? header : undefined;
}

const recentPeerPids = [];

// The loopback TCP table: "clientPort:serverPort" -> socket inode. One
// reading serves every connection accepted before it began, so a burst of
// new connections costs one reading. It is read in place: the kernel
// formats it in about a millisecond, while a read handed to the thread pool
// takes many times longer on a busy machine.
let tcpTable = null;

// One large read into a kept buffer: the kernel formats the table again for
// every read call, so small chunked reads cost many times more.
let procBuffer = Buffer.allocUnsafe(1024 * 1024);

function readProcFile(file) {
  const fd = fs.openSync(file, 'r');
  try {
    let used = 0;
    for (;;) {
      if (used === procBuffer.length) {
        const bigger = Buffer.allocUnsafe(procBuffer.length * 2);
        procBuffer.copy(bigger, 0, 0, used);
        procBuffer = bigger;
      }
      const n = fs.readSync(fd, procBuffer, used, procBuffer.length - used, null);
      if (n === 0) break;
      used += n;
    }
    return procBuffer.toString('latin1', 0, used);
  } finally {
    fs.closeSync(fd);
  }
}

// The proxy listens on 127.0.0.1 only, so its peers are all in the IPv4 table.
function readTcpTable() {
  const map = new Map();
  let text = '';
  try {
    text = readProcFile('/proc/net/tcp');
  } catch {
    return map;
  }
  for (const line of text.split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length < 10) continue;
    const local = f[1].slice(f[1].lastIndexOf(':') + 1);
    const remote = f[2].slice(f[2].lastIndexOf(':') + 1);
    map.set(`${parseInt(local, 16)}:${parseInt(remote, 16)}`, f[9]);
  }
  return map;
}

function tcpTableSince(acceptedAt) {
  if (!tcpTable || tcpTable.readAt < acceptedAt) {
    const readAt = performance.now();
    tcpTable = { readAt, map: readTcpTable() };
  }
  return tcpTable.map;
}

// Reading one process's descriptor links is cheap enough to do in place.
function pidOwnsSocket(pid, link) {
  let fds;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  for (const fd of fds) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === link) return true;
    } catch {
      // The descriptor closed meanwhile.
    }
  }
  return false;
}

// The executable of the local process at the other end of a proxy
// connection, or undefined. Processes that connected recently are checked
// first, since a browser opens many connections from one process.
function peerExecutable(socket) {
  if (process.platform !== 'linux' || !socket.remotePort) return undefined;
  const table = tcpTableSince(socket.ovelixAcceptedAt || 0);
  const inode = table.get(`${socket.remotePort}:${socket.localPort}`);
  if (!inode || inode === '0') return undefined;
  const link = `socket:[${inode}]`;
  const self = String(process.pid);
  const tryPid = (pid) => {
    if (pid === self || !pidOwnsSocket(pid, link)) return undefined;
    try {
      const exe = fs.readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, '');
      const at = recentPeerPids.indexOf(pid);
      if (at >= 0) recentPeerPids.splice(at, 1);
      recentPeerPids.unshift(pid);
      if (recentPeerPids.length > 8) recentPeerPids.pop();
      return exe;
    } catch {
      return undefined;
    }
  };
  for (const pid of [...recentPeerPids]) {
    const exe = tryPid(pid);
    if (exe) return exe;
  }
  // A program not seen before: every process is checked, in place, because
  // a short-lived peer may be gone by the next turn of the event loop.
  // Newest processes first: a program that just started is the likelier peer.
  let pids;
  try {
    pids = fs.readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n) && !recentPeerPids.includes(n));
  } catch {
    return undefined;
  }
  pids.sort((a, b) => Number(b) - Number(a));
  for (const pid of pids) {
    const exe = tryPid(pid);
    if (exe) return exe;
  }
  return undefined;
}

// ---------------------------------------------------------------------------
// The engine

class Engine {
  constructor({ dataDir, token, proxyPort, plainHttpPorts = [80] }) {
    this.dataDir = dataDir;
    this.plainHttpPorts = new Set(plainHttpPorts);
    this.proxyServer = null;
    this.token = token;
    this.proxyPort = proxyPort;
    this.tokenDigest = crypto.createHash('sha256').update(token).digest();
    this.config = validateConfig({});
    this.ca = null;
    this.updating = false;
    this.updateRunning = false;
    this.updateAgain = null; // null, or { force } for a run queued behind the current one
    this.lastUpdate = undefined;
    this.filterError = undefined;
    this.lists = new Map(); // id -> list entry (see loadListIndex)
    this.matcher = null;
    this.ruleOrigin = new Map(); // raw rule text -> { listId, category }
    this.networkFilters = 0;
    this.cosmeticFilters = 0;
    this.log = [];
    this.seq = 0;
    this.seqReserved = 0;
    this.stats = Engine.emptyStats();
    this.liveApps = new Map();
    this.history = {};
    this.dirty = false;
    this.pickerArmed = false;
    this.pickedRules = [];
    this.sockets = new Set();
  }

  static emptyStats() {
    return { requests: 0, blocked: 0, ads: 0, privacy: 0, security: 0, parental: 0, annoyances: 0, dns: 0, pagesFiltered: 0 };
  }

  file(name) {
    return path.join(this.dataDir, name);
  }

  // ----- persistence

  prepareDataDir() {
    fs.mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    fs.chmodSync(this.dataDir, 0o700);
    fs.mkdirSync(this.file('lists'), { recursive: true, mode: 0o700 });
  }

  loadState() {
    const seqDoc = readJsonFile(this.file('sequence.json'));
    if (seqDoc === undefined && fs.existsSync(this.file('stats.json'))) {
      // The counter file was lost or broken while other state exists: start
      // above any number a clock-based count could have reached.
      this.seq = Date.now();
    } else {
      this.seq = seqDoc && Number.isSafeInteger(seqDoc.next) && seqDoc.next > 0 ? seqDoc.next : 0;
    }
    this.seqReserved = this.seq;
    this.reserveSequence();

    const statsDoc = readJsonFile(this.file('stats.json'));
    if (isPlainObject(statsDoc)) {
      const s = Engine.emptyStats();
      for (const k of Object.keys(s)) {
        if (isPlainObject(statsDoc.stats) && Number.isSafeInteger(statsDoc.stats[k])) s[k] = statsDoc.stats[k];
      }
      this.stats = s;
      if (Array.isArray(statsDoc.apps)) {
        for (const a of statsDoc.apps) {
          if (isPlainObject(a) && typeof a.path === 'string' && Number.isSafeInteger(a.requests) && Number.isSafeInteger(a.blocked)) {
            this.liveApps.set(a.path, { name: appName(a.path), path: a.path, requests: a.requests, blocked: a.blocked });
          }
        }
      }
    }
    const hist = readJsonFile(this.file('history.json'));
    if (isPlainObject(hist)) this.history = sanitizeHistory(hist.days);

    const cfg = readJsonFile(this.file('config.json'));
    if (cfg !== undefined) {
      try {
        this.config = validateConfig(cfg);
      } catch {
        // A stored document that no longer reads is replaced by the next push.
      }
    }
    this.loadListIndex();
  }

  reserveSequence() {
    if (this.seq < this.seqReserved) return;
    this.seqReserved = this.seq + SEQUENCE_BLOCK;
    try {
      writeAtomic(this.file('sequence.json'), JSON.stringify({ next: this.seqReserved }));
    } catch {
      // The next reservation tries again.
    }
  }

  loadListIndex() {
    const index = readJsonFile(this.file('lists.json'));
    if (!isPlainObject(index)) return;
    for (const [id, e] of Object.entries(index)) {
      if (!isPlainObject(e) || typeof e.url !== 'string') continue;
      this.lists.set(id, {
        url: e.url,
        rules: Number.isSafeInteger(e.rules) ? e.rules : 0,
        downloadedAt: Number.isFinite(e.downloadedAt) ? e.downloadedAt : undefined,
        failedAt: Number.isFinite(e.failedAt) ? e.failedAt : undefined,
        error: typeof e.error === 'string' ? e.error : undefined,
        parsed: null,
      });
    }
    if (typeof index.$lastUpdate === 'string') this.lastUpdate = index.$lastUpdate;
  }

  saveListIndex() {
    const index = {};
    if (this.lastUpdate) index.$lastUpdate = this.lastUpdate;
    for (const [id, e] of this.lists) {
      index[id] = { url: e.url, rules: e.rules, downloadedAt: e.downloadedAt, failedAt: e.failedAt, error: e.error };
    }
    try {
      writeAtomic(this.file('lists.json'), JSON.stringify(index));
    } catch {
      // Kept in memory; the next update writes again.
    }
  }

  listFile(id) {
    return this.file(path.join('lists', sha256Hex(id) + '.txt'));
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

  // ----- filter lists

  applyConfig(doc) {
    const cfg = validateConfig(doc);
    const before = this.config;
    this.config = cfg;
    try {
      writeAtomic(this.file('config.json'), JSON.stringify(doc));
    } catch {
      // Kept in memory; the application sends it again after every start.
    }
    const listsKey = (c) => JSON.stringify(c.lists.map((l) => [l.id, l.url, l.category]));
    if (listsKey(before) !== listsKey(cfg) || before.userRules !== cfg.userRules ||
        before.autoUpdateHours !== cfg.autoUpdateHours || !this.matcher) {
      this.requestUpdate(false);
    }
  }

  requestUpdate(force) {
    this.updating = true;
    if (this.updateRunning) {
      this.updateAgain = { force: force || (this.updateAgain ? this.updateAgain.force : false) };
      return;
    }
    this.updateRunning = true;
    this.runUpdate(force)
      .catch((err) => {
        this.filterError = errorText(err);
      })
      .finally(() => {
        this.updateRunning = false;
        const again = this.updateAgain;
        this.updateAgain = null;
        if (again) this.requestUpdate(again.force);
        else this.updating = false;
      });
  }

  async runUpdate(force) {
    const A = require('@ghostery/adblocker');
    const config = new A.Config({ debug: true, loadCosmeticFilters: true });
    const cfg = this.config;
    const now = Date.now();
    const wanted = cfg.lists;
    let downloaded = false;
    const failures = [];

    const work = async (list) => {
      let entry = this.lists.get(list.id);
      if (entry && entry.url !== list.url) {
        entry = { url: list.url, rules: 0, parsed: null };
      }
      if (!entry) entry = { url: list.url, rules: 0, parsed: null };
      this.lists.set(list.id, entry);
      if (force || listIsDue(entry, list.url, cfg.autoUpdateHours, now)) {
        try {
          let text = await fetchText(list.url);
          if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
          if (/^\s*</.test(text)) throw new Error('The address returned a web page, not a filter list.');
          const parsed = A.parseFilters(text, config);
          fs.writeFileSync(this.listFile(list.id), text, { mode: 0o600 });
          entry.parsed = parsed;
          entry.rules = parsed.networkFilters.length + parsed.cosmeticFilters.length;
          entry.downloadedAt = Date.now();
          entry.failedAt = undefined;
          entry.error = undefined;
          downloaded = true;
          return;
        } catch (err) {
          entry.failedAt = Date.now();
          entry.error = errorText(err);
          failures.push(list.id);
        }
      }
      if (!entry.parsed && entry.downloadedAt) {
        try {
          const text = fs.readFileSync(this.listFile(list.id), 'utf8');
          entry.parsed = A.parseFilters(text, config);
          entry.rules = entry.parsed.networkFilters.length + entry.parsed.cosmeticFilters.length;
        } catch (err) {
          // The cached copy is gone: fetch it on the next run.
          entry.downloadedAt = undefined;
          entry.rules = 0;
          if (!entry.error) entry.error = errorText(err);
        }
      }
    };

    // Four downloads at a time.
    const queue = [...wanted];
    await Promise.all(Array.from({ length: Math.min(4, queue.length) }, async () => {
      while (queue.length) await work(queue.shift());
    }));

    // Lists no longer configured are forgotten with their cached copies.
    const ids = new Set(wanted.map((l) => l.id));
    for (const id of [...this.lists.keys()]) {
      if (!ids.has(id)) {
        this.lists.delete(id);
        fs.rm(this.listFile(id), { force: true }, () => {});
      }
    }

    const networkFilters = [];
    const cosmeticFilters = [];
    const origin = new Map();
    for (const list of wanted) {
      const entry = this.lists.get(list.id);
      if (!entry || !entry.parsed) continue;
      for (const f of entry.parsed.networkFilters) {
        networkFilters.push(f);
        if (f.rawLine && !origin.has(f.rawLine)) origin.set(f.rawLine, { listId: list.id, category: list.category });
      }
      for (const f of entry.parsed.cosmeticFilters) cosmeticFilters.push(f);
    }
    const user = A.parseFilters(cfg.userRules, config);
    for (const f of user.networkFilters) {
      networkFilters.push(f);
      if (f.rawLine) origin.set(f.rawLine, { listId: 'user', category: 'custom' });
    }
    for (const f of user.cosmeticFilters) cosmeticFilters.push(f);

    this.matcher = new A.FiltersEngine({ networkFilters, cosmeticFilters, config });
    this.matcherApi = A;
    this.ruleOrigin = origin;
    this.networkFilters = networkFilters.length;
    this.cosmeticFilters = cosmeticFilters.length;
    if (downloaded) this.lastUpdate = isoSeconds(Date.now());
    this.filterError = failures.length === 0 ? undefined
      : failures.length === 1 ? `The list "${failures[0]}" could not be updated.`
        : `${failures.length} lists could not be updated.`;
    this.saveListIndex();
  }

  checkAutoUpdate() {
    if (this.updateRunning) return;
    const now = Date.now();
    const hours = this.config.autoUpdateHours;
    if (this.config.lists.some((l) => listIsDue(this.lists.get(l.id), l.url, hours, now))) this.requestUpdate(false);
  }

  // ----- decisions

  match(url, type, sourceUrl) {
    if (!this.matcher) return null;
    const A = this.matcherApi;
    let result;
    try {
      result = this.matcher.match(A.Request.fromRawDetails({ url, type: type || 'other', sourceUrl }));
    } catch {
      return null;
    }
    if (!result.match || !result.filter) return null;
    const rule = result.filter.rawLine || result.filter.toString();
    const origin = this.ruleOrigin.get(rule) || { category: 'custom' };
    return { rule, category: origin.category, redirect: result.redirect };
  }

  isExcludedApp(app) {
    return !!app && this.config.excludedApps.includes(app);
  }

  // What to do with a tunnel to host:port.
  decideTunnel(host, port, app) {
    const cfg = this.config;
    if (!cfg.enabled || this.isExcludedApp(app)) return { action: 'tunnel', counted: cfg.enabled };
    if (hostInList(host, cfg.allowlist)) return { action: 'allowlisted', counted: true };
    // Tunnels are never decrypted here. A connection that the user wants
    // filtered (HTTPS filtering on and host not excluded, or plain HTTP on
    // port 80) is filtered by host name; the others only when the user asked
    // for undecrypted connections to be filtered too.
    const wouldInspect = port === 80 || (cfg.httpsFiltering && !hostInList(host, cfg.httpsExclusions));
    if (!wouldInspect && !cfg.blockUndecrypted) return { action: 'tunnel', counted: true };
    const scheme = port === 80 ? 'http' : 'https';
    const hit = this.match(`${scheme}://${normalizeHost(host)}/`, 'other');
    if (hit) return { action: 'blocked', counted: true, rule: hit.rule, category: hit.category };
    return { action: 'tunnel', counted: true };
  }

  decideRequest(target, type, referer, app) {
    const cfg = this.config;
    if (!cfg.enabled || this.isExcludedApp(app)) return { action: 'allowed', counted: cfg.enabled };
    let sourceHost;
    if (referer && type !== 'main_frame') {
      try {
        sourceHost = new URL(referer).hostname;
      } catch {
        referer = undefined;
      }
    }
    const site = sourceHost || target.hostname;
    if (hostInList(site, cfg.allowlist)) return { action: 'allowlisted', counted: true };
    const hit = this.match(target.href, type, type === 'main_frame' ? undefined : referer);
    if (hit) return { action: hit.redirect ? 'redirected' : 'blocked', counted: true, ...hit };
    return { action: 'allowed', counted: true };
  }

  // ----- log and statistics

  record(entry, decision) {
    this.seq += 1;
    this.reserveSequence();
    const e = { seq: this.seq, time: Date.now(), action: entry.action, url: entry.url };
    for (const k of ['method', 'host', 'type', 'source', 'rule', 'category', 'status', 'app']) {
      if (entry[k] !== undefined && entry[k] !== null && entry[k] !== '') e[k] = entry[k];
    }
    this.log.push(e);
    if (this.log.length > LOG_CAPACITY + 500) this.log.splice(0, this.log.length - LOG_CAPACITY);

    if (!decision.counted) return e;
    const blocked = entry.action === 'blocked' || entry.action === 'redirected';
    this.stats.requests += 1;
    if (blocked) {
      this.stats.blocked += 1;
      if (STAT_CATEGORIES.includes(entry.category)) this.stats[entry.category] += 1;
    }
    if (entry.app) {
      let live = this.liveApps.get(entry.app);
      if (!live) {
        live = { name: appName(entry.app), path: entry.app, requests: 0, blocked: 0 };
        this.liveApps.set(entry.app, live);
      }
      live.requests += 1;
      if (blocked) live.blocked += 1;

      const day = localDay(e.time);
      const dayApps = this.history[day] || (this.history[day] = {});
      const h = dayApps[entry.app] || (dayApps[entry.app] = { requests: 0, blocked: 0, domains: {} });
      h.requests += 1;
      if (blocked) {
        h.blocked += 1;
        const domain = normalizeHost(entry.host);
        if (domain) {
          const d = h.domains[domain];
          if (d) {
            d.blocked += 1;
            d.category = entry.category || d.category;
          } else if (Object.keys(h.domains).length < DOMAINS_PER_APP_DAY) {
            h.domains[domain] = { blocked: 1, category: entry.category || 'custom' };
          }
        }
      }
    }
    this.dirty = true;
    return e;
  }

  pruneHistory(now) {
    const keep = new Set(lastDays(now, HISTORY_DAYS_KEPT));
    for (const day of Object.keys(this.history)) {
      if (!keep.has(day)) {
        delete this.history[day];
        this.dirty = true;
      }
    }
  }

  appsReport(days, now = Date.now()) {
    const dayList = lastDays(now, days);
    const apps = new Map();
    const allDomains = new Set();
    let requests = 0;
    let blocked = 0;
    for (const day of dayList) {
      const dayApps = this.history[day];
      if (!isPlainObject(dayApps)) continue;
      for (const [appPath, h] of Object.entries(dayApps)) {
        if (!isPlainObject(h)) continue;
        let a = apps.get(appPath);
        if (!a) {
          a = { name: appName(appPath), path: appPath, requests: 0, blocked: 0, domains: new Map() };
          apps.set(appPath, a);
        }
        a.requests += h.requests | 0;
        a.blocked += h.blocked | 0;
        requests += h.requests | 0;
        blocked += h.blocked | 0;
        for (const [domain, d] of Object.entries(h.domains || {})) {
          const have = a.domains.get(domain);
          if (have) {
            have.blocked += d.blocked | 0;
            have.category = d.category;
          } else {
            a.domains.set(domain, { domain, blocked: d.blocked | 0, category: String(d.category || 'custom') });
          }
          allDomains.add(domain);
        }
      }
    }
    const list = [...apps.values()].map((a) => {
      const domains = [...a.domains.values()].sort((x, y) => y.blocked - x.blocked || (x.domain < y.domain ? -1 : 1));
      return {
        name: a.name,
        path: a.path,
        requests: a.requests,
        blocked: a.blocked,
        domains: domains.slice(0, DOMAINS_LISTED_PER_APP),
        domainCount: domains.length,
      };
    });
    list.sort((x, y) => y.blocked - x.blocked || y.requests - x.requests || (x.path < y.path ? -1 : 1));
    return {
      days: dayList,
      totals: {
        requests,
        blocked,
        appsWithBlocks: list.filter((a) => a.blocked > 0).length,
        domainsBlocked: allDomains.size,
      },
      apps: list,
    };
  }

  state() {
    const lists = {};
    for (const l of this.config.lists) {
      const e = this.lists.get(l.id);
      const s = { rules: e && e.parsed ? e.rules : 0 };
      if (e && e.downloadedAt) s.downloaded = isoSeconds(e.downloadedAt);
      if (e && e.error) s.error = e.error;
      lists[l.id] = s;
    }
    const filters = { lists, networkFilters: this.networkFilters, cosmeticFilters: this.cosmeticFilters, scriptletsAvailable: false };
    if (this.lastUpdate) filters.lastUpdate = this.lastUpdate;
    if (this.filterError) filters.error = this.filterError;
    const userscripts = {};
    for (const s of this.config.userscripts) {
      userscripts[s.id] = { name: s.id, version: '', error: 'Userscripts are not supported by this engine version.' };
    }
    return {
      version: VERSION,
      proxyPort: this.proxyPort,
      pacUrl: `http://127.0.0.1:${this.proxyPort}/proxy.pac`,
      updating: this.updating,
      ca: { path: this.ca.path, fingerprint: this.ca.fingerprint, commonName: this.ca.commonName },
      filters,
      stats: { ...this.stats },
      logSequence: this.seq,
      passthroughHosts: [],
      apps: [...this.liveApps.values()].sort((a, b) => (a.path < b.path ? -1 : 1)).map((a) => ({ ...a })),
      userscripts,
      dns: { encrypted: false, queries: 0, blocked: 0, failures: 0 },
      pickerArmed: this.pickerArmed,
      pickedRules: this.pickedRules.length,
    };
  }

  // ----- control protocol

  tokenMatches(given) {
    if (typeof given !== 'string') return false;
    const digest = crypto.createHash('sha256').update(given).digest();
    return crypto.timingSafeEqual(digest, this.tokenDigest);
  }

  handleControl(req, res) {
    const reply = (status, doc) => {
      const body = JSON.stringify(doc);
      res.writeHead(status, {
        'content-type': 'application/json; charset=utf-8',
        'content-length': Buffer.byteLength(body),
        'cache-control': 'no-store',
      });
      res.end(body);
    };
    if (!this.tokenMatches(req.headers['x-ovelix-token'])) {
      req.resume();
      return reply(401, { error: 'The request lacks the engine token.' });
    }
    let u;
    try {
      u = new URL(req.url, 'http://127.0.0.1');
    } catch {
      req.resume();
      return reply(400, { error: 'The request address is not valid.' });
    }
    const route = `${req.method} ${u.pathname}`;
    if (route === 'PUT /config') {
      const chunks = [];
      let size = 0;
      let tooLarge = false;
      req.on('data', (c) => {
        size += c.length;
        if (size > MAX_CONFIG_BYTES) tooLarge = true;
        else chunks.push(c);
      });
      req.on('end', () => {
        if (tooLarge) return reply(413, { error: 'The configuration is too large.' });
        let doc;
        try {
          doc = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        } catch {
          return reply(400, { error: 'The configuration is not valid JSON.' });
        }
        try {
          this.applyConfig(doc);
        } catch (err) {
          return reply(400, { error: errorText(err) });
        }
        reply(200, this.state());
      });
      return undefined;
    }
    req.resume();
    const intParam = (name, def, min, max) => {
      const v = u.searchParams.get(name);
      if (v === null || v === '') return def;
      if (!/^[0-9]+$/.test(v)) return NaN;
      return Math.min(Math.max(Number(v), min), max);
    };
    switch (route) {
      case 'GET /state':
        return reply(200, this.state());
      case 'POST /update':
        this.requestUpdate(true);
        return reply(200, this.state());
      case 'POST /stats/reset':
        this.stats = Engine.emptyStats();
        this.liveApps.clear();
        this.dirty = true;
        return reply(200, this.state());
      case 'POST /picker/arm':
        this.pickerArmed = true;
        return reply(200, this.state());
      case 'POST /picker/cancel':
        this.pickerArmed = false;
        return reply(200, this.state());
      case 'POST /picker/take': {
        const rules = this.pickedRules;
        this.pickedRules = [];
        return reply(200, { rules });
      }
      case 'GET /log': {
        const after = intParam('after', 0, 0, Number.MAX_SAFE_INTEGER);
        if (Number.isNaN(after)) return reply(400, { error: '"after" must be a whole number.' });
        const start = this.log.findIndex((e) => e.seq > after);
        const entries = start < 0 ? [] : this.log.slice(start, start + LOG_CAPACITY);
        return reply(200, { entries });
      }
      case 'POST /log/clear':
        this.log = [];
        return reply(200, this.state());
      case 'GET /apps/history': {
        const days = intParam('days', 7, 1, HISTORY_DAYS_KEPT);
        if (Number.isNaN(days)) return reply(400, { error: '"days" must be a whole number.' });
        return reply(200, this.appsReport(days));
      }
      default: {
        const known = ['/state', '/config', '/update', '/stats/reset', '/picker/arm', '/picker/cancel',
          '/picker/take', '/log', '/log/clear', '/apps/history'];
        if (known.includes(u.pathname)) return reply(405, { error: 'Method not allowed.' });
        return reply(404, { error: 'Not found.' });
      }
    }
  }

  // ----- proxy

  // The requesting application, as a promise: the one a tunnel request
  // names, else the peer process found through /proc (once per connection).
  appOf(socket, header) {
    const named = appFromHeader(header);
    if (named) return Promise.resolve(named);
    if (!socket.ovelixApp) {
      let app;
      try {
        app = peerExecutable(socket);
      } catch {
        app = undefined;
      }
      socket.ovelixApp = Promise.resolve(app);
    }
    return socket.ovelixApp;
  }

  // Runs decide(app) at once unless the application could change the
  // decision: only while an excluded application is configured does a
  // request that does not name its application wait for the /proc lookup.
  // `ref` is { socket, header }.
  withApp(ref, decide) {
    const named = appFromHeader(ref.header);
    if (named || this.config.excludedApps.length === 0) return decide(named);
    this.appOf(ref.socket, ref.header).then(decide, () => decide(undefined));
    return undefined;
  }

  // Logs with the requesting application. Called once the reply is on its
  // way, while the peer still holds its connection, so the lookup finds it
  // without delaying the traffic.
  recordWith(ref, entry, decision) {
    this.appOf(ref.socket, ref.header).then(
      (app) => this.record({ ...entry, app }, decision),
      () => this.record(entry, decision));
  }

  serveLocal(req, res, pathname) {
    if (pathname === '/proxy.pac' && (req.method === 'GET' || req.method === 'HEAD')) {
      const body = makePac(this.proxyPort);
      res.writeHead(200, {
        'content-type': 'application/x-ns-proxy-autoconfig',
        'content-length': Buffer.byteLength(body),
        'cache-control': 'no-store',
      });
      return res.end(req.method === 'HEAD' ? undefined : body);
    }
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
    return res.end('Not found.\n');
  }

  isSelf(target) {
    const h = normalizeHost(target.hostname);
    const port = Number(target.port || 80);
    return port === this.proxyPort && (h === '127.0.0.1' || h === 'localhost' || h === '::1');
  }

  // What a request asks for and where to connect for it. A proxy request
  // names its address in absolute form; a request inside a plain-HTTP tunnel
  // is shown with its Host header but always goes to the tunnel's own
  // destination. Returns null for the engine's own pages.
  requestTarget(req) {
    const tunnel = req.socket.ovelixTunnel;
    if (tunnel) {
      let target;
      try {
        target = req.url.startsWith('/') ? new URL(`http://${req.headers.host || tunnel.shown}${req.url}`) : new URL(req.url);
      } catch {
        target = new URL(`http://${tunnel.shown}/`);
      }
      return { target, connectHost: tunnel.host, connectPort: tunnel.port, ref: { socket: req.socket, header: tunnel.header } };
    }
    if (req.url.startsWith('/')) return null;
    let target;
    try {
      target = new URL(req.url);
    } catch {
      return { error: 'The request address is not valid.' };
    }
    if (target.protocol !== 'http:' && target.protocol !== 'ws:') {
      return { error: 'Only http addresses are forwarded; https goes through CONNECT.' };
    }
    if (this.isSelf(target)) return null;
    return {
      target,
      connectHost: normalizeHost(target.hostname),
      connectPort: Number(target.port || 80),
      ref: { socket: req.socket, header: req.headers['x-ovelix-app-path'] },
    };
  }

  handleProxyRequest(req, res) {
    const where = this.requestTarget(req);
    if (!where) {
      let local = req.url;
      try {
        local = new URL(req.url, 'http://127.0.0.1').pathname;
      } catch {
        // Served as not found.
      }
      return this.serveLocal(req, res, local);
    }
    if (where.error) {
      res.writeHead(400, { 'content-type': 'text/plain; charset=utf-8' });
      return res.end(`${where.error}\n`);
    }
    return this.withApp(where.ref, (app) => this.forwardRequest(req, res, where, app));
  }

  forwardRequest(req, res, where, app) {
    const { target } = where;
    const type = guessType(req, target);
    const decision = this.decideRequest(target, type, req.headers.referer, app);
    const base = {
      method: req.method,
      url: target.href,
      host: normalizeHost(target.hostname),
      type,
      source: req.headers.referer,
    };
    if (decision.action === 'blocked' || decision.action === 'redirected') {
      req.resume();
      const redirect = decision.redirect;
      if (redirect && typeof redirect.body === 'string') {
        const body = Buffer.from(redirect.body, 'utf8');
        res.writeHead(200, { 'content-type': redirect.contentType || 'application/octet-stream', 'content-length': body.length });
        res.end(body);
        this.recordWith(where.ref, { ...base, action: 'redirected', rule: decision.rule, category: decision.category, status: 200 }, decision);
        return undefined;
      }
      const body = 'Blocked by Ovelix Halvon.\n';
      res.writeHead(403, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(body) });
      res.end(body);
      this.recordWith(where.ref, { ...base, action: 'blocked', rule: decision.rule, category: decision.category, status: 403 }, decision);
      return undefined;
    }

    const headers = forwardHeaders(req.rawHeaders);
    const upstream = http.request({
      hostname: where.connectHost,
      port: where.connectPort,
      method: req.method,
      path: target.pathname + target.search,
      headers,
      agent: forwardAgent,
      setHost: false,
    });
    let recorded = false;
    const finish = (status, action) => {
      if (recorded) return;
      recorded = true;
      this.recordWith(where.ref, { ...base, action, status }, decision);
    };
    upstream.on('response', (up) => {
      const out = forwardHeaders(up.rawHeaders);
      res.writeHead(up.statusCode, up.statusMessage, out);
      up.pipe(res);
      finish(up.statusCode, decision.action);
    });
    upstream.on('error', (err) => {
      finish(undefined, 'error');
      if (!res.headersSent) {
        const body = `The site could not be reached: ${errorText(err)}\n`;
        res.writeHead(502, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(body) });
        res.end(body);
      } else {
        res.destroy();
      }
    });
    res.on('close', () => {
      if (!res.writableFinished) upstream.destroy();
    });
    req.pipe(upstream);
    return undefined;
  }

  handleConnect(req, client, head) {
    const target = parseAuthority(req.url);
    client.on('error', () => client.destroy());
    if (!target) {
      client.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const header = req.headers['x-ovelix-app-path'];
    const ref = { socket: client, header };
    this.withApp(ref, (app) => this.openTunnel(req, client, head, target, app, ref));
  }

  openTunnel(req, client, head, target, app, ref) {
    if (client.destroyed) return;
    const decision = this.decideTunnel(target.host, target.port, app);
    const scheme = target.port === 80 ? 'http' : 'https';
    const defaultPort = target.port === 80 || target.port === 443;
    const shownHost = target.host.includes(':') ? `[${target.host}]` : target.host;
    const log = (fields) => this.recordWith(ref, {
      method: 'CONNECT',
      url: `${scheme}://${shownHost}${defaultPort ? '' : ':' + target.port}/`,
      host: normalizeHost(target.host),
      ...fields,
    }, decision);
    if (decision.action === 'blocked') {
      // A refusal would make the system extension treat the engine as down
      // and let the connection through: accept, then close at once.
      client.end('HTTP/1.1 200 Connection Established\r\n\r\n');
      log({ action: 'blocked', rule: decision.rule, category: decision.category });
      return;
    }
    if (this.plainHttpPorts.has(target.port) && this.config.enabled && !this.isExcludedApp(app) && this.proxyServer) {
      // Plain HTTP inside a tunnel is read request by request, so it is
      // filtered by address like any proxy request.
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      client.ovelixTunnel = { host: target.host, port: target.port, shown: shownHost, header: ref.header };
      if (head && head.length) client.unshift(head);
      this.proxyServer.emit('connection', client);
      return;
    }
    const upstream = net.connect({ host: target.host, port: target.port, allowHalfOpen: true });
    upstream.setNoDelay(true);
    client.setNoDelay(true);
    let open = false;
    // A destination that never answers is given up after a while, like a
    // browser would, instead of holding the client for minutes.
    upstream.setTimeout(CONNECT_TIMEOUT_MS, () => {
      if (!open) upstream.destroy(new Error('The connection timed out.'));
    });
    upstream.once('connect', () => {
      open = true;
      upstream.setTimeout(0);
      if (client.destroyed) {
        upstream.destroy();
        return;
      }
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length) upstream.write(head);
      relay(client, upstream);
      log({ action: decision.action });
    });
    upstream.on('error', (err) => {
      if (open) {
        client.destroy();
        return;
      }
      log({ action: 'error' });
      // Browsers and tools get the proxy error they understand; the system
      // extension (which sends no user agent) must never see a non-200
      // reply, or it takes the engine for down.
      if (req.headers['user-agent']) {
        const body = `The site could not be reached: ${errorText(err)}\n`;
        client.end(`HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
      } else {
        client.end('HTTP/1.1 200 Connection Established\r\n\r\n');
      }
    });
    client.on('close', () => {
      if (!open) upstream.destroy();
    });
  }

  // Protocol upgrades (WebSocket) over plain HTTP: checked like a request,
  // then relayed raw.
  handleUpgrade(req, socket, head) {
    socket.on('error', () => socket.destroy());
    const where = this.requestTarget(req);
    if (!where || where.error) {
      socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    this.withApp(where.ref, (app) => this.relayUpgrade(req, socket, head, where, app));
  }

  relayUpgrade(req, socket, head, where, app) {
    if (socket.destroyed) return;
    const { target } = where;
    const decision = this.decideRequest(target, 'websocket', req.headers.referer, app);
    const base = { method: req.method, url: target.href, host: normalizeHost(target.hostname), type: 'websocket' };
    if (decision.action === 'blocked' || decision.action === 'redirected') {
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      this.recordWith(where.ref, { ...base, action: 'blocked', rule: decision.rule, category: decision.category, status: 403 }, decision);
      return;
    }
    const upstream = net.connect({ host: where.connectHost, port: where.connectPort, allowHalfOpen: true });
    let open = false;
    upstream.once('connect', () => {
      open = true;
      const lines = [`${req.method} ${target.pathname}${target.search} HTTP/1.1`];
      const raw = req.rawHeaders;
      for (let i = 0; i < raw.length; i += 2) {
        const n = raw[i].toLowerCase();
        if (n === 'proxy-connection' || n === 'proxy-authorization' || n === 'x-ovelix-app-path') continue;
        lines.push(`${raw[i]}: ${raw[i + 1]}`);
      }
      upstream.write(lines.join('\r\n') + '\r\n\r\n');
      if (head && head.length) upstream.write(head);
      relay(socket, upstream);
      this.recordWith(where.ref, { ...base, action: decision.action }, decision);
    });
    upstream.on('error', (err) => {
      if (open) return;
      this.recordWith(where.ref, { ...base, action: 'error' }, decision);
      const body = `The site could not be reached: ${errorText(err)}\n`;
      socket.end(`HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    });
    socket.on('close', () => {
      if (!open) upstream.destroy();
    });
  }
}

// Both directions, each end passed on as a half-close, errors tearing down both.
function relay(a, b) {
  a.pipe(b);
  b.pipe(a);
  const teardown = () => {
    a.destroy();
    b.destroy();
  };
  a.on('error', teardown);
  b.on('error', teardown);
  a.on('close', () => { if (!b.writableEnded) b.end(); });
  b.on('close', () => { if (!a.writableEnded) a.end(); });
}

const HOP_BY_HOP = new Set(['connection', 'proxy-connection', 'keep-alive', 'proxy-authorization',
  'proxy-authenticate', 'te', 'trailer', 'transfer-encoding', 'upgrade', 'x-ovelix-app-path']);

function forwardHeaders(raw) {
  const named = new Set();
  for (let i = 0; i < raw.length; i += 2) {
    if (raw[i].toLowerCase() === 'connection') {
      for (const n of raw[i + 1].split(',')) named.add(n.trim().toLowerCase());
    }
  }
  const out = [];
  for (let i = 0; i < raw.length; i += 2) {
    const n = raw[i].toLowerCase();
    if (HOP_BY_HOP.has(n) || named.has(n)) continue;
    out.push(raw[i], raw[i + 1]);
  }
  return out;
}

const forwardAgent = new http.Agent({ keepAlive: true, maxSockets: 64, maxFreeSockets: 16 });

const DEST_TYPES = {
  document: 'main_frame', iframe: 'sub_frame', frame: 'sub_frame', script: 'script', style: 'stylesheet',
  image: 'image', font: 'font', audio: 'media', video: 'media', track: 'media', object: 'object',
  embed: 'object', worker: 'script', sharedworker: 'script', serviceworker: 'script', manifest: 'other',
  empty: 'xmlhttprequest',
};

function guessType(req, target) {
  const dest = String(req.headers['sec-fetch-dest'] || '').toLowerCase();
  if (dest && DEST_TYPES[dest]) return DEST_TYPES[dest];
  const accept = String(req.headers.accept || '');
  if (req.method === 'GET' && /^text\/html/.test(accept)) return 'main_frame';
  const ext = path.posix.extname(target.pathname).toLowerCase();
  if (ext === '.js' || ext === '.mjs') return 'script';
  if (ext === '.css') return 'stylesheet';
  if (['.png', '.jpg', '.jpeg', '.gif', '.webp', '.svg', '.ico', '.avif'].includes(ext)) return 'image';
  if (['.woff', '.woff2', '.ttf', '.otf'].includes(ext)) return 'font';
  if (/^image\//.test(accept)) return 'image';
  return 'other';
}

// ---------------------------------------------------------------------------
// Process

function fail(code, error) {
  emit({ event: 'failed', code, error });
  process.exit(1);
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port, exclusive: true }, () => {
      server.removeListener('error', reject);
      resolve(server.address().port);
    });
  });
}

// Prepares the data folder and opens both ports. Failures carry the event
// code and the sentence for the user.
async function launch(engine) {
  const failure = (code, message) => Object.assign(new Error(message), { code });
  try {
    engine.prepareDataDir();
    engine.loadState();
    engine.ca = loadOrCreateAuthority(engine.dataDir);
  } catch (err) {
    throw failure(err.code || 'EDATA', `The engine could not use its data folder: ${errorText(err)}`);
  }

  const proxy = http.createServer({ keepAliveTimeout: 30000, requestTimeout: 0 }, (req, res) => engine.handleProxyRequest(req, res));
  proxy.on('connection', (socket) => {
    if (socket.ovelixAcceptedAt === undefined) socket.ovelixAcceptedAt = performance.now();
  });
  proxy.on('connect', (req, socket, head) => engine.handleConnect(req, socket, head));
  proxy.on('upgrade', (req, socket, head) => engine.handleUpgrade(req, socket, head));
  proxy.on('clientError', (err, socket) => {
    if (socket.writable && !socket.destroyed) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    else socket.destroy();
  });
  engine.proxyServer = proxy;
  const port = engine.proxyPort;
  try {
    await listen(proxy, port);
  } catch (err) {
    if (err.code === 'EADDRINUSE') throw failure('EADDRINUSE', `Port ${port} is already in use by another program.`);
    throw failure(err.code || 'ELISTEN', `The engine could not listen on port ${port}: ${errorText(err)}`);
  }

  const control = http.createServer((req, res) => engine.handleControl(req, res));
  let controlPort;
  try {
    controlPort = await listen(control, 0);
  } catch (err) {
    proxy.close();
    throw failure(err.code || 'ELISTEN', `The engine could not open its control port: ${errorText(err)}`);
  }

  const timers = [
    setInterval(() => {
      engine.pruneHistory(Date.now());
      if (engine.dirty) engine.saveState();
    }, SAVE_INTERVAL_MS),
    setInterval(() => engine.checkAutoUpdate(), UPDATE_CHECK_MS),
  ];
  for (const timer of timers) timer.unref();
  // Lists cached from the last run filter at once; due ones download now.
  engine.requestUpdate(false);
  const close = () => {
    for (const timer of timers) clearInterval(timer);
    proxy.closeAllConnections();
    control.closeAllConnections();
    return Promise.all([new Promise((r) => proxy.close(r)), new Promise((r) => control.close(r))]);
  };
  return { proxy, control, controlPort, close };
}

async function main() {
  const env = process.env;
  const dataDir = env.OVELIX_DATA_DIR || '';
  const token = env.OVELIX_TOKEN || '';
  const portText = env.OVELIX_PROXY_PORT || '';
  if (!dataDir || !path.isAbsolute(dataDir)) {
    return fail('EINVAL', 'The engine was started without a valid data folder.');
  }
  if (!token) return fail('EINVAL', 'The engine was started without its access token.');
  const proxyPort = /^[0-9]{1,5}$/.test(portText) ? Number(portText) : NaN;
  if (!(proxyPort >= 1 && proxyPort <= 65535)) {
    return fail('EINVAL', `The proxy port "${portText}" is not a number between 1 and 65535.`);
  }

  // The application closes our standard input when it quits or crashes; a
  // SIGTERM is its ordinary stop. Either way nothing may keep the port.
  let engine = null;
  const shutdown = () => {
    if (engine) {
      try {
        engine.saveState();
        engine.reserveSequence();
      } catch {
        // Exiting anyway.
      }
    }
    process.exit(0);
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  process.on('SIGHUP', shutdown);
  process.stdin.on('end', shutdown);
  process.stdin.on('close', shutdown);
  process.stdin.on('error', shutdown);
  process.stdin.resume();
  process.stdout.on('error', () => {});

  engine = new Engine({ dataDir, token, proxyPort });
  let controlPort;
  try {
    ({ controlPort } = await launch(engine));
  } catch (err) {
    return fail(err.code, err.message);
  }
  emit({ event: 'ready', controlPort, proxyPort });
  return undefined;
}

if (require.main === module) {
  main().catch((err) => fail('EINTERNAL', `The engine could not start: ${errorText(err)}`));
}

module.exports = {
  Engine, launch, validateConfig, listIsDue, parseAuthority, makePac, appName, hostInList, derToPem, fingerprintOf,
  lastDays, guessType, sanitizeHistory,
};
