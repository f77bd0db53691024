'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { startEngine, serve, tempDir, connectTunnel, readToEnd, request } = require('./support.cjs');

const ADS = '[Adblock Plus 2.0]\n! Title: test ads\n||ads.example^\n||banner.example^$third-party\nexample.com##.ad\n';
const PRIVACY = '! privacy\n||tracker.example^\n';

async function tunnelAction(engine, host, authority = `${host}:443`) {
  const before = (await engine.json('GET', '/log?after=0')).entries.length;
  const { sock, rest } = await connectTunnel(engine.proxyPort, authority);
  sock.end();
  await readToEnd(sock, rest);
  const entries = await engine.logEntries(before + 1);
  return entries.filter((e) => e.host === host).pop().action;
}

test('lists are downloaded from http and file addresses, counted, and applied by category', async (t) => {
  const site = await serve(t, { '/ads.txt': [200, ADS], '/gone.txt': [404, 'no'], '/page.txt': [200, '<html>', 'text/html'] });
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'privacy.txt'), PRIVACY);
  const engine = await startEngine(t);
  const config = {
    enabled: true,
    lists: [
      { id: 'ads', url: site.url('/ads.txt'), category: 'ads' },
      { id: 'privacy', url: pathToFileURL(path.join(dir, 'privacy.txt')).href, category: 'privacy' },
      { id: 'gone', url: site.url('/gone.txt'), category: 'ads' },
      { id: 'page', url: site.url('/page.txt'), category: 'ads' },
      { id: 'ftp', url: 'ftp://127.0.0.1/list.txt', category: 'ads' },
    ],
  };
  const put = await engine.json('PUT', '/config', JSON.stringify(config));
  assert.equal(put.updating, true, 'the reply comes before the downloads finish');
  const state = await engine.settled();
  const { lists } = state.filters;
  assert.equal(lists.ads.rules, 3);
  assert.equal(lists.privacy.rules, 1);
  assert.match(lists.ads.downloaded, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(lists.ads.error, undefined);
  assert.equal(lists.gone.rules, 0);
  assert.match(lists.gone.error, /404/);
  assert.match(lists.page.error, /web page/);
  assert.match(lists.ftp.error, /ftp:/);
  assert.equal(state.filters.networkFilters, 3);
  assert.equal(state.filters.cosmeticFilters, 1);
  assert.match(state.filters.error, /3 lists could not be updated/);
  assert.ok(state.filters.lastUpdate);

  assert.equal(await tunnelAction(engine, 'ads.example'), 'blocked');
  assert.equal(await tunnelAction(engine, 'tracker.example'), 'blocked');
  const after = await engine.json('GET', '/state');
  assert.equal(after.stats.ads, 1);
  assert.equal(after.stats.privacy, 1);
  assert.equal(after.stats.blocked, 2);
});

test('an unchanged configuration does not download again; POST /update does, and lists are cached across restarts', async (t) => {
  const site = await serve(t, { '/ads.txt': [200, ADS] });
  const dataDir = path.join(tempDir(t), 'data');
  let engine = await startEngine(t, { dataDir });
  const config = { enabled: true, autoUpdateHours: 24, lists: [{ id: 'ads', url: site.url('/ads.txt'), category: 'ads' }] };
  await engine.configure(config);
  await engine.configure({ ...config, allowlist: ['x.example'] });
  assert.equal(site.hits.length, 1);
  await engine.json('POST', '/update');
  await engine.settled();
  assert.equal(site.hits.length, 2);
  await engine.stop();

  // A restart filters from the cached copy without downloading again.
  engine = await startEngine(t, { dataDir });
  const state = await engine.settled((s) => s.filters.networkFilters === 2);
  assert.equal(state.filters.lists.ads.rules, 3);
  assert.equal(await tunnelAction(engine, 'ads.example'), 'blocked');
  await engine.configure(config);
  assert.equal(site.hits.length, 2);

  // Dropping the list forgets it.
  const empty = await engine.configure({ ...config, lists: [] });
  assert.deepEqual(empty.filters.lists, {});
  assert.equal(empty.filters.networkFilters, 0);
});

test('user rules with an exception, and disabled protection, let traffic through', async (t) => {
  const site = await serve(t, { '/ads.txt': [200, ADS + '||127.0.0.1^\n'] });
  const engine = await startEngine(t);
  const config = {
    enabled: true, lists: [{ id: 'ads', url: site.url('/ads.txt'), category: 'ads' }], userRules: '@@||127.0.0.1^',
  };
  // The tunnels go to the list server itself, so a tunnel that passes reaches it.
  const authority = `127.0.0.1:${site.port}`;
  await engine.configure(config);
  assert.equal(await tunnelAction(engine, '127.0.0.1', authority), 'tunnel');
  await engine.configure({ ...config, userRules: '' });
  assert.equal(await tunnelAction(engine, '127.0.0.1', authority), 'blocked');
  await engine.configure({ ...config, userRules: '', enabled: false });
  assert.equal(await tunnelAction(engine, '127.0.0.1', authority), 'tunnel');
});

test('lists older than autoUpdateHours are downloaded again; a zero interval never refreshes by itself', async (t) => {
  const { Engine, launch } = require('../engine.cjs');
  const { freePort, withTimeout, TOKEN, WAIT_MS } = require('./support.cjs');
  const site = await serve(t, { '/ads.txt': [200, ADS] });
  const engine = new Engine({ dataDir: path.join(tempDir(t), 'data'), token: TOKEN, proxyPort: await freePort() });
  const servers = await launch(engine);
  t.after(() => servers.close());
  const settled = () => withTimeout((async () => {
    while (engine.updating) await new Promise((r) => setTimeout(r, 20));
  })(), WAIT_MS, 'the update');
  const list = { id: 'ads', url: site.url('/ads.txt'), category: 'ads' };

  engine.applyConfig({ enabled: true, autoUpdateHours: 6, lists: [list] });
  await settled();
  assert.equal(site.hits.length, 1);
  engine.checkAutoUpdate();
  await settled();
  assert.equal(site.hits.length, 1, 'a fresh list stays');

  engine.lists.get('ads').downloadedAt -= 6 * 3600 * 1000;
  engine.checkAutoUpdate();
  await settled();
  assert.equal(site.hits.length, 2, 'a list past its interval is fetched again');

  engine.applyConfig({ enabled: true, autoUpdateHours: 0, lists: [list] });
  await settled();
  engine.lists.get('ads').downloadedAt -= 1000 * 3600 * 1000;
  engine.checkAutoUpdate();
  await settled();
  assert.equal(site.hits.length, 2);
});

// The library merges similar rules (same token, same options) into one rule
// of its own; each block must still name the rule as its list has it.
test('blocks by merged rules name the list, category and rule as written, and the tiles add up', async (t) => {
  const ads = ['/admanager.js$script', '/admanager.min.js$script', '/adframe.js$script', '/adframe.min.js$script',
    '/adloader.js$script', '/adloader.min.js$script', '/\\/banner[0-9]+\\.js/$script', '/\\/ads[0-9]+\\.js/$script',
    '||adserver.test^', '/sponsor.js$script,domain=news.test'];
  const privacy = ['/tracker.js$script', '/tracker.min.js$script', '/pixel.js$script', '/pixel.min.js$script',
    '/sponsor.js$script,domain=shop.test'];
  const user = ['/userad.js$script', '/userad.min.js$script'];
  const site = await serve(t, { '/ads.txt': [200, ads.join('\n')], '/privacy.txt': [200, privacy.join('\n')] });
  const engine = await startEngine(t);
  await engine.configure({
    enabled: true,
    userRules: user.join('\n'),
    lists: [{ id: 'ads', url: site.url('/ads.txt'), category: 'ads' }, { id: 'privacy', url: site.url('/privacy.txt'), category: 'privacy' }],
  });
  const cases = [
    ['/admanager.js', 'ads', 'ads', ads[0]], ['/x/admanager.min.js', 'ads', 'ads', ads[1]],
    ['/adframe.min.js', 'ads', 'ads', ads[3]], ['/adframe.js', 'ads', 'ads', ads[2]],
    ['/adloader.min.js', 'ads', 'ads', ads[5]], ['/adloader.js', 'ads', 'ads', ads[4]],
    ['/banner7.js', 'ads', 'ads', ads[6]], ['/lib/ads42.js', 'ads', 'ads', ads[7]],
    ['/tracker.min.js', 'privacy', 'privacy', privacy[1]], ['/tracker.js', 'privacy', 'privacy', privacy[0]],
    ['/pixel.min.js', 'privacy', 'privacy', privacy[3]], ['/pixel.js', 'privacy', 'privacy', privacy[2]],
    ['/userad.min.js', 'user', 'custom', user[1]], ['/userad.js', 'user', 'custom', user[0]],
    // The same address blocked by two lists for two sites: each site's rule.
    ['/sponsor.js?news', 'ads', 'ads', ads[9]], ['/sponsor.js?shop', 'privacy', 'privacy', privacy[4], 'http://shop.test/'],
  ];
  for (const [p, , , , referer = 'http://news.test/'] of cases) {
    const headers = { 'sec-fetch-dest': 'script', referer };
    assert.equal((await request(engine.proxyPort, 'GET', site.url(p), undefined, headers)).status, 403, p);
  }
  // A tunnel blocked by its name is named the same way.
  assert.equal(await tunnelAction(engine, 'adserver.test'), 'blocked');
  const entries = await engine.logEntries(cases.length + 1);
  for (const [p, list, category, rule] of cases) {
    const e = entries.find((x) => x.url === site.url(p));
    assert.deepEqual({ list: e.list, category: e.category, rule: e.rule }, { list, category, rule }, p);
  }
  const tunnel = entries.find((x) => x.host === 'adserver.test');
  assert.deepEqual({ list: tunnel.list, category: tunnel.category, rule: tunnel.rule }, { list: 'ads', category: 'ads', rule: ads[8] });
  const { stats } = await engine.json('GET', '/state');
  assert.equal(stats.blocked, cases.length + 1);
  assert.equal(stats.ads, cases.filter((c) => c[2] === 'ads').length + 1);
  assert.equal(stats.privacy, cases.filter((c) => c[2] === 'privacy').length);
});
