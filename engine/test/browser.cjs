'use strict';
// Headless Chromium for the engine's tests: a fresh profile each run, no
// background traffic, and only the pages the test names. `openBrowser` drives
// it through the DevTools protocol over a pipe (no port to find or guard).

const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const net = require('node:net');
const path = require('node:path');
const { FRAME_HOST: PICKER_HOST } = require('../picker.cjs');
const { WAIT_MS } = require('./support.cjs');

// Debian's /usr/bin/chromium is a wrapper script; the binary behind it keeps
// the DevTools pipe's descriptors and starts faster.
const CANDIDATES = ['/usr/lib/chromium/chromium', '/usr/bin/chromium', '/usr/bin/chromium-browser'];

function chromiumPath() {
  return CANDIDATES.find((p) => fs.existsSync(p)) || null;
}

// The browser's own services stay quiet; what pages see is as a user has it.
// --disable-background-networking and --disable-component-update leave three
// callers: the network time check (clients2.google.com), the component
// updater (update.googleapis.com) and the account lookup
// (accounts.google.com). The last two are pointed at a closed port of this
// machine, as the browser has no switch that stops them.
const NOWHERE = 'http://127.0.0.1:1/';

function baseArgs(profile) {
  return [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-default-apps', '--disable-extensions', '--mute-audio',
    '--disable-features=NetworkTimeServiceQuerying', `--component-updater=url-source=${NOWHERE}`, `--gaia-url=${NOWHERE}`,
    `--user-data-dir=${profile}`,
  ];
}

function tempProfile(t) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-chromium-'));
  t.after(() => fs.rmSync(profile, { recursive: true, force: true }));
  return profile;
}

// Loads `url` and returns the document as serialised after scripts ran for up
// to `budgetMs` of the page's virtual time. `extra` adds browser flags, `env`
// variables of its environment.
function dumpDom(t, url, { budgetMs = 3000, extra = [], timeoutMs = 30000, env } = {}) {
  const profile = tempProfile(t);
  return new Promise((resolve, reject) => {
    const child = spawn(chromiumPath(), [...baseArgs(profile), ...extra,
      `--virtual-time-budget=${budgetMs}`, '--dump-dom', url], { stdio: ['ignore', 'pipe', 'ignore'], env: env ? { ...process.env, ...env } : undefined });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (c) => { out += c; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('chromium did not finish')); }, timeoutMs);
    child.on('error', (err) => { clearTimeout(timer); reject(err); });
    child.on('exit', () => { clearTimeout(timer); resolve(out); });
  });
}

// A browser under the DevTools protocol. Returns { send(method, params,
// sessionId), on(fn) (every event), waitFor(method, sessionId, pred), openPage(url) -> page, close() } where page is
// { sessionId, evaluate(expr), send(method, params) }. Every wait is bounded.
async function openBrowser(t, { extra = [], timeoutMs = 20000 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-chromium-'));
  const child = spawn(chromiumPath(), [...baseArgs(profile), ...extra, '--remote-debugging-pipe', 'about:blank'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'], detached: true });
  const exited = new Promise((r) => child.once('exit', r));
  // The browser's helper processes share its process group; the profile goes
  // only once all of them (and their writes to it) have ended.
  let closing = null;
  function close() {
    closing = closing || (async () => {
      if (child.exitCode === null && child.signalCode === null) {
        await Promise.race([send('Browser.close').catch(() => {}), new Promise((r) => setTimeout(r, 3000))]);
        try { process.kill(-child.pid, 'SIGKILL'); } catch {}
        await exited;
      }
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    })();
    return closing;
  }
  t.after(close);
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const pending = new Map();
  const listeners = [];
  let buffer = Buffer.alloc(0);
  fromBrowser.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    let end;
    while ((end = buffer.indexOf(0)) >= 0) {
      const msg = JSON.parse(buffer.subarray(0, end).toString('utf8'));
      buffer = buffer.subarray(end + 1);
      if (msg.id && pending.has(msg.id)) {
        const { resolve, reject } = pending.get(msg.id);
        pending.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of listeners.slice()) l(msg);
      }
    }
  });
  fromBrowser.on('error', () => {});
  toBrowser.on('error', () => {});

  function send(method, params = {}, sessionId) {
    const id = nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { pending.delete(id); reject(new Error(`${method} timed out`)); }, timeoutMs);
      pending.set(id, {
        resolve: (v) => { clearTimeout(timer); resolve(v); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      toBrowser.write(JSON.stringify(msg) + '\0');
    });
  }

  function waitFor(method, sessionId, pred = () => true) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { remove(); reject(new Error(`no ${method} within ${timeoutMs} ms`)); }, timeoutMs);
      const fn = (msg) => {
        if (msg.method === method && (!sessionId || msg.sessionId === sessionId) && pred(msg.params)) {
          remove();
          resolve(msg.params);
        }
      };
      const remove = () => { clearTimeout(timer); const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); };
      listeners.push(fn);
    });
  }

  async function openPage(url, { beforeNavigate } = {}) {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const page = {
      sessionId,
      send: (method, params) => send(method, params, sessionId),
      async evaluate(expression) {
        const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
        if (r.exceptionDetails) throw new Error(r.exceptionDetails.text);
        return r.result.value;
      },
    };
    await page.send('Page.enable');
    if (beforeNavigate) await beforeNavigate(page);
    const loaded = waitFor('Page.loadEventFired', sessionId);
    await page.send('Page.navigate', { url });
    await loaded;
    return page;
  }

  // Every event from now on, for as long as the browser runs.
  const on = (fn) => listeners.push(fn);

  return { send, on, waitFor, openPage, close, child };
}

function hasCertutil() {
  try {
    execFileSync('certutil', ['-H'], { stdio: 'ignore' });
    return true;
  } catch (err) {
    return err.status !== undefined && err.code !== 'ENOENT';
  }
}

// A fresh home for a browser whose NSS database trusts `authorities`
// ({ name, certPath }).
function homeTrusting(t, authorities) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ovelix-home-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }));
  const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-N', '-d', db, '--empty-password']);
  for (const { name, certPath } of authorities) {
    execFileSync('certutil', ['-A', '-d', db, '-n', name, '-t', 'C,,', '-i', certPath]);
  }
  return home;
}

// A browser as a user of the engine has it: the engine's authority (and any
// `alsoTrust` authorities) in a fresh NSS database of its own home, and the
// engine's PAC as its proxy.
function homeTrustingEngine(t, engine, alsoTrust) {
  return homeTrusting(t, [{ name: 'Ovelix Personal CA', certPath: engine.ca.path }, ...alsoTrust]);
}

// A browser run through `engine` (one in this process) may ask it only for
// the test's own hosts, the engine's own picker frame and addresses: any
// other name is the browser's own service calling out, which has no place
// in a test. Checked once the test and its browser are done.
function expectOnlyOwnHosts(t, engine) {
  t.after(() => {
    const own = new Set([...engine.upstreamHosts.keys(), PICKER_HOST]);
    const others = [...new Set(engine.log.map((e) => e.host))].filter((h) => h && !own.has(h) && !net.isIP(h));
    assert.deepStrictEqual(others, [], 'the browser asked the engine for hosts outside the test');
  });
}

function pacFlag(engine) {
  return `--proxy-pac-url=http://127.0.0.1:${engine.proxyPort}/proxy.pac`;
}

// One headless run of a browser as above: `url` loaded, its document
// returned (see dumpDom), the browser gone.
function dumpDomThroughEngine(t, engine, url, { alsoTrust = [] } = {}) {
  expectOnlyOwnHosts(t, engine);
  return dumpDom(t, url, { extra: [pacFlag(engine)], env: { HOME: homeTrustingEngine(t, engine, alsoTrust) } });
}

async function openBrowserThroughEngine(t, engine, { alsoTrust = [] } = {}) {
  const home = homeTrustingEngine(t, engine, alsoTrust);
  const before = process.env.HOME;
  process.env.HOME = home; // read by the browser when it starts, right below
  const opening = openBrowser(t, { extra: [pacFlag(engine)] });
  process.env.HOME = before;
  expectOnlyOwnHosts(t, engine);
  return opening;
}

// A click as the user makes it (DevTools input, so `isTrusted`), at a point
// of the page's viewport.
async function clickAt(page, { x, y }) {
  await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
  await page.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
  await page.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
}

// The element picker as the user works it (`pickElement`): point at and
// click the element `selector` names, then the bar's "Hide" button. Call
// `watchFrames` before the page is opened: the bar is a frame of another
// origin, reached through a session of its own. Resolves with what the bar
// said once it offered the element and was clicked.
function watchFrames(browser, page) {
  const frames = [];
  browser.on((msg) => {
    if (msg.method === 'Target.attachedToTarget' && msg.sessionId === page.sessionId && msg.params.targetInfo.type === 'iframe') {
      frames.push(msg.params);
    }
  });
  page.frames = frames;
  return page.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true });
}

// The value of `expression` in the picker's bar (a frame of another
// origin, with a session of its own), once it is truthy; `deadlineMs` bounds
// only a hang.
async function untilBar(browser, page, expression, { deadlineMs = WAIT_MS, what = expression } = {}) {
  const started = Date.now();
  for (;;) {
    for (const bar of page.frames) {
      const r = await browser.send('Runtime.evaluate', { expression, returnByValue: true }, bar.sessionId).catch(() => null);
      const value = r && !r.exceptionDetails && r.result && r.result.value;
      if (value) return value;
    }
    if (Date.now() - started > deadlineMs) throw new Error(`the picker's bar never showed ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Where the bar's "Hide" is in the page's viewport, once it takes a click.
async function hideButton(browser, page) {
  const button = await untilBar(browser, page, '(() => { const b = document.getElementById("hide"); if (!b || b.disabled) return null; const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2, text: document.getElementById("text").textContent }; })()',
    { what: 'an element to hide' });
  const frame = await page.evaluate(`(() => { const f = [...document.querySelectorAll("iframe")].find((e) => new URL(e.src).hostname === ${JSON.stringify(PICKER_HOST)}); const r = f.getBoundingClientRect(); return { x: r.left, y: r.top }; })()`);
  return { x: frame.x + button.x, y: frame.y + button.y, text: button.text };
}

async function pickElement(browser, page, selector) {
  const r = await page.evaluate(`(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
  await clickAt(page, r);
  const button = await hideButton(browser, page);
  await clickAt(page, button);
  return button.text;
}

module.exports = {
  chromiumPath, hasCertutil, baseArgs, homeTrusting, dumpDom, dumpDomThroughEngine, openBrowser, openBrowserThroughEngine,
  clickAt, watchFrames, untilBar, hideButton, pickElement,
};
