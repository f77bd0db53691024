'use strict';
// What the engine's HTTPS benchmarks share: a free loopback port, and a
// local origin's authority and certificate made with the openssl tool.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// { ca, cert, key } for a certificate naming `name` (e.g. "*.bench.test"),
// made in `dir`.
function originCertificates(dir, name = 'localhost') {
  const run = (a) => execFileSync('openssl', a, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca-key.pem',
    '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Bench Origin CA', '-addext', 'basicConstraints=critical,CA:TRUE']);
  fs.writeFileSync(path.join(dir, 'ext'), `subjectAltName=DNS:${name}\nbasicConstraints=CA:FALSE\n`);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'key.pem', '-out', 'csr',
    '-subj', `/CN=${name.replace(/^\*\./, '')}`]);
  run(['x509', '-req', '-in', 'csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial', '-out', 'cert.pem',
    '-days', '2', '-extfile', 'ext']);
  const read = (f) => fs.readFileSync(path.join(dir, f), 'utf8');
  return { ca: read('ca.pem'), cert: read('cert.pem'), key: read('key.pem') };
}

module.exports = { freePort, originCertificates };
