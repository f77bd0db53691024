'use strict';
// Leaf certificates for decrypted connections, issued by the engine's
// authority for one host each. All leaves share one P-256 key made when the
// engine starts (kept in memory only), so issuing a leaf is one signature
// with the authority's key: a millisecond or two with Node's native crypto,
// where making a new RSA key per host would take far longer.
//
//   const issuer = new LeafIssuer({ caCertPem, caKeyPem });
//   issuer.contextFor(host) -> tls.SecureContext for the host (cached)
//   issuer.issue(host) -> { certPem, keyPem, notAfter }
// A host that is neither a DNS name nor an IP address throws.

const crypto = require('node:crypto');
const net = require('node:net');
const tls = require('node:tls');

const DAY_MS = 24 * 3600 * 1000;
const LEAF_DAYS = 7;
const CACHE_SIZE = 2000;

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

class LeafIssuer {
  constructor({ caCertPem, caKeyPem, now = () => Date.now(), days = LEAF_DAYS, cacheSize = CACHE_SIZE }) {
    const ca = new crypto.X509Certificate(caCertPem);
    this.caKey = crypto.createPrivateKey(caKeyPem);
    if (!ca.checkPrivateKey(this.caKey)) throw new Error('The authority\'s certificate and key do not match.');
    this.caDer = ca.raw;
    const { subject, keyId } = authorityParts(ca.raw);
    this.issuerName = subject;
    this.caKeyId = keyId;
    const type = this.caKey.asymmetricKeyType;
    if (type === 'rsa') this.sigAlg = seq(oid('1.2.840.113549.1.1.11'), Buffer.from([0x05, 0x00]));
    else if (type === 'ec') this.sigAlg = seq(oid('1.2.840.10045.4.3.2'));
    else throw new Error(`Authority keys of type ${type} are not supported.`);
    const pair = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    this.leafKeyPem = pair.privateKey.export({ type: 'pkcs8', format: 'pem' });
    this.leafSpki = pair.publicKey.export({ type: 'spki', format: 'der' });
    this.now = now;
    this.days = days;
    this.cacheSize = cacheSize;
    this.cache = new Map(); // host -> { context, notAfter }
  }

  issue(rawHost) {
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
    const signature = crypto.sign('sha256', tbs, this.caKey);
    const der = seq(tbs, this.sigAlg, tlv(0x03, Buffer.from([0]), signature));
    const b64 = der.toString('base64').match(/.{1,64}/g).join('\n');
    return { certPem: `-----BEGIN CERTIFICATE-----\n${b64}\n-----END CERTIFICATE-----\n`, keyPem: this.leafKeyPem, notAfter };
  }

  contextFor(host) {
    const key = String(host).toLowerCase();
    const now = this.now();
    const hit = this.cache.get(key);
    // A leaf is replaced a day before it runs out, so no connection meets
    // an expired one.
    if (hit && hit.notAfter - DAY_MS > now) {
      this.cache.delete(key);
      this.cache.set(key, hit);
      return hit.context;
    }
    const leaf = this.issue(key);
    const context = tls.createSecureContext({ key: leaf.keyPem, cert: leaf.certPem });
    this.cache.set(key, { context, notAfter: leaf.notAfter });
    if (this.cache.size > this.cacheSize) this.cache.delete(this.cache.keys().next().value);
    return context;
  }
}

module.exports = { LeafIssuer, hostKind };
