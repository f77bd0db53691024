'use strict';
// Headless Chromium as a program that knows nothing of proxies, inside the
// capture test's client namespace: no proxy at all, the engine's authority in
// a fresh NSS database of its own home, default features (HTTPS upgrades on).
// Its pages and the element picker's bar reach the engine only because the
// daemon captures their connections.
//
// Arguments: the source folder, the engine's authority (PEM), the engine's
// control port and token, a screenshot path, then page addresses. For each
// page: arm the picker over the control port, open the page, click the
// element `.promo-box` and then the bar's "Hide" as a user does (DevTools
// input), wait for the rule and take it. Prints one JSON line per page,
// {url, bar, barUrl, rules}, or {error} and ends with 1. The first bar is
// saved as a screenshot, taken while it offers the element.

const fs = require('node:fs');
const path = require('node:path');

const [source, caPath, controlPort, token, screenshot, ...pages] = process.argv.slice(2);
const { openBrowser, homeTrusting, watchFrames, clickAt, hideButton, untilBar } = require(path.join(source, 'engine/test/browser.cjs'));
const { request, withTimeout, WAIT_MS } = require(path.join(source, 'engine/test/support.cjs'));
const { FRAME_HOST } = require(path.join(source, 'engine/picker.cjs'));

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

async function control(method, p) {
  const r = await request(Number(controlPort), method, p, undefined, { 'x-ovelix-token': token });
  if (r.status !== 200) throw new Error(`${method} ${p}: ${r.status}`);
  return JSON.parse(r.body);
}

function until(what, check) {
  return withTimeout((async () => {
    while (!(await check())) await new Promise((r) => setTimeout(r, 50));
  })(), WAIT_MS, what);
}

async function main() {
  process.env.HOME = homeTrusting(t, [{ name: 'Ovelix Personal CA', certPath: caPath }]);
  const browser = await openBrowser(t, { extra: ['--no-proxy-server'], timeoutMs: WAIT_MS });
  let shot = screenshot;
  for (const url of pages) {
    await control('POST', '/picker/arm');
    const tab = await browser.openPage(url, { beforeNavigate: (p) => watchFrames(browser, p) });
    const box = await tab.evaluate('(() => { const r = document.querySelector(".promo-box").getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()');
    await clickAt(tab, box);
    const button = await hideButton(browser, tab);
    const barUrl = await untilBar(browser, tab, `location.hostname === ${JSON.stringify(FRAME_HOST)} && location.href`, { what: 'its address' });
    if (shot) {
      const { data } = await tab.send('Page.captureScreenshot', { format: 'png' });
      fs.mkdirSync(path.dirname(shot), { recursive: true });
      fs.writeFileSync(shot, Buffer.from(data, 'base64'));
      shot = null;
    }
    await clickAt(tab, button);
    await until('picked rule', async () => (await control('GET', '/state')).pickedRules === 1);
    const { rules } = await control('POST', '/picker/take');
    process.stdout.write(`${JSON.stringify({ url, bar: button.text, barUrl, rules })}\n`);
  }
}

main().then(() => 0, (err) => {
  process.stdout.write(`${JSON.stringify({ error: String((err && err.message) || err) })}\n`);
  return 1;
}).then(async (code) => {
  for (const fn of cleanups.reverse()) await Promise.resolve(fn()).catch(() => {});
  process.exit(code);
});
