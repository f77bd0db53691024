'use strict';
// Userscripts: download over https, metadata, matching, the kept copy and the
// state the application shows.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const { Userscripts, parseMetadata, matcher } = require('../userscripts.cjs');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { tempDir } = require('./support.cjs');

const SCRIPT = `// ==UserScript==
// @name         Quiet News
// @version      2.1
// @match        https://*.news.test/*
// @exclude      https://news.test/live*
// @run-at       document-start
// @noframes
// ==/UserScript==
document.documentElement.dataset.quiet = 'yes';
`;

async function scriptServer(t, routes) {
  const ca = makeAuthority(t, { keyType: 'ec', name: 'Test Script CA' });
  const { cert, key } = makeServerCert(ca, ['127.0.0.1']);
  const hits = [];
  const server = https.createServer({ key, cert }, (req, res) => {
    hits.push(req.url);
    const route = routes[req.url];
    if (!route) {
      res.writeHead(404).end('not here');
      return;
    }
    res.writeHead(route.status || 200, { 'content-type': route.type || 'text/javascript', ...(route.headers || {}) });
    res.end(route.body || '');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => { server.closeAllConnections(); server.close(); });
  return { base: `https://127.0.0.1:${server.address().port}`, ca: ca.certPem, hits, routes };
}

const page = (href, type = 'main_frame') => ({ url: new URL(href), hostname: new URL(href).hostname, type });

test('metadata block and matching rules', () => {
  const meta = parseMetadata(SCRIPT);
  assert.equal(meta.name, 'Quiet News');
  assert.equal(meta.version, '2.1');
  assert.equal(meta.runAt, 'document-start');
  assert.equal(meta.noframes, true);
  const cases = [
    ['https://news.test/today', true],
    ['https://www.news.test/a?b=c', true],
    ['http://news.test/today', false],
    ['https://news.test/live/now', false],
    ['https://othernews.test/', false],
  ];
  const matches = matcher(meta);
  for (const [url, expected] of cases) assert.equal(matches(new URL(url)), expected, url);

  const globs = matcher(parseMetadata('// ==UserScript==\n// @include http*://example.test/*\n// @include /^https:\\/\\/(a+)+$/\n// ==/UserScript=='));
  assert.equal(globs(new URL('http://example.test/x')), true);
  assert.equal(globs(new URL('https://aaaa/')), false, 'a regular-expression include is never evaluated');
  assert.equal(matcher(parseMetadata('// ==UserScript==\n// @name x\n// ==/UserScript=='))(new URL('https://any.test/')), true);
  assert.equal(parseMetadata('console.log(1)'), null);
});

test('installed scripts are reported by id, inserted only where they match, and only while enabled', async (t) => {
  const srv = await scriptServer(t, {
    '/quiet.user.js': { body: SCRIPT },
    '/page.html': { type: 'text/html', body: '<!doctype html><title>x</title>' },
    '/plain.js': { body: 'alert(1)' },
  });
  const us = new Userscripts({ dir: path.join(tempDir(t), 'userscripts'), ca: srv.ca });
  t.after(() => us.close());
  us.configure([
    { id: 'us-1', url: `${srv.base}/quiet.user.js`, enabled: true },
    { id: 'us-2', url: `${srv.base}/page.html`, enabled: true },
    { id: 'us-3', url: `${srv.base}/plain.js`, enabled: true },
    { id: 'us-4', url: `${srv.base}/missing.user.js`, enabled: true },
    { id: 'us-5', url: 'http://127.0.0.1/x.user.js', enabled: true },
  ], 24);
  await us.settled();
  assert.deepEqual({ ...us.state() }, {
    'us-1': { name: 'Quiet News', version: '2.1' },
    'us-2': { name: '', version: '', error: 'the address does not hold a userscript' },
    'us-3': { name: '', version: '', error: 'the script has no ==UserScript== metadata block' },
    'us-4': { name: '', version: '', error: 'the download failed (HTTP 404)' },
    'us-5': { name: '', version: '', error: 'only https:// addresses can be installed' },
  });

  const provider = us.provider();
  const inserted = provider.forPage(page('https://www.news.test/today'));
  assert.equal(inserted.scripts.length, 1);
  assert.match(inserted.scripts[0], /dataset\.quiet = 'yes'/);
  assert.equal(provider.forPage(page('https://news.test/live')), null);
  assert.equal(provider.forPage(page('https://www.news.test/today', 'sub_frame')), null, '@noframes');

  // Switched off: still reported (the page keeps its status line), never inserted.
  us.configure([{ id: 'us-1', url: `${srv.base}/quiet.user.js`, enabled: false }], 24);
  assert.equal(provider.forPage(page('https://www.news.test/today')), null);
  assert.deepEqual({ ...us.state() }, { 'us-1': { name: 'Quiet News', version: '2.1' } });
});

test('a failed download is reported in a plain sentence, not in the words of the TLS library', async (t) => {
  const srv = await scriptServer(t, { '/quiet.user.js': { body: SCRIPT } });
  // A server that speaks plain HTTP where TLS was expected, and a closed port.
  const plain = http.createServer((req, res) => res.end('plain'));
  await new Promise((r) => plain.listen(0, '127.0.0.1', r));
  t.after(() => { plain.closeAllConnections(); plain.close(); });
  const closed = net.createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const closedPort = closed.address().port;
  await new Promise((r) => closed.close(r));
  const notFound = (host, options, callback) => {
    const err = new Error(`getaddrinfo ENOTFOUND ${host}`);
    err.code = 'ENOTFOUND';
    (typeof options === 'function' ? options : callback)(err);
  };
  const cases = [
    ['untrusted', {}, `${srv.base}/quiet.user.js`, 'the download failed: the server is not trusted (its certificate was issued by an unknown authority)'],
    ['other host', { ca: srv.ca }, `${srv.base.replace('127.0.0.1', 'localhost')}/quiet.user.js`, 'the download failed: the server is not trusted (its certificate is for another host)'],
    ['no TLS', { ca: srv.ca }, `https://127.0.0.1:${plain.address().port}/x.user.js`, 'the download failed: no secure connection could be made with the server'],
    ['refused', { ca: srv.ca }, `https://127.0.0.1:${closedPort}/x.user.js`, 'the download failed: the server refused the connection'],
    ['no name', { ca: srv.ca, lookup: notFound }, 'https://scripts.test/x.user.js', 'the download failed: the server\'s name could not be found'],
  ];
  for (const [name, options, url, want] of cases) {
    const us = new Userscripts({ dir: path.join(tempDir(t), name), ...options });
    t.after(() => us.close());
    us.configure([{ id: 'us', url, enabled: true }], 24);
    await us.settled();
    assert.equal(us.state().us.error, want, name);
  }
});

test('a restart uses the kept copy, a failed refresh keeps it working, and ids never become paths', async (t) => {
  const srv = await scriptServer(t, { '/quiet.user.js': { body: SCRIPT } });
  const dir = path.join(tempDir(t), 'userscripts');
  let now = 1_000_000;
  const entries = [{ id: '../../escape', url: `${srv.base}/quiet.user.js`, enabled: true }];
  const first = new Userscripts({ dir, ca: srv.ca, now: () => now });
  t.after(() => first.close());
  first.configure(entries, 24);
  await first.settled();
  first.close();
  assert.equal(srv.hits.length, 1);

  // Restarted with the server now failing: the kept copy serves at once.
  delete srv.routes['/quiet.user.js'];
  const second = new Userscripts({ dir, ca: srv.ca, now: () => now });
  t.after(() => second.close());
  second.configure(entries, 24);
  await second.settled();
  assert.equal(srv.hits.length, 1, 'a fresh kept copy is not downloaded again');
  assert.deepEqual({ ...second.state() }, { '../../escape': { name: 'Quiet News', version: '2.1' } });

  now += 25 * 3600 * 1000; // past the refresh interval
  second.configure(entries, 24);
  await second.settled();
  assert.equal(srv.hits.length, 2, 'refreshed after the interval');
  assert.deepEqual({ ...second.state() }, { '../../escape': { name: 'Quiet News', version: '2.1' } });
  assert.ok(second.provider().forPage(page('https://news.test/a')));
});

test('run-at decides when the script runs', () => {
  const us = new Userscripts({ fetchText: async () => ({ text: '', type: '' }) });
  const text = (runAt) => us.compile({ id: 'x', url: 'https://a.test/x.user.js' },
    `// ==UserScript==\n// @run-at ${runAt}\n// ==/UserScript==\nrun();`, 0).text;
  assert.doesNotMatch(text('document-start'), /DOMContentLoaded/);
  assert.match(text('document-end'), /DOMContentLoaded', run/);
  assert.match(text('document-idle'), /setTimeout\(run, 0\)/);
});
