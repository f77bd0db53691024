'use strict';
// Decrypted HTTPS against an undecrypted tunnel, side by side in one run:
// time to first byte of a small page (new host: a leaf is issued; reused
// host: the leaf is cached, the connection is new), leaf issuing time, and
// bulk download throughput. The engine runs in this process so its TLS port
// can be the local origin's; everything stays on 127.0.0.1 and stops by
// itself.
//
//   node bench/engine/https-decrypt.cjs [--pages 200] [--mb 256] [--leaves 500]

const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { freePort, originCertificates } = require('./benchorigin.cjs');

const ENGINE_DIR = path.join(__dirname, '..', '..', 'engine');
const { Engine, launch } = require(path.join(ENGINE_DIR, 'engine.cjs'));
const { LeafIssuer } = require(path.join(ENGINE_DIR, 'leafissuer.cjs'));

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : def;
};
const PAGES = opt('pages', 200);
const MB = opt('mb', 256);
const LEAVES = opt('leaves', 500);
const PAGE = Buffer.from(`<!doctype html><html><head><title>small</title></head><body>${'<p>text</p>'.repeat(100)}</body></html>`);
const CHUNK = Buffer.alloc(64 * 1024, 0x5a);

// Opens a CONNECT tunnel and a TLS session over it; resolves with the TLS socket.
function openTls(proxyPort, port, ca) {
  return new Promise((resolve, reject) => {
    const raw = net.connect(proxyPort, '127.0.0.1');
    raw.on('error', reject);
    raw.write(`CONNECT localhost:${port} HTTP/1.1\r\nHost: localhost:${port}\r\nX-Ovelix-App-Path: /usr/bin/bench\r\n\r\n`);
    let head = Buffer.alloc(0);
    const onData = (c) => {
      head = Buffer.concat([head, c]);
      if (head.indexOf('\r\n\r\n') < 0) return;
      raw.removeListener('data', onData);
      const s = tls.connect({ socket: raw, servername: 'localhost', ca, ALPNProtocols: ['http/1.1'] }, () => resolve(s));
      s.on('error', reject);
    };
    raw.on('data', onData);
  });
}

// One GET over a fresh tunnel; resolves with ms to the first response byte.
async function firstByte(proxyPort, port, ca, p) {
  const t0 = process.hrtime.bigint();
  const s = await openTls(proxyPort, port, ca);
  s.write(`GET ${p} HTTP/1.1\r\nHost: localhost:${port}\r\nAccept: text/html\r\nSec-Fetch-Dest: document\r\nConnection: close\r\n\r\n`);
  const ms = await new Promise((resolve) => s.once('data', () => resolve(Number(process.hrtime.bigint() - t0) / 1e6)));
  s.destroy();
  return ms;
}

async function bulk(proxyPort, port, ca, bytes) {
  const s = await openTls(proxyPort, port, ca);
  const t0 = process.hrtime.bigint();
  s.write(`GET /bulk?${bytes} HTTP/1.1\r\nHost: localhost:${port}\r\nConnection: close\r\n\r\n`);
  const got = await new Promise((resolve) => {
    let n = 0;
    s.on('data', (c) => { n += c.length; });
    s.on('end', () => resolve(n));
  });
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  if (got < bytes) throw new Error(`bulk lost bytes: ${got} of ${bytes}`);
  return bytes / 1e6 / secs;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-bench-https-'));
  const certs = originCertificates(dir);
  const origin = https.createServer({ cert: certs.cert, key: certs.key }, (req, res) => {
    if (req.url.startsWith('/bulk?')) {
      let left = Number(req.url.slice(6));
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': left });
      const pump = () => {
        while (left > 0) {
          const n = Math.min(left, CHUNK.length);
          left -= n;
          if (!res.write(n === CHUNK.length ? CHUNK : CHUNK.subarray(0, n))) return res.once('drain', pump);
        }
        return res.end();
      };
      return pump();
    }
    res.writeHead(200, { 'content-type': 'text/html', 'content-length': PAGE.length });
    return res.end(PAGE);
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  const port = origin.address().port;

  // Two engines on one origin: one decrypts the origin's port, one tunnels it.
  const start = async (decrypt) => {
    const engine = new Engine({
      dataDir: path.join(dir, decrypt ? 'decrypting' : 'tunnelling'), token: 'bench'.repeat(14) + 'xx',
      proxyPort: await freePort(), tlsPorts: decrypt ? [port] : [], trustAnchors: [certs.ca],
    });
    const servers = await launch(engine);
    engine.applyConfig({ enabled: true, httpsFiltering: true, lists: [], userRules: '/never-matches-anything/*\nexample.com##.ad' });
    while (engine.updating) await new Promise((r) => setTimeout(r, 20));
    return { engine, servers, caPem: fs.readFileSync(engine.ca.path, 'utf8') };
  };
  const dec = await start(true);
  const plain = await start(false);
  const watchdog = setTimeout(() => {
    console.error('bench: took too long, stopping');
    process.exit(2);
  }, 5 * 60 * 1000);
  try {
    const trustBoth = [dec.caPem, certs.ca];
    for (let i = 0; i < 20; i++) {
      await firstByte(dec.engine.proxyPort, port, trustBoth, '/warm');
      await firstByte(plain.engine.proxyPort, port, trustBoth, '/warm');
    }
    const t = { newHost: [], reused: [], tunnel: [] };
    for (let i = 0; i < PAGES; i++) {
      dec.engine.decryptor.issuer.cache.clear();
      t.newHost.push(await firstByte(dec.engine.proxyPort, port, trustBoth, `/p${i}`));
      t.reused.push(await firstByte(dec.engine.proxyPort, port, trustBoth, `/p${i}`));
      t.tunnel.push(await firstByte(plain.engine.proxyPort, port, trustBoth, `/p${i}`));
    }
    const issuer = new LeafIssuer({ caCertPem: dec.caPem, caKeyPem: fs.readFileSync(dec.engine.ca.keyPath, 'utf8') });
    const l0 = process.hrtime.bigint();
    for (let i = 0; i < LEAVES; i++) issuer.contextFor(`host${i}.example`);
    const leafMs = Number(process.hrtime.bigint() - l0) / 1e6 / LEAVES;

    const bytes = MB * 1024 * 1024;
    const thr = { dec: [], plain: [] };
    for (let i = 0; i < 3; i++) {
      thr.plain.push(await bulk(plain.engine.proxyPort, port, trustBoth, bytes));
      thr.dec.push(await bulk(dec.engine.proxyPort, port, trustBoth, bytes));
    }
    const f = (x) => x.toFixed(2).padStart(7);
    console.log(`time to first byte of a small page over a new connection, median of ${PAGES} (ms):`);
    console.log(`  undecrypted tunnel            ${f(median(t.tunnel))}`);
    console.log(`  decrypted, reused host        ${f(median(t.reused))}   ratio ${(median(t.reused) / median(t.tunnel)).toFixed(2)}`);
    console.log(`  decrypted, new host (leaf)    ${f(median(t.newHost))}   ratio ${(median(t.newHost) / median(t.tunnel)).toFixed(2)}`);
    console.log(`leaf issuing (sign + TLS context), mean of ${LEAVES}: ${leafMs.toFixed(3)} ms`);
    const best = (xs) => Math.max(...xs);
    console.log(`bulk download, ${MB} MiB, best of 3 (MB/s): tunnel ${best(thr.plain).toFixed(0)}   decrypted ${best(thr.dec).toFixed(0)}   ratio ${(best(thr.dec) / best(thr.plain)).toFixed(2)}`);
  } finally {
    clearTimeout(watchdog);
    await dec.servers.close();
    await plain.servers.close();
    origin.closeAllConnections();
    origin.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
