'use strict';
// Element hiding as headless Chromium applies it: selectors written with
// backslash escapes hide what they name, and selectors the browser cannot
// parse (or that never close) cost only themselves.
const test = require('node:test');
const assert = require('node:assert/strict');
const https = require('node:https');
const { makeAuthority, makeServerCert } = require('./tlsfixtures.cjs');
const { engineBeforeOrigin, withTimeout, WAIT_MS } = require('./support.cjs');
const { chromiumPath, hasCertutil, openBrowserThroughEngine } = require('./browser.cjs');

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>news</title></head>
<body><div class="[&amp;_.gdpr]:hidden" id="gdpr">consent</div><div class="a:b" id="colon">x</div>
<div class="café" id="accent">x</div><div class="ok" id="ok">x</div><div class="generic-ad" id="generic">x</div>
<p id="text">article</p></body></html>`;

// [rule, the element it must hide or null for a rule the browser refuses]
const RULES = [
  ['site.test##.\\[\\&_\\.gdpr\\]\\:hidden', 'gdpr'],
  ['site.test##.a\\:b', 'colon'],
  ['site.test##.café', 'accent'],
  ['site.test##.ok', 'ok'],
  ['##.generic-ad', 'generic'],
  // Not CSS a browser parses: an empty attribute value, a broken formula,
  // an unknown pseudo-class, an unknown pseudo-element, and a parenthesis
  // and a string that never close.
  ['site.test##a[href^=]', null],
  ['site.test##.x:nth-child(2n+)', null],
  ['site.test##div:matches(.a)', null],
  ['site.test##.x::-webkit-nothing', null],
  ['site.test##:is(.a', null],
  ['site.test##[title="open', null],
];

test('headless Chromium: escaped selectors hide what they name; one bad selector does not stop the others',
  { skip: (!chromiumPath() && 'chromium is not installed') || (!hasCertutil() && 'certutil is not installed'), timeout: 60000 },
  async (t) => {
    const originCa = makeAuthority(t, { name: 'Origin Test CA' });
    const origin = https.createServer(makeServerCert(originCa, ['site.test']), (req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    });
    const { engine, port } = await engineBeforeOrigin(t, origin, originCa, ['site.test']);
    engine.applyConfig({ enabled: true, httpsFiltering: true, lists: [], userRules: RULES.map((r) => r[0]).join('\n') });
    await withTimeout((async () => {
      while (engine.updating) await new Promise((r) => setTimeout(r, 20));
    })(), WAIT_MS, 'rules');
    const browser = await openBrowserThroughEngine(t, engine);
    const page = await browser.openPage(`https://site.test:${port}/`);
    const display = (id) => page.evaluate(`getComputedStyle(document.getElementById(${JSON.stringify(id)})).display`);
    for (const [rule, id] of RULES) {
      if (id) assert.equal(await display(id), 'none', rule);
    }
    assert.equal(await display('text'), 'block');
    assert.equal(await page.evaluate('document.getElementById("gdpr").className'), '[&_.gdpr]:hidden');
  });
