'use strict';
// Damaged data files: each is set aside and reported, the engine starts,
// and nothing it shows goes backwards.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startEngine, tempDir, WAIT_MS } = require('./support.cjs');

// The engine's lines on standard error once there are at least `count`.
async function stderrLines(engine, count) {
  const deadline = Date.now() + WAIT_MS;
  for (let i = 0; i < WAIT_MS / 20 && Date.now() < deadline; i++) {
    const lines = engine.stderr().split('\n').filter(Boolean);
    if (lines.length >= count) return lines;
    await new Promise((r) => setTimeout(r, 20));
  }
  return engine.stderr().split('\n').filter(Boolean);
}

test('a sequence file of the wrong shape never sends the log numbers back', async (t) => {
  for (const bad of ['null', '[]', '{"next":"5000"}', '{"next":-3}', '{"next":1.5}', '"x"']) {
    const dataDir = path.join(tempDir(t), 'data');
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'sequence.json'), bad);
    const engine = await startEngine(t, { dataDir });
    const state = await engine.json('GET', '/state');
    assert.ok(state.logSequence > 1e12, `${bad}: starts above any earlier number, not at ${state.logSequence}`);
    assert.match(state.filters.error || '', /sequence\.json/, bad);
    assert.ok(fs.readdirSync(dataDir).some((f) => f.startsWith('sequence.json.broken-')), bad);
    await engine.stop();
  }
});

test('unreadable, oversized, misplaced and mistyped data files are set aside and reported; the engine starts', async (t) => {
  const dataDir = path.join(tempDir(t), 'data');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.mkdirSync(path.join(dataDir, 'stats.json')); // a folder where a file should be
  fs.writeFileSync(path.join(dataDir, 'lists'), 'a file where the lists folder should be');
  const big = path.join(dataDir, 'history.json');
  fs.writeFileSync(big, '{}');
  fs.truncateSync(big, 600 * 1024 * 1024); // sparse: costs no disk
  fs.writeFileSync(path.join(dataDir, 'config.json'), '[1, 2, 3]'); // valid JSON, wrong type
  fs.writeFileSync(path.join(dataDir, 'sequence.json'), '{"next": 7000}');
  const engine = await startEngine(t, { dataDir, stderr: true });
  assert.equal(engine.event.event, 'ready');
  const state = await engine.json('GET', '/state');
  const names = ['stats.json', 'history.json', 'config.json', 'lists'];
  for (const name of names) {
    assert.match(state.filters.error, new RegExp(`"${name.replace('.', '\\.')}"`), name);
    assert.ok(fs.readdirSync(dataDir).some((f) => f.startsWith(`${name}.broken-`)), `${name} kept aside`);
  }
  // Each is reported on standard error as well, in a line of its own.
  const reported = await stderrLines(engine, names.length);
  for (const name of names) {
    assert.equal(reported.filter((l) => l.includes(`"${name}"`) && l.includes(`"${name}.broken-`)).length, 1, name);
  }
  assert.equal(state.logSequence, 7000);
  // The mistyped configuration was kept, not overwritten.
  const aside = fs.readdirSync(dataDir).find((f) => f.startsWith('config.json.broken-'));
  assert.equal(fs.readFileSync(path.join(dataDir, aside), 'utf8'), '[1, 2, 3]');
  assert.ok(fs.statSync(path.join(dataDir, 'lists')).isDirectory());
  // It works on: a configuration is taken and saved.
  await engine.configure({ enabled: true, userRules: '||x.example^' });
  assert.equal((await engine.json('GET', '/state')).filters.networkFilters, 1);
});

test('negative or fractional counters are refused', async (t) => {
  const dataDir = path.join(tempDir(t), 'data');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'stats.json'), JSON.stringify({
    stats: { requests: -5, blocked: 2.5, ads: 3 },
    apps: [{ path: '/usr/bin/a', requests: -1, blocked: 0 }, { path: '/usr/bin/b', requests: 4, blocked: 1 }],
  }));
  fs.writeFileSync(path.join(dataDir, 'sequence.json'), '{"next": 10}');
  const engine = await startEngine(t, { dataDir });
  const state = await engine.json('GET', '/state');
  assert.equal(state.stats.requests, 0);
  assert.equal(state.stats.blocked, 0);
  assert.equal(state.stats.ads, 3);
  assert.deepEqual(state.apps.map((a) => a.path), ['/usr/bin/b']);
});
