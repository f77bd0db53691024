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

test('the page gets no secret; the bar gets one for the page that holds it, good once and only while armed', (t) => {
  const file = path.join(tempDir(t), 'picked.json');
  const picker = new Picker({ file });
  assert.equal(picker.provider().forPage(page('news.test')), null, 'not armed: no script');
  assert.equal(picker.frame('https://news.test/').status, 403, 'not armed: no bar');
  picker.arm();
  assert.equal(picker.provider().forPage(page('news.test', 'sub_frame')), null, 'frames get no picker');
  const script = picker.provider().forPage(page('news.test')).scripts[0];
  assert.ok(!/"[A-Za-z0-9_-]{20,}"/.test(script), 'the page script holds no secret');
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
  assert.equal(post(FRAME_HOST, { secret: 'forged', selector: '.ad' }), 403);
  assert.equal(post('news.test', { secret, selector: '.ad' }), 403, 'posted on the site, not to the bar');
  assert.equal(post(FRAME_HOST, { secret, selector: 'x {} body' }), 400);
  assert.equal(picker.pickedRules, 0);

  assert.equal(post(FRAME_HOST, { secret, selector: 'div.ad' }), 200);
  assert.equal(picker.armed, false, 'a pick disarms');
  assert.equal(picker.pickedRules, 1);
  assert.equal(post(FRAME_HOST, { secret: other, selector: 'div.other' }), 403, 'every secret was used up');

  // Kept across a restart until taken.
  assert.deepEqual(new Picker({ file }).take(), ['news.test##div.ad']);
  assert.deepEqual(picker.take(), ['news.test##div.ad']);
  assert.deepEqual(new Picker({ file }).take(), []);
});

test('cancelling from the bar disarms; a new arm voids the old secrets', () => {
  const picker = new Picker();
  picker.arm();
  const first = secretOf(picker.frame('https://a.test/'));
  picker.arm();
  assert.equal(picker.handle(FRAME_HOST, JSON.stringify({ secret: first, cancel: true })).status, 403);
  const second = secretOf(picker.frame('https://a.test/'));
  assert.equal(picker.handle(FRAME_HOST, JSON.stringify({ secret: second, cancel: true })).status, 200);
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

test('in a real browser, pointing and clicking picks a stable selector, the bar sends it, and the element is hidden', { skip: !chromiumPath() && 'chromium is not installed', timeout: 240000 }, async (t) => {
  const picker = new Picker();
  picker.arm();
  // One server is the site and, under the bar's name, the engine's bar.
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
      <p>Article text</p><div class="ad-box banner-1234567 sponsored" style="width:300px;height:100px">Ad</div></body></html>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const port = server.address().port;

  const browser = await openBrowser(t, { extra: [`--host-resolver-rules=MAP ${FRAME_HOST} 127.0.0.1:${port}`] });
  const tab = await browser.openPage(`http://127.0.0.1:${port}/`, { beforeNavigate: (p) => watchFrames(browser, p) });
  assert.equal(await tab.evaluate('document.querySelectorAll("script").length'), 0, 'the script removed itself');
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
