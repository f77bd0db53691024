'use strict';
// The engine's own certificate authority: made once, kept in the data folder.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { writeAtomic } = require('./util.cjs');

const CA_COMMON_NAME = 'Ovelix Personal CA';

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
      return { path: certPath, keyPath, fingerprint: fingerprintOf(x509.raw), commonName: CA_COMMON_NAME };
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
  return { path: certPath, keyPath, fingerprint: fingerprintOf(der), commonName: CA_COMMON_NAME };
}

module.exports = { CA_COMMON_NAME, derToPem, fingerprintOf, loadOrCreateAuthority };
