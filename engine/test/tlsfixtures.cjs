'use strict';
// Test authorities and origin certificates made with the openssl tool, so
// the engine's own certificate code is checked against an outside maker.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./support.cjs');

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// An authority: { certPem, keyPem, certPath }. keyType "rsa" or "ec".
function makeAuthority(t, { keyType = 'rsa', name = 'Test Origin CA' } = {}) {
  const dir = tempDir(t);
  const keyArgs = keyType === 'ec' ? ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256'] : ['-newkey', 'rsa:2048'];
  openssl(['req', '-x509', ...keyArgs, '-nodes', '-keyout', 'ca-key.pem', '-out', 'ca.pem', '-days', '30',
    '-subj', `/CN=${name}`, '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  return {
    dir,
    certPath: path.join(dir, 'ca.pem'),
    keyPath: path.join(dir, 'ca-key.pem'),
    certPem: fs.readFileSync(path.join(dir, 'ca.pem'), 'utf8'),
    keyPem: fs.readFileSync(path.join(dir, 'ca-key.pem'), 'utf8'),
  };
}

// A server certificate for `names` (DNS names and IP addresses) signed by
// `ca`; `expired` makes one whose validity ended yesterday.
function makeServerCert(ca, names, { expired = false } = {}) {
  if (expired) {
    // The openssl tool here cannot back-date; the engine's issuer can.
    const { LeafIssuer } = require('../leafissuer.cjs');
    const old = new LeafIssuer({ caCertPem: ca.certPem, caKeyPem: ca.keyPem, now: () => Date.now() - 30 * 86400000 });
    const leaf = old.issue(names[0]);
    return { cert: leaf.certPem, key: leaf.keyPem };
  }
  const dir = ca.dir;
  const id = `srv-${Math.random().toString(36).slice(2)}`;
  const san = names.map((n) => (/^[\d.]+$|:/.test(n) ? `IP:${n}` : `DNS:${n}`)).join(',');
  fs.writeFileSync(path.join(dir, `${id}.ext`), `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', `${id}-key.pem`,
    '-out', `${id}.csr`, '-subj', `/CN=${names[0]}`], dir);
  const validity = ['-days', '5'];
  openssl(['x509', '-req', '-in', `${id}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial',
    '-out', `${id}.pem`, ...validity, '-extfile', `${id}.ext`], dir);
  return {
    cert: fs.readFileSync(path.join(dir, `${id}.pem`), 'utf8'),
    key: fs.readFileSync(path.join(dir, `${id}-key.pem`), 'utf8'),
  };
}

module.exports = { makeAuthority, makeServerCert };
