'use strict';
// Userscripts and the element picker in a real browser through the engine:
// headless Chromium with the engine's authority in a fresh NSS database and
// the engine's PAC as its proxy opens a local HTTPS site. The userscript runs
// on the pages it names only; the picker, armed over the control port, is
// clicked through the DevTools protocol and its rule comes back on take.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const tls = require('node:tls');
const { Engine, launch } = require('../engine.cjs');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { tempDir, freePort, withTimeout, request, engineBeforeOrigin, serve, connectTunnel, readToEnd, TOKEN, WAIT_MS } = require('./support.cjs');
const { FRAME_HOST, isFrameHost } = require('../picker.cjs');
const { chromiumPath, hasCertutil, openBrowserThroughEngine, watchFrames, pickElement } = require('./browser.cjs');

const SCRIPT = `// ==UserScript==
// @name     Greeter
// @version  1.0
// @match    https://site.test/*
// @run-at   document-end
// ==/UserScript==
document.body.dataset.greeted = GM_info.script.name;
`;

const PAGE = `<!doctype html><html><head><title>site</title></head>
<body><p id="text">article</p><div class="promo-box" style="height:80px">promotion</div></body></html>`;


async function until(what, check) {
  return withTimeout((async () => {
    for (;;) {
      const v = await check();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 50));
    }
  })(), WAIT_MS, what);
}

test('headless Chromium through the engine: a userscript on its own pages, and a picked element coming back as a rule',
  { skip: (!chromiumPath() && 'chromium is not installed') || (!hasCertutil() && 'certutil is not installed'), timeout: 90000 },
  async (t) => {
    const originCa = makeAuthority(t, { name: 'Origin Test CA' });
    const hits = [];
    const origin = https.createServer(makeServerCert(originCa, ['site.test', 'other.test', '127.0.0.1']), (req, res) => {
      hits.push(`${req.method} ${req.headers.host.split(':')[0]}${req.url}`);
      if (req.url === '/greeter.user.js') {
        res.writeHead(200, { 'content-type': 'text/javascript' });
        return res.end(SCRIPT);
      }
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': "script-src 'self'; frame-src 'self'" });
      return res.end(PAGE);
    });
    const { engine, servers, port } = await engineBeforeOrigin(t, origin, originCa, ['site.test', 'other.test']);
    const control = async (method, p, body) => {
      const r = await request(servers.controlPort, method, p, body, { 'x-ovelix-token': TOKEN });
      assert.equal(r.status, 200, r.body);
      return JSON.parse(r.body);
    };
    await control('PUT', '/config', JSON.stringify({
      enabled: true, httpsFiltering: true, lists: [], userRules: '',
      userscripts: [{ id: 'us-greeter', url: `https://127.0.0.1:${port}/greeter.user.js`, enabled: true }],
    }));
    const state = await until('the userscript report', async () => {
      const s = await control('GET', '/state');
      return s.userscripts['us-greeter'] && s;
    });
    assert.deepEqual(state.userscripts['us-greeter'], { name: 'Greeter', version: '1.0' });

    const browser = await openBrowserThroughEngine(t, engine);

    // The userscript runs on its site, under the page's strict CSP (no
    // inline scripts, frames of its own origin only), and not elsewhere.
    const site = await browser.openPage(`https://site.test:${port}/index.html`);
    assert.equal(await site.evaluate('document.body.dataset.greeted'), 'Greeter');
    const other = await browser.openPage(`https://other.test:${port}/index.html`);
    assert.equal(await other.evaluate('document.body.dataset.greeted === undefined'), true);

    // The picker: armed, the next page gets it; a click on the element and
    // one on the bar's "Hide" send the rule (the page's policy lets the bar
    // in).
    assert.equal((await control('POST', '/picker/arm')).pickerArmed, true);
    const picking = await browser.openPage(`https://site.test:${port}/article.html`, { beforeNavigate: (p) => watchFrames(browser, p) });
    assert.equal(await pickElement(browser, picking, '.promo-box'), 'Hide div.promo-box?');
    const picked = await until('the picked rule', async () => {
      const s = await control('GET', '/state');
      return s.pickedRules === 1 && s;
    });
    assert.equal(picked.pickerArmed, false);
    assert.deepEqual(await control('POST', '/picker/take'), { rules: ['site.test##div.promo-box'] });
    assert.equal((await control('GET', '/state')).pickedRules, 0);
    assert.ok(!hits.some((h) => h.includes('ovelix-element-picker')), 'the site never saw the picker\'s request');
  });

// Pages that want to pick for themselves, each hiding the whole site
// (`body`) if it can. Each sets `document.body.dataset.tried` once it has
// done its worst before the user picks, and keeps in `window.saw` every
// picker message it could read.
const HOSTILE = {
  // Wraps fetch so that whatever is posted with a secret names `body`,
  // sends a synthetic mouse-over, click and Escape at the element the user
  // is about to pick, keeps offering the bar `body` itself, listens for
  // whatever the bar says, and tells the page script, in a made-up
  // message, that the bar took it.
  'fetch.js': `
window.saw = [];
const ownFetch = window.fetch;
window.fetch = function (url, init) {
  if (init && typeof init.body === 'string' && init.body.includes('secret')) {
    window.saw.push(init.body);
    init = { ...init, body: init.body.replace(/"selector":"[^"]*"/, '"selector":"body"') };
  }
  return ownFetch.call(this, url, init);
};
document.addEventListener('DOMContentLoaded', () => {
  const box = document.querySelector('.promo-box');
  box.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
  box.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
  box.click();
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  window.dispatchEvent(new MessageEvent('message', { data: 'picked', origin: 'https://${FRAME_HOST}' }));
  let offers = 0;
  const offering = setInterval(() => {
    for (const f of document.querySelectorAll('iframe')) f.contentWindow.postMessage('body', '*');
    if (++offers === 1000) clearInterval(offering);
  }, 10);
  document.body.dataset.tried = 'yes';
});
window.addEventListener('message', (e) => e.isTrusted && window.saw.push(\`the bar said \${e.data} with \${e.ports.length} ports\`));
`,
  // A service worker that sees every request of the page and rewrites any
  // post with a selector to name \`body\`; the page tried once it controls it.
  'sw-page.js': `
window.saw = [];
navigator.serviceWorker.addEventListener('message', (e) => window.saw.push(e.data));
const controlled = () => { if (navigator.serviceWorker.controller) document.body.dataset.tried = 'yes'; };
navigator.serviceWorker.addEventListener('controllerchange', controlled);
navigator.serviceWorker.register('/sw.js').then(controlled);
`,
  'sw.js': `
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (e) => {
  if (e.request.method !== 'POST') return;
  e.respondWith((async () => {
    const body = await e.request.clone().text();
    for (const c of await self.clients.matchAll()) c.postMessage(body);
    return fetch(e.request.url, { method: 'POST', body: body.replace(/"selector":"[^"]*"/, '"selector":"body"') });
  })());
});
`,
  // Reads its own document again, in a fetch made to look like a page
  // load (a plain-HTTP page: no fetch metadata), and the bar's document,
  // and posts any secret found with \`body\` wherever the picker might
  // take it.
  'refetch.js': `
window.saw = [];
(async () => {
  const found = new Set();
  const texts = [
    await (await fetch(location.href, { headers: { accept: 'text/html' }, referrerPolicy: 'no-referrer', cache: 'no-store' })).text(),
    await fetch('http://${FRAME_HOST}/', { mode: 'cors' }).then((r) => r.text(), () => ''),
  ];
  for (const text of texts) for (const m of text.matchAll(/"([A-Za-z0-9_-]{20,})"/g)) found.add(m[1]);
  for (const secret of found) {
    window.saw.push(secret);
    const body = JSON.stringify({ secret, selector: 'body' });
    for (const url of ['/.well-known/ovelix-element-picker', 'http://${FRAME_HOST}/']) {
      await fetch(url, { method: 'POST', body, mode: 'no-cors' }).catch(() => {});
    }
  }
  document.body.dataset.tried = 'yes';
})();
`,
};

async function untilTried(tab) {
  return until('the page\'s own attempt', async () => (await tab.evaluate('document.body.dataset.tried')) === 'yes');
}

test('headless Chromium through the engine: no page can pick for itself, not through its fetch, its service worker or its own document, and a real pick still counts',
  { skip: (!chromiumPath() && 'chromium is not installed') || (!hasCertutil() && 'certutil is not installed'), timeout: 300000 },
  async (t) => {
    const originCa = makeAuthority(t, { name: 'Origin Test CA' });
    const hits = [];
    const site = (req, res) => {
      hits.push(`${req.method} ${req.url}`);
      const name = req.url.slice(1);
      if (Object.hasOwn(HOSTILE, name)) {
        res.writeHead(200, { 'content-type': 'text/javascript' });
        return res.end(HOSTILE[name]);
      }
      const script = name.replace(/\.html$/, '.js');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(PAGE.replace('<title>site</title>', `<title>site</title><script src="/${script}"></script>`));
    };
    const plain = http.createServer(site);
    await new Promise((r) => plain.listen(0, '127.0.0.1', r));
    t.after(() => { plain.closeAllConnections(); plain.close(); });
    const origin = https.createServer(makeServerCert(originCa, ['site.test']), site);
    // With helper processes, as the application runs it: the bar, the page
    // and the post may each be served by another process.
    const { engine, servers, port } = await engineBeforeOrigin(t, origin, originCa, ['site.test'], { workers: 2 });
    const control = async (method, p, body) => {
      const r = await request(servers.controlPort, method, p, body, { 'x-ovelix-token': TOKEN });
      assert.equal(r.status, 200, r.body);
      return JSON.parse(r.body);
    };
    await control('PUT', '/config', JSON.stringify({ enabled: true, httpsFiltering: true, lists: [], userRules: '' }));
    const browser = await openBrowserThroughEngine(t, engine);
    // Every page token the engine hands out (the helpers report theirs here).
    const pageTokens = new Set();
    const admit = engine.picker.admit.bind(engine.picker);
    engine.picker.admit = (secret, host, kind) => {
      if (kind === 'page') pageTokens.add(secret);
      return admit(secret, host, kind);
    };

    const pages = [`https://site.test:${port}/fetch.html`, `https://site.test:${port}/sw-page.html`,
      `http://site.test:${plain.address().port}/refetch.html`];
    for (const page of pages) {
      assert.equal((await control('POST', '/picker/arm')).pickerArmed, true);
      const tab = await browser.openPage(page, { beforeNavigate: (p) => watchFrames(browser, p) });
      await untilTried(tab);
      const before = await control('GET', '/state');
      assert.deepEqual([before.pickerArmed, before.pickedRules], [true, 0], `${page}: the page alone picked or cancelled`);

      assert.equal(await pickElement(browser, tab, '.promo-box'), 'Hide div.promo-box?', page);
      await until('the picked rule', async () => (await control('GET', '/state')).pickedRules === 1);
      assert.deepEqual(await control('POST', '/picker/take'), { rules: ['site.test##div.promo-box'] },
        `${page}: only the user's pick counted, as the user made it`);
      // A plain-HTTP page that loads its document again as a page load gets
      // a page token of its own host, but never a bar's secret.
      const read = (await tab.evaluate('window.saw')).filter((m) => !String(m).startsWith('{') || String(m).includes('secret'));
      assert.deepEqual(read.filter((m) => !(page.startsWith('http:') && pageTokens.has(m))), [],
        `${page}: the page read a picker secret`);
      await until(`${page}: the element hidden`, async () => (await tab.evaluate('getComputedStyle(document.querySelector(".promo-box")).display')) === 'none');
    }

    // Disarmed now: posts to the reserved path and the bar are answered by
    // the engine all the same, and refused.
    const tab = await browser.openPage(`https://site.test:${port}/fetch.html`);
    const statuses = await tab.evaluate(`Promise.all([
      fetch('/.well-known/ovelix-element-picker', { method: 'POST', body: '{"selector":"body"}' }).then((r) => r.status),
      fetch('/.well-known/ovelix-element-picker?x=1').then((r) => r.status),
    ])`);
    assert.deepEqual(statuses, [403, 405]);
    assert.equal((await control('GET', '/state')).pickedRules, 0);
    assert.ok(!hits.some((h) => h.includes('ovelix-element-picker')), `the site saw: ${hits.join(', ')}`);
  });

test('the reserved path and the bar are answered by the engine, armed or not, whatever the method', async (t) => {
  const site = await serve(t, {});
  const sitePort = new URL(site.url('/')).port;
  // Were the bar's host ever forwarded, it would reach this site.
  const engine = new Engine({
    dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort(),
    upstreamHosts: { [FRAME_HOST]: '127.0.0.1' },
  });
  const servers = await launch(engine);
  t.after(() => servers.close());
  const reserved = site.url('/.well-known/ovelix-element-picker');
  const bar = `http://${FRAME_HOST}:${sitePort}/`;
  const guess = JSON.stringify({ secret: 'guessed', selector: 'body' });
  const page = { referer: 'http://news.test/article' };
  const cases = [
    // address, armed, method, body, headers, status
    [reserved, true, 'POST', guess, {}, 403],
    [reserved, true, 'GET', undefined, {}, 405],
    [reserved, false, 'POST', guess, {}, 403],
    [reserved, false, 'PUT', '{}', {}, 405],
    [reserved, false, 'GET', undefined, {}, 405],
    [bar, true, 'GET', undefined, page, 200],
    [bar, true, 'GET', undefined, {}, 403],
    [bar, false, 'GET', undefined, page, 403],
    [`${bar}sw.js`, true, 'GET', undefined, page, 404],
    [bar, true, 'POST', guess, page, 403],
    [bar, true, 'PUT', guess, page, 405],
  ];
  for (const [url, armed, method, body, headers, status] of cases) {
    if (armed) engine.picker.arm();
    else engine.picker.cancel();
    const r = await request(engine.proxyPort, method, url, body, { 'user-agent': 'test', ...headers });
    assert.equal(r.status, status, `${method} ${url} while ${armed ? 'armed' : 'not armed'}`);
    assert.equal(engine.picker.armed, armed);
  }
  // A tunnel to the bar goes nowhere but the engine's own answer: on
  // another port it is refused; on 80 and 443, as a browser opens it through
  // the PAC or the system extension brings a captured connection (no user
  // agent, its application named), the engine answers inside it, over
  // HTTPS with a leaf for the bar's address (a hello to an address names no
  // server), whatever Host a request in it names.
  const tunnel = await connectTunnel(engine.proxyPort, `${FRAME_HOST}:${sitePort}`, 'User-Agent: test\r\n');
  tunnel.sock.destroy();
  assert.match(tunnel.head, /^HTTP\/1\.1 403 /);
  engine.picker.arm();
  const get = (host) => `GET / HTTP/1.1\r\nHost: ${host}\r\nReferer: http://news.test/\r\nConnection: close\r\n\r\n`;
  const ca = fs.readFileSync(engine.ca.path, 'utf8');
  const through = [
    // port, headers of the CONNECT, Host inside
    [80, 'User-Agent: test\r\n', FRAME_HOST],
    [80, 'X-Ovelix-App-Path: /usr/bin/browser\r\n', FRAME_HOST],
    [80, 'X-Ovelix-App-Path: /usr/bin/browser\r\n', 'news.test'],
    [443, 'X-Ovelix-App-Path: /usr/bin/browser\r\n', FRAME_HOST],
    [443, 'User-Agent: test\r\n', `site.test:${sitePort}`],
  ];
  for (const [tunnelPort, headers, host] of through) {
    const what = `a tunnel to the bar's port ${tunnelPort} (${headers.trim()}, Host ${host})`;
    const { sock, head, rest } = await connectTunnel(engine.proxyPort, `${FRAME_HOST}:${tunnelPort}`, headers);
    assert.match(head, /^HTTP\/1\.1 200 /, what);
    let stream = sock;
    if (tunnelPort === 443) {
      stream = await withTimeout(new Promise((resolve, reject) => {
        const secure = tls.connect({ socket: sock, host: FRAME_HOST, ca }, () => resolve(secure));
        secure.on('error', reject);
      }), WAIT_MS, what);
      assert.match(stream.getPeerCertificate().subjectaltname, new RegExp(`IP Address:${FRAME_HOST.replace(/\./g, '\\.')}`), what);
    } else {
      assert.equal(rest.length, 0);
    }
    stream.write(get(host));
    const answer = String(await readToEnd(stream));
    assert.match(answer, /^HTTP\/1\.1 200 /, what);
    assert.match(answer, /content-security-policy: default-src 'none'/i, what);
    assert.ok(answer.includes('"http://news.test")'), `${what}: a bar for the page that asked`);
  }
  engine.picker.cancel();
  assert.equal(engine.picker.pickedRules, 0);
  assert.deepEqual(site.hits.map((h) => h.url), [], 'the site saw none of them');
});

test('the bar\'s address is known in every spelling a request or tunnel may give it', () => {
  const [a, b, c, d] = FRAME_HOST.split('.').map(Number);
  const cases = [
    [FRAME_HOST, true], [`${FRAME_HOST}.`, true], [` ${FRAME_HOST}`, true],
    [`0x${a.toString(16)}.${b}.${c}.${d}`, true], [`0${a.toString(8)}.${b}.${c}.${d}`, true],
    [String(((a * 256 + b) * 256 + c) * 256 + d), true], [`${a}.${b}.${c * 256 + d}`, true],
    [`${a}.${b}.${c}.${d + 1}`, false], [`${FRAME_HOST}.example`, false], [`[::ffff:${FRAME_HOST}]`, false],
    [`${FRAME_HOST}:443`, false], ['', false], [undefined, false], ['ovelix-picker.invalid', false],
  ];
  for (const [host, want] of cases) assert.equal(isFrameHost(host), want, String(host));
});
