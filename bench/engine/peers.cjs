'use strict';
// What the engine benchmarks measure against and with: a native origin
// (nginx when installed, else a Node server), Privoxy as a peer proxy, a
// process holding idle loopback connections so the socket table is big, a
// GET load of many clients, and the engine's control requests. Every process
// started here ends when the benchmark does.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const children = new Set();
process.on('exit', () => {
  // nginx's master ends its workers on SIGTERM; killed outright it leaves them running.
  for (const c of children) { try { c.kill(c.ovelixGentle ? 'SIGTERM' : 'SIGKILL'); } catch { /* gone */ } }
});

// A child that is ended with the benchmark.
function track(child, { gentle = false } = {}) {
  child.ovelixGentle = gentle;
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function which(name) {
  try {
    return execFileSync('which', [name], { env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin' } }).toString().trim();
  } catch {
    return null;
  }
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

// Serves /1k and /100k from `work`. Resolves with { port, kind }.
async function startOrigin(work) {
  const dir = path.join(work, 'www');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, '1k'), Buffer.alloc(1024, 0x61));
  fs.writeFileSync(path.join(dir, '100k'), Buffer.alloc(100 * 1024, 0x62));
  const port = await freePort();
  const nginx = which('nginx');
  if (nginx) {
    const conf = path.join(work, 'nginx.conf');
    fs.writeFileSync(conf, `daemon off; worker_processes 2; pid ${work}/nginx.pid; error_log ${work}/nginx.err;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 100000; client_body_temp_path ${work}; proxy_temp_path ${work};
  fastcgi_temp_path ${work}; uwsgi_temp_path ${work}; scgi_temp_path ${work};
  server { listen 127.0.0.1:${port}; root ${dir}; } }\n`);
    track(spawn(nginx, ['-c', conf, '-p', work], { stdio: 'ignore' }), { gentle: true });
    await waitPort(port);
    return { port, kind: 'nginx' };
  }
  const bodies = { '/1k': fs.readFileSync(path.join(dir, '1k')), '/100k': fs.readFileSync(path.join(dir, '100k')) };
  const server = http.createServer((req, res) => {
    const b = bodies[req.url] || Buffer.alloc(0);
    res.writeHead(b.length ? 200 : 404, { 'content-length': b.length });
    res.end(b);
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  server.unref();
  return { port, kind: 'node' };
}

// The pid of the peer process serving a port started here.
const pidsByPort = new Map();
const pidOnPort = (port) => pidsByPort.get(port);

// A process and every process below it.
function processTree(pid) {
  const seen = new Set();
  const visit = (p) => {
    if (seen.has(p)) return;
    seen.add(p);
    try {
      for (const t of fs.readdirSync(`/proc/${p}/task`)) {
        for (const c of fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').split(' ').filter(Boolean)) visit(Number(c));
      }
    } catch {
      // Gone meanwhile.
    }
  };
  visit(pid);
  return [...seen];
}

// Sums `read(pid)` over a process and every process below it (0 for one
// gone meanwhile).
function overTree(pid, read) {
  let total = 0;
  for (const p of processTree(pid)) {
    try {
      total += read(p);
    } catch {
      // Gone meanwhile.
    }
  }
  return total;
}

// CPU time (user and system, milliseconds) of a process and every process
// below it, threads included: a proxy's helpers and Privoxy's threads count.
function cpuMs(pid) {
  return overTree(pid, (p) => {
    const fields = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) * (1000 / 100);
  });
}

// Memory (PSS, MB) of a process and every process below it: pages shared
// between them (the program, a mapped file) are counted once in all.
function pssMb(pid) {
  return overTree(pid, (p) => Number((/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8')) || [0, 0])[1]) / 1024);
}

// Privoxy's port, or null when it is not installed.
async function startPrivoxy(work) {
  const privoxy = which('privoxy');
  if (!privoxy) return null;
  const port = await freePort();
  const conf = path.join(work, 'privoxy.conf');
  const actions = fs.existsSync('/etc/privoxy/default.action') ? 'actionsfile /etc/privoxy/default.action\nfilterfile /etc/privoxy/default.filter\n' : '';
  fs.writeFileSync(conf, `listen-address 127.0.0.1:${port}\nconfdir /etc/privoxy\n${actions}logdir ${work}\nmax-client-connections 512\nkeep-alive-timeout 30\nconnection-sharing 1\n`);
  const child = track(spawn(privoxy, ['--no-daemon', conf], { stdio: 'ignore' }));
  pidsByPort.set(port, child.pid);
  await waitPort(port);
  return port;
}

// Holds `count` idle loopback connections open in another process (as the
// machine's other programs would), so the socket table is big. Resolves with
// a function that lets them go.
async function holdSockets(count) {
  const holder = path.join(__dirname, '..', '..', 'engine', 'test', 'holdsockets.cjs');
  const child = track(spawn(process.execPath, [holder, String(count)], { stdio: ['pipe', 'pipe', 'ignore'] }));
  await new Promise((r) => child.stdout.once('data', r));
  return () => new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) return r();
    child.once('exit', r);
    return child.kill('SIGKILL');
  });
}

// `requests` GETs of /<size> from `clients` loops, through the proxy at
// `proxyPort` (0: straight to the origin), each on a new connection unless
// `keepAlive`. Resolves with { rps, p50, p99, failed }.
async function load({ proxyPort, origin, size = '1k', keepAlive = false, clients, requests }) {
  const agent = new http.Agent({ keepAlive, maxSockets: clients });
  const url = `http://127.0.0.1:${origin}/${size}`;
  const latencies = [];
  let left = requests;
  let failed = 0;
  const one = () => new Promise((resolve) => {
    const t = process.hrtime.bigint();
    const opts = proxyPort
      ? { host: '127.0.0.1', port: proxyPort, path: url, headers: { host: `127.0.0.1:${origin}` }, agent }
      : { host: '127.0.0.1', port: origin, path: `/${size}`, agent };
    const req = http.get(opts, (res) => {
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

// The same load from wrk (a native load generator, when installed), so the
// client is not what limits the many-client rows: a Node client spends a
// whole core on 20,000 requests a second, about what the proxies serve.
// Runs for `seconds`; `clients` connections over up to `threads` threads.
// Four: with two, wrk itself was the limit of the direct rows with a new
// connection per request (both its threads busy at 30,000 requests a
// second, 47,000 with four), and close to it through the proxies.
// Resolves with { rps, p50, p99, failed, requests }, or null without wrk.
const WRK = which('wrk');
function wrkLoad({ proxyPort, origin, size = '1k', keepAlive = false, clients, seconds = 3, threads = 4, work }) {
  if (!WRK) return Promise.resolve(null);
  const target = proxyPort ? `http://127.0.0.1:${origin}/${size}` : `/${size}`;
  const script = path.join(work, `wrk-${process.pid}.lua`);
  // wrk opens a new connection when an answer says the connection closes.
  fs.writeFileSync(script, `wrk.headers["Host"] = "127.0.0.1:${origin}"
${keepAlive ? '' : 'wrk.headers["Connection"] = "close"\n'}local req = wrk.format("GET", "${target}")
request = function() return req end
`);
  const t = Math.max(1, Math.min(threads, clients));
  const url = `http://127.0.0.1:${proxyPort || origin}/`;
  return new Promise((resolve, reject) => {
    const child = track(spawn(WRK, [`-t${t}`, `-c${clients}`, `-d${seconds}s`, '--latency', '-s', script, url], { stdio: ['ignore', 'pipe', 'pipe'] }));
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { out += c; });
    child.once('exit', (code) => {
      const rps = Number((out.match(/Requests\/sec:\s+([0-9.]+)/) || [])[1]);
      if (code !== 0 || !Number.isFinite(rps)) return reject(new Error(`wrk failed: ${out}`));
      const ms = (label) => {
        const m = out.match(new RegExp(`^\\s+${label}%\\s+([0-9.]+)(us|ms|s)\\s*$`, 'm'));
        if (!m) return NaN;
        return Number(m[1]) * ({ us: 0.001, ms: 1, s: 1000 })[m[2]];
      };
      const errors = (out.match(/Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/) || []).slice(1).map(Number);
      const non2xx = Number((out.match(/Non-2xx or 3xx responses: (\d+)/) || [])[1] || 0);
      // A read error is how wrk counts a connection the server closed as
      // asked (Connection: close), so only the others count as failures.
      const failed = non2xx + (errors[0] || 0) + (errors[2] || 0) + (errors[3] || 0);
      const requests = Number((out.match(/(\d+) requests in/) || [])[1]);
      return resolve({ rps, p50: ms(50), p99: ms(99), failed, requests });
    });
  });
}

// One control request with the engine's token; resolves with the JSON answer.
function control(port, token, method, p, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers: { 'x-ovelix-token': token }, agent: false }, (res) => {
      let b = '';
      res.on('data', (c) => { b += c; });
      res.on('end', () => resolve(JSON.parse(b)));
    });
    req.on('error', reject);
    req.end(body);
  });
}

module.exports = { track, sleep, which, freePort, waitPort, startOrigin, startPrivoxy, pidOnPort, cpuMs, pssMb, holdSockets, load, wrkLoad, control };
