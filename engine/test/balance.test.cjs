'use strict';
// A busy helper asks now and then for a kept-alive connection to be opened
// again, so connections drift to processes with time to spare.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { ConnectionBalance, BUSY_SHARE } = require('../balance.cjs');
const { Engine, launch } = require('../engine.cjs');
const { createProxyServer } = require('../launch.cjs');
const { tempDir, freePort, serve, withTimeout, TOKEN, WAIT_MS } = require('./support.cjs');

function fakeSocket({ encrypted = false, oneAnswer = false, tunnel = false } = {}) {
  const socket = { encrypted, ovelixOneAnswer: oneAnswer, ovelixTunnel: tunnel ? { host: 'x.test' } : undefined };
  ConnectionBalance.prepare(socket);
  return socket;
}

// One request on `socket`: whether it was admitted and whether its answer
// keeps the connection.
function ask(balance, socket, { method = 'GET', queued = false } = {}) {
  const res = { socket: queued ? null : socket, shouldKeepAlive: true };
  const admitted = balance.admit({ socket, method }, res);
  return { admitted, keeps: res.shouldKeepAlive };
}

test('busy is a share of the last period at or over the bound', () => {
  const balance = new ConnectionBalance();
  for (const [share, busy] of [[0, false], [BUSY_SHARE - 0.001, false], [BUSY_SHARE, true], [1, true], [0.5, false]]) {
    balance.sample(share);
    assert.equal(balance.busy, busy, `share ${share}`);
  }
});

test('only a busy process closes, one plain GET or HEAD in so many, and serves nothing after', () => {
  const cases = [
    // [what, busy, requests on one connection, index of the closing answer or -1]
    ['not busy: the connection stays', false, Array(12).fill({}), -1],
    ['busy: the third request closes', true, Array(5).fill({}), 2],
    ['busy: HEAD counts as GET', true, [{}, {}, { method: 'HEAD' }], 2],
    ['busy: a POST at the count does not close, the GET after it does', true, [{}, {}, { method: 'POST' }, {}], 3],
    ['busy: an answer queued behind another does not close', true, [{}, {}, { queued: true }, {}], 3],
  ];
  for (const [what, busy, requests, closing] of cases) {
    const balance = new ConnectionBalance({ every: 3 });
    balance.sample(busy ? 1 : 0);
    const socket = fakeSocket();
    const seen = requests.map((r) => ask(balance, socket, r));
    assert.deepEqual(seen.map((s) => s.keeps), requests.map((_, i) => i !== closing), what);
    // What comes in behind the closing answer is not served.
    assert.deepEqual(seen.map((s) => s.admitted), requests.map((_, i) => closing < 0 || i <= closing), what);
  }
  const balance = new ConnectionBalance({ every: 1 });
  balance.sample(1);
  assert.deepEqual(ask(balance, fakeSocket({ encrypted: true })), { admitted: true, keeps: true }, 'decrypted connections stay');
});

test('a busy process keeps its only connection open, and closes one of several', () => {
  for (const [open, closing] of [[1, -1], [2, 2], [40, 2]]) {
    const balance = new ConnectionBalance({ every: 3, connections: () => open });
    balance.sample(1);
    const socket = fakeSocket();
    const keeps = Array.from({ length: 5 }, () => ask(balance, socket).keeps);
    assert.deepEqual(keeps, keeps.map((_, i) => i !== closing), `${open} open`);
  }
});

test('a connection marked for one answer, or any in a leaving process, closes after its answer, busy or not; a tunnel marked so stays', () => {
  const cases = [
    // [what, socket options, leaving, requests, index of the closing answer or -1]
    ['marked: the first answer closes', { oneAnswer: true }, false, [{}, {}], 0],
    ['marked: a POST closes too', { oneAnswer: true }, false, [{ method: 'POST' }, {}], 0],
    ['marked, behind another answer: the queued one closes', { oneAnswer: true }, false, [{ queued: true }, {}], 0],
    ['marked but carrying a tunnel: stays', { oneAnswer: true, tunnel: true }, false, [{}, {}, {}], -1],
    ['leaving: a decrypted connection closes as well', { encrypted: true }, true, [{}, {}], 0],
    ['not marked, not leaving: stays', {}, false, [{}, {}, {}], -1],
  ];
  for (const [what, options, leaving, requests, closing] of cases) {
    const balance = new ConnectionBalance({ every: 100 });
    if (leaving) balance.retire();
    const socket = fakeSocket(options);
    const seen = requests.map((r) => ask(balance, socket, r));
    assert.deepEqual(seen.map((x) => x.keeps), requests.map((_, i) => i !== closing), what);
    assert.deepEqual(seen.map((x) => x.admitted), requests.map((_, i) => closing < 0 || i <= closing), what);
  }
});

test('a proxy server with a busy balance closes a kept connection after its answer, and forwards nothing sent behind it', async (t) => {
  const site = await serve(t, { '/page': [200, 'page'], '/form': [200, 'posted'] });
  const engine = new Engine({ dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort() });
  const servers = await launch(engine);
  t.after(() => servers.close());
  engine.applyConfig({ enabled: true, lists: [], userRules: '' });

  const balance = new ConnectionBalance({ every: 2 });
  balance.sample(1);
  const proxy = createProxyServer(engine, { balance });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  t.after(() => {
    proxy.closeAllConnections();
    proxy.close();
  });

  const sock = net.connect(proxy.address().port, '127.0.0.1');
  const text = withTimeout(new Promise((resolve, reject) => {
    let got = '';
    sock.on('data', (c) => { got += c; });
    sock.on('error', reject);
    sock.on('close', () => resolve(got));
  }), WAIT_MS, 'the connection to close');
  const get = `GET ${site.url('/page')} HTTP/1.1\r\nHost: 127.0.0.1:${site.port}\r\n\r\n`;
  sock.write(get);
  // The second GET closes the connection; the POST sent behind it at once
  // must not reach the site, since its answer could never be delivered.
  await withTimeout(new Promise((r) => sock.once('data', r)), WAIT_MS, 'the first answer');
  sock.write(get + `POST ${site.url('/form')} HTTP/1.1\r\nHost: 127.0.0.1:${site.port}\r\nContent-Length: 1\r\n\r\nx`);
  const answers = (await text).split(/(?=HTTP\/1\.1 )/);
  assert.equal(answers.length, 2, await text);
  assert.match(answers[0], /^HTTP\/1\.1 200 [\s\S]*connection: keep-alive\r\n[\s\S]*\r\n\r\n4\r\npage\r\n0\r\n\r\n$/i);
  assert.match(answers[1], /^HTTP\/1\.1 200 [\s\S]*connection: close\r\n[\s\S]*\r\n\r\n4\r\npage\r\n0\r\n\r\n$/i);
  assert.deepEqual(site.hits.map((r) => r.method), ['GET', 'GET']);
});
