'use strict';
// What a hostile page or origin can send through the proxy: nothing it sends
// may end the engine, pollute its tables or switch filtering off for itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { Engine, launch } = require('../engine.cjs');
const {
  startEngine, serve, connectTunnel, readToEnd, withTimeout, tempDir, freePort, request, TOKEN, WAIT_MS
} = require('./support.cjs');

// A raw origin that answers every connection with `reply` and closes.
async function rawOrigin(t, reply) {
  const server = net.createServer((s) => {
    s.on('error', () => {});
    s.once('data', () => s.end(reply));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => server.close(r)));
  return server.address().port;
}

// Sends raw bytes to the proxy and resolves with everything it answers.
function rawProxy(port, text) {
  return withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    sock.on('data', (c) => chunks.push(c));
    sock.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
    sock.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    sock.on('error', reject);
    sock.write(text);
  }), WAIT_MS, 'the proxy reply');
}

async function stillRunning(engine) {
  const s = await engine.json('GET', '/state');
  assert.equal(engine.child.exitCode, null, 'the engine is still running');
  return s;
}

test('a malformed upstream status line gets a 502 and leaves the engine running', async (t) => {
  const engine = await startEngine(t);
  const replies = [
    'HTTP/1.1 000 OK\r\nContent-Length: 2\r\n\r\nok',
    'HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok',
    'HTTP/1.1 200 O\x01K\r\nContent-Length: 2\r\n\r\nok',
    'HTTP/1.1 200 OK\x7f\r\nContent-Length: 2\r\n\r\nok',
  ];
  for (const reply of replies) {
    const port = await rawOrigin(t, reply);
    const text = await rawProxy(engine.proxyPort,
      `GET http://127.0.0.1:${port}/img.png HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
    assert.match(text, /^HTTP\/1\.1 502 /, JSON.stringify(reply));
    await stillRunning(engine);
  }
  // The well-formed case still goes through.
  const port = await rawOrigin(t, 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok');
  const text = await rawProxy(engine.proxyPort,
    `GET http://127.0.0.1:${port}/ HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
  assert.match(text, /^HTTP\/1\.1 200 OK[\s\S]*\r\n\r\nok$/);
});

test('a fault while serving one request ends that connection only, and is reported', async (t) => {
  const site = await serve(t, { '/ok': [200, 'fine'] });
  const engine = new Engine({ dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort() });
  // A fault nobody foresaw, in the middle of one request's decision.
  const decide = engine.decideRequest;
  engine.decideRequest = function decideOrFail(target, ...rest) {
    if (target.pathname === '/fault') throw new Error('unforeseen fault');
    return decide.call(this, target, ...rest);
  };
  const servers = await launch(engine);
  t.after(() => servers.close());
  const reported = [];
  const write = process.stderr.write;
  process.stderr.write = (chunk) => {
    reported.push(String(chunk));
    return true;
  };
  let text;
  try {
    text = await rawProxy(engine.proxyPort,
      `GET http://127.0.0.1:${site.port}/fault HTTP/1.1\r\nHost: 127.0.0.1:${site.port}\r\nConnection: close\r\n\r\n`);
  } finally {
    process.stderr.write = write;
  }
  assert.equal(text, '', 'the connection ends without a reply');
  assert.match(reported.join(''), /unforeseen fault/);
  const next = await rawProxy(engine.proxyPort,
    `GET http://127.0.0.1:${site.port}/ok HTTP/1.1\r\nHost: 127.0.0.1:${site.port}\r\nConnection: close\r\n\r\n`);
  assert.match(next, /^HTTP\/1\.1 200 OK[\s\S]*fine/);
});

test('application names that are object keys are kept as plain text and never reach the prototype', async (t) => {
  const site = await serve(t, { '/ok': [200, 'fine'] });
  const engine = await startEngine(t);
  await engine.configure({
    enabled: true,
    userRules: '||blocked.example^',
    lists: [{ id: '__proto__', url: 'ftp://127.0.0.1/x', category: 'ads' }, { id: 'constructor', url: 'ftp://127.0.0.1/y' }],
  });
  const names = ['__proto__', 'constructor', 'toString', 'hasOwnProperty'];
  for (const name of names) {
    // Blocked and allowed tunnels, each naming the application.
    for (const host of ['blocked.example', `127.0.0.1:${site.port}`]) {
      const authority = host.includes(':') ? host : `${host}:443`;
      const { sock, rest } = await connectTunnel(engine.proxyPort, authority, `X-Ovelix-App-Path: ${name}\r\n`);
      sock.end();
      await readToEnd(sock, rest);
    }
    // A blocked tunnel to a host named like a prototype member.
    const { sock, rest } = await connectTunnel(engine.proxyPort, `${name}:443`, `X-Ovelix-App-Path: ${name}\r\n`);
    sock.end();
    await readToEnd(sock, rest);
  }
  await engine.logEntries(names.length * 3);
  const state = await stillRunning(engine);
  assert.deepEqual(Object.keys(state.filters.lists).sort(), ['__proto__', 'constructor']);
  assert.equal(state.filters.lists.__proto__.rules, 0);
  assert.match(state.filters.lists.__proto__.error, /ftp:/);
  assert.equal(state.requests, undefined, 'no member leaked onto the documents');
  for (const name of names) {
    const app = state.apps.find((a) => a.path === name);
    assert.ok(app, name);
    assert.equal(app.requests, 3, name);
    assert.equal(app.blocked, 1, name);
  }
  const report = await engine.json('GET', '/apps/history?days=1');
  assert.equal(report.totals.requests, names.length * 3);
  assert.equal(report.apps.find((a) => a.path === '__proto__').blocked, 1);
  // What was saved reads back the same after a restart.
  await engine.stop();
  const again = await startEngine(t, { dataDir: engine.dataDir, proxyPort: engine.proxyPort });
  const restored = await again.json('GET', '/state');
  assert.equal(restored.apps.find((a) => a.path === '__proto__').requests, 3);
  const rereport = await again.json('GET', '/apps/history?days=1');
  assert.equal(rereport.totals.requests, names.length * 3);
});

test('counting requests for applications named like prototype members leaves Object.prototype alone', async (t) => {
  const site = await serve(t, { '/ok': [200, 'fine'] });
  // In this process, so that its Object.prototype is the engine's.
  const engine = new Engine({ dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort() });
  const servers = await launch(engine);
  t.after(() => servers.close());
  const members = Object.getOwnPropertyNames(Object.prototype).sort();
  const names = ['__proto__', 'constructor', 'toString', 'hasOwnProperty'];
  for (const name of names) {
    const { sock, rest } = await connectTunnel(engine.proxyPort, `127.0.0.1:${site.port}`, `X-Ovelix-App-Path: ${name}\r\n`);
    sock.end();
    await readToEnd(sock, rest);
  }
  // Entries are written once the application is known, a moment after the reply.
  const deadline = Date.now() + 10000;
  let entries = [];
  for (let i = 0; i < 500 && entries.length < names.length && Date.now() < deadline; i++) {
    const r = await request(servers.controlPort, 'GET', '/log?after=0', undefined, { 'x-ovelix-token': TOKEN });
    entries = JSON.parse(r.body).entries;
    if (entries.length < names.length) await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(entries.length, names.length);
  assert.deepEqual(Object.getOwnPropertyNames(Object.prototype).sort(), members);
  assert.equal(({}).requests, undefined);
  assert.equal(({}).blocked, undefined);
});

test('the application header is believed on CONNECT only: a plain proxy request naming an excluded app is filtered and the header stripped', async (t) => {
  const site = await serve(t, { '/ads/x.js': [200, 'ad'], '/ok': [200, 'fine'] });
  const engine = await startEngine(t);
  await engine.configure({ enabled: true, userRules: '/ads/*', excludedApps: ['/usr/bin/excluded'] });
  const text = await rawProxy(engine.proxyPort,
    `GET ${site.url('/ads/x.js')} HTTP/1.1\r\nHost: 127.0.0.1:${site.port}\r\nX-Ovelix-App-Path: /usr/bin/excluded\r\nConnection: close\r\n\r\n`);
  assert.match(text, /^HTTP\/1\.1 403 /);
  assert.equal(site.hits.length, 0);

  await rawProxy(engine.proxyPort,
    `GET ${site.url('/ok')} HTTP/1.1\r\nHost: 127.0.0.1:${site.port}\r\nX-Ovelix-App-Path: /usr/bin/invented\r\nConnection: close\r\n\r\n`);
  assert.equal(site.hits.length, 1);
  assert.equal(site.hits[0].headers['x-ovelix-app-path'], undefined);
  const entries = await engine.logEntries(2);
  assert.ok(entries.every((e) => e.app !== '/usr/bin/invented' && e.app !== '/usr/bin/excluded'), JSON.stringify(entries));
  const state = await engine.json('GET', '/state');
  assert.ok(!state.apps.some((a) => a.path === '/usr/bin/invented' || a.path === '/usr/bin/excluded'));

  // The same application named on CONNECT is honoured: its tunnel is not filtered.
  await engine.configure({ enabled: true, userRules: '||blocked.example^', excludedApps: ['/usr/bin/excluded'] });
  const { sock, head, rest } = await connectTunnel(engine.proxyPort, `127.0.0.1:${site.port}`,
    'X-Ovelix-App-Path: /usr/bin/excluded\r\n');
  assert.match(head, /^HTTP\/1\.1 200 /);
  sock.end();
  await readToEnd(sock, rest);
});
