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
const tls = require('node:tls');
const { proxyWorkerCount } = require('../workers.cjs');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { startEngine, serve, withTimeout, engineBeforeOrigin } = require('./support.cjs');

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

// The processes among `pids` holding the socket listening on 127.0.0.1:port.
function listeners(port, pids) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  const line = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n')
    .find((l) => l.includes(`0100007F:${hex} 00000000:0000 0A`));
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
  }), 5000, `GET ${url}`);
}

test('how many helpers serve the proxy: the environment names it, else one per core but one, at most four', () => {
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const byCores = Math.max(0, Math.min(4, cores - 1));
  const cases = [[undefined, byCores], ['0', 0], ['1', 1], ['3', 3], ['16', 16], ['99', 16], ['', byCores], ['two', byCores], ['-2', byCores], ['123', byCores]];
  for (const [text, want] of cases) {
    assert.equal(proxyWorkerCount(text === undefined ? {} : { OVELIX_PROXY_WORKERS: text }), want, String(text));
  }
});

test('with helper processes the control port answers for every request already served, and a change is in force everywhere once answered', async (t) => {
  const site = await serve(t, { '/ok': [200, 'ok'], '/blocked-here/x': [200, 'not blocked'] });
  const engine = await startEngine(t, { env: { OVELIX_PROXY_WORKERS: '3' } });
  assert.equal(engine.event.event, 'ready');
  await engine.configure({ enabled: true, userRules: '/blocked-here/' });
  const primary = engine.child.pid;
  // Once all three helpers accept, the primary no longer does.
  const helpers = await until(() => {
    const kids = childrenOf(primary);
    return kids.length === 3 && listeners(engine.proxyPort, [primary, ...kids]).join() === kids.join() ? kids : null;
  }, 8000, 'three helpers accepting alone');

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

  // One helper gone: the others serve on. All gone: the primary serves again.
  process.kill(helpers[0], 'SIGKILL');
  await until(() => !childrenOf(primary).includes(helpers[0]), 5000, 'the helper to go');
  for (let i = 0; i < 6; i++) assert.equal(await proxiedGet(engine.proxyPort, site.url('/blocked-here/x')), 403);
  // (What a helper killed outright had not yet sent is lost with it: the
  // counts are read before.)
  assert.equal((await engine.json('GET', '/state')).stats.requests, 6);
  for (const pid of helpers.slice(1)) process.kill(pid, 'SIGKILL');
  await until(() => listeners(engine.proxyPort, [primary]).length === 1, 5000, 'the primary to listen again');
  for (let i = 0; i < 6; i++) assert.equal(await proxiedGet(engine.proxyPort, site.url(i % 2 ? '/ok' : '/x')), i % 2 ? 403 : 404);
  const last = await engine.json('GET', '/state');
  assert.equal(last.stats.requests, 12);

  // Stopping ends every helper with the engine, and frees the port.
  const survivors = childrenOf(primary);
  await engine.stop();
  for (const pid of survivors) assert.ok(!fs.existsSync(`/proc/${pid}`) || /\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')), `helper ${pid} still runs`);
  await new Promise((resolve, reject) => {
    const s = net.createServer().once('error', reject).listen({ host: '127.0.0.1', port: engine.proxyPort, exclusive: true }, () => s.close(resolve));
  });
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
  await until(() => workers.workers.size === 2 && [...workers.workers].every((w) => w.serving) && !workers.primaryListening, 8000, 'two helpers accepting alone');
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
  }), 5000, `a tunnel to ${host}`);
  const get = async (host, p, headers = {}) => {
    const tun = await tunnel(host, [engineCa]);
    assert.ok(tun.sock, `a decrypted tunnel to ${host}`);
    return withTimeout(new Promise((resolve, reject) => {
      https.get({ createConnection: () => tun.sock, host, port, path: p, headers: { connection: 'close', ...headers } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      }).on('error', reject);
    }), 5000, `GET ${host}${p}`);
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
  }, 3000, 'four filtered pages counted');
  const state = engine.state();
  assert.equal(state.stats.requests, 8);
  assert.equal(state.stats.blocked, 4);
  assert.equal(engine.log.filter((e) => e.action === 'blocked').length, 4);
  assert.equal(engine.log.filter((e) => e.action === 'allowed' && e.type === 'main_frame').length, 4);

  // A pinning client refuses the leaf on whichever helper took it: every
  // helper then passes the host through.
  const originFingerprint = new crypto.X509Certificate(cert.cert).fingerprint256;
  const refused = await tunnel('pinned.test', [originCa.certPem]);
  assert.ok(refused.error);
  await until(() => engine.state().passthroughHosts.includes('pinned.test'), 3000, 'the pass-through list');
  await workers.settled();
  for (let i = 0; i < 4; i++) {
    const next = await tunnel('pinned.test', [originCa.certPem]);
    assert.equal(next.fingerprint, originFingerprint, `tunnel ${i}`);
  }
});
