'use strict';
// Filter lists and matching: downloads, the cached copies, the rule set
// built from them and the user's rules, and the decisions taken with it.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const { URL, fileURLToPath } = require('node:url');
const {
  VERSION, errorText, isoSeconds, readJsonFile, writeAtomic, isPlainObject, normalizeHost, hostInList, sha256Hex, table,
} = require('./util.cjs');

const MAX_LIST_BYTES = 64 * 1024 * 1024;
const LIST_TIMEOUT_MS = 30000;
const LIST_RETRY_MS = 30 * 60 * 1000;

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

class FilterMethods {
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
    const index = table();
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
    return { rule, category: origin.category, list: origin.listId, redirect: result.redirect };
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
    if (hit) {
      // Blocked by name: with an encrypted DNS service that name is never
      // looked up, which the DNS counters report.
      if (this.resolver.encrypted) {
        this.resolver.countBlocked();
        this.stats.dns++;
      }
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
    if (hit) return { action: hit.redirect ? 'redirected' : 'blocked', counted: true, ...hit };
    return { action: 'allowed', counted: true };
  }
}

module.exports = { listIsDue, fetchText, FilterMethods };
