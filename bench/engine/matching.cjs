'use strict';
// What deciding one request costs with the shared filter lists, and whether
// each block names the list it came from. Side by side in one run, each in
// a process of its own, rounds taken in turn:
//   - library: the filtering library's matcher alone on the same rules
//     (built by the library itself: its own index and its own regular
//     expressions, no list lookup): the direct baseline;
//   - engine: this tree's decision (filters.cjs match: RE2 for regular
//     expressions, merged rules traced to the rule as written);
//   - baseline: the same decision of an older engine tree (--baseline DIR,
//     e.g. a checkout of main before a change), when given; more than one
//     may be given (baseline2, ...).
// The requests are made from the lists themselves (addresses their rules
// block, on page-like hosts) and from page-like addresses they let through.
//
//   node bench/engine/matching.cjs [--requests 20000] [--rounds 5] [--warmup 1] [--baseline path/to/engine ...]
//        [--lists folder of the shared lists]
//
// --warmup is the number of passes over the requests before the one
// timed: one compiles what a rule set compiles once; after a few more the
// code runs as optimized as in an engine that has served for a while.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const root = path.join(__dirname, '..', '..');
const opt0 = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : undefined;
};
const LISTS = [opt0('lists'), '/work/shared/data/filter-lists', path.join(root, '..', 'shared', 'data', 'filter-lists')]
  .find((d) => d && fs.existsSync(d));
const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};

const CATEGORIES = {
  easylist: 'ads', 'ubo-filters': 'ads', 'ubo-privacy': 'privacy', 'ubo-badware': 'security', 'ubo-quick-fixes': 'ads', 'ubo-unbreak': 'ads',
};

function listInputs() {
  return Object.entries(CATEGORIES).map(([id, category]) => {
    const file = path.join(LISTS, `${id}.txt`);
    const bytes = fs.readFileSync(file);
    return { id, category, file, sha: crypto.createHash('sha256').update(bytes).digest('hex'), size: bytes.length };
  });
}

// A small fixed generator: every process sees the same requests.
function generator(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
}

function requests(count) {
  const rnd = generator(7);
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const text = fs.readFileSync(path.join(LISTS, 'easylist.txt'), 'utf8').split('\n');
  const hosts = [];
  const paths = [];
  for (const line of text) {
    let m = /^\|\|([a-z0-9.-]+\.[a-z]{2,})\^(\$.*)?$/.exec(line);
    if (m) hosts.push(m[1]);
    m = /^(\/[A-Za-z0-9_./-]+\.(?:js|gif|png|html))(\$.*)?$/.exec(line);
    if (m) paths.push(m[1]);
  }
  const pages = ['news.test', 'shop.test', 'video.test', 'blog.test'];
  const benign = ['/assets/app.js', '/static/css/site.css', '/img/photo-12.jpg', '/api/v1/items?page=2', '/fonts/inter.woff2', '/index.html'];
  const types = ['script', 'image', 'stylesheet', 'xmlhttprequest', 'sub_frame', 'other'];
  const out = [];
  for (let i = 0; i < count; i++) {
    const page = pick(pages);
    const r = rnd();
    let url;
    let type = pick(types);
    if (r < 0.3) url = `https://${pick(hosts)}/${Math.floor(rnd() * 1000)}/x.js`;
    else if (r < 0.6) {
      const p = pick(paths);
      url = `https://cdn.${page}${p}`;
      type = p.endsWith('.js') ? 'script' : p.endsWith('.html') ? 'sub_frame' : 'image';
    } else url = `https://cdn${Math.floor(rnd() * 9)}.${page}${pick(benign)}?v=${Math.floor(rnd() * 1e6)}`;
    out.push([url, type, `https://www.${page}/article/${i}`]);
  }
  return out;
}

// The library's own engine of the rules the engine's build keeps (the
// same rules it leaves out, by the same checks), indexed by the library
// alone.
function libraryBuild(A, dir) {
  const { refusedByLinearRegex, neverMatches } = require(path.join(dir, 'linearregex.cjs'));
  const config = new A.Config({ debug: true, loadCosmeticFilters: true, integrityCheck: false });
  const networkFilters = [];
  const cosmeticFilters = [];
  for (const list of listInputs()) {
    const parsed = A.parseFilters(fs.readFileSync(list.file, 'utf8'), config);
    networkFilters.push(...parsed.networkFilters.filter((f) => !neverMatches(f) && !refusedByLinearRegex(f)));
    cosmeticFilters.push(...parsed.cosmeticFilters);
  }
  return new A.FiltersEngine({ networkFilters, cosmeticFilters, config });
}

// One measured process: builds the rule set of `dir` (an engine tree), then
// decides every request `rounds` times; prints the best round's time and
// what the blocks named.
function child(kind, dir, count, warmup) {
  const { build, decode } = require(path.join(dir, 'rulebuild.cjs'));
  const decoded = decode(build({ lists: listInputs(), userRules: '', file: null, key: 'bench' }));
  const reqs = requests(count);
  let decide;
  if (kind === 'library') {
    const A = require(require.resolve('@ghostery/adblocker', { paths: [dir] }));
    const matcher = A.FiltersEngine.deserialize(libraryBuild(A, dir).serialize());
    decide = (u, type, source) => {
      const r = matcher.match(A.Request.fromRawDetails({ url: u, type, sourceUrl: source }));
      return r.match ? { list: '?' } : null;
    };
  } else {
    const { FilterMethods } = require(path.join(dir, 'filters.cjs'));
    const engine = Object.create(FilterMethods.prototype);
    engine.useRuleset(decoded);
    decide = (u, type, source) => engine.match(u, type, source);
  }
  // Warm-up passes: merged rules traced and regular expressions compiled
  // once, as in a running engine.
  for (let pass = 0; pass < warmup; pass++) for (const [u, type, source] of reqs) decide(u, type, source);
  const t0 = process.hrtime.bigint();
  let blocked = 0;
  let named = 0;
  for (const [u, type, source] of reqs) {
    const hit = decide(u, type, source);
    if (hit) {
      blocked += 1;
      if (hit.list) named += 1;
    }
  }
  const ns = Number(process.hrtime.bigint() - t0);
  process.stdout.write(JSON.stringify({ usPerRequest: ns / 1000 / reqs.length, blocked, named, refused: decoded.header.refused }));
}

if (args[0] === '--child') {
  child(args[1], args[2], Number(args[3]), Number(args[4]));
} else {
  const count = Number(opt('requests', 20000));
  const rounds = Number(opt('rounds', 5));
  const warmup = Number(opt('warmup', 1));
  const runs = [['library', path.join(root, 'engine')], ['engine', path.join(root, 'engine')]];
  // Each --baseline given is a run of its own, named by its order.
  const baselines = args.flatMap((a, i) => (a === '--baseline' && args[i + 1] ? [args[i + 1]] : []));
  baselines.forEach((dir, i) => runs.push([i ? `baseline${i + 1}` : 'baseline', path.resolve(dir)]));
  const results = new Map(runs.map(([name]) => [name, []]));
  for (let round = 0; round < rounds; round++) {
    for (const [name, dir] of runs) {
      const kind = name === 'library' ? 'library' : 'engine';
      const r = spawnSync(process.execPath, [__filename, '--child', kind, dir, String(count), String(warmup)], { encoding: 'utf8', maxBuffer: 1 << 20 });
      if (r.status !== 0) throw new Error(`${name}: ${r.stderr}`);
      results.get(name).push(JSON.parse(r.stdout));
    }
  }
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const lib = median(results.get('library').map((r) => r.usPerRequest));
  let load = '';
  try {
    load = fs.readFileSync('/proc/loadavg', 'utf8').trim();
  } catch {
    load = '?';
  }
  console.log(`${count} requests, ${warmup} warm-up pass${warmup === 1 ? '' : 'es'}, ${rounds} rounds each, load average ${load}`);
  console.log('run        us/request (median)  vs library  blocked  naming a list  refused regex rules');
  for (const [name] of runs) {
    const rs = results.get(name);
    const us = median(rs.map((r) => r.usPerRequest));
    const last = rs[rs.length - 1];
    const namedText = name === 'library' ? '-' : `${last.named} (${((100 * last.named) / Math.max(last.blocked, 1)).toFixed(1)} %)`;
    console.log(`${name.padEnd(10)} ${us.toFixed(2).padStart(19)}  ${(us / lib).toFixed(2).padStart(10)}x ${String(last.blocked).padStart(8)}  ${namedText.padStart(13)}  ${last.refused}`);
  }
}
