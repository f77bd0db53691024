'use strict';
// The page-protection scripts, run by a real browser: headless Chromium loads
// a local page that carries the script and reports what the page APIs do.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { pageProtectionProvider, protectionScript } = require('../pageprotect.cjs');
const { chromiumPath, openBrowser } = require('./browser.cjs');

// What the page finds out about each API, written into the document.
const PROBE = `
(async function () {
  const out = {};
  try { new RTCPeerConnection(); out.webrtc = 'allowed'; } catch (e) { out.webrtc = e.name; }
  out.geolocation = await new Promise(function (resolve) {
    navigator.geolocation.getCurrentPosition(function () { resolve('position'); }, function (e) { resolve('error ' + e.code); });
    setTimeout(function () { resolve('no answer'); }, 1000);
  });
  out.notificationPermission = Notification.permission;
  out.requestPermission = await Notification.requestPermission();
  for (const name of ['geolocation', 'notifications']) {
    try { out['query ' + name] = (await navigator.permissions.query({ name: name })).state; } catch (e) { out['query ' + name] = e.name; }
  }
  return out;
})();`;

async function pageServer(t, script) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><html><head>${script ? `<script>${script}</script>` : ''}</head><body><script>window.probe = ${PROBE}</script></body></html>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return `http://127.0.0.1:${server.address().port}`;
}

// The browser grants both permissions and has a position to give, so every
// "denied" below comes from the script, not from the browser.
async function probe(t, stealth) {
  const origin = await pageServer(t, protectionScript(stealth));
  const browser = await openBrowser(t);
  await browser.send('Browser.grantPermissions', { origin, permissions: ['geolocation', 'notifications'] });
  const page = await browser.openPage(`${origin}/`, {
    beforeNavigate: (p) => p.send('Emulation.setGeolocationOverride', { latitude: 52.5, longitude: 13.4, accuracy: 10 }),
  });
  try {
    return await page.evaluate('window.probe');
  } finally {
    await browser.close();
  }
}

test('the provider inserts a script only while a protection is on, and rebuilds it only on a change', () => {
  let stealth = { blockWebRTC: false, blockGeolocation: false, blockNotifications: false };
  const provider = pageProtectionProvider(() => stealth);
  assert.equal(provider.forPage({}), null);
  stealth = { ...stealth, blockGeolocation: true };
  const first = provider.forPage({});
  assert.equal(first.scripts.length, 1);
  assert.match(first.scripts[0], /geolocation/);
  assert.doesNotMatch(first.scripts[0], /RTCPeerConnection/);
  assert.equal(provider.forPage({}).scripts[0], first.scripts[0]);
});

test('in a real browser, each protection switches off its own API and leaves the others alone', { skip: !chromiumPath() && 'chromium is not installed' }, async (t) => {
  const denied = { webrtc: 'NotAllowedError', geolocation: 'error 1', notificationPermission: 'denied',
    requestPermission: 'denied', 'query geolocation': 'denied', 'query notifications': 'denied' };
  const granted = { webrtc: 'allowed', geolocation: 'position', notificationPermission: 'granted',
    requestPermission: 'granted', 'query geolocation': 'granted', 'query notifications': 'granted' };
  const cases = [
    [{ blockWebRTC: true, blockGeolocation: true, blockNotifications: true }, denied],
    [{ blockWebRTC: false, blockGeolocation: false, blockNotifications: false }, granted],
    [{ blockWebRTC: true, blockGeolocation: false, blockNotifications: false }, { ...granted, webrtc: 'NotAllowedError' }],
    [{ blockWebRTC: false, blockGeolocation: true, blockNotifications: false },
      { ...granted, geolocation: 'error 1', 'query geolocation': 'denied' }],
    [{ blockWebRTC: false, blockGeolocation: false, blockNotifications: true },
      { ...granted, notificationPermission: 'denied', requestPermission: 'denied', 'query notifications': 'denied' }],
  ];
  for (const [stealth, expected] of cases) {
    assert.deepEqual(await probe(t, stealth), expected, JSON.stringify(stealth));
  }
});
