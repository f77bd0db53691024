'use strict';
// Time to the first byte of a decrypted page for a host the engine has not
// seen (a leaf to issue, the origin to reach), for this tree's engine and
// for older engine trees given as baselines, side by side in one run: the
// engines take turns, one request each, each to a new host. Each runs in
// this process, in front of the same local origin (a certificate for
// *.bench.test); everything stays on 127.0.0.1 and stops by itself.
//
//   node bench/engine/decrypt-first-byte.cjs [--pages 200] [--baseline label=/path/to/engine ...]

const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { freePort, originCertificates } = require('./benchorigin.cjs');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : def;
};
const PAGES = opt('pages', 200);
const WARMUP = 20;
const TOKEN = 'A'.repeat(36) + 'B'.repeat(36);
const PAGE = Buffer.from(`<!doctype html><html><head><title>small</title></head><body>${'<p>text</p>'.repeat(100)}</body></html>`);

const trees = [['this tree', path.join(__dirname, '..', '..', 'engine')]];
for (let i = 0; i < args.length; i++) {
  if (args[i] !== '--baseline') continue;
  const [label, dir] = args[i + 1].includes('=') ? args[i + 1].split('=') : [`baseline ${trees.length}`, args[i + 1]];
  trees.push([label, path.resolve(dir)]);
}

// CONNECT, TLS trusting the engine's authority, one page load; resolves
// with ms from the CONNECT to the first byte of the answer.
function firstByte(proxyPort, host, port, ca) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const raw = net.connect(proxyPort, '127.0.0.1');
    raw.setNoDelay(true);
    raw.on('error', reject);
    raw.write(`CONNECT ${host}:${port} HTTP/1.1\r\nHost: ${host}:${port}\r\nX-Ovelix-App-Path: /usr/bin/bench\r\n\r\n`);
    let head = Buffer.alloc(0);
    const onData = (c) => {
      head = Buffer.concat([head, c]);
      if (head.indexOf('\r\n\r\n') < 0) return;
      raw.removeListener('data', onData);
      const s = tls.connect({ socket: raw, servername: host, ca, ALPNProtocols: ['http/1.1'] }, () => {
        s.write(`GET / HTTP/1.1\r\nHost: ${host}\r\nAccept: text/html\r\nSec-Fetch-Dest: document\r\nConnection: close\r\n\r\n`);
      });
      s.on('error', reject);
      s.once('data', () => {
        resolve(Number(process.hrtime.bigint() - t0) / 1e6);
        s.destroy();
      });
    };
    raw.on('data', onData);
  });
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-bench-first-byte-'));
  const certs = originCertificates(dir, '*.bench.test');
  const origin = https.createServer({ cert: certs.cert, key: certs.key }, (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-length': PAGE.length });
    res.end(PAGE);
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  const port = origin.address().port;
  const hosts = (label) => Array.from({ length: PAGES + WARMUP }, (_, i) => `n${i}-${label.replace(/\W/g, '')}.bench.test`);

  const engines = [];
  for (const [label, tree] of trees) {
    const { Engine, launch } = require(path.join(tree, 'engine.cjs'));
    const names = hosts(label);
    const engine = new Engine({
      dataDir: path.join(dir, `data-${engines.length}`), token: TOKEN, proxyPort: await freePort(),
      tlsPorts: [port], trustAnchors: [certs.ca], upstreamHosts: Object.fromEntries(names.map((n) => [n, '127.0.0.1'])),
    });
    const servers = await launch(engine);
    engine.applyConfig({ enabled: true, httpsFiltering: true, lists: [], userRules: '' });
    while (engine.updating) await new Promise((r) => setTimeout(r, 20));
    engines.push({ label, engine, servers, names, ca: fs.readFileSync(engine.ca.path, 'utf8'), times: [] });
  }

  // Turns: every engine once per round, in an order that rotates, so that
  // none is always first after an idle moment.
  for (let i = 0; i < PAGES + WARMUP; i++) {
    for (let k = 0; k < engines.length; k++) {
      const e = engines[(i + k) % engines.length];
      const ms = await firstByte(e.engine.proxyPort, e.names[i], port, e.ca);
      if (i >= WARMUP) e.times.push(ms);
    }
  }

  const load = fs.readFileSync('/proc/loadavg', 'utf8').trim();
  const base = engines[0];
  const median = (e) => quantile([...e.times].sort((a, b) => a - b), 0.5);
  console.log(`time to first byte of a decrypted page, new host each time (${PAGES} each, load average ${load})`);
  console.log('engine'.padEnd(28) + 'median ms'.padStart(11) + 'p90 ms'.padStart(9) + '   this tree / it');
  for (const e of engines) {
    const sorted = [...e.times].sort((a, b) => a - b);
    const ratio = median(base) / median(e);
    console.log(`${e.label.padEnd(28)}${median(e).toFixed(2).padStart(11)}${quantile(sorted, 0.9).toFixed(2).padStart(9)}   ${ratio.toFixed(2)}x`);
  }

  for (const e of engines) await e.servers.close();
  origin.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
