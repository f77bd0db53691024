'use strict';
// What finding a client's application costs, and whether the cost follows
// the number of sockets on the machine. Two parts, each run with the socket
// table holding every count given by --sockets:
//   1. one lookup in place: the native lookup (the kernel asked for the one
//      socket) against the /proc path (the socket table read and searched),
//      for a peer seen before and for a new one;
//   2. new connections through whole engines (one 1 kB GET per connection,
//      1 and 50 clients): this tree's engine with and without its native
//      lookup, an older engine given by --baseline, and Privoxy as a peer.
// Everything runs on 127.0.0.1 and stops by itself.
//
//   node bench/engine/peer-lookup.cjs [--sockets 200,10000] [--requests 3000]
//        [--baseline path/to/engine.cjs] [--addon path/to/peerlookup.node]

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const root = path.join(__dirname, '..', '..');
const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};
const SOCKET_COUNTS = opt('sockets', '200,10000').split(',').map(Number);
const REQUESTS = Number(opt('requests', 3000));
const SCRIPT = path.join(root, 'engine', 'engine.cjs');
const BASELINE = opt('baseline', null);
const ADDON = path.resolve(opt('addon', path.join(root, 'build', 'OvelixHalvon.app', 'Contents', 'Resources', 'peerlookup.node')));
const TOKEN = 'bench'.repeat(14) + 'xx';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-peer-bench-'));
const children = new Set();
process.on('exit', () => {
  for (const c of children) { try { c.kill('SIGKILL'); } catch { /* gone */ } }
  fs.rmSync(work, { recursive: true, force: true });
});

const { createPeerLookup } = require(path.join(root, 'engine', 'peer.cjs'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const which = (name) => { try { return execFileSync('which', [name], { env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin' } }).toString().trim(); } catch { return null; } };

function run(file, argv, opts = {}) {
  const child = spawn(file, argv, { stdio: ['pipe', 'pipe', 'ignore'], ...opts });
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}
async function waitPort(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((r) => { const s = net.connect(port, '127.0.0.1', () => { s.destroy(); r(true); }); s.on('error', () => r(false)); });
    if (ok) return;
    await sleep(25);
  }
  throw new Error(`port ${port} never opened`);
}

// Idle loopback connections held by another process, both ends.
async function holdSockets(count) {
  const code = `
    const net = require('node:net');
    const server = net.createServer(() => {});
    server.listen(0, '127.0.0.1', async () => {
      for (let i = 0; i < ${count}; i++) {
        await new Promise((r) => { const s = net.connect(server.address().port, '127.0.0.1', r); s.on('error', r); });
      }
      process.stdout.write('ready\\n');
    });
    process.stdin.resume();`;
  const child = run(process.execPath, ['-e', code]);
  await new Promise((r) => child.stdout.once('data', r));
  return () => new Promise((r) => { child.once('exit', r); child.kill('SIGKILL'); });
}

function tcpSocketCount() {
  return fs.readFileSync('/proc/net/tcp', 'latin1').split('\n').length - 2;
}

// ---- part 1: one lookup in place
async function lookupCost() {
  const accepted = [];
  const server = net.createServer((s) => accepted.push(s));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const clients = [];
  const connectFrom = async () => {
    const child = run(process.execPath, ['-e', `require('node:net').connect(${server.address().port}, '127.0.0.1'); process.stdin.resume();`]);
    clients.push(child);
    const before = accepted.length;
    while (accepted.length === before) await sleep(5);
    return accepted[accepted.length - 1];
  };
  const socket = await connectFrom();
  const rows = {};
  for (const [name, file] of [['native', ADDON], ['/proc', null]]) {
    const lookup = createPeerLookup(file);
    if (file && !lookup.native) throw new Error(`the native lookup did not load from ${file}`);
    // A new peer: every process is a candidate.
    const fresh = await connectFrom();
    fresh.ovelixAcceptedAt = performance.now();
    let t = performance.now();
    const exe = lookup.executableOf(fresh);
    const coldMs = performance.now() - t;
    if (!exe) throw new Error(`${name}: the new peer was not found`);
    // A peer seen before, as each new connection of a browser is.
    lookup.executableOf(socket);
    const rounds = 300;
    t = performance.now();
    for (let i = 0; i < rounds; i++) {
      socket.ovelixAcceptedAt = performance.now(); // a new connection each time
      if (!lookup.executableOf(socket)) throw new Error(`${name}: the peer was not found`);
    }
    rows[name] = { warmUs: ((performance.now() - t) / rounds) * 1000, coldMs };
  }
  for (const c of clients) c.kill('SIGKILL');
  for (const s of accepted) s.destroy();
  server.close();
  return rows;
}

// ---- part 2: new connections through engines
async function startOrigin() {
  const port = await freePort();
  const nginx = which('nginx');
  if (nginx) {
    const dir = path.join(work, 'www');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, '1k'), Buffer.alloc(1024, 0x61));
    const conf = path.join(work, 'nginx.conf');
    fs.writeFileSync(conf, `daemon off; worker_processes 2; pid ${work}/nginx.pid; error_log ${work}/nginx.err;
events { worker_connections 4096; }
http { access_log off; client_body_temp_path ${work}; proxy_temp_path ${work};
  fastcgi_temp_path ${work}; uwsgi_temp_path ${work}; scgi_temp_path ${work};
  server { listen 127.0.0.1:${port}; root ${dir}; } }\n`);
    run(nginx, ['-c', conf, '-p', work]);
    await waitPort(port);
    return { port, kind: 'nginx' };
  }
  const body = Buffer.alloc(1024, 0x61);
  const server = http.createServer((req, res) => res.end(body));
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  server.unref();
  return { port, kind: 'node' };
}

async function startPrivoxy() {
  const privoxy = which('privoxy');
  if (!privoxy) return null;
  const port = await freePort();
  const conf = path.join(work, 'privoxy.conf');
  fs.writeFileSync(conf, `listen-address 127.0.0.1:${port}\nconfdir /etc/privoxy\nlogdir ${work}\nmax-client-connections 512\n`);
  run(privoxy, ['--no-daemon', conf]);
  await waitPort(port);
  return { port, stop: () => {} };
}

function control(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers: { 'x-ovelix-token': TOKEN }, agent: false }, (res) => {
      let b = '';
      res.on('data', (c) => { b += c; });
      res.on('end', () => resolve(JSON.parse(b)));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function startEngine(script, env) {
  const proxyPort = await freePort();
  const dataDir = fs.mkdtempSync(path.join(work, 'engine-'));
  const child = run(process.execPath, [script], {
    env: { OVELIX_DATA_DIR: dataDir, OVELIX_TOKEN: TOKEN, OVELIX_PROXY_PORT: String(proxyPort), HOME: os.tmpdir(), PATH: '/usr/bin:/bin', ...env },
  });
  const controlPort = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (c) => {
      buf += c;
      if (!buf.includes('\n')) return;
      const ev = JSON.parse(buf.split('\n')[0]);
      if (ev.event !== 'ready') reject(new Error(buf));
      else resolve(ev.controlPort);
    });
  });
  await control(controlPort, 'PUT', '/config', JSON.stringify({ enabled: true, autoUpdateHours: 0, lists: [], userRules: '||bench-blocked.example^' }));
  for (let i = 0; i < 200; i++) {
    const s = await control(controlPort, 'GET', '/state');
    if (!s.updating && s.filters.networkFilters > 0) break;
    await sleep(25);
  }
  return { port: proxyPort, stop: () => new Promise((r) => { child.once('exit', r); child.kill('SIGTERM'); }) };
}

// `clients` loops, each opening a new connection per GET until the shared
// count is used up.
async function load(proxyPort, origin, clients, requests = REQUESTS) {
  const agent = new http.Agent({ keepAlive: false, maxSockets: clients });
  const latencies = [];
  let left = requests;
  let failed = 0;
  const one = () => new Promise((resolve) => {
    const t = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port: proxyPort, path: `http://127.0.0.1:${origin}/1k`, headers: { host: `127.0.0.1:${origin}` }, agent }, (res) => {
      res.on('data', () => {});
      res.on('end', () => {
        if (res.statusCode !== 200) failed++;
        latencies.push(Number(process.hrtime.bigint() - t) / 1e6);
        resolve();
      });
    });
    req.on('error', () => { failed++; resolve(); });
  });
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: clients }, async () => {
    while (left > 0) { left--; await one(); }
  }));
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  agent.destroy();
  latencies.sort((a, b) => a - b);
  const q = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] || NaN;
  return { rps: latencies.length / secs, p50: q(0.5), p99: q(0.99), failed };
}

async function main() {
  const origin = await startOrigin();
  const privoxy = await startPrivoxy();
  const proxies = [
    ['engine', () => startEngine(SCRIPT, { OVELIX_PEER_ADDON: ADDON })],
    ['engine, /proc', () => startEngine(SCRIPT, { OVELIX_PEER_ADDON: path.join(work, 'absent.node') })],
  ];
  if (BASELINE) proxies.push(['baseline', () => startEngine(path.resolve(BASELINE), {})]);
  if (privoxy) proxies.push(['privoxy', async () => privoxy]);
  console.log(`origin: ${origin.kind}; ${REQUESTS} GETs of 1 kB per row, a new connection for each`);

  const results = [];
  for (const count of SOCKET_COUNTS) {
    const release = await holdSockets(count);
    const tableRows = tcpSocketCount();
    const cost = await lookupCost();
    console.log(`\n${count} held connections (${tableRows} rows in /proc/net/tcp)`);
    for (const [name, r] of Object.entries(cost)) {
      console.log(`  lookup ${name.padEnd(6)}: known peer ${r.warmUs.toFixed(1).padStart(8)} us, new peer ${r.coldMs.toFixed(2).padStart(7)} ms`);
    }
    const row = { count, cost, rps: {} };
    for (const clients of [1, 50]) {
      const line = [];
      for (const [name, start] of proxies) {
        const proxy = await start();
        await load(proxy.port, origin.port, clients, Math.ceil(REQUESTS / 10)); // warm-up
        const r = await load(proxy.port, origin.port, clients);
        if (proxy.stop) await proxy.stop();
        row.rps[`${name}/${clients}`] = r.rps;
        line.push(`${name} ${r.rps.toFixed(0)} rps p50 ${r.p50.toFixed(2)} p99 ${r.p99.toFixed(2)} ms${r.failed ? ` (${r.failed} failed)` : ''}`);
      }
      console.log(`  ${String(clients).padStart(2)} clients: ${line.join(' | ')}`);
      const e = row.rps[`engine/${clients}`];
      const ratios = proxies.slice(1).map(([name]) => `${(e / row.rps[`${name}/${clients}`]).toFixed(2)}x ${name}`);
      console.log(`              engine = ${ratios.join(', ')}`);
    }
    results.push(row);
    await release();
  }
  if (results.length > 1) {
    const [a, b] = [results[0], results[results.length - 1]];
    console.log(`\nfrom ${a.count} to ${b.count} held connections, new-connection rps keeps:`);
    for (const key of Object.keys(a.rps)) console.log(`  ${key.padEnd(18)} ${(b.rps[key] / a.rps[key]).toFixed(2)} of its rate`);
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
