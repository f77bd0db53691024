'use strict';
// Decrypted HTTPS against an undecrypted tunnel, side by side in one run:
// time to first byte of a small page (new host: a leaf is issued; reused
// host: the leaf is cached, the connection is new), leaf issuing for 1,000
// new host names at once, and bulk download throughput (a body that is not
// HTML, which needs no insertion). The origin and the two engines (one
// decrypting the origin's port, one tunnelling it) each run in a process of
// their own, as the engine runs beside its clients; everything stays on
// 127.0.0.1 and stops by itself. Each row is a ratio to its baseline
// measured in the same run. The bulk rows also give the CPU time each
// engine process spent per MB (its threads together, from /proc), and the
// load average, as the machine is shared.
//
//   node bench/engine/https-decrypt.cjs [--pages 200] [--mb 1024] [--leaves 1000]

const { fork } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { freePort, originCertificates } = require('./benchorigin.cjs');

const ENGINE_DIR = path.join(__dirname, '..', '..', 'engine');
// The built addon (kernel tunnels, leaf contexts), for this process and the
// engines it starts.
const ADDON = path.join(__dirname, '..', '..', 'build', 'OvelixHalvon.app', 'Contents', 'Resources', 'peerlookup.node');
if (!process.env.OVELIX_PEER_ADDON && fs.existsSync(ADDON)) process.env.OVELIX_PEER_ADDON = ADDON;

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : def;
};
const PAGES = opt('pages', 200);
const MB = opt('mb', 1024);
const LEAVES = opt('leaves', 1000);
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

// CPU seconds a process has used so far (user and system, all threads;
// /proc counts them in ticks of 1/100 s).
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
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

// The roles this file plays in its child processes.
function serveOrigin(certs) {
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
  origin.listen(0, '127.0.0.1', () => process.send({ port: origin.address().port }));
}

async function runEngine({ dir, decrypt, port, ca }) {
  const { Engine, launch } = require(path.join(ENGINE_DIR, 'engine.cjs'));
  const engine = new Engine({
    dataDir: path.join(dir, decrypt ? 'decrypting' : 'tunnelling'), token: 'bench'.repeat(14) + 'xx',
    proxyPort: await freePort(), tlsPorts: decrypt ? [port] : [], trustAnchors: [ca],
  });
  await launch(engine);
  engine.applyConfig({ enabled: true, httpsFiltering: true, lists: [], userRules: '/never-matches-anything/*\nexample.com##.ad' });
  while (engine.updating) await new Promise((r) => setTimeout(r, 20));
  process.on('message', (msg) => {
    // Forgets the leaves, so the next connection meets a new host.
    if (msg === 'forget') {
      engine.decryptor.issuer.cache.clear();
      process.send('forgotten');
    }
  });
  process.send({ proxyPort: engine.proxyPort, caPath: engine.ca.path, keyPath: engine.ca.keyPath });
}

function child(role, options) {
  const c = fork(__filename, ['--role', role, JSON.stringify(options)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const first = new Promise((resolve, reject) => {
    c.once('message', resolve);
    c.once('exit', (code) => reject(new Error(`the ${role} exited (${code})`)));
  });
  return { process: c, ready: first, ask: (msg) => new Promise((r) => { c.once('message', r); c.send(msg); }) };
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-bench-https-'));
  const certs = originCertificates(dir);
  const children = [];
  const watchdog = setTimeout(() => {
    console.error('bench: took too long, stopping');
    for (const c of children) c.process.kill('SIGKILL');
    process.exit(2);
  }, 10 * 60 * 1000);
  try {
    const origin = child('origin', certs);
    children.push(origin);
    const { port } = await origin.ready;
    const dec = child('engine', { dir, decrypt: true, port, ca: certs.ca });
    const plain = child('engine', { dir, decrypt: false, port, ca: certs.ca });
    children.push(dec, plain);
    const decInfo = await dec.ready;
    const plainInfo = await plain.ready;
    const decCa = fs.readFileSync(decInfo.caPath, 'utf8');
    const trustBoth = [decCa, certs.ca];
    for (let i = 0; i < 20; i++) {
      await firstByte(decInfo.proxyPort, port, trustBoth, '/warm');
      await firstByte(plainInfo.proxyPort, port, trustBoth, '/warm');
    }
    const t = { newHost: [], reused: [], tunnel: [] };
    for (let i = 0; i < PAGES; i++) {
      await dec.ask('forget');
      t.newHost.push(await firstByte(decInfo.proxyPort, port, trustBoth, `/p${i}`));
      t.reused.push(await firstByte(decInfo.proxyPort, port, trustBoth, `/p${i}`));
      t.tunnel.push(await firstByte(plainInfo.proxyPort, port, trustBoth, `/p${i}`));
    }

    // Leaves for many new names at once, as a page that names many hosts
    // asks for them: issued side by side off the event loop, against the
    // same leaves made one after another with contexts read from PEM (the
    // way every leaf was made before).
    const { LeafIssuer } = require(path.join(ENGINE_DIR, 'leafissuer.cjs'));
    const caKeyPem = fs.readFileSync(decInfo.keyPath, 'utf8');
    const issuer = new LeafIssuer({ caCertPem: decCa, caKeyPem });
    await issuer.prepare('warm.example');
    const l0 = process.hrtime.bigint();
    await Promise.all(Array.from({ length: LEAVES }, (_, i) => issuer.prepare(`host${i}.example`)));
    const leavesMs = Number(process.hrtime.bigint() - l0) / 1e6;
    const serial = new LeafIssuer({ caCertPem: decCa, caKeyPem });
    const s0 = process.hrtime.bigint();
    for (let i = 0; i < LEAVES; i++) {
      const leaf = serial.issue(`serial${i}.example`);
      tls.createSecureContext({ key: leaf.keyPem, cert: leaf.certPem });
    }
    const serialMs = Number(process.hrtime.bigint() - s0) / 1e6;

    const bytes = MB * 1024 * 1024;
    const thr = { dec: [], plain: [] };
    const cpu = { dec: [], plain: [] };
    const loadBefore = fs.readFileSync('/proc/loadavg', 'utf8').trim();
    // The engine's CPU per MB moved, as it took one bulk transfer.
    const timed = async (engine, proxyPort, kind) => {
      const c0 = cpuSeconds(engine.process.pid);
      thr[kind].push(await bulk(proxyPort, port, trustBoth, bytes));
      cpu[kind].push(((cpuSeconds(engine.process.pid) - c0) * 1000) / (bytes / 1e6));
    };
    for (let i = 0; i < 3; i++) {
      await timed(plain, plainInfo.proxyPort, 'plain');
      await timed(dec, decInfo.proxyPort, 'dec');
    }
    const loadAfter = fs.readFileSync('/proc/loadavg', 'utf8').trim();
    const f = (x) => x.toFixed(2).padStart(7);
    console.log(`time to first byte of a small page over a new connection, median of ${PAGES} (ms):`);
    console.log(`  undecrypted tunnel            ${f(median(t.tunnel))}`);
    console.log(`  decrypted, reused host        ${f(median(t.reused))}   ratio ${(median(t.reused) / median(t.tunnel)).toFixed(2)}`);
    console.log(`  decrypted, new host (leaf)    ${f(median(t.newHost))}   ratio ${(median(t.newHost) / median(t.tunnel)).toFixed(2)}`);
    console.log(`leaf certificates for ${LEAVES} new host names: ${leavesMs.toFixed(0)} ms in total ` +
      `(one after another with PEM contexts: ${serialMs.toFixed(0)} ms; ratio ${(leavesMs / serialMs).toFixed(2)})`);
    console.log(`bulk body that is not HTML, ${MB} MiB each, one round after another (load average ${loadBefore} before, ${loadAfter} after):`);
    for (let i = 0; i < thr.dec.length; i++) {
      console.log(`  round ${i + 1}: undecrypted tunnel ${thr.plain[i].toFixed(0)} MB/s (engine CPU ${cpu.plain[i].toFixed(2)} ms/MB)   ` +
        `decrypted ${thr.dec[i].toFixed(0)} MB/s (engine CPU ${cpu.dec[i].toFixed(2)} ms/MB)   ratio ${(thr.dec[i] / thr.plain[i]).toFixed(2)}`);
    }
    const best = (xs) => Math.max(...xs);
    console.log(`decrypted connection, bulk body that is not HTML, ${MB} MiB, best of 3 (MB/s): ` +
      `undecrypted tunnel ${best(thr.plain).toFixed(0)}   decrypted ${best(thr.dec).toFixed(0)}   ` +
      `ratio ${(best(thr.dec) / best(thr.plain)).toFixed(2)}`);
  } finally {
    clearTimeout(watchdog);
    for (const c of children) c.process.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const role = args.indexOf('--role');
if (role >= 0) {
  const options = JSON.parse(args[role + 2]);
  if (args[role + 1] === 'origin') serveOrigin(options);
  else runEngine(options).catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  main().then(() => process.exit(0), (err) => {
    console.error(err);
    process.exit(1);
  });
}
