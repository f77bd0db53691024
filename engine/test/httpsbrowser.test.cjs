'use strict';
// A real browser through the engine: headless Chromium with the engine's
// authority in a fresh NSS database and the engine's PAC as its proxy loads
// a local HTTPS page. The ad script never reaches the origin, the ad element
// is hidden, and a host on the Never Decrypt list shows the origin's own
// certificate. With the browser's default features (HTTPS upgrades on), an
// HTTP-only site still opens, and one-shot runs that close their spare
// connections unused never switch decryption off.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const https = require('node:https');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { engineBeforeOrigin, withTimeout, WAIT_MS } = require('./support.cjs');
const { chromiumPath, dumpDomThroughEngine, hasCertutil, openBrowserThroughEngine } = require('./browser.cjs');

const PAGE = `<!doctype html><html><head><title>shop</title>
<script src="/ads/ad.js"></script></head>
<body><div class="ad-banner" id="ad">advert</div><p id="text">article</p></body></html>`;


test('headless Chromium through the engine: blocked script, hidden element, excluded host untouched',
  { skip: (!chromiumPath() && 'chromium is not installed') || (!hasCertutil() && 'certutil is not installed'), timeout: 60000 },
  async (t) => {
    const originCa = makeAuthority(t, { name: 'Origin Test CA' });
    const hits = [];
    const origin = https.createServer(makeServerCert(originCa, ['site.test', 'bank.test']), (req, res) => {
      hits.push(`${req.headers.host.split(':')[0]}${req.url}`);
      if (req.url === '/ads/ad.js') {
        res.writeHead(200, { 'content-type': 'text/javascript' });
        return res.end('document.title = "ad ran";');
      }
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(PAGE);
    });
    const { engine, servers, port } = await engineBeforeOrigin(t, origin, originCa, ['site.test', 'bank.test']);
    engine.applyConfig({
      enabled: true, httpsFiltering: true, httpsExclusions: ['bank.test'], lists: [],
      userRules: '/ads/*\n##.ad-banner',
    });
    await withTimeout((async () => {
      while (engine.updating) await new Promise((r) => setTimeout(r, 20));
    })(), WAIT_MS, 'rules');

    // The browser's own NSS database: the engine's authority, and the
    // origin's (so the excluded host's own certificate is accepted too).
    const browser = await openBrowserThroughEngine(t, engine, { alsoTrust: [{ name: 'Origin Test CA', certPath: originCa.certPath }] });

    const issuers = new Map();
    browser.waitFor('Network.responseReceived', undefined, (p) => {
      const d = p.response.securityDetails;
      if (d) issuers.set(new URL(p.response.url).hostname, d.issuer);
      return false;
    }).catch(() => {});
    const enableNetwork = (page) => page.send('Network.enable');

    const shop = await browser.openPage(`https://site.test:${port}/index.html`, { beforeNavigate: enableNetwork });
    assert.equal(await shop.evaluate('document.getElementById("text").textContent'), 'article');
    assert.equal(await shop.evaluate('getComputedStyle(document.getElementById("ad")).display'), 'none');
    assert.equal(await shop.evaluate('getComputedStyle(document.getElementById("text")).display'), 'block');
    assert.equal(await shop.evaluate('document.title'), 'shop');

    const bank = await browser.openPage(`https://bank.test:${port}/index.html`, { beforeNavigate: enableNetwork });
    assert.equal(await bank.evaluate('document.getElementById("text").textContent'), 'article');
    // Not decrypted: nothing is hidden and the ad script ran.
    assert.equal(await bank.evaluate('getComputedStyle(document.getElementById("ad")).display'), 'block');

    assert.equal(issuers.get('site.test'), 'Ovelix Personal CA');
    assert.equal(issuers.get('bank.test'), 'Origin Test CA');
    assert.ok(hits.includes('site.test/index.html'), hits.join(' '));
    assert.ok(!hits.includes('site.test/ads/ad.js'), hits.join(' '));
    assert.ok(hits.includes('bank.test/ads/ad.js'), hits.join(' '));
    assert.ok(engine.log.some((e) => e.action === 'blocked' && e.url === `https://site.test:${port}/ads/ad.js` && e.type === 'script'));
    assert.ok(engine.stats.pagesFiltered >= 1);
  });

// The page reports whether its ad element is shown, once loaded.
const REPORTING = `<!doctype html><html><head><title>shop</title>
<script src="/ads/ad.js"></script></head>
<body><div class="ad-banner" id="ad">advert</div><p id="out"></p>
<script>addEventListener('load', () => {
  document.getElementById('out').textContent = 'ad display: ' + getComputedStyle(document.getElementById('ad')).display;
});</script></body></html>`;

test('with HTTPS upgrades on, an HTTP-only site opens over http; one-shot loads of an HTTPS page are filtered every time',
  { skip: (!chromiumPath() && 'chromium is not installed') || (!hasCertutil() && 'certutil is not installed'), timeout: 90000 },
  async (t) => {
    // The HTTP-only site listens on port 80 (only) of a loopback address of
    // its own: the browser upgrades only a name under a public suffix on the
    // default port, and tries https on 443 there first.
    const address = `127.${2 + Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;
    const plainHits = [];
    const plain = http.createServer((req, res) => {
      plainHits.push(req.url);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>plain</title><p id="text">served over http</p>');
    });
    const bound = await new Promise((resolve) => {
      plain.once('error', (err) => resolve(err.code));
      plain.listen(80, address, () => resolve(null));
    });
    if (bound) {
      t.skip(`port 80 of ${address} cannot be used here (${bound})`);
      return;
    }
    t.after(() => {
      plain.closeAllConnections();
      plain.close();
    });
    const originCa = makeAuthority(t, { name: 'Origin Test CA' });
    const hits = [];
    const origin = https.createServer(makeServerCert(originCa, ['shop.test']), (req, res) => {
      hits.push(req.url);
      if (req.url === '/ads/ad.js') {
        res.writeHead(200, { 'content-type': 'text/javascript' });
        return res.end('document.title = "ad ran";');
      }
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(REPORTING);
    });
    const { engine, port } = await engineBeforeOrigin(t, origin, originCa, ['shop.test'], {},
      { tlsPorts: [443], upstreamHosts: { 'plain.example.com': address } });
    engine.applyConfig({ enabled: true, httpsFiltering: true, lists: [], userRules: '/ads/*\n##.ad-banner' });
    await withTimeout((async () => {
      while (engine.updating) await new Promise((r) => setTimeout(r, 20));
    })(), WAIT_MS, 'rules');

    const browser = await openBrowserThroughEngine(t, engine);
    const page = await browser.openPage('http://plain.example.com/');
    assert.equal(await page.evaluate('location.href'), 'http://plain.example.com/');
    assert.equal(await page.evaluate('document.getElementById("text").textContent'), 'served over http');
    // The browser did try https first, and that connection failed as a connection.
    // (Logged once the requesting application is known.)
    const tried = await withTimeout((async () => {
      for (;;) {
        const entry = engine.log.find((e) => e.method === 'CONNECT' && e.url === 'https://plain.example.com/');
        if (entry) return entry;
        await new Promise((r) => setTimeout(r, 20));
      }
    })(), WAIT_MS, 'the https attempt in the log');
    assert.match(tried.error, /^The site could not be reached: /);
    assert.equal(plainHits[0], '/');
    await browser.close();

    for (const run of [1, 2]) {
      const dom = await dumpDomThroughEngine(t, engine, `https://shop.test:${port}/`);
      assert.match(dom, /<title>shop<\/title>/, `run ${run}`);
      assert.match(dom, /ad display: none/, `run ${run}`);
      // The browser has gone, with every connection it opened.
      await withTimeout((async () => {
        while (engine.sockets.size > 0) await new Promise((r) => setTimeout(r, 20));
      })(), WAIT_MS, 'the browser\'s connections to close');
      assert.deepEqual(engine.state().passthroughHosts, [], `run ${run}`);
    }
    assert.ok(!hits.includes('/ads/ad.js'), hits.join(' '));
    assert.equal(hits.filter((h) => h === '/').length, 2);
  });
