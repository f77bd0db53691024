'use strict';
// The element picker: secrets, rule checks, and the page script clicked for
// real in headless Chromium.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { Picker, FRAME_HOST, acceptableSelector } = require('../picker.cjs');
const { chromiumPath, openBrowser, watchFrames, untilBar, hideButton, clickAt, pickElement } = require('./browser.cjs');
const { tempDir, withTimeout, WAIT_MS } = require('./support.cjs');

// Bounded: a page that never gets there fails the test.
function until(what, check) {
  return withTimeout((async () => {
    while (!(await check())) await new Promise((r) => setTimeout(r, 50));
  })(), WAIT_MS, what);
}

const secretOf = (frame) => frame.body.match(/\}\)\("([A-Za-z0-9_-]+)", /)[1];
const page = (host, type = 'main_frame') => ({ url: new URL(`https://${host}/`), hostname: host, type });
// The token of the page the script was put into.
const tokenOf = (script) => script.match(/, "([A-Za-z0-9_-]{20,})"\);$/)[1];

test('the page gets no secret; the bar gets one for the page that holds it, good once and only while armed, and only with the token of a page the picker was put into', (t) => {
  const file = path.join(tempDir(t), 'picked.json');
  const picker = new Picker({ file });
  assert.equal(picker.provider().forPage(page('news.test')), null, 'not armed: no script');
  assert.equal(picker.frame('https://news.test/').status, 403, 'not armed: no bar');
  picker.arm();
  assert.equal(picker.provider().forPage(page('news.test', 'sub_frame')), null, 'frames get no picker');
  const script = picker.provider().forPage(page('news.test')).scripts[0];
  const token = tokenOf(script);
  const otherToken = tokenOf(picker.provider().forPage(page('other.test')).scripts[0]);
  for (const referer of [undefined, '', 'not an address', 'file:///etc/passwd', `https://${FRAME_HOST}/`]) {
    assert.equal(picker.frame(referer).status, 403, `a bar for ${referer}`);
  }
  const bar = picker.frame('https://News.test:8443/article?id=1');
  assert.equal(bar.status, 200);
  assert.match(bar.headers['content-security-policy'], /default-src 'none'/);
  assert.ok(bar.body.includes('"https://news.test:8443")'), 'the bar listens to its page\'s origin only');
  const secret = secretOf(bar);
  const other = secretOf(picker.frame('https://other.test/'));

  const post = (host, message) => picker.handle(host, JSON.stringify(message)).status;
  const refused = [
    // where, message, why
    [FRAME_HOST, { secret: 'forged', page: token, selector: '.ad' }, 'a forged secret'],
    [FRAME_HOST, { secret: token, page: token, selector: '.ad' }, 'the page\'s token is no bar\'s secret'],
    ['news.test', { secret, page: token, selector: '.ad' }, 'posted on the site, not to the bar'],
    [FRAME_HOST, { secret, selector: '.ad' }, 'a bar the page loaded of its own: no page token'],
    [FRAME_HOST, { secret, page: 'forged', selector: '.ad' }, 'a forged page token'],
    [FRAME_HOST, { secret, page: otherToken, selector: '.ad' }, 'the token of a page on another host'],
    [FRAME_HOST, { secret, cancel: true }, 'a cancel without the page token'],
  ];
  for (const [where, message, why] of refused) assert.equal(post(where, message), 403, why);
  assert.equal(post(FRAME_HOST, { secret, page: token, selector: 'x {} body' }), 400);
  assert.equal(picker.pickedRules, 0);
  assert.equal(picker.armed, true);

  assert.equal(post(FRAME_HOST, { secret, page: token, selector: 'div.ad' }), 200);
  assert.equal(picker.armed, false, 'a pick disarms');
  assert.equal(picker.pickedRules, 1);
  assert.equal(post(FRAME_HOST, { secret: other, page: otherToken, selector: 'div.other' }), 403, 'every secret was used up');

  // Kept across a restart until taken.
  assert.deepEqual(new Picker({ file }).take(), ['news.test##div.ad']);
  assert.deepEqual(picker.take(), ['news.test##div.ad']);
  assert.deepEqual(new Picker({ file }).take(), []);
});

test('cancelling from the bar disarms; a new arm voids the old secrets and tokens', () => {
  const picker = new Picker();
  picker.arm();
  const firstPage = tokenOf(picker.provider().forPage(page('a.test')).scripts[0]);
  const first = secretOf(picker.frame('https://a.test/'));
  picker.arm();
  assert.equal(picker.handle(FRAME_HOST, JSON.stringify({ secret: first, page: firstPage, cancel: true })).status, 403);
  const second = secretOf(picker.frame('https://a.test/'));
  assert.equal(picker.handle(FRAME_HOST, JSON.stringify({ secret: second, page: firstPage, cancel: true })).status, 403);
  const secondPage = tokenOf(picker.provider().forPage(page('a.test')).scripts[0]);
  assert.equal(picker.handle(FRAME_HOST, JSON.stringify({ secret: second, page: secondPage, cancel: true })).status, 200);
  assert.equal(picker.armed, false);
});

test('selectors that could escape a rule or run code are refused', () => {
  const cases = [
    ['div.ad', true], ['#banner', true], ['main > div:nth-of-type(2)', true],
    ['', false], ['a\nb', false], ['x{display:block}', false], ['+js(alert)', false],
    ['div##x', false], ['#@#x', false], ['a#$#b', false], ['^script', false], ['a'.repeat(1001), false],
    // Anything that could end the style element, and whatever is no CSS selector list.
    ['</style><script>alert(1)</script>', false], ['a[title="<"]', false], ['div <b', false],
    ['a,,b', false], ['div >', false], ['div[', false], ['.x:-abp-has(.y)', false], ['svg|rect', false],
    ['.\\[\\&_\\.gdpr', true], ['div:not(.a) > a[href^="/x"], #b:has(> img)', true],
  ];
  for (const [sel, ok] of cases) assert.equal(acceptableSelector(sel), ok, JSON.stringify(sel));
});

// The page's own script: a bar of its own, fed over the channel that bar
// hands it with a made-up page token and an element of its choosing.
const OWN_BAR = `
const own = document.createElement('iframe');
own.id = 'own';
own.referrerPolicy = 'origin';
own.src = 'http://${FRAME_HOST}/';
own.style = 'position:fixed;left:8px;top:8px;width:560px;height:44px;border:0';
document.documentElement.appendChild(own);
addEventListener('message', (e) => {
  if (e.source !== own.contentWindow || e.ports.length !== 1) return;
  e.ports[0].postMessage({ page: 'made-up-by-the-page-000000' });
  e.ports[0].postMessage('div.ad-box');
});`;

test('in a real browser, pointing and clicking picks a stable selector, the bar sends it, and the element is hidden; a bar the page loads itself takes no pick', { skip: !chromiumPath() && 'chromium is not installed', timeout: 240000 }, async (t) => {
  const picker = new Picker();
  picker.arm();
  // One server is the site and, as the browser's proxy for the bar's
  // address (the page's own loopback address goes direct), the engine's bar.
  const server = http.createServer((req, res) => {
    const host = req.headers.host.replace(/:\d+$/, '');
    if (host === FRAME_HOST) {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const r = req.method === 'POST' ? picker.handle(host, body) : picker.frame(req.headers.referer);
        res.writeHead(r.status, r.headers || { 'content-type': 'application/json' });
        res.end(typeof r.body === 'string' ? r.body : JSON.stringify(r.body));
      });
      return;
    }
    const inserted = picker.provider().forPage({ url: new URL(`http://127.0.0.1${req.url}`), hostname: '127.0.0.1', type: 'main_frame' });
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><html><head><script>${inserted.scripts[0]}</script></head><body>
      <p>Article text</p><div class="ad-box banner-1234567 sponsored" style="width:300px;height:100px">Ad</div>
      <script>${OWN_BAR}</script></body></html>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const port = server.address().port;

  const browser = await openBrowser(t, { extra: [`--proxy-server=http://127.0.0.1:${port}`] });
  const tab = await browser.openPage(`http://127.0.0.1:${port}/`, { beforeNavigate: (p) => watchFrames(browser, p) });
  assert.equal(await tab.evaluate('document.querySelectorAll("script").length'), 1, 'the script removed itself');

  // The user clicks "Hide" in the page's own bar (the picker's own offers
  // nothing yet): the engine takes nothing from it.
  const ownHide = await untilBar(browser, tab, '(() => { const b = document.getElementById("hide"); if (!b || b.disabled) return null; const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()',
    { what: 'the page\'s own offer' });
  const ownFrame = await tab.evaluate('(() => { const r = document.getElementById("own").getBoundingClientRect(); return { x: r.left, y: r.top }; })()');
  await clickAt(tab, { x: ownFrame.x + ownHide.x, y: ownFrame.y + ownHide.y });
  await untilBar(browser, tab, 'document.getElementById("text").textContent === "Ovelix could not take this element."', { what: 'the refusal' });
  assert.equal(picker.pickedRules, 0, 'the page\'s own bar picked');
  assert.equal(picker.armed, true);
  await tab.evaluate('document.getElementById("own").remove()');

  const { x, y } = await tab.evaluate('(() => { const r = document.querySelector(".ad-box").getBoundingClientRect(); return { x: r.left + 10, y: r.top + 10 }; })()');
  await tab.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
  assert.equal(await tab.evaluate('[...document.documentElement.children].some((e) => e.localName === "div" && e.style.display === "block")'), true, 'outlined');
  // A bar the page covers or fades takes no click: "Hide" turns itself off
  // while the bar cannot be seen whole. Had the click counted, the bar
  // would be busy sending and never offer "Hide" again.
  await clickAt(tab, { x, y });
  const covered = await hideButton(browser, tab);
  await tab.evaluate('document.querySelector("iframe").style.opacity = "0.5"');
  await untilBar(browser, tab, 'document.getElementById("hide").disabled', { what: '"Hide" turned off' });
  await clickAt(tab, covered);
  await tab.evaluate('document.querySelector("iframe").style.opacity = ""');

  assert.equal(await pickElement(browser, tab, '.ad-box'), 'Hide div.ad-box.sponsored?', 'the generated class is left out');

  await until('the picked rule', () => picker.pickedRules === 1);
  assert.deepEqual(picker.take(), ['127.0.0.1##div.ad-box.sponsored']);
  assert.equal(picker.armed, false);
  await until('the element hidden', async () => (await tab.evaluate('getComputedStyle(document.querySelector(".ad-box")).display')) === 'none');
  assert.equal(await tab.evaluate('document.querySelectorAll("iframe").length'), 0, 'the bar is gone');
});
