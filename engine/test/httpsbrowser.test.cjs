'use strict';
// A real browser through the engine: headless Chromium with the engine's
// authority in a fresh NSS database and the engine's PAC as its proxy loads
// a local HTTPS page. The ad script never reaches the origin, the ad element
// is hidden, and a host on the Never Decrypt list shows the origin's own
// certificate.
const test = require('node:test');
const assert = require('node:assert/strict');
const https = require('node:https');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { engineBeforeOrigin, withTimeout } = require('./support.cjs');
const { chromiumPath, hasCertutil, openBrowserThroughEngine } = require('./browser.cjs');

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
    })(), 5000, 'rules');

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
