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

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const [source, caPath, controlPort, token, screenshot, ...pages] = process.argv.slice(2);
const { openBrowser, watchFrames, clickAt, hideButton, untilBar } = require(path.join(source, 'engine/test/browser.cjs'));
const { WAIT_MS } = require(path.join(source, 'engine/test/support.cjs'));
const { FRAME_HOST } = require(path.join(source, 'engine/picker.cjs'));

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

function control(method, p) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: Number(controlPort), method, path: p, headers: { 'x-ovelix-token': token } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(`${method} ${p}: ${res.statusCode}`))));
    });
    req.setTimeout(WAIT_MS, () => req.destroy(new Error(`${method} ${p} timed out`)));
    req.on('error', reject);
    req.end();
  });
}

async function until(what, check) {
  const started = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - started > WAIT_MS) throw new Error(`no ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function homeTrusting(ca) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-captured-home-'));
  cleanups.push(() => fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }));
  const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-N', '-d', db, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', db, '-n', 'Ovelix Personal CA', '-t', 'C,,', '-i', ca]);
  return home;
}

async function main() {
  process.env.HOME = homeTrusting(caPath);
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
