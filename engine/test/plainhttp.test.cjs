'use strict';
// Plain HTTP inside CONNECT tunnels (what the system extension sends for
// port 80) and WebSocket upgrades, run in-process so the tunnel's HTTP port
// can be a test server's random port.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const zlib = require('node:zlib');
const { Engine, launch } = require('../engine.cjs');
const {
  tempDir, freePort, serve, connectTunnel, readToEnd, withTimeout, Answers, writeInPieces, TOKEN, WAIT_MS,
} = require('./support.cjs');
const { BULK, BULK_CASES, bulk, bulkRoutes, cutRoutes, checkBulkAnswers, checkCut } = require('./bulkbodies.cjs');

async function inProcessEngine(t, plainHttpPorts) {
  const engine = new Engine({
    dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort(), plainHttpPorts,
  });
  const servers = await launch(engine);
  t.after(() => servers.close());
  engine.applyConfig({ enabled: true, lists: [], userRules: '/ads/*\n||blocked.example^' });
  await withTimeout((async () => {
    while (engine.updating) await new Promise((r) => setTimeout(r, 20));
  })(), WAIT_MS, 'rules');
  return engine;
}

test('requests inside a plain-HTTP tunnel are filtered by address and logged one by one', async (t) => {
  const site = await serve(t, {
    '/index.html': [200, 'page', 'text/html'],
    '/ads/x.js': [200, 'ad'],
  });
  const engine = await inProcessEngine(t, [site.port]);
  const { sock, rest } = await connectTunnel(engine.proxyPort, `127.0.0.1:${site.port}`,
    'X-Ovelix-App-Path: /usr/bin/browser\r\n');
  assert.equal(rest.length, 0);
  const done = readToEnd(sock);
  // Two keep-alive requests, the second one blocked; the Host header names a
  // site that the tunnel never connects to.
  sock.write('GET /index.html HTTP/1.1\r\nHost: www.site.example\r\nAccept: text/html\r\n\r\n');
  sock.write('GET /ads/x.js HTTP/1.1\r\nHost: www.site.example\r\nConnection: close\r\n\r\n');
  const text = (await done).toString();
  assert.match(text, /^HTTP\/1\.1 200 OK[\s\S]*page[\s\S]*HTTP\/1\.1 403 /);
  assert.equal(site.hits.length, 1);
  await withTimeout((async () => {
    while (engine.log.length < 2) await new Promise((r) => setTimeout(r, 20));
  })(), WAIT_MS, 'log entries');
  // Pipelined requests may be logged in either order.
  const entries = [...engine.log].sort((a, b) => (a.url < b.url ? -1 : 1));
  assert.deepEqual(entries.map((e) => [e.action, e.url, e.type, e.app]), [
    ['blocked', 'http://www.site.example/ads/x.js', 'script', '/usr/bin/browser'],
    ['allowed', 'http://www.site.example/index.html', 'main_frame', '/usr/bin/browser'],
  ]);
});

test('WebSocket upgrades through the forward proxy are relayed, and blocked hosts refused', async (t) => {
  const upstream = net.createServer((s) => {
    s.once('data', (head) => {
      assert.match(head.toString(), /^GET \/chat HTTP\/1\.1\r\n/);
      assert.doesNotMatch(head.toString(), /proxy-connection/i);
      s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
      s.on('data', (c) => s.write(c));
      s.on('end', () => s.end());
    });
  });
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  t.after(() => upstream.close());
  const engine = await inProcessEngine(t, []);

  const upgrade = (host) => new Promise((resolve, reject) => {
    const sock = net.connect(engine.proxyPort, '127.0.0.1');
    sock.on('error', reject);
    sock.write(`GET http://${host}/chat HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nProxy-Connection: keep-alive\r\n\r\n`);
    resolve(sock);
  });
  const sock = await upgrade(`127.0.0.1:${upstream.address().port}`);
  const done = readToEnd(sock);
  // Frames go out once the upgrade was answered, as a WebSocket client does.
  sock.once('data', () => sock.end('frame-bytes'));
  assert.match((await done).toString(), /^HTTP\/1\.1 101 [\s\S]*\r\n\r\nframe-bytes$/);

  const blocked = await upgrade('blocked.example');
  assert.match((await readToEnd(blocked)).toString(), /^HTTP\/1\.1 403 /);
});

// A site answering from `routes` (path -> (req, res) handler).
async function site(t, routes) {
  const server = http.createServer((req, res) => routes[new URL(req.url, 'http://x').pathname](req, res));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  return server.address().port;
}

// The two ways a plain request reaches the engine: inside a plain-HTTP
// tunnel (the capture daemon's) and as a forward-proxy request. Resolves
// with the client's socket and how it names a path.
async function plainClient(engine, port, way) {
  if (way === 'tunnel') {
    const { sock, rest } = await connectTunnel(engine.proxyPort, `127.0.0.1:${port}`, 'X-Ovelix-App-Path: /usr/bin/tool\r\n');
    assert.equal(rest.length, 0);
    return { sock, target: (p) => p };
  }
  const sock = net.connect(engine.proxyPort, '127.0.0.1');
  await withTimeout(new Promise((r) => sock.once('connect', r)), WAIT_MS, 'the proxy');
  return { sock, target: (p) => `http://127.0.0.1:${port}${p}` };
}

test('a plain body that needs no insertion comes whole, framed by its length or in chunks, and the connection serves the next requests', async (t) => {
  const port = await site(t, {
    ...bulkRoutes,
    // A page with nothing to insert (no rules) goes the same way.
    '/page': (req, res) => bulk(res, { 'content-type': 'text/html' }, 1000),
  });
  const engine = await inProcessEngine(t, [port]);
  const pipelined = ['/chunked', '/length', '/page'];
  for (const way of ['tunnel', 'proxy']) {
    engine.log.length = 0;
    const { sock, target } = await plainClient(engine, port, way);
    const answers = new Answers(sock);
    const ask = (method, p) => sock.write(`${method} ${target(p)} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAccept: */*\r\n\r\n`);
    await withTimeout(checkBulkAnswers(answers, ask, `${way}: `, pipelined), WAIT_MS, `the answers (${way})`);
    assert.equal(answers.ended, false, way);
    const statuses = [...BULK_CASES.map((c) => c[2]), ...pipelined.map(() => 200)];
    await withTimeout((async () => {
      while (engine.log.length < statuses.length) await new Promise((r) => setTimeout(r, 20));
    })(), WAIT_MS, 'log entries');
    assert.deepEqual(engine.log.map((e) => e.status).sort(), statuses.sort(), way);
    sock.destroy();
  }
});

test('a page with nothing to insert reaches the client as the site sent it, in every framing and encoding', async (t) => {
  const start = Buffer.from('<!doctype html><html><head><title>t</title></head><body><p class="text">');
  const page = Buffer.concat([start, BULK]);
  const gzipped = zlib.gzipSync(page, { level: 1 });
  // Nowhere to insert within the part that is searched: given up on.
  const placeless = Buffer.concat([Buffer.from('<!doctype html>'), Buffer.alloc(4 * 1024 * 1024, 'x')]);
  const html = (body, headers, piece) => (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', ...headers });
    writeInPieces(res, body, piece);
  };
  const port = await site(t, {
    '/length': html(page, { 'content-length': page.length }, 64 * 1024),
    '/chunked': html(page, {}, 10000),
    '/gzip': html(gzipped, { 'content-encoding': 'gzip', 'content-length': gzipped.length }, 16 * 1024),
    '/placeless': html(placeless, { 'content-length': placeless.length }, 64 * 1024),
    // Whole, end and all, before the page is looked at.
    '/small': html(start, { 'content-length': start.length }, 64 * 1024),
    '/small-chunked': html(start, {}, 64 * 1024),
  });
  const engine = await inProcessEngine(t, [port]);
  const cases = [
    ['/length', page], ['/chunked', page], ['/gzip', gzipped], ['/placeless', placeless],
    ['/small', start], ['/small-chunked', start], ['/length', page],
  ];
  for (const way of ['tunnel', 'proxy']) {
    const { sock, target } = await plainClient(engine, port, way);
    const answers = new Answers(sock);
    await withTimeout((async () => {
      for (const [p, body] of cases) {
        sock.write(`GET ${target(p)} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAccept: text/html\r\nAccept-Encoding: gzip\r\n\r\n`);
        const got = await answers.next();
        const what = `${way}: ${p}`;
        assert.equal(got.status, 200, what);
        assert.ok(got.whole && got.body.equals(body), `${what}: ${got.body.length} bytes`);
      }
    })(), WAIT_MS, `the pages (${way})`);
    assert.equal(answers.ended, false, way);
    sock.destroy();
  }
  assert.ok(engine.log.every((e) => e.type === 'main_frame' && e.action === 'allowed'));
});

test('a plain body that the site breaks off reaches the client cut, and its connection ends', async (t) => {
  const port = await site(t, cutRoutes);
  const engine = await inProcessEngine(t, [port]);
  for (const way of ['tunnel', 'proxy']) {
    for (const p of ['/length', '/chunked']) {
      const { sock, target } = await plainClient(engine, port, way);
      const answers = new Answers(sock);
      sock.write(`GET ${target(p)} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
      const what = `${way}: ${p}`;
      checkCut(await withTimeout(answers.next(), WAIT_MS, `the answer (${what})`), what);
      await withTimeout(answers.until(() => false), WAIT_MS, `the end (${what})`);
      sock.destroy();
    }
  }
});
