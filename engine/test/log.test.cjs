'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startEngine, tempDir, connectTunnel, readToEnd } = require('./support.cjs');

async function tunnels(engine, count, app) {
  for (let i = 0; i < count; i++) {
    // Port 9 on loopback refuses; the attempt is still logged.
    const { sock, rest } = await connectTunnel(engine.proxyPort, 'blocked.example:443',
      app ? `X-Ovelix-App-Path: ${app}\r\n` : '');
    await readToEnd(sock, rest);
  }
}

test('log sequence numbers only grow, across a clear and a restart', async (t) => {
  const dataDir = path.join(tempDir(t), 'data');
  let engine = await startEngine(t, { dataDir });
  await engine.configure({ enabled: true, lists: [], userRules: '||blocked.example^' });
  await tunnels(engine, 3);
  let entries = await engine.logEntries(3);
  assert.equal(entries.length, 3);
  const seqs = entries.map((e) => e.seq);
  assert.deepEqual(seqs, [...seqs].sort((a, b) => a - b));
  assert.equal(new Set(seqs).size, 3);
  const last = seqs[2];
  assert.equal((await engine.json('GET', '/state')).logSequence, last);
  assert.deepEqual((await engine.json('GET', `/log?after=${seqs[1]}`)).entries.map((e) => e.seq), [last]);

  await engine.request('POST', '/log/clear');
  assert.deepEqual((await engine.json('GET', '/log?after=0')).entries, []);
  await tunnels(engine, 1);
  entries = await engine.logEntries(1);
  assert.ok(entries[0].seq > last, 'a clear never reuses a number');
  const beforeRestart = entries[0].seq;

  await engine.stop();
  engine = await startEngine(t, { dataDir });
  await engine.configure({ enabled: true, lists: [], userRules: '||blocked.example^' });
  assert.ok((await engine.json('GET', '/state')).logSequence >= beforeRestart);
  await tunnels(engine, 1);
  entries = await engine.logEntries(1);
  assert.equal(entries.length, 1);
  assert.ok(entries[0].seq > beforeRestart, 'a restart never reuses a number');
});

test('statistics and the per-app report survive a restart; a stats reset keeps the history', async (t) => {
  const dataDir = path.join(tempDir(t), 'data');
  let engine = await startEngine(t, { dataDir });
  const config = {
    enabled: true, userRules: '||blocked.example^',
    lists: [],
  };
  await engine.configure(config);
  await tunnels(engine, 2, '/Applications/Mail.app/Contents/MacOS/Mail');
  await tunnels(engine, 1, 'com.example.signed');
  await engine.stop();

  engine = await startEngine(t, { dataDir });
  const state = await engine.json('GET', '/state');
  assert.equal(state.stats.blocked, 3);
  assert.deepEqual(state.apps.map((a) => [a.name, a.blocked]), [['Mail', 2], ['com.example.signed', 1]]);
  const report = await engine.json('GET', '/apps/history?days=7');
  assert.deepEqual(report.totals, { requests: 3, blocked: 3, appsWithBlocks: 2, domainsBlocked: 1 });
  assert.equal(report.apps[0].name, 'Mail');
  assert.deepEqual(report.apps[0].domains, [{ domain: 'blocked.example', blocked: 2, category: 'custom' }]);
  assert.equal(report.apps[0].domainCount, 1);

  const reset = await engine.json('POST', '/stats/reset');
  assert.equal(reset.stats.blocked, 0);
  assert.deepEqual(reset.apps, []);
  assert.equal((await engine.json('GET', '/apps/history?days=7')).totals.blocked, 3);
  assert.equal((await engine.json('GET', '/apps/history?days=1')).days.length, 1);
});
