'use strict';
// Leaf certificates for decrypted connections, issued by the engine's
// authority for one host each. All leaves share one P-256 key, so issuing a
// leaf is one signature with the authority's key. The signature is made by
// OpenSSL on Node's thread pool, off the event loop, so many new hosts at
// once are signed side by side; the certificate goes into its TLS context
// through the native addon (leafcontext.c) as the DER just signed, where
// parsing the key's and certificate's PEM texts for every context would
// cost milliseconds (without the addon they are parsed).
//
// Leaves of the hosts seen lately are kept in `file` (in the data folder,
// 0600) with the shared key, so a restart serves them again without
// signing; a file that cannot be used (damaged, another authority's) is
// replaced.
//
//   const issuer = new LeafIssuer({ caCertPem, caKeyPem, file });
//   issuer.prepare(host) -> Promise of the tls.SecureContext for the host:
//       the cached one, else one issued off the event loop (one issue per
//       host however many ask at once)
//   issuer.cached(host) -> the host's context when one is ready, else undefined
//   issuer.issues(host) -> whether the host can have a leaf
//   issuer.contextFor(host) -> the context, issued here and now when missing
//   issuer.issue(host) -> { certPem, keyPem, notAfter }
//   issuer.close() -> writes the cache file now
// A host that is neither a DNS name nor an IP address throws (rejects).

const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const tls = require('node:tls');
const { engineAddon } = require('./peer.cjs');
const { writeAtomic, writeAtomicAsync } = require('./util.cjs');

const DAY_MS = 24 * 3600 * 1000;
const LEAF_DAYS = 7;
const CACHE_SIZE = 2000;
// New leaves are written to the file this long after the first of them.
const SAVE_DELAY_MS = 2000;
const CACHE_FILE_VERSION = 1;
const CACHE_FILE_MAX_BYTES = 16 * 1024 * 1024;

// ---------------------------------------------------------------------------
// DER, just what a certificate needs

function len(n) {
  if (n < 0x80) return Buffer.from([n]);
  const bytes = [];
  for (let v = n; v > 0; v = Math.floor(v / 256)) bytes.unshift(v & 0xff);
  return Buffer.from([0x80 | bytes.length, ...bytes]);
}

function tlv(tag, ...parts) {
  const body = Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
  return Buffer.concat([Buffer.from([tag]), len(body.length), body]);
}

const seq = (...parts) => tlv(0x30, ...parts);

function oid(text) {
  const nums = text.split('.').map(Number);
  const out = [40 * nums[0] + nums[1]];
  for (const n of nums.slice(2)) {
    const bytes = [n & 0x7f];
    for (let v = Math.floor(n / 128); v > 0; v = Math.floor(v / 128)) bytes.unshift(0x80 | (v & 0x7f));
    out.push(...bytes);
  }
  return tlv(0x06, Buffer.from(out));
}

function time(ms) {
  const d = new Date(ms);
  const iso = d.toISOString().replace(/[-:T]/g, '').slice(0, 14) + 'Z'; // YYYYMMDDhhmmssZ
  return d.getUTCFullYear() < 2050 ? tlv(0x17, Buffer.from(iso.slice(2), 'ascii')) : tlv(0x18, Buffer.from(iso, 'ascii'));
}

function extension(id, critical, value) {
  return seq(oid(id), ...(critical ? [Buffer.from([0x01, 0x01, 0xff])] : []), tlv(0x04, value));
}

// Reads one element: { tag, start (of contents), end }.
function read(buf, at) {
  const tag = buf[at];
  let n = buf[at + 1];
  let start = at + 2;
  if (n & 0x80) {
    const count = n & 0x7f;
    if (count < 1 || count > 4) throw new Error('unsupported length');
    n = 0;
    for (let i = 0; i < count; i++) n = n * 256 + buf[start + i];
    start += count;
  }
  if (start + n > buf.length) throw new Error('truncated');
  return { tag, start, end: start + n, whole: buf.subarray(at, start + n) };
}

function children(buf, el) {
  const out = [];
  for (let at = el.start; at < el.end;) {
    const c = read(buf, at);
    out.push(c);
    at = c.end;
  }
  return out;
}

// The authority's subject (raw) and subject key identifier, if it has one.
function authorityParts(caDer) {
  const cert = read(caDer, 0);
  const tbs = children(caDer, cert)[0];
  const fields = children(caDer, tbs);
  const off = fields[0].tag === 0xa0 ? 1 : 0;
  const subject = fields[off + 4].whole;
  let keyId = null;
  const ext = fields.find((f) => f.tag === 0xa3);
  if (ext) {
    for (const e of children(caDer, children(caDer, ext)[0])) {
      const parts = children(caDer, e);
      if (parts[0].whole.equals(oid('2.5.29.14'))) {
        const octets = parts[parts.length - 1];
        const inner = read(caDer, octets.start);
        keyId = caDer.subarray(inner.start, inner.end);
      }
    }
  }
  return { subject, keyId };
}

// ---------------------------------------------------------------------------

function hostKind(host) {
  if (net.isIPv4(host)) return 'ipv4';
  if (net.isIPv6(host)) return 'ipv6';
  if (host.length <= 253 && /^(?!-)[a-z0-9_-]{1,63}(?<!-)(\.(?!-)[a-z0-9_-]{1,63}(?<!-))*$/i.test(host)) return 'dns';
  return null;
}

function ipBytes(host, kind) {
  if (kind === 'ipv4') return Buffer.from(host.split('.').map(Number));
  // Expand "::" and any embedded IPv4 tail into eight groups.
  let h = host;
  const v4 = /(\d+\.\d+\.\d+\.\d+)$/.exec(h);
  if (v4) {
    const b = v4[1].split('.').map(Number);
    h = h.slice(0, -v4[1].length) + `${((b[0] << 8) | b[1]).toString(16)}:${((b[2] << 8) | b[3]).toString(16)}`;
  }
  const [head, tail] = h.split('::');
  const a = head ? head.split(':') : [];
  const b = tail !== undefined ? (tail ? tail.split(':') : []) : [];
  const groups = tail !== undefined ? [...a, ...Array(8 - a.length - b.length).fill('0'), ...b] : a;
  const out = Buffer.alloc(16);
  groups.forEach((g, i) => out.writeUInt16BE(parseInt(g, 16), i * 2));
  return out;
}

function pemOf(der) {
  return `-----BEGIN CERTIFICATE-----\n${der.toString('base64').match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`;
}

// How a signed leaf becomes a TLS context: through the addon where it
// loads and Node's contexts show their native context, else from PEM.
function contextMaker(leafKey, leafKeyPem) {
  const addon = engineAddon();
  if (addon && typeof addon.installLeaf === 'function') {
    try {
      const key = addon.leafKey(leafKey.export({ type: 'pkcs8', format: 'der' }));
      if (tls.createSecureContext().context._external !== undefined) {
        return (der) => {
          const context = tls.createSecureContext();
          addon.installLeaf(context.context._external, key, der);
          return context;
        };
      }
    } catch {
      // The PEM way below.
    }
  }
  return (der) => tls.createSecureContext({ key: leafKeyPem, cert: pemOf(der) });
}

class LeafIssuer {
  constructor({ caCertPem, caKeyPem, now = () => Date.now(), days = LEAF_DAYS, cacheSize = CACHE_SIZE, file }) {
    const ca = new crypto.X509Certificate(caCertPem);
    this.caKey = crypto.createPrivateKey(caKeyPem);
    if (!ca.checkPrivateKey(this.caKey)) throw new Error('The authority\'s certificate and key do not match.');
    this.caDer = ca.raw;
    this.authority = crypto.createHash('sha256').update(ca.raw).digest('hex');
    const { subject, keyId } = authorityParts(ca.raw);
    this.issuerName = subject;
    this.caKeyId = keyId;
    const type = this.caKey.asymmetricKeyType;
    if (type === 'rsa') this.sigAlg = seq(oid('1.2.840.113549.1.1.11'), Buffer.from([0x05, 0x00]));
    else if (type === 'ec') this.sigAlg = seq(oid('1.2.840.10045.4.3.2'));
    else throw new Error(`Authority keys of type ${type} are not supported.`);
    this.now = now;
    this.days = days;
    this.cacheSize = cacheSize;
    this.file = file;
    this.cache = new Map(); // host -> { der, notAfter, context (made when first used) }
    this.pending = new Map(); // host -> Promise of its context
    this.saveTimer = null;
    const kept = file ? this.readFile() : null;
    const leafKey = kept ? kept.key : crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).privateKey;
    this.leafKeyPem = leafKey.export({ type: 'pkcs8', format: 'pem' });
    this.leafSpki = crypto.createPublicKey(leafKey).export({ type: 'spki', format: 'der' });
    this.makeContext = contextMaker(leafKey, this.leafKeyPem);
    if (kept) {
      for (const [host, notAfter, der] of kept.leaves) this.cache.set(host, { der, notAfter, context: null });
    } else if (file) {
      // A new key (no file, or one that could not be used): written at
      // once, so the engine's other processes share it from their start.
      this.saveNow();
    }
  }

  // The cache file's key and leaves, or null when there is none that this
  // authority can use (it is then replaced).
  readFile() {
    try {
      const st = fs.lstatSync(this.file);
      if (!st.isFile() || st.size > CACHE_FILE_MAX_BYTES) return null;
      const doc = JSON.parse(fs.readFileSync(this.file, 'utf8'));
      if (!doc || doc.version !== CACHE_FILE_VERSION || doc.authority !== this.authority ||
          typeof doc.key !== 'string' || !Array.isArray(doc.leaves)) return null;
      const key = crypto.createPrivateKey(doc.key);
      if (key.asymmetricKeyType !== 'ec' || key.asymmetricKeyDetails.namedCurve !== 'prime256v1') return null;
      const fresh = this.now() + DAY_MS;
      const leaves = [];
      for (const entry of doc.leaves) {
        if (!Array.isArray(entry) || entry.length !== 3) return null;
        const [host, notAfter, b64] = entry;
        if (typeof host !== 'string' || !hostKind(host) || typeof notAfter !== 'number' || typeof b64 !== 'string') return null;
        if (notAfter > fresh) leaves.push([host, notAfter, Buffer.from(b64, 'base64')]);
      }
      return { key, leaves: leaves.slice(-this.cacheSize) };
    } catch {
      return null;
    }
  }

  fileText(extra = []) {
    const leaves = [...extra];
    for (const [host, e] of this.cache) leaves.push([host, e.notAfter, e.der.toString('base64')]);
    return JSON.stringify({
      version: CACHE_FILE_VERSION, authority: this.authority, key: this.leafKeyPem, leaves: leaves.slice(-this.cacheSize),
    });
  }

  saveNow() {
    if (!this.file) return;
    try {
      writeAtomic(this.file, this.fileText(), 0o600);
    } catch {
      // The cache only saves work; the next change tries again.
    }
  }

  scheduleSave() {
    if (!this.file || this.saveTimer) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.save().catch(() => {});
    }, SAVE_DELAY_MS);
    this.saveTimer.unref();
  }

  // Written off the event loop, with the leaves the engine's other
  // processes wrote meanwhile for the same key kept (as the older ones).
  async save() {
    let extra = [];
    try {
      const doc = JSON.parse(await fs.promises.readFile(this.file, 'utf8'));
      if (doc && doc.authority === this.authority && doc.key === this.leafKeyPem && Array.isArray(doc.leaves)) {
        const fresh = this.now() + DAY_MS;
        extra = doc.leaves.filter((e) => Array.isArray(e) && e.length === 3 && typeof e[0] === 'string' &&
          !this.cache.has(e[0]) && hostKind(e[0]) && typeof e[1] === 'number' && e[1] > fresh && typeof e[2] === 'string');
      }
    } catch {
      // Nothing to keep from it.
    }
    await writeAtomicAsync(this.file, this.fileText(extra), 0o600);
  }

  close() {
    if (this.saveTimer) {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
      this.saveNow();
    }
  }

  // The parts to sign for a host's leaf: { tbs, notAfter }.
  toBeSigned(rawHost) {
    const host = String(rawHost).toLowerCase().replace(/^\[|\]$/g, '');
    const kind = hostKind(host);
    if (!kind) throw new Error(`"${rawHost}" is not a host name.`);
    const now = this.now();
    // A day back covers clocks that run behind.
    const notBefore = now - DAY_MS;
    const notAfter = now + this.days * DAY_MS;
    const serial = crypto.randomBytes(16);
    serial[0] = (serial[0] & 0x7f) | 0x01;
    const cn = host.length <= 64 ? [tlv(0x31, seq(oid('2.5.4.3'), tlv(0x0c, Buffer.from(host, 'ascii'))))] : [];
    const subject = seq(tlv(0x31, seq(oid('2.5.4.10'), tlv(0x0c, Buffer.from('Ovelix Halvon', 'ascii')))), ...cn);
    const altName = kind === 'dns' ? tlv(0x82, Buffer.from(host, 'ascii')) : tlv(0x87, ipBytes(host, kind));
    const exts = [
      extension('2.5.29.19', true, seq()),
      extension('2.5.29.15', true, Buffer.from([0x03, 0x02, 0x07, 0x80])),
      extension('2.5.29.37', false, seq(oid('1.3.6.1.5.5.7.3.1'))),
      extension('2.5.29.17', false, seq(altName)),
    ];
    if (this.caKeyId) exts.push(extension('2.5.29.35', false, seq(tlv(0x80, this.caKeyId))));
    const tbs = seq(
      tlv(0xa0, tlv(0x02, Buffer.from([2]))),
      tlv(0x02, serial),
      this.sigAlg,
      this.issuerName,
      seq(time(notBefore), time(notAfter)),
      subject,
      this.leafSpki,
      tlv(0xa3, seq(...exts)),
    );
    return { tbs, notAfter };
  }

  certificate(tbs, signature) {
    return seq(tbs, this.sigAlg, tlv(0x03, Buffer.from([0]), signature));
  }

  issue(rawHost) {
    const { tbs, notAfter } = this.toBeSigned(rawHost);
    const der = this.certificate(tbs, crypto.sign('sha256', tbs, this.caKey));
    return { certPem: pemOf(der), keyPem: this.leafKeyPem, notAfter, der };
  }

  // Whether the host is one a leaf can be issued for.
  issues(host) {
    return hostKind(String(host).toLowerCase().replace(/^\[|\]$/g, '')) !== null;
  }

  cached(host) {
    const key = String(host).toLowerCase();
    const hit = this.cache.get(key);
    // A leaf is replaced a day before it runs out, so no connection meets
    // an expired one.
    if (!hit || hit.notAfter - DAY_MS <= this.now()) return undefined;
    this.cache.delete(key);
    this.cache.set(key, hit);
    if (!hit.context) {
      try {
        hit.context = this.makeContext(hit.der);
      } catch {
        // A kept leaf that no longer fits: issued anew.
        this.cache.delete(key);
        return undefined;
      }
    }
    return hit.context;
  }

  keep(key, der, notAfter) {
    const context = this.makeContext(der);
    this.cache.delete(key);
    this.cache.set(key, { der, notAfter, context });
    if (this.cache.size > this.cacheSize) this.cache.delete(this.cache.keys().next().value);
    this.scheduleSave();
    return context;
  }

  contextFor(host) {
    const key = String(host).toLowerCase();
    const ready = this.cached(key);
    if (ready) return ready;
    const leaf = this.issue(key);
    return this.keep(key, leaf.der, leaf.notAfter);
  }

  prepare(host) {
    const key = String(host).toLowerCase();
    let ready;
    try {
      ready = this.cached(key);
    } catch (err) {
      return Promise.reject(err);
    }
    if (ready) return Promise.resolve(ready);
    const under = this.pending.get(key);
    if (under) return under;
    const issued = new Promise((resolve, reject) => {
      const { tbs, notAfter } = this.toBeSigned(key);
      crypto.sign('sha256', tbs, this.caKey, (err, signature) => {
        if (err) return reject(err);
        try {
          return resolve(this.keep(key, this.certificate(tbs, signature), notAfter));
        } catch (e) {
          return reject(e);
        }
      });
    });
    const done = () => this.pending.delete(key);
    issued.then(done, done);
    this.pending.set(key, issued);
    return issued;
  }
}

module.exports = { LeafIssuer, hostKind };
