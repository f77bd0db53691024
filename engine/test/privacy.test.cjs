'use strict';
// The privacy options on requests and responses, as header and address
// changes the wire would carry.
const test = require('node:test');
const assert = require('node:assert/strict');
const { requestContext, privateRequest, privateResponse, stripParameters, capCookie } = require('../privacy.cjs');

const PARAMS = ['utm_source', 'utm_medium', 'fbclid', 'gclid', 'hsCtaTracking'];
const ALL_ON = {
  stripTrackingParameters: true, sendGlobalPrivacyControl: true, hideReferrer: true,
  blockThirdPartyCookies: true, removeClientData: true, firstPartyCookieMinutes: 60,
};

function lower(raw) {
  const h = {};
  for (let i = 0; i < raw.length; i += 2) h[raw[i].toLowerCase()] = raw[i + 1];
  return h;
}

function run(url, type, raw, stealth, extra = {}) {
  const ctx = requestContext(new URL(url), type, lower(raw));
  return { ctx, ...privateRequest(ctx, raw, { stealth, trackingParameters: PARAMS, ...extra }) };
}

test('tracking parameters leave the address and every other byte of the query stays', () => {
  const names = new Set(PARAMS);
  const cases = [
    ['?utm_source=x&id=7&fbclid=abc', '?id=7'],
    ['?q=a%20b+c&gclid=1', '?q=a%20b+c'],
    ['?fbclid=1', ''],
    ['?HSCTATRACKING=1&hsCtaTracking=2', '?HSCTATRACKING=1'],
    ['?utm%5Fsource=1&a', '?a'],
    ['?a=1&b', null],
    ['', null],
  ];
  for (const [search, want] of cases) assert.equal(stripParameters(search, names), want, search);

  const page = run('https://shop.example/p?id=3&utm_source=mail', 'main_frame', ['Accept', 'text/html'], ALL_ON);
  assert.equal(page.navigateTo.href, 'https://shop.example/p?id=3');
  const sub = run('https://cdn.example/a.js?v=1&gclid=2', 'script', [], ALL_ON);
  assert.equal(sub.target.href, 'https://cdn.example/a.js?v=1');
  assert.equal(sub.navigateTo, null);
  const off = run('https://cdn.example/a.js?gclid=2', 'script', [], { ...ALL_ON, stripTrackingParameters: false });
  assert.equal(off.target.search, '?gclid=2');
});

test('request headers: GPC and DNT, referrer across sites, third-party cookies, X-Client-Data', () => {
  const raw = (extra) => ['Host', 'x', 'Cookie', 'sid=1', 'X-Client-Data', 'CIa2yQE=', 'DNT', '0', ...extra];
  const cases = [
    // [what, url, type, extra headers, stealth, expected headers present, absent]
    ['cross-site script', 'https://ads.tracker.example/t.js', 'script',
      ['Referer', 'https://news.example/story', 'Sec-Fetch-Site', 'cross-site'], ALL_ON,
      { 'sec-gpc': '1', dnt: '1' }, ['referer', 'cookie', 'x-client-data']],
    ['same site, other host', 'https://img.news.example/a.png', 'image',
      ['Referer', 'https://www.news.example/story', 'Sec-Fetch-Site', 'same-site'], ALL_ON,
      { referer: 'https://www.news.example/story', cookie: 'sid=1' }, ['x-client-data']],
    ['third party known only by the referrer', 'https://cdn.other.example/a.css', 'stylesheet',
      ['Referer', 'https://www.news.example/'], ALL_ON, {}, ['referer', 'cookie']],
    ['page load from another site', 'https://shop.example/', 'main_frame',
      ['Referer', 'https://search.example/?q=shop', 'Sec-Fetch-Site', 'cross-site'], ALL_ON,
      { cookie: 'sid=1' }, ['referer']],
    ['everything off', 'https://ads.tracker.example/t.js', 'script',
      ['Referer', 'https://news.example/', 'Sec-Fetch-Site', 'cross-site'], {},
      { referer: 'https://news.example/', cookie: 'sid=1', 'x-client-data': 'CIa2yQE=', dnt: '0' }, ['sec-gpc']],
  ];
  for (const [what, url, type, extra, stealth, present, absent] of cases) {
    const got = lower(run(url, type, raw(extra), stealth).rawHeaders);
    for (const [k, v] of Object.entries(present)) assert.equal(got[k], v, `${what}: ${k}`);
    for (const k of absent) assert.equal(got[k], undefined, `${what}: ${k}`);
  }
});

test('cookies set by third parties are dropped and first-party ones live at most the chosen time', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  const cases = [
    ['a=1; Max-Age=31536000; Path=/', 'a=1; Path=/; Max-Age=3600'],
    ['b=2; Expires=Fri, 01 Jan 2027 00:00:00 GMT; Secure', 'b=2; Secure; Max-Age=3600'],
    ['c=3; Max-Age=600', 'c=3; Max-Age=600'],
    ['d=4; Path=/', 'd=4; Path=/'],
    ['e=; Max-Age=0', 'e=; Max-Age=0'],
    ['f=; Expires=Thu, 01 Jan 1970 00:00:00 GMT', 'f=; Expires=Thu, 01 Jan 1970 00:00:00 GMT'],
    ['g=5; max-age=99999; Expires=Fri, 01 Jan 2027 00:00:00 GMT', 'g=5; Max-Age=3600'],
  ];
  for (const [line, want] of cases) assert.equal(capCookie(line, 3600, now), want, line);

  const raw = ['Set-Cookie', 'a=1; Max-Age=31536000', 'Content-Type', 'text/html', 'set-cookie', 'b=2'];
  const opts = { stealth: ALL_ON };
  const first = requestContext(new URL('https://shop.example/'), 'main_frame', {});
  assert.deepEqual(privateResponse(first, raw, opts, now),
    ['Set-Cookie', 'a=1; Max-Age=3600', 'Content-Type', 'text/html', 'set-cookie', 'b=2']);
  const third = requestContext(new URL('https://ads.example/p'), 'image', { 'sec-fetch-site': 'cross-site' });
  assert.deepEqual(privateResponse(third, raw, opts, now), ['Content-Type', 'text/html']);
  assert.equal(privateResponse(third, raw, { stealth: { firstPartyCookieMinutes: 0 } }, now), raw);
});

test('safe search: the search engines get their parameter, the video site its header', () => {
  const cases = [
    ['https://www.google.com/search?q=x', 'https://www.google.com/search?q=x&safe=active'],
    ['https://www.google.co.uk/search?q=x&safe=off', 'https://www.google.co.uk/search?q=x&safe=active'],
    ['https://www.bing.com/search?q=x', 'https://www.bing.com/search?q=x&adlt=strict'],
    ['https://duckduckgo.com/?q=x', 'https://duckduckgo.com/?q=x&kp=1'],
    ['https://search.yahoo.com/search?p=x', 'https://search.yahoo.com/search?p=x&vm=r'],
    ['https://yandex.ru/search/?text=x', 'https://yandex.ru/search/?text=x&family=yes'],
    ['https://www.google.com/maps?q=x', 'https://www.google.com/maps?q=x'],
    ['https://www.google.com/search?q=x&safe=active', 'https://www.google.com/search?q=x&safe=active'],
  ];
  for (const [url, want] of cases) {
    assert.equal(run(url, 'main_frame', [], {}, { safeSearch: true }).target.href, want, url);
    assert.equal(run(url, 'main_frame', [], {}, { safeSearch: false }).target.href, url, url);
  }
  const yt = lower(run('https://www.youtube.com/watch?v=1', 'main_frame', ['YouTube-Restrict', 'Off'], {}, { safeSearch: true }).rawHeaders);
  assert.equal(yt['youtube-restrict'], 'Strict');
});
