'use strict';
// How proxy requests are read and answered: request types from the tells a
// browser sends to plain-http hosts, the Host header, blocked answers, the
// log's size, time-outs and loops back into the engine.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { Engine, launch, guessType } = require('../engine.cjs');
const { startEngine, serve, connectTunnel, readToEnd, withTimeout, tempDir, freePort, TOKEN, WAIT_MS } = require('./support.cjs');

function rawProxy(port, text) {
  return withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    sock.on('data', (c) => chunks.push(c));
    sock.on('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
    sock.on('error', reject);
    sock.write(text);
  }), WAIT_MS, 'the proxy reply');
}

test('request types come from every tell: Sec-Fetch-Dest, Accept, Referer, navigation mode and extension', () => {
  const page = 'http://page.test/';
  const cases = [
    // [headers, path, want]
    [{ accept: 'text/html,application/xhtml+xml' }, '/', 'main_frame'],
    [{ accept: 'text/html,application/xhtml+xml', referer: page }, '/frame', 'sub_frame'],
    [{ accept: 'text/html', referer: page, 'sec-fetch-mode': 'navigate' }, '/next', 'main_frame'],
    [{ accept: '*/*', referer: page }, '/loader', 'script'],
    [{ accept: '*/*', referer: page }, '/ad.js', 'script'],
    [{ accept: '*/*' }, '/data', 'other'],
    [{ accept: 'text/css,*/*;q=0.1', referer: page }, '/style', 'stylesheet'],
    [{ accept: 'image/avif,image/webp,*/*', referer: page }, '/pixel', 'image'],
    [{ accept: '*/*', referer: page, 'sec-fetch-mode': 'cors' }, '/api', 'xmlhttprequest'],
    [{ 'sec-fetch-dest': 'iframe', accept: 'text/html' }, '/', 'sub_frame'],
    [{ 'sec-fetch-dest': 'constructor', accept: '*/*' }, '/x', 'other'],
    [{ 'sec-fetch-dest': '__proto__', accept: 'text/html' }, '/', 'main_frame'],
  ];
  for (const [headers, p, want] of cases) {
    assert.equal(guessType({ method: 'GET', headers }, new URL(`http://host.test${p}`)), want, JSON.stringify([headers, p]));
  }
});

test('frames, extension-less scripts and an allowlisted page\'s frames are judged as such', async (t) => {
  const engine = await startEngine(t);
  await engine.configure({
    enabled: true,
    allowlist: ['trusted.test'],
    userRules: '||scr.test^$script,third-party\n||frames.test^$subdocument\n||ads.test^',
  });
  const get = (url, headers) => rawProxy(engine.proxyPort,
    `GET ${url} HTTP/1.1\r\nHost: ${new URL(url).host}\r\n${headers}Connection: close\r\n\r\n`);
  // A script without extension, asked for by a page on another site.
  assert.match(await get('http://scr.test/loader', 'Accept: */*\r\nReferer: http://page.test/\r\n'), /^HTTP\/1\.1 403 /);
  // An iframe: blocked by a subdocument rule, shown as an empty frame.
  const frame = await get('http://frames.test/slot', 'Accept: text/html\r\nReferer: http://page.test/\r\n');
  assert.match(frame, /^HTTP\/1\.1 403 [\s\S]*content-type: text\/html[\s\S]*\r\n\r\n$/i);
  // An allowlisted page's frame from a listed host is let through.
  assert.doesNotMatch(await get('http://ads.test/frame', 'Accept: text/html\r\nReferer: http://trusted.test/\r\n'), /^HTTP\/1\.1 403 /);
  const entries = await engine.logEntries(3);
  const byHost = (h) => entries.find((e) => e.host === h);
  assert.equal(byHost('scr.test').type, 'script');
  assert.equal(byHost('frames.test').type, 'sub_frame');
  assert.equal(byHost('ads.test').type, 'sub_frame');
  assert.notEqual(byHost('ads.test').action, 'blocked');
});

test('blocked answers: a page load names the rule, escaped; a browser\'s tunnel is refused, the extension\'s accepted and closed', async (t) => {
  const engine = await startEngine(t);
  await engine.configure({ enabled: true, userRules: '||ads.test^\n/<b>x/' });
  const page = await rawProxy(engine.proxyPort, 'GET http://ads.test/ HTTP/1.1\r\nHost: ads.test\r\nAccept: text/html\r\nConnection: close\r\n\r\n');
  assert.match(page, /^HTTP\/1\.1 403 [\s\S]*text\/html[\s\S]*\|\|ads\.test\^/);
  assert.doesNotMatch(page, /Blocked by Ovelix Halvon\./);
  const odd = await rawProxy(engine.proxyPort, 'GET http://site.test/%3Cb%3Ex HTTP/1.1\r\nHost: site.test\r\nAccept: text/html\r\nConnection: close\r\n\r\n');
  if (/^HTTP\/1\.1 403/.test(odd)) assert.doesNotMatch(odd.split('\r\n\r\n')[1], /<b>/);

  const browser = await connectTunnel(engine.proxyPort, 'ads.test:443', 'User-Agent: Mozilla/5.0\r\n');
  assert.match(browser.head, /^HTTP\/1\.1 403 /);
  const extension = await connectTunnel(engine.proxyPort, 'ads.test:443');
  assert.match(extension.head, /^HTTP\/1\.1 200 /);
  assert.equal((await readToEnd(extension.sock, extension.rest)).length, 0);
});

test('an absolute-form request goes out with its own authority as Host, added when missing', async (t) => {
  const site = await serve(t, { '/h': (req) => [200, String(req.headers.host)] });
  const engine = await startEngine(t);
  const authority = `127.0.0.1:${site.port}`;
  const spoofed = await rawProxy(engine.proxyPort, `GET http://${authority}/h HTTP/1.1\r\nHost: other.test\r\nConnection: close\r\n\r\n`);
  assert.ok(spoofed.split('\r\n\r\n')[1].includes(authority), spoofed);
  const missing = await rawProxy(engine.proxyPort, `GET http://${authority}/h HTTP/1.0\r\n\r\n`);
  assert.ok(missing.split('\r\n\r\n')[1].includes(authority), missing);
});

test('long addresses are logged cut with a mark, so a full log stays small', async (t) => {
  const site = await serve(t, { '/': [200, 'ok'] });
  const engine = await startEngine(t);
  // As long as a request line may be (the header limit is 16 KB).
  const long = `http://127.0.0.1:${site.port}/?q=${'x'.repeat(12000)}`;
  for (let i = 0; i < 20; i++) {
    await rawProxy(engine.proxyPort, `GET ${long}${i} HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: ${long.slice(0, 3000)}\r\nConnection: close\r\n\r\n`);
  }
  await engine.logEntries(20);
  const r = await engine.request('GET', '/log?after=0');
  assert.ok(r.body.length < 20 * 2000, `log of ${r.body.length} bytes`);
  const { entries } = JSON.parse(r.body);
  assert.ok(entries[0].url.startsWith(long.slice(0, 500)));
  assert.match(entries[0].url, /\[…\]$/);
});

test('idle and trickling clients are closed, and the engine refuses to tunnel or forward to its own ports', async (t) => {
  const engine = new Engine({
    dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort(), headersTimeoutMs: 400, idleTimeoutMs: 600,
  });
  const servers = await launch(engine);
  t.after(() => servers.close());
  const closes = (write) => withTimeout(new Promise((resolve) => {
    const sock = net.connect(engine.proxyPort, '127.0.0.1');
    sock.on('error', () => {});
    sock.resume();
    let timer;
    sock.on('connect', () => {
      if (write) timer = setInterval(() => sock.write('X-Slow: 1\r\n'), 100);
      if (write) sock.write('GET http://127.0.0.1/ HTTP/1.1\r\n');
    });
    sock.on('close', () => {
      clearInterval(timer);
      resolve(true);
    });
  }), WAIT_MS, 'the engine to close the connection');
  assert.equal(await closes(false), true, 'an idle connection');
  assert.equal(await closes(true), true, 'a connection trickling its headers');

  for (const authority of [`127.0.0.1:${engine.proxyPort}`, `localhost:${servers.controlPort}`, `127.1:${engine.proxyPort}`, `[::1]:${servers.controlPort}`]) {
    const { head, sock } = await connectTunnel(engine.proxyPort, authority);
    assert.match(head, /^HTTP\/1\.1 403 /, authority);
    sock.destroy();
  }
  const control = await rawProxy(engine.proxyPort, `GET http://127.0.0.1:${servers.controlPort}/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
  assert.match(control, /^HTTP\/1\.1 400 /);
});

// One keep-alive request through the proxy on a new connection: resolves
// with the socket, still open, once answered, or with null when the engine
// closed it unanswered.
function holdConnection(port, url) {
  return withTimeout(new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    sock.on('error', () => {});
    sock.on('data', (c) => {
      got += c.toString('latin1');
      if (got.endsWith('\r\n\r\nok') || got.endsWith('\r\n0\r\n\r\n')) resolve(sock);
    });
    sock.on('close', () => resolve(null));
    sock.write(`GET ${url} HTTP/1.1\r\nHost: x\r\n\r\n`);
  }), WAIT_MS, 'a proxied request');
}

test('clients holding more connections than the process has descriptors for leave the control port working', async (t) => {
  const site = await serve(t, { '/': [200, 'ok'] });
  // The engine under a limit of 320 open files, far below what the clients open.
  const engine = await startEngine(t, { wrap: ['/bin/sh', '-c', 'ulimit -n 320 && exec "$0" "$@"'] });
  const held = [];
  t.after(() => {
    for (const sock of held) if (sock) sock.destroy();
  });
  for (let i = 0; i < 20; i++) {
    held.push(...await Promise.all(Array.from({ length: 20 }, () => holdConnection(engine.proxyPort, site.url('/')))));
  }
  assert.ok(held.some(Boolean), 'some proxy clients are served');
  assert.ok(held.some((sock) => !sock), 'the clients past what the engine can hold are turned away');
  // The application still reaches the engine, and the engine its files.
  const state = await engine.configure({ enabled: true, userRules: '||x.example^' });
  assert.equal(state.filters.networkFilters, 1);
  // Once the clients let go, new ones are served again.
  for (const sock of held.splice(0)) if (sock) sock.destroy();
  const deadline = Date.now() + 10000;
  let again = null;
  for (let i = 0; i < 200 && !again && Date.now() < deadline; i++) again = await holdConnection(engine.proxyPort, site.url('/'));
  assert.ok(again, 'a new client is served after the others left');
  again.destroy();
});
