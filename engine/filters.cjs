'use strict';
// Filter lists and matching: downloads, the cached copies, the rule set
// built from them and the user's rules, and the decisions taken with it.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const { URL, fileURLToPath } = require('node:url');
const { fork } = require('node:child_process');
const { decode, build, readRuleset, originIndex, FORMAT } = require('./rulebuild.cjs');
const { useLinearRegex } = require('./linearregex.cjs');
const { engineAddon } = require('./peer.cjs');
const {
  VERSION, errorText, isoSeconds, readJsonFile, writeAtomic, isPlainObject, normalizeHost, hostInList, sha256Hex, table, writeAtomicAsync,
} = require('./util.cjs');

const MAX_LIST_BYTES = 64 * 1024 * 1024;
const LIST_TIMEOUT_MS = 30000; // without a byte
const LIST_DEADLINE_MS = 120000; // for the whole download
const LIST_RETRY_MS = 30 * 60 * 1000;
const DOWNLOADS_AT_ONCE = 4;
const BUILD_IN_PLACE_BYTES = 256 * 1024;
// How the library joins the texts of the rules it merged into one.
const MERGED_RULES = ' <+> ';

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

// Reads a local list's bytes: only a regular file (a FIFO or a device would
// hang the read or never end), at most `limit` bytes, counted while reading.
// Each read lands in a buffer of its own, so nothing is copied twice.
async function readListBytes(file, limit) {
  const handle = await fs.promises.open(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    const st = await handle.stat();
    if (!st.isFile()) throw new Error('The list is not a regular file.');
    const chunks = [];
    let size = 0;
    for (;;) {
      // One read more than the size says finds the end (or a file that grew).
      const chunk = Buffer.allocUnsafeSlow(Math.min(Math.max(st.size - size, 0) + 1, limit - size + 1, 4 * 1024 * 1024));
      const { bytesRead } = await handle.read(chunk, 0, chunk.length, null);
      if (bytesRead === 0) break;
      size += bytesRead;
      if (size > limit) throw new Error('The list is too large.');
      chunks.push(bytesRead === chunk.length ? chunk : chunk.subarray(0, bytesRead));
    }
    return chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, size);
  } finally {
    await handle.close();
  }
}

async function readListFile(file, limit) {
  return (await readListBytes(file, limit)).toString('utf8');
}

// Downloads a list's bytes. `deadline` (ms since 1970) bounds the whole
// download, redirects included; a server that trickles bytes is given up
// then, not only one that goes quiet for the idle time-out.
function fetchBytes(address, { redirectsLeft = 5, deadline = Date.now() + LIST_DEADLINE_MS } = {}) {
  let u;
  try {
    u = new URL(address);
  } catch {
    return Promise.reject(new Error('The address is not valid.'));
  }
  if (u.protocol === 'file:') {
    let file;
    try {
      file = fileURLToPath(u);
    } catch (err) {
      return Promise.reject(err);
    }
    return readListBytes(file, MAX_LIST_BYTES);
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') {
    return Promise.reject(new Error(`Addresses starting with ${u.protocol} cannot be downloaded.`));
  }
  const mod = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const left = deadline - Date.now();
    if (left <= 0) return reject(new Error('The download took too long.'));
    const req = mod.get(u, {
      agent: false,
      timeout: LIST_TIMEOUT_MS,
      headers: { 'user-agent': `OvelixHalvon-Engine/${VERSION}`, accept: 'text/plain, */*' },
    }, (res) => {
      const status = res.statusCode;
      if ([301, 302, 303, 307, 308].includes(status) && res.headers.location) {
        res.resume();
        clearTimeout(overall);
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
        return fetchBytes(next.href, { redirectsLeft: redirectsLeft - 1, deadline }).then(resolve, reject);
      }
      if (status !== 200) {
        res.resume();
        clearTimeout(overall);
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
      res.on('end', () => {
        clearTimeout(overall);
        resolve(Buffer.concat(chunks, size));
      });
      res.on('error', reject);
      return undefined;
    });
    const overall = setTimeout(() => req.destroy(new Error('The download took too long.')), left);
    overall.unref();
    req.on('timeout', () => req.destroy(new Error('The download timed out.')));
    req.on('error', (err) => {
      clearTimeout(overall);
      reject(err);
    });
    return undefined;
  });
}

async function fetchText(address, options) {
  return (await fetchBytes(address, options)).toString('utf8');
}

// True when the first character after any white space is "<": an HTML
// page where a list was expected.
function looksLikePage(bytes) {
  for (const b of bytes) {
    if (b === 0x20 || (b >= 0x09 && b <= 0x0d)) continue;
    return b === 0x3c;
  }
  return false;
}

// The rule set a build saved in `file` for the inputs with `key`, or null.
function savedBuild(file, key) {
  try {
    const decoded = decode(readRuleset(file, engineAddon()));
    return decoded && decoded.header.key === key ? decoded : null;
  } catch {
    return null;
  }
}

// Runs a rule-set build in a process of its own; resolves with the decoded
// rule set. A build parses every list into objects and grows the heap it
// runs in to some 100 MB; in a worker thread that memory stayed with the
// engine for good (the allocator keeps what a thread freed), in a process
// it goes back to the system when the build exits.
function buildInProcess(inputs, file) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = fork(path.join(__dirname, 'rulebuild.cjs'), [], {
        serialization: 'advanced',
        stdio: ['ignore', 'ignore', 'inherit', 'ipc'],
      });
    } catch (err) {
      reject(err);
      return;
    }
    let done = false;
    child.once('message', (msg) => {
      done = true;
      child.disconnect();
      if (!msg || msg.error) return reject(new Error(msg ? msg.error : 'The rule set could not be built.'));
      // The file the build saved is used where it holds this build (mapped,
      // shared with the helpers), else the message's copy (which need not
      // be aligned: decode copies it then).
      const decoded = savedBuild(file, inputs.key) || decode(Buffer.from(msg.bytes.buffer, msg.bytes.byteOffset, msg.bytes.byteLength));
      return decoded ? resolve(decoded) : reject(new Error('The rule set could not be built.'));
    });
    child.once('error', (err) => {
      if (done) return;
      done = true;
      reject(err);
    });
    child.once('exit', (code) => {
      if (!done) reject(new Error(`The rule set could not be built (build process exit ${code}).`));
    });
    child.send({ ovelixRuleBuild: true, ...inputs, file });
  });
}

class FilterMethods {
  loadListIndex() {
    const index = this.readData('lists.json', isPlainObject);
    if (!index) return;
    for (const [id, e] of Object.entries(index)) {
      if (id === '$lastUpdate' || !isPlainObject(e) || typeof e.url !== 'string') continue;
      const sha = typeof e.sha === 'string' && /^[0-9a-f]{64}$/.test(e.sha) ? e.sha : undefined;
      this.lists.set(id, {
        url: e.url,
        rules: Number.isSafeInteger(e.rules) && e.rules >= 0 ? e.rules : 0,
        // A copy without its digest cannot be checked: downloaded again.
        downloadedAt: sha && Number.isFinite(e.downloadedAt) ? e.downloadedAt : undefined,
        failedAt: Number.isFinite(e.failedAt) ? e.failedAt : undefined,
        error: typeof e.error === 'string' ? e.error : undefined,
        sha,
        size: Number.isSafeInteger(e.size) && e.size >= 0 ? e.size : undefined,
        inForce: false,
      });
    }
    if (typeof index.$lastUpdate === 'string') this.lastUpdate = index.$lastUpdate;
  }

  saveListIndex() {
    const index = table();
    if (this.lastUpdate) index.$lastUpdate = this.lastUpdate;
    for (const [id, e] of this.lists) {
      index[id] = { url: e.url, rules: e.rules, downloadedAt: e.downloadedAt, failedAt: e.failedAt, error: e.error, sha: e.sha, size: e.size };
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

  rulesetFile() {
    return this.file(path.join('lists', 'ruleset.bin'));
  }

  refreshUpdating() {
    this.updating = this.downloadsRunning > 0 || this.downloadQueue.length > 0 || this.building || this.buildAgain;
  }

  // The entry for a configured list, new when its address changed.
  listEntry(list) {
    let entry = this.lists.get(list.id);
    if (!entry || entry.url !== list.url) {
      entry = { url: list.url, rules: 0, inForce: false };
      this.lists.set(list.id, entry);
    }
    return entry;
  }

  // What the rule set is built from: the configured lists that have a
  // checked cached copy, and the user's rules. `key` names that input.
  ruleInputs() {
    const lists = [];
    for (const l of this.config.lists) {
      const e = this.lists.get(l.id);
      if (e && e.url === l.url && e.downloadedAt && e.sha) {
        lists.push({ id: l.id, category: l.category, file: this.listFile(l.id), sha: e.sha, size: e.size || 0 });
      }
    }
    const userRules = this.config.userRules;
    const key = sha256Hex(JSON.stringify([FORMAT, lists.map((l) => [l.id, l.category, l.sha]), sha256Hex(userRules)]));
    return { key, lists, userRules };
  }

  // Puts a built rule set in force at once; the previous one served every
  // request until this moment.
  installRuleset(decoded) {
    const { header } = decoded;
    this.useRuleset(decoded);
    // Kept for the proxy's helper processes, each of which gets it.
    this.rulesetInForce = decoded;
    if (this.proxyWorkers) this.proxyWorkers.rules(decoded);
    const counts = header.counts || {};
    for (const [, e] of this.lists) e.inForce = false;
    for (const l of header.lists) {
      const e = this.lists.get(l.id);
      if (!e) continue;
      if (header.damaged.includes(l.id)) {
        // A damaged cached copy is not trusted: downloaded again now.
        e.downloadedAt = undefined;
        e.sha = undefined;
        e.rules = 0;
        e.error = 'The cached copy was damaged; it is downloaded again.';
        this.damagedSeen = true;
        continue;
      }
      if (Object.hasOwn(counts, l.id)) {
        e.rules = counts[l.id];
        e.inForce = true;
      }
    }
    if (header.damaged.length) {
      this.saveListIndex();
      this.requestUpdate(false);
    }
  }

  // The matcher and the facts the state reports, from a decoded rule set.
  useRuleset({ header, origins, engineBytes }) {
    const A = require('@ghostery/adblocker');
    useLinearRegex(A);
    const matcher = A.FiltersEngine.deserialize(engineBytes);
    this.matcher = matcher;
    this.matcherApi = A;
    // Looked up only for the rule that decided a request: the sorted table
    // is used as it came, not turned into a map at every swap.
    this.ruleOrigin = { origins, lists: header.lists, merged: new Map(), decided: new WeakMap() };
    this.rulesetKey = header.key;
    this.networkFilters = header.networkFilters;
    this.cosmeticFilters = header.cosmeticFilters;
    this.refusedRules = header.refused;
  }

  // Loads the rule set saved beside the caches when it was built from what
  // is configured and cached now, so a launch filters at once.
  loadSavedRuleset() {
    let buf;
    try {
      buf = readRuleset(this.rulesetFile(), engineAddon());
    } catch {
      return false;
    }
    const decoded = decode(buf, { verify: true });
    if (!decoded || decoded.header.key !== this.ruleInputs().key || decoded.header.damaged.length) return false;
    try {
      this.installRuleset(decoded);
    } catch {
      return false;
    }
    return true;
  }

  // Builds the rule set from the current input unless it is in force or
  // being built; a change during a build is built right after it.
  scheduleBuild() {
    const inputs = this.ruleInputs();
    if (this.building) {
      if (inputs.key !== this.buildingKey) this.buildAgain = true;
      this.refreshUpdating();
      return;
    }
    if (this.matcher && inputs.key === this.rulesetKey) {
      this.refreshUpdating();
      return;
    }
    // A small rule set is built in place in a few milliseconds; a large
    // one in a process of its own while the current rules stay in force.
    const size = inputs.lists.reduce((n, l) => n + l.size, 0) + inputs.userRules.length;
    if (size <= BUILD_IN_PLACE_BYTES) {
      try {
        const decoded = decode(build({ ...inputs, file: this.rulesetFile() }));
        if (!decoded) throw new Error('the rule set did not read back');
        this.installRuleset(decoded);
        this.buildError = undefined;
      } catch (err) {
        this.buildError = `The rules could not be built: ${errorText(err)}`;
      }
      this.refreshUpdating();
      return;
    }
    this.building = true;
    this.buildingKey = inputs.key;
    this.refreshUpdating();
    buildInProcess(inputs, this.rulesetFile())
      .then((decoded) => {
        this.installRuleset(decoded);
        this.buildError = undefined;
      })
      .catch((err) => {
        this.buildError = `The rules could not be built: ${errorText(err)}`;
      })
      .finally(() => {
        this.building = false;
        this.buildingKey = undefined;
        const again = this.buildAgain;
        this.buildAgain = false;
        if (again) this.scheduleBuild();
        this.refreshUpdating();
      });
  }

  // Puts the cached lists and the user's rules in force now and downloads
  // the lists that are due (all of them when forced), four at a time; each
  // download that ends is swapped into the rule set by itself.
  requestUpdate(force) {
    const now = Date.now();
    const ids = new Set(this.config.lists.map((l) => l.id));
    for (const id of [...this.lists.keys()]) {
      if (!ids.has(id) && !this.downloading.has(id)) {
        // Lists no longer configured are forgotten with their cached copies.
        this.lists.delete(id);
        fs.rm(this.listFile(id), { force: true }, () => {});
      }
    }
    for (const list of this.config.lists) {
      const entry = this.listEntry(list);
      if (this.downloading.has(list.id) || this.downloadQueue.some((q) => q.id === list.id)) continue;
      if (force || listIsDue(entry, list.url, this.config.autoUpdateHours, now)) this.downloadQueue.push(list);
    }
    this.scheduleBuild();
    this.pumpDownloads();
    this.refreshUpdating();
  }

  pumpDownloads() {
    while (this.downloadsRunning < DOWNLOADS_AT_ONCE && this.downloadQueue.length) {
      const list = this.downloadQueue.shift();
      this.downloadsRunning += 1;
      this.downloading.add(list.id);
      this.downloadList(list).finally(() => {
        this.downloadsRunning -= 1;
        this.downloading.delete(list.id);
        this.pumpDownloads();
        this.refreshUpdating();
      });
    }
  }

  async downloadList(list) {
    const still = () => {
      const now = this.config.lists.find((l) => l.id === list.id);
      return now && now.url === list.url ? this.lists.get(list.id) : undefined;
    };
    try {
      // The list stays bytes here: decoding megabytes of text only to encode
      // them again held up every request; the build reads it as text.
      let bytes = await fetchBytes(list.url);
      if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) bytes = bytes.subarray(3);
      if (looksLikePage(bytes)) throw new Error('The address returned a web page, not a filter list.');
      const entry = still();
      if (!entry) return;
      // Written whole under a temporary name first: a crash never leaves a
      // short copy that the index already vouches for.
      await writeAtomicAsync(this.listFile(list.id), bytes);
      entry.sha = crypto.createHash('sha256').update(bytes).digest('hex');
      entry.size = bytes.length;
      entry.downloadedAt = Date.now();
      entry.failedAt = undefined;
      entry.error = undefined;
      this.lastUpdate = isoSeconds(Date.now());
    } catch (err) {
      const entry = still();
      if (!entry) return;
      entry.failedAt = Date.now();
      entry.error = errorText(err);
    }
    this.saveListIndex();
    this.scheduleBuild();
  }

  // The sentence for `filters.error`: files set aside at launch, a failed
  // build, and the configured lists whose last update failed.
  filtersErrorText() {
    const parts = [];
    if (this.setAside && this.setAside.length) parts.push(...this.setAside);
    if (this.buildError) parts.push(this.buildError);
    const failed = this.config.lists.filter((l) => {
      const e = this.lists.get(l.id);
      return e && e.url === l.url && e.error;
    }).map((l) => l.id);
    if (failed.length === 1) parts.push(`The list "${failed[0]}" could not be updated.`);
    else if (failed.length > 1) parts.push(`${failed.length} lists could not be updated.`);
    return parts.length ? parts.join(' ') : undefined;
  }

  checkAutoUpdate() {
    const now = Date.now();
    const hours = this.config.autoUpdateHours;
    if (this.config.lists.some((l) => !this.downloading.has(l.id) && listIsDue(this.lists.get(l.id), l.url, hours, now))) {
      this.requestUpdate(false);
    }
  }

  // ----- decisions

  // The Content-Security-Policy the lists add to a document ($csp rules),
  // or undefined.
  listPolicy(url, type) {
    if (!this.matcher) return undefined;
    try {
      const csp = this.matcher.getCSPDirectives(this.matcherApi.Request.fromRawDetails({ url, type }));
      return typeof csp === 'string' && csp && !/[\r\n]/.test(csp) ? csp : undefined;
    } catch {
      return undefined;
    }
  }

  match(url, type, sourceUrl) {
    if (!this.matcher) return null;
    const A = this.matcherApi;
    let request;
    let result;
    try {
      request = A.Request.fromRawDetails({ url, type: type || 'other', sourceUrl });
      result = this.matcher.match(request);
    } catch {
      return null;
    }
    if (!result.match || !result.filter) return null;
    const { lists } = this.ruleOrigin;
    let rule = result.filter.rawLine || result.filter.toString();
    let index = this.listIndex(result.filter);
    if (index < 0) {
      const source = this.mergedSource(result.filter, request);
      if (source) ({ rule, index } = source);
    }
    const list = index >= 0 && index < lists.length ? lists[index] : undefined;
    if (list) return { rule, category: list.category, list: list.id, redirect: result.redirect };
    return { rule, category: 'custom', list: index === lists.length ? 'user' : undefined, redirect: result.redirect };
  }

  // The list index of a rule of the matcher, or -1. The sorted table spans
  // hundreds of kilobytes: a search in it missed the processor's caches
  // at nearly every step, several times what the decision itself took. A
  // rule is searched for the first time it decides; after that its index
  // comes from a map of the rules that decided (by the library's object
  // for the rule, which it keeps while the rule set is in force).
  listIndex(filter) {
    const { origins, decided } = this.ruleOrigin;
    let index = decided.get(filter);
    if (index === undefined) {
      index = originIndex(origins, filter.getId() >>> 0);
      decided.set(filter, index);
    }
    return index;
  }

  // The rule as written, and its list index, behind a rule the library made
  // by merging similar ones (its optimisations, which matching keeps for
  // speed): such a rule has an id of its own, in no list. Its text joins
  // the texts of the rules it was made from; the first of them that
  // matches the request decided it. Parsed once per merged rule, on its
  // first block.
  mergedSource(filter, request) {
    const { origins, merged } = this.ruleOrigin;
    const id = filter.getId() >>> 0;
    let parts = merged.get(id);
    if (!parts) {
      parts = [];
      const text = filter.rawLine || '';
      for (const line of text.split(MERGED_RULES)) {
        const part = this.matcherApi.NetworkFilter.parse(line, true);
        if (part) parts.push({ part, rule: line, index: originIndex(origins, part.getId() >>> 0) });
      }
      merged.set(id, parts);
    }
    // A part that is in no list (none should be) names only its text.
    let unlisted;
    for (const p of parts) {
      if (!p.part.match(request)) continue;
      if (p.index >= 0) return p;
      unlisted = unlisted || p;
    }
    return unlisted;
  }

  isExcludedApp(app) {
    return !!app && this.config.excludedApps.includes(app);
  }

  // What to do with a tunnel to host:port.
  decideTunnel(host, port, app) {
    const cfg = this.config;
    if (!cfg.enabled || this.isExcludedApp(app)) return { action: 'tunnel', counted: cfg.enabled };
    if (hostInList(host, cfg.allowlist)) return { action: 'allowlisted', counted: true };
    // A decrypted tunnel is filtered request by request, with full addresses.
    if (this.decrypts(host, port, app)) return { action: 'decrypt', counted: false };
    // Plain HTTP on port 80 is filtered by host name here (and by address
    // inside); other tunnels that stay closed only when the user asked for
    // undecrypted connections to be filtered too.
    if (port !== 80 && !cfg.blockUndecrypted) return { action: 'tunnel', counted: true };
    const scheme = port === 80 ? 'http' : 'https';
    const hit = this.match(`${scheme}://${normalizeHost(host)}/`, 'other');
    // Blocked by name: a block by its list, counted in its category (the
    // DNS counters hold only what the DNS service blocks).
    if (hit) {
      return { action: 'blocked', counted: true, rule: hit.rule, category: hit.category, list: hit.list };
    }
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
    if (hit) return { action: hit.redirect ? 'redirected' : 'blocked', counted: true, rule: hit.rule, category: hit.category, list: hit.list, redirect: hit.redirect };
    return { action: 'allowed', counted: true };
  }
}

module.exports = { listIsDue, fetchText, readListFile, FilterMethods, LIST_DEADLINE_MS };
