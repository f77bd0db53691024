'use strict';
// Plain-HTTP GETs through the engine, through Privoxy (a peer proxy) and
// straight from a native server, all in one run with the six shared filter
// lists loaded and the socket table holding a few thousand sockets; the
// memory (PSS summed over every process of each proxy) idle, at its highest
// under the 50-client load and 60 s after the load; then how long the
// engine's event loop stalls while a one-rule change and a list update
// apply, and the time from launch to ready with cached lists. Everything
// runs on 127.0.0.1 and stops by itself.
//
//   node bench/engine/plain-http.cjs [--seconds 2] [--repeats 3] [--sockets 3000] [--launches 3] [--no-load]
//        [--after 60] [--node-client [--requests 2000]] [--engine path/to/engine.cjs]
//        [--node-args "--cpu-prof --cpu-prof-dir=/tmp/prof"] [--baseline path/to/other/engine.cjs ...] [--clients 1]
//
// Each --baseline names another engine (an older tree's engine.cjs, with its
// own node_modules and native addon beside it) that serves beside this one
// in the same run, named baseline, baseline2, ...; its rows are given as
// ratios to this engine's. --clients keeps only the rows of that many
// clients.
//
// The GET load comes from wrk when it is installed (else, or with
// --node-client, from a Node client in this process): each subject (direct,
// engine, Privoxy) runs in turn, --repeats times, and the medians are given,
// with the CPU time each proxy spent per request.
//
// The machine's load average is printed at the start and the end: on a
// shared machine compare figures only within one run. Launch and stall
// figures are taken several times; the median and the best are given.
//
// Privoxy, nginx and wrk are benchmark-only tools (apt-get install privoxy
// nginx-light wrk); without Privoxy its rows are skipped, without nginx the
// baseline is a Node server.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const peers = require('./peers.cjs');

const { track, sleep, freePort, holdSockets, pssMb } = peers;

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};
const REQUESTS = Number(opt('requests', 2000));
const SOCKETS = Number(opt('sockets', 3000));
const LAUNCHES = Math.max(1, Number(opt('launches', 3)));
const NO_LOAD = args.includes('--no-load');
const SECONDS = Number(opt('seconds', 2));
const REPEATS = Math.max(1, Number(opt('repeats', 3)));
// How long after the load the memory is read again.
const AFTER_S = Number(opt('after', 60));
// A native load generator when installed: a Node client spends a core on
// about the requests a second the proxies serve, and would measure itself.
const WRK = !args.includes('--node-client') && peers.which('wrk');
const NODE_ARGS = (opt('node-args', '') || '').split(' ').filter(Boolean);
const BASELINES = args.flatMap((a, i) => (a === '--baseline' && args[i + 1] ? [path.resolve(args[i + 1])] : []));
const CLIENTS = opt('clients') === undefined ? [1, 50] : [Number(opt('clients'))];
// The built bundle's copy by default: it has the native peer lookup beside
// it, which the source folder lacks (without it every new connection reads
// the socket table).
const BUILT = path.join(__dirname, '..', '..', 'build', 'OvelixHalvon.app', 'Contents', 'Resources', 'engine.cjs');
const SCRIPT = path.resolve(opt('engine', fs.existsSync(BUILT) ? BUILT : path.join(__dirname, '..', '..', 'engine', 'engine.cjs')));
const LISTS = ['/work/shared/data/filter-lists', path.join(__dirname, '..', '..', '..', 'shared', 'data', 'filter-lists')]
  .find((d) => fs.existsSync(d));
const TOKEN = 'bench'.repeat(14) + 'xx';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-bench-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const loadAverage = () => os.loadavg().map((x) => x.toFixed(2)).join(', ');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

function startEngine(dataDir, proxyPort, script = SCRIPT) {
  const t0 = process.hrtime.bigint();
  const child = spawn(process.execPath, [...NODE_ARGS, script], {
    env: { OVELIX_DATA_DIR: dataDir, OVELIX_TOKEN: TOKEN, OVELIX_PROXY_PORT: String(proxyPort), HOME: os.tmpdir(), PATH: '/usr/bin:/bin' },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  track(child);
  return new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (c) => {
      buf += c;
      if (buf.includes('\n')) {
        const ev = JSON.parse(buf.split('\n')[0]);
        if (ev.event !== 'ready') return reject(new Error(buf));
        return resolve({ child, controlPort: ev.controlPort, readyMs: Number(process.hrtime.bigint() - t0) / 1e6 });
      }
      return undefined;
    });
  });
}

// How long this machine takes to start Node and hear from it: the floor
// under any launch of the engine, measured the same way.
function bareNodeMs() {
  const t0 = process.hrtime.bigint();
  const child = spawn(process.execPath, ['-e', 'process.stdout.write("up\\n")'], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve) => child.stdout.once('data', () => resolve(Number(process.hrtime.bigint() - t0) / 1e6)));
}

const control = (port, method, p, body) => peers.control(port, TOKEN, method, p, body);
async function settled(port, pred = () => true) {
  for (let i = 0; i < 2400; i++) {
    const s = await control(port, 'GET', '/state');
    if (!s.updating && pred(s)) return s;
    await sleep(50);
  }
  throw new Error('engine did not settle');
}

// ---- load: `clients` loops, each GETs until the shared count is used up
const load = (o) => peers.load({ requests: REQUESTS, ...o });

async function stallDuring(proxyPort, origin, action) {
  let worst = 0;
  let running = true;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const probe = (async () => {
    while (running) {
      const t = process.hrtime.bigint();
      await new Promise((resolve) => {
        http.get({ host: '127.0.0.1', port: proxyPort, path: `http://127.0.0.1:${origin}/1k`, agent }, (res) => {
          res.resume();
          res.on('end', resolve);
        }).on('error', resolve);
      });
      worst = Math.max(worst, Number(process.hrtime.bigint() - t) / 1e6);
      await sleep(2);
    }
  })();
  await action();
  running = false;
  await probe;
  agent.destroy();
  return worst;
}

async function main() {
  if (!LISTS) throw new Error('the shared filter lists are missing');
  const listFiles = fs.readdirSync(LISTS).filter((f) => f.endsWith('.txt')).sort();
  const origin = await peers.startOrigin(work);
  const privoxy = await peers.startPrivoxy(work);
  const dataDir = path.join(work, 'engine');
  const proxyPort = await freePort();
  const lists = listFiles.map((f) => ({ id: f.replace(/\.txt$/, ''), url: `file://${path.join(LISTS, f)}`, category: 'ads' }));
  const config = { enabled: true, autoUpdateHours: 0, lists, userRules: '||bench-blocked.example^' };

  console.log(`load average at start: ${loadAverage()} (${os.cpus().length} cores)`);
  // First launch: downloads (reads) and builds; the later ones are measured.
  let engine = await startEngine(dataDir, proxyPort);
  await control(engine.controlPort, 'PUT', '/config', JSON.stringify(config));
  const first = await settled(engine.controlPort, (s) => s.filters.networkFilters > 0);
  const launches = [];
  const bare = [];
  for (let i = 0; i < LAUNCHES; i++) {
    bare.push(await bareNodeMs());
    engine.child.kill('SIGTERM');
    await new Promise((r) => engine.child.once('exit', r));
    engine = await startEngine(dataDir, proxyPort);
    const atReady = await control(engine.controlPort, 'GET', '/state');
    launches.push({ ms: engine.readyMs, rules: atReady.filters.networkFilters });
  }
  await control(engine.controlPort, 'PUT', '/config', JSON.stringify(config));
  await settled(engine.controlPort);
  // The other engines, each with a data folder and port of its own.
  const others = [];
  for (const [i, script] of BASELINES.entries()) {
    const port = await freePort();
    const other = await startEngine(path.join(work, `baseline${i + 1}`), port, script);
    await control(other.controlPort, 'PUT', '/config', JSON.stringify(config));
    await settled(other.controlPort, (s) => s.filters.networkFilters > 0);
    others.push({ name: i ? `baseline${i + 1}` : 'baseline', script, port, ...other });
  }

  console.log(`lists: ${listFiles.length} (${first.filters.networkFilters} network, ${first.filters.cosmeticFilters} cosmetic rules)`);
  console.log(`engine: ${SCRIPT} (native peer lookup beside it: ${fs.existsSync(path.join(path.dirname(SCRIPT), 'peerlookup.node')) ? 'yes' : 'no'})`);
  for (const o of others) console.log(`${o.name}: ${o.script}`);
  console.log(`origin: ${origin.kind}; privoxy: ${privoxy ? 'yes' : 'not installed'}; socket table: ${SOCKETS} extra connections`);
  const readyTimes = launches.map((l) => l.ms);
  console.log(`launch to ready with cached lists: median ${median(readyTimes).toFixed(0)} ms, best ${Math.min(...readyTimes).toFixed(0)} ms ` +
    `(${readyTimes.map((x) => x.toFixed(0)).join(', ')}); rules in force at ready: ${launches.map((l) => l.rules).join(', ')}; ` +
    `bare Node start on this machine: median ${median(bare).toFixed(0)} ms, best ${Math.min(...bare).toFixed(0)} ms`);

  const release = NO_LOAD ? () => {} : await holdSockets(SOCKETS);
  const subjects = [['direct', 0], ['engine', proxyPort], ...others.map((o) => [o.name, o.port]), ...(privoxy ? [['privoxy', privoxy]] : [])];
  // CPU time per request of a proxy's processes (the engine's helpers and
  // Privoxy's threads included): how much work each does for one request,
  // whatever number of cores it spreads over.
  const cpuPid = { engine: engine.child.pid, privoxy: privoxy && peers.pidOnPort(privoxy) };
  for (const o of others) cpuPid[o.name] = o.child.pid;
  // Memory of each proxy: idle now (the engine ready with its lists and
  // settled), the highest seen while 50 clients load it, and after the load.
  const memory = {};
  await sleep(5000);
  for (const name of Object.keys(cpuPid)) if (cpuPid[name]) memory[name] = { idle: pssMb(cpuPid[name]), load: 0, after: NaN };
  const measure = async (name, port, o) => {
    const pid = cpuPid[name];
    const before = pid ? peers.cpuMs(pid) : 0;
    const sampler = pid && o.clients === 50
      ? setInterval(() => { memory[name].load = Math.max(memory[name].load, pssMb(pid)); }, 200) : null;
    const r = WRK ? await peers.wrkLoad({ ...o, proxyPort: port, seconds: SECONDS, work }) : await load({ ...o, proxyPort: port });
    if (sampler) clearInterval(sampler);
    const requests = WRK ? r.requests : REQUESTS;
    if (pid) r.cpuUs = ((peers.cpuMs(pid) - before) * 1000) / requests;
    return r;
  };
  // Each proxy serves some thousands of requests first, so the engine's
  // figures are those of its compiled code (as in a long run), not of its
  // first requests; with the proxy port spread over helper processes each
  // of them needs its own. Every subject gets the same.
  for (const [, port] of NO_LOAD ? [] : subjects) {
    for (const size of ['1k', '100k']) {
      for (const keepAlive of [true, false]) {
        const o = { proxyPort: port, origin: origin.port, size, keepAlive, clients: 50 };
        if (WRK) await peers.wrkLoad({ ...o, seconds: 1, work });
        else await load({ ...o, requests: 1500 });
      }
    }
  }
  console.log(`load generator: ${WRK ? `wrk, ${SECONDS} s a run` : `Node, ${REQUESTS} requests a run`}; median of ${REPEATS} runs a subject, taken in turn`);
  const rows = [];
  for (const size of NO_LOAD ? [] : ['1k', '100k']) {
    for (const keepAlive of [true, false]) {
      for (const clients of CLIENTS) {
        const o = { origin: origin.port, size, keepAlive, clients };
        const runs = Object.fromEntries(subjects.map(([name]) => [name, []]));
        for (let i = 0; i < REPEATS; i++) {
          for (const [name, port] of subjects) runs[name].push(await measure(name, port, o));
        }
        const row = { size, keepAlive, clients };
        for (const [name] of subjects) {
          const rs = runs[name];
          const pick = (k) => median(rs.map((r) => r[k]).filter((x) => x !== undefined));
          row[name] = { rps: pick('rps'), p50: pick('p50'), p99: pick('p99'), cpuUs: pick('cpuUs'), failed: rs.reduce((a, r) => a + r.failed, 0) };
        }
        rows.push(row);
        const f = (r) => (r ? `${r.rps.toFixed(0).padStart(6)} rps p50 ${r.p50.toFixed(2)} p99 ${r.p99.toFixed(2)} ms` +
          `${Number.isFinite(r.cpuUs) ? ` cpu ${r.cpuUs.toFixed(0)} µs/req` : ''}${r.failed ? ` (${r.failed} failed)` : ''}` : '   -');
        console.log(`${size.padEnd(4)} ${keepAlive ? 'keep-alive' : 'close     '} ${String(clients).padStart(2)} clients | direct ${f(row.direct)} | engine ${f(row.engine)} ` +
          `(${(row.engine.rps / row.direct.rps).toFixed(2)} of direct${row.privoxy ? `, ${(row.engine.rps / row.privoxy.rps).toFixed(2)} of privoxy` +
          `, p50 ${(row.engine.p50 / row.privoxy.p50).toFixed(2)} and p99 ${(row.engine.p99 / row.privoxy.p99).toFixed(2)} of privoxy's` +
          `${Number.isFinite(row.engine.cpuUs) && Number.isFinite(row.privoxy.cpuUs) ? `, cpu ${(row.engine.cpuUs / row.privoxy.cpuUs).toFixed(2)} of privoxy's` : ''}` : ''}) | privoxy ${f(row.privoxy)}`);
        for (const o of others) {
          const b = row[o.name];
          console.log(`     ${o.name}: ${f(b)} (engine: ${(row.engine.rps / b.rps).toFixed(2)} of its rps, p50 ${(row.engine.p50 / b.p50).toFixed(2)} and p99 ` +
            `${(row.engine.p99 / b.p99).toFixed(2)} of its${row.privoxy ? `; it: ${(b.rps / row.privoxy.rps).toFixed(2)} of privoxy's rps, p99 ${(b.p99 / row.privoxy.p99).toFixed(2)} of privoxy's` : ''})`);
        }
      }
    }
  }
  await release();
  if (!NO_LOAD) {
    await sleep(AFTER_S * 1000);
    for (const [name, m] of Object.entries(memory)) m.after = pssMb(cpuPid[name]);
    const mb = (x) => `${x.toFixed(0)} MB`;
    const e = memory.engine;
    const p = memory.privoxy;
    console.log(`memory (PSS, all processes): engine ${mb(e.idle)} idle, ${mb(e.load)} under 50 clients, ${mb(e.after)} ${AFTER_S} s after ` +
      `(${(e.after / e.idle).toFixed(2)} of idle)${p ? ` | privoxy ${mb(p.idle)} idle, ${mb(p.load)} under 50 clients, ${mb(p.after)} ${AFTER_S} s after` : ''}`);
    for (const o of others) {
      const b = memory[o.name];
      console.log(`memory of ${o.name}: ${mb(b.idle)} idle, ${mb(b.load)} under 50 clients, ${mb(b.after)} ${AFTER_S} s after (${(b.after / b.idle).toFixed(2)} of idle)`);
    }
  }

  // Each change is applied twice: a rule added and taken away again, a list
  // grown twice.
  const oneRule = [];
  for (const userRules of ['||bench-blocked.example^\n||one-more.example^', '||bench-blocked.example^']) {
    oneRule.push(await stallDuring(proxyPort, origin.port, async () => {
      await control(engine.controlPort, 'PUT', '/config', JSON.stringify({ ...config, userRules }));
      await settled(engine.controlPort);
    }));
  }
  // A list update: one list's copy changes on disk and is read again.
  const changed = path.join(work, 'changed.txt');
  fs.writeFileSync(changed, fs.readFileSync(path.join(LISTS, listFiles[0])));
  const withCopy = { ...config, lists: [...lists.slice(1), { id: 'changed', url: `file://${changed}`, category: 'ads' }] };
  await control(engine.controlPort, 'PUT', '/config', JSON.stringify(withCopy));
  await settled(engine.controlPort);
  const listUpdate = [];
  for (let i = 0; i < 2; i++) {
    fs.appendFileSync(changed, `\n||bench-update-${i}.example^\n`);
    listUpdate.push(await stallDuring(proxyPort, origin.port, async () => {
      await control(engine.controlPort, 'POST', '/update');
      await settled(engine.controlPort);
    }));
  }
  // The same probe while nothing changes, for as long as a change took:
  // what this machine's load alone costs the probe.
  const quiet = [];
  for (let i = 0; i < 2; i++) quiet.push(await stallDuring(proxyPort, origin.port, () => sleep(3000)));
  const both = (xs) => `${xs.map((x) => x.toFixed(1)).join(' and ')} ms`;
  console.log(`longest proxy answer while a one-rule change applies: ${both(oneRule)}; while a list update applies: ${both(listUpdate)}; ` +
    `while nothing changes (3 s): ${both(quiet)}`);
  console.log(`load average at end: ${loadAverage()}`);
  for (const e of [engine, ...others]) {
    e.child.kill('SIGTERM');
    await new Promise((r) => e.child.once('exit', r));
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
