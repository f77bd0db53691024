'use strict';
// Leaf certificates issued by the engine's authority: what they say, that
// TLS clients accept them for their host only, and their cache.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const tls = require('node:tls');
const { LeafIssuer } = require('../leafissuer.cjs');
const { makeAuthority } = require('./tlsfixtures.cjs');
const { withTimeout } = require('./support.cjs');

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
  }), 5000, 'a handshake');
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
