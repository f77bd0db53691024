'use strict';
// Leaf certificates issued by the engine's authority: what they say, that
// TLS clients accept them for their host only, and their cache.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const { LeafIssuer } = require('../leafissuer.cjs');
const { makeAuthority } = require('./tlsfixtures.cjs');
const { withTimeout, tempDir, WAIT_MS } = require('./support.cjs');

function handshake(issuer, ca, servername, connectName) {
  return withTimeout(new Promise((resolve) => {
    const server = tls.createServer({ SNICallback: (name, cb) => cb(null, issuer.contextFor(name)) }, (s) => s.end('hi'));
    server.listen(0, '127.0.0.1', () => {
      const opts = { host: '127.0.0.1', port: server.address().port, ca: ca.certPem, servername };
      if (connectName !== undefined) opts.checkServerIdentity = (h, cert) => tls.checkServerIdentity(connectName, cert);
      const c = tls.connect(opts, () => {
        resolve({ ok: true, cert: c.getPeerX509Certificate() });
        c.destroy();
        server.close();
      });
      c.on('error', (err) => {
        resolve({ ok: false, code: err.code });
        server.close();
      });
    });
  }), WAIT_MS, 'a handshake');
}

test('leaves name their host, chain to the authority and are refused for other hosts', async (t) => {
  for (const keyType of ['rsa', 'ec']) {
    const ca = makeAuthority(t, { keyType, name: `Engine ${keyType}` });
    const issuer = new LeafIssuer({ caCertPem: ca.certPem, caKeyPem: ca.keyPem });
    const caCert = new crypto.X509Certificate(ca.certPem);
    const cases = [
      ['www.example.com', (c) => c.checkHost('www.example.com') && !c.checkHost('example.com')],
      ['xn--bcher-kva.example', (c) => c.checkHost('xn--bcher-kva.example')],
      ['127.0.0.1', (c) => c.checkIP('127.0.0.1')],
      ['[2001:db8::1]', (c) => c.checkIP('2001:db8::1')],
      ['::ffff:192.0.2.1', (c) => c.checkIP('::ffff:c000:201')],
      [`${'a'.repeat(63)}.${'b'.repeat(20)}.example`, (c) => c.subject === 'O=Ovelix Halvon'],
    ];
    for (const [host, check] of cases) {
      const leaf = new crypto.X509Certificate(issuer.issue(host).certPem);
      assert.ok(leaf.verify(caCert.publicKey), `${keyType} ${host}`);
      assert.ok(leaf.checkIssued(caCert), host);
      assert.ok(check(leaf), `${keyType} ${host}: ${leaf.subjectAltName}`);
      assert.equal(leaf.ca, false);
      const days = (Date.parse(leaf.validTo) - Date.parse(leaf.validFrom)) / 86400000;
      assert.ok(days >= 7 && days <= 9, `validity ${days} days`);
    }
    assert.ok((await handshake(issuer, ca, 'shop.example')).ok, keyType);
    // A client that asked for another name refuses the leaf.
    const wrong = await handshake(issuer, ca, 'shop.example', 'bank.example');
    assert.equal(wrong.ok, false);
    assert.equal(wrong.code, 'ERR_TLS_CERT_ALTNAME_INVALID');
  }
  // A key that is not the authority's is refused at once.
  assert.throws(() => new LeafIssuer({ caCertPem: makeAuthority(t).certPem, caKeyPem: makeAuthority(t).keyPem }), /do not match/);
  const ca = makeAuthority(t);
  const issuer = new LeafIssuer({ caCertPem: ca.certPem, caKeyPem: ca.keyPem });
  for (const bad of ['', 'a b', 'host/x', '-bad.example', `${'a'.repeat(64)}.example`]) {
    assert.throws(() => issuer.issue(bad), /is not a host name/, bad);
  }
});

test('leaves are cached per host, renewed a day before they end, and the cache stays bounded', (t) => {
  const ca = makeAuthority(t);
  let now = Date.now();
  const issuer = new LeafIssuer({ caCertPem: ca.certPem, caKeyPem: ca.keyPem, now: () => now, cacheSize: 3 });
  const a = issuer.contextFor('a.example');
  assert.equal(issuer.contextFor('A.example'), a);
  now += 5 * 86400000;
  assert.equal(issuer.contextFor('a.example'), a);
  now += 1.5 * 86400000;
  const renewed = issuer.contextFor('a.example');
  assert.notEqual(renewed, a);
  for (const h of ['b.example', 'c.example', 'd.example']) issuer.contextFor(h);
  assert.equal(issuer.cache.size, 3);
  assert.ok(!issuer.cache.has('a.example'));
});

test('leaves kept in the cache file serve the next run unsigned; a file that cannot be used is replaced', async (t) => {
  const ca = makeAuthority(t);
  const dir = tempDir(t);
  const file = path.join(dir, 'leaves.json');
  const first = new LeafIssuer({ caCertPem: ca.certPem, caKeyPem: ca.keyPem, file });
  await Promise.all(['kept.example', 'other.example'].map((h) => first.prepare(h)));
  first.close();
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const served = async (issuer, host) => (await handshake(issuer, ca, host)).cert.raw;

  // The next run serves the very leaf (same serial, same signature).
  const kept = first.cache.get('kept.example').der;
  const second = new LeafIssuer({ caCertPem: ca.certPem, caKeyPem: ca.keyPem, file });
  assert.ok((await served(second, 'kept.example')).equals(kept));

  const outside = path.join(tempDir(t), 'elsewhere.json');
  fs.writeFileSync(outside, 'not ours');
  const other = makeAuthority(t, { name: 'Another CA' });
  new LeafIssuer({ caCertPem: other.certPem, caKeyPem: other.keyPem, file: path.join(dir, 'another.json') }).close();
  const damaged = [
    ['not JSON', () => fs.writeFileSync(file, '{"version": 1, "leav')],
    ['the wrong shape', () => fs.writeFileSync(file, JSON.stringify({ version: 1, leaves: 'many' }))],
    ['a bad entry', () => {
      const doc = JSON.parse(fs.readFileSync(path.join(dir, 'another.json'), 'utf8'));
      doc.authority = second.authority;
      doc.leaves = [['bad host/x', Date.now() + 5 * 86400000, 'AAAA']];
      fs.writeFileSync(file, JSON.stringify(doc));
    }],
    ["another authority's", () => fs.copyFileSync(path.join(dir, 'another.json'), file)],
    ['a link elsewhere', () => fs.symlinkSync(outside, file)],
  ];
  for (const [what, damage] of damaged) {
    fs.rmSync(file, { force: true });
    damage();
    const issuer = new LeafIssuer({ caCertPem: ca.certPem, caKeyPem: ca.keyPem, file });
    const st = fs.lstatSync(file);
    assert.ok(st.isFile(), what);
    assert.equal(st.mode & 0o777, 0o600, what);
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(doc.authority, issuer.authority, what);
    assert.equal(doc.key, issuer.leafKeyPem, what);
    // A fresh leaf, and it works.
    assert.ok(!(await served(issuer, 'kept.example')).equals(kept), what);
  }
  assert.equal(fs.readFileSync(outside, 'utf8'), 'not ours', 'a link is not written through');
});
