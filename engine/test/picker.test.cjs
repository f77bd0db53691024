'use strict';
// The element picker: secrets, rule checks, and the page script clicked for
// real in headless Chromium.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { Picker, PATH, acceptableSelector } = require('../picker.cjs');
const { chromiumPath, openBrowser } = require('./browser.cjs');
const { tempDir } = require('./support.cjs');

const secretOf = (inserted) => inserted.scripts[0].match(/\("([A-Za-z0-9_-]+)", "\/\.well-known/)[1];
const page = (host, type = 'main_frame') => ({ url: new URL(`https://${host}/`), hostname: host, type });

test('a secret is good once, for its own host, and only while armed', (t) => {
  const file = path.join(tempDir(t), 'picked.json');
  const picker = new Picker({ file });
  assert.equal(picker.provider().forPage(page('news.test')), null, 'not armed: no script');
  picker.arm();
  assert.equal(picker.provider().forPage(page('news.test', 'sub_frame')), null, 'frames get no picker');
  const secret = secretOf(picker.provider().forPage(page('news.test')));
  const other = secretOf(picker.provider().forPage(page('other.test')));

  const post = (host, message) => picker.handle(host, JSON.stringify(message)).status;
  assert.equal(post('news.test', { secret: 'forged', selector: '.ad' }), 403);
  assert.equal(post('news.test', { secret: other, selector: '.ad' }), 403, "another page's secret");
  assert.equal(post('evil.test', { secret, selector: '.ad' }), 403, 'posted to another host');
  assert.equal(post('news.test', { secret, selector: 'x {} body' }), 400);
  assert.equal(picker.pickedRules, 0);

  assert.equal(post('news.test', { secret, selector: 'div.ad' }), 200);
  assert.equal(picker.armed, false, 'a pick disarms');
  assert.equal(picker.pickedRules, 1);
  assert.equal(post('news.test', { secret, selector: 'div.other' }), 403, 'the secret was used up');

  // Kept across a restart until taken.
  assert.deepEqual(new Picker({ file }).take(), ['news.test##div.ad']);
  assert.deepEqual(picker.take(), ['news.test##div.ad']);
  assert.deepEqual(new Picker({ file }).take(), []);
});

test('cancelling from the page disarms; a new arm voids the old secrets', () => {
  const picker = new Picker();
  picker.arm();
  const first = secretOf(picker.provider().forPage(page('a.test')));
  picker.arm();
  assert.equal(picker.handle('a.test', JSON.stringify({ secret: first, cancel: true })).status, 403);
  const second = secretOf(picker.provider().forPage(page('a.test')));
  assert.equal(picker.handle('a.test', JSON.stringify({ secret: second, cancel: true })).status, 200);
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

test('in a real browser, pointing and clicking picks a stable selector and hides the element', { skip: !chromiumPath() && 'chromium is not installed' }, async (t) => {
  const picker = new Picker();
  picker.arm();
  const server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === PATH) {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const r = picker.handle(req.headers.host.replace(/:\d+$/, ''), body);
        res.writeHead(r.status, { 'content-type': 'application/json' }).end(JSON.stringify(r.body));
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

  const browser = await openBrowser(t);
  const tab = await browser.openPage(`http://127.0.0.1:${server.address().port}/`);
  assert.equal(await tab.evaluate('document.querySelectorAll("script").length'), 0, 'the script removed itself');
  const { x, y } = await tab.evaluate('(() => { const r = document.querySelector(".ad-box").getBoundingClientRect(); return { x: r.left + 10, y: r.top + 10 }; })()');
  await tab.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
  assert.equal(await tab.evaluate('[...document.documentElement.children].some((e) => e.localName === "div" && e.style.display === "block")'), true, 'outlined');
  await tab.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
  await tab.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });

  for (let i = 0; i < 100 && picker.pickedRules === 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(picker.take(), ['127.0.0.1##div.ad-box.sponsored'], 'the generated class is left out');
  assert.equal(await tab.evaluate('getComputedStyle(document.querySelector(".ad-box")).display'), 'none');
  assert.equal(picker.armed, false);
});
