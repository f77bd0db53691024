'use strict';
// A local HTTPS shop behind the real engine, for a real browser: an origin
// with a certificate of its own test authority answers as site.test, and the
// engine from the bundle (given as the first argument) filters it with the
// data folder given as the second, so a second run keeps the same authority.
// The proxy port is $OVELIX_PROXY_PORT when set, as the application fixes it.
// Prints one JSON line {"ready": {proxyPort, originPort, caPath}}, then one
// {"hit": path} line per request the origin gets; ends when standard input
// closes. Only loopback is ever reached: every other host the browser asks
// for fails at once, unresolved. A line "asked" on standard input is
// answered with {"asked": [host, ...]}: the hosts other than site.test the
// engine was asked for so far (the browser's own services calling out).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');

const [enginePath, dataDir] = process.argv.slice(2);
const { Engine, launch } = require(enginePath);

const PAGE = `<!doctype html><html><head><title>shop</title>
<script src="/ads/ad.js"></script></head>
<body><div class="ad-banner" id="ad">advert</div><p id="text">article</p>
<script>
addEventListener('load', () => {
  const ad = getComputedStyle(document.getElementById('ad')).display;
  const text = document.getElementById('text').textContent;
  fetch('/report?' + new URLSearchParams({ ad, text, title: document.title }));
});
</script></body></html>`;

function originCertificate(dir) {
  const openssl = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca-key.pem',
    '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Origin Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  fs.writeFileSync(path.join(dir, 'site.ext'),
    'subjectAltName=DNS:site.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'site-key.pem',
    '-out', 'site.csr', '-subj', '/CN=site.test']);
  openssl(['x509', '-req', '-in', 'site.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial',
    '-out', 'site.pem', '-days', '2', '-extfile', 'site.ext']);
  const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
  return { caPem: read('ca.pem'), cert: read('site.pem'), key: read('site-key.pem') };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function main() {
  const originDir = fs.mkdtempSync(path.join(dataDir, '..', 'origin-'));
  const { caPem, cert, key } = originCertificate(originDir);
  const say = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
  const origin = https.createServer({ cert, key }, (req, res) => {
    say({ hit: req.url });
    if (req.url === '/ads/ad.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      return res.end('document.title = "ad ran";');
    }
    if (req.url.startsWith('/report')) {
      res.writeHead(204);
      return res.end();
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    return res.end(PAGE);
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  const originPort = origin.address().port;

  const engine = new Engine({
    dataDir, token: 'k'.repeat(64), proxyPort: Number(process.env.OVELIX_PROXY_PORT) || await freePort(),
    tlsPorts: [originPort], trustAnchors: [caPem], upstreamHosts: { 'site.test': '127.0.0.1' }, onlyUpstreamHosts: true,
  });
  const servers = await launch(engine);
  engine.applyConfig({
    enabled: true, httpsFiltering: true, lists: [], userRules: '/ads/*\n##.ad-banner',
  });
  // At most a minute: only a hang takes that long, and the browsers' checks
  // need the rules in place.
  for (let i = 0; engine.updating && i < 3000; i++) await new Promise((r) => setTimeout(r, 20));

  say({ ready: { proxyPort: engine.proxyPort, originPort, caPath: engine.ca.path } });
  let input = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    input += chunk;
    for (let nl; (nl = input.indexOf('\n')) >= 0; input = input.slice(nl + 1)) {
      if (input.slice(0, nl) !== 'asked') continue;
      const hosts = new Set(engine.log.map((e) => e.host));
      say({ asked: [...hosts].filter((h) => h && h !== 'site.test' && !net.isIP(h)) });
    }
  });
  process.stdin.on('end', async () => {
    origin.closeAllConnections();
    origin.close();
    await servers.close();
    fs.rmSync(originDir, { recursive: true, force: true });
    process.exit(0);
  });
}

main().catch((err) => {
  process.stderr.write(`${err.stack}\n`);
  process.exit(1);
});
