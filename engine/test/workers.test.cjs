'use strict';
// The proxy port served by helper processes beside the primary: the
// control port answers for all of them at once (counts, log, a change in
// force everywhere before the answer), helpers decrypt, hide elements and
// share the hosts passed through, and the port stays served when helpers die.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { HelperScale, proxyWorkerCount, proxyWorkerLimit } = require('../workers.cjs');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { startEngine, serve, withTimeout, engineBeforeOrigin, tempDir, freePort, TOKEN, WAIT_MS } = require('./support.cjs');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` every 20 ms, at most `ms` long.
async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      // The field after the parenthesised command is the state, then the parent.
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(name));
    } catch {
      // Gone meanwhile.
    }
  }
  return out.sort((a, b) => a - b);
}

const hexPort = (port) => port.toString(16).toUpperCase().padStart(4, '0');

// The processes among `pids` holding the socket listening on 127.0.0.1:port.
function listeners(port, pids) {
  return holders(`0100007F:${hexPort(port)} 00000000:0000 0A`, pids);
}

// The processes among `pids` holding the proxy's end of the connection a
// client here opened from `clientPort`.
function ownerOf(proxyPort, clientPort, pids) {
  return holders(`0100007F:${hexPort(proxyPort)} 0100007F:${hexPort(clientPort)} 01`, pids);
}

// The processes among `pids` holding the socket of the /proc/net/tcp line
// with `ends` (local address, remote address, state).
function holders(ends, pids) {
  const line = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').find((l) => l.includes(ends));
  if (!line) return [];
  const link = `socket:[${line.trim().split(/\s+/)[9]}]`;
  return pids.filter((pid) => {
    try {
      return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
        try {
          return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === link;
        } catch {
          return false;
        }
      });
    } catch {
      return false;
    }
  }).sort((a, b) => a - b);
}

// One GET through the proxy on a connection of its own; resolves with the status.
function proxiedGet(proxyPort, url) {
  return withTimeout(new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port: proxyPort, path: url, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', () => resolve('failed'));
  }), WAIT_MS, `GET ${url}`);
}

// `total` GETs through the proxy from `clients` kept-alive clients, each
// taking the next address as it is answered; resolves with the statuses in
// order (a request that failed is 'failed').
async function keptAliveLoad(t, proxyPort, { total, clients, urlOf, headers }) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: clients });
  t.after(() => agent.destroy());
  let next = 0;
  const statuses = [];
  const one = (i) => new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port: proxyPort, path: urlOf(i), agent, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', () => resolve('failed'));
  });
  await withTimeout(Promise.all(Array.from({ length: clients }, async () => {
    while (next < total) {
      const i = next++;
      statuses[i] = await one(i);
    }
  })), WAIT_MS * 4, 'the load');
  return statuses;
}

test('how many helpers serve the proxy: the environment names it (and then no more come), else one per core but one, at most four and up to five under load', () => {
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const byCores = Math.max(0, Math.min(4, cores - 1));
  const grownByCores = Math.max(0, Math.min(5, cores - 1));
  const cases = [
    [undefined, byCores, grownByCores], ['0', 0, 0], ['1', 1, 1], ['3', 3, 3], ['16', 16, 16], ['99', 16, 16],
    ['', byCores, grownByCores], ['two', byCores, grownByCores], ['-2', byCores, grownByCores], ['123', byCores, grownByCores],
  ];
  for (const [text, count, limit] of cases) {
    const env = text === undefined ? {} : { OVELIX_PROXY_WORKERS: text };
    assert.equal(proxyWorkerCount(env), count, String(text));
    assert.equal(proxyWorkerLimit(env), limit, String(text));
  }
});

test('a helper is added after a second of load on every helper, and those the load no longer needs leave after 20 light seconds, within the bounds', () => {
  // Each step: [ms since the start, the accepting helpers' shares, options, decision expected].
  const scenarios = [
    ['sustained load adds one, and again only after another spell', { base: 2, most: 4 }, [
      [0, [0.8, 0.9]], [500, [0.9, 0.7], {}, 'grow'], [1000, [0.9, 0.9]], [1500, [0.9, 0.9], {}, 'grow'],
    ]],
    ['a single busy report adds nothing, nor do spells broken by a light one', { base: 2, most: 4 }, [
      [0, [1, 1]], [500, [0.5, 0.6]], [1000, [1, 1]], [1400, [1, 1]], [1900, [0.2, 0.2]], [2400, [1, 1]],
    ]],
    ['nothing is weighed while a helper starts; its spell begins after', { base: 2, most: 4 }, [
      [0, [1, 1]], [500, [1, 1], { starting: true }], [1000, [1, 1]], [1500, [1, 1], {}, 'grow'],
    ]],
    ['no more than the most, and none while memory is short', { base: 2, most: 3 }, [
      [0, [1, 1], { roomy: false }], [500, [1, 1], { roomy: false }], [1000, [1, 1]], [1500, [1, 1], {}, 'grow'],
      [2000, [1, 1, 1]], [2500, [1, 1, 1]], [9000, [1, 1, 1]],
    ]],
    ['20 light seconds let the helpers go, and 20 more the next, never below the base', { base: 2, most: 5 }, [
      [0, [0.1, 0.2, 0.1, 0.3]], [19999, [0.1, 0.2, 0.1, 0.3]], [20000, [0.1, 0.2, 0.1, 0.3], {}, 'shrink'],
      [20500, [0.1, 0.1, 0.1]], [40500, [0.1, 0.1, 0.1], {}, 'shrink'], [41000, [0, 0]], [500000, [0, 0]],
    ]],
    ['at the base, 20 idle seconds count only once a helper served a load (it is then renewed)', { base: 2, most: 4 }, [
      [0, [0.01, 0.01]], [20000, [0.01, 0.01]], [20500, [0.01, 0.02], { worn: true }], [40000, [0.01, 0.02], { worn: true }],
      [40500, [0.01, 0.02], { worn: true }, 'shrink'],
    ]],
    ['one client still using the proxy keeps a worn helper from being renewed', { base: 2, most: 4 }, [
      [0, [0.2, 0.01], { worn: true }], [30000, [0.2, 0.01], { worn: true }], [90000, [0.2, 0.01], { worn: true }],
    ]],
    ['a moment of load in the 20 seconds starts them again', { base: 1, most: 4 }, [
      [0, [0.1, 0.1]], [15000, [0.6, 0.6]], [15500, [0.1, 0.1]], [35000, [0.1, 0.1]], [35500, [0.1, 0.1], {}, 'shrink'],
    ]],
  ];
  for (const [what, bounds, steps] of scenarios) {
    const scale = new HelperScale(bounds);
    for (const [at, loads, options = {}, want = null] of steps) {
      assert.equal(scale.decide(at, loads, options), want, `${what}, at ${at} ms`);
    }
  }
  // Whether worn helpers are renewed when a decision lets helpers go: only
  // after 20 idle seconds, not at a pause in a light load that let a grown
  // one go. Each step: [ms, shares, idle expected after the decision].
  const renewals = [
    ['a light load with a pause at the 20th second', [[0, [0.2, 0.2, 0.1]], [19500, [0.2, 0.2, 0.1]], [20000, [0, 0, 0], false]]],
    ['20 idle seconds', [[0, [0, 0]], [10000, [0.01, 0]], [19999, [0, 0], false], [20000, [0, 0.02], true]]],
    ['a moment of load restarts the 20 seconds', [[0, [0, 0]], [15000, [0.5, 0.5]], [20000, [0, 0], false], [39999, [0, 0], false], [40000, [0, 0], true]]],
    ['a helper starting restarts them too', [[0, [0, 0]], [10000, [0, 0], undefined, { starting: true }], [25000, [0, 0], false], [45000, [0, 0], true]]],
  ];
  for (const [what, steps] of renewals) {
    const idleScale = new HelperScale({ base: 2, most: 4 });
    for (const [at, loads, want, options = {}] of steps) {
      idleScale.decide(at, loads, options);
      if (want !== undefined) assert.equal(idleScale.idle(loads, at), want, `${what}, at ${at} ms`);
    }
  }
  // How many stay once they may leave: what the load needs at half busy each.
  const scale = new HelperScale({ base: 2, most: 8 });
  for (const [loads, keep] of [[[0, 0, 0, 0, 0], 2], [[0.25, 0.25, 0.25, 0.25, 0.25, 0.25], 3], [[0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2], 4]]) {
    assert.equal(scale.keep(loads), keep, JSON.stringify(loads));
  }
});

test('with helper processes the control port answers for every request already served, and a change is in force everywhere once answered', async (t) => {
  const site = await serve(t, { '/ok': [200, 'ok'], '/blocked-here/x': [200, 'not blocked'] });
  const engine = await startEngine(t, { env: { OVELIX_PROXY_WORKERS: '3' }, stderr: true });
  assert.equal(engine.event.event, 'ready');
  await engine.configure({ enabled: true, userRules: '/blocked-here/' });
  const primary = engine.child.pid;
  // Three helpers, each holding the listening socket (the primary keeps a
  // copy of it for any helper that has to take another's place).
  const accepting = (not = []) => until(() => {
    const kids = childrenOf(primary).filter((pid) => !not.includes(pid));
    return kids.length === 3 && listeners(engine.proxyPort, kids).join() === kids.join() ? kids : null;
  }, WAIT_MS, 'three helpers accepting');
  const helpers = await accepting();

  // Each request on a connection of its own, so they spread over the helpers;
  // the counts and the log are read once, right after the last answer.
  const statuses = [];
  for (let i = 0; i < 30; i++) statuses.push(await proxiedGet(engine.proxyPort, site.url(i % 2 ? '/blocked-here/x' : '/ok')));
  assert.deepEqual(statuses, Array.from({ length: 30 }, (_, i) => (i % 2 ? 403 : 200)));
  const state = await engine.json('GET', '/state');
  assert.equal(state.stats.requests, 30);
  assert.equal(state.stats.blocked, 15);
  const { entries } = await engine.json('GET', '/log?after=0');
  assert.equal(entries.length, 30);
  assert.equal(entries.filter((e) => e.action === 'blocked').length, 15);
  assert.deepEqual(entries.map((e) => e.seq), [...entries.map((e) => e.seq)].sort((a, b) => a - b));
  assert.equal(new Set(entries.map((e) => e.seq)).size, 30);
  assert.equal(state.logSequence, entries[29].seq);

  // A rule added is applied by every helper before the answer comes.
  await engine.json('PUT', '/config', JSON.stringify({ enabled: true, userRules: '/blocked-here/\n/ok^' }));
  const after = [];
  for (let i = 0; i < 12; i++) after.push(await proxiedGet(engine.proxyPort, site.url('/ok')));
  assert.deepEqual(after, Array(12).fill(403));
  // Counters reset everywhere.
  const reset = await engine.json('POST', '/stats/reset');
  assert.equal(reset.stats.requests, 0);

  // Helpers killed outright are replaced, and say so on standard error and
  // in the state; nothing they answered is missing from the counts or the
  // log (each record left as its answer did: nothing asked them for it).
  for (let i = 0; i < 6; i++) assert.equal(await proxiedGet(engine.proxyPort, site.url('/x')), 404);
  for (const pid of helpers) process.kill(pid, 'SIGKILL');
  const replaced = await accepting(helpers);
  const killed = await engine.json('GET', '/state');
  assert.equal(killed.stats.requests, 6);
  assert.equal((await engine.json('GET', `/log?after=${state.logSequence}`)).entries.filter((e) => e.url === site.url('/x')).length, 6);
  const told = 'A proxy helper process was ended by SIGKILL; another took its place.';
  assert.equal(killed.filters.error, told);
  assert.equal(engine.stderr().split('\n').filter((l) => l.includes(told)).length, 3);
  for (let i = 0; i < 6; i++) assert.equal(await proxiedGet(engine.proxyPort, site.url('/blocked-here/x')), 403);

  // Helpers that keep dying are not started again: the primary takes the port.
  for (const pid of replaced) process.kill(pid, 'SIGKILL');
  await until(() => childrenOf(primary).length === 0 && listeners(engine.proxyPort, [primary]).length === 1, WAIT_MS, 'the primary to listen alone');
  assert.match((await engine.json('GET', '/state')).filters.error, /^A proxy helper process was ended by SIGKILL; helpers ended 6 times within a minute, so no other was started\.$/);
  for (let i = 0; i < 6; i++) assert.equal(await proxiedGet(engine.proxyPort, site.url(i % 2 ? '/ok' : '/x')), i % 2 ? 403 : 404);
  const last = await engine.json('GET', '/state');
  assert.equal(last.stats.requests, 18);

  // Stopping ends every helper with the engine, and frees the port.
  const survivors = childrenOf(primary);
  await engine.stop();
  for (const pid of survivors) assert.ok(!fs.existsSync(`/proc/${pid}`) || /\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')), `helper ${pid} still runs`);
  await new Promise((resolve, reject) => {
    const s = net.createServer().once('error', reject).listen({ host: '127.0.0.1', port: engine.proxyPort, exclusive: true }, () => s.close(resolve));
  });
});

test('helpers killed outright right after they served a load lose none of it from the log or the counters', async (t) => {
  const site = await serve(t, { '/ok': [200, 'ok'], '/blocked-here/x': [200, 'not blocked'] });
  const engine = await startEngine(t, { env: { OVELIX_PROXY_WORKERS: '3' } });
  await engine.configure({ enabled: true, userRules: '/blocked-here/' });
  const primary = engine.child.pid;
  const helpers = await until(() => {
    const kids = childrenOf(primary);
    return kids.length === 3 && listeners(engine.proxyPort, kids).join() === kids.join() ? kids : null;
  }, WAIT_MS, 'three helpers accepting');

  // Forty kept-alive clients, as fast as the helpers answer: each helper
  // makes its records many at a time. Every helper is killed in the same
  // moment the last answer is in, before anything asks for its records.
  const total = 1200;
  const statuses = await keptAliveLoad(t, engine.proxyPort, { total, clients: 40, urlOf: (i) => site.url(i % 2 ? '/blocked-here/x' : `/ok?${i}`) });
  for (const pid of helpers) process.kill(pid, 'SIGKILL');
  assert.deepEqual(statuses, Array.from({ length: total }, (_, i) => (i % 2 ? 403 : 200)));
  await until(() => childrenOf(primary).filter((pid) => !helpers.includes(pid)).length === 3, WAIT_MS, 'three helpers replacing them');

  const state = await engine.json('GET', '/state');
  assert.equal(state.stats.requests, total);
  assert.equal(state.stats.blocked, total / 2);
  const { entries } = await engine.json('GET', '/log?after=0');
  assert.equal(entries.length, total);
  assert.deepEqual(new Set(entries.map((e) => e.url)), new Set(Array.from({ length: total }, (_, i) => site.url(i % 2 ? '/blocked-here/x' : `/ok?${i}`))));
  assert.equal(entries.filter((e) => e.action === 'blocked').length, total / 2);
  assert.deepEqual(entries.map((e) => e.seq), Array.from({ length: total }, (_, i) => entries[0].seq + i));
});

// The primary stopped outright (as a primary far behind is): what the
// helpers serve meanwhile waits for it in the memory they share, more than a
// few hundred records of it, and a helper killed then loses none of it, the
// pages it filtered (a counter, not a record) included.
test('helpers killed while the primary was stopped lose none of the records and counts they made meanwhile', async (t) => {
  const page = '<!doctype html><html><head><title>t</title></head><body><div class="ad-banner">ad</div></body></html>';
  const site = await serve(t, { '/ok': [200, 'ok'], '/page': [200, page, 'text/html; charset=utf-8'], '/blocked-here/x': [200, 'not blocked'] });
  const engine = await startEngine(t, { env: { OVELIX_PROXY_WORKERS: '2' } });
  await engine.configure({ enabled: true, userRules: '/blocked-here/\n##.ad-banner' });
  const primary = engine.child.pid;
  const helpers = await until(() => {
    const kids = childrenOf(primary);
    return kids.length === 2 && listeners(engine.proxyPort, kids).join() === kids.join() ? kids : null;
  }, WAIT_MS, 'two helpers accepting');

  const total = 3000;
  const urlOf = (i) => site.url(['/page', '/blocked-here/x', `/ok?${i}`][i % 3]);
  process.kill(primary, 'SIGSTOP');
  let stopped = true;
  t.after(() => {
    if (stopped) process.kill(primary, 'SIGCONT');
  });
  const statuses = await keptAliveLoad(t, engine.proxyPort, { total, clients: 20, urlOf, headers: { accept: 'text/html' } });
  for (const pid of helpers) process.kill(pid, 'SIGKILL');
  process.kill(primary, 'SIGCONT');
  stopped = false;
  assert.deepEqual(statuses, Array.from({ length: total }, (_, i) => (i % 3 === 1 ? 403 : 200)));
  await until(() => childrenOf(primary).filter((pid) => !helpers.includes(pid)).length === 2, WAIT_MS, 'two helpers replacing them');

  const { stats } = await engine.json('GET', '/state');
  assert.deepEqual([stats.requests, stats.blocked, stats.pagesFiltered], [total, total / 3, total / 3]);
  const { entries } = await engine.json('GET', '/log?after=0');
  assert.equal(entries.length, total);
  assert.deepEqual(new Set(entries.map((e) => e.url)), new Set(Array.from({ length: total }, (_, i) => urlOf(i))));
});

test('helper processes decrypt, hide elements, count filtered pages and share the hosts whose clients refused a leaf', async (t) => {
  const hosts = ['site.test', 'pinned.test'];
  const originCa = makeAuthority(t, { name: 'Origin Test CA' });
  const cert = makeServerCert(originCa, hosts);
  const page = '<!doctype html><html><head><title>t</title></head><body><div class="ad-banner">ad</div></body></html>';
  const origin = https.createServer(cert, (req, res) => {
    if (req.url === '/page') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(page);
    }
    res.writeHead(200, { 'content-type': 'text/plain' });
    return res.end(`origin ${req.url}`);
  });
  const { engine, port } = await engineBeforeOrigin(t, origin, originCa, hosts, { workers: 2 });
  const sockets = [];
  t.after(() => {
    for (const s of sockets) s.destroy();
  });
  engine.applyConfig({ enabled: true, httpsFiltering: true, lists: [], userRules: '/ads/*\nsite.test##.ad-banner' });
  const workers = engine.proxyWorkers;
  await until(() => workers.workers.size === 2 && [...workers.workers].every((w) => w.serving) && !workers.primaryListening, WAIT_MS, 'two helpers accepting alone');
  await workers.settled();
  const engineCa = fs.readFileSync(engine.ca.path, 'utf8');

  const tunnel = (host, ca) => withTimeout(new Promise((resolve) => {
    const raw = net.connect(engine.proxyPort, '127.0.0.1');
    sockets.push(raw);
    raw.on('error', () => resolve({ error: 'reset' }));
    raw.write(`CONNECT ${host}:${port} HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
    raw.once('data', () => {
      const s = tls.connect({ socket: raw, servername: host, ca }, () => resolve({ sock: s, fingerprint: s.getPeerX509Certificate().fingerprint256 }));
      s.on('error', (err) => {
        raw.destroy();
        resolve({ error: err });
      });
    });
  }), WAIT_MS, `a tunnel to ${host}`);
  const get = async (host, p, headers = {}) => {
    const tun = await tunnel(host, [engineCa]);
    assert.ok(tun.sock, `a decrypted tunnel to ${host}`);
    return withTimeout(new Promise((resolve, reject) => {
      https.get({ createConnection: () => tun.sock, host, port, path: p, headers: { connection: 'close', ...headers } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      }).on('error', reject);
    }), WAIT_MS, `GET ${host}${p}`);
  };

  const results = [];
  for (let i = 0; i < 4; i++) {
    results.push(await get('site.test', '/ads/x.js', { 'sec-fetch-dest': 'script' }));
    results.push(await get('site.test', '/page', { accept: 'text/html', 'sec-fetch-dest': 'document' }));
  }
  for (let i = 0; i < 8; i += 2) {
    assert.equal(results[i].status, 403);
    assert.equal(results[i + 1].status, 200);
    assert.match(results[i + 1].body, /<style>\.ad-banner \{ display: none !important; \}<\/style>/);
  }
  // Pages are counted once their insertion ended, a moment after the reply.
  await until(async () => {
    await workers.sync();
    return engine.state().stats.pagesFiltered === 4;
  }, WAIT_MS, 'four filtered pages counted');
  const state = engine.state();
  assert.equal(state.stats.requests, 8);
  assert.equal(state.stats.blocked, 4);
  assert.equal(engine.log.filter((e) => e.action === 'blocked').length, 4);
  assert.equal(engine.log.filter((e) => e.action === 'allowed' && e.type === 'main_frame').length, 4);

  // A client that checks the certificate only after the handshake and
  // hangs up at once, three times in a row, on whichever helpers took the
  // connections: every helper then passes that application through, and
  // only that one.
  const app = '/usr/bin/pinned';
  const tunnelOf = (host, ca, named) => withTimeout(new Promise((resolve) => {
    const raw = net.connect(engine.proxyPort, '127.0.0.1');
    sockets.push(raw);
    raw.on('error', () => resolve({ error: 'reset' }));
    raw.write(`CONNECT ${host}:${port} HTTP/1.1\r\nHost: ${host}:${port}\r\n${named ? `X-Ovelix-App-Path: ${named}\r\n` : ''}\r\n`);
    raw.once('data', () => {
      const s = tls.connect({ socket: raw, servername: host, ca, rejectUnauthorized: !!ca }, () => resolve({ sock: s, fingerprint: s.getPeerX509Certificate().fingerprint256 }));
      s.on('error', (err) => {
        raw.destroy();
        resolve({ error: err });
      });
    });
  }), WAIT_MS, `a tunnel to ${host}`);
  const originFingerprint = new crypto.X509Certificate(cert.cert).fingerprint256;
  for (let i = 0; i < 3; i++) {
    const pinned = await tunnelOf('pinned.test', undefined, app);
    assert.notEqual(pinned.fingerprint, originFingerprint);
    pinned.sock.end();
    await withTimeout(new Promise((r) => pinned.sock.once('close', r)), WAIT_MS, 'the close');
  }
  await until(() => engine.state().passthroughHosts.includes('pinned.test'), WAIT_MS, 'the pass-through list');
  await workers.settled();
  for (let i = 0; i < 4; i++) {
    const next = await tunnelOf('pinned.test', [originCa.certPem], app);
    assert.equal(next.fingerprint, originFingerprint, `tunnel ${i}`);
    const other = await tunnelOf('pinned.test', [engineCa], '/usr/bin/browser');
    assert.notEqual(other.fingerprint, originFingerprint, `another application's tunnel ${i}`);
  }
  assert.match(engine.log.find((e) => e.action === 'error').error, /^pinned closed 3 connections in a row right after the handshake without a request; /);
});

test('a helper closes a client trickling its headers at the header time-out, as the primary does', async (t) => {
  const { Engine, launch } = require('../engine.cjs');
  const engine = new Engine({ dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort(), headersTimeoutMs: 400 });
  const servers = await launch(engine, { workers: 2 });
  t.after(() => servers.close());
  const workers = engine.proxyWorkers;
  await until(() => workers.workers.size === 2 && [...workers.workers].every((w) => w.serving) && !workers.primaryListening, WAIT_MS, 'two helpers accepting alone');
  const sock = net.connect(engine.proxyPort, '127.0.0.1');
  let timer;
  t.after(() => {
    clearInterval(timer);
    sock.destroy();
  });
  sock.on('error', () => {});
  sock.resume();
  sock.on('connect', () => {
    sock.write('GET http://127.0.0.1/ HTTP/1.1\r\n');
    timer = setInterval(() => sock.write('X-Slow: 1\r\n'), 100);
  });
  await withTimeout(new Promise((r) => sock.once('close', r)), WAIT_MS, 'the helper to close a trickling client');
});

test('a helper added under load takes the socket the primary kept, and one let go ends its idle connections and exits once its tunnels close', async (t) => {
  const site = await serve(t, { '/ok': [200, 'ok'] });
  const echo = net.createServer((s) => s.pipe(s));
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  const clients = [];
  t.after(() => {
    for (const c of clients) c.destroy();
    echo.close();
  });
  const { Engine, launch } = require('../engine.cjs');
  const engine = new Engine({ dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort() });
  const servers = await launch(engine, { workers: 2, mostWorkers: 3 });
  t.after(() => servers.close());
  engine.applyConfig({ enabled: true, lists: [], userRules: '' });
  const workers = engine.proxyWorkers;
  // The test adds and lets go of helpers itself: the scaling that follows
  // the helpers' reports is stopped, since busy helpers on a loaded machine
  // could set it off meanwhile and add one the test did not ask for.
  clearInterval(workers.scaleTimer);
  const acceptingAlone = (n) => until(() => workers.workers.size === n && [...workers.workers].every((w) => w.serving) && !workers.primaryListening, WAIT_MS, `${n} helpers accepting alone`);
  await acceptingAlone(2);
  const grown = workers.grow();
  await acceptingAlone(3);
  assert.ok(grown.grown);
  assert.equal(workers.listener.listening, false, 'the primary accepts nothing');
  const pids = () => [...workers.workers].map((w) => w.child.pid);
  assert.ok(listeners(engine.proxyPort, pids()).includes(grown.child.pid), 'the added helper holds the listening socket');

  // Connections of both kinds: tunnels to the echo server, and kept-alive
  // connections that have had one answer.
  const open = (kind) => withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(engine.proxyPort, '127.0.0.1');
    clients.push(sock);
    sock.once('error', reject);
    sock.once('data', (c) => resolve({ kind, sock, head: c.toString('latin1'), port: sock.localPort }));
    if (kind === 'tunnel') sock.write(`CONNECT 127.0.0.1:${echo.address().port} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
    else sock.write(`GET ${site.url('/ok')} HTTP/1.1\r\nHost: 127.0.0.1:${site.port}\r\n\r\n`);
  }), WAIT_MS, `a ${kind}`);
  // While the primary listens beside its helpers (as while one starts), a
  // connection it takes gets one answer and closes, not to stay there. The
  // helpers are stopped meanwhile, so that the primary is the one to take it.
  workers.listenAgain();
  for (const w of workers.workers) process.kill(w.child.pid, 'SIGSTOP');
  let closed;
  try {
    closed = await open('kept');
  } finally {
    for (const w of workers.workers) process.kill(w.child.pid, 'SIGCONT');
  }
  assert.match(closed.head, /^HTTP\/1\.1 200 [^]*\r\nconnection: close\r\n/i);
  if (!closed.sock.destroyed) await withTimeout(new Promise((r) => closed.sock.once('close', r)), WAIT_MS, 'the connection to close');
  workers.stopSharing();
  assert.equal(workers.listener.listening, false);

  const conns = [];
  for (let i = 0; i < 30; i++) conns.push(await open(i % 2 ? 'kept' : 'tunnel'));
  for (const c of conns) {
    assert.match(c.head, /^HTTP\/1\.1 200 /, c.kind);
    if (c.kind === 'kept') assert.doesNotMatch(c.head, /connection: close/i);
    [c.owner] = ownerOf(engine.proxyPort, c.port, pids());
  }
  // The helper holding most connections leaves (whichever is let go, the
  // leaving is the same).
  const count = (pid) => conns.filter((c) => c.owner === pid).length;
  const leaving = [...workers.workers].sort((a, b) => count(b.child.pid) - count(a.child.pid))[0];
  const pid = leaving.child.pid;
  const mine = conns.filter((c) => c.owner === pid);
  assert.ok(mine.some((c) => c.kind === 'tunnel') && mine.some((c) => c.kind === 'kept'), 'the leaving helper holds both kinds');
  const exited = new Promise((r) => leaving.child.once('exit', (code) => r(code)));
  workers.retire(leaving);

  // Its idle kept connections are closed; its tunnels carry on.
  await Promise.all(mine.filter((c) => c.kind === 'kept').map((c) => withTimeout(new Promise((r) => {
    if (c.sock.destroyed) r();
    else c.sock.once('close', r);
  }), WAIT_MS, 'an idle connection of the leaving helper to close')));
  for (const c of mine.filter((x) => x.kind === 'tunnel')) {
    const back = withTimeout(new Promise((r) => c.sock.once('data', (d) => r(d.toString()))), WAIT_MS, 'an echo through a tunnel of the leaving helper');
    c.sock.write('still here');
    assert.equal(await back, 'still here');
  }
  // New connections go to the others.
  for (let i = 0; i < 8; i++) {
    const c = await open('kept');
    assert.match(c.head, /^HTTP\/1\.1 200 /);
    const [owner] = ownerOf(engine.proxyPort, c.port, pids());
    assert.ok(owner !== undefined && owner !== pid, `a new connection taken by ${owner}`);
  }
  assert.ok(workers.workers.has(leaving), 'it stays while a tunnel is open');
  for (const c of mine) c.sock.destroy();
  assert.equal(await withTimeout(exited, WAIT_MS, 'the leaving helper to exit'), 0);
  assert.equal(workers.workers.size, 2);
  // What it served is counted.
  await workers.sync();
  assert.equal(engine.log.filter((e) => e.url === site.url('/ok')).length, 15 + 8 + 1);

  // Helpers killed are replaced, until they keep dying: with every helper
  // gone the primary listens again, on the socket it kept.
  for (let i = 0; i < 4 && workers.workers.size > 0; i++) {
    const dying = [...workers.workers];
    for (const w of dying) w.child.kill('SIGKILL');
    await until(() => dying.every((w) => !workers.workers.has(w)), WAIT_MS, 'the killed helpers to go');
    await until(() => [...workers.workers].every((w) => w.serving), WAIT_MS, 'the replacements to accept');
  }
  await until(() => workers.workers.size === 0 && workers.listener.listening, WAIT_MS, 'the primary to listen again');
  assert.equal(await proxiedGet(engine.proxyPort, site.url('/ok')), 200);
});
