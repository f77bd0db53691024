'use strict';
// Userscripts and the element picker in a real browser through the engine:
// headless Chromium with the engine's authority in a fresh NSS database and
// the engine's PAC as its proxy opens a local HTTPS site. The userscript runs
// on the pages it names only; the picker, armed over the control port, is
// clicked through the DevTools protocol and its rule comes back on take.
const test = require('node:test');
const assert = require('node:assert/strict');
const https = require('node:https');
const path = require('node:path');
const { Engine, launch } = require('../engine.cjs');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { tempDir, freePort, withTimeout, request, engineBeforeOrigin, serve, TOKEN } = require('./support.cjs');
const { chromiumPath, hasCertutil, openBrowserThroughEngine } = require('./browser.cjs');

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
  })(), 10000, what);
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
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': "script-src 'self'" });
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

    // The userscript runs on its site, under the page's strict CSP, and not elsewhere.
    const site = await browser.openPage(`https://site.test:${port}/index.html`);
    assert.equal(await site.evaluate('document.body.dataset.greeted'), 'Greeter');
    const other = await browser.openPage(`https://other.test:${port}/index.html`);
    assert.equal(await other.evaluate('document.body.dataset.greeted === undefined'), true);

    // The picker: armed, the next page gets it; a click sends the rule.
    assert.equal((await control('POST', '/picker/arm')).pickerArmed, true);
    const picking = await browser.openPage(`https://site.test:${port}/article.html`);
    const { x, y } = await picking.evaluate('(() => { const r = document.querySelector(".promo-box").getBoundingClientRect(); return { x: r.left + 5, y: r.top + 5 }; })()');
    await picking.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    await picking.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
    await picking.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
    const picked = await until('the picked rule', async () => {
      const s = await control('GET', '/state');
      return s.pickedRules === 1 && s;
    });
    assert.equal(picked.pickerArmed, false);
    assert.deepEqual(await control('POST', '/picker/take'), { rules: ['site.test##div.promo-box'] });
    assert.equal((await control('GET', '/state')).pickedRules, 0);
    assert.ok(!hits.some((h) => h.includes('ovelix-element-picker')), 'the site never saw the picker\'s request');
  });

// A page that wants to pick for itself: it wraps fetch so that whatever is
// posted to the picker's path names `body` (the whole site hidden), and
// sends a synthetic mouse-over, click and Escape at the element the user is
// about to pick. After the pick it posts to the reserved path itself.
const HOSTILE = `
window.picks = [];
const ownFetch = window.fetch;
window.fetch = function (url, init) {
  if (String(url).includes('ovelix-element-picker') && init && typeof init.body === 'string' && init.body.includes('secret')) {
    window.picks.push(init.body);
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
  document.body.dataset.tried = 'yes';
});
`;

test('headless Chromium through the engine: a page cannot drive the picker, and its posts to the reserved path never reach the site',
  { skip: (!chromiumPath() && 'chromium is not installed') || (!hasCertutil() && 'certutil is not installed'), timeout: 90000 },
  async (t) => {
    const originCa = makeAuthority(t, { name: 'Origin Test CA' });
    const hits = [];
    const origin = https.createServer(makeServerCert(originCa, ['site.test']), (req, res) => {
      hits.push(`${req.method} ${req.url}`);
      if (req.url === '/hostile.js') {
        res.writeHead(200, { 'content-type': 'text/javascript' });
        return res.end(HOSTILE);
      }
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(PAGE.replace('<title>site</title>', '<title>site</title><script src="/hostile.js"></script>'));
    });
    const { engine, servers, port } = await engineBeforeOrigin(t, origin, originCa, ['site.test']);
    const control = async (method, p, body) => {
      const r = await request(servers.controlPort, method, p, body, { 'x-ovelix-token': TOKEN });
      assert.equal(r.status, 200, r.body);
      return JSON.parse(r.body);
    };
    await control('PUT', '/config', JSON.stringify({ enabled: true, httpsFiltering: true, lists: [], userRules: '' }));
    const browser = await openBrowserThroughEngine(t, engine);
    assert.equal((await control('POST', '/picker/arm')).pickerArmed, true);
    const tab = await browser.openPage(`https://site.test:${port}/article.html`);
    assert.equal(await tab.evaluate('document.body.dataset.tried'), 'yes');
    assert.equal((await control('GET', '/state')).pickerArmed, true, 'the synthetic Escape did not cancel');

    const { x, y } = await tab.evaluate('(() => { const r = document.querySelector(".promo-box").getBoundingClientRect(); return { x: r.left + 5, y: r.top + 5 }; })()');
    await tab.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    await tab.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
    await tab.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
    await until('the picked rule', async () => (await control('GET', '/state')).pickedRules === 1);
    assert.deepEqual(await control('POST', '/picker/take'), { rules: ['site.test##div.promo-box'] },
      'only the trusted click counted, and its post did not go through the page\'s fetch');
    assert.deepEqual(await tab.evaluate('window.picks'), []);

    // Disarmed now: the page's own posts are answered by the engine all the same.
    const statuses = await tab.evaluate(`Promise.all([
      fetch('/.well-known/ovelix-element-picker', { method: 'POST', body: '{"selector":"body"}' }).then((r) => r.status),
      fetch('/.well-known/ovelix-element-picker?x=1').then((r) => r.status),
    ])`);
    assert.deepEqual(statuses, [403, 405]);
    assert.equal((await control('GET', '/state')).pickedRules, 0);
    assert.ok(!hits.some((h) => h.includes('ovelix-element-picker')), `the site saw: ${hits.join(', ')}`);
  });

test('the reserved path is answered by the engine, armed or not, whatever the method', async (t) => {
  const site = await serve(t, {});
  const engine = new Engine({ dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort() });
  const servers = await launch(engine);
  t.after(() => servers.close());
  const url = site.url('/.well-known/ovelix-element-picker');
  const cases = [
    // armed, method, body, status
    [true, 'POST', JSON.stringify({ secret: 'guessed', selector: 'body' }), 403],
    [true, 'GET', undefined, 405],
    [false, 'POST', JSON.stringify({ secret: 'guessed', selector: 'body' }), 403],
    [false, 'PUT', '{}', 405],
    [false, 'GET', undefined, 405],
  ];
  for (const [armed, method, body, status] of cases) {
    if (armed) engine.picker.arm();
    else engine.picker.cancel();
    const r = await request(engine.proxyPort, method, `${url}?armed=${armed}`, body, { 'user-agent': 'test' });
    assert.equal(r.status, status, `${method} while ${armed ? 'armed' : 'not armed'}`);
    assert.equal(engine.picker.armed, armed);
  }
  assert.equal(engine.picker.pickedRules, 0);
  assert.deepEqual(site.hits.map((h) => h.url), [], 'the site saw none of them');
});
