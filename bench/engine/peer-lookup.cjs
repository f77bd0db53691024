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

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const peers = require('./peers.cjs');

const { track, sleep, freePort, holdSockets } = peers;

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
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const { createPeerLookup } = require(path.join(root, 'engine', 'peer.cjs'));
function run(file, argv, opts = {}) {
  return track(spawn(file, argv, { stdio: ['pipe', 'pipe', 'ignore'], ...opts }));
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
const control = (port, method, p, body) => peers.control(port, TOKEN, method, p, body);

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

// `clients` loops, each opening a new connection per GET of 1 kB until the
// shared count is used up.
const load = (proxyPort, origin, clients, requests = REQUESTS) => peers.load({ proxyPort, origin, clients, requests });

async function main() {
  const origin = await peers.startOrigin(work);
  const privoxyPort = await peers.startPrivoxy(work);
  const privoxy = privoxyPort && { port: privoxyPort };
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
