'use strict';
// Table tests of the engine's small decisions, loaded in-process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { listIsDue, parseAuthority, appName, hostInList, validateConfig, lastDays } = require('../engine.cjs');

test('CONNECT authorities', () => {
  const cases = [
    ['example.com:443', { host: 'example.com', port: 443 }],
    ['Example.COM.:80', { host: 'Example.COM.', port: 80 }],
    ['[::1]:443', { host: '::1', port: 443 }],
    ['[2001:db8::7]:8443', { host: '2001:db8::7', port: 8443 }],
    ['10.0.0.1:65535', { host: '10.0.0.1', port: 65535 }],
    ['::1:443', null], ['[::1]', null], ['[::1]443', null], ['[nothost]:443', null], ['host:0', null],
    ['host:65536', null], ['host:', null], [':443', null], ['ho st:443', null], ['host:+44', null],
    // Names that are no host name: too long, a label too long, an empty label.
    [`${'a'.repeat(63)}.${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(61)}:443`, { host: `${'a'.repeat(63)}.${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(61)}`, port: 443 }],
    [`${'a'.repeat(63)}.${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(61)}.:443`, { host: `${'a'.repeat(63)}.${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(61)}.`, port: 443 }],
    [`${'a.'.repeat(152)}b:443`, null], [`${'a'.repeat(64)}.test:443`, null], [`${'a'.repeat(63)}.test:443`, { host: `${'a'.repeat(63)}.test`, port: 443 }],
    ['a..b.test:443', null], ['.a.test:443', null], ['..:443', null], ['.:443', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseAuthority(text), want, text);
});

test('when a list is due for download', () => {
  const hour = 3600 * 1000;
  const now = 100 * hour;
  const url = 'https://lists.example/a.txt';
  const ok = (downloadedAt, extra = {}) => ({ url, downloadedAt, ...extra });
  const cases = [
    ['never downloaded', undefined, 24, true],
    ['fresh', ok(now - hour), 24, false],
    ['interval passed', ok(now - 24 * hour), 24, true],
    ['zero interval never refreshes by itself', ok(now - 999 * hour), 0, false],
    ['address changed', { ...ok(now - hour), url: 'https://other.example/' }, 24, true],
    ['failed recently, no copy yet', { url, failedAt: now - 60 * 1000 }, 24, false],
    ['failed long ago, no copy yet', { url, failedAt: now - hour }, 24, true],
    ['stale copy, retry pause running', ok(now - 48 * hour, { failedAt: now - 1000 }), 24, false],
    ['stale copy, retry pause over', ok(now - 48 * hour, { failedAt: now - hour }), 24, true],
  ];
  for (const [name, entry, hours, want] of cases) assert.equal(listIsDue(entry, url, hours, now), want, name);
});

test('application names from paths and signing identifiers', () => {
  const cases = [
    ['/Applications/Notes.app/Contents/MacOS/Notes', 'Notes'],
    ['/Applications/Notes.app', 'Notes'],
    ['/usr/bin/curl', 'curl'],
    ['/opt/tool/run.sh', 'run'],
    ['com.example.signed', 'com.example.signed'],
  ];
  for (const [p, want] of cases) assert.equal(appName(p), want, p);
});

test('allowlist matching covers subdomains only', () => {
  const list = ['example.com', 'Shop.Test.'];
  const cases = [['example.com', true], ['www.example.com', true], ['notexample.com', false],
    ['example.com.evil', false], ['shop.test', true], ['a.shop.test', true], ['', false]];
  for (const [host, want] of cases) assert.equal(hostInList(host, list), want, host);
});

test('the configuration keeps unknown members and fills defaults', () => {
  const cfg = validateConfig({ lists: [{ id: 'a', url: 'u', category: 'ads' }, { id: 'a', url: 'v' }], extra: [1] });
  assert.deepEqual(cfg.lists, [{ id: 'a', url: 'u', category: 'ads' }]);
  assert.deepEqual(cfg.extra, [1]);
  assert.equal(cfg.enabled, true);
  assert.equal(cfg.autoUpdateHours, 24);
  assert.equal(cfg.blockUndecrypted, true);
});

test('report days are consecutive local days ending today', () => {
  const days = lastDays(Date.UTC(2026, 2, 2, 12), 3);
  assert.equal(days.length, 3);
  assert.equal(days[2], (() => {
    const d = new Date(Date.UTC(2026, 2, 2, 12));
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  })());
  assert.deepEqual([...days].sort(), days);
  assert.equal(new Set(days).size, 3);
});

// The day is remembered between requests; it must still change at each
// local midnight, in zones a quarter or half hour off and across
// daylight-saving changes. Each zone runs in its own process (TZ is read once).
test('the local day of a logged request changes at local midnight in every zone', () => {
  const { execFileSync } = require('node:child_process');
  const check = `
    const { localDay } = require(${JSON.stringify(require.resolve('../util.cjs'))});
    const fresh = (ms) => { const d = new Date(ms); const p = (n) => String(n).padStart(2, '0');
      return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()); };
    let wrong = 0;
    for (const start of [Date.UTC(2026, 2, 7), Date.UTC(2026, 2, 27), Date.UTC(2026, 9, 24), Date.UTC(2026, 10, 1)]) {
      for (let ms = start; ms < start + 3 * 86400000; ms += 60000 + 7) if (localDay(ms) !== fresh(ms)) wrong++;
    }
    process.stdout.write(String(wrong));`;
  for (const zone of ['Asia/Kathmandu', 'Australia/Eucla', 'America/St_Johns', 'Europe/Berlin', 'Australia/Lord_Howe', 'UTC']) {
    const wrong = execFileSync(process.execPath, ['-e', check], { env: { ...process.env, TZ: zone } }).toString();
    assert.equal(wrong, '0', zone);
  }
});

test('a damaged stored history keeps only the days and apps of the expected form', () => {
  const { sanitizeHistory } = require('../engine.cjs');
  const stored = {
    '2026-01-02': { '/usr/bin/a': { requests: 3, blocked: 1, domains: { 'x.example': { blocked: 1, category: 'ads' }, bad: 5 } }, '/usr/bin/b': 7 },
    '2026-01-03': 'not a day',
    'yesterday': {},
    '2026-01-04': { '/usr/bin/c': { requests: -1, blocked: 'x' } },
  };
  // The tables are prototype-less; compared as the JSON they are saved as.
  assert.deepEqual(JSON.parse(JSON.stringify(sanitizeHistory(stored))), {
    '2026-01-02': { '/usr/bin/a': { requests: 3, blocked: 1, domains: { 'x.example': { blocked: 1, category: 'ads' } } } },
    '2026-01-04': { '/usr/bin/c': { requests: 0, blocked: 0, domains: {} } },
  });
  assert.deepEqual(Object.keys(sanitizeHistory(null)), []);
});
