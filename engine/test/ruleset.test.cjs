'use strict';
// The rule set: built at once from the cached lists and the user's rules,
// swapped as downloads end, kept in force while a new one builds, saved
// beside the caches, and safe from lists that stall or lie.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { startEngine, serve, tempDir, connectTunnel, readToEnd, request, withTimeout } = require('./support.cjs');
const crypto = require('node:crypto');
const A = require('@ghostery/adblocker');
const { fetchText, readListFile } = require('../filters.cjs');
const { build, decode, originIndex } = require('../rulebuild.cjs');

const ADS = '! ads\n||ads.example^\n||banner.example^\n';

async function tunnelAction(engine, host) {
  const before = (await engine.json('GET', '/log?after=0')).entries.length;
  const { sock, rest } = await connectTunnel(engine.proxyPort, `${host}:443`);
  sock.end();
  await readToEnd(sock, rest);
  const entries = await engine.logEntries(before + 1);
  return entries.filter((e) => e.host === host).pop().action;
}

// A list server whose `/slow.txt` never finishes: it sends a byte every
// 50 ms, so only a deadline on the whole download ends it, never one on idle
// time.
async function stallingServer(t) {
  const open = new Set();
  const server = http.createServer((req, res) => {
    open.add(res);
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.write('!');
    const trickle = setInterval(() => res.write('!'), 50);
    res.on('close', () => clearInterval(trickle));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => {
    for (const res of open) res.destroy();
    server.closeAllConnections();
    server.close(r);
  }));
  return `http://127.0.0.1:${server.address().port}/slow.txt`;
}

test('regular-expression rules run in linear time: nested repeats answer at once, only what RE2 cannot compile is left out', async (t) => {
  // The lists' own patterns, several of which a check for nested repeats
  // refused; a look-ahead is the one RE2 cannot compile.
  const list = ['/\\/[0-9a-z]{5,9}\\.js(\\?[a-z]{3})?$/$script', '/^https?:\\/\\/([a-z]+\\.)+example\\/(ad|promo)s?\\//', '/(?=x)track/'].join('\n');
  const site = await serve(t, { '/': [200, 'fine'], '/list.txt': [200, list] });
  const engine = await startEngine(t);
  const state = await engine.configure({
    enabled: true, userRules: '/(a+)+b/\n/ads[0-9]+\\.js/\n', lists: [{ id: 'ads', url: site.url('/list.txt'), category: 'ads' }],
  });
  assert.equal(state.filters.refusedRules, 1);
  assert.equal(state.filters.networkFilters, 4);
  // 29 "a" took a backtracking engine most of a minute; thousands are
  // answered at once.
  const aaa = 'a'.repeat(5000);
  assert.equal((await request(engine.proxyPort, 'GET', `http://127.0.0.1:${site.port}/${aaa}`)).status, 404);
  const script = { 'sec-fetch-dest': 'script', referer: 'http://news.test/' };
  const cases = [
    [`/${aaa}b`, 403, 'user'], ['/ads4242424242.js', 403, 'user'], ['/x7k2q.js?xyz', 403, 'ads'], ['/x7k2q.js', 403, 'ads'],
    ['/x7k2q.js?xyzw', 404], ['/x7.js', 404], ['/track', 404],
  ];
  for (const [p, status] of cases) {
    assert.equal((await request(engine.proxyPort, 'GET', `http://127.0.0.1:${site.port}${p}`, undefined, script)).status, status, p.slice(0, 20));
  }
  // The log keeps the start of a long address.
  const entries = await engine.logEntries(cases.length + 1);
  for (const [p, status, list] of cases) {
    const url = `http://127.0.0.1:${site.port}${p}`.slice(0, 200);
    if (status === 403) assert.equal(entries.find((e) => e.action === 'blocked' && e.url.slice(0, 200) === url).list, list, p.slice(0, 20));
  }
});

test('a pattern decides as RE2 alone would, though most addresses are turned away before RE2', () => {
  const RE2 = require('re2');
  const { linearRegex } = require('../linearregex.cjs');
  // Shapes the lists use: optional and repeated characters next to the
  // text every match needs, rules the library merged into alternatives,
  // case folded or not, and the two characters outside ASCII that fold to
  // ASCII letters.
  const patterns = [
    /\/[0-9a-z]{5,9}\.js(\?[a-z]{3})?$/i, /adserv(er)?s?\/ban+er/i, /(?:(https?:\/\/)216\.21\..{10,})|(?:\/sytheb)|(?:^https?:\/\/.*\/easylist\/[0-9]{5})/i,
    /(?:track\.)|(?:(?:pix|beacon)el\.gif)/, /Ad[sS]erver\/kit/, /x[^]]abc/i, /a{2}bcd|efg{0,2}hij/i, /(a+)+b/,
  ];
  const addresses = [
    'https://cdn.news.test/x7k2q.js?xyz', 'https://cdn.news.test/x7k2q.js?xyzw', 'https://a.test/ADSERVS/BANNNER', 'https://a.test/adsers/baner',
    'http://216.21.0.1/0123456789', 'https://a.test/SYTHEB', 'https://x.test/a/easylist/12345', 'https://x.test/easylist/1234',
    'https://track.test/', 'https://a.test/pixel.gif', 'https://a.test/Pixel.gif', 'https://a.test/AdServer/kit', 'https://a.test/adserver/kit',
    'https://a.test/x]abc', 'https://a.test/xqabc', 'https://a.test/aabcd', 'https://a.test/efhij', 'https://a.test/efggghij',
    'https://a.test/adserver/\u212Ait', 'https://a.test/\u017FytheB', `https://a.test/${'a'.repeat(3000)}b`,
  ];
  for (const pattern of patterns) {
    const linear = linearRegex(pattern);
    const alone = new RE2(pattern);
    for (const address of addresses) assert.equal(linear.test(address), alone.test(address), `${pattern} ${address}`);
  }
});

test('a rule whose pattern can match no address is left out of the rule set, and only such a rule', (t) => {
  const { neverMatches } = require('../linearregex.cjs');
  // The library reads a rule whose options hold a pattern of their own as
  // one pattern up to that last slash: an end anchor with text after it.
  const header = '/^https:\\/\\/[a-z]{8,}\\.com\\/[0-9a-f]{32}\\.js$/$script,3p,match-case,header=etag:/^W\\/"[0-9a-f]{64}"$/';
  const cases = [
    [header, true], ['/a$b/$script', true], ['/a$\\d/$image', true], ['/a$b|c$d/$script', true],
    ['/\\/[0-9a-z]{5,9}\\.js$/$script', false], ['/a$|b$c/$script', false], ['/(?:a$b)|c/$script', false],
    ['/a$\\b/$script', false], ['/[$]x/$script', false], ['/a\\$b/$script', false], ['||ads.example^$script', false],
  ];
  for (const [line, never] of cases) {
    const f = A.NetworkFilter.parse(line, true);
    assert.equal(neverMatches(f), never, line);
  }
  const dir = tempDir(t);
  const file = path.join(dir, 'list.txt');
  const text = `${header}\n/\\/[0-9a-z]{5,9}\\.js$/$script\n`;
  fs.writeFileSync(file, text);
  const sha = crypto.createHash('sha256').update(text).digest('hex');
  const { header: built } = decode(build({ lists: [{ id: 'l', category: 'ads', file, sha }], userRules: '', file: null, key: 'k' }));
  assert.deepEqual({ networkFilters: built.networkFilters, refused: built.refused }, { networkFilters: 1, refused: 0 });
});

test('a regular-expression rule is checked only for addresses holding a word its pattern needs, and still blocks every address it matches', (t) => {
  // Each rule opens with what the library reads no word from but the
  // scheme; the addresses that lack the rule's word need not reach it.
  // [rule, addresses it blocks, addresses it must not be checked for]
  const cases = [
    ['/^https?:\\/\\/[a-z0-9]{6,10}\\.[a-z]{2,3}\\/js\\d?\\/noadblocker\\.js(?:\\?v=\\d)?$/$script',
      ['https://abcdefg.com/js1/noadblocker.js?v=2', 'http://abcdef.io/js/noadblocker.js'], ['https://abcdefg.com/js/other.js']],
    ['/^https:\\/\\/[a-z]+\\.[a-z]+\\/AdFrame\\/[0-9]+\\//', ['https://a.example/ADFRAME/12/', 'https://a.example/adframe/3/x'], ['https://a.example/frame/12/']],
    ['/^https:\\/\\/[a-z]+\\.(?:test|example)\\/(?:promo\\/banner|track\\/pixel)\\.gif$/', ['https://a.test/promo/banner.gif', 'https://b.example/track/pixel.gif'],
      ['https://a.test/promo/banner.png']],
    // Alternatives: a word for each.
    ['/^https:\\/\\/[a-z]+\\.example\\/ad-[0-9]+\\.js|^https:\\/\\/[a-z]+\\.test\\/pop\\/[0-9]+$/', ['https://a.example/ad-12.js', 'https://b.test/pop/77'],
      ['https://a.other/ads-12.js', 'https://b.other/pops/77']],
    // An optional or repeated letter ends no word: "ad" and "ads" both block.
    ['/^https?:\\/\\/[a-z.]+\\/ads?\\/banner\\/[0-9]+/', ['https://a.other/ad/banner/1', 'https://a.other/ads/banner/1'], ['https://a.other/ads/other/1']],
    ['/^https?:\\/\\/[a-z.]+\\/x+yz\\/[0-9]/', ['https://a.other/xxxyz/1', 'https://a.other/xyz/2'], []],
    // Any character may follow "~track", so it is no word of its own.
    ['/^https?:\\/\\/[a-z]+\\.[a-z]+\\/~track.er/', ['https://a.other/~trackxer', 'https://a.other/~track-er'], []],
    ['/^https?:\\/\\/[a-z]+\\.example\\/[a-z]+\\.webm$/', ['https://media.example/clip.webm'], ['https://media.other/clip.mp4']],
    ['/^https?:\\/\\/[a-z]+\\.other\\/[a-z]+\\/Promo\\/[0-9]+/$match-case', ['https://a.other/x/Promo/12'], ['https://a.else/x/offer/12']],
  ];
  // An exception is filed the same way: it still lets its addresses pass.
  const exception = '@@/^https?:\\/\\/[a-z.]+\\/[a-z]+\\/allowed\\/[0-9]+/';
  const filler = Array.from({ length: 40 }, (_, i) => `||filler${i}.test^`);
  const dir = tempDir(t);
  const file = path.join(dir, 'list.txt');
  const text = [...cases.map(([rule]) => rule), exception, '||cdn.example^', ...filler].join('\n');
  fs.writeFileSync(file, text);
  const sha = crypto.createHash('sha256').update(text).digest('hex');
  const decoded = decode(build({ lists: [{ id: 'l', category: 'ads', file, sha }], userRules: '', file: null, key: 'k' }));
  const { FilterMethods } = require('../filters.cjs');
  const engine = Object.create(FilterMethods.prototype);
  engine.useRuleset(decoded);
  // Which rules as written the library checks (it may have merged some).
  const proto = A.NetworkFilter.prototype;
  const own = proto.match;
  let checked = [];
  proto.match = function countedMatch(request) {
    checked.push(...String(this.rawLine).split(' <+> '));
    return own.call(this, request);
  };
  t.after(() => {
    proto.match = own;
  });
  const decide = (url) => {
    checked = [];
    return engine.match(url, 'script', 'https://page.other/');
  };
  for (const [rule, blocked, unchecked] of cases) {
    for (const url of blocked) assert.deepEqual(decide(url), { rule, category: 'ads', list: 'l', redirect: undefined }, url);
    for (const url of unchecked) {
      assert.equal(decide(url), null, url);
      assert.ok(!checked.includes(rule), `${rule} checked for ${url}`);
    }
  }
  assert.equal(decide('https://cdn.example/x/allowed/1'), null);
  assert.equal(decide('https://cdn.example/x/other/1').rule, '||cdn.example^');
  assert.ok(!checked.includes(exception), 'the exception checked for an address without its word');
});

test('a wildcard rule whose pattern would backtrack for ever on a backtracking engine answers at once', () => {
  // The rule's own pattern, as the library tests it, in a process of its
  // own, bounded, so that a stall fails the test.
  const script = `const A = require('@ghostery/adblocker');
require(${JSON.stringify(path.join(__dirname, '..', 'linearregex.cjs'))}).useLinearRegex(A);
const rule = A.NetworkFilter.parse('a*a*a*a*a*a*a*a*x^', true);
const many = 'https://b.test/' + 'a'.repeat(5000);
process.stdout.write(JSON.stringify([rule.getRegex().test(many), rule.getRegex().test(many + 'x?')]));`;
  const out = require('node:child_process').spawnSync(process.execPath, ['-e', script], { cwd: path.join(__dirname, '..'), encoding: 'utf8', timeout: 60000 });
  assert.equal(out.status, 0, out.stderr || String(out.error));
  assert.deepEqual(JSON.parse(out.stdout), [false, true]);
});

test('local lists are read only from regular files, with the byte limit counted while reading', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'list.txt');
  fs.writeFileSync(file, '||a.example^\n||b.example^\n');
  assert.equal(await readListFile(file, 1000), '||a.example^\n||b.example^\n');
  await assert.rejects(readListFile(file, 10), /too large/);
  await assert.rejects(readListFile('/dev/zero', 1000), /not a regular file/);
  await assert.rejects(readListFile(dir, 1000), /not a regular file/);
  const fifo = path.join(dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  await assert.rejects(readListFile(fifo, 1000), /not a regular file/);
});

test('a download that trickles is ended at its overall deadline, not only when idle', async (t) => {
  const url = await stallingServer(t);
  // The deadline is passed in; the engine gives every download 120 s.
  await assert.rejects(withTimeout(fetchText(url, { deadline: Date.now() + 200 }), 5000, 'the deadline'), /took too long/);
});

test('a local list that is not a regular file fails by itself; the other lists and the user rules apply', async (t) => {
  const site = await serve(t, { '/ads.txt': [200, ADS] });
  const fifo = path.join(tempDir(t), 'fifo');
  execFileSync('mkfifo', [fifo]);
  const engine = await startEngine(t);
  // A FIFO without a writer would hang a plain read for ever, /dev/zero
  // would fill memory: neither may hold back the rest.
  const state = await engine.configure({
    enabled: true,
    userRules: '||user.example^',
    lists: [
      { id: 'fifo', url: `file://${fifo}`, category: 'ads' },
      { id: 'zero', url: 'file:///dev/zero', category: 'ads' },
      { id: 'ads', url: site.url('/ads.txt'), category: 'ads' },
    ],
  });
  for (const id of ['fifo', 'zero']) {
    assert.equal(state.filters.lists[id].rules, 0, id);
    assert.match(state.filters.lists[id].error, /not a regular file/, id);
  }
  assert.equal(state.filters.lists.ads.rules, 2);
  assert.equal(await tunnelAction(engine, 'ads.example'), 'blocked');
  assert.equal(await tunnelAction(engine, 'user.example'), 'blocked');
});

test('a stalled download holds back neither the cached lists nor the user rules, before or after a restart', async (t) => {
  const site = await serve(t, { '/ads.txt': [200, ADS], '/more.txt': [200, '||more.example^\n'] });
  const slow = await stallingServer(t);
  const dataDir = path.join(tempDir(t), 'data');
  let engine = await startEngine(t, { dataDir });
  const lists = [{ id: 'ads', url: site.url('/ads.txt'), category: 'ads' }];
  await engine.configure({ enabled: true, lists });
  await engine.json('PUT', '/config', JSON.stringify({
    enabled: true,
    userRules: '||user.example^',
    lists: [...lists, { id: 'slow', url: slow, category: 'ads' }, { id: 'more', url: site.url('/more.txt'), category: 'ads' }],
  }));
  // The slow list is still downloading, and the rest is in force meanwhile:
  // the cached list, the user's rules, and a new list as soon as it is in.
  const during = await engine.json('GET', '/state');
  assert.equal(during.updating, true);
  assert.equal(during.filters.lists.ads.rules, 2);
  assert.equal(await tunnelAction(engine, 'ads.example'), 'blocked');
  assert.equal(await tunnelAction(engine, 'user.example'), 'blocked');
  const deadline = Date.now() + 10000;
  let state = during;
  for (let i = 0; i < 500 && state.filters.networkFilters !== 4 && Date.now() < deadline; i++) {
    await new Promise((r) => setTimeout(r, 20));
    state = await engine.json('GET', '/state');
  }
  assert.equal(state.filters.networkFilters, 4);
  assert.equal(state.updating, true, 'the slow list is still downloading');
  assert.equal(await tunnelAction(engine, 'more.example'), 'blocked');
  await engine.stop();

  engine = await startEngine(t, { dataDir });
  const first = await engine.json('GET', '/state');
  assert.equal(first.filters.lists.ads.rules, 2, 'in force from the first request after ready');
  assert.equal(await tunnelAction(engine, 'ads.example'), 'blocked');
  assert.equal(await tunnelAction(engine, 'user.example'), 'blocked');
});

test('a restart loads the saved rule set without rebuilding it; a change of rules builds it again', async (t) => {
  const site = await serve(t, { '/ads.txt': [200, ADS] });
  const dataDir = path.join(tempDir(t), 'data');
  let engine = await startEngine(t, { dataDir });
  const config = { enabled: true, userRules: '||user.example^', lists: [{ id: 'ads', url: site.url('/ads.txt'), category: 'ads' }] };
  await engine.configure(config);
  const saved = path.join(dataDir, 'lists', 'ruleset.bin');
  const built = fs.statSync(saved).mtimeMs;
  await engine.stop();

  engine = await startEngine(t, { dataDir });
  const first = await engine.json('GET', '/state');
  assert.equal(first.updating, false);
  assert.equal(first.filters.networkFilters, 3);
  await engine.configure(config);
  assert.equal(fs.statSync(saved).mtimeMs, built, 'the same input is not built again');
  const changed = await engine.configure({ ...config, userRules: '||other.example^' });
  assert.equal(changed.filters.networkFilters, 3);
  assert.notEqual(fs.statSync(saved).mtimeMs, built);
  assert.equal(await tunnelAction(engine, 'other.example'), 'blocked');
  assert.notEqual(await tunnelAction(engine, 'user.example'), 'blocked');
  assert.equal(site.hits.length, 1);
});

test('a damaged cached list is noticed at load and downloaded again', async (t) => {
  const site = await serve(t, { '/ads.txt': [200, ADS] });
  const dataDir = path.join(tempDir(t), 'data');
  let engine = await startEngine(t, { dataDir });
  const config = { enabled: true, lists: [{ id: 'ads', url: site.url('/ads.txt'), category: 'ads' }] };
  await engine.configure(config);
  await engine.stop();
  const cacheDir = path.join(dataDir, 'lists');
  const cached = fs.readdirSync(cacheDir).filter((f) => f.endsWith('.txt'));
  assert.equal(cached.length, 1);
  for (const damage of ['', 'garbage\x00\x01']) {
    fs.writeFileSync(path.join(cacheDir, cached[0]), damage);
    fs.rmSync(path.join(cacheDir, 'ruleset.bin'), { force: true });
    const hits = site.hits.length;
    engine = await startEngine(t, { dataDir });
    const state = await engine.settled((s) => s.filters.lists.ads.rules === 2);
    assert.equal(site.hits.length, hits + 1, JSON.stringify(damage));
    assert.equal(state.filters.lists.ads.error, undefined);
    assert.equal(await tunnelAction(engine, 'ads.example'), 'blocked');
    await engine.stop();
  }
});

test('a downloaded list replaces its cached copy whole, never by writing into it', async (t) => {
  const site = await serve(t, { '/ads.txt': [200, ADS] });
  const dataDir = path.join(tempDir(t), 'data');
  const engine = await startEngine(t, { dataDir });
  const config = { enabled: true, lists: [{ id: 'ads', url: site.url('/ads.txt'), category: 'ads' }] };
  await engine.configure(config);
  const cacheDir = path.join(dataDir, 'lists');
  const cached = path.join(cacheDir, fs.readdirSync(cacheDir).find((f) => f.endsWith('.txt')));
  // A second name for the cached copy: a write in place would change it too,
  // and a kill during such a write would leave a short copy behind.
  const witness = path.join(tempDir(t), 'witness');
  fs.linkSync(cached, witness);
  await engine.json('POST', '/update');
  await engine.settled();
  assert.equal(site.hits.length, 2);
  assert.equal(fs.readFileSync(witness, 'utf8'), ADS);
  assert.notEqual(fs.statSync(witness).ino, fs.statSync(cached).ino);
  assert.deepEqual(fs.readdirSync(cacheDir).filter((f) => f.includes('.tmp')), []);
});

test('a large rule change is answered at once and built while the proxy serves on under the old rules', async (t) => {
  const engine = await startEngine(t);
  await engine.configure({ enabled: true, userRules: '||old.example^' });
  // 100,000 rules (2 MB): a build that takes far longer than a round trip.
  const count = 100000;
  const many = Array.from({ length: count }, (_, i) => `||host${i}.example^`).join('\n');
  const put = await engine.json('PUT', '/config', JSON.stringify({ enabled: true, userRules: `${many}\n||new.example^` }));
  assert.equal(put.updating, true, 'answered before the build ends');
  // Other clients are served while it builds, under the old rules. A tunnel
  // answered while the state still says the build runs shows the build did
  // not hold the proxy up: an engine that builds on its event loop answers
  // only once the build is over.
  let servedDuring = 0;
  for (let i = 0; i < 1000; i++) {
    const action = await tunnelAction(engine, 'old.example');
    if (!(await engine.json('GET', '/state')).updating) break;
    assert.equal(action, 'blocked', 'the old rules stay in force until the new ones are ready');
    servedDuring += 1;
  }
  assert.ok(servedDuring > 0, 'no client was served while the rules were built');
  const after = await engine.settled((s) => s.filters.networkFilters === count + 1);
  assert.equal(after.filters.networkFilters, count + 1);
  assert.equal(await tunnelAction(engine, 'new.example'), 'blocked');
  assert.equal(await tunnelAction(engine, `host${count - 1}.example`), 'blocked');
  assert.notEqual(await tunnelAction(engine, 'old.example'), 'blocked');
});

test('a configuration answered 200 is saved, however deeply it nests', async (t) => {
  const dataDir = path.join(tempDir(t), 'data');
  let engine = await startEngine(t, { dataDir });
  const deep = '['.repeat(20000) + ']'.repeat(20000);
  const body = `{"enabled":true,"userRules":"||deep.example^","extra":${deep}}`;
  const r = await engine.request('PUT', '/config', body);
  assert.equal(r.status, 200);
  assert.equal(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8'), body);
  await engine.stop();
  engine = await startEngine(t, { dataDir });
  assert.equal(await tunnelAction(engine, 'deep.example'), 'blocked');
});

test('the saved rule set reads back from any offset in memory, names the list of each rule, and is refused when damaged', (t) => {
  const dir = tempDir(t);
  const list = (id, text) => {
    const file = path.join(dir, `${id}.txt`);
    fs.writeFileSync(file, text);
    return { id, category: id, file, sha: crypto.createHash('sha256').update(text).digest('hex'), size: text.length };
  };
  const lists = [list('first', '||both.example^\n||one.example^\n'), list('second', '||both.example^\n||two.example^\n')];
  const bytes = build({ lists, userRules: '||user.example^\n', key: 'k' });
  const at = (offset) => {
    const b = Buffer.alloc(bytes.length + offset).subarray(offset);
    bytes.copy(b);
    return b;
  };
  // Offset 8 is read in place, 1 and 4 through copies; all read the same.
  for (const offset of [0, 1, 4, 8]) {
    const decoded = decode(at(offset), { verify: true });
    assert.ok(decoded, `offset ${offset}`);
    assert.equal(decoded.header.key, 'k');
    const matcher = A.FiltersEngine.deserialize(decoded.engineBytes);
    const listOf = (host) => {
      const r = matcher.match(A.Request.fromRawDetails({ url: `https://${host}/`, type: 'script' }));
      return r.match ? originIndex(decoded.origins, r.filter.getId() >>> 0) : null;
    };
    // A rule in two lists is the first list's; the user's rules come last.
    assert.deepEqual(['both.example', 'one.example', 'two.example', 'user.example', 'none.example'].map(listOf),
      [0, 0, 1, 2, null], `offset ${offset}`);
  }
  const cases = [
    ['one byte changed', (b) => { b[b.length - 100] ^= 1; return b; }],
    ['cut short', (b) => b.subarray(0, b.length - 1)],
    ['origin table cut', (b) => b.subarray(0, 600)],
    ['empty', () => Buffer.alloc(0)],
  ];
  for (const [name, damage] of cases) assert.equal(decode(damage(at(0)), { verify: true }), null, name);
});

test('a damaged saved rule set is not used: the lists are built again and in force', async (t) => {
  const site = await serve(t, { '/ads.txt': [200, ADS] });
  const dataDir = path.join(tempDir(t), 'data');
  let engine = await startEngine(t, { dataDir });
  await engine.configure({ enabled: true, userRules: '||user.example^', lists: [{ id: 'ads', url: site.url('/ads.txt'), category: 'ads' }] });
  await engine.stop();
  const saved = path.join(dataDir, 'lists', 'ruleset.bin');
  const bytes = fs.readFileSync(saved);
  bytes[bytes.length - 10] ^= 0xff;
  fs.writeFileSync(saved, bytes);
  engine = await startEngine(t, { dataDir });
  await engine.settled((s) => s.filters.networkFilters === 3);
  assert.equal(await tunnelAction(engine, 'ads.example'), 'blocked');
  assert.equal(await tunnelAction(engine, 'user.example'), 'blocked');
  assert.notDeepEqual(fs.readFileSync(saved), bytes);
  assert.equal(site.hits.length, 1);
});

test('without a loadable RE2 binding the engine still filters: regular-expression rules are left out and it says so', (t) => {
  // A preload makes `require('re2')` fail as a binding built for another
  // Node.js would.
  const dir = tempDir(t);
  const preload = path.join(dir, 'no-re2.cjs');
  fs.writeFileSync(preload, `const M = require('node:module');
const resolve = M._resolveFilename;
M._resolveFilename = function (request, ...rest) {
  if (request === 're2') throw new Error('re2.node was compiled against a different Node.js version');
  return resolve.call(this, request, ...rest);
};
`);
  const script = `const { build, decode } = require(${JSON.stringify(path.join(__dirname, '..', 'rulebuild.cjs'))});
const { FilterMethods } = require(${JSON.stringify(path.join(__dirname, '..', 'filters.cjs'))});
const decoded = decode(build({ lists: [], userRules: '/ads[0-9]+\\\\.js/\\n/banner/*/ad^', file: null, key: 'k' }));
const engine = Object.create(FilterMethods.prototype);
engine.useRuleset(decoded);
const hit = (u) => (engine.match(u, 'image', 'https://news.test/') || {}).rule || null;
process.stdout.write(JSON.stringify({ refused: decoded.header.refused, regex: hit('https://a.test/ads42.js'), wildcard: hit('https://a.test/banner/7/ad?x') }));`;
  const out = require('node:child_process').spawnSync(process.execPath, ['-r', preload, '-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(out.status, 0, out.stderr);
  assert.deepEqual(JSON.parse(out.stdout), { refused: 1, regex: null, wildcard: '/banner/*/ad^' });
  assert.match(out.stderr, /^ovelix-engine: the RE2 binding could not be loaded; regular-expression rules are left out: /);
});
