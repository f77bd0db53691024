'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const vm = require('node:vm');
const { execFile } = require('node:child_process');
const { startEngine, serve, connectTunnel, readToEnd, request } = require('./support.cjs');
const { FRAME_HOST } = require('../picker.cjs');

// An echo server that also reports when the client half-closed and then
// sends a trailer, so a test can see half-close passed on both ways.
async function echoServer(t) {
  const server = net.createServer({ allowHalfOpen: true }, (s) => {
    s.on('data', (c) => s.write(c));
    s.on('end', () => s.end('<client-finished>'));
    s.on('error', () => {});
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => server.close(r)));
  return server.address().port;
}

function curl(args) {
  return new Promise((resolve) => {
    execFile('curl', ['-s', '--max-time', '5', '-o', '-', '-w', '\n%{http_code}', ...args], (err, stdout) => {
      const at = stdout.lastIndexOf('\n');
      resolve({ body: stdout.slice(0, at), code: Number(stdout.slice(at + 1)), failed: !!err });
    });
  });
}

test('the PAC file sends local and plain hosts direct, the rest to this proxy with DIRECT fallback, and the picker\'s bar to this proxy alone', async (t) => {
  const engine = await startEngine(t);
  const r = await request(engine.proxyPort, 'GET', '/proxy.pac');
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/x-ns-proxy-autoconfig');
  const sandbox = {
    isPlainHostName: (h) => !h.includes('.'),
    shExpMatch: (s, p) => new RegExp('^' + p.replace(/\./g, '\\.').replace(/\*/g, '.*') + '$').test(s),
  };
  vm.runInNewContext(r.body, sandbox);
  const proxy = `PROXY 127.0.0.1:${engine.proxyPort}; DIRECT`;
  const cases = [
    ['www.example.com', proxy], ['ads.tracker.net', proxy], ['intranet', 'DIRECT'], ['localhost', 'DIRECT'],
    ['127.0.0.1', 'DIRECT'], ['192.168.1.4', 'DIRECT'], ['10.0.0.8', 'DIRECT'], ['172.20.1.1', 'DIRECT'],
    ['172.32.1.1', proxy], ['printer.local', 'DIRECT'], ['::1', 'DIRECT'], ['8.8.8.8', proxy],
    [FRAME_HOST, `PROXY 127.0.0.1:${engine.proxyPort}`], ['192.0.2.85', proxy],
  ];
  for (const [host, want] of cases) {
    assert.equal(sandbox.FindProxyForURL(`https://${host}/`, host), want, host);
  }
});

test('a CONNECT tunnel relays bytes both ways unchanged and passes half-close on', async (t) => {
  const engine = await startEngine(t);
  const echo = await echoServer(t);
  const { sock, head, rest } = await connectTunnel(engine.proxyPort, `127.0.0.1:${echo}`,
    'X-Ovelix-App-Path: /usr/bin/test-app\r\n');
  assert.match(head, /^HTTP\/1\.1 200 Connection Established$/);
  const payload = crypto.randomBytes(3 * 1024 * 1024 + 7);
  const done = readToEnd(sock, rest);
  sock.write(payload);
  sock.end();
  const got = await done;
  const trailer = Buffer.from('<client-finished>');
  assert.equal(got.length, payload.length + trailer.length);
  assert.ok(got.subarray(0, payload.length).equals(payload), 'no byte dropped or changed');
  assert.ok(got.subarray(payload.length).equals(trailer), 'the server saw our half-close and could still answer');

  const entries = await engine.logEntries(1);
  const tunnel = entries.find((e) => e.method === 'CONNECT');
  assert.equal(tunnel.action, 'tunnel');
  assert.equal(tunnel.host, '127.0.0.1');
  assert.equal(tunnel.app, '/usr/bin/test-app');
  const state = await engine.json('GET', '/state');
  assert.deepEqual(state.apps, [{ name: 'test-app', path: '/usr/bin/test-app', requests: 1, blocked: 0 }]);
});

test('bytes sent right behind the CONNECT head reach the destination', async (t) => {
  const engine = await startEngine(t);
  const echo = await echoServer(t);
  const sock = net.connect(engine.proxyPort, '127.0.0.1');
  await new Promise((r) => sock.once('connect', r));
  const done = readToEnd(sock);
  sock.end(`CONNECT 127.0.0.1:${echo} HTTP/1.1\r\nHost: 127.0.0.1:${echo}\r\n\r\nearly-bytes`);
  const got = (await done).toString();
  assert.equal(got, 'HTTP/1.1 200 Connection Established\r\n\r\nearly-bytes<client-finished>');
});

test('malformed CONNECT authorities and names that are no host name are refused with 400', async (t) => {
  const engine = await startEngine(t);
  const bad = ['nohost', 'host:0', 'host:70000', '::1:443', '[::1]', 'a b:443', 'host:44x',
    `${'a.'.repeat(152)}b:443`, `${'a'.repeat(64)}.test:443`, 'a..b.test:443'];
  for (const authority of bad) {
    const { head } = await connectTunnel(engine.proxyPort, authority);
    assert.match(head, /^HTTP\/1\.1 400 /, authority);
  }
});

test('blocking: a listed host is accepted with 200 and closed; allowlist and excluded apps pass', async (t) => {
  const engine = await startEngine(t);
  const echo = await echoServer(t);
  const lists = await serve(t, { '/ads.txt': [200, '! test list\n||127.0.0.1^\n||ads.example^\n'] });
  const base = {
    enabled: true, lists: [{ id: 'test-ads', url: lists.url('/ads.txt'), category: 'ads' }],
    allowlist: [], excludedApps: ['/opt/Excluded.app/Contents/MacOS/Excluded'], blockUndecrypted: true,
  };
  await engine.configure(base, (s) => s.filters.lists['test-ads'].rules === 2);

  // Blocked: the extension must see 200, then the connection ends with nothing relayed.
  const blocked = await connectTunnel(engine.proxyPort, `127.0.0.1:${echo}`, 'X-Ovelix-App-Path: /usr/bin/browser\r\n');
  assert.match(blocked.head, /^HTTP\/1\.1 200 /);
  blocked.sock.write('hello');
  const after = await readToEnd(blocked.sock, blocked.rest);
  assert.equal(after.length, 0);

  // An excluded application passes through.
  const excluded = await connectTunnel(engine.proxyPort, `127.0.0.1:${echo}`,
    'X-Ovelix-App-Path: /opt/Excluded.app/Contents/MacOS/Excluded\r\n');
  const excludedDone = readToEnd(excluded.sock, excluded.rest);
  excluded.sock.end('ping');
  assert.equal((await excludedDone).toString(), 'ping<client-finished>');

  // An allowlisted site passes through for everyone.
  await engine.configure({ ...base, allowlist: ['127.0.0.1'] });
  const allowed = await connectTunnel(engine.proxyPort, `127.0.0.1:${echo}`);
  const allowedDone = readToEnd(allowed.sock, allowed.rest);
  allowed.sock.end('pong');
  assert.equal((await allowedDone).toString(), 'pong<client-finished>');

  // With undecrypted blocking off and HTTPS filtering off, tunnels are not filtered.
  await engine.configure({ ...base, blockUndecrypted: false, httpsFiltering: false });
  const plain = await connectTunnel(engine.proxyPort, `127.0.0.1:${echo}`);
  const plainDone = readToEnd(plain.sock, plain.rest);
  plain.sock.end('x');
  assert.equal((await plainDone).toString(), 'x<client-finished>');

  const entries = await engine.logEntries(4);
  assert.deepEqual(entries.map((e) => e.action), ['blocked', 'tunnel', 'allowlisted', 'tunnel']);
  assert.equal(entries[0].rule, '||127.0.0.1^');
  assert.equal(entries[0].category, 'ads');
  const state = await engine.json('GET', '/state');
  assert.equal(state.stats.blocked, 1);
  assert.equal(state.stats.ads, 1);
  assert.equal(state.stats.requests, 4);
  const report = await engine.json('GET', '/apps/history?days=7');
  const browser = report.apps.find((a) => a.path === '/usr/bin/browser');
  assert.deepEqual(browser.domains, [{ domain: '127.0.0.1', blocked: 1, category: 'ads' }]);
  assert.equal(report.totals.appsWithBlocks, 1);
});

test('curl through the proxy fetches a local page, and a blocked address is refused', async (t) => {
  const engine = await startEngine(t);
  const site = await serve(t, {
    '/page.html': [200, '<p>hello from the local site</p>', 'text/html'],
    '/ads/banner.js': [200, 'alert(1)', 'application/javascript'],
  });
  await engine.configure({ enabled: true, lists: [], userRules: '/ads/banner.js' },
    (s) => s.filters.networkFilters === 1);
  const proxy = ['--proxy', `http://127.0.0.1:${engine.proxyPort}`, '--noproxy', ''];
  const page = await curl([...proxy, '-H', 'Accept: text/html', site.url('/page.html')]);
  assert.equal(page.code, 200);
  assert.equal(page.body, '<p>hello from the local site</p>');
  const ad = await curl([...proxy, site.url('/ads/banner.js')]);
  assert.equal(ad.code, 403);
  assert.equal(site.hits.filter((h) => h.url.includes('banner')).length, 0, 'the blocked request never left');

  const [pageEntry, adEntry] = await engine.logEntries(2);
  assert.equal(pageEntry.action, 'allowed');
  assert.equal(pageEntry.type, 'main_frame');
  assert.equal(pageEntry.status, 200);
  assert.equal(pageEntry.method, 'GET');
  assert.equal(pageEntry.app, '/usr/bin/curl', 'the peer process is found through /proc');
  assert.equal(adEntry.action, 'blocked');
  assert.equal(adEntry.rule, '/ads/banner.js');
  assert.equal(adEntry.category, 'custom');
  assert.equal(adEntry.host, '127.0.0.1');
});

test('the forward proxy passes request bodies and keeps unreachable sites apart from blocks', async (t) => {
  const engine = await startEngine(t);
  const site = await serve(t, {
    '/echo': (req) => [201, `${req.method} ${req.headers['x-test']} ${req.headers['x-ovelix-app-path'] || '-'}`],
  });
  const r = await new Promise((resolve, reject) => {
    const req = require('node:http').request({
      host: '127.0.0.1', port: engine.proxyPort, method: 'POST', path: site.url('/echo'),
      headers: { 'x-test': 'kept', 'x-ovelix-app-path': '/usr/bin/tool' }, agent: false,
    }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end('payload');
  });
  assert.deepEqual(r, { status: 201, body: 'POST kept -' });

  const closed = await curl(['--proxy', `http://127.0.0.1:${engine.proxyPort}`, 'http://127.0.0.1:1/']);
  assert.equal(closed.code, 502);
  const entries = await engine.logEntries(2);
  // A plain request's application header is the client's own text: the
  // application is the peer process found through /proc.
  assert.equal(entries[0].app, fs.realpathSync(process.execPath));
  assert.equal(entries[1].action, 'error');
});
