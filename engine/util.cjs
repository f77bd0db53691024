'use strict';
// Small helpers every part of the engine shares: text, time, files and host names.

const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const VERSION = '1.0.0';

function errorText(err) {
  if (!err) return 'unknown error';
  return String(err.message || err).replace(/\s+/g, ' ').trim();
}

function isoSeconds(ms) {
  return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

// Asked for every logged request: the day last computed is kept with the
// span of time it covers.
let dayKept = { from: 0, to: -1, day: '' };

function localDay(ms) {
  if (ms >= dayKept.from && ms < dayKept.to) return dayKept.day;
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  const day = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  // Kept for the quarter hour of UTC around `ms`: every zone's offset, and
  // every daylight-saving change, is a whole number of quarter hours, so a
  // local day never begins inside one.
  const from = ms - (ms % 900000);
  if (Number.isFinite(from) && ms >= 0) dayKept = { from, to: from + 900000, day };
  return day;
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

// The same, off the event loop, for large files.
async function writeAtomicAsync(file, data, mode = 0o600) {
  const tmp = `${file}.tmp-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
  try {
    await fs.promises.writeFile(tmp, data, { mode });
    await fs.promises.chmod(tmp, mode);
    await fs.promises.rename(tmp, file);
  } catch (err) {
    await fs.promises.rm(tmp, { force: true }).catch(() => {});
    throw err;
  }
}

const MAX_DATA_FILE_BYTES = 64 * 1024 * 1024;

// Moves a damaged data file (or folder) aside under a dated name, so the
// next save does not overwrite what may still be recovered by hand.
function setAside(file) {
  const aside = `${file}.broken-${Date.now()}`;
  try {
    fs.renameSync(file, aside);
    return aside;
  } catch {
    return undefined;
  }
}

// Reads one of the engine's JSON data files. A missing file gives
// { doc: undefined }. A file that cannot be used (not a regular file, too
// large, unreadable, not JSON, or JSON that `check` refuses) is set aside
// and gives { doc: undefined, problem: sentence }, so one damaged file
// never stops a launch.
function readDataFile(file, check = () => true) {
  const name = path.basename(file);
  const refuse = (why) => {
    const aside = setAside(file);
    const problem = aside
      ? `The data file "${name}" ${why}; it was set aside as "${path.basename(aside)}".`
      : `The data file "${name}" ${why} and could not be set aside.`;
    reportFault('data file set aside', new Error(problem));
    return { doc: undefined, problem };
  };
  let st;
  try {
    st = fs.statSync(file);
  } catch (err) {
    if (err.code === 'ENOENT') return { doc: undefined };
    return refuse(`could not be read (${errorText(err)})`);
  }
  if (!st.isFile()) return refuse('is not a regular file');
  if (st.size > MAX_DATA_FILE_BYTES) return refuse(`is too large (${st.size} bytes)`);
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return { doc: undefined };
    return refuse(`could not be read (${errorText(err)})`);
  }
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    return refuse('is not valid JSON');
  }
  if (!check(doc)) return refuse('does not hold what it should');
  return { doc };
}

// Reads a JSON data file; undefined when missing or set aside.
function readJsonFile(file, check) {
  return readDataFile(file, check).doc;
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

// A configured host list is asked about for every request; its entries are
// normalized once per list (the configuration replaces, never edits, a list).
const normalizedLists = new WeakMap();

function normalizedList(list) {
  let kept = normalizedLists.get(list);
  if (!kept || kept.length !== list.length) {
    kept = { length: list.length, hosts: list.map(normalizeHost).filter(Boolean) };
    normalizedLists.set(list, kept);
  }
  return kept.hosts;
}

function hostInList(host, list) {
  if (!list.length) return false;
  const h = normalizeHost(host);
  if (!h) return false;
  for (const d of normalizedList(list)) {
    if (hostMatches(h, d)) return true;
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
// A DNS name's shape: at most 253 characters (one closing dot aside), no
// empty label, none longer than 63. Anything else can never be looked up.
function isHostName(host) {
  const name = host.endsWith('.') ? host.slice(0, -1) : host;
  if (name.length === 0 || name.length > 253) return false;
  return name.split('.').every((label) => label.length >= 1 && label.length <= 63);
}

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
    if (!/^[A-Za-z0-9._-]+$/.test(host) || !isHostName(host)) return null;
  }
  if (!/^[0-9]{1,5}$/.test(portText)) return null;
  const port = Number(portText);
  if (port < 1 || port > 65535) return null;
  return { host, port };
}

// `own`: addresses only the engine answers. They never go direct, so
// nothing for them leaves the machine while the engine is down.
function makePac(proxyPort, own = []) {
  return [
    'function FindProxyForURL(url, host) {',
    '  host = host.toLowerCase();',
    ...own.map((h) => `  if (host === ${JSON.stringify(h)}) return "PROXY 127.0.0.1:${proxyPort}";`),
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

// A table keyed by outside text (application paths, host names, list ids):
// no key, "__proto__" included, can reach or hide behind Object.prototype.
function table() {
  return Object.create(null);
}

// One line on standard error for a fault the engine survived.
function reportFault(what, err) {
  try {
    process.stderr.write(`ovelix-engine: ${what}: ${err && err.stack ? String(err.stack).split('\n').slice(0, 3).join(' | ') : errorText(err)}\n`);
  } catch {
    // Nobody reads standard error; carry on.
  }
}

// Runs fn(); an exception in it is reported and ends `socket` (the
// connection it served) instead of the engine.
function guarded(socket, fn) {
  try {
    return fn();
  } catch (err) {
    reportFault('a connection failed', err);
    if (socket && !socket.destroyed) socket.destroy();
    return undefined;
  }
}

// Copies the methods of `source` (a class used as a bag of methods) onto
// `target`'s prototype, so each concern keeps its code in its own module.
function mixin(target, source) {
  for (const name of Object.getOwnPropertyNames(source.prototype)) {
    if (name === 'constructor') continue;
    Object.defineProperty(target.prototype, name, Object.getOwnPropertyDescriptor(source.prototype, name));
  }
}

module.exports = {
  VERSION, errorText, isoSeconds, localDay, lastDays, writeAtomic, writeAtomicAsync, readJsonFile, readDataFile, setAside, isPlainObject, normalizeHost,
  hostMatches, hostInList, appName, parseAuthority, makePac, sha256Hex, mixin, reportFault, guarded, table,
};
