'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startEngine, tempDir } = require('./support.cjs');

test('the certificate authority file has the form the application reads, and is kept across restarts', async (t) => {
  const dataDir = path.join(tempDir(t), 'nested', 'data');
  const first = await startEngine(t, { dataDir });
  const { ca } = await first.json('GET', '/state');
  assert.equal(ca.path, path.join(dataDir, 'ca.pem'));
  assert.equal(ca.commonName, 'Ovelix Personal CA');

  const text = fs.readFileSync(ca.path, 'utf8');
  assert.ok(!text.includes('\r'), 'line feeds only');
  const lines = text.split('\n').filter((l) => l !== '');
  assert.equal(lines[0], '-----BEGIN CERTIFICATE-----');
  assert.equal(lines[lines.length - 1], '-----END CERTIFICATE-----');
  assert.equal(lines.filter((l) => l.startsWith('-----')).length, 2, 'exactly one certificate');
  const body = lines.slice(1, -1);
  for (const l of body) assert.match(l, /^[A-Za-z0-9+/=]{1,64}$/);
  const der = Buffer.from(body.join(''), 'base64');
  assert.equal(der.toString('base64'), body.join(''), 'pure Base64');

  const x509 = new crypto.X509Certificate(der);
  assert.equal(x509.ca, true);
  assert.match(x509.subject, /CN=Ovelix Personal CA/);
  assert.equal(x509.subject, x509.issuer);
  assert.ok(x509.verify(x509.publicKey), 'self-signed');
  const want = crypto.createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g).join(':');
  assert.equal(ca.fingerprint, want);
  assert.equal(x509.fingerprint256, want);

  const key = path.join(dataDir, 'ca-key.pem');
  assert.equal(fs.statSync(key).mode & 0o777, 0o600);
  assert.equal(fs.statSync(dataDir).mode & 0o777, 0o700);
  assert.ok(x509.checkPrivateKey(crypto.createPrivateKey(fs.readFileSync(key))));

  await first.stop();
  const second = await startEngine(t, { dataDir });
  assert.deepEqual((await second.json('GET', '/state')).ca, ca);
  assert.equal(fs.readFileSync(ca.path, 'utf8'), text);
});

test('a broken authority is set aside and replaced instead of stopping the engine', async (t) => {
  const dataDir = path.join(tempDir(t), 'data');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'ca.pem'), 'garbage');
  fs.writeFileSync(path.join(dataDir, 'ca-key.pem'), 'garbage');
  const engine = await startEngine(t, { dataDir });
  const { ca } = await engine.json('GET', '/state');
  assert.ok(new crypto.X509Certificate(fs.readFileSync(ca.path)).ca);
  assert.equal(fs.readdirSync(dataDir).filter((f) => f.includes('.broken-')).length, 2);
});

test('a data folder that cannot be made gives a failed event', async (t) => {
  const blocker = path.join(tempDir(t), 'file');
  fs.writeFileSync(blocker, 'x');
  const engine = await startEngine(t, { dataDir: path.join(blocker, 'data') });
  assert.equal(engine.event.event, 'failed');
  assert.match(engine.event.error, /data folder/);
});
