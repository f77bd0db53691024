'use strict';
// Userscripts: small programs the user installed by https address, run in
// the pages they name. The engine downloads each one (https only, size- and
// time-limited), reads its metadata block, keeps a copy in its data folder so
// a restart needs no network, checks for a newer copy on the list refresh
// interval, and hands matching pages the script through the page-insertion
// module (within the page's CSP, like element hiding).
//
// Scripts run in the page's own world, so they can do no more than the page
// could: their storage (GM_getValue and friends) is the site's localStorage
// under a prefix of their own, and GM_xmlhttpRequest is the page's fetch.
//
// API
//   const us = new Userscripts({ dir, now?, ca?, lookup?, fetchText? })
//   us.configure(entries, refreshHours)  entries: [{ id, url, enabled }]
//   us.state() -> { id: { name, version, error? } } for every entry known
//   us.provider() -> a PageInsert provider
//   us.close()                            stops timers and downloads

const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { CERT_ERRORS } = require('./decrypt.cjs');
const { errorText } = require('./util.cjs');

const MAX_SCRIPT_BYTES = 2 * 1024 * 1024;
const DOWNLOAD_TIMEOUT_MS = 30000;
const MAX_REDIRECTS = 5;
const RETRY_MS = 30 * 60 * 1000;

const ERRORS = {
  notHttps: 'only https:// addresses can be installed',
  notScript: 'the address does not hold a userscript',
  noMetadata: 'the script has no ==UserScript== metadata block',
  tooLarge: `the script is larger than ${MAX_SCRIPT_BYTES / (1024 * 1024)} MB`,
};

// ---------------------------------------------------------------------------
// Metadata

// Reads the ==UserScript== block. Returns null when there is none.
function parseMetadata(text) {
  const start = text.search(/^\s*\/\/\s*==UserScript==\s*$/m);
  if (start < 0) return null;
  const rest = text.slice(start);
  const end = rest.search(/^\s*\/\/\s*==\/UserScript==\s*$/m);
  if (end < 0) return null;
  const meta = { name: '', version: '', match: [], include: [], exclude: [], excludeMatch: [], runAt: 'document-idle', noframes: false };
  for (const line of rest.slice(0, end).split('\n')) {
    const m = line.match(/^\s*\/\/\s*@([\w:-]+)(?:\s+(.*?))?\s*$/);
    if (!m) continue;
    const key = m[1];
    const value = m[2] || '';
    switch (key) {
      case 'name': if (!meta.name) meta.name = value; break;
      case 'version': meta.version = value; break;
      case 'match': if (value) meta.match.push(value); break;
      case 'include': if (value) meta.include.push(value); break;
      case 'exclude': if (value) meta.exclude.push(value); break;
      case 'exclude-match': if (value) meta.excludeMatch.push(value); break;
      case 'run-at': if (['document-start', 'document-end', 'document-idle', 'document-body'].includes(value)) meta.runAt = value; break;
      case 'noframes': meta.noframes = true; break;
      default: break;
    }
  }
  return meta;
}

function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// A match pattern (scheme://host/path with the usual wildcards) as a test
// over a URL. Returns null for a pattern that is not valid.
function compileMatch(pattern) {
  if (pattern === '<all_urls>') return (url) => url.protocol === 'http:' || url.protocol === 'https:';
  const m = pattern.match(/^(\*|https?):\/\/(\*|\*\.[^/*]+|[^/*]+)(\/.*)$/);
  if (!m) return null;
  const [, scheme, host, pathPattern] = m;
  const pathRe = new RegExp(`^${pathPattern.split('*').map(escapeRegExp).join('.*')}$`);
  return (url) => {
    const proto = url.protocol.slice(0, -1);
    if (scheme === '*' ? proto !== 'http' && proto !== 'https' : proto !== scheme) return false;
    const h = url.hostname;
    if (host !== '*') {
      if (host.startsWith('*.')) {
        const base = host.slice(2);
        if (h !== base && !h.endsWith(`.${base}`)) return false;
      } else if (h !== host) {
        return false;
      }
    }
    return pathRe.test(`${url.pathname}${url.search}`);
  };
}

// An @include / @exclude glob ("*" any run of characters) over the whole URL.
// Regular-expression forms ("/.../") are not evaluated: a downloaded pattern
// must not be able to stall the engine. They are left out and counted.
function compileGlob(glob) {
  if (/^\/.*\/[a-z]*$/.test(glob)) return null;
  if (glob === '*') return () => true;
  const re = new RegExp(`^${glob.split('*').map(escapeRegExp).join('.*')}$`, 'i');
  return (url) => re.test(url.href);
}

function matcher(meta) {
  const includes = [...meta.match.map(compileMatch), ...meta.include.map(compileGlob)].filter(Boolean);
  const excludes = [...meta.excludeMatch.map(compileMatch), ...meta.exclude.map(compileGlob)].filter(Boolean);
  const anyInclude = meta.match.length + meta.include.length > 0;
  return (url) => {
    if (anyInclude && !includes.some((f) => f(url))) return false;
    return !excludes.some((f) => f(url));
  };
}

// ---------------------------------------------------------------------------
// What goes into the page

// GM_* helpers for scripts written for userscript managers, limited to what
// the page itself may do.
function wrap(id, meta, source) {
  const info = JSON.stringify({ script: { name: meta.name, version: meta.version }, scriptHandler: 'Ovelix Halvon' });
  const prefix = JSON.stringify(`ovelix-us:${id}:`);
  const body = `(function () {
  var unsafeWindow = window;
  var GM_info = ${info};
  var P = ${prefix};
  function GM_getValue(k, d) { try { var v = localStorage.getItem(P + k); return v === null ? d : JSON.parse(v); } catch (e) { return d; } }
  function GM_setValue(k, v) { try { localStorage.setItem(P + k, JSON.stringify(v)); } catch (e) {} }
  function GM_deleteValue(k) { try { localStorage.removeItem(P + k); } catch (e) {} }
  function GM_listValues() { var out = []; try { for (var i = 0; i < localStorage.length; i++) { var k = localStorage.key(i); if (k.indexOf(P) === 0) out.push(k.slice(P.length)); } } catch (e) {} return out; }
  function GM_addStyle(css) { var s = document.createElement('style'); s.textContent = css; (document.head || document.documentElement).appendChild(s); return s; }
  function GM_xmlhttpRequest(d) {
    fetch(d.url, { method: d.method || 'GET', headers: d.headers, body: d.data, credentials: 'same-origin' })
      .then(function (r) { return r.text().then(function (t) { if (d.onload) d.onload({ status: r.status, statusText: r.statusText, responseText: t, response: t, finalUrl: r.url }); }); })
      .catch(function (e) { if (d.onerror) d.onerror(e); });
  }
  var GM = { info: GM_info,
    getValue: function (k, d) { return Promise.resolve(GM_getValue(k, d)); },
    setValue: function (k, v) { return Promise.resolve(GM_setValue(k, v)); },
    deleteValue: function (k) { return Promise.resolve(GM_deleteValue(k)); },
    listValues: function () { return Promise.resolve(GM_listValues()); },
    addStyle: function (c) { return Promise.resolve(GM_addStyle(c)); },
    xmlHttpRequest: GM_xmlhttpRequest };
  try {
${source}
  } catch (e) { console.error('Userscript ' + GM_info.script.name + ' failed:', e); }
})();`;
  const wrapper = `function () {\n${body}\n}`;
  switch (meta.runAt) {
    case 'document-start':
      return `(${wrapper})();`;
    case 'document-body':
    case 'document-end':
      return `(function (run) { if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run, { once: true }); else run(); })(${wrapper});`;
    default: // document-idle
      return `(function (run) { function later() { setTimeout(run, 0); } if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', later, { once: true }); else later(); })(${wrapper});`;
  }
}

// ---------------------------------------------------------------------------
// Downloads

// What the user reads when a download fails. The errors this file raises
// are sentences already; the system's and TLS's (OpenSSL's wording, with
// its codes and a line break) are said plainly by their code.
const FAILURES = {
  ECONNREFUSED: 'the server refused the connection',
  ECONNRESET: 'the server closed the connection',
  EPIPE: 'the server closed the connection',
  ENOTFOUND: 'the server\'s name could not be found',
  EAI_AGAIN: 'the server\'s name could not be looked up',
  ENODATA: 'the server\'s name has no address',
  ETIMEDOUT: 'the server did not answer in time',
  EHOSTUNREACH: 'the server cannot be reached',
  ENETUNREACH: 'the network cannot be reached',
  EBLOCKED: 'the server is blocked by the filter lists',
  // The DNS-over-HTTPS service's own failures.
  EDNSFAIL: 'the DNS service could not be reached',
  EDNSHTTP: 'the DNS service could not be reached',
  EBADRESP: 'the DNS service sent an answer that cannot be read',
  ESERVFAIL: 'the DNS service could not look up the server\'s name',
};

function downloadFailure(err) {
  const code = err && err.code;
  if (!code) {
    const text = errorText(err);
    return text.startsWith('the ') || text.startsWith('only ') ? text : 'the download failed';
  }
  if (Object.hasOwn(CERT_ERRORS, code)) return `the download failed: the server is not trusted (${CERT_ERRORS[code]})`;
  if (Object.hasOwn(FAILURES, code)) return `the download failed: ${FAILURES[code]}`;
  if (code === 'EPROTO' || code.startsWith('ERR_SSL_') || code.startsWith('ERR_TLS_')) {
    return 'the download failed: no secure connection could be made with the server';
  }
  return 'the download failed: the connection to the server failed';
}

function download(address, { ca, lookup, redirects = 0, deadline = Date.now() + DOWNLOAD_TIMEOUT_MS } = {}) {
  return new Promise((resolve, reject) => {
    let url;
    try {
      url = new URL(address);
    } catch {
      reject(new Error(ERRORS.notHttps));
      return;
    }
    if (url.protocol !== 'https:') {
      reject(new Error(ERRORS.notHttps));
      return;
    }
    const req = https.get(url, { ca, lookup, headers: { accept: 'text/javascript, application/javascript, text/plain, */*' } }, (res) => {
      const status = res.statusCode;
      if (status >= 300 && status < 400 && res.headers.location) {
        res.resume();
        if (redirects >= MAX_REDIRECTS) {
          reject(new Error('the download failed: too many redirects'));
          return;
        }
        const next = new URL(res.headers.location, url).href;
        download(next, { ca, lookup, redirects: redirects + 1, deadline }).then(resolve, reject);
        return;
      }
      if (status !== 200) {
        res.resume();
        reject(new Error(`the download failed (HTTP ${status})`));
        return;
      }
      const chunks = [];
      let size = 0;
      res.on('data', (chunk) => {
        size += chunk.length;
        if (size > MAX_SCRIPT_BYTES) {
          req.destroy(new Error(ERRORS.tooLarge));
          return;
        }
        chunks.push(chunk);
      });
      res.on('end', () => resolve({ text: Buffer.concat(chunks).toString('utf8'), type: String(res.headers['content-type'] || '') }));
      res.on('error', reject);
    });
    const timer = setTimeout(() => req.destroy(new Error('the download failed: the server did not answer in time')),
      Math.max(0, deadline - Date.now()));
    req.on('error', (err) => {
      clearTimeout(timer);
      reject(new Error(downloadFailure(err)));
    });
    req.on('close', () => clearTimeout(timer));
  });
}

// ---------------------------------------------------------------------------

class Userscripts {
  constructor({ dir, now = Date.now, ca, lookup, fetchText } = {}) {
    this.dir = dir;
    this.now = now;
    this.fetchText = fetchText || ((url) => download(url, { ca, lookup }));
    this.entries = [];
    this.refreshMs = 24 * 3600 * 1000;
    this.scripts = new Map(); // id -> { url, meta, source, fetched, error, matches, text }
    this.running = new Map(); // id -> Promise
    this.timer = null;
    this.closed = false;
    this.changed = () => {};
  }

  fileFor(id) {
    // Ids come from the configuration: the file name is a digest, never the id.
    return path.join(this.dir, `${crypto.createHash('sha256').update(id).digest('hex')}.json`);
  }

  configure(entries, refreshHours) {
    this.entries = (entries || []).filter((e) => e && typeof e.id === 'string' && typeof e.url === 'string');
    this.refreshMs = Number.isInteger(refreshHours) && refreshHours > 0 ? refreshHours * 3600 * 1000 : 0;
    const ids = new Set(this.entries.map((e) => e.id));
    for (const id of [...this.scripts.keys()]) if (!ids.has(id)) this.scripts.delete(id);
    for (const e of this.entries) {
      let s = this.scripts.get(e.id);
      if (s && s.url !== e.url) {
        this.scripts.delete(e.id);
        s = null;
      }
      if (!s) {
        s = this.load(e);
        if (s) this.scripts.set(e.id, s);
      }
      if (!s || this.isDue(s)) this.fetch(e);
    }
    this.schedule();
  }

  isDue(s) {
    if (s.error) return this.now() - s.fetched >= RETRY_MS;
    return this.refreshMs > 0 && this.now() - s.fetched >= this.refreshMs;
  }

  schedule() {
    clearTimeout(this.timer);
    if (this.closed) return;
    this.timer = setTimeout(() => {
      for (const e of this.entries) {
        const s = this.scripts.get(e.id);
        if (!s || this.isDue(s)) this.fetch(e);
      }
      this.schedule();
    }, 60 * 1000);
    this.timer.unref();
  }

  // The copy kept from an earlier run, if it is for the same address.
  load(entry) {
    if (!this.dir) return null;
    try {
      const saved = JSON.parse(fs.readFileSync(this.fileFor(entry.id), 'utf8'));
      if (!saved || saved.url !== entry.url || typeof saved.source !== 'string' || !Number.isFinite(saved.fetched)) return null;
      return this.compile(entry, saved.source, saved.fetched);
    } catch {
      return null;
    }
  }

  save(entry, source, fetched) {
    if (!this.dir) return;
    try {
      fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
      const file = this.fileFor(entry.id);
      const tmp = `${file}.tmp-${process.pid}`;
      fs.writeFileSync(tmp, JSON.stringify({ url: entry.url, source, fetched }), { mode: 0o600 });
      fs.renameSync(tmp, file);
    } catch {
      // The script still runs from memory; the next run downloads it again.
    }
  }

  compile(entry, source, fetched) {
    const meta = parseMetadata(source);
    if (!meta) {
      const error = /^\s*</.test(source) ? ERRORS.notScript : ERRORS.noMetadata;
      return { url: entry.url, meta: null, error, fetched };
    }
    return { url: entry.url, meta, source, fetched, error: null, matches: matcher(meta), text: wrap(entry.id, meta, source) };
  }

  fetch(entry) {
    if (this.running.has(entry.id) || this.closed) return this.running.get(entry.id);
    const p = this.fetchText(entry.url).then(
      ({ text, type }) => {
        if (/text\/html/i.test(type) && !parseMetadata(text)) return { url: entry.url, meta: null, error: ERRORS.notScript, fetched: this.now() };
        const s = this.compile(entry, text, this.now());
        if (!s.error) this.save(entry, text, s.fetched);
        return s;
      },
      (err) => ({ url: entry.url, meta: null, error: String(err.message || err), fetched: this.now() }),
    ).then((s) => {
      this.running.delete(entry.id);
      const current = this.entries.find((e) => e.id === entry.id);
      if (!current || current.url !== entry.url || this.closed) return;
      const old = this.scripts.get(entry.id);
      // A failed refresh keeps the working copy; only a script that never
      // worked reports the failure.
      if (s.error && old && !old.error) {
        old.fetched = s.fetched;
        return;
      }
      this.scripts.set(entry.id, s);
      this.changed();
    });
    this.running.set(entry.id, p);
    return p;
  }

  state() {
    const out = Object.create(null);
    for (const e of this.entries) {
      const s = this.scripts.get(e.id);
      if (!s) continue;
      out[e.id] = s.error ? { name: '', version: '', error: s.error } : { name: s.meta.name, version: s.meta.version };
    }
    return out;
  }

  // Every download in flight, for tests and for the state right after a change.
  settled() {
    return Promise.all([...this.running.values()]);
  }

  provider() {
    return {
      name: 'userscripts',
      forPage: (page) => {
        const scripts = [];
        for (const e of this.entries) {
          if (!e.enabled) continue;
          const s = this.scripts.get(e.id);
          if (!s || s.error) continue;
          if (page.type === 'sub_frame' && s.meta.noframes) continue;
          if (s.matches(page.url)) scripts.push(s.text);
        }
        return scripts.length ? { styles: [], scripts } : null;
      },
    };
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
  }
}

module.exports = { Userscripts, parseMetadata, compileMatch, compileGlob, matcher, download, ERRORS };
